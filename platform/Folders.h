// The application's home folder and the file-system extras it needs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

struct Folders {
    std::string home;
    // Where settings and the keychain live, and where caches go, when not in the home's
    // Library/ (the program's default home follows the XDG base directories).
    std::string configHome;
    std::string cacheHome;

    std::string documents() const { return home + "/Documents"; }
    std::string library() const { return home + "/Library"; }
    std::string privateDocuments() const { return library() + "/Private Documents"; }
    std::string preferences() const {
        return configHome.empty() ? library() + "/Preferences" : configHome + "/Preferences";
    }
    std::string caches() const { return cacheHome.empty() ? library() + "/Caches" : cacheHome; }
    std::string keychain() const {
        return configHome.empty() ? library() + "/Keychain" : configHome + "/Keychain";
    }

    // Creates Documents/, Library/ and its standard folders; the private ones (the private
    // documents, settings, keychain and caches) readable by their owner only.
    bool create() const;
};

// The XDG base directories for an identifier: $XDG_CONFIG_HOME/kestrel/<identifier> (or
// ~/.config/…) and $XDG_CACHE_HOME/kestrel/<identifier> (or ~/.cache/…).
std::string defaultConfigHomeFor(const std::string& identifier);
std::string defaultCacheHomeFor(const std::string& identifier);

// Holds the home folder for one process: a second process that asks for the same folder
// is refused while the first lives. The lock is the kernel's (flock on the folder), so it
// goes with the process however that ends.
class HomeLock {
public:
    HomeLock() = default;
    ~HomeLock();
    HomeLock(HomeLock&& other) noexcept;
    HomeLock& operator=(HomeLock&& other) noexcept;
    HomeLock(const HomeLock&) = delete;
    HomeLock& operator=(const HomeLock&) = delete;

    enum class Result { Locked, HeldByAnother, Failed };
    // Takes the lock on `home` (which must exist). `error` says why when it is not Locked.
    static Result acquire(const std::string& home, HomeLock& lock, std::string& error);
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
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
