/*
 * Lets an upload replace a file without waiting for the old version's memory and blocks to be
 * freed. The upload is written to a path from `uploadTemporaryPath` and moved into place by
 * `renameOver`; the slow steps run on detached threads, which report nothing back.
 * `removeStaleUploads` knows leftovers by name and file type alone, so it must not run while an
 * upload is being written below that folder.
 */
#include "transfer/ReplacedFile.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace kestrel {

void releaseCachedVersion(const std::string& path) {
    std::thread([path] {
        // `O_NONBLOCK` keeps the open from hanging on a pipe with no writer; `fstat` then sorts
        // out what is not a regular file.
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
    // `errno` is taken at once, before starting the thread can change it.
    int error = std::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
    if (replaced >= 0) {
        std::thread([replaced] { ::close(replaced); }).detach();
    }
    return error;
}

namespace {
constexpr const char* temporaryPrefix = ".upload-";
constexpr const char* temporarySuffix = ".part";
} // namespace

std::string uploadTemporaryPath(const std::string& folder) {
    static thread_local std::mt19937_64 random{std::random_device{}()};
    // Numbers can repeat, so the caller must create the file with `O_EXCL`.
    return folder + "/" + temporaryPrefix + std::to_string(random() % 1000000000) + temporarySuffix;
}

bool isUploadTemporary(const std::string& name) {
    const std::string prefix = temporaryPrefix, suffix = temporarySuffix;
    // Something must stand between prefix and suffix: ".upload-.part" has exactly 8 + 5 characters
    // and is no match.
    return name.size() > prefix.size() + suffix.size() &&
           name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
}

int removeStaleUploads(const std::string& folder) {
    namespace fs = std::filesystem;
    int removed = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator
             it(folder, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
        std::error_code inner;
        if (isUploadTemporary(it->path().filename().string()) && it->is_regular_file(inner) &&
            !it->is_symlink(inner) && fs::remove(it->path(), inner)) {
            ++removed;
        }
    }
    return removed;
}

} // namespace kestrel
