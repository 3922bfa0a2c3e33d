// What the browser owns from the controller's start: whether it may be used, where it starts
// and how much of it is shown, and its buttons on the library screen. Main thread only.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/CustomURL.h"
#include "platform/RunLoop.h"
#include "platform/ui/Alert.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/View.h"

namespace kestrel {

class CustomURLConnection;
class CustomURLConnectionDelegate;
class ZNWebView;
struct SuggestionList;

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

    // Tabs: one page view per tab in tab order, the visible one, the page area, the strip.
    std::vector<std::shared_ptr<ZNWebView>> webViewArray;
    int currentTab = 0;
    std::shared_ptr<ZNWebView> webView;
    std::shared_ptr<platform::ui::View> webViewHolder;
    std::shared_ptr<platform::ui::Toolbar> tabBar;
    std::string newTabUrl;
    bool backgroundOpen = false;
    int tabNameLength = 60;

    // Address, search and navigation.
    std::shared_ptr<platform::ui::TextField> addressBar;
    std::shared_ptr<platform::ui::Button> addressButton;
    std::shared_ptr<platform::ui::TextField> searchBar;
    std::shared_ptr<platform::ui::TableView> histTable;
    std::vector<CustomURL> histArray;
    std::shared_ptr<SuggestionList> suggestions;
    std::shared_ptr<platform::ui::Toolbar> toolbar;
    std::shared_ptr<platform::ui::ProgressView> webProgress;
    std::shared_ptr<platform::ui::ActivityIndicator> activity;
    bool privateEnabled = false;
    // The user agent of the current mode, which every page asks with.
    std::string userAgent;
    bool barsShown = true;

    // Page policy and media detection.
    std::string javascript;
    std::shared_ptr<platform::ui::AlertView> pleaseWait;
    std::shared_ptr<platform::ui::PopoverMenu> linkMenu;
    std::shared_ptr<CustomURLConnection> pageScriptRequest;
    std::vector<std::shared_ptr<CustomURLConnection>> checks;
    std::unique_ptr<CustomURLConnectionDelegate> checkReceiver;
    // The tap-and-hold detector of the window: the touch's place and its timer.
    platform::ui::Point holdAt;
    platform::RunLoop::TimerId holdTimer = 0;
    bool tapAndHoldRegistered = false;
    int rotateObserver = 0;

    // The request of the browser feature switch while it runs.
    std::shared_ptr<CustomURLConnection> browserRequest;
    std::unique_ptr<CustomURLConnectionDelegate> browserRequestReceiver;
};

} // namespace kestrel
