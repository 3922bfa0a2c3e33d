#include "transfer/ContentType.h"

#include <magic.h>

namespace kestrel {

namespace {

// A libmagic handle is not to be shared between threads; each thread that asks gets its
// own, loaded once.
class Cookie {
public:
    Cookie() : cookie_(magic_open(MAGIC_MIME_TYPE | MAGIC_SYMLINK | MAGIC_ERROR)) {
        if (cookie_ && magic_load(cookie_, nullptr) != 0) {
            magic_close(cookie_);
            cookie_ = nullptr;
        }
    }
    ~Cookie() {
        if (cookie_)
            magic_close(cookie_);
    }
    Cookie(const Cookie&) = delete;
    Cookie& operator=(const Cookie&) = delete;
    magic_t get() const { return cookie_; }

private:
    magic_t cookie_;
};

} // namespace

std::string contentType(const std::string& path) {
    thread_local Cookie cookie;
    const char* type = cookie.get() ? magic_file(cookie.get(), path.c_str()) : nullptr;
    std::string answer = type ? type : "";
    // Empty files and anything not a plain file's content ("inode/x-empty") say nothing.
    if (answer.empty() || answer.rfind("inode/", 0) == 0 || answer.find('/') == std::string::npos)
        return "application/octet-stream";
    return answer;
}

} // namespace kestrel
