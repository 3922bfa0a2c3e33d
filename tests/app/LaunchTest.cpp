/*
 * Runs complete launches in a temporary home and checks what they leave behind: log lines, copied
 * files, stored preferences and the state of the view controller. Part of the launch is queued on
 * the main run loop, so start() calls finishLaunching() and then turns that loop until the web
 * pages are unpacked and the controller exists. Launches on the same home see each other's files
 * and preferences, which lets a test act out a second start. Dropping an AppRun without calling
 * terminate() stands for a process that was killed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "AppTestSupport.h"
#include "controller/BrowseriPadViewController.h"
#include "platform/AudioQueue.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/display/Display.h"
#include "platform/net/CookieStore.h"
#include "platform/ui/Alert.h"
#include "player/APlayer.h"
#include "player/Player.h"

using kestrel::CustomURL;
namespace fs = std::filesystem;
using platform::RunLoop;

namespace {

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so a missing file compares like an empty one.
std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        home = kestrel::test::makeTempDir("launch");
        // A bundle of our own, without the pages start-up unpacks (into the cache folder,
        // never into the bundle, which is read-only once installed).
        bundle = home + "-bundle";
        fs::copy(kestrel::test::bundleDir(), bundle, fs::copy_options::recursive);
        fs::remove_all(bundle + "/web");
        // Taken after the web folder is removed, so anything a launch adds to the bundle shows up
        // as a difference from this list.
        bundleFiles = filesBelow(bundle);
    }
    // Sorted because directory order is unspecified and two listings are compared directly. Names
    // alone are listed, so changed contents would not show.
    static std::vector<std::string> filesBelow(const std::string& folder) {
        std::vector<std::string> files;
        for (auto& e : fs::recursive_directory_iterator(folder))
            files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        return files;
    }
    // The bundle lies beside the home and not inside it, so tests can wipe the home between
    // launches and keep the bundle. Both have to be removed here.
    void TearDown() override {
        fs::remove_all(home);
        fs::remove_all(bundle);
    }

    // Launches an edition on the fixture's home and returns once its start-up work has progressed
    // far enough to test. The checks use EXPECT because ASSERT cannot be used in a function that
    // returns a value.
    std::unique_ptr<kestrel::test::AppRun>
    start(const std::string& edition, platform::DeviceKind kind = platform::DeviceKind::Phone) {
        auto run = std::make_unique<kestrel::test::AppRun>(home, edition, kind, bundle);
        EXPECT_TRUE(run->app.finishLaunching());
        auto* d = &run->delegate;
        const std::string pages = home + "/Library/Caches/WebRoot/web/index.html";
        EXPECT_TRUE(
            RunLoop::main().runUntil([&] { return fs::exists(pages) && d->viewController; }, 10));
        EXPECT_EQ(filesBelow(bundle), bundleFiles) << "the launch wrote into the bundle";
        return run;
    }

    std::string home, bundle;
    std::vector<std::string> bundleFiles;
};

} // namespace

TEST_F(Launch, SequenceLogsItsStepsInOrder) {
    platform::LogCapture log;
    auto run = start("marlin");
    auto lines = log.lines();
    // Gives the position of the first line equal to the text, or the number of lines when there is
    // none.
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_LT(at("launched!"), at("started"));
    EXPECT_LT(at("started"), at("launched2!"));
    EXPECT_LT(at("launched2!"), at("added table!!"));
    // A line that was not logged has the position lines.size(). This last check proves that "added
    // table!!" was logged, and the chain of comparisons above then proves the same for the earlier
    // lines.
    EXPECT_LT(at("added table!!"), static_cast<long>(lines.size()));
    EXPECT_FALSE(log.contains("app crashed!"));
    EXPECT_EQ(run->delegate.viewController->nibName(), "BrowseriPhone");
    EXPECT_EQ(run->delegate.configDatabasePath, run->privateDocs() + "/Kestrel.db");
    EXPECT_EQ(run->delegate.oldConfigDatabasePath, run->docs() + "/Kestrel.db");
    EXPECT_TRUE(fs::exists(run->delegate.configDatabasePath));
    EXPECT_GE(run->delegate.getProxyNo(), 0);
    EXPECT_LE(run->delegate.getProxyNo(), 9);
    EXPECT_EQ(run->delegate.getSeekTo(), 0.0f);
    EXPECT_TRUE(run->delegate.viewController->view()->isDescendantOf(run->delegate.window.get()));
    // The grid fades in after its first reload.
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] { return run->delegate.viewController->library.videoGrid->alpha() == 1.0; }, 2));
}

TEST_F(Launch, CrashFlagIsLoggedOnlyAfterARunThatDidNotTerminate) {
    {
        // A launch sets RUNNING and terminate() removes it. This run ends without terminate(), so
        // the flag stays in the stored preferences and the next launch takes it as the sign of a
        // crash.
        auto first = start("marlin");
        EXPECT_TRUE(first->defaults.boolForKey("RUNNING"));
        // Killed: no terminate notification.
    }
    {
        platform::LogCapture log;
        auto second = start("marlin");
        EXPECT_TRUE(log.contains("app crashed!"));
        second->app.terminate();
        EXPECT_TRUE(log.contains("app will terminate"));
        // The flag is written through to storage at once.
        platform::JsonUserDefaults stored(home + "/Library/Preferences/prefs.json");
        // Read through a fresh object from the file on disk, so a removal that existed only in the
        // running application's memory would be noticed.
        EXPECT_FALSE(stored.hasKey("RUNNING"));
    }
    platform::LogCapture log;
    auto third = start("marlin");
    EXPECT_FALSE(log.contains("app crashed!"));
}

TEST_F(Launch, FirstRunFilesAreCopiedOnceAndNeverOverwritten) {
    {
        platform::LogCapture log;
        auto run = start("marlin");
        EXPECT_EQ(readAll(run->docs() + "/Welcome To Marlin"),
                  readAll(bundle + "/Welcome To Marlin"));
        EXPECT_TRUE(platform::isExcludedFromBackup(run->docs() + "/Welcome To Marlin"));
        EXPECT_TRUE(fs::exists(run->privateDocs() + "/Welcome To Marlin.json"));
        EXPECT_TRUE(log.contains("result: 1"));
        EXPECT_FALSE(fs::exists(run->docs() + "/Welcome.m4v"));
        // Makes the file differ from the bundle's copy, so that the second launch would visibly
        // undo the change if it copied again.
        std::ofstream(run->docs() + "/Welcome To Marlin", std::ios::trunc) << "changed by the user";
        run->app.terminate();
    }
    auto again = start("marlin");
    EXPECT_EQ(readAll(again->docs() + "/Welcome To Marlin"), "changed by the user");
}

TEST_F(Launch, EachEditionGetsItsOwnWelcome) {
    struct Case {
        std::string edition;
        std::vector<std::string> docs;
        std::vector<std::string> sidecars;
    } cases[] = {
        {"vexmoor", {"Welcome.m4v"}, {"Welcome.m4v.json"}},
        {"znplay", {"Welcome.m4v"}, {"Welcome.m4v.json"}},
        {"marlin.cc", {"Welcome.mp4"}, {"Welcome.m4v.json"}},
        {"mp3", {}, {}},
        {"kestrel", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        // Without a fresh home, the welcome file of the edition before would still be in the
        // documents folder and be counted for this one.
        fs::remove_all(home);
        fs::create_directories(home);
        fs::remove_all(bundle + "/web");
        auto run = start(c.edition);
        // At most one name is expected in each list, so the unspecified directory order does not
        // matter. The private folder also holds the database, so only files ending in .json are
        // gathered there.
        std::vector<std::string> docs, sidecars;
        for (auto& e : fs::directory_iterator(run->docs()))
            if (e.is_regular_file())
                docs.push_back(e.path().filename());
        for (auto& e : fs::directory_iterator(run->privateDocs()))
            if (e.path().extension() == ".json")
                sidecars.push_back(e.path().filename());
        EXPECT_EQ(docs, c.docs);
        EXPECT_EQ(sidecars, c.sidecars);
        for (const auto& name : c.docs) {
            EXPECT_TRUE(platform::isExcludedFromBackup(run->docs() + "/" + name));
            // First-run videos are whole clips, not stubs of a few bytes.
            if (name.ends_with(".mp4")) {
                EXPECT_GE(fs::file_size(run->docs() + "/" + name), 102400u) << name;
            }
        }
        run->app.terminate();
    }
}

TEST_F(Launch, UserChangedWelcomeM4vSurvivesASecondLaunch) {
    { auto run = start("vexmoor"); }
    // The path is spelled out from the home because the first run has already been destroyed.
    std::ofstream(home + "/Documents/Welcome.m4v", std::ios::trunc) << "mine";
    auto run = start("vexmoor");
    EXPECT_EQ(readAll(run->docs() + "/Welcome.m4v"), "mine");
}

TEST_F(Launch, PrivateBrowsingStartsWithEmptyHistory) {
    {
        auto run = start("kestrel.hide");
        run->delegate.insertHistory(CustomURL("http://example.com/secret", "s", 1));
        run->delegate.insertBookmark(CustomURL("http://example.com/kept", "k", 1));
        // History works as usual within a session, so the empty list after the second launch comes
        // from the launch and not from a refusal to record.
        ASSERT_EQ(run->delegate.readHistory("").size(), 1u);
    }
    platform::net::Cookie cookie;
    cookie.name = "session";
    cookie.value = "secret";
    cookie.domain = "example.com";
    cookie.path = "/";
    // The cookie store is shared by the whole process and outlives an AppRun, so the cookie is
    // still there when the second launch begins and has to be cleared by it.
    platform::net::CookieStore::shared().setCookie(cookie);
    ASSERT_FALSE(platform::net::CookieStore::shared().cookies().empty());
    auto run = start("kestrel.hide");
    EXPECT_TRUE(run->delegate.readHistory("").empty());
    EXPECT_TRUE(platform::net::CookieStore::shared().cookies().empty());
    EXPECT_EQ(run->delegate.readBookmarks().size(), 1u);
}

TEST_F(Launch, ABlockedPrivateFolderStopsStartUpInAnOrderlyWay) {
    fs::create_directories(home + "/Library");
    // An ordinary file takes the name of the private folder, so the folder cannot be created.
    std::ofstream(home + "/Library/Private Documents") << "in the way";
    platform::LogCapture log;
    // Built directly and not through start(), which expects the launch to get as far as unpacking
    // the pages.
    kestrel::test::AppRun run(home, "marlin", platform::DeviceKind::Phone, bundle);
    run.app.finishLaunching();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return log.contains("start-up stopped"); }, 5));
    EXPECT_TRUE(log.contains(".data exists, and is a file"));
    EXPECT_TRUE(run.delegate.viewController != nullptr);
    // Start-up must stop before the first-run files are copied, while the controller checked above
    // still exists.
    EXPECT_FALSE(fs::exists(run.docs() + "/Welcome To Marlin"));
}

// Launch work waits on the main loop; an application that goes away first leaves none of it
// to run on a delegate that no longer exists.
TEST_F(Launch, AnApplicationGoneBeforeItsLaunchWorkRanLeavesNothingBehind) {
    for (double ranFor : {0.0, 0.25}) { // before any of it ran, and half-way through it
        SCOPED_TRACE(ranFor);
        auto run = std::make_unique<kestrel::test::AppRun>(home, "marlin",
                                                           platform::DeviceKind::Phone, bundle);
        run->app.finishLaunching();
        // The condition is never true, so the loop runs for the full time given: not at all worth
        // speaking of in the first round, a quarter of a second in the second.
        RunLoop::main().runUntil([] { return false; }, ranFor);
        run.reset();
        // Capturing begins after the application is gone, so the launch's own lines do not count.
        // Launch work still waiting on the loop would run and log during the second that follows.
        platform::LogCapture log;
        RunLoop::main().runUntil([] { return false; }, 1);
        EXPECT_EQ(log.lines(), std::vector<std::string>{});
    }
}

TEST_F(Launch, OlderEntryPointStoresTheMendedAddress) {
    auto run = start("marlin");
    struct Case {
        std::string given, stored;
    } cases[] = {
        {"marlin://http//example.com/video.mp4", "http://example.com/video.mp4"},
        {"marlin://https//example.com/a?b=c", "https://example.com/a?b=c"},
    };
    // The given address has the application's own scheme in front and lacks the colon after "http"
    // or "https". Mending drops the scheme and puts the colon back.
    for (const auto& c : cases) {
        platform::LogCapture log;
        EXPECT_TRUE(run->app.openURL(c.given));
        // Stored under "url", then taken at once by the controller, which becomes active again
        // after the hand-over.
        EXPECT_TRUE(log.contains("file path " + c.stored)) << c.given;
        EXPECT_FALSE(run->defaults.hasKey("url"));
        EXPECT_TRUE(log.contains("URL: " + c.given));
        EXPECT_TRUE(log.contains("DB cant handle URL"));
        EXPECT_TRUE(log.contains("OPENED FROM URL A"));
    }
    platform::LogCapture log;
    EXPECT_FALSE(run->app.openURL(""));
    EXPECT_TRUE(log.contains("No url so continuing"));

    // Called on the delegate directly, without the return to the active state in which the
    // controller takes the address, so the stored value can still be read.
    EXPECT_TRUE(run->delegate.handleDocumentOpenURL("marlin://http//example.org/doc"));
    EXPECT_EQ(run->defaults.stringForKey("url").value_or(""), "http://example.org/doc");
}

TEST_F(Launch, NewerEntryPointMovesInboxIntoDocuments) {
    auto run = start("marlin");
    const std::string inbox = run->docs() + "/Inbox";
    fs::create_directories(inbox);
    std::ofstream(inbox + "/movie one.mkv") << "new";
    std::ofstream(inbox + "/Welcome To Marlin") << "clash";
    platform::LogCapture log;
    // The name arrives percent-encoded and is decoded before use: the log and the moved file both
    // have a space where the address has %20.
    EXPECT_TRUE(run->app.openURL("file:///Inbox/movie%20one.mkv", "com.other.app", ""));
    EXPECT_TRUE(log.contains("OPENED FROM URL B"));
    EXPECT_TRUE(log.contains("file: movie one.mkv"));
    EXPECT_EQ(readAll(run->docs() + "/movie one.mkv"), "new");
    // A name already taken stays in the inbox, so the inbox stays too.
    EXPECT_EQ(readAll(inbox + "/Welcome To Marlin"), "clash");
    EXPECT_NE(readAll(run->docs() + "/Welcome To Marlin"), "clash");

    // With the clashing file gone, the next import leaves the inbox empty, and an empty inbox is
    // removed.
    fs::remove(inbox + "/Welcome To Marlin");
    std::ofstream(inbox + "/second.mp4") << "2";
    EXPECT_TRUE(run->app.openURL("file:///Inbox/second.mp4", "", ""));
    EXPECT_TRUE(fs::exists(run->docs() + "/second.mp4"));
    EXPECT_FALSE(fs::exists(inbox));
}

// A file handed over through either entry point ends up in the library, and the user hears
// of it at once; an address that is neither a file nor a web address is refused aloud.
TEST_F(Launch, HandedOverFilesAreImportedThroughBothEntryPointsAndGarbageIsRefused) {
    auto run = start("marlin");
    auto c = run->delegate.viewController;
    // Lies beside the home, since it stands for another application's folder. TearDown() does not
    // know of it, so the test removes it at the end.
    const std::string outside = home + "-elsewhere";
    fs::create_directories(outside);
    std::ofstream(outside + "/Mail.mp4") << "from mail";
    std::ofstream(outside + "/Second Clip.mkv") << "from another app";
    auto& window = platform::ui::Window::shared();
    // Gives the newest alert as "title: message", or an empty string when there has been none.
    auto lastAlert = [&]() -> std::string {
        return window.alerts().empty()
                   ? std::string()
                   : window.alerts().back()->title() + ": " + window.alerts().back()->message();
    };

    // Older entry point, while in front: imported and reported without a trip to the background.
    EXPECT_TRUE(run->app.openURL("file://" + outside + "/Mail.mp4"));
    EXPECT_EQ(readAll(run->docs() + "/Mail.mp4"), "from mail");
    EXPECT_EQ(lastAlert(), "Imported Video: Imported Mail.mp4 to inbox!");
    EXPECT_FALSE(run->defaults.hasKey("url"));
    EXPECT_NE(std::find(c->library.names.begin(), c->library.names.end(), "Mail.mp4"),
              c->library.names.end());
    EXPECT_TRUE(fs::exists(outside + "/Mail.mp4")) << "the sender keeps its file";

    // Newer entry point: the platform places a copy in the inbox and says where.
    std::string error;
    EXPECT_TRUE(run->app.openDocument(outside + "/Second Clip.mkv", "com.other.app", error))
        << error;
    EXPECT_EQ(readAll(run->docs() + "/Second Clip.mkv"), "from another app");
    EXPECT_FALSE(fs::exists(run->docs() + "/Inbox"));
    // With this entry point the library may be refreshed later from the main loop, so the test
    // waits up to 5 seconds. The older one above is checked at once.
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] {
            return std::find(c->library.names.begin(), c->library.names.end(), "Second Clip.mkv") !=
                   c->library.names.end();
        },
        5));
    EXPECT_FALSE(run->app.openDocument(outside + "/absent.mkv", "com.other.app", error));

    // The four are plain text, the application's own scheme without a web address inside, a file
    // that does not exist, and a scheme that is neither file nor web.
    for (const char* garbage : {"not an address at all", "marlin://example.com/x",
                                "file:///no/such/file.mp4", "javascript:alert(1)"}) {
        SCOPED_TRACE(garbage);
        platform::LogCapture log;
        EXPECT_FALSE(run->app.openURL(garbage));
        EXPECT_FALSE(run->defaults.hasKey("url"));
        // The message quotes the refused text, so an alert left over from the case before cannot
        // satisfy this check.
        EXPECT_EQ(lastAlert(),
                  "Cannot Open: " + std::string(garbage) + " is neither a file nor a web address.");
        EXPECT_TRUE(log.contains("refused handed-over address"));
    }
    fs::remove_all(outside);
}

// Files that arrive while the application is in the background are listed on its return.
TEST_F(Launch, ReturningToTheForegroundRefreshesTheLibrary) {
    auto run = start("marlin");
    auto c = run->delegate.viewController;
    run->app.enterBackground();
    // Written while the application is in the background. The list is checked right after
    // enterForeground(), without turning the run loop, so the refresh must happen within that
    // call.
    std::ofstream(run->docs() + "/Arrived Meanwhile.mkv") << "x";
    // A database's working files left in the documents folder by an earlier version.
    std::ofstream(run->docs() + "/Kestrel.db-wal") << "log";
    std::ofstream(run->docs() + "/Kestrel.db-shm") << "index";
    run->app.enterForeground();
    EXPECT_NE(std::find(c->library.names.begin(), c->library.names.end(), "Arrived Meanwhile.mkv"),
              c->library.names.end());
    for (const char* name : {"Kestrel.db-wal", "Kestrel.db-shm"})
        EXPECT_EQ(std::find(c->library.names.begin(), c->library.names.end(), name),
                  c->library.names.end())
            << name;
}

TEST_F(Launch, LifecycleNotificationsAreLogged) {
    auto run = start("mp3");
    platform::LogCapture log;
    run->app.enterBackground();
    run->app.enterForeground();
    EXPECT_TRUE(log.contains("app will enter foreground"));
    EXPECT_TRUE(log.contains("app did become active"));
    // The number at the start of the text is used and the rest ignored, while the log keeps the
    // text as given.
    run->delegate.setSeekTo("12.5abc");
    EXPECT_FLOAT_EQ(run->delegate.getSeekTo(), 12.5f);
    EXPECT_TRUE(log.contains("SEEKTO 12.5abc"));
}

// Quitting while a video plays: the terminate notification closes the player, and by the
// time it returns no player thread (decode or sound) is left to outlive the main loop.
// Also run under the address and thread sanitizers.
TEST_F(Launch, QuitDuringPlaybackStopsThePlayersAndTheirThreadsFirst) {
    // A null sound backend and no display let playback run on machines without either. Both must
    // be chosen before the player is created.
    platform::AudioQueue::setBackend("null");
    platform::Display::setShared(platform::Display::make("none"));
    for (bool atTheEnd : {false, true}) {
        SCOPED_TRACE(atTheEnd ? "quit as the clip ends" : "quit in the middle");
        fs::remove_all(home);
        fs::create_directories(home);
        auto run = start("marlin");
        auto c = run->delegate.viewController;
        c->playback.vidUrl = run->docs() + "/Welcome To Marlin";
        c->library.intSwitch->setOn(false);
        c->playVideo();
        ASSERT_TRUE(c->playback.player);
        // A weak pointer watches the player without keeping it alive. A shared pointer held here
        // would make the expired() check below fail however well terminate() did its work.
        std::weak_ptr<Player> player = c->playback.player;
        ASSERT_TRUE(RunLoop::main().runUntil(
            [&] {
                // The lock lasts for one call of the condition, so the test holds no reference
                // once the wait is over. One round waits for progress to be reported at least
                // twice, the other only for the file to be opened.
                auto p = player.lock();
                return p && (atTheEnd ? c->playback.progressNum >= 2 : p->opened());
            },
            10));
        platform::LogCapture log;
        run->app.terminate();
        // Checked right after terminate() returns, without turning the run loop, so the player
        // must be released within that call and not by work queued for later.
        EXPECT_TRUE(player.expired()) << "the player (and so its thread) outlived terminate";
        EXPECT_FALSE(c->playback.player);
        EXPECT_FALSE(c->playback.aplayer);
        EXPECT_FALSE(c->playback.internalPlayer) << "the library's background video is stopped too";
        EXPECT_FALSE(log.contains("did not stop"));
        EXPECT_TRUE(log.contains("app will terminate"));
        platform::JsonUserDefaults stored(home + "/Library/Preferences/prefs.json");
        // Closing the player must not keep the rest of the shutdown from happening: RUNNING is
        // removed from storage here too, so the next launch reports no crash.
        EXPECT_FALSE(stored.hasKey("RUNNING"));
    }
}
