// What the transfer page does to the documents folder besides uploads: list a folder, make
// one, rename and delete entries. Every path the page sends is relative to the documents
// folder ("/", "/Music", "/Music/a.mp3") and is confined to it like every other request:
// ".." and links that lead out are refused as if nothing were there.
#pragma once

#include <optional>
#include <string>

namespace kestrel {

// An answer for the page: an HTTP status and a body (JSON for listings, else a sentence
// the page shows as it is).
struct PageReply {
    int status = 200;
    std::string body;
};

// The absolute folder a page path names, when it is an existing folder inside `documents`.
std::optional<std::string> pageFolder(const std::string& documents, const std::string& path);

// {"path": "/Music", "free": bytes, "entries": [{"name", "folder", "size", "modified"}]}:
// the folder's entries as the library shows them (no hidden files, no companion files of
// optimised videos, no unfinished uploads, no links that lead outside), folders first.
PageReply folderListing(const std::string& documents, const std::string& path);

PageReply makeFolder(const std::string& documents, const std::string& path,
                     const std::string& name);
// Renames within the entry's own folder; an existing entry of the new name is not replaced.
PageReply renameEntry(const std::string& documents, const std::string& path,
                      const std::string& newName);
// Removes a file, or a folder with everything in it. A link is removed, never followed.
PageReply deleteEntry(const std::string& documents, const std::string& path);

// A name the page may give an entry: not empty, no "/", no control character, not "." or
// "..", no longer than the file system allows, and not hidden from listings.
bool usableEntryName(const std::string& name);

// Whether a name holds a control character (below 0x20, or DEL): such a name would break
// the lines of listings (CR LF forges an FTP listing line) and shows as nothing. No server
// gives one to a new entry.
bool holdsControlCharacter(const std::string& name);

// Whether a listing shows this entry of `folder`: visible name, and a link only when it
// stays inside `documents`.
bool listedEntry(const std::string& documents, const std::string& folder, const std::string& name);

} // namespace kestrel
