// The desktop's media controls: playerctl, a real MPRIS client, drives the play queue over a
// private D-Bus session bus of the test's own, and reads what plays.
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <future>

#include <gio/gio.h>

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
    // Stays empty when the daemon cannot be run or prints nothing, which SetUp turns into a test
    // failure.
    std::string address;
    // Set from the daemon's second line of output. With --fork the daemon is not a child of
    // popen's shell by the time pclose returns, so this number is what the destructor has to end
    // it by.
    pid_t pid = -1;
    PrivateBus() {
        // Forking puts the daemon in the background, so the started command ends and pclose does
        // not wait for the bus itself. Both values go to descriptor 1, one per line, and are read
        // in the order address, then pid.
        FILE* p =
            popen("dbus-daemon --session --fork --print-address=1 --print-pid=1 2>/dev/null", "r");
        if (!p)
            return;
        char line[512];
        // Cuts the newline that fgets keeps, since the address goes into shell commands. Without a
        // newline find gives npos and the whole text is kept.
        if (std::fgets(line, sizeof line, p))
            address = std::string(line).substr(0, std::string(line).find('\n'));
        if (std::fgets(line, sizeof line, p))
            pid = std::atoi(line);
        pclose(p);
    }
    ~PrivateBus() {
        // To kill(), 0 and -1 mean whole groups of processes, so the starting value of -1 or a
        // failed atoi must not get through.
        if (pid > 0)
            kill(pid, SIGTERM);
    }
};

// Runs playerctl on the bus while the main loop turns, and gives its output.
std::string playerctl(const PrivateBus& bus, const std::string& player, const std::string& args) {
    // The quotes keep the address one word for the shell. Standard error joins the output, so a
    // complaint from playerctl shows up in the compared text, and an expected "" also means that
    // there was none.
    std::string command = "DBUS_SESSION_BUS_ADDRESS='" + bus.address +
                          "' playerctl --player=" + player + " " + args + " 2>&1";
    // Reading the pipe blocks until playerctl exits, so it happens on a thread of its own, leaving
    // the calling thread free to turn the main loop meanwhile. The command is captured by copy and
    // does not depend on this frame.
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
    // A wait of zero seconds just polls the future on each check. The 20 bounds the turning of the
    // loop; get() below then waits for the thread in either case, so the text is complete when
    // returned.
    RunLoop::main().runUntil(
        [&] { return out.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 20);
    return out.get();
}

// The bus is a member, so it is up before SetUp runs and ends after TearDown, when the remote
// control has already been let go. GoogleTest builds a new fixture for each test, so names owned
// on one bus do not reach the next test.
struct RemoteControl : MusicRun {
    PrivateBus bus;
    std::shared_ptr<platform::MprisRemoteControl> mpris;
    void SetUp() override {
        if (system("command -v playerctl >/dev/null 2>&1") != 0)
            GTEST_SKIP() << "playerctl is not installed";
        ASSERT_FALSE(bus.address.empty()) << "dbus-daemon did not start";
        // The address is handed over explicitly, which keeps the player's name off the desktop's
        // own session bus.
        mpris = platform::MprisRemoteControl::create("kestrel", bus.address);
        ASSERT_TRUE(mpris);
        // playerctl finds a player by its bus name, so the name has to be owned before a test
        // sends its first command.
        ASSERT_TRUE(mpris->waitUntilOwned(10));
        platform::RemoteControl::setShared(mpris);
    }
    void TearDown() override {
        // The base class winds down while the remote control is still the shared one; then the
        // shared reference goes, then the fixture's. This also runs after a skip or a failed
        // assertion in SetUp, when mpris is still null and reset() does nothing.
        MusicRun::TearDown();
        platform::RemoteControl::setShared(nullptr);
        mpris.reset();
    }
    bool moviePlays() {
        // Without a player the answer is false, so waiting for !moviePlays() is satisfied both by
        // a paused player and by none at all.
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
    // Pausing holds the track still while several separate playerctl processes read its status and
    // metadata.
    c->pauseVideo();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return !moviePlays(); }, 5));
    EXPECT_EQ(playerctl(bus, "kestrel", "status"), "Paused");
    EXPECT_EQ(playerctl(bus, "kestrel", "metadata --format '{{artist}}|{{album}}|{{title}}'"),
              "Northwind|Blue Harbour|Lighthouse");

    EXPECT_EQ(playerctl(bus, "kestrel", "next"), "");
    // Lighthouse is row 1, so the next track is row 2; "previous" further down has to lead back
    // from 2 to 1.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return c->music.selectedRow == 2; }, 10));
    EXPECT_EQ(c->music.nowPlaying, "/Northwind/tidewater.mp3");
    // The player was paused before "next", so playing again shows that the command starts the new
    // track. Waiting for it also makes the following pause land on that track.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(); }, 10));
    c->pauseVideo();
    RunLoop::main().runUntil([&] { return !moviePlays(); }, 5);
    EXPECT_EQ(playerctl(bus, "kestrel", "metadata title"), "Tidewater");

    playerctl(bus, "kestrel", "play-pause");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(); }, 10));
    // The predicate starts a playerctl process on each check, and playerctl() turns the main loop
    // itself, so the loop runs nested here. Polling allows the status on the bus to follow the
    // player a little later.
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] { return playerctl(bus, "kestrel", "status") == "Playing"; }, 10));
    playerctl(bus, "kestrel", "previous");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return c->music.selectedRow == 1; }, 10));
    playerctl(bus, "kestrel", "pause");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return !moviePlays(); }, 10));
    EXPECT_EQ(playerctl(bus, "kestrel", "metadata title"), "Lighthouse");
}

TEST_F(RemoteControl, ASecondPlayerTakesAnInstanceName) {
    // The fixture already owns the plain name on this bus, so the second object must take the
    // longer one. With process id 4321 that is org.mpris.MediaPlayer2.kestrel.instance4321; both
    // objects live in this process.
    auto second = platform::MprisRemoteControl::create("kestrel", bus.address);
    ASSERT_TRUE(second);
    ASSERT_TRUE(second->waitUntilOwned(10));
    EXPECT_EQ(second->busName(),
              "org.mpris.MediaPlayer2.kestrel.instance" + std::to_string(getpid()));
    EXPECT_NE(playerctl(bus, "kestrel", "--list-all").find("kestrel.instance"), std::string::npos);
}

// gdbus on the bus for what playerctl does not show (the interface's description, the
// navigation flags, the rate).
std::string gdbus(const PrivateBus& bus, const std::string& args) {
    // The first word of args is the gdbus subcommand and has to stand before the options: "call
    // --method M" becomes "gdbus call --address ... --object-path ... --method M". A space in args
    // is required, since without one the second substr would start at npos and throw; hence the
    // extra word in "introspect x".
    std::string command = "gdbus " + args.substr(0, args.find(' ')) + " --address '" + bus.address +
                          "' --dest org.mpris.MediaPlayer2.kestrel --object-path "
                          "/org/mpris/MediaPlayer2" +
                          args.substr(args.find(' ')) + " 2>&1";
    // Threaded for the same reason as in playerctl(): the read blocks while the main loop must go
    // on turning.
    auto out = std::async(std::launch::async, [command] {
        std::string text;
        if (FILE* p = popen(command.c_str(), "r")) {
            char buf[512];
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

// The reply is GVariant text, a tuple of one variant, so a true boolean reads "(<true>,)" and the
// checks compare with exactly that.
std::string property(const PrivateBus& bus, const std::string& name) {
    return gdbus(bus, "call --method org.freedesktop.DBus.Properties.Get "
                      "org.mpris.MediaPlayer2.Player " +
                          name);
}

// Counts the Seeked signals the player sends, from a connection of the test's own.
struct SeekedWatch {
    GDBusConnection* connection = nullptr;
    guint id = 0;
    // In microseconds, the unit of MPRIS positions, in order of arrival.
    std::vector<gint64> positions;
    // The subscription keeps a raw pointer to this object, so the watch has to stay where it was
    // built until its destructor unsubscribes.
    explicit SeekedWatch(const PrivateBus& bus) {
        // Connecting by address needs both flags: one to authenticate as a client, the other to
        // register with the message bus. No error is collected, so a failure shows as a null
        // connection, which the test asserts on.
        connection = g_dbus_connection_new_for_address_sync(
            bus.address.c_str(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        if (connection)
            id = g_dbus_connection_signal_subscribe(
                connection, nullptr, "org.mpris.MediaPlayer2.Player", "Seeked",
                "/org/mpris/MediaPlayer2", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                   GVariant* parameters, gpointer data) {
                    gint64 at = 0;
                    g_variant_get(parameters, "(x)", &at);
                    static_cast<SeekedWatch*>(data)->positions.push_back(at);
                },
                this, nullptr);
    }
    ~SeekedWatch() {
        if (connection) {
            // Ended before the reference is dropped, because the unref alone would not end the
            // subscription if something else still held the connection.
            g_dbus_connection_signal_unsubscribe(connection, id);
            g_object_unref(connection);
        }
    }
    // Lets the signals queued for this thread's default context arrive.
    void pump() {
        // FALSE makes each turn return at once instead of waiting, so the loop ends as soon as
        // nothing is ready.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
    }
};

// Text that is not a number, such as an error message from playerctl, gives -1. That lies below
// the accepted length range, so a poll simply tries again.
double number(const std::string& text) {
    try {
        return std::stod(text);
    } catch (...) {
        return -1;
    }
}

// Every member a desktop's media controls use: the length and the position (read when asked,
// not announced), seeking with its signal, the volume, the rate, the cover, navigation that
// follows the queue, and stop.
TEST_F(RemoteControl, EveryPlayerMemberAnswersForWhatPlays) {
    start();
    // Three files are added, but the queue chosen below has one track. That shows the navigation
    // flags follow the queue and not the size of the library.
    add("long.mp3", "Northwind/long.mp3");
    add("lighthouse.mp3", "Northwind/lighthouse.mp3");
    add("tidewater.mp3", "Northwind/tidewater.mp3");
    delegate().refreshMp3s();
    c->updateGrid();
    ASSERT_TRUE(tapRow("Artists"));
    ASSERT_TRUE(tapRow("Northwind"));
    ASSERT_TRUE(tapRow("Radio"));
    ASSERT_TRUE(tapRow("1 - Long Tone"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(); }, 10));

    // The interface says what it can do: the position is not announced, volume and rate
    // may be set.
    const std::string description = gdbus(bus, "introspect x");
    // gdbus prints an annotation on the line above its property. Matching across the newline and
    // the indentation ties "false" to Position and not to some other property.
    EXPECT_NE(description.find("@org.freedesktop.DBus.Property.EmitsChangedSignal(\"false\")\n"
                               "      readonly x Position"),
              std::string::npos)
        << description;
    EXPECT_NE(description.find("readwrite d Volume"), std::string::npos);
    EXPECT_NE(description.find("readwrite d Rate"), std::string::npos);

    // The length, once the file is open.
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] {
            // The length comes in microseconds, so the range accepts six seconds give or take half
            // a second.
            const double length = number(playerctl(bus, "kestrel", "metadata mpris:length"));
            return length > 5.5e6 && length < 6.5e6;
        },
        10))
        << playerctl(bus, "kestrel", "metadata");
    // The position is read from the player each time it is asked.
    const double first = number(playerctl(bus, "kestrel", "position"));
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return number(playerctl(bus, "kestrel", "position")) > first + 0.3; }, 10))
        << "the position did not move from " << first;
    // A single track: nothing before or after it.
    EXPECT_EQ(property(bus, "CanGoNext"), "(<false>,)");
    EXPECT_EQ(property(bus, "CanGoPrevious"), "(<false>,)");
    EXPECT_EQ(property(bus, "CanSeek"), "(<true>,)");

    // Seeking moves the player and is signalled with the new position.
    SeekedWatch seeked(bus);
    ASSERT_TRUE(seeked.connection);
    playerctl(bus, "kestrel", "position 4");
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] {
            seeked.pump();
            return !seeked.positions.empty();
        },
        10));
    ASSERT_FALSE(seeked.positions.empty());
    // The 4 seconds given to playerctl come back as 4 * 1000000 microseconds.
    EXPECT_EQ(seeked.positions.front(), 4000000);
    // There is no upper bound because the track goes on playing after the seek; the lower one
    // leaves a tenth of a second for an inexact landing.
    EXPECT_GE(c->playback.internalPlayer->currentPlaybackTime(), 3.9);

    // The volume reaches the player; the rate stays the normal one.
    playerctl(bus, "kestrel", "volume 0.25");
    // A quarter is exact in binary floating point, so the double from the bus and the player's
    // float can agree within this small tolerance.
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] { return std::abs(c->playback.internalPlayer->volume.load() - 0.25f) < 1e-6; }, 10));
    EXPECT_EQ(playerctl(bus, "kestrel", "volume"), "0.250000");
    // A successful Set returns an empty tuple, printed as "()"; an error would appear as text
    // instead.
    EXPECT_EQ(gdbus(bus, "call --method org.freedesktop.DBus.Properties.Set "
                         "org.mpris.MediaPlayer2.Player Rate '<1.0>'"),
              "()");
    EXPECT_EQ(property(bus, "Rate"), "(<1.0>,)");

    // Stop ends what plays.
    playerctl(bus, "kestrel", "stop");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return c->music.nowPlaying.empty(); }, 10));
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] { return playerctl(bus, "kestrel", "status") == "Stopped"; }, 10));
}

TEST_F(RemoteControl, NavigationFollowsTheQueueAndTheCoverIsShown) {
    start();
    const std::string covered = musicFixture("tags/v24-utf16-artists.mp3");
    if (!std::filesystem::exists(covered))
        GTEST_SKIP() << "no tag fixtures (python3-mutagen was missing at build time)";
    addLibrary();
    // Copied to the top of the documents folder, which is why the search below looks for
    // "/covered.mp3".
    std::filesystem::copy_file(covered, docs() + "/covered.mp3");
    delegate().refreshMp3s();
    c->updateGrid();
    ASSERT_TRUE(tapRow("Artists"));
    ASSERT_TRUE(tapRow("Northwind"));
    ASSERT_TRUE(tapRow("Blue Harbour"));
    struct Step {
        const char* row;
        const char* next;
        const char* previous;
    };
    // First, middle and last place in the queue. The labels carry track numbers, not positions: 4
    // follows 2 directly and is still the end.
    for (auto k : {Step{"1 - Lighthouse", "(<true>,)", "(<false>,)"},
                   Step{"2 - Tidewater", "(<true>,)", "(<true>,)"},
                   Step{"4 - Breakwater", "(<false>,)", "(<true>,)"}}) {
        ASSERT_TRUE(tapRow(k.row)) << k.row;
        EXPECT_TRUE(
            RunLoop::main().runUntil([&] { return property(bus, "CanGoNext") == k.next; }, 10))
            << k.row;
        EXPECT_EQ(property(bus, "CanGoPrevious"), k.previous) << k.row;
        // A paused track cannot run out and move the queue on before the next row is tapped.
        c->pauseVideo();
    }
    // With repeat on, the last track has a next one.
    c->plRepeat();
    EXPECT_TRUE(
        RunLoop::main().runUntil([&] { return property(bus, "CanGoNext") == "(<true>,)"; }, 10));
    // The second call switches repeat off again for the rest of the test.
    c->plRepeat();

    // A file with a cover: its picture, extracted to the caches folder.
    ASSERT_TRUE(tapRow("Blue Harbour"));
    ASSERT_TRUE(tapRow("Northwind"));
    ASSERT_TRUE(tapRow("Menu"));
    ASSERT_TRUE(tapRow("All Tracks"));
    std::string art;
    bool chosen = false;
    // The row to tap is found by file name, while tapRow wants the text shown, so the same index
    // is used in the array and in the table. The search starts at row 1, past the top row.
    for (size_t row = 1; row < c->music.mp3Array.size() && !chosen; ++row)
        if (entryValue(c->music.mp3Array[row], "filename") == "/covered.mp3")
            chosen = tapRow(c->music.mp3Table->rows()[row].cell->text());
    ASSERT_TRUE(chosen) << "the covered track is not listed";
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] {
            art = playerctl(bus, "kestrel", "metadata mpris:artUrl");
            return art.starts_with("file://");
        },
        10))
        << art;
    std::ifstream picture(art.substr(7), std::ios::binary);
    std::string head(8, '\0');
    picture.read(head.data(), 8);
    // The eight bytes are the PNG signature. If the file cannot be opened or is too short, head
    // keeps zero bytes and the comparison fails.
    EXPECT_EQ(head, "\x89PNG\r\n\x1a\n") << art;
    EXPECT_EQ(playerctl(bus, "kestrel", "metadata artist"), "Ünder Band / Över Band / Mid Band");
}

TEST(RemoteControlWithoutBus, NoBusMeansNoRemoteControl) {
    // Nothing listens at this path, and create must answer with an empty result. A plain TEST is
    // enough, as neither the private bus nor playerctl is involved.
    EXPECT_FALSE(platform::MprisRemoteControl::create("kestrel", "unix:path=/nonexistent/bus"));
}

} // namespace
} // namespace kestrel::test
