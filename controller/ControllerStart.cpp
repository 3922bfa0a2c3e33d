// The main view controller's start: the views it is built with and the decisions its
// view loading takes for the running edition.
#include <algorithm>
#include <cmath>
#include <ctime>

#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "core/Companion.h"
#include "core/Editions.h"
#include "downloads/CustomURLConnection.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/MoviePlayer.h"
#include "platform/Notifications.h"
#include "platform/UserDefaults.h"
#include "platform/net/CookieStore.h"
#include "platform/net/URLConnection.h"
#include "platform/ui/Window.h"
#include "platform/web/WebView.h"
#include "player/APlayer.h"
#include "player/Player.h"

namespace kestrel {

using platform::klog;
using platform::UserDefaults;
namespace ui = platform::ui;

namespace {

constexpr const char* kEnableBrowserKey = "enablebrowser";
constexpr const char* kUserAgentKey = "UserAgent";

// What a desktop browser says of itself, for the facebook variant's desktop site.
constexpr const char* kDesktopUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_8_2) AppleWebKit/536.26.17 (KHTML, like Gecko) "
    "Version/6.0.2 Safari/536.26.17";

// Builds a view and hangs it under the parent at once. The parent and the returned pointer share
// it, so a state field can keep the view for later changes. Children are added in the order of the
// calls.
template <class T, class... Args> std::shared_ptr<T> make(ui::View& parent, Args&&... args) {
    auto v = std::make_shared<T>(std::forward<Args>(args)...);
    parent.addSubview(v);
    return v;
}

// Collects the feature switch's answer and hands it to the controller.
class BrowserSwitchReceiver : public CustomURLConnectionDelegate {
public:
    // The controller owns this receiver through browser.browserRequestReceiver, which is why a
    // plain reference back to it is enough.
    explicit BrowserSwitchReceiver(BrowseriPadViewController& controller)
        : controller_(controller) {}

    void connectionDidReceiveResponse(CustomURLConnection&,
                                      const platform::net::URLResponse&) override {
        // Each response starts a fresh body, so that bytes from an earlier response or a request
        // that broke off never precede the new answer.
        body_.clear();
    }
    void connectionDidReceiveData(CustomURLConnection&, std::string_view data) override {
        body_.append(data);
    }
    void connectionDidFailWithError(CustomURLConnection& c,
                                    const platform::net::URLError& error) override {
        klog("request fail: %@", platform::formatLog("Connection failed: %@", {error.message}));
        // A failure grants nothing and does not ask again by itself: browserEnabled keeps its
        // value, and becameActive or the next start may send a new request.
        done(c);
    }
    void connectionDidFinishLoading(CustomURLConnection& c) override {
        klog("did finish loading");
        // The body is moved out and the request released before the controller hears the answer.
        // The connection may be destroyed in done, so it must not be used after that call.
        std::string body = std::move(body_);
        done(c);
        controller_.browserFeatureAnswered(body);
    }

private:
    void done(CustomURLConnection& c) {
        // Only the connection still held as the current one is released. When
        // requestBrowserFeature has replaced it meanwhile, a late callback of the old one must not
        // drop its successor.
        if (controller_.browser.browserRequest.get() == &c)
            controller_.browser.browserRequest.reset();
    }

    BrowseriPadViewController& controller_;
    std::string body_;
};

} // namespace

BrowseriPadViewController::BrowseriPadViewController(std::string nibName)
    : nibName_(std::move(nibName)) {}

void BrowseriPadViewController::postWhileAlive(std::function<void()> work) {
    // The weak pointer is tested when the work runs, not when it is posted, since the controller
    // can go in between. Work that comes too late is dropped without notice. A call made after the
    // destructor has reset lifetime_ captures an expired pointer and is dropped too.
    platform::RunLoop::main().post(
        [alive = std::weak_ptr<char>(lifetime_), work = std::move(work)] {
            if (!alive.expired())
                work();
        });
}

BrowseriPadViewController::~BrowseriPadViewController() {
    // This comes first: from here on, work already queued through postWhileAlive finds its pointer
    // expired and does not touch the fields taken apart below.
    lifetime_.reset();
    stopToolbarUpdates();
    if (browser.browserRequest)
        browser.browserRequest->cancel();
    // The browser's requests, timers and hooks end with it.
    for (auto& check : browser.checks)
        check->cancel();
    if (browser.pageScriptRequest)
        browser.pageScriptRequest->cancel();
    if (browser.rotateObserver)
        platform::NotificationCenter::shared().removeObserver(browser.rotateObserver);
    if (browser.holdTimer)
        platform::RunLoop::main().cancel(browser.holdTimer);
    // The window is shared and not owned here, so a handler left on it could be called after the
    // controller is gone.
    if (browser.tapAndHoldRegistered)
        ui::Window::shared().onTouchEvent = nullptr;
    browser.webViewArray.clear();
    browser.webView.reset();
    // The hook belongs to the networking layer as a whole, so it has to be taken out by hand; it
    // is touched only when the browser was started.
    if (browser.browserStarted)
        platform::net::setUserAgentHook(nullptr);
    // The destructor blocks here until the conversion threads have ended. What they post through
    // postWhileAlive meanwhile is dropped, because lifetime_ is already reset.
    for (auto& run : playback.transcodeRuns)
        if (run.joinable())
            run.join();
    // Players read fields of the playback state from their own threads, so they are told to stop
    // while those fields still exist and before the subtitle file is closed.
    if (playback.player)
        playback.player->quit();
    if (playback.aplayer)
        playback.aplayer->quit();
    if (playback.internalPlayer)
        playback.internalPlayer->stop();
    // A plain C file handle that no destructor closes.
    if (playback.subFile)
        std::fclose(playback.subFile);
}

const std::shared_ptr<ui::View>& BrowseriPadViewController::view() {
    // buildViews stores view_ before it adds anything to it, so a nested call to view() from a
    // builder or from viewDidLoad gets the view under construction instead of starting a second
    // build.
    if (!view_) {
        buildViews();
        viewDidLoad();
    }
    return view_;
}

void BrowseriPadViewController::buildViews() {
    // Any name other than "BrowseriPad" gets the phone layout of 480 by 320 points. The music
    // editions swap the sides, which gives 320 by 480 on a phone and 768 by 1024 on a tablet.
    bool tablet = nibName_ == "BrowseriPad";
    double w = tablet ? 1024 : 480, h = tablet ? 768 : 320;
    // An edition that only stands upright is laid out upright: its views fit the window.
    if (Edition::current().isMp3())
        std::swap(w, h);
    view_ = std::make_shared<ui::View>(ui::Rect(0, 0, w, h));
    view_->setBounds(ui::Rect(0, 0, w, h));
    view_->setBackgroundColor(ui::Color::black());
    auto& root = *view_;

    shell.statusStrip = make<ui::View>(root, ui::Rect(0, 0, w, 20));
    shell.timeLabel = make<ui::Label>(*shell.statusStrip, ui::Rect(w / 2 - 40, 0, 80, 20));
    shell.batteryLabel = make<ui::Label>(*shell.statusStrip, ui::Rect(w - 80, 0, 50, 20));
    shell.batteryImage = make<ui::ImageView>(*shell.statusStrip, ui::Rect(w - 28, 4, 24, 12));
    for (auto* label : {shell.timeLabel.get(), shell.batteryLabel.get()}) {
        label->setTextColor(ui::Color::white());
        label->setFontSize(12);
    }

    shell.logoLabel = make<ui::Label>(root, ui::Rect(10, 24, 110, 36));
    shell.logoLabel2 = make<ui::Label>(root, ui::Rect(120, 24, 110, 36));
    shell.logoLabel->setFontSize(28);
    shell.logoLabel2->setFontSize(28);
    shell.logoLabel->setBold(true);
    shell.logoLabel2->setBold(true);

    // The row is counted back from the right edge in steps of 50 points, 44 for the button and 6
    // for the gap. At a width of 480 it runs from "Dropbox Files" at 180 to "Web" at 430.
    // placeSettingsButton reads these frames, so moving a button moves Settings as well.
    shell.wifiButton = make<ui::Button>(root, ui::Rect(w - 200, 24, 44, 44), "Wifi");
    shell.wifiButton2 = make<ui::Button>(root, ui::Rect(w - 150, 24, 44, 44), "FTP");
    browser.browserButton = make<ui::Button>(root, ui::Rect(w - 100, 24, 44, 44), "Browser");
    browser.browserButton2 = make<ui::Button>(root, ui::Rect(w - 50, 24, 44, 44), "Web");
    downloads.dropboxButton = make<ui::Button>(root, ui::Rect(w - 250, 24, 44, 44), "Dropbox");
    downloads.dropboxButton2 =
        make<ui::Button>(root, ui::Rect(w - 300, 24, 44, 44), "Dropbox Files");
    // These four start hidden and appear through showBrowserButtons once the browser feature is
    // granted; the Dropbox pair also depends on the edition.
    for (auto* b : {browser.browserButton.get(), browser.browserButton2.get(),
                    downloads.dropboxButton.get(), downloads.dropboxButton2.get()})
        b->setHidden(true);

    library.videoGrid = make<ui::GridView>(root, ui::Rect(0, 72, w, h - 72));
    browser.browserView = make<ui::View>(root, ui::Rect(0, 20, w, h - 20));

    // Tall enough for its last row (Rename, Delete, Close at 140 points down).
    library.playerControls = make<ui::View>(root, ui::Rect(0, h - 180, w, 180));
    library.uiPlayHD =
        make<ui::Button>(*library.playerControls, ui::Rect(10, 10, 100, 44), "Play HD");
    library.uiPlaySD =
        make<ui::Button>(*library.playerControls, ui::Rect(120, 10, 100, 44), "Play SD");
    downloads.subSearchButton =
        make<ui::Button>(*library.playerControls, ui::Rect(230, 10, 100, 44), "Subtitles");
    // It takes the same frame as the "Subtitles" button, so only one of the two may be visible;
    // drawWordmark swaps them for the edition that uses this one.
    downloads.ccSearchButton =
        make<ui::Button>(*library.playerControls, ui::Rect(230, 10, 100, 44), "CC");
    downloads.ccSearchButton->setHidden(true);
    library.vidInfoFilename =
        make<ui::Label>(*library.playerControls, ui::Rect(10, 64, w - 20, 30));
    playback.videoView = make<ui::View>(root, ui::Rect(0, 0, w, h));
    playback.videoViewJ = make<ui::View>(root, ui::Rect(0, 0, w, h));
    playback.videoView->setHidden(true);
    playback.videoViewJ->setHidden(true);
    // The builders come after the shared containers above, so that the state fields they may need
    // are already filled.
    buildLibraryViews();
    buildPlayerViews();
    buildBrowserViews();
    buildUsenetViews();
    buildMusicViews();
    buildDownloadViews();
    // One table of commands for the keyboard and the shell: the player's first, so that its
    // keys win while a video plays over the browser.
    std::vector<ui::Command> commands = playerCommands();
    for (auto& c : browserCommands())
        commands.push_back(std::move(c));
    ui::Window::shared().setCommands(std::move(commands));
}

// The decisions of the controller's start for the running edition, in the steps below.
void BrowseriPadViewController::viewDidLoad() {
    // The order of the steps matters. resetStartState sets the default home page, which
    // applySocialVariant may then replace, and both must be done before showLibraryOrBrowser can
    // start the browser.
    const Edition edition = Edition::current();
    // 1. No status bar; the hiding browser starts without cookies.
    shell.statusBarHidden = true;
    if (edition.isHideBrowse()) {
        platform::net::CookieStore::shared().deleteAll();
        // The pages' cookies and the history go too, once the launch has put the database
        // in place.
        if (auto* engine = platform::web::WebEngine::shared())
            engine->clearCookies(nullptr);
        // The lambda captures nothing of the controller, so it stays valid if the controller goes
        // first. Without a delegate that offers the services, the history is left as it is.
        platform::RunLoop::main().post([] {
            if (auto* app = ControllerServices::shared())
                app->database().clearHistory();
        });
    }
    // 2. The state every start begins with.
    resetStartState();
    // 3. The edition's wordmark, and what it hides.
    drawWordmark();
    // 4. The info panel is closed; the music edition has no Wi-Fi transfer.
    library.playerControls->setHidden(true);
    shell.wifiButton->setHidden(edition.isMp3());
    shell.wifiButton2->setHidden(edition.isMp3());
    // Settings is placed by the buttons visible at this moment, so it follows the Wi-Fi decision;
    // showBrowserButtons places it again when more buttons appear.
    placeSettingsButton();
    // 5. The browser feature switch: granted before, by the edition, or asked for now.
    browser.browserEnabled =
        UserDefaults::standard().boolForKey(kEnableBrowserKey) || edition.isZNPLAY();
    // A grant stored by browserFeatureAnswered is enough at later starts, and no request is sent
    // then.
    if (browser.browserEnabled) {
        klog("enable browser at startup");
        showBrowserButtons(false);
    } else {
        requestBrowserFeature();
    }
    // 6. The status strip, except in the radio edition.
    if (!edition.isWavora())
        updateToolbar();
    else
        shell.statusStrip->setHidden(true);
    // 7. The unblocking family's social variants.
    if (edition.isUnblock())
        applySocialVariant();
    // 8. The library, or the browser.
    showLibraryOrBrowser();
    // 9. Where Usenet downloads are offered: their settings, and the offer to resume.
    usenetViewDidLoad();
    // 10. The proxy editions' settings and the proxy protocol's registration.
    startProxySettings();
    // 11. Downloads broken off at the last exit.
    offerPartialDownloads();
}

void BrowseriPadViewController::resetStartState() {
    browser.videoFound = false;
    browser.desktopMode = false;
    playback.playing = false;
    music.mp3Array.clear();
    music.radioArray.clear();
    music.artist.clear();
    music.album.clear();
    music.nowPlaying.clear();
    // This is only the default page; the twitter and facebook variants overwrite it in
    // applySocialVariant.
    browser.homePage = companion::baseURL(companion::kHistoryPage);
    playback.showSubs = false;
    browser.browserStarted = false;
    // front() requires at least one documents directory; the application must provide it before
    // the view is first asked for.
    library.curDir = platform::Application::shared().documentDirectories().front();
    playback.frameSize = 256;
}

void BrowseriPadViewController::drawWordmark() {
    const Edition edition = Edition::current();
    // Drawn first, so that the text and background the music editions set below are not
    // overwritten by it.
    redrawLogo();
    // The edition tests can overlap, as this condition shows, so the blocks are independent ifs
    // rather than one chain.
    if (edition.isVexmoor() && !edition.isZNPLAY())
        library.uiPlaySD->setHidden(true);
    if (edition.isZADezo()) {
        if (nibName_ != "BrowseriPad")
            library.vidInfoFilename->setHidden(true);
        downloads.subSearchButton->setHidden(true);
        downloads.ccSearchButton->setHidden(false);
    }
    if (edition.isMp3()) {
        shell.logoLabel->setBackgroundColor(ui::Color::black());
        shell.logoLabel2->setText("mp3");
    }
}

// The social, twitter and facebook variants limit the browser to their site.
void BrowseriPadViewController::applySocialVariant() {
    const Edition edition = Edition::current();
    // The variant is told by the end of the identifier; one with none of the three endings keeps
    // the full browser and the default home page.
    const std::string& id = edition.identifier();
    if (id.ends_with("social")) {
        browser.limitWebGui = true;
    } else if (id.ends_with("twitter")) {
        browser.limitWebGui = true;
        browser.homePage = "https://twitter.com/";
    } else if (id.ends_with("facebook")) {
        browser.limitWebGui = true;
        // On a phone the facebook variant also turns desktopMode on and stores the desktop user
        // agent in the user defaults, where it remains after this run. The tablet changes neither
        // and only gets a different home page.
        if (nibName_ != "BrowseriPad") {
            browser.homePage = "https://m.facebook.com/";
            browser.desktopMode = true;
            UserDefaults::standard().setString(kUserAgentKey, kDesktopUserAgent);
        } else {
            browser.homePage = "https://www.facebook.com/";
        }
    }
}

void BrowseriPadViewController::showLibraryOrBrowser() {
    // The music editions return before startBrowser, so browserStarted stays false as
    // resetStartState left it. The radio edition is tested inside this branch because it counts as
    // a music edition too.
    if (Edition::current().isMp3()) {
        // The music table, or the radio edition's station screen.
        browser.browserView->setHidden(true);
        if (Edition::current().isWavora())
            startRadio();
        else
            startMusic();
        return;
    }
    // Here the library comes up first and the browser waits for its button; the grid is filled
    // before the background and playUrl get their turn.
    if (Edition::current().isMarlin()) {
        browser.browserView->setHidden(true);
        updateGrid();
        startBackground();
        playUrl();
        return;
    }
    klog("---- browser mode ----");
    library.videoGrid->setHidden(true);
    library.playerControls->setHidden(true);
    shell.logoLabel->setHidden(true);
    shell.logoLabel2->setHidden(true);
    startBrowser();
}

void BrowseriPadViewController::showBrowserButtons(bool hidden) {
    const Edition edition = Edition::current();
    // The argument means "hidden": true takes the buttons away and false shows them.
    browser.browserButton->setHidden(hidden);
    browser.browserButton2->setHidden(hidden);
    // In other editions the Dropbox buttons are not touched and stay hidden, as buildViews left
    // them.
    if (edition.isMarlin() && !edition.isZADezo() && !edition.isVexmoor()) {
        downloads.dropboxButton->setHidden(hidden);
        downloads.dropboxButton2->setHidden(hidden);
    }
    placeSettingsButton();
}

void BrowseriPadViewController::placeSettingsButton() {
    // The library's buttons stand in a row from the window's right edge; Settings goes just
    // left of those shown, so that it covers neither the wordmark nor another button.
    auto& settings = *playback.settingsButton;
    // The window's width is the starting value, so with no button visible Settings ends up at the
    // right edge. Hidden buttons do not count. The settings button itself is used without a null
    // check, so one of the builders has to have made it before this runs.
    double left = view_->frame().width();
    for (auto* b : {shell.wifiButton.get(), shell.wifiButton2.get(), browser.browserButton.get(),
                    browser.browserButton2.get(), downloads.dropboxButton.get(),
                    downloads.dropboxButton2.get()})
        if (b && !b->hidden())
            left = std::min(left, b->frame().x());
    ui::Rect f = settings.frame();
    // Without the status strip (the radio edition) the row sits higher, clear of the grid.
    const double y = Edition::current().isWavora() ? 14 : f.y();
    // Settings is centred in a 44-point slot that starts 50 points left of the leftmost button. On
    // a 1024-point window with Wi-Fi leftmost at 824, the slot starts at 774; a button 60 points
    // wide is then set at 766, 8 points over on either side.
    settings.setFrame(ui::Rect(left - 50 + (44 - f.width()) / 2, y, f.width(), f.height()));
}

void BrowseriPadViewController::requestBrowserFeature() {
    // At most one feature request is current: an earlier one is cancelled and then replaced by the
    // assignment below.
    if (browser.browserRequest)
        browser.browserRequest->cancel();
    // The receiver is made once and reused. The connection gets only a raw pointer to it, so it
    // must live as long as a request may call back.
    if (!browser.browserRequestReceiver)
        browser.browserRequestReceiver = std::make_unique<BrowserSwitchReceiver>(*this);
    std::string url = companion::baseURL(companion::kBrowserSwitch);
    browser.browserRequest = CustomURLConnection::initWithRequestDelegateStartImmediatelyTagUrl(
        platform::net::URLRequest(url), browser.browserRequestReceiver.get(), true, "browser", url);
}

void BrowseriPadViewController::browserFeatureAnswered(const std::string& body) {
    if (Edition::current().isMp3())
        return;
    // Only the start of the body counts, in capitals: "YES" followed by a line break grants the
    // feature, while "yes" or an empty body changes nothing. No answer takes back a grant made
    // earlier.
    if (!body.starts_with("YES"))
        return;
    browser.browserEnabled = true;
    // The browser buttons copy the Wi-Fi button's visibility, so an answer that arrives while that
    // row is hidden does not bring them up on their own.
    showBrowserButtons(shell.wifiButton->hidden());
    auto& defaults = UserDefaults::standard();
    // viewDidLoad reads this key at the next start and then skips the request.
    defaults.setBool(kEnableBrowserKey, true);
    defaults.synchronize();
}

void BrowseriPadViewController::becameActive() {
    // Asks again only while the feature is not granted; if the request from viewDidLoad is still
    // under way, the new one replaces it.
    if (!browser.browserEnabled && !Edition::current().isVexmoor()) {
        klog("Browser req!!");
        requestBrowserFeature();
    }
}

// ---- Status strip --------------------------------------------------------------------

void BrowseriPadViewController::updateToolbar() {
    auto& device = platform::Device::current();
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char text[32];
    std::strftime(text, sizeof text, "%I:%M %p", &tm);
    shell.timeLabel->setText(text);

    float level = device.batteryLevel();
    auto state = device.batteryState();
    // Rounded to the nearest percent, not cut off: a level of 0.666 shows as 67%.
    int percent = static_cast<int>(std::lround(level * 100));
    // A machine without a battery (level unknown) shows no level at all, not "-100%".
    const bool known = level >= 0;
    shell.batteryLabel->setText(known ? platform::formatLog("%d%%", {percent}) : std::string());
    shell.batteryImage->setHidden(!known);
    // The bounds are exclusive and tested from the top down: 0.5 gives battery66.png, and a level
    // of exactly 0.2f falls through to batter20.png.
    std::string image = level > 0.66f   ? "battery100.png"
                        : level > 0.33f ? "battery66.png"
                        : level > 0.2f  ? "battery33.png"
                        : level > 0.1f  ? "batter20.png"
                                        : "batter10.png";
    // The charging state outranks the level, so a battery at 5% on its charger shows the charging
    // picture.
    if (state == platform::BatteryState::Full)
        image = "battery100.png";
    else if (state == platform::BatteryState::Charging)
        image = "batterycharge.png";
    shell.batteryImage->setImageName(image);
    klog("Battry Level is :%d and Battery Status is :%d", percent, static_cast<int>(state));

    // The timer repeats and calls this same method, so it is set up only when none exists;
    // otherwise every tick would add another. It captures the bare controller, which is why the
    // destructor has to call stopToolbarUpdates.
    if (!toolbarTimer_)
        toolbarTimer_ = platform::RunLoop::main().schedule(
            10, [this] { updateToolbar(); }, true);
}

void BrowseriPadViewController::stopToolbarUpdates() {
    if (toolbarTimer_) {
        platform::RunLoop::main().cancel(toolbarTimer_);
        // Zero stands for "no timer": a second call does nothing, and a later updateToolbar can
        // schedule again.
        toolbarTimer_ = 0;
    }
}

// ---- Rotation ------------------------------------------------------------------------

bool BrowseriPadViewController::shouldAutorotateToInterfaceOrientation(
    platform::Orientation o) const {
    // The first matching edition decides, so the order of the tests counts. Editions that match
    // none may turn freely until one of the two video views is visible, which holds the screen
    // still during playback.
    const Edition e = Edition::current();
    if (e.isMp3())
        return platform::isPortrait(o);
    if (e.isUnblock())
        return true;
    if (!e.isMarlin())
        return playback.videoView->hidden() && playback.videoViewJ->hidden();
    return platform::isLandscape(o);
}

std::vector<platform::Orientation>
BrowseriPadViewController::supportedInterfaceOrientations() const {
    using O = platform::Orientation;
    const std::vector<O> all{O::Portrait, O::PortraitUpsideDown, O::LandscapeLeft,
                             O::LandscapeRight};
    const Edition e = Edition::current();
    if (e.isMp3())
        return {O::Portrait};
    if (e.isUnblock())
        return all;
    if (e.isMarlin())
        return {O::LandscapeLeft, O::LandscapeRight};
    // While a video view is visible, the current orientation is the only one offered, which keeps
    // the picture from turning. Before the browser has started there is no such limit.
    if (!browser.browserStarted || (playback.videoView->hidden() && playback.videoViewJ->hidden()))
        return all;
    return {platform::Device::current().orientation()};
}

bool BrowseriPadViewController::playerViewSupportsOrientation(platform::Orientation o) const {
    // The player's view is landscape in every edition, whatever the two methods above allow for
    // the main view.
    return platform::isLandscape(o);
}

} // namespace kestrel
