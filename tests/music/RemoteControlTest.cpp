// The desktop's media controls: playerctl, a real MPRIS client, drives the play queue over a
// private D-Bus session bus of the test's own, and reads what plays.
#include <csignal>
#include <cstdio>
#include <future>

#include <sys/wait.h>
#include <unistd.h>

#include "MusicSupport.h"
#include "platform/MoviePlayer.h"
#include "platform/remote/MprisRemoteControl.h"

namespace kestrel::test {
namespace {

using platform::RunLoop;

// A session bus of the test's own: `dbus-daemon --session`, gone with the test.
struct PrivateBus {
    std::string address;
    pid_t pid = -1;
    PrivateBus() {
        FILE* p =
            popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!p)
            return;
        char line[512];
        if (std::fgets(line, sizeof line, p))
            address = std::string(line).substr(0, std::string(line).find('\n'));
        if (std::fgets(line, sizeof line, p))
            pid = std::atoi(line);
        pclose(p);
    }
    ~PrivateBus() {
        if (pid > 0)
            kill(pid, SIGTERM);
    }
};

// Runs playerctl on the bus while the main loop turns, and gives its output.
std::string playerctl(const PrivateBus& bus, const std::string& player, const std::string& args) {
    std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus.address +
                          "' playerctl --player=" + player + " " + args + " 2>&1";
    auto out = std::async(std::launch::async, [command] {
        std::string text;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[256];
            while (std::fgets(buf, sizeof buf, p))
                text += buf;
            pclose(p);
        }
        while (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    });
    RunLoop::main().runUntil(
        [&] { return out.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20);
    return out.get();
}

struct RemoteControl : MusicRun {
    PrivateBus bus;
    std::shared_ptr<platform::MprisRemoteControl> mpris;
    void SetUp() override {
        if (system("command -v playerctl >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "playerctl is not installed";
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        mpris = platform::MprisRemoteControl::create("kestrel", bus.address);
        ASSERT_TRUE(mpris);
        ASSERT_TRUE(mpris->waitUntilOwned(10));
        platform::RemoteControl::setShared(mpris);
    }
    void TearDown() override {
        MusicRun::TearDown();
        platform::RemoteControl::setShared(nullptr);
        mpris.reset();
    }
    bool moviePlays() {
        auto& p = c->playback.internalPlayer;
        return p && p->playbackState() == platform::MoviePlayer::PlaybackState::Playing;
    }
};

TEST_F(RemoteControl, PlayerctlDrivesTheQueueAndReadsTheTrack) {
    EXPECT_EQ(mpris->busName(), "org.mpris.MediaPlayer2.kestrel");
    start();
    addLibrary();
    delegate().refreshMp3s();
    c->updateGrid();
    ASSERT_TRUE(tapRow("Artists"));
    ASSERT_TRUE(tapRow("Northwind"));
    ASSERT_TRUE(tapRow("Blue Harbour"));
    // Tracks long enough not to end during the test.
    ASSERT_TRUE(tapRow("1 - Lighthouse"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(); }, 10));
    c->pauseVideo();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !moviePlays(); }, 5));
    EXPECT_EQ(playerctl(bus, "kestrel", "status"), "Paused");
    EXPECT_EQ(playerctl(bus, "kestrel", "metadata --format '{{artist}}|{{album}}|{{title}}'"),
              "Northwind|Blue Harbour|Lighthouse");

    EXPECT_EQ(playerctl(bus, "kestrel", "next"), "");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return c->music.selectedRow == 2; }, 10));
    EXPECT_EQ(c->music.nowPlaying, "/Northwind/tidewater.mp3");
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(); }, 10));
    c->pauseVideo();
    RunLoop::main().runUntil([&] { return !moviePlays(); }, 5);
    EXPECT_EQ(playerctl(bus, "kestrel", "metadata title"), "Tidewater");

    playerctl(bus, "kestrel", "play-pause");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(); }, 10));
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] { return playerctl(bus, "kestrel", "status") == "Playing"; }, 10));
    playerctl(bus, "kestrel", "previous");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return c->music.selectedRow == 1; }, 10));
    playerctl(bus, "kestrel", "pause");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return !moviePlays(); }, 10));
    EXPECT_EQ(playerctl(bus, "kestrel", "metadata title"), "Lighthouse");
}

TEST_F(RemoteControl, ASecondPlayerTakesAnInstanceName) {
    auto second = platform::MprisRemoteControl::create("kestrel", bus.address);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->waitUntilOwned(10));
    EXPECT_EQ(second->busName(),
              "org.mpris.MediaPlayer2.kestrel.instance" + std::to_string(getpid()));
    EXPECT_NE(playerctl(bus, "kestrel", "--list-all").find("kestrel.instance"), std::string::npos);
}

TEST(RemoteControlWithoutBus, NoBusMeansNoRemoteControl) {
    EXPECT_FALSE(platform::MprisRemoteControl::create("kestrel", "unix:path=/nonexistent/bus"));
}

} // namespace
} // namespace kestrel::test
