// The browser's start page: a grid of tiles over the page area (the most visited addresses
// with their pictures and the edition's fixed tiles), the same grid showing the downloaded
// files for the downloads page, and clearing the history.
#include "browser/StartPage.h"

#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "core/Companion.h"
#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/ui/Window.h"

namespace kestrel {

using platform::klog;
namespace ui = platform::ui;

namespace {

// The social edition's services, in place of the history.
struct SocialSite {
    // The pointers refer to string literals, which live for the whole run; startPageTiles copies
    // them into strings when it builds the tiles.
    const char* name;
    const char* address;
    const char* image;
};
// The table's order is the order of the tiles on the social start page.
constexpr SocialSite kSocialSites[] = {
    {"Facebook", "https://www.facebook.com/", "facebook-px.png"},
    {"Twitter", "https://twitter.com/", "twitter-px.png"},
    {"Youtube", "https://www.youtube.com/", "youtube-px.png"},
    {"Weibo", "https://www.weibo.com/", "weibo.png"},
};

constexpr double kTileWidth = 150, kTileHeight = 130;
constexpr const char* kSettingsImage = "tools_screwdriver@2x.png";

// The image name goes into the screenshot field, the same one that holds a history row's picture,
// so startPageCell can read a single field for both kinds of tile.
CustomURL fixedTile(std::string address, std::string title, std::string image) {
    CustomURL tile(std::move(address), std::move(title), 0);
    tile.setScreenshot(std::move(image));
    return tile;
}

// One start-page tile: the picture above, the label below, and the address it opens.
class SiteTile : public ui::GridCell {
public:
    // The label takes the bottom 30 units and the picture the rest: a 150 by 130 tile gets a 150
    // by 100 picture with the label starting at y = 100.
    explicit SiteTile(ui::Rect frame) : ui::GridCell(frame) {
        imageView =
            std::make_shared<ui::ImageView>(ui::Rect(0, 0, frame.width(), frame.height() - 30));
        textLabel =
            std::make_shared<ui::Label>(ui::Rect(0, frame.height() - 30, frame.width(), 30));
        addSubview(imageView);
        addSubview(textLabel);
    }
    std::shared_ptr<ui::ImageView> imageView;
    std::shared_ptr<ui::Label> textLabel;
    // Filled by startPageCell for the tile's holder; startPageChose does not read it but looks the
    // address up in histArray by index.
    std::string url;
};

// The window's place of a view (frames nest from the window down).
ui::Rect windowFrame(const ui::View& view) {
    ui::Rect f = view.frame();
    double x = f.x(), y = f.y();
    // The loop stops at the view that has no superview, so the topmost view's own origin is not
    // added. A button at (10, 5) in a panel at (100, 40) directly under the window gives (110,
    // 45).
    for (const ui::View* v = view.superview(); v && v->superview(); v = v->superview()) {
        x += v->frame().x();
        y += v->frame().y();
    }
    return ui::Rect(x, y, f.width(), f.height());
}

} // namespace

// Builds the list in display order: sites or history first, then the fixed tiles. The social
// edition ignores the history altogether. With an empty history, an edition that matches none of
// the special cases below still gets two tiles, Downloads and Settings.
std::vector<CustomURL> startPageTiles(const Edition& edition, const std::vector<CustomURL>& history,
                                      const std::string& downloadsPageAddress,
                                      const std::string& settingsPageAddress) {
    std::vector<CustomURL> tiles;
    if (edition.isSocial()) {
        for (const SocialSite& site : kSocialSites)
            tiles.push_back(fixedTile(site.address, site.name, site.image));
    } else {
        for (const CustomURL& row : history) {
            // Tested before each push, so the list holds at most kStartPageHistoryTiles history
            // rows, and the fixed tiles come on top of that limit.
            if (tiles.size() == kStartPageHistoryTiles)
                break;
            CustomURL tile(row.url, row.title, 1);
            tile.setScreenshot(row.screenshot);
            tiles.push_back(std::move(tile));
        }
    }
    // The editions ruled out here lose both the Downloads and the Settings tile; the social and
    // Kindle ones get a Settings tile of their own further down, with a pseudo-address that
    // startPageChose intercepts.
    const bool downloads = !edition.isUSBrowse() && !edition.isUKBrowse() &&
                           !edition.isHideBrowse() && !edition.isKindleBrowse() &&
                           !edition.isProxyBrowse() && !edition.isSocial();
    if (downloads) {
        tiles.push_back(fixedTile(downloadsPageAddress, "Downloads", "play@2x.png"));
        tiles.push_back(fixedTile(settingsPageAddress, "Settings", kSettingsImage));
    }
    if (edition.isSocial())
        tiles.push_back(fixedTile("socialsettings://", "Settings", kSettingsImage));
    if (edition.isKindleBrowse())
        tiles.push_back(fixedTile("kindlesettings://", "Settings", kSettingsImage));
    return tiles;
}

StartPageState::StartPageState() = default;

StartPageState::~StartPageState() {
    // The pending callback captures the controller, so it must not fire once this record is gone.
    // Zero means that no timer is pending.
    if (clearHistTimer)
        platform::RunLoop::main().cancel(clearHistTimer);
    // The window's hook reaches the controller that goes with this record.
    if (clearHistHookRegistered)
        ui::Window::shared().onTouchEvent = nullptr;
}

// ---- The grid over the page area -------------------------------------------------------

void BrowseriPadViewController::placeGridOverPage() {
    auto& grid = library.videoGrid;
    ui::View* area = browser.browserView.get();
    if (!grid || !browser.webViewHolder || !area)
        return;
    // The home is recorded only when the grid comes from elsewhere. A repeated call while it
    // already lies over the page must not overwrite the library's place with the page area.
    if (grid->superview() != area) {
        // Remember the library screen's place, then sit just above the page area.
        startPage.gridHome = grid->superview();
        startPage.gridHomeFrame = grid->frame();
        if (startPage.gridHome) {
            const auto& siblings = startPage.gridHome->subviews();
            for (size_t i = 0; i < siblings.size(); ++i)
                if (siblings[i] == grid)
                    startPage.gridHomeIndex = i;
        }
        // A second owner keeps the grid alive while it is between two parents.
        auto keep = grid;
        keep->removeFromSuperview();
        const auto& subs = area->subviews();
        // Starts at the end, so the grid goes on top if the page holder is not a direct child.
        // With the holder at index 1 of three children, the grid is inserted at 2, under whatever
        // lay above the holder.
        size_t above = subs.size();
        for (size_t i = 0; i < subs.size(); ++i)
            if (subs[i] == browser.webViewHolder)
                above = i + 1;
        area->insertSubview(keep, above);
    }
    // Done on every call, even if the grid was already in place, so that it follows a page area
    // whose size has changed.
    grid->setFrame(browser.webViewHolder->frame());
}

void BrowseriPadViewController::returnGridToLibrary() {
    auto& grid = library.videoGrid;
    if (!grid || !startPage.gridHome || grid->superview() == startPage.gridHome)
        return;
    auto keep = grid;
    keep->removeFromSuperview();
    // The index is limited to the present number of children, since the library screen may have
    // lost some meanwhile: a remembered 3 with two children left becomes 2, which appends.
    startPage.gridHome->insertSubview(
        keep, std::min(startPage.gridHomeIndex, startPage.gridHome->subviews().size()));
    keep->setFrame(startPage.gridHomeFrame);
}

void BrowseriPadViewController::showHistoryGrid() {
    auto* app = ControllerServices::shared();
    std::vector<CustomURL> history =
        app ? app->database().readHistory("") : std::vector<CustomURL>{};
    // Without the shared services the history is empty, but the fixed tiles still appear. The list
    // replaces histArray, which startPageCell and startPageChose index, so it is set before
    // updateGrid.
    browser.histArray = startPageTiles(Edition::current(), history, downloadsPageAddress(),
                                       companion::baseURL(companion::kSettingsPage));
    startPage.showSites = true;
    placeGridOverPage();
    updateGrid();
    if (browser.webView)
        browser.webView->setHidden(true);
    library.videoGrid->setHidden(false);
}

void BrowseriPadViewController::hideHistoryGrid() {
    startPage.showSites = false;
    // The grid is hidden before it moves, so it arrives back in the library hidden.
    library.videoGrid->setHidden(true);
    returnGridToLibrary();
    if (browser.webView)
        browser.webView->setHidden(false);
}

void BrowseriPadViewController::showVideoGrid() {
    // With showSites off, histArray gets plain history rows without fixed tiles; showHistoryGrid
    // has to build the tile list again.
    startPage.showSites = false;
    if (auto* app = ControllerServices::shared())
        browser.histArray = app->database().readHistory("");
    placeGridOverPage();
    updateGrid();
    if (browser.webView)
        browser.webView->setHidden(true);
    library.videoGrid->setHidden(false);
}

void BrowseriPadViewController::hideVideoGrid() {
    // A visible page is taken as the sign that no grid covers it, and then nothing is moved.
    if (browser.webView && !browser.webView->hidden())
        return;
    hideHistoryGrid();
}

// The grid counts as shown only when it is both visible and inside the page area, so an ordinary
// address leaves a grid in the library alone. A hidden page also leads to hideHistoryGrid, which
// makes it visible again.
void BrowseriPadViewController::showGridForAddress(const std::string& address) {
    const bool gridShown =
        !library.videoGrid->hidden() && library.videoGrid->superview() == browser.browserView.get();
    // The special pages are built afresh every time they are reached.
    if (address == historyPageAddress()) {
        showHistoryGrid();
    } else if (address == downloadsPageAddress()) {
        showVideoGrid();
    } else if (gridShown || (browser.webView && browser.webView->hidden())) {
        hideHistoryGrid();
    }
}

int BrowseriPadViewController::startPageTileCount() const {
    return static_cast<int>(browser.histArray.size());
}

std::shared_ptr<ui::GridCell> BrowseriPadViewController::startPageCell(int index) {
    // An index out of range returns this blank tile, not null.
    auto tile = std::make_shared<SiteTile>(ui::Rect(0, 0, kTileWidth, kTileHeight));
    if (index < 0 || static_cast<size_t>(index) >= browser.histArray.size())
        return tile;
    const CustomURL& site = browser.histArray[static_cast<size_t>(index)];
    const bool tablet = platform::Device::current().kind() == platform::DeviceKind::Tablet;
    // An untitled page is labelled with its address.
    const std::string label = site.title.empty() ? site.url : site.title;
    tile->setTitle(label);
    tile->url = site.url;
    // A picture of the page is a file; the fixed tiles' are the application's images.
    tile->imageView->setImageName(site.screenshot);
    tile->imageView->setBackgroundColor(ui::Color::rgb(1, 1, 1, tablet ? 0.9f : 0.5f));
    tile->imageView->setBorderColor(ui::Color::white());
    tile->imageView->setBorderWidth(1);
    tile->textLabel->setText(label);
    tile->textLabel->setTextColor(ui::Color::black());
    tile->textLabel->setBackgroundColor(ui::Color::rgb(1, 1, 1, 0.95f));
    tile->textLabel->setBorderColor(ui::Color::white());
    tile->textLabel->setBorderWidth(1);
    return tile;
}

void BrowseriPadViewController::startPageChose(int index) {
    if (index < 0 || static_cast<size_t>(index) >= browser.histArray.size())
        return;
    // A copy, because showHistoryGrid and showVideoGrid reassign histArray and a reference into it
    // would not survive that.
    const std::string address = browser.histArray[static_cast<size_t>(index)].url;
    if (address == "socialsettings://") {
        // The social settings belong to the proxy settings' panels.
        klog("social settings");
        return;
    }
    // Pseudo-addresses are handled before the address bar is touched, so they never show up there
    // or reach gotoAddress.
    if (address == "kindlesettings://") {
        kindleSettings();
        return;
    }
    // gotoAddress takes no argument, so the address is put in the bar first, as newTab does for a
    // foreground tab.
    browser.addressBar->setText(address);
    browser.addressButton->setTitle(address);
    gotoAddress();
}

// ---- Clearing the history --------------------------------------------------------------

void BrowseriPadViewController::registerClearHistoryHold() {
    // Registering twice would chain this handler to itself and start the hold twice for one touch.
    if (startPage.clearHistHookRegistered)
        return;
    startPage.clearHistHookRegistered = true;
    ui::Window& window = ui::Window::shared();
    // The handler already installed is kept and called first, so other users of the hook still get
    // each event.
    auto previous = window.onTouchEvent;
    window.onTouchEvent = [this, previous](const ui::TouchEvent& e) {
        if (previous)
            previous(e);
        // Looked up at each event, because the button may be absent or replaced after
        // registration.
        auto& button = startPage.clearHistButton;
        if (!button)
            return;
        const ui::Rect f = windowFrame(*button);
        // The right and bottom edges are outside: a button at x = 10 with width 20 takes 10 but
        // not 30.
        const bool inside = e.location.x >= f.x() && e.location.y >= f.y() &&
                            e.location.x < f.x() + f.width() && e.location.y < f.y() + f.height();
        if (e.phase == ui::TouchPhase::Began) {
            if (inside && button->isVisible())
                clearHistBegin();
        } else if (e.phase != ui::TouchPhase::Stationary) {
            // A finger sliding within the button keeps the hold going. Leaving it, lifting or any
            // other ending cancels, wherever the touch is and even if the button has been hidden
            // since.
            if (e.phase != ui::TouchPhase::Moved || !inside)
                clearHistEnd();
        }
    };
}

void BrowseriPadViewController::clearHistBegin() {
    // Emptied at touch down, so even a short tap clears the bar. clearHistory later passes the
    // bar's text to readHistory.
    browser.addressBar->setText("");
    auto& loop = platform::RunLoop::main();
    // The handle is about to be overwritten, after which an earlier timer could no longer be
    // cancelled and would prompt as well.
    if (startPage.clearHistTimer)
        loop.cancel(startPage.clearHistTimer);
    startPage.clearHistTimer = loop.schedule(1.0, [this] {
        // Zeroed first, so that a later clearHistEnd does not cancel a timer that has already
        // fired. Letting go after 0.6 seconds cancels; holding for the full second prompts.
        startPage.clearHistTimer = 0;
        clearHistoryPrompt();
    });
}

void BrowseriPadViewController::clearHistEnd() {
    if (startPage.clearHistTimer)
        platform::RunLoop::main().cancel(startPage.clearHistTimer);
    startPage.clearHistTimer = 0;
}

void BrowseriPadViewController::clearHistoryPrompt() {
    startPage.clearHistPrompt = ui::AlertView::create(
        "Clear History", "Would you like to clear the history?", "Cancel", {"Clear it!"});
    // Set before the prompt is shown, so no answer is missed. Only index 1 clears the history; any
    // other answer just drops the prompt.
    startPage.clearHistPrompt->setDismissal([this](ui::AlertView&, int index) {
        startPage.clearHistPrompt.reset();
        if (index == 1)
            clearHistory();
    });
    startPage.clearHistPrompt->show();
}

void BrowseriPadViewController::clearHistory() {
    auto* app = ControllerServices::shared();
    if (app) {
        // Clearing comes before the read, so histArray no longer holds the deleted rows when the
        // table reloads.
        app->database().clearHistory();
        browser.histArray =
            app->database().readHistory(browser.addressBar ? browser.addressBar->text() : "");
    }
    if (browser.histTable)
        browser.histTable->reloadData();
    ui::AlertView::create("History Cleared", "", "OK")->show();
}

} // namespace kestrel
