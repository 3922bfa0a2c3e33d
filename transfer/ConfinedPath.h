// Keeping the transfer servers inside their folders: every path a client names is resolved
// (links followed, "." and ".." applied) before it is used, and refused when it leaves.
#pragma once

#include <optional>
#include <string>

namespace kestrel {

// `path` made absolute and resolved, when it lies inside `root` (the root itself counts).
// A name whose last component is a link is judged by where the link points, so a link to
// somewhere outside leads nowhere even when its target does not exist (yet).
std::optional<std::string> confinedPath(const std::string& root, const std::string& path);

// The entry `path` names, itself: its folder resolved and confined as above, its last
// component kept as it is, so that a link there is the link and not where it leads. Used
// where an entry is removed or renamed. None for the root itself, "." and "..", or a folder
// outside the root.
std::optional<std::string> confinedEntry(const std::string& root, const std::string& path);

// The root with links resolved, or the path as given when it does not exist.
std::string standardizedRoot(const std::string& root);

} // namespace kestrel
