#include "transfer/ReplacedFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrel {

void releaseCachedVersion(const std::string& path) {
    std::thread([path] {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            return;
        }
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
            // Dirty pages are written back, not dropped: the file stays as it is.
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        }
        ::close(fd);
    }).detach();
}

int renameOver(const std::string& from, const std::string& to) {
    // O_PATH holds the replaced inode without opening it for anything (it may be a link,
    // a pipe or a device).
    int replaced = ::open(to.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    int error = std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (replaced >= 0) {
        std::thread([replaced] { ::close(replaced); }).detach();
    }
    return error;
}

} // namespace kestrel
