#include "platform/Folders.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <sys/statvfs.h>
#include <sys/xattr.h>

#include "platform/Log.h"

namespace platform {

namespace {
constexpr const char* kBackupAttribute = "user.kestrel.exclude-from-backup";
}

bool Folders::create() const {
    std::error_code ec;
    for (const auto& dir : {documents(), privateDocuments(), preferences(), caches()}) {
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            klog("cannot create folder %@: %@", dir, ec.message());
            return false;
        }
    }
    return true;
}

bool isValidIdentifier(const std::string& identifier) {
    if (identifier.empty() || identifier[0] == '.' || identifier.size() > 200)
        return false;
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
    if (rc != 0 && !(!excluded && errno == ENODATA)) {
        klog("cannot mark %@ for backup exclusion: %@", path, std::strerror(errno));
        return false;
    }
    return true;
}

bool isExcludedFromBackup(const std::string& path) {
    char value[4];
    ssize_t n = ::getxattr(path.c_str(), kBackupAttribute, value, sizeof value);
    return n == 1 && value[0] == '1';
}

std::optional<std::uint64_t> freeSpace(const std::string& path) {
    struct statvfs st {};
    if (::statvfs(path.c_str(), &st) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
}

} // namespace platform
