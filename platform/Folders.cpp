/*
 * Works out where the application keeps its data, creates those folders and guards the home folder
 * with a lock. Default locations come from an XDG variable, then from HOME, and finally from /tmp.
 * The lock lives on an open descriptor owned by a HomeLock, so moving the object moves the lock
 * and destroying it releases the lock. Taking the lock opens the home folder without creating it,
 * so the folder has to be there first.
 */
#include "platform/Folders.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "platform/Log.h"

namespace platform {

namespace {
constexpr const char* kBackupAttribute = "user.kestrel.exclude-from-backup";
}

bool Folders::create() const {
    std::error_code ec;
    for (const auto& dir : {documents(), privateDocuments(), preferences(), caches()}) {
        // Missing parents are made too, which is how home and Library come about. A folder that
        // already exists is no error.
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            klog("cannot create folder %@: %@", dir, ec.message());
            return false;
        }
    }
    // The database, sidecars, settings and caches are the user's own business.
    for (const auto& dir : {privateDocuments(), preferences(), caches()})
        ::chmod(dir.c_str(), 0700);
    return true;
}

namespace {
std::string xdgBase(const char* variable, const char* fallback) {
    // A relative value is ignored, as the XDG rules require. With the variable unset and HOME
    // "/home/u", the configuration base is "/home/u/.config".
    if (const char* xdg = std::getenv(variable); xdg && *xdg && xdg[0] == '/')
        return xdg;
    if (const char* home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/" + fallback;
    return "/tmp";
}
} // namespace

std::string defaultConfigHomeFor(const std::string& identifier) {
    return xdgBase("XDG_CONFIG_HOME", ".config") + "/kestrel/" + identifier;
}

std::string defaultCacheHomeFor(const std::string& identifier) {
    return xdgBase("XDG_CACHE_HOME", ".cache") + "/kestrel/" + identifier;
}

HomeLock::~HomeLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

HomeLock::HomeLock(HomeLock&& other) noexcept : fd_(other.fd_) {
    // Leaves the source empty, so the descriptor is closed once, by its new owner.
    other.fd_ = -1;
}

HomeLock& HomeLock::operator=(HomeLock&& other) noexcept {
    if (this != &other) {
        // A lock already held here is released before the new one is taken over.
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

HomeLock::Result HomeLock::acquire(const std::string& home, HomeLock& lock, std::string& error) {
    // O_CLOEXEC matters for the lock: a program started from this process would otherwise inherit
    // the descriptor and could keep the folder locked after this process ends.
    int fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot open the home folder " + home + ": " + std::strerror(errno);
        return Result::Failed;
    }
    // LOCK_NB makes a taken lock fail at once instead of waiting. flock ties the lock to this
    // particular open, so a second acquire within the same process is refused as well.
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR)
            continue;
        // Saved before close(), which may change errno.
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
            error = "another Kestrel is running with the home folder " + home;
            return Result::HeldByAnother;
        }
        error = "cannot lock the home folder " + home + ": " + std::strerror(e);
        return Result::Failed;
    }
    // Drops whatever `lock` held before. This happens only after success, so a failed attempt
    // leaves the caller's existing lock alone.
    lock = HomeLock();
    lock.fd_ = fd;
    return Result::Locked;
}

// Refusing a leading "." also rules out "." and "..". The cap of 200 stays below the usual
// 255-byte limit for a file name.
bool isValidIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier[0] == '.' || identifier.size() > 200)
        return false;
    // Unsigned char because isalnum is undefined for negative values, which bytes above 127 would
    // give where char is signed.
    for (unsigned char c : identifier)
        if (!std::isalnum(c) && c != '.' && c != '-' && c != '_')
            return false;
    return true;
}

std::string defaultHomeFor(const std::string& identifier) {
    std::string base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        base = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        base = std::string(home) + "/.local/share";
    else
        base = "/tmp";
    return base + "/kestrel/" + identifier;
}

bool setExcludedFromBackup(const std::string& path, bool excluded) {
    int rc = excluded ? ::setxattr(path.c_str(), kBackupAttribute, "1", 1, 0)
                      : ::removexattr(path.c_str(), kBackupAttribute);
    // Clearing a mark that was never set gives ENODATA and counts as success, so clearing can be
    // repeated.
    if (rc != 0 && !(!excluded && errno == ENODATA)) {
        klog("cannot mark %@ for backup exclusion: %@", path, std::strerror(errno));
        return false;
    }
    return true;
}

bool isExcludedFromBackup(const std::string& path) {
    char value[4];
    ssize_t n = ::getxattr(path.c_str(), kBackupAttribute, value, sizeof value);
    // Only the exact one-byte value "1" counts. A failed read returns -1 and so reports the path
    // as not excluded.
    return n == 1 && value[0] == '1';
}

std::optional<std::uint64_t> freeSpace(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return std::nullopt;
    // f_bavail counts blocks of f_frsize bytes: 1000 blocks of 4096 are 4096000 bytes. The cast
    // comes first so that the product is computed in 64 bits.
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

} // namespace platform
