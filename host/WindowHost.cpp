/*
 * Decides whether the program gets a GTK window, opens that window over the view model, and starts
 * the web engine. Both opening functions return null unless the environment names a display and
 * the toolkit then initialises. Both may also need a GLib driver on the run loop: the window
 * brings its own, and the engine makes one only when the loop has none. The window is therefore
 * opened before the engine, and main releases them in the reverse order.
 */
#include "host/WindowHost.h"

#include <cstdlib>
#include <iostream>

#include <unistd.h>

#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/display/Display.h"
#include "platform/ui/gtk/GlibDriver.h"
#include "platform/ui/gtk/WindowFrontEnd.h"
#include "platform/web/WebKitView.h"

namespace host {

// Only the environment is read, so true does not mean the display can be opened. An empty variable
// counts as unset: DISPLAY="" with WAYLAND_DISPLAY="wayland-0" gives true, both empty give false.
bool displayPresent() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

bool wantsWindow(const Options& options) {
    if (options.ui == "window")
        return true;
    if (options.ui == "shell")
        return false;
    return displayPresent() && ::isatty(STDIN_FILENO);
}

namespace {

class GtkWindowHost : public WindowHost {
public:
    GtkWindowHost(platform::ui::Window& model, platform::RunLoop& loop,
                  const std::string& resourceDir, const std::string& title)
        : driver_(loop), frontEnd_(model, driver_, resourceDir, title) {
        platform::Display::setShared(frontEnd_.display());
        frontEnd_.setFitsScreen(true);
        // Shown once the launch work already posted has run: the window opens in the shape
        // the application gave its window (landscape for the player editions).
        std::weak_ptr<bool> alive = alive_;
        // The post is doubled for its place in the queue: main posts finishLaunching after open()
        // returns, so it falls between the outer task and the inner one that shows the window. The
        // weak pointer lets the inner task skip show() if this host is gone by then, when `this`
        // would dangle.
        loop.post([&loop, this, alive] {
            loop.post([this, alive] {
                if (!alive.expired())
                    frontEnd_.show();
            });
        });
    }
    // The body runs before the members are destroyed, so the display is withdrawn while frontEnd_
    // still exists.
    ~GtkWindowHost() override { platform::Display::setShared(nullptr); }
    void setOnClose(std::function<void()> onClose) override {
        frontEnd_.onClose = std::move(onClose);
    }
    void raise() override { frontEnd_.show(); }

private:
    // Declaration order matters: driver_ is built before frontEnd_, which is given it, and
    // destroyed after it.
    platform::gtk::GlibDriver driver_;
    platform::gtk::WindowFrontEnd frontEnd_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace

std::unique_ptr<WindowHost> WindowHost::open(platform::ui::Window& model, platform::RunLoop& loop,
                                             const std::string& resourceDir,
                                             const std::string& title) {
    // The toolkit is tried only once a display is named; a null reason means that both steps
    // succeeded.
    const char* reason = !displayPresent() ? "neither DISPLAY nor WAYLAND_DISPLAY is set"
                         : !platform::gtk::initToolkit() ? "the display named cannot be opened"
                                                         : nullptr;
    if (reason) {
        // Said where the person who asked for the window sees it, not only in the log.
        std::cerr << "kestrel: no display for the window (" << reason
                  << "); the shell runs instead\n";
        platform::klog("No display for a window; the shell alone runs");
        return nullptr;
    }
    return std::make_unique<GtkWindowHost>(model, loop, resourceDir, title);
}

std::shared_ptr<void> openWebEngine(platform::RunLoop& loop, const std::string& libraryDir) {
    if (!displayPresent() || !platform::gtk::initToolkit())
        return nullptr;
    struct Held {
        std::unique_ptr<platform::gtk::GlibDriver> driver;
        std::unique_ptr<platform::web::WebKitEngine> engine;
        // Shared pointers are cleared first, so nothing can reach the engine through them while it
        // is destroyed; the driver goes last because the engine runs on it.
        ~Held() {
            if (platform::Application::hasShared())
                platform::Application::shared().setOpener(nullptr);
            platform::web::WebEngine::setShared(nullptr);
            engine.reset();
            driver.reset();
        }
    };
    auto held = std::make_shared<Held>();
    held->engine = platform::web::WebKitEngine::open(libraryDir);
    if (!held->engine)
        return nullptr;
    // The window's driver turns GLib already; the shell alone needs one.
    if (!loop.driver())
        held->driver = std::make_unique<platform::gtk::GlibDriver>(loop);
    platform::web::WebEngine::setShared(held->engine.get());
    // Other schemes than the web's go to the desktop's applications.
    if (platform::Application::hasShared())
        platform::Application::shared().setOpener(platform::gtk::openWithDesktop);
    // The shared_ptr<void> still runs ~Held when the last holder lets go, so the caller ends the
    // engine without knowing its type.
    return held;
}

} // namespace host
