// The main view controller: one class holding almost all interactive state. Its operations
// are defined by the part of the application that owns them; this is its one declaration.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/Device.h"
#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/View.h"

namespace kestrel {

class CustomURLConnection;
class CustomURLConnectionDelegate;

class BrowseriPadViewController {
public:
    // `nibName` names the interface description: "BrowseriPhone" or "BrowseriPad".
    explicit BrowseriPadViewController(std::string nibName);
    ~BrowseriPadViewController();
    BrowseriPadViewController(const BrowseriPadViewController&) = delete;
    BrowseriPadViewController& operator=(const BrowseriPadViewController&) = delete;

    const std::string& nibName() const { return nibName_; }
    // The root view; the first call builds it and runs viewDidLoad.
    const std::shared_ptr<platform::ui::View>& view();
    bool isViewLoaded() const { return view_ != nullptr; }

    // Start-up (app/ControllerStart.cpp).
    void viewDidLoad();
    // Run once after the first-run sidecar was copied.
    void becameActive();
    // Asks the companion service whether the browser may be used.
    void requestBrowserFeature();
    // The companion service's answer to that request.
    void browserFeatureAnswered(const std::string& body);
    // Shows the browser (and, where the edition has them, the Dropbox) buttons.
    void showBrowserButtons(bool hidden);
    // The status strip: time and battery, every 10 s.
    void updateToolbar();
    // Starts the transfer servers and shows where to reach them; "Stop Server" stops them.
    void startWebServer();
    void stopToolbarUpdates();
    bool shouldAutorotateToInterfaceOrientation(platform::Orientation orientation) const;
    std::vector<platform::Orientation> supportedInterfaceOrientations() const;
    bool playerViewSupportsOrientation(platform::Orientation orientation) const;

    // State set at start.
    std::atomic<bool> videoFound{false};
    bool desktopMode = false;
    std::atomic<bool> playing{false};
    std::vector<std::string> mp3Array;
    std::vector<std::string> radioArray;
    std::string artist, album, nowPlaying;
    std::string homePage;
    bool showSubs = false;
    bool browserStarted = false;
    bool browserEnabled = false;
    bool limitWebGui = false;
    bool statusBarHidden = false;
    std::string curDir;
    int frameSize = 0;

    // Views made at start.
    std::shared_ptr<platform::ui::Label> logoLabel, logoLabel2;
    std::shared_ptr<platform::ui::GridView> videoGrid;
    std::shared_ptr<platform::ui::View> browserView;
    std::shared_ptr<platform::ui::View> playerControls;
    std::shared_ptr<platform::ui::View> videoView, videoViewJ;
    std::shared_ptr<platform::ui::Button> uiPlayHD, uiPlaySD;
    std::shared_ptr<platform::ui::Button> subSearchButton, ccSearchButton;
    std::shared_ptr<platform::ui::Label> vidInfoFilename;
    std::shared_ptr<platform::ui::Button> wifiButton, wifiButton2;
    std::shared_ptr<platform::ui::Button> browserButton, browserButton2;
    std::shared_ptr<platform::ui::Button> dropboxButton, dropboxButton2;
    std::shared_ptr<platform::ui::View> statusStrip;
    std::shared_ptr<platform::ui::Label> timeLabel, batteryLabel;
    std::shared_ptr<platform::ui::ImageView> batteryImage;

    // The request of the browser feature switch while it runs.
    std::shared_ptr<CustomURLConnection> browserRequest;
    std::unique_ptr<CustomURLConnectionDelegate> browserRequestReceiver;

private:
    void buildViews();

    std::string nibName_;
    std::shared_ptr<platform::ui::View> view_;
    platform::RunLoop::TimerId toolbarTimer_ = 0;
};

} // namespace kestrel
