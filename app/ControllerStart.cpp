// The main view controller's start: the views it is built with and the decisions its
// view loading takes for the running edition.
#include <cmath>
#include <ctime>

#include "app/BrowseriPadViewController.h"
#include "app/Companion.h"
#include "downloads/CustomURLConnection.h"
#include "app/Editions.h"
#include "platform/Application.h"
#include "platform/MoviePlayer.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/net/CookieStore.h"

namespace kestrel {

using platform::klog;
using platform::UserDefaults;
namespace ui = platform::ui;

namespace {

const ui::Color kOrange = ui::Color::rgb(1.0f, 0.5f, 0.0f);

constexpr const char* kEnableBrowserKey = "enablebrowser";
constexpr const char* kCustomLogoKey = "customLogo";
constexpr const char* kUserAgentKey = "UserAgent";

// What a desktop browser says of itself, for the facebook variant's desktop site.
constexpr const char* kDesktopUserAgent =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_8_2) AppleWebKit/536.26.17 (KHTML, like Gecko) "
    "Version/6.0.2 Safari/536.26.17";

// Constructs the view from the forwarded arguments and adds it to the parent before returning it,
// so it is already in the tree when the caller stores it in a member.
template <class T, class... Args> std::shared_ptr<T> make(ui::View& parent, Args&&... args) {
    auto v = std::make_shared<T>(std::forward<Args>(args)...);
    parent.addSubview(v);
    return v;
}

// Collects the feature switch's answer and hands it to the controller.
class BrowserSwitchReceiver : public CustomURLConnectionDelegate {
public:
    explicit BrowserSwitchReceiver(BrowseriPadViewController& controller) : controller_(controller) {}

    void connectionDidReceiveResponse(CustomURLConnection&, const platform::net::URLResponse&) override {
        // A new response starts the answer afresh, so bytes collected for an earlier request never
        // mix into it.
        body_.clear();
    }
    void connectionDidReceiveData(CustomURLConnection&, std::string_view data) override {
        // The body may arrive in several pieces, so it is only judged as a whole once loading has
        // finished.
        body_.append(data);
    }
    // A failure frees the request slot but gives the controller no answer, so the stored switch
    // and the buttons stay as they were.
    void connectionDidFailWithError(CustomURLConnection& c, const platform::net::URLError& error) override {
        klog("request fail: %@", platform::formatLog("Connection failed: %@", {error.message}));
        done(c);
    }
    void connectionDidFinishLoading(CustomURLConnection& c) override {
        klog("did finish loading");
        // The body is taken out and the slot freed before the controller is told, so no request
        // counts as running while it handles the answer.
        std::string body = std::move(body_);
        done(c);
        controller_.browserFeatureAnswered(body);
    }

private:
    void done(CustomURLConnection& c) {
        // Only the request still held is released; a callback from one that has since been
        // replaced must not drop its successor.
        if (controller_.browserRequest.get() == &c)
            controller_.browserRequest.reset();
    }

    BrowseriPadViewController& controller_;
    std::string body_;
};

} // namespace

BrowseriPadViewController::BrowseriPadViewController(std::string nibName)
    : nibName_(std::move(nibName)) {}

// Stops what could still call back before the members go: the strip timer, whose callback holds a
// bare `this`, and the feature request, whose receiver refers to this controller. The optimiser
// threads are joined because destroying a joinable std::thread ends the process, so destruction
// waits for runs still under way.
BrowseriPadViewController::~BrowseriPadViewController() {
    stopToolbarUpdates();
    if (browserRequest)
        browserRequest->cancel();
    for (auto& run : transcodeRuns)
        if (run.joinable())
            run.join();
    if (player)
        player->quit();
    if (aplayer)
        aplayer->quit();
    if (internalPlayer)
        internalPlayer->stop();
    if (subFile)
        std::fclose(subFile);
}

// buildViews sets view_ at its start, so while viewDidLoad runs isViewLoaded() is already true and
// a nested view() call returns the root instead of building it twice.
const std::shared_ptr<ui::View>& BrowseriPadViewController::view() {
    if (!view_) {
        buildViews();
        viewDidLoad();
    }
    return view_;
}

// Lays everything out in landscape, 1024 x 768 for "BrowseriPad" and 480 x 320 for any other name,
// with positions derived from w and h. viewDidLoad uses these views without null checks, so they
// must all exist before it runs.
void BrowseriPadViewController::buildViews() {
    bool tablet = nibName_ == "BrowseriPad";
    double w = tablet ? 1024 : 480, h = tablet ? 768 : 320;
    view_ = std::make_shared<ui::View>(ui::Rect(0, 0, w, h));
    view_->setBounds(ui::Rect(0, 0, w, h));
    view_->setBackgroundColor(ui::Color::black());
    auto& root = *view_;

    statusStrip = make<ui::View>(root, ui::Rect(0, 0, w, 20));
    timeLabel = make<ui::Label>(*statusStrip, ui::Rect(w / 2 - 40, 0, 80, 20));
    batteryLabel = make<ui::Label>(*statusStrip, ui::Rect(w - 80, 0, 50, 20));
    batteryImage = make<ui::ImageView>(*statusStrip, ui::Rect(w - 28, 4, 24, 12));
    for (auto* label : {timeLabel.get(), batteryLabel.get()}) {
        label->setTextColor(ui::Color::white());
        label->setFontSize(12);
    }

    logoLabel = make<ui::Label>(root, ui::Rect(10, 24, 110, 36));
    logoLabel2 = make<ui::Label>(root, ui::Rect(120, 24, 110, 36));
    logoLabel->setFontSize(28);
    logoLabel2->setFontSize(28);
    logoLabel->setBold(true);
    logoLabel2->setBold(true);

    wifiButton = make<ui::Button>(root, ui::Rect(w - 200, 24, 44, 44), "Wifi");
    wifiButton2 = make<ui::Button>(root, ui::Rect(w - 150, 24, 44, 44), "FTP");
    browserButton = make<ui::Button>(root, ui::Rect(w - 100, 24, 44, 44), "Browser");
    browserButton2 = make<ui::Button>(root, ui::Rect(w - 50, 24, 44, 44), "Web");
    dropboxButton = make<ui::Button>(root, ui::Rect(w - 250, 24, 44, 44), "Dropbox");
    dropboxButton2 = make<ui::Button>(root, ui::Rect(w - 300, 24, 44, 44), "Dropbox Files");
    // These four start hidden and are revealed through showBrowserButtons once the browser feature
    // is on.
    for (auto* b : {browserButton.get(), browserButton2.get(), dropboxButton.get(), dropboxButton2.get()})
        b->setHidden(true);

    videoGrid = make<ui::GridView>(root, ui::Rect(0, 72, w, h - 72));
    browserView = make<ui::View>(root, ui::Rect(0, 20, w, h - 20));

    playerControls = make<ui::View>(root, ui::Rect(0, h - 120, w, 120));
    uiPlayHD = make<ui::Button>(*playerControls, ui::Rect(10, 10, 100, 44), "Play HD");
    uiPlaySD = make<ui::Button>(*playerControls, ui::Rect(120, 10, 100, 44), "Play SD");
    subSearchButton = make<ui::Button>(*playerControls, ui::Rect(230, 10, 100, 44), "Subtitles");
    // Shares the subtitle button's rectangle, so only one of the two may be visible; viewDidLoad
    // swaps them for the ZADezo edition.
    ccSearchButton = make<ui::Button>(*playerControls, ui::Rect(230, 10, 100, 44), "CC");
    ccSearchButton->setHidden(true);
    vidInfoFilename = make<ui::Label>(*playerControls, ui::Rect(10, 64, w - 20, 30));
    videoView = make<ui::View>(root, ui::Rect(0, 0, w, h));
    videoViewJ = make<ui::View>(root, ui::Rect(0, 0, w, h));
    videoView->setHidden(true);
    videoViewJ->setHidden(true);
    buildLibraryViews();
    buildPlayerViews();
}

// Sets the starting state and then lets the edition checks override it in sequence. An edition can
// pass several checks and later blocks win over earlier ones, so the order of the steps is part of
// the result.
void BrowseriPadViewController::viewDidLoad() {
    const Edition edition = Edition::current();
    auto& defaults = UserDefaults::standard();
    const bool phone = nibName_ != "BrowseriPad";

    // C1
    statusBarHidden = true;
    // Done ahead of the feature request further down, so that request does not go out with cookies
    // kept from an earlier run.
    if (edition.isHideBrowse())
        platform::net::CookieStore::shared().deleteAll();

    // C2
    videoFound = false;
    desktopMode = false;
    playing = false;
    mp3Array.clear();
    radioArray.clear();
    artist.clear();
    album.clear();
    nowPlaying.clear();
    homePage = companion::baseURL(companion::kHistoryPage);
    showSubs = false;
    browserStarted = false;
    // front() requires at least one documents directory; calling it on an empty list is undefined
    // behaviour.
    curDir = platform::Application::shared().documentDirectories().front();
    frameSize = 256;

    // C3: the wordmark.
    logoLabel->setTextColor(kOrange);
    logoLabel2->setTextColor(ui::Color::white());
    logoLabel->setText("Kes");
    logoLabel2->setText("trel");
    if (edition.isMarlin()) {
        logoLabel->setText("Mar");
        logoLabel2->setText("lin");
    }
    // An edition that passes both tests keeps its SD button and takes the ZNPLAY wordmark below.
    if (edition.isVexmoor() && !edition.isZNPLAY()) {
        logoLabel->setText("HD");
        logoLabel2->setText("MKV");
        uiPlaySD->setHidden(true);
    }
    if (edition.isZNPLAY()) {
        logoLabel->setText("ZN");
        logoLabel2->setText("PLAY");
    }
    if (edition.isZADezo()) {
        logoLabel->setText("CC");
        logoLabel2->setText("Play");
        if (phone)
            vidInfoFilename->setHidden(true);
        subSearchButton->setHidden(true);
        ccSearchButton->setHidden(false);
    }
    // A stored custom logo replaces whichever wordmark was chosen above, and an empty one counts
    // as none. In the mp3 edition the second label is set once more below, so a custom "Abc" is
    // followed by "mp3".
    if (auto custom = defaults.stringForKey(kCustomLogoKey); custom && !custom->empty()) {
        logoLabel->setText(*custom);
        logoLabel->setTextColor(ui::Color::white());
        logoLabel2->setText("");
    }
    if (edition.isMp3()) {
        logoLabel->setBackgroundColor(ui::Color::black());
        logoLabel2->setText("mp3");
    }

    // C4
    playerControls->setHidden(true);
    wifiButton->setHidden(edition.isMp3());
    wifiButton2->setHidden(edition.isMp3());

    // C5: the browser feature switch.
    browserEnabled = defaults.boolForKey(kEnableBrowserKey) || edition.isZNPLAY();
    if (browserEnabled) {
        klog("enable browser at startup");
        showBrowserButtons(false);
    } else {
        requestBrowserFeature();
    }

    // C6
    if (!edition.isWavora())
        updateToolbar();
    else
        statusStrip->setHidden(true);

    // C7: the unblocking family's social variants.
    if (edition.isUnblock()) {
        // The identifier's ending selects the variant. One with none of the three endings keeps
        // the history page as its home page and leaves limitWebGui untouched.
        const std::string& id = edition.identifier();
        if (id.ends_with("social")) {
            limitWebGui = true;
        } else if (id.ends_with("twitter")) {
            limitWebGui = true;
            homePage = "https://twitter.com/";
        } else if (id.ends_with("facebook")) {
            limitWebGui = true;
            // The phone pairs the mobile address with a desktop user agent. That agent goes into
            // the user defaults, not just into this controller; the tablet branch leaves the
            // stored one alone.
            if (phone) {
                homePage = "https://m.facebook.com/";
                desktopMode = true;
                defaults.setString(kUserAgentKey, kDesktopUserAgent);
            } else {
                homePage = "https://www.facebook.com/";
            }
        }
    }

    // C8: library or browser.
    if (edition.isMarlin()) {
        browserView->setHidden(true);
        updateGrid();
        startBackground();
        playUrl();
    } else {
        klog("---- browser mode ----");
        // The library views are built in this mode too and merely hidden, so code that touches
        // them finds them present.
        videoGrid->setHidden(true);
        playerControls->setHidden(true);
        logoLabel->setHidden(true);
        logoLabel2->setHidden(true);
    }
}

// The argument is the hidden flag itself, so false reveals the buttons. The Dropbox pair follows
// it only in Marlin editions that are neither ZADezo nor Vexmoor; elsewhere it keeps the hidden
// state from buildViews.
void BrowseriPadViewController::showBrowserButtons(bool hidden) {
    const Edition edition = Edition::current();
    browserButton->setHidden(hidden);
    browserButton2->setHidden(hidden);
    if (edition.isMarlin() && !edition.isZADezo() && !edition.isVexmoor()) {
        dropboxButton->setHidden(hidden);
        dropboxButton2->setHidden(hidden);
    }
}

// One request runs at a time: a pending one is cancelled before its slot is reused. The receiver
// is made once and serves them all, which is why it clears its body on every response.
void BrowseriPadViewController::requestBrowserFeature() {
    if (browserRequest)
        browserRequest->cancel();
    if (!browserRequestReceiver)
        browserRequestReceiver = std::make_unique<BrowserSwitchReceiver>(*this);
    std::string url = companion::baseURL(companion::kBrowserSwitch);
    // The receiver is handed over as a raw pointer, so the controller has to keep it for as long
    // as a request can call it.
    browserRequest = CustomURLConnection::initWithRequestDelegateStartImmediatelyTagUrl(
        platform::net::URLRequest(url), browserRequestReceiver.get(), true, "browser", url);
}

// Only a body that begins with exactly "YES" turns the feature on: "YES" plus a line break counts,
// "yes" or an HTML error page does not. A refusal is not stored, so the question is asked again at
// the next start.
void BrowseriPadViewController::browserFeatureAnswered(const std::string& body) {
    if (Edition::current().isMp3())
        return;
    if (!body.starts_with("YES"))
        return;
    browserEnabled = true;
    // The browser buttons copy the Wifi button's visibility, so they do not appear where that
    // button is hidden.
    showBrowserButtons(wifiButton->hidden());
    auto& defaults = UserDefaults::standard();
    defaults.setBool(kEnableBrowserKey, true);
    defaults.synchronize();
}

// Asks again only while the feature is still off; a request already sent by viewDidLoad is then
// cancelled and replaced.
void BrowseriPadViewController::becameActive() {
    if (!browserEnabled && !Edition::current().isVexmoor()) {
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
    // Twelve-hour clock with a leading zero: 13:05 reads "01:05 PM" in the C locale.
    std::strftime(text, sizeof text, "%I:%M %p", &tm);
    timeLabel->setText(text);

    float level = device.batteryLevel();
    auto state = device.batteryState();
    // The level is a fraction of one and is rounded, not cut: 0.666 becomes 67.
    int percent = static_cast<int>(std::lround(level * 100));
    // A machine without a battery (level unknown) shows no level at all, not "-100%".
    const bool known = level >= 0;
    batteryLabel->setText(known ? platform::formatLog("%d%%", {percent}) : std::string());
    batteryImage->setHidden(!known);
    // The bounds are exclusive, so 0.5 takes battery66.png and exactly 0.2 takes batter20.png. An
    // unknown, negative level falls through to the last name, which is never seen because the
    // image is hidden then.
    std::string image = level > 0.66f   ? "battery100.png"
                        : level > 0.33f ? "battery66.png"
                        : level > 0.2f  ? "battery33.png"
                        : level > 0.1f  ? "batter20.png"
                                        : "batter10.png";
    // The state outranks the level: a charging battery shows the charging picture however full it
    // is.
    if (state == platform::BatteryState::Full)
        image = "battery100.png";
    else if (state == platform::BatteryState::Charging)
        image = "batterycharge.png";
    batteryImage->setImageName(image);
    klog("Battry Level is :%d and Battery Status is :%d", percent, static_cast<int>(state));

    // The first call sets up the repeating timer; the calls that timer makes find the id set and
    // add no second one. After stopToolbarUpdates has cleared the id, another call would start it
    // again.
    if (!toolbarTimer_)
        toolbarTimer_ = platform::RunLoop::main().schedule(10, [this] { updateToolbar(); }, true);
}

void BrowseriPadViewController::stopToolbarUpdates() {
    // An id of 0 stands for no timer, so stopping twice does nothing.
    if (toolbarTimer_) {
        platform::RunLoop::main().cancel(toolbarTimer_);
        toolbarTimer_ = 0;
    }
}

// ---- Rotation ------------------------------------------------------------------------

bool BrowseriPadViewController::shouldAutorotateToInterfaceOrientation(platform::Orientation o) const {
    // The first matching rule decides, so the mp3 test outranks the others. Editions outside
    // Marlin may turn only while neither video view is showing; the remaining Marlin editions turn
    // to either landscape side.
    const Edition e = Edition::current();
    if (e.isMp3())
        return platform::isPortrait(o);
    if (e.isUnblock())
        return true;
    if (!e.isMarlin())
        return videoView->hidden() && videoViewJ->hidden();
    return platform::isLandscape(o);
}

std::vector<platform::Orientation> BrowseriPadViewController::supportedInterfaceOrientations() const {
    using O = platform::Orientation;
    const std::vector<O> all{O::Portrait, O::PortraitUpsideDown, O::LandscapeLeft, O::LandscapeRight};
    const Edition e = Edition::current();
    if (e.isMp3())
        return {O::Portrait};
    if (e.isUnblock())
        return all;
    if (e.isMarlin())
        return {O::LandscapeLeft, O::LandscapeRight};
    // Once the browser has started and a video view is showing, the device's present orientation
    // is the only one offered, which keeps the picture from turning during playback.
    if (!browserStarted || (videoView->hidden() && videoViewJ->hidden()))
        return all;
    return {platform::Device::current().orientation()};
}

bool BrowseriPadViewController::playerViewSupportsOrientation(platform::Orientation o) const {
    return platform::isLandscape(o);
}

} // namespace kestrel
