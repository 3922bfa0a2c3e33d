// Where a finished download goes: the plain file name it is saved under, a free name when
// that one is taken, and the description written beside a download from a page.
#pragma once

#include <functional>
#include <string>

namespace kestrel::filing {

// The name a download is saved under: the suggested name (the address's last component,
// still escaped) with its escapes removed and cut before its first "?". Whatever the escapes
// held, the result is one plain name: never empty, ".", "..", and never holding "/", "\" or
// NUL (only the part after the last of those is kept; nothing left gives a made-up name).
std::string savedFileName(const std::string& suggested);

// The name a saved name is filed under so that the library shows it: valid UTF-8 (a byte
// that is not becomes U+FFFD) and never a name `hides` (the library's rule) is true of:
// leading dots go, then a hidden name is put behind "Download " or given ".download" after
// it. Subtitles and companion sound keep their names: the library shows them with their
// video.
std::string visibleFileName(const std::string& saved,
                            const std::function<bool(const std::string&)>& hides);

// Moves `from` into `folder` under `name`, never over an existing entry: a taken name becomes
// "name (2).ext", "name (3).ext", …. The name it was filed under, or empty (logged) when the
// move failed.
std::string fileUnderFreeName(const std::string& from, const std::string& folder,
                              const std::string& name);

// The description of a download from a page, as JSON with its keys in their fixed order:
// title, runtime (0), text, detail (the media address), date, image, link, request.
std::string mediaSidecarJson(const std::string& title, const std::string& detail,
                             const std::string& image);

// Writes the text to `path` through a file beside it and a rename, so that a reader sees the
// old or the new text, never a part. False (logged) when it could not.
bool writeAtomically(const std::string& path, const std::string& text);

} // namespace kestrel::filing
