/*
 * Turns names sent by a client into absolute paths and refuses those that end up outside a root
 * folder. A path is joined to the resolved root, resolved link by link, then compared with the
 * root component by component. Entries meant for removal or renaming have their parent folder
 * judged that way and keep their own last name.
 */
#include "transfer/ConfinedPath.h"

#include <filesystem>

namespace fs = std::filesystem;

namespace kestrel {

namespace {

// Compares whole components, so for root "/a/b" the path "/a/bc" fails at "bc", where a plain
// string prefix test would accept it.
bool isInside(const fs::path& root, const fs::path& p) {
    auto rootEnd = root.end();
    auto it = p.begin();
    for (auto r = root.begin(); r != rootEnd; ++r, ++it) {
        if (r->empty() && std::next(r) == rootEnd) {
            return true; // a root spelled with a trailing "/"
        }
        if (it == p.end() || *it != *r) {
            return false;
        }
    }
    return true;
}

std::optional<fs::path> resolve(const fs::path& p, int linksLeft) {
    std::error_code ec;
    fs::path resolved = fs::weakly_canonical(p, ec);
    if (ec) {
        return std::nullopt;
    }
    // weakly_canonical stops at the first missing component; a dangling link there would
    // still be followed by open(O_CREAT), so judge it by its target.
    if (fs::is_symlink(fs::symlink_status(resolved, ec))) {
        if (linksLeft == 0) {
            return std::nullopt;
        }
        fs::path target = fs::read_symlink(resolved, ec);
        if (ec) {
            return std::nullopt;
        }
        // A relative link target counts from the folder holding the link, not from the process's
        // working directory.
        if (target.is_relative()) {
            target = resolved.parent_path() / target;
        }
        return resolve(target, linksLeft - 1);
    }
    return resolved;
}

} // namespace

std::string standardizedRoot(const std::string& root) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    return ec ? root : canonical.string();
}

std::optional<std::string> confinedPath(const std::string& root, const std::string& path) {
    fs::path rootPath = standardizedRoot(root);
    fs::path p = fs::path(path).is_absolute() ? fs::path(path) : rootPath / path;
    // The budget of 40 links makes a circle of dangling links end in a refusal instead of endless
    // recursion.
    auto resolved = resolve(p, 40);
    if (!resolved || !isInside(rootPath, *resolved)) {
        return std::nullopt;
    }
    std::string s = resolved->string();
    while (s.size() > 1 && s.back() == '/') {
        s.pop_back();
    }
    return s;
}

std::optional<std::string> confinedEntry(const std::string& root, const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    fs::path p(trimmed);
    // With trailing slashes gone, "Music/" yields "Music"; left on, filename() would be empty.
    std::string name = p.filename().string();
    if (name.empty() || name == "." || name == ".." || !p.has_parent_path())
        return std::nullopt;
    auto folder = confinedPath(root, p.parent_path().string());
    if (!folder)
        return std::nullopt;
    return (fs::path(*folder) / name).string();
}

} // namespace kestrel
