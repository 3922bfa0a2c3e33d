// The delegate the program runs with until the application's own is linked in: it brings
// up a window with the identifier, so the shell has something to show.
#include "host/Jobs.h"

#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Window.h"

namespace host {

namespace {

class DefaultDelegate : public platform::ApplicationDelegate {
public:
    bool didFinishLaunchingWithOptions(platform::Application& app,
                                       const platform::LaunchOptions&) override {
        auto& window = platform::ui::Window::shared();
        auto label = std::make_shared<platform::ui::Label>(
            platform::ui::Rect(0, 20, window.frame().width(), 40),
            "Kestrel " + app.bundleIdentifier());
        window.addSubview(label);
        platform::klog("launched %@", app.bundleIdentifier());
        return true;
    }
    void willTerminate(platform::Application&) override { platform::klog("terminating"); }
};

} // namespace

std::unique_ptr<platform::ApplicationDelegate> makeApplicationDelegate() {
    return std::make_unique<DefaultDelegate>();
}

} // namespace host
