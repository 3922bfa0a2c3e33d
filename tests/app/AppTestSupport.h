// A temporary home for one test: application, defaults, device and the delegate, wired the
// way the kestrel program wires them, over the built resources.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <unistd.h>

#include "app/KestrelAppDelegate.h"
#include "controller/BrowseriPadViewController.h"
#include "core/Config.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/UserDefaults.h"
#include "platform/ui/Window.h"
#include "platform/web/TestWebView.h"

namespace kestrel::test {

inline std::string bundleDir() {
    return std::string(KESTREL_BINARY_DIR) + "/resources";
}

inline Config testConfig() {
    Config c;
    c.identifierPrefix = "net.kestrelapp";
    c.companionBaseAddress = "http://kestrel.example/";
    c.companionStreamingAddress = "http://stream.kestrel.example/";
    c.companionSecureHost = "secure.kestrel.example";
    return c;
}

inline std::string makeTempDir(const std::string& tag) {
    std::string pattern =
        (std::filesystem::temp_directory_path() / ("kestrel-" + tag + "-XXXXXX")).string();
    return ::mkdtemp(pattern.data());
}

// One application run over a home folder that outlives it (a second run may reuse it).
class AppRun {
public:
    AppRun(const std::string& home, const std::string& edition,
           platform::DeviceKind kind = platform::DeviceKind::Phone,
           std::string resources = bundleDir())
        : app("net.kestrelapp." + edition, std::move(resources), home),
          defaults(home + "/Library/Preferences/prefs.json"), device(kind, "/nonexistent") {
        Config::setShared(testConfig());
        app.folders().create();
        platform::UserDefaults::setStandard(&defaults);
        platform::Device::setCurrent(&device);
        platform::Application::setShared(&app);
        platform::ui::Window::setShared(
            std::make_shared<platform::ui::Window>(platform::ui::Rect(0, 0, 320, 480)));
        app.setDelegate(&delegate);
        // Pages are the web view's test double: the test plays the page's side.
        ZNWebView::setFactory([](platform::ui::Rect frame) {
            return std::make_shared<platform::web::TestWebView>(frame);
        });
    }
    ~AppRun() {
        delegate.stopMp3Scan();
        delegate.hideBusyView();
        if (delegate.viewController)
            delegate.viewController->stopToolbarUpdates();
        app.setDelegate(nullptr);
        ZNWebView::setFactory(nullptr);
        platform::Application::setShared(nullptr);
        platform::UserDefaults::setStandard(nullptr);
        platform::Device::setCurrent(nullptr);
    }

    std::string docs() const { return app.folders().documents(); }
    std::string privateDocs() const { return app.folders().privateDocuments(); }

    platform::HostApplication app;
    platform::JsonUserDefaults defaults;
    platform::HostDevice device;
    KestrelAppDelegate delegate;
};

} // namespace kestrel::test
