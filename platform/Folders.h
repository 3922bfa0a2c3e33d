// The application's home folder and the file-system extras it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct Folders {
    std::string home;

    std::string documents() const { return home + "/Documents"; }
    std::string library() const { return home + "/Library"; }
    std::string privateDocuments() const { return library() + "/Private Documents"; }
    std::string preferences() const { return library() + "/Preferences"; }
    std::string caches() const { return library() + "/Caches"; }
    std::string keychain() const { return library() + "/Keychain"; }

    // Creates Documents/, Library/ and its standard folders.
    bool create() const;
};

// True for identifiers that can name a folder: letters, digits, ".", "-" and "_", not
// starting with ".".
bool isValidIdentifier(const std::string& identifier);

// $XDG_DATA_HOME/kestrel/<identifier>, or ~/.local/share/kestrel/<identifier>.
std::string defaultHomeFor(const std::string& identifier);

// The backup-exclusion mark, kept as the extended attribute "user.kestrel.exclude-from-backup".
bool setExcludedFromBackup(const std::string& path, bool excluded);
bool isExcludedFromBackup(const std::string& path);

// Bytes free for an unprivileged writer on the file system holding `path`.
std::optional<std::uint64_t> freeSpace(const std::string& path);

} // namespace platform
