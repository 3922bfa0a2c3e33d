// The browser's screen: the address row, the tab strip, the page area and the toolbar, and
// the browser's start.
#include "controller/BrowseriPadViewController.h"
#include "core/Companion.h"
#include "core/Editions.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/Notifications.h"
#include "platform/UserDefaults.h"
#include "proxy/ProxyRegistration.h"

namespace kestrel {

namespace ui = platform::ui;
using platform::klog;

namespace {

// Creates a view and appends it to the parent. Views added later lie in front of earlier ones, so
// the order of calls in buildBrowserViews is also the stacking order. The result may be ignored,
// as it is for most buttons, because the parent is handed the view as well.
template <class T, class... Args> std::shared_ptr<T> add(ui::View& parent, Args&&... args) {
    auto v = std::make_shared<T>(std::forward<Args>(args)...);
    parent.addSubview(v);
    return v;
}

// The action is moved into a wrapper that drops the button argument, so callers can pass a plain
// function without parameters.
std::shared_ptr<ui::Button> button(ui::View& parent, ui::Rect at, std::string title,
                                   std::string image, std::function<void()> action) {
    auto b = add<ui::Button>(parent, at, std::move(title));
    b->setImageName(std::move(image));
    b->setAction([action = std::move(action)](ui::Button&) { action(); });
    return b;
}

// These heights are shared by buildBrowserViews and toggleBars, which must arrive at the same page
// area when the bars are shown.
constexpr double kAddressRow = 44, kTabStrip = 38, kToolbar = 44;

} // namespace

// The browser's own view and its two opening buttons must exist before this runs. Positions are
// worked out from the root's size at this moment.
void BrowseriPadViewController::buildBrowserViews() {
    ui::View& root = *browser.browserView;
    root.setBackgroundColor(ui::Color::rgb(0.85, 0.85, 0.85));
    const double w = root.frame().width(), h = root.frame().height();
    const bool tablet = nibName_ == "BrowseriPad";

    // The address row: back, forward and home; the address; the search field; reload; and in
    // the player editions the way back to the library.
    button(root, ui::Rect(2, 4, 36, 36), "Back", "arrow_left.png", [this] { goBack(); });
    button(root, ui::Rect(40, 4, 36, 36), "Forward", "arrow_right.png", [this] { goForward(); });
    button(root, ui::Rect(78, 4, 36, 36), "Home", "house.png", [this] { goHome(); });
    const double searchWidth = tablet ? 200 : 90;
    // Space kept right of the search field. With 122 the reload button is followed by the library
    // button, which starts 40 further on and is 80 wide, so it ends 2 short of the edge. With 80
    // there is the reload button alone.
    const double right = Edition::current().isMarlin() ? 122 : 80;
    // On a tablet 1024 wide with 80 kept at the right, the address field is 1024 - 118 - 200 - 80
    // = 626 wide and ends at 744. The search field runs from 748 to 940 and the reload button
    // starts at 944.
    browser.addressBar =
        add<ui::TextField>(root, ui::Rect(118, 6, w - 118 - searchWidth - right, 32));
    browser.addressBar->setPlaceholder("Address");
    browser.addressBar->onReturn = [this](ui::TextField&) { gotoAddress(); };
    // addressEditStarted runs only while histTable is not visible and the field has the focus, so
    // a text change without the focus does not start an edit. addressValueChanged runs on each
    // change, and after it when both apply.
    browser.addressBar->onChange = [this](ui::TextField& f) {
        if (!browser.histTable->isVisible() && f.isFirstResponder())
            addressEditStarted();
        addressValueChanged();
    };
    // Lies exactly over the address field and starts hidden. webViewDidFinishLoad keeps its title
    // equal to the field's text, so the two can stand in for each other.
    browser.addressButton = button(root, ui::Rect(118, 6, w - 118 - searchWidth - right, 32),
                                   "Go To", "", [this] { editAddress(); });
    browser.addressButton->setHidden(true);
    browser.searchBar =
        add<ui::TextField>(root, ui::Rect(w - searchWidth - right + 4, 6, searchWidth - 8, 32));
    browser.searchBar->setPlaceholder("Search");
    browser.searchBar->onReturn = [this](ui::TextField&) { searchBarSearchButtonClicked(); };
    button(root, ui::Rect(w - right, 4, 36, 36), "Reload", "reload.png",
           [this] { reloadWebView(); });
    if (Edition::current().isMarlin())
        button(root, ui::Rect(w - right + 40, 4, 80, 36), "Library", "", [this] { hideBrowser(); });

    // The tab strip, with a new-tab and a close-tab button at its end.
    browser.tabBar = add<ui::Toolbar>(root, ui::Rect(0, kAddressRow, w - 80, kTabStrip));
    // newTabUrl may still hold a link from an earlier request, such as one chosen in the link
    // menu, so it is set to the home page before the tab is opened.
    button(root, ui::Rect(w - 78, kAddressRow + 2, 36, 34), "New Tab", "plus.png", [this] {
        browser.newTabUrl = browser.homePage;
        newTab();
    });
    button(root, ui::Rect(w - 40, kAddressRow + 2, 36, 34), "Close Tab", "close.png",
           [this] { closeTab(); });

    // The page area, and what is drawn over it.
    const double top = kAddressRow + kTabStrip;
    // The page gets what the bars leave: with a height of 768 it starts at 44 + 38 = 82 and is 768
    // - 82 - 44 = 642 high.
    browser.webViewHolder = add<ui::View>(root, ui::Rect(0, top, w, h - top - kToolbar));
    browser.webViewHolder->setBackgroundColor(ui::Color::white());
    // Added after the page holder so that it covers the page. It starts directly under the address
    // row and so overlaps the tab strip as well.
    browser.histTable = add<ui::TableView>(root, ui::Rect(118, kAddressRow, w - 236, h / 2));
    browser.histTable->setHidden(true);
    browser.webProgress = add<ui::ProgressView>(root, tablet ? ui::Rect(40, top + 40, 40, 40)
                                                             : ui::Rect(10, top + 10, 30, 30));
    browser.webProgress->setHidden(true);
    browser.activity = add<ui::ActivityIndicator>(root, ui::Rect(w / 2 - 10, top + 10, 20, 20));
    browser.activity->setHidden(true);
    browser.toolbar = add<ui::Toolbar>(root, ui::Rect(0, h - kToolbar, w, kToolbar));

    // These two buttons are made elsewhere and only receive their action here; both open the
    // browser through showBrowser.
    browser.browserButton->setAction([this](ui::Button&) { showBrowser(); });
    browser.browserButton2->setAction([this](ui::Button&) { showBrowser(); });
}

// The first showing starts the browser, and later ones only reveal it with its tabs as they were.
// It is then brought in front of its sibling views.
void BrowseriPadViewController::showBrowser() {
    if (!browser.browserStarted)
        startBrowser();
    browser.browserView->setHidden(false);
    if (auto* parent = browser.browserView->superview())
        parent->bringSubviewToFront(browser.browserView.get());
}

void BrowseriPadViewController::hideBrowser() {
    // The grid lent to the start page goes back to the library.
    if (library.videoGrid->superview() == browser.browserView.get())
        hideHistoryGrid();
    browser.browserView->setHidden(true);
    // Loading of the current page stops when the browser is put away; the other tabs are not
    // touched.
    if (browser.webView)
        browser.webView->stopLoading();
    // Gives up the focus so that a field no longer on screen does not go on receiving the keys.
    if (browser.addressBar->isFirstResponder())
        browser.addressBar->resignFirstResponder();
}

// Runs once, on the first showBrowser. The agent, the home page and the callbacks are settled
// before the first tab is opened, and the toolbar is built after it.
void BrowseriPadViewController::startBrowser() {
    const Edition edition = Edition::current();
    browser.browserStarted = true;
    ensureThemeSettings();
    // The mobile agent, unless the edition's start chose the desktop site.
    applyUserAgent();
    browser.tabNameLength = 60;
    // The player editions take their home page from the companion service. Elsewhere a home page
    // that is already set is kept, and an empty one becomes the history page.
    if (edition.isMarlin())
        browser.homePage = companion::baseURL(edition.isVexmoor() ? companion::kVexmoorHome
                                                                  : companion::kMarlinHome);
    else if (!edition.isUnblock() || browser.homePage.empty())
        browser.homePage = browser.homePage.empty() ? historyPageAddress() : browser.homePage;
    // Must follow the choice of home page, because the first tab, opened further down, starts from
    // newTabUrl.
    browser.newTabUrl = browser.homePage;
    // What the downloads and the proxy ask of the browser.
    downloads.openInNewTab = [this](const std::string& address) {
        showBrowser();
        browser.newTabUrl = address;
        newTab();
    };
    downloads.hideBrowser = [this] { hideBrowser(); };
    downloads.gotoAddress = [this](const std::string& address) {
        showBrowser();
        browser.addressBar->setText(address);
        gotoAddress();
    };
    // The web view is looked up when the reload is asked for, not now, so the tab that is current
    // at that time is reloaded.
    setWebViewReloader([this] {
        if (browser.webView)
            browser.webView->webView().reload();
    });
    browser.webViewArray.clear();
    browser.currentTab = 0;
    browser.backgroundOpen = false;
    newTab();
    // Put back to 0 after newTab, so the index names the first entry whatever opening the tab did
    // to it.
    browser.currentTab = 0;
    newWebGui();
    if (edition.isKindleBrowse())
        kindleStart();
    if (!edition.isMarlin())
        fetchPageScript();
    if (!edition.isUnblock())
        registerTapAndHold();
    // Registered once; the stored observer is the mark. A second registration would run
    // receivedRotate twice for one turn of the device.
    if (!browser.rotateObserver)
        browser.rotateObserver = platform::NotificationCenter::shared().addObserver(
            platform::kOrientationDidChange, [this](const std::string&) { receivedRotate(); });
}

// The shared test for an existing, visible browser view lets these commands be listed before the
// views are built, and keeps their shortcuts off while the browser is away.
std::vector<ui::Command> BrowseriPadViewController::browserCommands() {
    auto shown = [this] { return browser.browserView && browser.browserView->isVisible(); };
    return {
        {"Address",
         {"<Control>l"},
         shown,
         [this] {
             // toggleBars can hide the address field, and a hidden field is not given the focus.
             if (browser.addressBar->isVisible())
                 browser.addressBar->becomeFirstResponder();
         }},
        {"New Tab", {"<Control>t"}, shown, [this] { newTab(); }},
        {"Close Tab", {"<Control>w"}, shown, [this] { closeTab(); }},
        {"Back", {"<Alt>Left"}, shown, [this] { goBack(); }},
        {"Forward", {"<Alt>Right"}, shown, [this] { goForward(); }},
        {"Reload", {"F5", "<Control>r"}, shown, [this] { reloadWebView(); }},
    };
}

// Builds the whole toolbar again from the current flags instead of changing single items. Code
// that changes videoFound, as companionAnswered does, has to call this before the change can be
// seen.
void BrowseriPadViewController::newWebGui() {
    const Edition edition = Edition::current();
    std::vector<ui::BarItem> items;
    auto item = [&](std::string title, std::string image, int tag, std::function<void()> action,
                    bool enabled = true) {
        ui::BarItem i;
        i.title = std::move(title);
        i.imageName = std::move(image);
        i.tag = tag;
        i.enabled = enabled;
        i.action = [action = std::move(action)](ui::BarItem&) { action(); };
        items.push_back(std::move(i));
    };
    // The limited form has navigation alone, and the tab strip stays hidden whatever barsShown
    // says.
    if (browser.limitWebGui) {
        item("Back", "arrow_left.png", 0, [this] { goBack(); });
        item("Home", "house.png", 0, [this] { goHome(); });
        item("Forward", "arrow_right.png", 0, [this] { goForward(); });
        browser.tabBar->setHidden(true);
    } else {
        // In the player editions the private, desktop and video check items remain in their places
        // but are disabled.
        const bool player = edition.isMarlin();
        item("Bookmarks", "Library_256x256-32.png", 9901, [this] { showBookmarks(); });
        item("Add Bookmark", "Fav_256x256-32.png", 9902, [this] { addBookmark(); });
        item(
            browser.privateEnabled ? "Private On" : "Private Off",
            browser.privateEnabled ? "Security_256x256-32.png" : "Globe_256x256-32.png", 0,
            [this] { togglePrivate(); }, !player);
        item(
            browser.desktopMode ? "Desktop On" : "Desktop Off",
            browser.desktopMode ? "Safari_256x256-32.png" : "Mouse_Options_256x256-32.png", 0,
            [this] { toggleDesktop(); }, !player);
        item(
            "Check Video", "video_24.png", 0, [this] { checkVideo(); }, !player);
        // The proxy edition's settings come beside the media button, not in its place: media
        // found on a page must stay at hand there too.
        if (edition.isProxyBrowse())
            item("Proxy Settings", "shield.png", 0, [this] { proxySettings(); });
        // With media found there is one "Media" item. Without it, "Find Media" is offered,
        // preceded by "Top" except in the proxy edition. "Media" and "Find Media" both run
        // requestVideo, so the page is asked in either case.
        if (browser.videoFound)
            item("Media", "Video_2_256x256-32.png", 0, [this] { requestVideo(); });
        else if (!edition.isProxyBrowse())
            item("Top", "arrow-up-01-128.png", 0, [this] {
                if (browser.webView)
                    browser.webView->webView().evaluateScript("window.scrollTo(0,0);", nullptr);
            });
        // Asking the page itself for its media is always at hand.
        if (!browser.videoFound)
            item("Find Media", "video_found.png", 0, [this] { requestVideo(); });
        browser.tabBar->setHidden(!browser.barsShown);
    }
    // Comes after both forms, so the Kindle item is there in the limited toolbar too.
    if (edition.isKindleBrowse())
        items.push_back(kindleToolbarItem());
    browser.toolbar->setItems(std::move(items));
}

// With a height of 768 the page area goes from top 82 and height 642 to top 0 and height 724; the
// toolbar's 44 stays. The address row's buttons are not hidden: the page holder was added after
// them and covers them.
void BrowseriPadViewController::toggleBars() {
    browser.barsShown = !browser.barsShown;
    const double w = browser.browserView->frame().width();
    const double h = browser.browserView->frame().height();
    const double top = browser.barsShown ? kAddressRow + kTabStrip : 0;
    // The limited form never shows the tab strip, so turning the bars on must not bring it back.
    browser.tabBar->setHidden(!browser.barsShown || browser.limitWebGui);
    browser.addressBar->setHidden(!browser.barsShown);
    browser.webViewHolder->setFrame(ui::Rect(0, top, w, h - top - kToolbar));
    // Pages in background tabs are resized as well, so switching to one finds it at the right
    // size.
    for (auto& page : browser.webViewArray)
        page->setFrame(ui::Rect(0, 0, w, h - top - kToolbar));
}

} // namespace kestrel
