/*
 * Carries out what the web page asks of the documents folder: listing a folder, making one,
 * renaming and deleting. Paths from the page are first turned into a confined folder or an entry
 * inside one, and names are checked before the file system is changed. The outcome goes back as a
 * PageReply with an HTTP status and either JSON or a sentence for the user. No state is kept
 * between calls, so each one looks at the disk afresh.
 */
#include "transfer/PageActions.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/Log.h"
#include "platform/Text.h"
#include "transfer/ConfinedPath.h"
#include "transfer/ReplacedFile.h"

namespace fs = std::filesystem;
using platform::klog;

namespace kestrel {

namespace {

// Names the page neither shows nor accepts, in listings as well as for new, renamed or deleted
// entries. An empty name counts as hidden, which also keeps `name[0]` from being read on it.
bool hiddenName(const std::string& name) {
    using platform::text::endsWithIgnoringCase;
    return name.empty() || name[0] == '.' || endsWithIgnoringCase(name, ".aud") ||
           endsWithIgnoringCase(name, ".mkv.mp4") || isUploadTemporary(name);
}

// A page path without its leading "/"; the documents folder itself for "" and "/".
std::string joined(const std::string& documents, const std::string& path) {
    return path.empty() || path == "/" ? documents : documents + "/" + path;
}

// The entry a page path names, judged by its folder: the entry itself may be a link (it is
// then the link that is renamed or removed) but may not be the documents folder.
std::optional<fs::path> pageEntry(const std::string& documents, const std::string& path) {
    // Normalizing is purely textual: "a/../b.mkv" becomes "b.mkv", while "a/" has an empty
    // filename and is turned down below.
    fs::path p = fs::path(path).lexically_normal();
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == ".." || hiddenName(name))
        return std::nullopt;
    // For "b.mkv" the parent is empty, which pageFolder takes as the documents folder itself.
    auto folder = pageFolder(documents, p.parent_path().string());
    if (!folder)
        return std::nullopt;
    std::error_code ec;
    fs::path entry = fs::path(*folder) / name;
    // symlink_status looks at the link and not its target, so a link whose target is gone can
    // still be renamed or deleted.
    if (!fs::exists(fs::symlink_status(entry, ec)))
        return std::nullopt;
    return entry;
}

// Bytes open to unprivileged processes, or 0 when the file system cannot be queried. The cast
// comes first so that the product is computed in 64 bits.
std::uint64_t freeSpace(const std::string& folder) {
    struct statvfs vfs {};
    if (::statvfs(folder.c_str(), &vfs) != 0)
        return 0;
    return static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

// stat follows links, so a link to a folder is reported as a folder. If stat fails, the zeroed
// struct yields a file of size 0 and time 0.
nlohmann::ordered_json entryJson(const fs::path& entry) {
    struct stat st {};
    ::stat(entry.c_str(), &st);
    bool folder = S_ISDIR(st.st_mode);
    return {{"name", entry.filename().string()},
            {"folder", folder},
            {"size", folder ? 0 : static_cast<std::uint64_t>(st.st_size)},
            {"modified", static_cast<std::int64_t>(st.st_mtime)}};
}

PageReply refused(int status, const std::string& reason) {
    klog("page action refused: %@", reason);
    return {status, reason};
}

} // namespace

bool holdsControlCharacter(const std::string& name) {
    return std::any_of(name.begin(), name.end(), [](char c) {
        // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass for a control
        // character; the cast makes it 195.
        auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7f;
    });
}

bool usableEntryName(const std::string& name) {
    // NAME_MAX limits bytes, not letters, which matches what size() counts.
    return !name.empty() && name != "." && name != ".." && name.size() <= NAME_MAX &&
           name.find('/') == std::string::npos && !holdsControlCharacter(name) && !hiddenName(name);
}

bool listedEntry(const std::string& documents, const std::string& folder, const std::string& name) {
    return !hiddenName(name) && confinedPath(documents, folder + "/" + name).has_value();
}

// Yields a folder only if it passes confinedPath and is a directory; listing, creation and
// pageEntry all rely on this check.
std::optional<std::string> pageFolder(const std::string& documents, const std::string& path) {
    auto folder = confinedPath(documents, joined(documents, path));
    std::error_code ec;
    if (!folder || !fs::is_directory(*folder, ec))
        return std::nullopt;
    return folder;
}

PageReply folderListing(const std::string& documents, const std::string& path) {
    auto folder = pageFolder(documents, path);
    if (!folder)
        return refused(404, "There is no such folder.");
    std::vector<nlohmann::ordered_json> entries;
    std::error_code ec;
    // The error_code forms keep an unreadable folder from throwing; the loop ends at the first
    // error and the entries gathered so far are sent.
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (listedEntry(documents, *folder, it->path().filename().string()))
            entries.push_back(entryJson(it->path()));
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        // Folders come first, then names in byte order, so "Zoo" sorts before "apple".
        if (a["folder"] != b["folder"])
            return a["folder"].template get<bool>();
        return a["name"].template get<std::string>() < b["name"].template get<std::string>();
    });
    std::string root = standardizedRoot(documents);
    // With the root "/srv/docs", the folder "/srv/docs/a" is shown as "/a" and the root itself as
    // "/". The min keeps substr from throwing if the folder's path is the shorter one.
    std::string visible = folder->substr(std::min(folder->size(), root.size()));
    nlohmann::ordered_json reply = {{"path", visible.empty() ? "/" : visible},
                                    {"free", freeSpace(*folder)},
                                    {"entries", entries}};
    // File names need not be valid UTF-8, and dump would throw on such bytes by default; `replace`
    // substitutes them.
    return {200, reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

PageReply makeFolder(const std::string& documents, const std::string& path,
                     const std::string& name) {
    auto folder = pageFolder(documents, path);
    if (!folder)
        return refused(404, "There is no such folder.");
    if (!usableEntryName(name))
        return refused(400, "That name cannot be used for a folder.");
    std::error_code ec;
    // A dangling link also occupies the name, hence symlink_status here too.
    if (fs::exists(fs::symlink_status(fs::path(*folder) / name, ec)))
        return refused(409, "Something named " + name + " is already there.");
    if (!fs::create_directory(fs::path(*folder) / name, ec))
        return refused(500, "The folder cannot be made: " + ec.message() + ".");
    klog("page made folder %@", name);
    return {200, "Made the folder " + name + "."};
}

PageReply renameEntry(const std::string& documents, const std::string& path,
                      const std::string& newName) {
    auto entry = pageEntry(documents, path);
    if (!entry)
        return refused(404, "There is nothing of that name.");
    if (!usableEntryName(newName))
        return refused(400, "That name cannot be used.");
    fs::path target = entry->parent_path() / newName;
    std::error_code ec;
    // This test has to precede the rename, because POSIX rename silently replaces an existing
    // file.
    if (fs::exists(fs::symlink_status(target, ec)))
        return refused(409, "Something named " + newName + " is already there.");
    fs::rename(*entry, target, ec);
    if (ec)
        return refused(500, "It cannot be renamed: " + ec.message() + ".");
    klog("page renamed %@ to %@", entry->filename().string(), newName);
    return {200, "Renamed to " + newName + "."};
}

PageReply deleteEntry(const std::string& documents, const std::string& path) {
    auto entry = pageEntry(documents, path);
    if (!entry)
        return refused(404, "There is nothing of that name.");
    std::error_code ec;
    // Removes a folder with everything in it; a link is removed itself, leaving its target alone.
    fs::remove_all(*entry, ec);
    if (ec)
        return refused(500, "It cannot be deleted: " + ec.message() + ".");
    klog("page deleted %@", entry->filename().string());
    return {200, "Deleted " + entry->filename().string() + "."};
}

} // namespace kestrel
