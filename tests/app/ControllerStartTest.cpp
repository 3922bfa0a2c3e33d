/*
 * Starts the browser controller under different edition names and checks what its labels, buttons,
 * defaults and orientation answers look like afterwards. Each test builds an AppRun over a
 * temporary home, changes defaults or configuration if it needs to, and then calls load, which
 * makes the controller and its view. Work that finishes later is reached by turning the main run
 * loop. A small loopback server stands in for the companion where a real answer is wanted. Runs
 * within one test share the home, so defaults stored by one are there for the next.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "AppTestSupport.h"
#include "controller/BrowseriPadViewController.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

namespace fs = std::filesystem;
using platform::Orientation;
using platform::RunLoop;

namespace {

// Answers every request on a loopback port with one fixed body, and remembers the paths.
class TinyServer {
public:
    // The port is left at 0, so the system picks a free one and getsockname reads it back.
    // Listening starts before the thread does, so base() is usable as soon as the constructor
    // returns.
    explicit TinyServer(std::string body) : body_(std::move(body)) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        ::listen(fd_, 8);
        thread_ = std::thread([this] { serve(); });
    }
    // The thread reads the members through this, so it has to be joined before they are destroyed.
    // serve returns when accept gives a negative value.
    ~TinyServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
    int requests() const { return requests_; }

private:
    // Takes one connection at a time. A single read of up to 4096 bytes is made and its content
    // ignored, so the path asked for makes no difference to the reply.
    void serve() {
        while (!stop_) {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            char buf[4096];
            ::recv(c, buf, sizeof buf, 0);
            // Counted before the reply goes out, so a client that has its answer is already
            // included in requests().
            ++requests_;
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                                std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" +
                                body_;
            ::send(c, reply.data(), reply.size(), 0);
            ::close(c);
        }
    }
    std::string body_;
    int fd_ = -1;
    int port_ = 0;
    // Atomic because the test's thread sets or reads these while the server's thread is running.
    std::atomic<bool> stop_{false};
    std::atomic<int> requests_{0};
    std::thread thread_;
};

// Gives each test its own home and removes it at the end. The AppRun objects are locals of the
// test body, so they are gone before TearDown deletes the folder.
class ControllerStart : public ::testing::Test {
protected:
    void SetUp() override { home = kestrel::test::makeTempDir("ctl"); }
    void TearDown() override { fs::remove_all(home); }

    kestrel::BrowseriPadViewController& load(kestrel::test::AppRun& run,
                                             const std::string& base = "") {
        // The AppRun constructor installs the plain test configuration, so another base address
        // can only be set after it, and must be set before the controller is made.
        if (!base.empty()) {
            auto c = kestrel::test::testConfig();
            c.companionBaseAddress = base;
            kestrel::Config::setShared(c);
        }
        bool tablet = run.device.kind() == platform::DeviceKind::Tablet;
        run.delegate.viewController = std::make_shared<kestrel::BrowseriPadViewController>(
            tablet ? "BrowseriPad" : "BrowseriPhone");
        // The result is dropped: the call is there to have the view built, since the tests look at
        // its parts straight away. The reference returned below is valid only while the delegate
        // keeps this controller.
        run.delegate.viewController->view();
        return *run.delegate.viewController;
    }

    std::string home;
};

} // namespace

TEST_F(ControllerStart, WordmarkAndModeFollowTheEdition) {
    struct Case {
        std::string edition;
        std::string first, second;
        bool libraryMode, sdHidden, ccButton, wifiShown;
    } cases[] = {
        {"marlin", "Mar", "lin", true, false, false, true},
        {"vexmoor", "HD", "MKV", true, true, false, true},
        {"znplay", "ZN", "PLAY", true, false, false, true},
        {"marlin.cc", "CC", "Play", true, false, true, true},
        {"mp3", "Mar", "mp3", true, false, false, false},
        {"kestrel", "Kes", "trel", false, false, false, true},
        {"unblock", "Kes", "trel", false, false, false, true},
    };
    // A new run for every row; the previous one is destroyed at the end of the loop body, which
    // clears the shared application, defaults and device before the next sets them.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        kestrel::test::AppRun run(home, c.edition);
        // Captures from before load, because the browser mode line is written while the controller
        // starts.
        platform::LogCapture log;
        auto& vc = load(run);
        EXPECT_EQ(vc.shell.logoLabel->text(), c.first);
        EXPECT_EQ(vc.shell.logoLabel2->text(), c.second);
        // The music edition shows its music table where the others show the grid.
        const bool music = c.edition == "mp3";
        // In browser mode the grid is the start page, over the page area of the browser.
        if (c.libraryMode)
            EXPECT_EQ(vc.library.videoGrid->hidden(), music);
        else
            EXPECT_EQ(vc.library.videoGrid->superview(), vc.browser.browserView.get());
        EXPECT_EQ(vc.music.mp3Table->hidden(), !music);
        EXPECT_EQ(vc.browser.browserView->hidden(), c.libraryMode);
        // The wordmark is hidden in browser mode, yet its texts are still set: "kestrel" has "Kes"
        // and "trel" in hidden labels.
        EXPECT_EQ(vc.shell.logoLabel->hidden(), !c.libraryMode);
        EXPECT_EQ(log.contains("---- browser mode ----"), !c.libraryMode);
        EXPECT_EQ(vc.library.uiPlaySD->hidden(), c.sdHidden);
        EXPECT_EQ(vc.downloads.ccSearchButton->hidden(), !c.ccButton);
        EXPECT_EQ(vc.downloads.subSearchButton->hidden(), c.ccButton);
        EXPECT_EQ(vc.shell.wifiButton->hidden(), !c.wifiShown);
        EXPECT_TRUE(vc.library.playerControls->hidden());
        EXPECT_EQ(vc.playback.frameSize, 256);
        EXPECT_EQ(vc.library.curDir, run.docs());
        EXPECT_EQ(vc.browser.homePage, "http://kestrel.example/history");
        EXPECT_TRUE(vc.shell.statusBarHidden);
    }
}

TEST_F(ControllerStart, CustomLogoReplacesTheWordmark) {
    kestrel::test::AppRun run(home, "marlin");
    // Stored before load, as the logo is settled while the controller starts.
    run.defaults.setString("customLogo", "Home Cinema");
    auto& vc = load(run);
    EXPECT_EQ(vc.shell.logoLabel->text(), "Home Cinema");
    EXPECT_EQ(vc.shell.logoLabel->textColor(), platform::ui::Color::white());
    // The second half must be emptied, or "lin" would remain beside the custom name.
    EXPECT_EQ(vc.shell.logoLabel2->text(), "");
}

TEST_F(ControllerStart, SocialVariantsRestrictTheBrowser) {
    struct Case {
        std::string edition;
        platform::DeviceKind kind;
        bool limited;
        std::string home;
        bool desktop;
    } cases[] = {
        {"unblock.social", platform::DeviceKind::Phone, true, "http://kestrel.example/history",
         false},
        {"unblock.twitter", platform::DeviceKind::Phone, true, "https://twitter.com/", false},
        {"unblock.facebook", platform::DeviceKind::Tablet, true, "https://www.facebook.com/",
         false},
        {"unblock.facebook", platform::DeviceKind::Phone, true, "https://m.facebook.com/", true},
        {"unblock", platform::DeviceKind::Phone, false, "http://kestrel.example/history", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        kestrel::test::AppRun run(home, c.edition, c.kind);
        // The home is shared by all rows. The phone row of "unblock.facebook" leaves a UserAgent
        // behind, and the "unblock" row after it expects none.
        run.defaults.removeObjectForKey("UserAgent");
        auto& vc = load(run);
        EXPECT_EQ(vc.browser.limitWebGui, c.limited);
        EXPECT_EQ(vc.browser.homePage, c.home);
        EXPECT_EQ(vc.browser.desktopMode, c.desktop);
        EXPECT_EQ(run.defaults.hasKey("UserAgent"), c.desktop);
    }
}

TEST_F(ControllerStart, BrowserFeatureSwitchAskedOnceThenRemembered) {
    // Declared ahead of both runs, so it outlives them and can show that the second one asks
    // nothing.
    TinyServer server("YES please");
    {
        kestrel::test::AppRun run(home, "marlin");
        platform::LogCapture log;
        auto& vc = load(run, server.base());
        // Still off right after load: the answer arrives through the main run loop, which has not
        // been turned yet.
        EXPECT_FALSE(vc.browser.browserEnabled);
        EXPECT_TRUE(vc.browser.browserButton->hidden());
        ASSERT_TRUE(RunLoop::main().runUntil([&] { return vc.browser.browserEnabled; }, 10));
        EXPECT_FALSE(vc.browser.browserButton->hidden());
        EXPECT_FALSE(vc.downloads.dropboxButton->hidden());
        EXPECT_TRUE(run.defaults.boolForKey("enablebrowser"));
        // That line belongs to a start with the switch already stored; here it was turned on by
        // the answer.
        EXPECT_FALSE(log.contains("enable browser at startup"));
    }
    kestrel::test::AppRun run(home, "marlin");
    platform::LogCapture log;
    // Taken before the second load, so the test compares against whatever the first run needed
    // instead of a fixed number.
    int before = server.requests();
    auto& vc = load(run, server.base());
    EXPECT_TRUE(vc.browser.browserEnabled);
    EXPECT_TRUE(log.contains("enable browser at startup"));
    EXPECT_FALSE(vc.browser.browserButton->hidden());
    // Leaves time for a request to reach the server, so the unchanged count below means something.
    RunLoop::main().runFor(0.3);
    EXPECT_EQ(server.requests(), before);
}

// Hands the answer straight to browserFeatureAnswered, without waiting for a server. "YESTERDAY"
// turns the browser on, so the answer need not be exactly "YES"; "mp3" stays off even with "YES".
// The Dropbox button stays hidden in every row, including those where the browser is enabled.
TEST_F(ControllerStart, FeatureSwitchAnswersByEdition) {
    struct Case {
        std::string edition, body;
        bool enabled, dropbox;
    } cases[] = {
        {"marlin", "NO", false, false},        {"mp3", "YES", false, false},
        {"vexmoor", "YES", true, false},       {"marlin.cc", "YES", true, false},
        {"kestrel", "YESTERDAY", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition + " " + c.body);
        kestrel::test::AppRun run(home, c.edition);
        // Without this, the true stored by the "vexmoor" row would already be there when
        // "marlin.cc" starts.
        run.defaults.removeObjectForKey("enablebrowser");
        auto& vc = load(run, "http://127.0.0.1:9/");
        vc.browserFeatureAnswered(c.body);
        EXPECT_EQ(vc.browser.browserEnabled, c.enabled);
        EXPECT_EQ(run.defaults.boolForKey("enablebrowser"), c.enabled);
        EXPECT_EQ(vc.browser.browserButton->hidden(), !c.enabled);
        EXPECT_EQ(vc.downloads.dropboxButton->hidden(), !c.dropbox);
    }
    // ZNPLAY never asks.
    kestrel::test::AppRun run(home, "znplay");
    run.defaults.removeObjectForKey("enablebrowser");
    auto& vc = load(run, "http://127.0.0.1:9/");
    EXPECT_TRUE(vc.browser.browserEnabled);
    // The browser is on although nothing is stored, and no request was even created.
    EXPECT_EQ(vc.browser.browserRequest, nullptr);
}

TEST_F(ControllerStart, StatusStripShowsTimeAndBattery) {
    kestrel::test::AppRun run(home, "marlin");
    platform::LogCapture log;
    auto& vc = load(run);
    EXPECT_EQ(vc.shell.timeLabel->text().size(), 8u); // "hh:mm AM"
    EXPECT_TRUE(log.contains("Battry Level is :"));
    // Without a battery the level is unknown (−1): no level is shown, rather than "-100%".
    EXPECT_EQ(vc.shell.batteryLabel->text(), "");
    EXPECT_TRUE(vc.shell.batteryImage->hidden());

    // Replaces the shared application, defaults and device while the first run still exists, so
    // the checks on the first come before it.
    kestrel::test::AppRun radio(home, "mp3.wavora");
    auto& rc = load(radio);
    EXPECT_TRUE(rc.shell.statusStrip->hidden());
}

// Three answers are compared for each edition: the delegate's for the window, the controller's for
// a single orientation, and its supported list. They can differ: "mp3" allows all four for the
// window, rotates to both portrait ones and lists only Portrait. The player view takes landscape
// only, whatever the edition.
TEST_F(ControllerStart, RotationRules) {
    using O = Orientation;
    const std::vector<O> all{O::Portrait, O::PortraitUpsideDown, O::LandscapeLeft,
                             O::LandscapeRight};
    struct Case {
        std::string edition;
        std::vector<O> window, rotate, supported;
    } cases[] = {
        {"marlin",
         {O::LandscapeLeft, O::LandscapeRight},
         {O::LandscapeLeft, O::LandscapeRight},
         {O::LandscapeLeft, O::LandscapeRight}},
        {"mp3", all, {O::Portrait, O::PortraitUpsideDown}, {O::Portrait}},
        {"unblock", all, all, all},
        {"kestrel", all, all, all},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.edition);
        kestrel::test::AppRun run(home, c.edition);
        auto& vc = load(run);
        for (O o : all) {
            bool inWindow = std::count(c.window.begin(), c.window.end(), o) > 0;
            bool rotates = std::count(c.rotate.begin(), c.rotate.end(), o) > 0;
            EXPECT_EQ(run.delegate.windowSupportsOrientation(o), inWindow);
            EXPECT_EQ(vc.shouldAutorotateToInterfaceOrientation(o), rotates);
            EXPECT_EQ(vc.playerViewSupportsOrientation(o), platform::isLandscape(o));
        }
        // Compares whole vectors, so the order of the orientations counts as well as their
        // presence.
        EXPECT_EQ(vc.supportedInterfaceOrientations(), c.supported);
    }
    // A browser edition with a video showing keeps its orientation.
    kestrel::test::AppRun run(home, "kestrel");
    auto& vc = load(run);
    // The state is set by hand, with no page or video loaded: browser started, video view visible,
    // device in LandscapeRight. Portrait is then refused and the current orientation is the only
    // one listed.
    vc.browser.browserStarted = true;
    vc.playback.videoView->setHidden(false);
    run.device.setOrientation(O::LandscapeRight);
    EXPECT_FALSE(vc.shouldAutorotateToInterfaceOrientation(O::Portrait));
    EXPECT_EQ(vc.supportedInterfaceOrientations(), std::vector<O>{O::LandscapeRight});
}

TEST_F(ControllerStart, BusyOverlayAndItsSocialCountdown) {
    {
        kestrel::test::AppRun run(home, "marlin");
        // AppRun sets the shared window but not the delegate's own, and the overlay is looked for
        // among the subviews of the latter. shared_from_this gives a pointer to a base type, hence
        // the cast.
        run.delegate.window = std::static_pointer_cast<platform::ui::Window>(
            platform::ui::Window::shared().shared_from_this());
        load(run);
        run.delegate.showBusyView();
        ASSERT_TRUE(run.delegate.busyView);
        EXPECT_DOUBLE_EQ(run.delegate.busyView->alpha(), 0.5);
        // The last subview lies on top, so the overlay covers the controller's view.
        EXPECT_EQ(run.delegate.window->subviews().back(), run.delegate.busyView);
        run.delegate.loadingProgress(0.25);
        EXPECT_FLOAT_EQ(run.delegate.busyProgress->progress(), 0.25f);
        run.delegate.hideBusyView();
        EXPECT_EQ(run.delegate.busyView, nullptr);
    }
    kestrel::test::AppRun run(home, "unblock.social");
    run.delegate.window = std::static_pointer_cast<platform::ui::Window>(
        platform::ui::Window::shared().shared_from_this());
    load(run);
    run.delegate.showBusyView();
    // Own references, because the delegate lets go of its overlay when the countdown ends; the
    // label and the overlay can still be examined after that.
    auto overlay = run.delegate.busyView;
    auto label = run.delegate.busyLabel;
    EXPECT_DOUBLE_EQ(overlay->alpha(), 0.8);
    EXPECT_EQ(label->text(), "Connecting to Network");
    // Nothing here calls hideBusyView: turning the run loop alone has to change the text and then
    // remove the overlay.
    ASSERT_TRUE(
        RunLoop::main().runUntil([&] { return label->text() == "Authenticating . . ."; }, 5));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return run.delegate.busyView == nullptr; }, 5));
    // Clearing the delegate's pointer is not enough; the overlay must also have left the window.
    EXPECT_EQ(overlay->superview(), nullptr);
}

// Work that a player's or a download's thread posts for the controller runs while the
// controller lives and is dropped once it is gone, not run on a destroyed object.
TEST_F(ControllerStart, WorkPostedFromOtherThreadsRunsOnlyWhileTheControllerLives) {
    kestrel::test::AppRun run(home, "marlin");
    auto& vc = load(run);
    std::atomic<int> ran{0};
    // The thread has ended before the loop is turned, so the wait below is only for the posted
    // work to run on the main loop.
    std::thread([&] { vc.postWhileAlive([&] { ++ran; }); }).join();
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return ran == 1; }, 5));

    std::atomic<bool> posted{false};
    std::thread([&] {
        vc.postWhileAlive([&] { ++ran; });
        posted = true;
    }).join();
    ASSERT_TRUE(posted);
    // The second piece is still queued, since the loop has not turned since it was posted. From
    // here on vc refers to a destroyed controller and must not be used.
    run.delegate.viewController.reset();
    RunLoop::main().runFor(0.1);
    // Turning the loop gave the queued work its chance; had it run, the count would be 2.
    EXPECT_EQ(ran, 1);
}
