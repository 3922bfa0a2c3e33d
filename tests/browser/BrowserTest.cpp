// The browser's controller logic over the web view's test double: the address rules, tabs,
// navigation answers, command links, the companion's media answers, the "Media Found" offer,
// private mode and the progress indicator.
#include <gtest/gtest.h>

#include "../app/AppTestSupport.h"
#include "core/Companion.h"
#include "platform/RunLoop.h"

namespace kestrel::test {
namespace {

namespace ui = platform::ui;
namespace web = platform::web;
using web::NavigationType;

// Fixture that runs the whole application on a temporary home directory with TestWebView doubles
// as pages. A test has to call start() before using c or the page helpers, because the edition is
// chosen there. The home directory outlasts a restart within one test, so files written by an
// earlier run are still there.
struct Browser : ::testing::Test {
    std::string home = makeTempDir("browser");
    std::unique_ptr<AppRun> run;
    // Borrowed from run->delegate.viewController, so it must not be used after run.reset() until
    // start() has set it again.
    BrowseriPadViewController* c = nullptr;
    std::vector<std::string> opened; // handed to other applications

    // Brings the application up in a fixed order: database paths, database, opener, controller,
    // browser. The paths must be set before checkAndCreateConfigDatabase, and the database must be
    // created before updateDb works on it.
    void start(const std::string& edition) {
        run = std::make_unique<AppRun>(home, edition);
        auto& d = run->delegate;
        d.configDatabaseName = "Kestrel.db";
        d.oldConfigDatabasePath = run->docs() + "/Kestrel.db";
        d.configDatabasePath = *d.applicationHiddenDocumentsDirectory() + "/Kestrel.db";
        d.checkAndCreateConfigDatabase();
        d.updateDb();
        // Records the address and reports success, so a test can see what would have gone to
        // another application without one being started.
        run->app.setOpener([this](const std::string& url) {
            opened.push_back(url);
            return true;
        });
        run->delegate.viewController = std::make_shared<BrowseriPadViewController>("BrowseriPhone");
        c = run->delegate.viewController.get();
        c->view();
        c->showBrowser();
        // Start-up may raise alerts of its own; they are cleared so that front() later shows only
        // what the test caused.
        dismissAlerts();
    }
    void TearDown() override {
        // The application goes first, since its databases lie in the directory removed next.
        run.reset();
        std::filesystem::remove_all(home);
    }
    // Gets the test double behind tab i. The cast is unchecked and relies on the application
    // having been set up with TestWebView pages; an index out of range throws from at().
    web::TestWebView& page(size_t i) {
        return static_cast<web::TestWebView&>(c->browser.webViewArray.at(i)->webView());
    }
    web::TestWebView& current() {
        return static_cast<web::TestWebView&>(c->browser.webView->webView());
    }
    // Returns an empty string when nothing was loaded, which is how the tables below write "no
    // load".
    std::string lastLoad(web::TestWebView& p) { return p.loads.empty() ? "" : p.loads.back().url; }
    std::shared_ptr<ui::AlertView> front() { return ui::Window::shared().frontAlert(); }
    // Repeats until no alert is in front, because closing one can bring up another. Button 0 is
    // pressed, whatever it is called, so use this only where that button's effect does not matter.
    void dismissAlerts() {
        while (auto a = front())
            a->dismissWithButtonIndex(0);
    }
    // Follows the path of typed input: the text goes into the address bar and gotoAddress reads it
    // from there.
    void enter(const std::string& text) {
        c->browser.addressBar->setText(text);
        c->gotoAddress();
    }
    std::vector<std::string> tabTitles() {
        std::vector<std::string> out;
        for (auto* item : c->tabButtons())
            out.push_back(item->title);
        return out;
    }
};

TEST_F(Browser, AddressRulesByEdition) {
    struct Case {
        const char* edition;
        const char* typed;
        const char* loaded;  // "" when nothing is loaded
        const char* prompt;  // "" when none
        bool stream = false; // the prompt offers "Stream"
        // The address passed to another application, "" when none is. The defaults let most rows
        // stop after the prompt.
        const char* handed = "";
    } cases[] = {
        {"kestrel", "cats", "http://kestrel.example/Kestrel/searchmob.php?s=cats", ""},
        {"kestrel", "two words", "http://kestrel.example/Kestrel/searchmob.php?s=two%20words", ""},
        {"kestrel", "example.com", "http://example.com", ""},
        {"kestrel", "words/path", "http://words/path", ""},
        {"kestrel", "localhost:8080/x", "http://localhost:8080/x", ""},
        {"kestrel", "https://a.b/page", "https://a.b/page", ""},
        {"kestrel", "http://a.b/clip.MP4", "http://a.b/clip.MP4", ""},
        {"kestrel", "http://a.b/subs.srt", "http://a.b/subs.srt", ""},
        {"kestrel", "http://a.b/film.mkv", "", "HD Video Found"},
        {"marlin", "http://a.b/film.MKV", "", "HD Video Found"},
        {"marlin", "http://a.b/clip.MP4", "", "Video Found", true},
        {"marlin", "a.b/clip.m4v", "", "Video Found", true},
        {"marlin", "http://a.b/subs.srt", "", "Subtitles Found"},
        {"marlin", "http://a.b/page.html", "http://a.b/page.html", ""},
        {"kestrel", "ftp://a.b/file", "ftp://a.b/file", "", false, "ftp://a.b/file"},
        // Scripts, inline data and local files are neither loaded nor handed on (a text with
        // neither "." nor "/" is a search, whatever it looks like).
        {"kestrel", "javascript:alert(1)",
         "http://kestrel.example/Kestrel/searchmob.php?s=javascript%3Aalert%281%29", ""},
        {"kestrel", "javascript:document.cookie", "", ""},
        {"kestrel", "data:text/html,<b>x</b>", "", ""},
        {"kestrel", "file:///etc/passwd", "", ""},
        // Not an address even with the prefix.
        {"kestrel", "a b.com", "", ""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(std::string(k.edition) + " " + k.typed);
        start(k.edition);
        // The list belongs to the fixture and survives the restart, so the previous row's entry
        // has to go. Loads made during start-up are cleared for the same reason.
        opened.clear();
        current().loads.clear();
        enter(k.typed);
        EXPECT_EQ(lastLoad(current()), k.loaded);
        auto alert = front();
        if (*k.prompt) {
            ASSERT_TRUE(alert);
            EXPECT_EQ(alert->title(), k.prompt);
            EXPECT_EQ(alert->buttonIndex("Stream") >= 0, k.stream);
            // Compared with the address bar and not with the typed text, so the row typed without
            // a scheme passes in whichever form the controller settles on.
            EXPECT_EQ(c->playback.vidUrl.get(), c->browser.addressBar->text());
        } else {
            // The streamed part is evaluated only when the check fails, that is when alert is not
            // null, so the title is not read through a null pointer.
            EXPECT_FALSE(alert) << alert->title();
        }
        EXPECT_EQ(opened.empty() ? "" : opened.front(), k.handed);
        // Alerts live in the shared window, not in the run, so one left open could be taken for
        // the next row's prompt.
        dismissAlerts();
        run.reset();
    }
}

TEST_F(Browser, TabsOpenSwitchAndCloseAsTheStripShows) {
    start("kestrel");
    ASSERT_EQ(c->browser.webViewArray.size(), 1u);
    // newTab opens whatever newTabUrl holds and then resets it to the home page, so the address
    // has to be set again before each call. One tab from start-up and three new ones make four,
    // with the last at index 3 current.
    for (const char* address : {"http://one.test/", "http://two.test/", "http://three.test/"}) {
        c->browser.newTabUrl = address;
        c->newTab();
    }
    ASSERT_EQ(c->browser.webViewArray.size(), 4u);
    EXPECT_EQ(c->browser.currentTab, 3);
    EXPECT_EQ(lastLoad(page(3)), "http://three.test/");
    EXPECT_EQ(c->browser.newTabUrl, c->browser.homePage) << "the next tab starts from home";
    // Switching to tab 2, then closing it: the first tab becomes current, tags renumbered.
    c->switchTab(2);
    EXPECT_EQ(c->browser.currentTab, 2);
    EXPECT_EQ(c->browser.addressBar->text(), "http://two.test/");
    EXPECT_FALSE(c->browser.webViewArray[2]->hidden());
    EXPECT_TRUE(c->browser.webViewArray[3]->hidden());
    // Taken before the close, because afterwards index 2 belongs to the tab that was at index 3.
    auto closing = c->browser.webViewArray[2];
    c->closeTabVoid();
    ASSERT_EQ(c->browser.webViewArray.size(), 3u);
    EXPECT_EQ(c->browser.currentTab, 0);
    EXPECT_EQ(c->browser.webView, c->browser.webViewArray[0]);
    EXPECT_EQ(closing->superview(), nullptr);
    // Tags must equal positions in both the views and the strip's buttons. After the close the
    // former tab 3 has to carry tag 2, or a button would point at the wrong page.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(c->browser.webViewArray[static_cast<size_t>(i)]->tag(), i);
        EXPECT_EQ(c->tabButtons()[static_cast<size_t>(i)]->tag, i);
    }
    // A background tab: current tab and address bar unchanged, dimmer button at the end.
    const std::string before = c->browser.addressBar->text();
    // This flag holds for one newTab call, which clears it again, as checked below.
    c->browser.backgroundOpen = true;
    c->browser.newTabUrl = "http://background.test/";
    c->newTab();
    EXPECT_EQ(c->browser.currentTab, 0);
    EXPECT_EQ(c->browser.addressBar->text(), before);
    // Three tabs were left, so the new one is at index 3. It loads at once although its view is
    // not placed on screen.
    EXPECT_EQ(lastLoad(page(3)), "http://background.test/");
    EXPECT_EQ(c->browser.webViewArray[3]->superview(), nullptr);
    auto buttons = c->tabButtons();
    ASSERT_EQ(buttons.size(), 4u);
    EXPECT_LT(buttons[3]->backgroundAlpha, buttons[0]->backgroundAlpha);
    EXPECT_FALSE(c->browser.backgroundOpen);
    // Closing all leaves one tab on newTabUrl.
    c->browser.newTabUrl = "http://after.test/";
    c->closeAllTabs();
    ASSERT_EQ(c->browser.webViewArray.size(), 1u);
    EXPECT_EQ(c->tabButtons().size(), 1u);
    EXPECT_EQ(lastLoad(current()), "http://after.test/");
    // The last tab is never closed: the address bar shows the start page, the button "Go To".
    c->closeTabVoid();
    EXPECT_EQ(c->browser.webViewArray.size(), 1u);
    EXPECT_EQ(c->browser.addressBar->text(), c->historyPageAddress());
    EXPECT_EQ(c->browser.addressButton->title(), "Go To");
}

TEST_F(Browser, TabTitlesAreCutAndUntitledPagesShowTheirAddress) {
    start("kestrel");
    enter("http://long.test/");
    current().pageTitle = std::string(70, 'T');
    // scriptResults are the answers the double gives to scripts, in order. The 70 characters are
    // cut to 60 for the button.
    current().scriptResults = {std::string(70, 'T')};
    c->setTabName(0);
    EXPECT_EQ(tabTitles().at(0), std::string(60, 'T'));
    // pageTitle still holds the 70 characters, yet the address appears: an empty answer from the
    // script decides.
    current().scriptResults = {""};
    c->setTabName(0);
    EXPECT_EQ(tabTitles().at(0), "http://long.test/");
    // Out of range: ignored.
    c->setTabName(7);
    c->startTabLoading(-1);
}

// navigate() returns whether the page may go on by itself. False means that the controller took
// the request over, whether by loading the address itself, as for a tapped link, or by carrying
// out a command.
TEST_F(Browser, NavigationRequestsByKind) {
    start("kestrel");
    enter("http://site.test/");
    web::TestWebView& p = current();
    // Entering the address already caused a load; clearing it makes lastLoad() report only what
    // the navigation below does.
    p.loads.clear();
    // A tapped link is not loaded by the page: it goes through the address bar.
    EXPECT_FALSE(p.navigate("http://site.test/next", NavigationType::LinkClicked));
    EXPECT_EQ(c->browser.addressBar->text(), "http://site.test/next");
    EXPECT_EQ(lastLoad(p), "http://site.test/next");
    // A form and a step back go ahead, and the address bar follows.
    EXPECT_TRUE(p.navigate("http://site.test/form?q=1", NavigationType::FormSubmitted));
    EXPECT_EQ(c->browser.addressBar->text(), "http://site.test/form?q=1");
    EXPECT_TRUE(p.navigate("http://site.test/", NavigationType::BackForward));
    EXPECT_EQ(c->browser.addressBar->text(), "http://site.test/");
    // Anything else goes ahead without touching the address bar.
    EXPECT_TRUE(p.navigate("http://ads.test/frame", NavigationType::Other));
    EXPECT_EQ(c->browser.addressBar->text(), "http://site.test/");
    // A pop-up opener's address loses its last five characters.
    p.loads.clear();
    EXPECT_FALSE(p.navigate("http://site.test/watch/open", NavigationType::LinkClicked));
    EXPECT_EQ(lastLoad(p), "http://site.test/watch");
    // A command link is carried out and the page stays.
    p.loads.clear();
    EXPECT_FALSE(p.navigate("clearhist://now", NavigationType::LinkClicked));
    EXPECT_TRUE(p.loads.empty());
    ASSERT_TRUE(front());
    EXPECT_EQ(front()->title(), "History Cleared");
}

TEST_F(Browser, TappedMediaLinkInThePlayerEditionIsOffered) {
    start("marlin");
    enter("http://site.test/");
    current().loads.clear();
    // A tapped link goes through the address bar, so marlin's media rule applies to it just as to
    // typed text: a prompt appears and nothing is loaded.
    EXPECT_FALSE(current().navigate("http://site.test/clip.mp4", NavigationType::LinkClicked));
    EXPECT_TRUE(current().loads.empty());
    ASSERT_TRUE(front());
    EXPECT_EQ(front()->title(), "Video Found");
    EXPECT_EQ(c->playback.vidUrl.get(), "http://site.test/clip.mp4");
}

// Answers are read by line, and the address is on the third one. An rtmpe address does not count
// as found, and neither does the fourth row, whose missing final newline leaves only three lines.
TEST_F(Browser, CompanionMediaCheckAnswers) {
    struct Case {
        const char* answer;
        bool found;
    } cases[] = {
        {"HTTP/1.1 200\nServer: x\nContent-Location: http://media.test/v.mp4\nend\n", true},
        {"HTTP/1.1 200\nServer: x\n\nend\n", false},
        {"HTTP/1.1 200\nServer: x\nContent-Location: rtmpe://media.test/v\nend\n", false},
        {"HTTP/1.1 200\nServer: x\nContent-Location: http://media.test/v.mp4", false},
        {"", false},
    };
    start("kestrel");
    for (const auto& k : cases) {
        SCOPED_TRACE(k.answer);
        // Set to true beforehand, so a false afterwards shows that the answer cleared it and not
        // that it was left alone.
        c->browser.videoFound = true;
        c->companionAnswered("vidUrlCheck", k.answer);
        EXPECT_EQ(c->browser.videoFound.load(), k.found);
        bool mediaButton = false;
        // Looks through the whole toolbar, since the button's presence has to follow the flag in
        // both directions: a row without media must remove the one added before.
        for (auto& item : c->browser.toolbar->items())
            mediaButton |= item.title == "Media";
        EXPECT_EQ(mediaButton, k.found);
    }
    // Asked by the user: an encrypted stream, nothing, or an offer.
    c->companionAnswered("vidUrlRequest", "a\nb\nContent-Location: rtmpe://x/y\nd\n");
    ASSERT_TRUE(front());
    EXPECT_EQ(front()->title(),
              "This site contains encrypted video - this cannot be played at this time.");
    dismissAlerts();
    c->companionAnswered("vidUrlRequest", "a\nb\n\nd\n");
    ASSERT_TRUE(front());
    EXPECT_EQ(front()->title(), "No media found!");
    dismissAlerts();
    c->companionAnswered("vidUrlRequest", "a\nb\nContent-Location: http://m.test/v.mp4\nd\n");
    ASSERT_TRUE(front());
    EXPECT_EQ(front()->title(), "Media Found");
    EXPECT_EQ(c->playback.vidUrl.get(), "http://m.test/v.mp4");
}

TEST_F(Browser, MediaFoundOffersDownloadOnlyForWebAddresses) {
    start("kestrel");
    struct Case {
        const char* address;
        std::vector<std::string> buttons;
    } cases[] = {
        {"http://m.test/v.mp4", {"Play", "Download", "Cancel"}},
        {"https://m.test/v.mp4", {"Play", "Download", "Cancel"}},
        {"rtsp://m.test/v", {"Play", "Cancel"}},
    };
    for (const auto& k : cases) {
        c->playback.vidUrl = k.address;
        // prepareVideo takes no argument; it offers whatever vidUrl holds, so the address is
        // stored first.
        c->prepareVideo();
        auto alert = front();
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title(), "Media Found");
        EXPECT_EQ(alert->message(), k.address);
        EXPECT_EQ(alert->buttons(), k.buttons);
        // "Cancel" starts nothing.
        alert->dismissWithButtonIndex(alert->buttonIndex("Cancel"));
        EXPECT_FALSE(c->playback.playing);
    }
}

TEST_F(Browser, PageScriptFindsMediaUnlessThePageSaysNo) {
    start("kestrel");
    enter("http://site.test/");
    // The page says its media does not play as on a phone: nothing more.
    current().scriptResults = {"", "false"};
    c->requestVideo();
    EXPECT_FALSE(front());
    // It does, and names it.
    current().scripts.clear();
    current().scriptResults = {"", "true", "http://site.test/v.mp4"};
    c->requestVideo();
    ASSERT_TRUE(front());
    EXPECT_EQ(front()->title(), "Media Found");
    EXPECT_EQ(current().scripts.at(1), "playAsiPhone();");
    EXPECT_EQ(current().scripts.at(2), "getKestrelLink();");
    dismissAlerts();
    // In desktop mode the phone test is skipped.
    c->browser.desktopMode = true;
    current().scripts.clear();
    current().scriptResults = {"", "http://site.test/w.mp4"};
    c->requestVideo();
    // One script fewer than before, so the link is the second answer here and getKestrelLink() the
    // second script.
    ASSERT_EQ(current().scripts.size(), 2u);
    EXPECT_EQ(current().scripts.at(1), "getKestrelLink();");
    EXPECT_EQ(c->playback.vidUrl.get(), "http://site.test/w.mp4");
}

TEST_F(Browser, PageScriptIsKeptOnlyWhenItsDigestMatches) {
    start("kestrel");
    const std::string script = "function getKestrelLink(){return '';}";
    // A copy is changed, so the controller sees a new digest only after setShared puts the copy in
    // place; this is why the call is repeated below.
    Config config = Config::shared();
    // SHA-256 of the script above.
    config.pageScriptDigest = "0000";
    Config::setShared(config);
    c->pageScriptArrived(script);
    EXPECT_EQ(c->browser.javascript, "");
    // printf '%s' adds no newline, which would change the digest. The script stands in double
    // quotes for the shell, so its own single quotes survive; it must not contain double quotes or
    // dollar signs.
    FILE* p = popen(("printf '%s' \"" + script + "\" | sha256sum").c_str(), "r");
    ASSERT_TRUE(p);
    // Room for 64 hex digits and the closing zero. Reading exactly 64 bytes leaves out the file
    // name column that sha256sum prints after them.
    char digest[65] = {};
    ASSERT_EQ(fread(digest, 1, 64, p), 64u);
    pclose(p);
    config.pageScriptDigest = digest;
    Config::setShared(config);
    c->pageScriptArrived(script);
    EXPECT_EQ(c->browser.javascript, script);
}

TEST_F(Browser, FinishedPagesEnterTheHistoryUnlessPrivate) {
    start("kestrel");
    // Reads the history afresh on each call. Home page rows are let through on purpose, so that
    // recording the home page would raise the count and fail the last check.
    auto rows = [&] {
        std::vector<CustomURL> out;
        for (auto& row : run->delegate.readHistory(""))
            if (row.url.starts_with("http://history.test/") || row.url == c->browser.homePage)
                out.push_back(row);
        return out;
    };
    enter("http://history.test/a");
    current().pageTitle = "A";
    current().scriptResults = {"", "A", "A"};
    // Entering an address only asks the double to load. start() and finish() play the page's own
    // reports, and the history entry is checked after the finish.
    current().start();
    current().finish();
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_EQ(rows()[0].url, "http://history.test/a");
    EXPECT_FALSE(current().snapshots.empty()) << "a picture of the page was taken";
    c->togglePrivate();
    enter("http://history.test/b");
    current().start();
    current().finish();
    EXPECT_EQ(rows().size(), 1u) << "private mode records nothing new";
    // Private mode is switched off again first; otherwise the missing home page entry could be due
    // to it.
    c->togglePrivate();
    // The home page is never recorded.
    c->goHome();
    current().start();
    current().finish();
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(Browser, OneStartAndOneFinishPerNavigationAndFailuresAlert) {
    start("kestrel");
    enter("http://frames.test/");
    int finishes = 0;
    auto& p = current();
    auto finish = p.onFinish;
    // Wraps the controller's handler to count the reports and passes each on, so the controller
    // still reacts as usual.
    p.onFinish = [&](web::WebView& v) {
        ++finishes;
        finish(v);
    };
    p.start();
    EXPECT_EQ(c->browser.webView->loadingCount(), 1);
    p.finish();
    // The second finish comes without a start, as from a frame. The tab must still count as
    // finished afterwards.
    p.finish();
    EXPECT_EQ(finishes, 2) << "the view reports both";
    EXPECT_TRUE(c->browser.webView->finished());
    // A cancelled load says nothing; any other failure alerts.
    enter("http://fails.test/");
    p.start();
    p.fail(web::LoadError::Cancelled, "cancelled");
    EXPECT_FALSE(front());
    // The address is entered again so that the second failure belongs to a new load.
    enter("http://fails.test/");
    p.start();
    p.fail(web::LoadError::Network, "no route");
    ASSERT_TRUE(front());
    EXPECT_EQ(front()->title(), "Connection Error!");
    EXPECT_EQ(front()->message(), "Error loading data: no route");
}

// The indicator shows from 0.02 inclusive up to 0.85 exclusive. The rows on both sides of each
// limit, 0.01 and 0.02, 0.84 and 0.85, pin down which end belongs to the range.
TEST_F(Browser, ProgressIndicatorShowsOnlyWithinItsRange) {
    start("kestrel");
    struct Case {
        double p;
        bool shown;
    } cases[] = {{0, false},   {0.01, false}, {0.02, true}, {0.5, true},
                 {0.84, true}, {0.85, false}, {1, false}};
    for (const auto& k : cases) {
        c->loadProgress(*c->browser.webView, k.p);
        EXPECT_EQ(!c->browser.webProgress->hidden(), k.shown) << k.p;
    }
}

TEST_F(Browser, DesktopModeReopensTheAddressInOneTabWithItsUserAgent) {
    start("kestrel");
    for (const char* a : {"http://one.test/", "http://two.test/"}) {
        c->browser.newTabUrl = a;
        c->newTab();
    }
    // Typed into the last of three tabs. The toggle closes them and carries only this current
    // address over into the one that remains.
    enter("http://now.test/");
    c->toggleDesktop();
    ASSERT_EQ(c->browser.webViewArray.size(), 1u);
    EXPECT_EQ(lastLoad(current()), "http://now.test/");
    EXPECT_NE(current().userAgent().find("Firefox"), std::string::npos);
    // The user agent is also written to the stored defaults, not just to the open page.
    EXPECT_NE(
        platform::UserDefaults::standard().stringForKey("UserAgent").value_or("").find("Firefox"),
        std::string::npos);
    c->toggleDesktop();
    EXPECT_NE(current().userAgent().find("iPhone"), std::string::npos);
}

TEST_F(Browser, HeldPressOnALinkOpensTheLinkMenu) {
    start("kestrel");
    enter("http://site.test/");
    auto& window = ui::Window::shared();
    // The view has to be in the window before touches are sent, and the handler is checked first
    // because calling an empty std::function throws.
    window.addSubview(c->view());
    ASSERT_TRUE(window.onTouchEvent);
    const ui::Rect holder = c->browser.webViewHolder->frame();
    // A point 50 to the right and 20 below the holder's corner. The browser view's own offset is
    // added because touches are given in window coordinates.
    const ui::Point at{holder.x() + 50, holder.y() + 20 + c->browser.browserView->frame().y()};
    auto hold = [&](double seconds) {
        current().scripts.clear();
        current().scriptResults = {"480", "", "http://site.test/linked"};
        window.onTouchEvent(ui::TouchEvent{ui::TouchPhase::Began, at, 0});
        // Running the loop between the two touches gives a timer the chance to fire while the
        // finger is still down.
        platform::RunLoop::main().runFor(seconds);
        window.onTouchEvent(ui::TouchEvent{ui::TouchPhase::Ended, at, seconds});
    };
    // The limit for a held press lies between these two durations: 0.25 seconds opens no menu, 0.6
    // seconds does.
    hold(0.25);
    EXPECT_FALSE(window.frontMenu());
    hold(0.6);
    auto menu = window.frontMenu();
    ASSERT_TRUE(menu);
    EXPECT_EQ(menu->title(), "http://site.test/linked");
    EXPECT_EQ(menu->items(),
              (std::vector<std::string>{"Open in New Tab", "Open in Background Tab", "Open Link"}));
    // rfind with start position 0 can match only at the beginning, so this checks that the last
    // script starts with this call whatever its coordinates are.
    EXPECT_EQ(current().scripts.back().rfind("MyAppGetHTMLElementsAtPoint(", 0), 0u);
    // "Open in Background Tab" adds a tab and keeps the current one.
    menu->select(1);
    ASSERT_EQ(c->browser.webViewArray.size(), 2u);
    EXPECT_EQ(c->browser.currentTab, 0);
    EXPECT_EQ(lastLoad(page(1)), "http://site.test/linked");
}

} // namespace
} // namespace kestrel::test
