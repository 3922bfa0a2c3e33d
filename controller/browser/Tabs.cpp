// Tabs: one page view per tab, a strip of tab buttons, opening, switching and closing.
#include "controller/BrowseriPadViewController.h"
#include "core/Editions.h"
#include "platform/Device.h"
#include "platform/Log.h"

namespace kestrel {

namespace ui = platform::ui;
using platform::klog;

namespace {

bool phone() {
    return platform::Device::current().kind() != platform::DeviceKind::Tablet;
}

// A tab button's look: the alpha of its white background, and its border (unchanged when
// none is given).
void restyle(ui::BarItem& item, double background, const char* border) {
    item.width = item.width > 0 ? item.width : (phone() ? 80 : 170);
    item.backgroundAlpha = background;
    if (border)
        item.border = border;
}

} // namespace

std::vector<ui::BarItem*> BrowseriPadViewController::tabButtons() {
    std::vector<ui::BarItem*> out;
    for (auto& item : browser.tabBar->items())
        if (item.enabled && !item.isSpace)
            out.push_back(&item);
    return out;
}

void BrowseriPadViewController::newTab() {
    const bool background = browser.backgroundOpen;
    // 1. The page view, the size of the page area.
    const ui::Rect area = browser.webViewHolder->bounds();
    auto page = ZNWebView::initWithFrame(ui::Rect(0, 0, area.width(), area.height()), this);
    if (!page)
        return;
    if (!browser.userAgent.empty())
        page->webView().setUserAgent(browser.userAgent);
    browser.webViewArray.push_back(page);
    // 2. The buttons there are, numbered, dimmed or (the current one, for a background tab)
    // kept bright.
    std::vector<ui::BarItem> items = browser.tabBar->items();
    int n = 0;
    for (auto& item : items) {
        if (!item.enabled || item.isSpace)
            continue;
        item.tag = n;
        const bool current = n == browser.currentTab;
        restyle(item, background && current ? 0.7 : 0.3, nullptr);
        ++n;
    }
    // 3. A foreground tab takes the page area's place of the visible one.
    if (!background) {
        page->setHidden(true);
        browser.webViewHolder->addSubview(page);
        if (browser.webView)
            browser.webView->setHidden(true);
        page->setHidden(false);
        browser.webView = page;
    }
    // 4. Its button.
    ui::BarItem tab;
    tab.title = "Loading . . .";
    tab.width = phone() ? 80 : 170;
    restyle(tab, (background ? 0.3 : 0.7) + (phone() ? 0.2 : 0), "white");
    tab.action = [this](ui::BarItem& item) { switchTab(item.tag); };
    items.push_back(std::move(tab));
    n = 0;
    for (auto& item : items)
        if (item.enabled && !item.isSpace)
            item.tag = n++;
    browser.tabBar->setItems(std::move(items));
    // 5. The current tab, and the page's tag.
    const int index = static_cast<int>(browser.webViewArray.size()) - 1;
    if (!background)
        browser.currentTab = index;
    page->setTag(index);
    // 6. Load: a background tab goes straight to its address; a foreground one through the
    // address bar, with the address rules.
    if (background) {
        page->gotoUrl(browser.newTabUrl);
    } else {
        browser.addressBar->setText(browser.newTabUrl);
        gotoAddress();
    }
    // 7. The next tab starts from home again.
    browser.newTabUrl = browser.homePage;
    browser.backgroundOpen = false;
    setTabWidth();
}

void BrowseriPadViewController::switchTab(int tag) {
    if (tag < 0 || static_cast<size_t>(tag) >= browser.webViewArray.size())
        return;
    // 1. The visible page goes.
    if (browser.webView)
        browser.webView->setHidden(true);
    // 2. The buttons' looks.
    auto buttons = tabButtons();
    const bool onPhone = phone();
    if (browser.currentTab >= 0 && static_cast<size_t>(browser.currentTab) < buttons.size())
        restyle(*buttons[static_cast<size_t>(browser.currentTab)], onPhone ? 0.5 : 0.3, "grey 0.8");
    if (static_cast<size_t>(tag) < buttons.size())
        restyle(*buttons[static_cast<size_t>(tag)], onPhone ? 0.8 : 0.7, "grey 0.4");
    // 3. On a phone the current tab's button goes to the top of its page and edits its address.
    const bool again = tag == browser.currentTab;
    if (again && onPhone && browser.webView) {
        browser.webView->webView().evaluateScript("window.scrollTo(0,0);", nullptr);
        editAddress();
    }
    // 4. The tab shown, and its address.
    auto& page = browser.webViewArray[static_cast<size_t>(tag)];
    page->setHidden(false);
    browser.webView = page;
    if (page->superview() != browser.webViewHolder.get())
        browser.webViewHolder->addSubview(page);
    const std::string address = page->requestUrl();
    if (!(again && onPhone))
        browser.addressBar->setText(address);
    browser.addressButton->setTitle(address);
    browser.currentTab = tag;
    // 5. The grids of the special pages.
    specialUrl(address);
}

void BrowseriPadViewController::closeTab() {
    closeTabVoid();
}

void BrowseriPadViewController::closeTabVoid() {
    // 1.–2. The last tab stays: its address becomes the start page's.
    if (library.videoGrid->superview() == browser.browserView.get())
        hideHistoryGrid();
    if (browser.webViewArray.size() <= 1) {
        browser.addressBar->setText(historyPageAddress());
        browser.addressButton->setTitle("Go To");
        return;
    }
    // 3. The current tab goes; the first becomes current.
    const auto index = static_cast<size_t>(browser.currentTab);
    if (index < browser.webViewArray.size()) {
        auto gone = browser.webViewArray[index];
        browser.webViewArray.erase(browser.webViewArray.begin() + static_cast<ptrdiff_t>(index));
        gone->stopLoading();
        gone->removeFromSuperview();
        std::vector<ui::BarItem> items = browser.tabBar->items();
        int n = 0;
        for (auto it = items.begin(); it != items.end(); ++it) {
            if (!it->enabled || it->isSpace)
                continue;
            if (n++ == static_cast<int>(index)) {
                items.erase(it);
                break;
            }
        }
        browser.tabBar->setItems(std::move(items));
    }
    browser.currentTab = 0;
    browser.webView = browser.webViewArray.front();
    browser.webView->setHidden(false);
    if (browser.webView->superview() != browser.webViewHolder.get())
        browser.webViewHolder->addSubview(browser.webView);
    // 4. Numbers, widths, titles.
    int n = 0;
    for (auto* item : tabButtons())
        item->tag = n++;
    setTabWidth();
    for (size_t i = 0; i < browser.webViewArray.size(); ++i) {
        browser.webViewArray[i]->setTag(static_cast<int>(i));
        setTabName(static_cast<int>(i));
    }
    if (auto buttons = tabButtons(); !buttons.empty())
        restyle(*buttons.front(), 0.9, nullptr);
    browser.addressBar->setText(browser.webView->requestUrl());
    // 5. A special page shows its grid.
    const std::string shown = browser.addressBar->text();
    if (shown == historyPageAddress() || shown == downloadsPageAddress()) {
        klog("show hist close");
        specialUrl(shown);
    }
}

void BrowseriPadViewController::closeAllTabs() {
    while (browser.webViewArray.size() > 1)
        closeTabVoid();
    browser.backgroundOpen = true;
    newTab();
    // The old tab (now first, and current) goes; the new one remains.
    closeTabVoid();
}

void BrowseriPadViewController::setTabWidth() {
    auto& items = browser.tabBar->items();
    const double stripWidth = browser.tabBar->frame().width();
    const auto count = static_cast<double>(items.size());
    if (items.empty() || stripWidth < 100) {
        platform::RunLoop::main().schedule(0.5, [this] {
            if (browser.tabBar && !browser.tabBar->items().empty() &&
                browser.tabBar->frame().width() >= 100)
                setTabWidth();
        });
    }
    if (items.empty())
        return;
    const double width = (stripWidth - 16 * count - 4) / count;
    for (auto& item : items)
        if (item.enabled && !item.isSpace)
            item.width = width;
}

void BrowseriPadViewController::receivedRotate() {
    if (Edition::current().isUnblock())
        return;
    platform::RunLoop::main().schedule(1.0, [this] {
        setTabWidth();
        newWebGui();
    });
}

void BrowseriPadViewController::startTabLoading(int index) {
    auto buttons = tabButtons();
    if (index < 0 || static_cast<size_t>(index) >= browser.webViewArray.size()) {
        klog("caught index oob starttabloading");
        return;
    }
    if (static_cast<size_t>(index) >= buttons.size())
        return;
    ui::BarItem& item = *buttons[static_cast<size_t>(index)];
    item.border = "blue";
    std::string address = index == browser.currentTab
                              ? browser.addressBar->text()
                              : browser.webViewArray[static_cast<size_t>(index)]->requestUrl();
    item.title = address.empty() ? "Loading . . . " : address;
}

void BrowseriPadViewController::stopTabLoading(int index) {
    auto buttons = tabButtons();
    if (index < 0 || static_cast<size_t>(index) >= browser.webViewArray.size() ||
        static_cast<size_t>(index) >= buttons.size())
        return;
    buttons[static_cast<size_t>(index)]->border =
        index == browser.currentTab ? "grey 0.4" : "grey 0.8";
}

void BrowseriPadViewController::setTabName(int index) {
    if (index < 0 || static_cast<size_t>(index) >= browser.webViewArray.size()) {
        klog("prevent oob settabname");
        return;
    }
    auto& page = browser.webViewArray[static_cast<size_t>(index)];
    const std::string address = page->requestUrl();
    if (index == browser.currentTab) {
        browser.addressBar->setText(address);
        browser.addressButton->setTitle(address);
    }
    // The title the page has now, cut to the longest a button shows.
    std::weak_ptr<ZNWebView> weak = page;
    page->webView().evaluateScript("document.title", [this, weak, index](std::string title) {
        auto page = weak.lock();
        auto buttons = tabButtons();
        if (!page || static_cast<size_t>(index) >= buttons.size() ||
            static_cast<size_t>(index) >= browser.webViewArray.size() ||
            browser.webViewArray[static_cast<size_t>(index)] != page)
            return;
        std::string address = page->requestUrl();
        if (title.empty())
            title = address.empty() ? "Loading . . . " : address;
        // Cut at a character, not inside one.
        if (static_cast<int>(title.size()) > browser.tabNameLength) {
            size_t cut = 0;
            int chars = 0;
            while (cut < title.size() && chars < browser.tabNameLength) {
                ++cut;
                while (cut < title.size() &&
                       (static_cast<unsigned char>(title[cut]) & 0xC0) == 0x80)
                    ++cut;
                ++chars;
            }
            title.resize(cut);
        }
        buttons[static_cast<size_t>(index)]->title = title;
    });
}

} // namespace kestrel
