#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "AppTestSupport.h"
#include "app/BrowseriPadViewController.h"
#include "platform/Folders.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/net/CookieStore.h"

using kestrel::CustomURL;
namespace fs = std::filesystem;
using platform::RunLoop;

namespace {

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

class Launch : public ::testing::Test {
protected:
    void SetUp() override {
        home = kestrel::test::makeTempDir("launch");
        // A bundle of our own: start-up unpacks the web pages into it.
        bundle = home + "-bundle";
        fs::copy(kestrel::test::bundleDir(), bundle, fs::copy_options::recursive);
        fs::remove(bundle + "/index.html");
    }
    void TearDown() override {
        fs::remove_all(home);
        fs::remove_all(bundle);
    }

    std::unique_ptr<kestrel::test::AppRun> start(const std::string& edition,
                                                 platform::DeviceKind kind = platform::DeviceKind::Phone) {
        auto run = std::make_unique<kestrel::test::AppRun>(home, edition, kind, bundle);
        EXPECT_TRUE(run->app.finishLaunching());
        auto* d = &run->delegate;
        EXPECT_TRUE(RunLoop::main().runUntil(
            [&] { return fs::exists(bundle + "/index.html") && d->viewController; }, 10));
        return run;
    }

    std::string home, bundle;
};

} // namespace

TEST_F(Launch, SequenceLogsItsStepsInOrder) {
    platform::LogCapture log;
    auto run = start("marlin");
    auto lines = log.lines();
    auto at = [&](const std::string& text) {
        return std::find(lines.begin(), lines.end(), text) - lines.begin();
    };
    EXPECT_LT(at("launched!"), at("started"));
    EXPECT_LT(at("started"), at("launched2!"));
    EXPECT_LT(at("launched2!"), at("added table!!"));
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
        EXPECT_EQ(readAll(run->docs() + "/Welcome To Marlin"), readAll(bundle + "/Welcome To Marlin"));
        EXPECT_TRUE(platform::isExcludedFromBackup(run->docs() + "/Welcome To Marlin"));
        EXPECT_TRUE(fs::exists(run->privateDocs() + "/Welcome To Marlin.json"));
        EXPECT_TRUE(log.contains("result: 1"));
        EXPECT_FALSE(fs::exists(run->docs() + "/Welcome.m4v"));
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
        fs::remove_all(home);
        fs::create_directories(home);
        fs::remove(bundle + "/index.html");
        auto run = start(c.edition);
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
            // The library shows a smaller MP4 as one still being written, never to be played.
            if (name.ends_with(".mp4"))
                EXPECT_GE(fs::file_size(run->docs() + "/" + name), 102400u) << name;
        }
        run->app.terminate();
    }
}

TEST_F(Launch, UserChangedWelcomeM4vSurvivesASecondLaunch) {
    { auto run = start("vexmoor"); }
    std::ofstream(home + "/Documents/Welcome.m4v", std::ios::trunc) << "mine";
    auto run = start("vexmoor");
    EXPECT_EQ(readAll(run->docs() + "/Welcome.m4v"), "mine");
}

TEST_F(Launch, PrivateBrowsingStartsWithEmptyHistory) {
    {
        auto run = start("kestrel.hide");
        run->delegate.insertHistory(CustomURL("http://example.com/secret", "s", 1));
        run->delegate.insertBookmark(CustomURL("http://example.com/kept", "k", 1));
        ASSERT_EQ(run->delegate.readHistory("").size(), 1u);
    }
    platform::net::Cookie cookie;
    cookie.name = "session";
    cookie.value = "secret";
    cookie.domain = "example.com";
    cookie.path = "/";
    platform::net::CookieStore::shared().setCookie(cookie);
    ASSERT_FALSE(platform::net::CookieStore::shared().cookies().empty());
    auto run = start("kestrel.hide");
    EXPECT_TRUE(run->delegate.readHistory("").empty());
    EXPECT_TRUE(platform::net::CookieStore::shared().cookies().empty());
    EXPECT_EQ(run->delegate.readBookmarks().size(), 1u);
}

TEST_F(Launch, ABlockedPrivateFolderStopsStartUpInAnOrderlyWay) {
    fs::create_directories(home + "/Library");
    std::ofstream(home + "/Library/Private Documents") << "in the way";
    platform::LogCapture log;
    kestrel::test::AppRun run(home, "marlin", platform::DeviceKind::Phone, bundle);
    run.app.finishLaunching();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return log.contains("start-up stopped"); }, 5));
    EXPECT_TRUE(log.contains(".data exists, and is a file"));
    EXPECT_TRUE(run.delegate.viewController != nullptr);
    EXPECT_FALSE(fs::exists(run.docs() + "/Welcome To Marlin"));
}

TEST_F(Launch, OlderEntryPointStoresTheMendedAddress) {
    auto run = start("marlin");
    struct Case {
        std::string given, stored;
    } cases[] = {
        {"marlin://http//example.com/video.mp4", "http://example.com/video.mp4"},
        {"marlin://https//example.com/a?b=c", "https://example.com/a?b=c"},
        {"marlin://example.com/x", "example.com/x"},
        {"file:///tmp/clip.mkv", "/tmp/clip.mkv"},
    };
    for (const auto& c : cases) {
        platform::LogCapture log;
        EXPECT_TRUE(run->app.openURL(c.given));
        platform::JsonUserDefaults stored(home + "/Library/Preferences/prefs.json");
        EXPECT_EQ(stored.stringForKey("url").value_or(""), c.stored) << c.given;
        EXPECT_TRUE(log.contains("URL: " + c.given));
        EXPECT_TRUE(log.contains("DB cant handle URL"));
        EXPECT_TRUE(log.contains("OPENED FROM URL A"));
    }
    platform::LogCapture log;
    EXPECT_FALSE(run->app.openURL(""));
    EXPECT_TRUE(log.contains("No url so continuing"));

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
    EXPECT_TRUE(run->app.openURL("file:///Inbox/movie%20one.mkv", "com.other.app", ""));
    EXPECT_TRUE(log.contains("OPENED FROM URL B"));
    EXPECT_TRUE(log.contains("file: movie one.mkv"));
    EXPECT_EQ(readAll(run->docs() + "/movie one.mkv"), "new");
    // A name already taken stays in the inbox, so the inbox stays too.
    EXPECT_EQ(readAll(inbox + "/Welcome To Marlin"), "clash");
    EXPECT_NE(readAll(run->docs() + "/Welcome To Marlin"), "clash");

    fs::remove(inbox + "/Welcome To Marlin");
    std::ofstream(inbox + "/second.mp4") << "2";
    EXPECT_TRUE(run->app.openURL("file:///Inbox/second.mp4", "", ""));
    EXPECT_TRUE(fs::exists(run->docs() + "/second.mp4"));
    EXPECT_FALSE(fs::exists(inbox));
}

TEST_F(Launch, LifecycleNotificationsAreLogged) {
    auto run = start("mp3");
    platform::LogCapture log;
    run->app.enterBackground();
    run->app.enterForeground();
    EXPECT_TRUE(log.contains("app will enter foreground"));
    EXPECT_TRUE(log.contains("app did become active"));
    run->delegate.setSeekTo("12.5abc");
    EXPECT_FLOAT_EQ(run->delegate.getSeekTo(), 12.5f);
    EXPECT_TRUE(log.contains("SEEKTO 12.5abc"));
}
