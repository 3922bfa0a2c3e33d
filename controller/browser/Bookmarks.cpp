// Bookmarks: the current page stored as one, and the drop-down list that opens and removes
// them.
#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "platform/Log.h"
#include "platform/net/URLRequest.h"

namespace kestrel {

using platform::klog;
namespace ui = platform::ui;

// The bookmark list's rows: each bookmark's title with its site's icon.
struct BookmarkList : ui::TableViewDataSource, ui::TableViewDelegate {
    explicit BookmarkList(BrowseriPadViewController& c) : controller(c) {}
    int numberOfRows(ui::TableView&, int) override {
        // The count comes from bookArray in memory, not from the database, so a change to the
        // stored bookmarks shows once readBookmarkRows has refilled the array and reloaded the
        // table.
        return static_cast<int>(controller.startPage.bookArray.size());
    }
    std::shared_ptr<ui::TableCell> cellForRow(ui::TableView&, ui::IndexPath path) override {
        auto cell = std::make_shared<ui::TableCell>();
        const auto& rows = controller.startPage.bookArray;
        // A row outside the array, below zero or past its end, yields a blank cell instead of an
        // index out of range.
        if (path.row < 0 || static_cast<size_t>(path.row) >= rows.size())
            return cell;
        const CustomURL& row = rows[static_cast<size_t>(path.row)];
        // addBookmark stores an empty title when no page is open, and such a row shows its address
        // in the title's place.
        cell->setText(row.title.empty() ? row.url : row.title);
        cell->setDetailText(row.url);
        cell->setImageName(BrowseriPadViewController::siteIconAddress(row.url));
        cell->setBackgroundColor(ui::Color::white());
        return cell;
    }
    void didSelectRow(ui::TableView&, ui::IndexPath path) override {
        const auto& rows = controller.startPage.bookArray;
        if (path.row < 0 || static_cast<size_t>(path.row) >= rows.size())
            return;
        // The address is copied out of the array first, so the steps below do not depend on the
        // row staying where it is. The bar is filled before gotoAddress, which takes no argument.
        const std::string address = rows[static_cast<size_t>(path.row)].url;
        controller.hideBookmarks();
        controller.browser.addressBar->setText(address);
        controller.gotoAddress();
    }
    void commitDelete(ui::TableView&, ui::IndexPath path) override {
        // Deletion goes through the controller, so the database and the rows on screen change
        // together.
        controller.removeBookmarkAt(path.row);
    }
    BrowseriPadViewController& controller;
};

std::string BrowseriPadViewController::siteIconAddress(const std::string& address) {
    const std::string scheme = platform::net::schemeOf(address);
    const std::string host = platform::net::hostOf(address);
    if (scheme.empty() || host.empty())
        return {};
    return scheme + "://" + host + "/favicon.ico";
}

// Builds the views once; the panel's pointer marks that it was done, so showBookmarks can call
// this each time.
void BrowseriPadViewController::buildBookmarkViews() {
    if (startPage.bookmarkPanel)
        return;
    ui::View& root = *browser.browserView;
    const bool tablet = nibName_ == "BrowseriPad";
    // The height is the table's 250 plus a 44 strip below it. The clear button starts at 254 and
    // is 36 high, so it ends at 290, inside the 294.
    startPage.bookmarkPanel =
        std::make_shared<ui::View>(ui::Rect(tablet ? 108 : 0, 44, 480, 250 + 44));
    startPage.bookmarkPanel->setBackgroundColor(ui::Color::white());
    startPage.bookmarkPanel->setHidden(true);
    root.addSubview(startPage.bookmarkPanel);
    startPage.bookmarkTable = std::make_shared<ui::TableView>(ui::Rect(0, 0, 480, 250));
    // The table is given bare pointers to the list, and startPage holds the owning one, so the
    // list must stay there as long as the table is in use.
    startPage.bookmarkList = std::make_shared<BookmarkList>(*this);
    startPage.bookmarkTable->setDataSource(startPage.bookmarkList.get());
    startPage.bookmarkTable->setDelegate(startPage.bookmarkList.get());
    startPage.bookmarkPanel->addSubview(startPage.bookmarkTable);
    // Held for a second, it asks to clear the history; a tap does nothing.
    startPage.clearHistButton =
        std::make_shared<ui::Button>(ui::Rect(10, 254, 160, 36), "Clear History");
    startPage.bookmarkPanel->addSubview(startPage.clearHistButton);
    registerClearHistoryHold();
}

// The title comes through a callback, so store keeps its own copy of the address: a bar that
// changes in the meantime does not alter what is saved.
void BrowseriPadViewController::addBookmark() {
    const std::string address = browser.addressBar ? browser.addressBar->text() : "";
    auto store = [this, address](std::string title) {
        auto* app = ControllerServices::shared();
        if (app && app->database().insertBookmark(CustomURL(address, std::move(title), 1)))
            ui::AlertView::create("Bookmark Added", "", "Close")->show();
        else
            ui::AlertView::create("Bookmark Not Added", "The bookmark could not be saved.", "Close")
                ->show();
    };
    if (!browser.webView) {
        store("");
        return;
    }
    browser.webView->webView().evaluateScript("document.title", store);
}

// Needs the table, so buildBookmarkViews has to come first. Without the services the list is
// emptied rather than left with old rows.
void BrowseriPadViewController::readBookmarkRows() {
    auto* app = ControllerServices::shared();
    startPage.bookArray = app ? app->database().readBookmarks() : std::vector<CustomURL>{};
    startPage.bookmarkTable->reloadData();
}

// Works as a switch: a second call while the panel is showing closes it. The rows are read afresh
// before that is decided.
void BrowseriPadViewController::showBookmarks() {
    buildBookmarkViews();
    readBookmarkRows();
    const bool show = startPage.bookmarkPanel->hidden();
    if (!show) {
        hideBookmarks();
        return;
    }
    startPage.bookmarkPanel->setHidden(false);
    browser.browserView->bringSubviewToFront(startPage.bookmarkPanel.get());
    // The page and the grid are dimmed to 0.4, and hideBookmarks must bring the same two views
    // back to 1.
    ui::View::animate(0.3, [this] {
        browser.webViewHolder->setAlpha(0.4);
        library.videoGrid->setAlpha(0.4);
    });
}

// Does nothing when the panel was never built or is hidden already, so callers need not check
// first.
void BrowseriPadViewController::hideBookmarks() {
    if (!startPage.bookmarkPanel || startPage.bookmarkPanel->hidden())
        return;
    startPage.bookmarkPanel->setHidden(true);
    clearHistEnd();
    ui::View::animate(0.3, [this] {
        browser.webViewHolder->setAlpha(1);
        library.videoGrid->setAlpha(1);
    });
}

void BrowseriPadViewController::removeBookmarkAt(int row) {
    if (row < 0 || static_cast<size_t>(row) >= startPage.bookArray.size())
        return;
    // Every bookmark of that address goes.
    if (auto* app = ControllerServices::shared())
        app->database().removeBookmark(startPage.bookArray[static_cast<size_t>(row)]);
    // Reading the whole list again, rather than erasing one row, drops the other rows of that
    // address too.
    readBookmarkRows();
}

} // namespace kestrel
