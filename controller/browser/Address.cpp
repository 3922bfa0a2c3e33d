// The address bar: what the user types becomes a search, a page load, or an offer of the
// media file it names; the suggestion list, navigation, the private and desktop modes, and
// the history of finished pages.
#include <algorithm>
#include <cctype>
#include <random>

#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "core/Companion.h"
#include "core/Editions.h"
#include "core/Screenshot.h"
#include "platform/Application.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "platform/net/URLConnection.h"

namespace kestrel {

namespace ui = platform::ui;
using platform::klog;

using platform::text::lower;

namespace {

constexpr const char* kUserAgentKey = "UserAgent";
constexpr const char* kDesktopAgent =
    "Mozilla/5.0 (Windows NT 6.1; Win64; x64; rv:2.0b9pre) Gecko/20101228 Firefox/4.0b9pre";
constexpr const char* kTabletAgent =
    "Mozilla/5.0(iPad; U; CPU iPhone OS 3_2 like Mac OS X; en-us) AppleWebKit/531.21.10 (KHTML, "
    "like Gecko) Version/4.0.4 Mobile/7B314 Safari/531.21.10";
constexpr const char* kPhoneAgent =
    "Mozilla/5.0(iPhone; U; CPU iPhone OS 3_2 like Mac OS X; en-us) AppleWebKit/531.21.10 (KHTML, "
    "like Gecko) Version/4.0.4 Mobile/7B314 Safari/531.21.10";

bool onTablet() {
    return platform::Device::current().kind() == platform::DeviceKind::Tablet;
}

bool endsWith(const std::string& s, const std::string& end) {
    return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

} // namespace

// The address's scheme in lower case, or empty when it has none. "host:port" is a host with
// a port, not a scheme.
std::string addressScheme(const std::string& text) {
    size_t colon = text.find(':');
    if (colon == std::string::npos || colon == 0 ||
        !std::isalpha(static_cast<unsigned char>(text[0])))
        return {};
    for (size_t i = 0; i < colon; ++i) {
        const char c = text[i];
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
            return {};
    }
    size_t digits = colon + 1;
    while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits])))
        ++digits;
    if (digits > colon + 1 && (digits == text.size() || text[digits] == '/'))
        return {};
    return lower(text.substr(0, colon));
}

// The address as a page can be loaded from: no blanks or control characters, and a host
// for the web's schemes.
bool loadableAddress(const std::string& text, const std::string& scheme) {
    if (text.empty())
        return false;
    for (unsigned char c : text)
        if (c <= ' ' || c == 0x7F)
            return false;
    if (scheme == "http" || scheme == "https") {
        const size_t start = scheme.size() + 3;
        if (text.compare(scheme.size(), 3, "://") != 0 || start >= text.size())
            return false;
        const size_t end = text.find_first_of("/?#", start);
        return end != start;
    }
    return true;
}

// The list under the address bar while it is edited: the history rows for the typed text.
struct SuggestionList : ui::TableViewDataSource, ui::TableViewDelegate {
    explicit SuggestionList(BrowseriPadViewController& c) : controller(c) {}
    int numberOfRows(ui::TableView&, int) override {
        return static_cast<int>(controller.browser.histArray.size());
    }
    std::shared_ptr<ui::TableCell> cellForRow(ui::TableView&, ui::IndexPath path) override {
        const auto& rows = controller.browser.histArray;
        auto cell = std::make_shared<ui::TableCell>();
        if (static_cast<size_t>(path.row) >= rows.size())
            return cell;
        const CustomURL& row = rows[static_cast<size_t>(path.row)];
        // The first row is the search suggestion when its title says so.
        const bool search = path.row == 0 && lower(row.title).starts_with("search");
        cell->setText(search ? row.title : row.url);
        return cell;
    }
    void didSelectRow(ui::TableView&, ui::IndexPath path) override {
        const auto& rows = controller.browser.histArray;
        if (static_cast<size_t>(path.row) >= rows.size())
            return;
        controller.browser.addressBar->setText(rows[static_cast<size_t>(path.row)].url);
        controller.gotoAddress();
    }
    void commitDelete(ui::TableView& table, ui::IndexPath path) override {
        auto& rows = controller.browser.histArray;
        if (static_cast<size_t>(path.row) >= rows.size())
            return;
        if (auto* app = ControllerServices::shared())
            app->database().removeHistory(rows[static_cast<size_t>(path.row)]);
        if (auto* app = ControllerServices::shared())
            rows = app->database().readHistory(controller.browser.addressBar->text());
        table.reloadData();
    }
    BrowseriPadViewController& controller;
};

std::string BrowseriPadViewController::historyPageAddress() const {
    return companion::baseURL(companion::kHistoryPage);
}

std::string BrowseriPadViewController::downloadsPageAddress() const {
    return companion::baseURL(companion::kDownloadsPage);
}

std::string BrowseriPadViewController::searchAddress(const std::string& text) const {
    return companion::baseURL(
        companion::fill(onTablet() ? companion::kSearchTablet : companion::kSearchPhone,
                        {companion::percentEscape(text)}));
}

void BrowseriPadViewController::gotoAddress() {
    const Edition edition = Edition::current();
    std::string text = browser.addressBar->text();
    // 1. Editing ends.
    browser.addressButton->setHidden(true);
    // 2. A word or words with neither "." nor "/" are a search.
    if (text.find('.') == std::string::npos && text.find('/') == std::string::npos) {
        text = searchAddress(text);
        browser.addressBar->setText(text);
    }
    // 3. The page stops; lists and grids give way to it.
    if (browser.webView)
        browser.webView->stopLoading();
    browser.activity->stopAnimating();
    browser.activity->setHidden(true);
    stopTabLoading(browser.currentTab);
    browser.histTable->setHidden(true);
    browser.webViewHolder->setAlpha(1);
    library.videoGrid->setAlpha(1);
    if (library.videoGrid->superview() == browser.browserView.get())
        hideHistoryGrid();
    // 4. An address without a scheme is a web address.
    std::string scheme = addressScheme(text);
    if (scheme.empty()) {
        text = "http://" + text;
        browser.addressBar->setText(text);
        scheme = "http";
    }
    if (!loadableAddress(text, scheme)) {
        klog("Not an address: %@", text);
        browser.addressBar->resignFirstResponder();
        return;
    }
    // Scripts, inline data and local files are not pages the address bar opens.
    if (scheme == "javascript" || scheme == "data" || scheme == "file") {
        klog("Refused address: %@", text);
        browser.addressBar->resignFirstResponder();
        return;
    }
    // 5. Other schemes belong to other applications (the tab tries them too).
    if (scheme != "http" && scheme != "https" &&
        !platform::Application::shared().openInOtherApplication(text))
        klog("No application opens %@", text);
    const std::string low = lower(text);
    // 6. Matroska files are offered for download in every edition.
    if (endsWith(low, ".mkv")) {
        playback.vidUrl = text;
        showPrompt(PromptTag::HdVideoFound, "HD Video Found",
                   "Would you like to Download this video?", {"Cancel", "Download"},
                   [this](ui::AlertView& a, int index) { browserPromptAnswered(a, index); });
        browser.addressBar->resignFirstResponder();
        return;
    }
    // 7. The player editions offer the media files they play instead of loading them.
    if (edition.isMarlin()) {
        static const char* const kMedia[] = {".avi", ".mov", ".m4a", ".mp3", ".m4v", ".mp4",
                                             ".mkv", ".wmv", ".mp2", ".srt", ".mts"};
        for (const char* ending : kMedia) {
            if (!endsWith(low, ending))
                continue;
            playback.vidUrl = text;
            if (std::string(ending) == ".srt")
                showPrompt(
                    PromptTag::VideoFound, "Subtitles Found",
                    "Would you like to download the subtitles?", {"Cancel", "Download"},
                    [this](ui::AlertView& a, int index) { browserPromptAnswered(a, index); });
            else
                showPrompt(PromptTag::VideoFound, "Video Found",
                           "Would you like to Download or Stream this video?",
                           {"Cancel", "Download", "Stream"}, [this](ui::AlertView& a, int index) {
                               browserPromptAnswered(a, index);
                           });
            browser.addressBar->resignFirstResponder();
            return;
        }
    }
    // 8. A page: its grid when it is one of ours, and the tab loads it.
    specialUrl(text);
    if (browser.webView)
        browser.webView->gotoUrl(text);
    // 9.
    browser.addressBar->resignFirstResponder();
}

void BrowseriPadViewController::editAddress() {
    browser.addressButton->setHidden(true);
    const companion::OwnAddresses own = companion::ownAddresses();
    if (!own.configured.empty() && browser.addressBar->text().starts_with(own.configured)) {
        browser.addressBar->setText("");
        if (auto* app = ControllerServices::shared())
            browser.histArray = app->database().readHistory("");
        browser.histTable->reloadData();
    }
    browser.addressBar->becomeFirstResponder();
    addressEditStarted();
}

void BrowseriPadViewController::addressEditStarted() {
    if (browser.webView)
        browser.webView->stopLoading();
    stopTabLoading(browser.currentTab);
    if (!browser.suggestions) {
        browser.suggestions = std::make_shared<SuggestionList>(*this);
        browser.histTable->setDataSource(browser.suggestions.get());
        browser.histTable->setDelegate(browser.suggestions.get());
    }
    browser.histTable->setHidden(false);
    browser.histTable->setAlpha(0.9);
    if (auto* parent = browser.histTable->superview())
        parent->bringSubviewToFront(browser.histTable.get());
    browser.webViewHolder->setAlpha(0.4);
    library.videoGrid->setAlpha(0.4);
}

void BrowseriPadViewController::addressEditStopped() {
    browser.webViewHolder->setAlpha(1);
    library.videoGrid->setAlpha(1);
    browser.histTable->setHidden(true);
    browser.addressBar->resignFirstResponder();
    browser.addressButton->setHidden(true);
}

void BrowseriPadViewController::addressValueChanged() {
    if (auto* app = ControllerServices::shared())
        browser.histArray = app->database().readHistory(browser.addressBar->text());
    browser.histTable->reloadData();
}

void BrowseriPadViewController::searchBarSearchButtonClicked() {
    const std::string text = browser.searchBar->text();
    const std::string address = searchAddress(text);
    klog("Search: %@ - %@", text, address);
    if (browser.webView)
        browser.webView->gotoUrl(address);
    browser.searchBar->resignFirstResponder();
}

void BrowseriPadViewController::goBack() {
    if (browser.webView)
        browser.webView->goBack();
}

void BrowseriPadViewController::goForward() {
    if (browser.webView)
        browser.webView->goForward();
}

void BrowseriPadViewController::goHome() {
    browser.addressBar->setText(browser.homePage);
    browser.addressButton->setTitle("Go To");
    specialUrl(browser.homePage);
    if (browser.webView)
        browser.webView->gotoUrl(browser.homePage);
    browser.webProgress->setProgress(0);
    browser.webProgress->setHidden(false);
}

void BrowseriPadViewController::reloadWebView() {
    if (browser.webView)
        browser.webView->stopLoading();
    gotoAddress();
}

void BrowseriPadViewController::loadProgress(ZNWebView&, double p) {
    const bool shown = p > 0.01 && p < 0.85;
    browser.webProgress->setHidden(!shown);
    if (!shown)
        return;
    browser.webProgress->setProgress(static_cast<float>(p));
    if (auto* parent = browser.webProgress->superview())
        parent->bringSubviewToFront(browser.webProgress.get());
}

bool BrowseriPadViewController::specialUrl(const std::string& address) {
    // The grids of the two special pages are drawn by the start page.
    if (address == historyPageAddress() || address == downloadsPageAddress())
        klog("special page %@", address);
    showGridForAddress(address);
    return false;
}

void BrowseriPadViewController::applyUserAgent() {
    auto& defaults = platform::UserDefaults::standard();
    browser.userAgent =
        browser.desktopMode ? kDesktopAgent : (onTablet() ? kTabletAgent : kPhoneAgent);
    // The desktop agent is stored for the pages; the mobile one is the pages' default.
    if (browser.desktopMode)
        defaults.setString(kUserAgentKey, browser.userAgent);
    else
        defaults.removeObjectForKey(kUserAgentKey);
    defaults.synchronize();
    // The pages there are change now; every request the application sends carries it.
    for (auto& page : browser.webViewArray)
        page->webView().setUserAgent(browser.userAgent);
    platform::net::setUserAgentHook(
        [agent = browser.userAgent](const platform::net::URLRequest&) { return agent; });
}

void BrowseriPadViewController::togglePrivate() {
    browser.privateEnabled = !browser.privateEnabled;
    newWebGui();
}

void BrowseriPadViewController::toggleDesktop() {
    browser.desktopMode = !browser.desktopMode;
    applyUserAgent();
    browser.newTabUrl = browser.addressBar->text();
    closeAllTabs();
    newWebGui();
}

void BrowseriPadViewController::recordHistory(ZNWebView& page) {
    ControllerServices* app = ControllerServices::shared();
    const std::string address = page.requestUrl();
    if (!app || address.empty() || browser.homePage.empty())
        return;
    // 1. A picture of the page, half its size, in the private documents.
    static std::mt19937 random{std::random_device{}()};
    const std::string dir = app->applicationHiddenDocumentsDirectory().value_or("");
    if (dir.empty())
        return;
    const std::string path =
        dir + "/" + screenshotName([] { return static_cast<unsigned>(random()); }) + ".png";
    const bool record = !browser.privateEnabled && address != browser.homePage;
    std::weak_ptr<ZNWebView> weak = std::static_pointer_cast<ZNWebView>(page.shared_from_this());
    page.webView().evaluateScript(
        "document.title", [weak, address, path, record](std::string title) {
            auto page = weak.lock();
            ControllerServices* app = ControllerServices::shared();
            if (!page || !app)
                return;
            // 2.–4. The row, unless private or the home page.
            CustomURL row(address, title, 1);
            row.setScreenshot(path);
            if (record)
                app->database().insertHistory(row);
            // 5. The picture, once written, replaces an older one of the same address (also in
            // private mode, for a page already in the history).
            page->webView().snapshot(path, [row](bool ok) {
                if (ControllerServices* app = ControllerServices::shared(); ok && app)
                    app->database().setScreenshotForHistory(row);
            });
        });
}

} // namespace kestrel
