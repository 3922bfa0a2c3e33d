/*
 * Checks an address's scheme whatever its letter case, then spawns the desktop's opener and leaves
 * a detached thread to collect the ended process.
 */
#include "downloads/Desktop.h"

#include <thread>

#include <spawn.h>
#include <sys/wait.h>

#include "platform/Log.h"
#include "platform/Text.h"

extern char** environ;

namespace kestrel {

using platform::klog;

bool openInDesktopBrowser(const std::string& url) {
    const std::string lower = platform::text::lower(url);
    if (!lower.starts_with("http://") && !lower.starts_with("https://")) {
        klog("not a web address: %@", url);
        return false;
    }
    const char* argv[] = {"xdg-open", url.c_str(), nullptr};
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, const_cast<char* const*>(argv),
                       environ) != 0) {
        klog("no application opens %@", url);
        return false;
    }
    // Reaped without waiting here: the opener ends by itself.
    std::thread([pid] { ::waitpid(pid, nullptr, 0); }).detach();
    // True tells only that xdg-open was started; its exit status is dropped, so nothing here
    // learns whether a browser appeared.
    return true;
}

} // namespace kestrel
