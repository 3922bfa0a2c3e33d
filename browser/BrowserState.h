// What the browser owns from the controller's start: whether it may be used, where it starts
// and how much of it is shown, and its buttons on the library screen. Main thread only.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

namespace kestrel {

class CustomURLConnection;
class CustomURLConnectionDelegate;

struct BrowserState {
    std::string homePage;
    bool browserStarted = false;
    // The browser feature switch: granted once, or by the edition.
    bool browserEnabled = false;
    // The social variants show the page with a reduced toolbar.
    bool limitWebGui = false;
    bool desktopMode = false;
    // Media was found on the page shown.
    std::atomic<bool> videoFound{false};

    std::shared_ptr<platform::ui::View> browserView;
    std::shared_ptr<platform::ui::Button> browserButton, browserButton2;

    // The request of the browser feature switch while it runs.
    std::shared_ptr<CustomURLConnection> browserRequest;
    std::unique_ptr<CustomURLConnectionDelegate> browserRequestReceiver;
};

} // namespace kestrel
