// What a page may do and what it holds: navigation requests, command links, the page's end,
// the media on it (the page script, the companion service's check, the "Media Found" offer),
// the link menu of a held press, and the page script's arrival.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

#include <openssl/evp.h>

#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "core/Companion.h"
#include "core/Config.h"
#include "core/Editions.h"
#include "downloads/CustomURLConnection.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "platform/ui/ColorPicker.h"
#include "platform/ui/Window.h"

namespace kestrel {

namespace ui = platform::ui;
namespace web = platform::web;
using platform::klog;

std::string addressScheme(const std::string& text); // controller/browser/Address.cpp

using platform::text::lower;

namespace {

constexpr const char* kContentLocation = "Content-Location: ";

// Collects the bodies of the browser's companion requests and hands each, whole, to the
// controller.
class CheckReceiver : public CustomURLConnectionDelegate {
public:
    explicit CheckReceiver(BrowseriPadViewController& c) : controller_(c) {}
    void connectionDidReceiveResponse(CustomURLConnection& c,
                                      const platform::net::URLResponse& response) override {
        // Status and body are kept per connection, because several checks can be under way at once
        // and share this receiver.
        statuses_[&c] = response.statusCode;
    }
    void connectionDidReceiveData(CustomURLConnection& c, std::string_view data) override {
        bodies_[&c].append(data);
    }
    void connectionDidFinishLoading(CustomURLConnection& c) override {
        // Taken out before the entry is erased. If no data came, the lookup makes an empty entry,
        // so the body is simply empty.
        std::string body = std::move(bodies_[&c]);
        bodies_.erase(&c);
        // An error page is no answer (its third line is not a media address).
        const int status = statuses_[&c];
        statuses_.erase(&c);
        // A status of 300 or more empties the body but still passes it on, so companionAnswered
        // runs and can take down the wait prompt.
        if (status >= 300) {
            klog("request fail: %@", c.tag);
            klog("Connection failed: %@", "HTTP " + std::to_string(status));
            body.clear();
        }
        // Copied because forget drops the controller's hold on the connection, and c must not be
        // used after that.
        const std::string tag = c.tag;
        forget(c);
        // Called last, when the finished connection is already out of the controller's lists, so a
        // new request made while handling the answer starts from a clean state.
        controller_.companionAnswered(tag, body);
    }
    void connectionDidFailWithError(CustomURLConnection& c,
                                    const platform::net::URLError& error) override {
        bodies_.erase(&c);
        statuses_.erase(&c);
        klog("request fail: %@", c.tag);
        klog("Connection failed: %@", error.message);
        const std::string tag = c.tag;
        forget(c);
        // A failed connection does not go through companionAnswered, which takes down the wait
        // prompt in the other case, so it has to be done here. Other tags put up no prompt.
        if (tag == "vidUrlRequest" && controller_.browser.pleaseWait) {
            controller_.browser.pleaseWait->dismissWithButtonIndex(-1);
            controller_.browser.pleaseWait.reset();
        }
    }

private:
    // A connection is held either in checks or as pageScriptRequest. It is looked for by identity
    // in both, and the place that does not hold it is left unchanged.
    void forget(CustomURLConnection& c) {
        auto& list = controller_.browser.checks;
        std::erase_if(list, [&](const auto& p) { return p.get() == &c; });
        if (controller_.browser.pageScriptRequest.get() == &c)
            controller_.browser.pageScriptRequest.reset();
    }
    BrowseriPadViewController& controller_;
    // The key is the connection's address in memory. Entries must go when the connection ends,
    // because a later connection could be given the same address and find old data.
    std::map<const CustomURLConnection*, std::string> bodies_;
    std::map<const CustomURLConnection*, int> statuses_;
};

// The host, path and query of an address ("scheme://host/path?query").
struct Parts {
    std::string host, path, query;
};
Parts partsOf(const std::string& address) {
    Parts p;
    size_t start = address.find("://");
    // Without "://" the host starts after the first colon, so "setmeta:h/a" starts at 8. With no
    // colon either, npos + 1 wraps to 0 and the whole text is read from its beginning.
    start = start == std::string::npos ? address.find(':') + 1 : start + 3;
    size_t slash = address.find('/', start), question = address.find('?', start);
    // A missing mark is npos, the largest value, so min picks the one that is there. If both are
    // missing the host runs to the end.
    size_t hostEnd = std::min(slash, question);
    p.host =
        address.substr(start, hostEnd == std::string::npos ? std::string::npos : hostEnd - start);
    if (slash != std::string::npos && slash < question)
        p.path = address.substr(slash + 1, question == std::string::npos ? std::string::npos
                                                                         : question - slash - 1);
    if (question != std::string::npos)
        p.query = address.substr(question + 1);
    return p;
}

// Gives the digest's 32 bytes as 64 hex digits, or an empty string when the digest could not be
// made. pageScriptArrived relies on that empty result never counting as a match.
std::string sha256Hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (!EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr))
        return {};
    return platform::text::toHex({reinterpret_cast<const char*>(digest), size});
}

// Where a view's origin lies in the window.
ui::Point originInWindow(const ui::View& view) {
    // Each frame is relative to its superview, so the origins are added up along the chain: a page
    // at (0, 0) in a holder at (0, 82) adds 82 to the height of whatever contains the holder.
    ui::Point p{0, 0};
    for (const ui::View* v = &view; v; v = v->superview()) {
        p.x += v->frame().x();
        p.y += v->frame().y();
    }
    return p;
}

// The web view under a window point, front-most first; null when the point is not on a page.
const ui::View* webViewAt(const ui::View& view, ui::Point p) {
    // Subviews are stored back to front, so the walk goes backwards. The first visible one that
    // contains the point decides, and those behind it are not looked at.
    const auto& subs = view.subviews();
    for (auto it = subs.rbegin(); it != subs.rend(); ++it) {
        const ui::View& sub = **it;
        // A view that is hidden or nearly transparent is passed over, and the search goes on
        // behind it.
        if (sub.hidden() || sub.alpha() <= 0.01)
            continue;
        const ui::Rect f = sub.frame();
        // The left and top edges belong to the view, the right and bottom ones do not: a view at
        // 10 with a width of 100 takes points from 10 up to, but not including, 110.
        if (p.x < f.x() || p.y < f.y() || p.x >= f.x() + f.width() || p.y >= f.y() + f.height())
            continue;
        ui::Point inner{p.x - f.x(), p.y - f.y()};
        // If nothing inside is a page, the view itself must be one. Otherwise the result is null,
        // so a panel lying over the page keeps a press on it from counting as a press on the page.
        if (const ui::View* deeper = webViewAt(sub, inner))
            return deeper;
        klog("%@", sub.kind());
        return sub.kind() == "web" ? &sub : nullptr;
    }
    return nullptr;
}

} // namespace

// True lets the web view carry on with the load, and false stops it. Page-made navigations pass,
// while tapped links are taken over here and always answer false.
bool BrowseriPadViewController::webViewShouldStartLoadWithRequest(ZNWebView& view,
                                                                  const web::Request& request,
                                                                  web::NavigationType type) {
    std::string address = request.url;
    // Pages in background tabs navigate as well; this test keeps their special pages, forms and
    // history steps from changing what the current tab shows.
    const bool current = browser.webView.get() == &view;
    // 2. The special pages show their grids.
    if (current)
        specialUrl(address);
    // 3. A pop-up opener's address loses its "open".
    if (address.size() >= 4 && address.ends_with("open")) {
        klog("Caught Popup %@", address);
        // Five characters go, the four of "open" and the one before them: "ab/open" becomes "ab".
        // The min covers the bare four-letter text, which becomes empty.
        address.resize(address.size() - std::min<size_t>(5, address.size()));
    }
    // 4. What the page does itself goes ahead; the address bar follows forms and steps.
    if (type != web::NavigationType::LinkClicked) {
        // Other kinds that are not taps leave the bar as it is.
        if (current && (type == web::NavigationType::FormSubmitted ||
                        type == web::NavigationType::FormResubmitted ||
                        type == web::NavigationType::BackForward))
            browser.addressBar->setText(address);
        return true;
    }
    // 5. A tapped link is a command, or an address entered as if typed.
    if (!runCommandLink(address)) {
        browser.addressBar->setText(address);
        gotoAddress();
    }
    // gotoAddress has the address in hand by now, or a command has run, so the view's own load of
    // the link must not go on as well.
    return false;
}

// Tells by its result whether the address was a command. False means nothing was done and the
// caller should treat it as an ordinary link.
bool BrowseriPadViewController::runCommandLink(const std::string& address) {
    const std::string scheme = addressScheme(address);
    const Parts parts = partsOf(address);
    if (scheme == "seticoncolour") {
        auto& d = platform::UserDefaults::standard();
        // The four parts are read from the settings that ensureThemeSettings fills at the
        // browser's start, so the picker opens on the colour in use.
        ui::Color tint = ui::Color::rgb(
            static_cast<float>(d.doubleForKey("cr")), static_cast<float>(d.doubleForKey("cg")),
            static_cast<float>(d.doubleForKey("cb")), static_cast<float>(d.doubleForKey("ca")));
        ui::ColorPicker::create("Toolbar Colour", tint,
                                [](ui::ColorPicker&, std::optional<ui::Color> chosen) {
                                    // No value means that no colour was chosen, and the stored one
                                    // stays. The callback works on the settings alone and holds no
                                    // reference to the controller.
                                    if (!chosen)
                                        return;
                                    auto& d = platform::UserDefaults::standard();
                                    d.setDouble("cr", chosen->red);
                                    d.setDouble("cg", chosen->green);
                                    d.setDouble("cb", chosen->blue);
                                    d.setDouble("ca", chosen->alpha);
                                    d.synchronize();
                                })
            ->show();
        return true;
    }
    if (scheme == "settheme") {
        // The theme address is put together again under http from host and path; a query is left
        // out. setTheme moves it to https if it is a video.
        setTheme("http://" + parts.host + "/" + parts.path);
        return true;
    }
    if (scheme == "clearhist") {
        clearHistory();
        return true;
    }
    if (scheme == "nzbsettings") {
        showNzbSettings();
        return true;
    }
    // Matched on the text before the colon, so the form with slashes and the one without both
    // pass; partsOf can split either. Unlike the theme command, this one keeps the query.
    if (address.starts_with("setmeta:")) {
        const std::string meta = "http://" + parts.host + "/" + parts.path + "?" + parts.query;
        klog("get url meta %@", meta);
        requestMetadata(meta, "vidmetasearch");
        hideBrowser();
        return true;
    }
    return false;
}

void BrowseriPadViewController::setTheme(const std::string& given) {
    auto& d = platform::UserDefaults::standard();
    std::string address = given;
    // A theme video comes over https and is downloaded into the themes.
    if (address.ends_with("mp4")) {
        address = "https://" + address.substr(address.find("://") + 3);
        downloadTheme(address);
    }
    klog("set background");
    // The setting holds the address itself, for a video the https one, and not a path to the
    // downloaded file.
    d.setString("theme", address);
    d.synchronize();
}

// Fills in what is absent and keeps what the user has chosen, so it can run at each start of the
// browser.
void BrowseriPadViewController::ensureThemeSettings() {
    auto& d = platform::UserDefaults::standard();
    const auto theme = d.stringForKey("theme");
    // A stored theme of four characters or fewer is treated as none and replaced by the default.
    if (!theme || theme->size() <= 4)
        d.setString("theme", companion::baseURL(companion::kDefaultTheme));
    // The key "cr" stands for all four parts, since they are written together both here and by the
    // colour picker.
    if (!d.hasKey("cr")) {
        const double grey = nibName_ == "BrowseriPad" ? 0.4 : 0.8;
        d.setDouble("cr", grey);
        d.setDouble("cg", grey);
        d.setDouble("cb", grey);
        d.setDouble("ca", 1);
    }
    d.synchronize();
}

// The tab is found by the view's tag; webViewDidFinishLoad uses the same tag to end the loading
// mark.
void BrowseriPadViewController::webViewDidStartLoad(ZNWebView& view) {
    startTabLoading(view.tag());
    browser.activity->startAnimating();
}

void BrowseriPadViewController::webViewDidFinishLoad(ZNWebView& view) {
    const Edition edition = Edition::current();
    const std::string address = view.requestUrl();
    const bool current = browser.webView.get() == &view;
    // 1. The companion service is asked about the page's media.
    if (!edition.isMarlin() && !edition.isUSBrowse() && !edition.isHideBrowse() &&
        !edition.isKindleBrowse() && !edition.isUKBrowse() && !edition.isProxyBrowse()) {
        klog("checking vide: %@", address);
        // The answer comes later through companionAnswered, which sets videoFound and rebuilds the
        // toolbar. The page's own address is sent, not the bar's text, since the page may be in a
        // background tab.
        askCompanionAbout(address, "vidUrlCheck", false);
    }
    // 2.
    if (current) {
        // The field and the button over it must show the same address, so they are set together,
        // and only for the current tab.
        browser.addressBar->setText(address);
        browser.addressButton->setTitle(address);
    }
    // 3. The platform's own long-press menu does not compete with the link menu.
    view.webView().evaluateScript("document.body.style.webkitTouchCallout='none';", nullptr);
    // 4.
    setTabName(view.tag());
    stopTabLoading(view.tag());
    browser.activity->stopAnimating();
    browser.activity->setHidden(true);
    // 5.
    recordHistory(view);
    // 6.
    if (current)
        specialUrl(address);
}

// The tag goes along with the connection and decides in companionAnswered what the answer is used
// for: "vidUrlCheck" just updates the toolbar, "vidUrlRequest" leads to the media prompt.
void BrowseriPadViewController::askCompanionAbout(const std::string& page, const std::string& tag,
                                                  bool sized) {
    if (!browser.checkReceiver)
        browser.checkReceiver = std::make_unique<CheckReceiver>(*this);
    // The page's address is escaped, so its own '?' and '&' stay inside the url value and do not
    // become parameters of the check.
    const std::string query = sized ? "gfv/check.php?size=0&url=" + companion::percentEscape(page)
                                    : "gfv/check.php?url=" + companion::percentEscape(page);
    const std::string url = companion::streamingURL(query);
    if (tag == "vidUrlRequest")
        klog("GetUrl2: %@ %@", page, url);
    // The list keeps the connection alive while it runs; the receiver takes it out again when it
    // ends, whether it finished or failed.
    browser.checks.push_back(CustomURLConnection::initWithRequestDelegateStartImmediatelyTagUrl(
        platform::net::URLRequest(url), browser.checkReceiver.get(), true, tag, url));
}

// Asks about the text in the address bar, in the sized form, and shares the tag of the automatic
// check, so the result shows in the toolbar in the same way.
void BrowseriPadViewController::checkVideo() {
    askCompanionAbout(browser.addressBar->text(), "vidUrlCheck", true);
}

void BrowseriPadViewController::companionAnswered(const std::string& tag, const std::string& body) {
    if (tag == "javascript") {
        pageScriptArrived(body);
        return;
    }
    // Three results matter below: no value, an empty address and a real one. For a "vidUrlRequest"
    // no value ends quietly, while an empty address brings up the "No media found!" prompt.
    const std::optional<std::string> media = companion::mediaAddressInCheckAnswer(body);
    if (tag == "vidUrlCheck") {
        // Cleared first, so that a find from an earlier page does not survive an answer without
        // media.
        browser.videoFound = false;
        if (media) {
            klog("vidurlcheck URL:%@ \n Contents: %@", *media, body);
            // An rtmpe address does not count as found media; for a "vidUrlRequest" the same
            // prefix leads to the encrypted video message.
            if (!media->starts_with("rtmpe://") && !media->empty()) {
                klog("Checked Link");
                browser.videoFound = true;
            }
        }
        newWebGui();
        return;
    }
    if (tag == "vidUrlRequest") {
        if (browser.pleaseWait) {
            browser.pleaseWait->dismissWithButtonIndex(-1);
            browser.pleaseWait.reset();
        }
        if (!media)
            return;
        if (media->starts_with("rtmpe://")) {
            showPrompt(PromptTag::None,
                       "This site contains encrypted video - this cannot be played at this time.",
                       "", {"Cancel"});
        } else if (!media->empty()) {
            // Set before prepareVideo, which reads the address from there, as
            // browserPromptAnswered does later.
            playback.vidUrl = *media;
            klog("Found vid! %@", *media);
            prepareVideo();
        } else {
            showPrompt(PromptTag::None, "No media found!",
                       "Sorry, no media was found. We have logged the request and will try and "
                       "add support for this site in the future.",
                       {"Close"});
        }
    }
}

// Works in steps, each started from the callback of the one before: the page script, then
// playAsiPhone outside desktop mode, then getKestrelLink, and last the companion service if the
// page gave no link.
void BrowseriPadViewController::requestVideo() {
    if (!browser.webView)
        return;
    web::WebView& page = browser.webView->webView();
    // The callbacks hold the page weakly. A tab closed in the meantime is not kept alive by them,
    // and the chain stops at the next check.
    std::weak_ptr<ZNWebView> weak = browser.webView;
    auto getLink = [this, weak] {
        auto view = weak.lock();
        if (!view)
            return;
        view->webView().evaluateScript("getKestrelLink();", [this, weak](std::string link) {
            if (!weak.lock())
                return;
            if (!link.empty()) {
                playback.vidUrl = link;
                klog("set vidurl based on js");
                prepareVideo();
                return;
            }
            // The page knew no link, so the service is asked. The wait prompt put up here is taken
            // down in companionAnswered or, when the connection fails, by the receiver.
            askCompanionAbout(browser.addressBar->text(), "vidUrlRequest", true);
            browser.pleaseWait = ui::AlertView::create("", "Please wait . . .", "");
            browser.pleaseWait->show();
        });
    };
    // 1. The page script (only one whose digest matched is ever kept).
    page.evaluateScript(browser.javascript, [this, weak, getLink](std::string) {
        auto view = weak.lock();
        if (!view)
            return;
        // 2. The page must say its media plays as on a phone, unless in desktop mode.
        if (browser.desktopMode) {
            getLink();
            return;
        }
        view->webView().evaluateScript("playAsiPhone();", [getLink](const std::string& answer) {
            // The two tests together accept exactly "true". Any other answer ends the chain
            // without a prompt.
            if (answer.size() == 4 && answer.starts_with("true"))
                getLink();
        });
    });
}

void BrowseriPadViewController::prepareVideo() {
    const std::string address = playback.vidUrl.get();
    std::vector<std::string> buttons{"Play"};
    // The prefix covers http and https. Other kinds of address, such as rtmp, are offered for
    // playing but not for downloading.
    if (address.starts_with("http"))
        buttons.push_back("Download");
    buttons.push_back("Cancel");
    auto prompt =
        showPrompt(PromptTag::MediaFound, "Media Found", address, buttons,
                   [this](ui::AlertView& a, int index) { browserPromptAnswered(a, index); });
    prompt->setStyle(ui::AlertView::Style::PlainTextInput);
    prompt->setText(address);
}

// The answer is judged by the button's label because positions shift: "Cancel" is at 1 without
// "Download" and at 2 with it. An index outside the list gives an empty label, which matches no
// branch. A label changed in a prompt must be changed here too.
void BrowseriPadViewController::browserPromptAnswered(ui::AlertView& alert, int index) {
    const std::string button = index >= 0 && static_cast<size_t>(index) < alert.buttons().size()
                                   ? alert.buttons()[static_cast<size_t>(index)]
                                   : std::string();
    const std::string address = playback.vidUrl.get();
    if (button == "Play" || button == "Stream") {
        // hideBrowser also stops the page's loading, so the page is not still loading when the
        // video starts.
        hideBrowser();
        playVideo();
    } else if (button == "Download") {
        // The tag tells which prompt was answered, since "Download" means a different kind of
        // download for each.
        switch (static_cast<PromptTag>(alert.tag())) {
        case PromptTag::HdVideoFound:
            hideBrowser();
            downloadHDVideo(address);
            break;
        case PromptTag::MediaFound: {
            // The page's details go with the file: its title and a picture of it.
            std::string title = browser.webView ? browser.webView->webView().title() : "";
            std::string picture;
            // Without the services or an open page the picture stays empty, and the download goes
            // ahead all the same.
            if (auto* app = ControllerServices::shared(); app && browser.webView)
                picture = app->screenshot(*browser.webView);
            downloadMedia(address, title, picture);
            break;
        }
        default:
            downloadVideo(address);
            break;
        }
    }
}

void BrowseriPadViewController::fetchPageScript() {
    if (!browser.checkReceiver)
        browser.checkReceiver = std::make_unique<CheckReceiver>(*this);
    const std::string url = companion::baseURL(companion::kPageScript);
    // Held apart from checks; the tag "javascript" sends the answer to pageScriptArrived.
    browser.pageScriptRequest = CustomURLConnection::initWithRequestDelegateStartImmediatelyTagUrl(
        platform::net::URLRequest(url), browser.checkReceiver.get(), true, "javascript", url);
}

// The digest covers the body exactly as received, so one changed byte has it refused. An empty
// setting refuses each script; without that test, a digest that could not be made, which is an
// empty string, would match it. The setting may be written in capitals, as it is lowered first.
void BrowseriPadViewController::pageScriptArrived(const std::string& body) {
    const std::string& expected = Config::shared().pageScriptDigest;
    if (expected.empty() || lower(expected) != sha256Hex(body)) {
        klog("The page script failed its check; it is not used");
        return;
    }
    browser.javascript = body;
}

// ---- The held press and the link menu ---------------------------------------------------

void BrowseriPadViewController::registerTapAndHold() {
    // The handler wraps the one before it, so registering twice would run the code below twice for
    // each touch.
    if (browser.tapAndHoldRegistered)
        return;
    browser.tapAndHoldRegistered = true;
    ui::Window& window = ui::Window::shared();
    // The earlier handler is kept and called first, so whatever listened to the window's touches
    // before goes on working.
    auto previous = window.onTouchEvent;
    window.onTouchEvent = [this, previous](const ui::TouchEvent& e) {
        if (previous)
            previous(e);
        auto& loop = platform::RunLoop::main();
        switch (e.phase) {
        case ui::TouchPhase::Began:
            browser.holdAt = e.location;
            // A new press drops the timer of the one before, so one hold at most is being timed.
            // Zero stands for no timer.
            if (browser.holdTimer)
                loop.cancel(browser.holdTimer);
            browser.holdTimer = loop.schedule(0.4, [this] {
                // Cleared as soon as the timer fires, so the finger's release does not cancel a
                // timer that has already run.
                browser.holdTimer = 0;
                ui::Point at = browser.holdAt;
                // The place is tested when the hold is over and not when it began, so a view that
                // has come up over the page by then prevents the menu.
                if (!webViewAt(ui::Window::shared(), at))
                    return;
                contextualMenuAction(at);
            });
            break;
        // A finger that rests leaves the timer running; the remaining phases, such as a move or a
        // release, end the hold.
        case ui::TouchPhase::Stationary:
            break;
        default:
            if (browser.holdTimer)
                loop.cancel(browser.holdTimer);
            browser.holdTimer = 0;
            break;
        }
    };
}

// Turns a point in the window into one in the page. The page's layout can be wider than its view,
// so the page is asked for its own width: 980 in a view 320 wide gives a scale of 3.0625, and 100
// across becomes 306 after the cut to a whole number.
void BrowseriPadViewController::contextualMenuAction(ui::Point windowPoint) {
    if (!browser.webView)
        return;
    const ui::Point origin = originInWindow(*browser.webView);
    const double x = windowPoint.x - origin.x, y = windowPoint.y - origin.y;
    const double width = browser.webView->frame().width();
    std::weak_ptr<ZNWebView> weak = browser.webView;
    browser.webView->webView().evaluateScript(
        "window.innerWidth", [this, weak, x, y, width](std::string inner) {
            if (!weak.lock())
                return;
            // Stays 1 when the view has no width or the answer is not a positive number; atof
            // gives 0 for text that is not a number.
            double scale = 1;
            if (double w = std::atof(inner.c_str()); w > 0 && width > 0)
                scale = w / width;
            openContextualMenuAt(static_cast<int>(x * scale), static_cast<int>(y * scale));
        });
}

void BrowseriPadViewController::openContextualMenuAt(int x, int y) {
    if (!browser.webView)
        return;
    std::string script;
    // Two resource names are tried in turn, and the first that is found is used.
    for (const char* name : {"javascript", "scripts/javascript"})
        if (auto path = platform::Application::shared().pathForResource(name, "txt")) {
            std::ifstream in(*path, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            script = s.str();
            break;
        }
    std::weak_ptr<ZNWebView> weak = browser.webView;
    // The script has to be in the page before its function can be called, so the call is made from
    // this callback. The page is checked again, because it may have been closed by then.
    browser.webView->webView().evaluateScript(script, [this, weak, x, y](std::string) {
        auto view = weak.lock();
        if (!view)
            return;
        // The fixed text is 31 characters and two 32-bit numbers take at most 11 each, so with the
        // closing zero 54 of the 80 are used at most.
        char call[80];
        std::snprintf(call, sizeof call, "MyAppGetHTMLElementsAtPoint(%i,%i);", x, y);
        view->webView().evaluateScript(call, [this](std::string link) {
            if (link.empty())
                return;
            // The menu is kept in the browser's state while it is up. An empty answer has returned
            // above, so no menu opens where there is no link.
            browser.linkMenu = ui::PopoverMenu::create(
                link, {"Open in New Tab", "Open in Background Tab", "Open Link"},
                [this, link](ui::PopoverMenu&, int index) { linkMenuChose(link, index); });
            browser.linkMenu->setTag(1);
            browser.linkMenu->show();
        });
    });
}

void BrowseriPadViewController::linkMenuChose(const std::string& link, int index) {
    browser.linkMenu.reset();
    // The numbers follow the order of the titles given to the menu in openContextualMenuAt, so the
    // two must be changed together. Another index, such as that of a dismissed menu, opens
    // nothing.
    if (index == 0) {
        browser.newTabUrl = link;
        newTab();
    } else if (index == 1) {
        // Raised before newTab; apart from this flag the steps are those of the first choice.
        browser.backgroundOpen = true;
        browser.newTabUrl = link;
        newTab();
    } else if (index == 2) {
        // Takes the same path as a tapped link that is not a command: into the bar, then
        // gotoAddress.
        browser.addressBar->setText(link);
        gotoAddress();
    }
}

} // namespace kestrel
