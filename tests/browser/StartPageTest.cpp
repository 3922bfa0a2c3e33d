// The start page, the downloads grid, bookmarks and clearing the history, on the controller
// with the web view double and a real database.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "browser/StartPage.h"
#include "browser/ZNWebView.h"
#include "platform/RunLoop.h"
#include "platform/ui/Window.h"
#include "platform/web/TestWebView.h"
#include "tests/app/AppTestSupport.h"

namespace fs = std::filesystem;
using platform::RunLoop;
namespace ui = platform::ui;

namespace {

// Keeps the order of the tiles, so comparing the result checks their order as well as their
// content.
std::vector<std::string> urls(const std::vector<kestrel::CustomURL>& tiles) {
    std::vector<std::string> out;
    for (const auto& t : tiles)
        out.push_back(t.url);
    return out;
}

std::vector<kestrel::CustomURL> visited(int n) {
    std::vector<kestrel::CustomURL> rows;
    for (int i = 0; i < n; ++i) {
        kestrel::CustomURL row("http://site" + std::to_string(i) + ".example/", "", 1);
        row.setScreenshot("/shots/" + std::to_string(i) + ".png");
        rows.push_back(row);
    }
    return rows;
}

TEST(StartPageTiles, ByEditionAndHistory) {
    const std::string downloads = "http://kestrel.example/dlvideos";
    const std::string settings = "http://kestrel.example/Kestrel2";
    auto first = [](int n) {
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i)
            out.push_back("http://site" + std::to_string(i) + ".example/");
        return out;
    };
    // Both lists are taken by value, so appending to a changes only the copy.
    auto plus = [](std::vector<std::string> a, std::vector<std::string> b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // At most ten history tiles are shown, and the fixed ones follow: 25 rows in "kestrel" give
    // ten plus two, 12 rows in "kestrel.kindle" ten plus one. Some editions have no fixed tiles,
    // so "kestrel.hide" without history gives an empty page. "unblock.social" leaves history out
    // altogether and shows its five tiles even with 25 rows.
    struct Case {
        std::string edition;
        int history;
        std::vector<std::string> expected;
    } cases[] = {
        {"kestrel", 0, {downloads, settings}},
        {"kestrel", 3, plus(first(3), {downloads, settings})},
        {"kestrel", 25, plus(first(10), {downloads, settings})},
        {"kestrel.pro", 10, plus(first(10), {downloads, settings})},
        {"marlin", 2, plus(first(2), {downloads, settings})},
        {"kestrel.us", 25, first(10)},
        {"kestrel.uk", 1, first(1)},
        {"kestrel.hide", 0, {}},
        {"kestrel.proxy", 4, first(4)},
        {"kestrel.kindle", 0, {"kindlesettings://"}},
        {"kestrel.kindle", 12, plus(first(10), {"kindlesettings://"})},
        {"unblock.social",
         25,
         {"https://www.facebook.com/", "https://twitter.com/", "https://www.youtube.com/",
          "https://www.weibo.com/", "socialsettings://"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition + " with " + std::to_string(c.history));
        // The edition is told from the identifier with its prefix taken as the second argument,
        // here "net.kestrelapp".
        kestrel::Edition edition("net.kestrelapp." + c.edition, "net.kestrelapp");
        auto tiles = kestrel::startPageTiles(edition, visited(c.history), downloads, settings);
        EXPECT_EQ(urls(tiles), c.expected);
        for (const auto& t : tiles) {
            const bool fixed = !t.url.starts_with("http://site");
            EXPECT_EQ(t.frequency, fixed ? 0 : 1) << t.url;
            if (fixed)
                EXPECT_FALSE(t.title.empty()) << t.url;
            else
                EXPECT_TRUE(t.screenshot.starts_with("/shots/")) << t.url;
        }
    }
    // The fixed tiles' labels and pictures.
    kestrel::Edition plain("net.kestrelapp.kestrel", "net.kestrelapp");
    auto tiles = kestrel::startPageTiles(plain, {}, downloads, settings);
    // Stops the test before the indexing below could run past the end.
    ASSERT_EQ(tiles.size(), 2u);
    EXPECT_EQ(tiles[0].title, "Downloads");
    EXPECT_EQ(tiles[0].screenshot, "play@2x.png");
    EXPECT_EQ(tiles[1].title, "Settings");
    EXPECT_EQ(tiles[1].screenshot, "tools_screwdriver@2x.png");
    kestrel::Edition social("net.kestrelapp.unblock.social", "net.kestrelapp");
    auto sites = kestrel::startPageTiles(social, {}, downloads, settings);
    EXPECT_EQ(sites[0].title, "Facebook");
    EXPECT_EQ(sites[0].screenshot, "facebook-px.png");
    EXPECT_EQ(sites[3].screenshot, "weibo.png");
}

// The browser edition's controller over pages of the web view double.
class StartPage : public ::testing::Test {
protected:
    void SetUp() override {
        // Installed before load(), because the controller's web view is created during the launch.
        kestrel::ZNWebView::setFactory(
            [](ui::Rect) { return std::make_shared<platform::web::TestWebView>(); });
        home = kestrel::test::makeTempDir("startpage");
    }
    void TearDown() override {
        // The run goes before the factory is put back and before home, which it works in, is
        // removed.
        run.reset();
        kestrel::ZNWebView::setFactory(nullptr);
        fs::remove_all(home);
    }
    // Starts the app through its real launch, unlike a controller made by hand, and returns the
    // controller that launch created. The reference is good until the next load() or the end of
    // the run.
    kestrel::BrowseriPadViewController& load(const std::string& edition = "kestrel") {
        run.reset();
        run = std::make_unique<kestrel::test::AppRun>(home, edition);
        EXPECT_TRUE(run->app.finishLaunching());
        // The launch's steps run on the main loop: the controller, then the database.
        EXPECT_TRUE(RunLoop::main().runUntil(
            [&] {
                // The controller is null until its step has run, so it is checked before its web
                // view is looked at.
                return run->delegate.viewController &&
                       run->delegate.viewController->browser.webView;
            },
            10));
        // The wait above ends once the web view exists, and the database step comes after that.
        // These extra turns of the loop let it run before a test reads or writes history.
        RunLoop::main().runFor(0.2);
        return *run->delegate.viewController;
    }
    // The cast is unchecked and holds only because SetUp made the factory produce TestWebView.
    platform::web::TestWebView& page(kestrel::BrowseriPadViewController& vc) {
        return static_cast<platform::web::TestWebView&>(vc.browser.webView->webView());
    }
    std::vector<std::string> tileTitles(kestrel::BrowseriPadViewController& vc) {
        std::vector<std::string> out;
        for (const auto& cell : vc.library.videoGrid->cells())
            out.push_back(cell->title());
        return out;
    }
    // The grid is shared with the downloads page, so a visible grid alone proves nothing. It must
    // also show sites, sit inside the browser's view and have the web view hidden.
    bool startPageShown(kestrel::BrowseriPadViewController& vc) {
        return vc.startPage.showSites && !vc.library.videoGrid->hidden() &&
               vc.library.videoGrid->superview() == vc.browser.browserView.get() &&
               vc.browser.webView->hidden();
    }
    // With seconds at 0 it looks once without running the loop, which finds only alerts already
    // up; otherwise it runs the loop until one appears or the time is over. If several share the
    // title, the last one in the list is returned.
    std::shared_ptr<ui::AlertView> alertTitled(const std::string& title, double seconds = 0) {
        std::shared_ptr<ui::AlertView> found;
        auto look = [&] {
            for (const auto& a : ui::Window::shared().alerts())
                if (a->title() == title)
                    found = a;
            return found != nullptr;
        };
        if (seconds > 0)
            RunLoop::main().runUntil(look, seconds);
        else
            look();
        return found;
    }
    // Sends the touch through the window at the view's centre, so it takes the path of a real
    // finger. A view's frame is relative to its parent, so the origins of the ancestors are added,
    // except the root's. A 40 by 30 button at (10, 20) in a panel at (100, 50) of the root is
    // touched at (130, 85).
    void touch(const ui::View& view, ui::TouchPhase phase) {
        ui::Rect f = view.frame();
        double x = f.x() + f.width() / 2, y = f.y() + f.height() / 2;
        for (const ui::View* v = view.superview(); v && v->superview(); v = v->superview()) {
            x += v->frame().x();
            y += v->frame().y();
        }
        ui::Window::shared().onTouchEvent(ui::TouchEvent{phase, {x, y}, 0});
    }

    std::string home;
    std::unique_ptr<kestrel::test::AppRun> run;
};

} // namespace

TEST_F(StartPage, ShowsTheMostVisitedThenTheFixedTilesAndOpensThem) {
    auto& vc = load();
    // The browser starts on the start page: with no history, two tiles.
    ASSERT_NE(vc.browser.webView, nullptr);
    EXPECT_TRUE(startPageShown(vc));
    EXPECT_EQ(tileTitles(vc), (std::vector<std::string>{"Downloads", "Settings"}));

    // 25 addresses: the first ten visited 12, 11, … 3 times, the others once.
    for (int i = 0; i < 25; ++i)
        for (int n = 0; n < (i < 10 ? 12 - i : 1); ++n)
            run->delegate.insertHistory(kestrel::CustomURL(
                "http://site" + std::to_string(i) + ".example/", "Site " + std::to_string(i), 1));
    // The page already showing was built without history, so going home again is what brings the
    // new visits in.
    vc.goHome();
    ASSERT_TRUE(startPageShown(vc));
    auto titles = tileTitles(vc);
    // Ten of the 25 addresses plus the two fixed tiles. The visit counts fall from 12 for site0 to
    // 3 for site9, so the order below can only come from sorting by visits.
    ASSERT_EQ(titles.size(), 12u);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(titles[static_cast<size_t>(i)], "http://site" + std::to_string(i) + ".example/")
            << "a history tile is labelled with its address";
    EXPECT_EQ(titles[10], "Downloads");
    EXPECT_EQ(titles[11], "Settings");

    // Choosing a tile enters its address: the grid gives way to the page, and goes home.
    vc.library.videoGrid->selectItem(3);
    EXPECT_EQ(vc.browser.addressBar->text(), "http://site3.example/");
    // Calling back() on an empty list is undefined, so the test stops here if nothing was loaded.
    ASSERT_FALSE(page(vc).loads.empty());
    EXPECT_EQ(page(vc).loads.back().url, "http://site3.example/");
    EXPECT_FALSE(vc.startPage.showSites);
    EXPECT_TRUE(vc.library.videoGrid->hidden());
    EXPECT_FALSE(vc.browser.webView->hidden());
    // The grid has to leave the browser's view, or it would stay tied to the page instead of being
    // free for the library.
    EXPECT_NE(vc.library.videoGrid->superview(), vc.browser.browserView.get());

    // The downloads page shows the library's files in the same grid.
    std::ofstream(run->docs() + "/clip.mp4") << "x";
    vc.goHome();
    ASSERT_TRUE(startPageShown(vc));
    // Ten history tiles come first, so index 10 is "Downloads".
    vc.library.videoGrid->selectItem(10);
    // The grid stays visible but no longer shows sites; this flag is what separates the downloads
    // page from the start page.
    EXPECT_FALSE(vc.startPage.showSites);
    EXPECT_FALSE(vc.library.videoGrid->hidden());
    EXPECT_TRUE(vc.browser.webView->hidden());
    auto files = tileTitles(vc);
    EXPECT_NE(std::find(files.begin(), files.end(), "clip.mp4"), files.end());
    // Any other address hides it again.
    vc.browser.addressBar->setText("http://elsewhere.example/");
    vc.gotoAddress();
    EXPECT_TRUE(vc.library.videoGrid->hidden());
    EXPECT_FALSE(vc.browser.webView->hidden());
}

TEST_F(StartPage, KindleSettingsTileOpensThePanel) {
    auto& vc = load("kestrel.kindle");
    run->defaults.setString("kindleEmail", "reader@kindle.test");
    // With no address stored at launch the settings panel is already open. Saving closes it, so
    // that the tile is what opens it at the end.
    vc.kindleSave();
    vc.goHome();
    ASSERT_TRUE(startPageShown(vc));
    // Without history the Kindle edition has just its one fixed tile, at index 0.
    EXPECT_EQ(tileTitles(vc), std::vector<std::string>{"Settings"});
    vc.library.videoGrid->selectItem(0);
    EXPECT_FALSE(vc.kindle.kindleSettingsPanel->hidden());
}

TEST_F(StartPage, BookmarksAddedTwiceAreRemovedTogether) {
    auto& vc = load();
    vc.browser.addressBar->setText("http://news.example/today");
    vc.gotoAddress();
    // The page's title is read by a script, and the double answers from this list: one entry for
    // each of the two addBookmark() calls.
    page(vc).scriptResults = {"Today's News", "Today's News"};
    vc.addBookmark();
    auto added = alertTitled("Bookmark Added");
    ASSERT_NE(added, nullptr);
    EXPECT_EQ(added->message(), "");
    EXPECT_EQ(added->buttons(), std::vector<std::string>{"Close"});
    vc.addBookmark();
    // The same address may be stored more than once; the second call adds a row instead of
    // replacing the first.
    EXPECT_EQ(run->delegate.readBookmarks().size(), 2u);

    vc.showBookmarks();
    EXPECT_FALSE(vc.startPage.bookmarkPanel->hidden());
    // The page behind the list is dimmed while the list is open and returns to full alpha when it
    // closes.
    EXPECT_DOUBLE_EQ(vc.browser.webViewHolder->alpha(), 0.4);
    const auto& rows = vc.startPage.bookmarkTable->rows();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].cell->text(), "Today's News");
    // The icon's address is made from the site alone: the path "/today" is dropped and
    // "/favicon.ico" put in its place.
    EXPECT_EQ(rows[0].cell->imageName(), "http://news.example/favicon.ico");

    // Deleting one row removes every bookmark of that address.
    vc.startPage.bookmarkTable->delegate()->commitDelete(*vc.startPage.bookmarkTable, {0, 1});
    // Row 1 was deleted, yet row 0 is gone as well, because removal goes by address and both rows
    // have the same one.
    EXPECT_TRUE(run->delegate.readBookmarks().empty());
    EXPECT_TRUE(vc.startPage.bookmarkTable->rows().empty());

    // A row chosen is entered as an address; the list closes.
    run->delegate.insertBookmark(kestrel::CustomURL("http://saved.example/", "Saved", 1));
    // The panel is still open from before. Two calls leave it open again, now with the bookmark
    // just inserted in its rows.
    vc.showBookmarks();
    vc.showBookmarks();
    ASSERT_FALSE(vc.startPage.bookmarkPanel->hidden());
    vc.startPage.bookmarkTable->selectRow({0, 0});
    EXPECT_TRUE(vc.startPage.bookmarkPanel->hidden());
    EXPECT_DOUBLE_EQ(vc.browser.webViewHolder->alpha(), 1);
    EXPECT_EQ(page(vc).loads.back().url, "http://saved.example/");
}

TEST_F(StartPage, HoldingTheClearButtonASecondAsksThenClears) {
    auto& vc = load();
    run->delegate.insertHistory(kestrel::CustomURL("http://visited.example/", "", 1));
    ASSERT_EQ(run->delegate.readHistory("").size(), 1u);
    // The touches below go to a position in the window, so the list with its button has to be open
    // first.
    vc.showBookmarks();
    const ui::View& button = *vc.startPage.clearHistButton;

    // Half a second, then let go: nothing.
    vc.browser.addressBar->setText("typed");
    touch(button, ui::TouchPhase::Began);
    // The address bar is emptied as soon as the finger goes down, whether or not the hold lasts
    // long enough for the prompt.
    EXPECT_EQ(vc.browser.addressBar->text(), "");
    RunLoop::main().runFor(0.5);
    touch(button, ui::TouchPhase::Ended);
    // Together with the half second before, this passes the one-second mark, so a hold that was
    // not cancelled on release would show its prompt by now.
    RunLoop::main().runFor(1.0);
    EXPECT_EQ(alertTitled("Clear History"), nullptr);

    // Held: the prompt; "Cancel" keeps the history.
    touch(button, ui::TouchPhase::Began);
    auto prompt = alertTitled("Clear History", 10);
    ASSERT_NE(prompt, nullptr);
    // Lifting the finger ends this hold, so that the next touch can begin a new one.
    touch(button, ui::TouchPhase::Ended);
    EXPECT_EQ(prompt->message(), "Would you like to clear the history?");
    EXPECT_EQ(prompt->buttons(), (std::vector<std::string>{"Cancel", "Clear it!"}));
    // The index follows the order of the buttons checked above: 0 is "Cancel", 1 is "Clear it!".
    prompt->dismissWithButtonIndex(0);
    EXPECT_EQ(run->delegate.readHistory("").size(), 1u);
    EXPECT_EQ(alertTitled("History Cleared"), nullptr);

    // "Clear it!" clears it and says so.
    touch(button, ui::TouchPhase::Began);
    // Finds the new prompt only because the dismissed one has left the window's alerts; a leftover
    // would match at once.
    prompt = alertTitled("Clear History", 10);
    ASSERT_NE(prompt, nullptr);
    touch(button, ui::TouchPhase::Ended);
    prompt->dismissWithButtonIndex(1);
    EXPECT_TRUE(run->delegate.readHistory("").empty());
    // No time is given, so the notice must already be up when the dismissal returns.
    auto cleared = alertTitled("History Cleared");
    ASSERT_NE(cleared, nullptr);
    EXPECT_EQ(cleared->buttons(), std::vector<std::string>{"OK"});
}
