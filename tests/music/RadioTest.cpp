// Internet radio against a loopback station (tests/fixtures/radio_server.py): the station
// list, PLS and M3U playlists, an ICY stream played by the movie player and heard from a
// PulseAudio null sink, and the radio edition's station screen.
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include "MusicSupport.h"
#include "core/Config.h"
#include "platform/AudioQueue.h"
#include "platform/Log.h"
#include "platform/MoviePlayer.h"
#include "platform/Text.h"
#include "platform/media/Input.h"
#include "platform/remote/RemoteControl.h"
#include "platform/ui/Alert.h"
#include "player/FFLinkChecker.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;
using platform::MoviePlayer;
using platform::RunLoop;

pid_t spawn(const std::vector<std::string>& argv, const std::string& out) {
    pid_t pid = fork();
    if (pid == 0) {
        if (FILE* f = std::fopen(out.c_str(), "wb")) {
            dup2(fileno(f), STDOUT_FILENO);
            dup2(fileno(f), STDERR_FILENO);
        }
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* p = popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

// The loopback station, serving the long tone as its stream.
struct Station {
    std::string dir = makeTempDir("station");
    pid_t pid = -1;
    int port = 0;
    explicit Station(const std::string& script = "radio_server.py") {
        std::string portFile = dir + "/port";
        pid = spawn({"python3", std::string(KESTREL_SOURCE_DIR) + "/tests/fixtures/" + script,
                     portFile, musicFixture("long.mp3")},
                    dir + "/server.log");
        for (int i = 0; i < 200 && !port; ++i) {
            std::ifstream(portFile) >> port;
            if (!port)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    ~Station() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
    // What the server wrote to its log (the fault station notes every request).
    std::string log() const {
        std::ifstream in(dir + "/port.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

struct Radio : MusicRun {
    Station station;
    void SetUp() override {
        ASSERT_GT(station.port, 0) << "the loopback station did not start";
        Config config = testConfig();
        config.companionBaseAddress = station.base();
        Config::setShared(config);
    }
    void useStation() {
        Config config = testConfig();
        config.companionBaseAddress = station.base();
        Config::setShared(config);
    }
    void startWith(const std::string& edition) {
        start(edition);
        useStation();
    }
    // The radio edition's controller, its timers on the test's clock.
    template <class Clock> void startRadio(Clock& clock) {
        start("mp3.wavora", false);
        useStation();
        delegate().viewController = std::make_shared<BrowseriPadViewController>("BrowseriPhone");
        c = delegate().viewController.get();
        c->music.after = [&clock](double s, std::function<void()> w) {
            clock.items.push_back({clock.now + s, std::move(w)});
        };
        c->view();
        settle();
    }
    bool streamPlays() {
        auto& p = c->playback.internalPlayer;
        return p && p->contentURL() == station.base() + "stream.mp3" &&
               p->playbackState() == MoviePlayer::PlaybackState::Playing &&
               p->currentPlaybackTime() > 1.0;
    }
};

TEST_F(Radio, StationListShowsEveryStationWithItsRate) {
    startWith("mp3");
    ASSERT_TRUE(tapRow("Radio"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Menu", "Loopback One - 128bit",
                                                "Loopback PLS - 128bit", "Loopback M3U - 64bit"}));
    // Loaded once: the list is kept when the station is gone.
    ASSERT_TRUE(tapRow("Menu"));
    Config config = testConfig();
    config.companionBaseAddress = "http://127.0.0.1:1/";
    Config::setShared(config);
    ASSERT_TRUE(tapRow("Radio"));
    EXPECT_EQ(rows().size(), 4u);
}

TEST_F(Radio, PlaylistsFromTheStationPlayTheirStream) {
    startWith("mp3");
    ASSERT_TRUE(tapRow("Radio"));
    struct Case {
        const char* row;
        const char* kind;
    };
    for (auto k : {Case{"Loopback PLS - 128bit", "pls"}, Case{"Loopback M3U - 64bit", "m3u"}}) {
        platform::LogCapture log;
        c->music.searchType = "Radio";
        c->updateGrid();
        ASSERT_TRUE(tapRow(k.row)) << k.kind;
        // The queue is "Back" and the one stream: the M3U's comment lines are no entries.
        ASSERT_EQ(c->music.mp3PlaylistArray.size(), 2u) << k.kind;
        EXPECT_EQ(entryValue(c->music.mp3PlaylistArray[1], "filename"),
                  station.base() + "stream.mp3")
            << k.kind;
        EXPECT_TRUE(log.contains("pls " + station.base() + "station." + k.kind)) << k.kind;
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return streamPlays(); }, 20)) << k.kind;
        EXPECT_EQ(c->music.searchType, "") << "back at the menu";
        EXPECT_TRUE(c->music.playlistToolbar->hidden()) << "no queue toolbar for a stream";
        c->toggleVideo();
    }
}

TEST_F(Radio, AStreamAddressPlaysDirectly) {
    startWith("mp3");
    ASSERT_TRUE(tapRow("Radio"));
    ASSERT_TRUE(tapRow("Loopback One - 128bit"));
    EXPECT_EQ(c->music.nowPlaying, station.base() + "stream.mp3");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return streamPlays(); }, 20));
}

TEST_F(Radio, FetchFailuresSayWhatFailed) {
    startWith("mp3");
    Config config = testConfig();
    config.companionBaseAddress = "http://127.0.0.1:1/";
    Config::setShared(config);
    ASSERT_TRUE(tapRow("Radio"));
    auto alert = platform::ui::Window::shared().frontAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "Error");
    EXPECT_TRUE(alert->message().starts_with("Failed to update radio stations: "))
        << alert->message();
    alert->dismissWithButtonIndex(0);

    c->music.mp3PlaylistArray = {std::string("Back"), makeEntry("/kept.mp3")};
    c->plsToPlaylist(station.base() + "missing.pls");
    alert = platform::ui::Window::shared().frontAlert();
    ASSERT_TRUE(alert);
    EXPECT_TRUE(alert->message().starts_with("Failed to get playlist: ")) << alert->message();
    EXPECT_EQ(c->music.mp3PlaylistArray.size(), 2u) << "the queue keeps what it had";
    alert->dismissWithButtonIndex(0);
}

// A null sink of the test's own, so that other tests' sound is not in the recording.
struct PrivateSink {
    std::string name = "kestrel_radio_" + std::to_string(getpid());
    std::string module;
    PrivateSink() {
        module = commandOutput("pactl load-module module-null-sink sink_name=" + name +
                               " rate=44100 2>/dev/null");
    }
    ~PrivateSink() {
        if (!module.empty())
            std::system(("pactl unload-module " + module + " >/dev/null 2>&1").c_str());
    }
};

TEST_F(Radio, TheStreamIsHeardFromTheSoundServer) {
    const char* sink = std::getenv("KESTREL_PULSE_SINK");
    if (!sink || !*sink)
        GTEST_SKIP() << "no sound server (KESTREL_PULSE_SINK is not set)";
    PrivateSink own;
    ASSERT_FALSE(own.module.empty()) << "pactl could not load a null sink";
    setenv("PULSE_SINK", own.name.c_str(), 1);
    platform::AudioQueue::setBackend("pulse");
    startWith("mp3");
    std::string recording = station.dir + "/radio.raw";
    pid_t rec = spawn({"parec", "-d", own.name + ".monitor", "--format=s16le", "--rate=44100",
                       "--channels=1", "--raw", recording},
                      station.dir + "/parec.log");
    ASSERT_TRUE(tapRow("Radio"));
    ASSERT_TRUE(tapRow("Loopback One - 128bit"));
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return streamPlays(); }, 20));
    RunLoop::main().runFor(2);
    c->toggleVideo();
    kill(rec, SIGINT);
    waitpid(rec, nullptr, 0);
    platform::AudioQueue::setBackend("null");
    unsetenv("PULSE_SINK");
    std::ifstream in(recording, std::ios::binary);
    int16_t s;
    size_t loud = 0;
    while (in.read(reinterpret_cast<char*>(&s), 2))
        loud += s > 1000 || s < -1000;
    EXPECT_GT(loud, 44100u / 2) << "less than half a second of the tone was heard";
}

// ---- The radio edition --------------------------------------------------------------

// A clock of the test's own: work runs when the test moves the time past it.
struct SteeredClock {
    struct Item {
        double at;
        std::function<void()> work;
    };
    double now = 0;
    std::vector<Item> items;
    void advanceTo(double t) {
        for (;;) {
            auto next = std::min_element(items.begin(), items.end(),
                                         [](const Item& a, const Item& b) { return a.at < b.at; });
            if (next == items.end() || next->at > t)
                break;
            Item item = std::move(*next);
            items.erase(next);
            now = item.at;
            item.work();
        }
        now = t;
    }
};

TEST_F(Radio, StationTilesFadeInOneAfterAnother) {
    SteeredClock clock;
    startRadio(clock);
    auto& grid = *c->library.videoGrid;
    ASSERT_EQ(grid.cells().size(), 3u) << "the station screen shows the station list";
    EXPECT_FALSE(grid.hidden());
    EXPECT_TRUE(c->music.mp3Table->hidden());
    // Each tile turns opaque a tenth of a second after the one before.
    for (int step = 0; step < 3; ++step) {
        clock.advanceTo(0.1 * step + 0.05);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(grid.cells()[static_cast<size_t>(i)]->alpha(), i <= step ? 1.0 : 0.0)
                << "tile " << i << " at " << clock.now;
    }
    // Names on their colours; "#" or not, the same colour.
    EXPECT_EQ(grid.cells()[0]->title(), "Loopback One");
    // The title settles on D, J, P, L.
    clock.advanceTo(2);
    std::string title;
    for (auto& l : c->music.titleLabels)
        title += l->text();
    EXPECT_EQ(title, "DJPL");
    // Another tab fades the grid; STATION brings it back and the cascade starts over.
    ASSERT_TRUE(c->music.tabBar->tapItem("LOVE"));
    EXPECT_EQ(grid.alpha(), 0.0);
    ASSERT_TRUE(c->music.tabBar->tapItem("STATION"));
    EXPECT_EQ(grid.alpha(), 1.0);
    EXPECT_NEAR(c->music.fadeDelay, 0.3, 1e-6);

    // A colour with "#" and one without give the same label background.
    c->music.stations = {WavoraStation("http://a/", "Red One", "", "#FF0000", "r1"),
                         WavoraStation("http://b/", "Red Two", "", "FF0000", "r2")};
    c->updateGrid();
    std::vector<platform::ui::Color> colours;
    for (auto& cell : grid.cells())
        for (auto& part : cell->subviews())
            if (auto* label = dynamic_cast<platform::ui::Label*>(part.get()))
                colours.push_back(label->backgroundColor());
    ASSERT_EQ(colours.size(), 2u);
    for (auto& colour : colours) {
        EXPECT_FLOAT_EQ(colour.red, 1.0f);
        EXPECT_FLOAT_EQ(colour.green, 0.0f);
        EXPECT_FLOAT_EQ(colour.blue, 0.0f);
    }
}

TEST_F(Radio, NowPlayingIsAskedForEveryTwentySeconds) {
    SteeredClock clock;
    startRadio(clock);
    platform::LogCapture log;
    c->library.videoGrid->selectItem(0);
    auto requests = [&] { return c->music.nowPlayingRecord.value("requests", 0); };
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return requests() == 1; }, 10));
    clock.advanceTo(19.9);
    RunLoop::main().runFor(0.3);
    EXPECT_EQ(requests(), 1) << "not before 20 s";
    clock.advanceTo(20.05);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return requests() == 2; }, 10));
    clock.advanceTo(40.05);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return requests() == 3; }, 10));
    EXPECT_EQ(c->music.nowPlayingRecord.value("title", ""), "Loopback - Tone");
    EXPECT_TRUE(log.contains("now playing"));
    // The service is asked about the station that plays, not whichever it lists first.
    ASSERT_FALSE(c->music.stations.empty());
    EXPECT_EQ(c->music.nowPlayingRecord.value("station", ""), c->music.stations[0].name);
    if (c->music.stations.size() > 1) {
        c->library.videoGrid->selectItem(1);
        EXPECT_TRUE(RunLoop::main().runUntil(
            [&] {
                return c->music.nowPlayingRecord.value("station", "") == c->music.stations[1].name;
            },
            10));
    }
}

TEST(RadioTitle, RandomLettersAreCapitals) {
    for (int n : {0, 1, 4, 64}) {
        std::string s = BrowseriPadViewController::genRandStringLength(n);
        EXPECT_EQ(s.size(), static_cast<size_t>(n));
        EXPECT_TRUE(std::all_of(s.begin(), s.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
            << s;
    }
}

// ---- Stations that misbehave (tests/fixtures/station_faults.py) ----------------------

struct FaultyStation : MusicRun {
    Station station{"station_faults.py"};
    void SetUp() override {
        ASSERT_GT(station.port, 0) << "the fault station did not start";
        platform::AudioQueue::setBackend("null");
    }
    void startWith() {
        start("mp3");
        Config config = testConfig();
        config.companionBaseAddress = station.base();
        Config::setShared(config);
    }
    std::shared_ptr<platform::ui::AlertView> alertSaying(const std::string& message) {
        auto alert = platform::ui::Window::shared().frontAlert();
        return alert && alert->message() == message ? alert : nullptr;
    }
};

// Stop and quit never wait on the network: a station that sends its headers and then
// nothing lets go at once when told to stop, whether it is still opening or already plays.
TEST_F(FaultyStation, StopOnAStalledStreamReturnsWithinASecond) {
    for (double playFor : {0.0, 3.0}) {
        auto p = MoviePlayer::create(station.base() + "silent.mp3");
        p->play();
        if (playFor > 0) {
            ASSERT_TRUE(RunLoop::main().runUntil([&] { return p->isPreparedToPlay(); }, 10));
        }
        RunLoop::main().runFor(playFor);
        std::atomic<bool> stopped{false};
        std::thread stopper([&] {
            p->stop();
            stopped = true;
        });
        const bool inTime = RunLoop::main().runUntil([&] { return stopped.load(); }, 1.0);
        stopper.join();
        EXPECT_TRUE(inTime) << "stop waited on the network after playing " << playFor << " s";
        EXPECT_EQ(p->playbackState(), MoviePlayer::PlaybackState::Stopped);
    }
}

// A station that stops sending ends as a failure the user is told of; one that is cut and
// cannot be reached again ends after its reconnect attempts; one cut but back plays on.
TEST_F(FaultyStation, StalledAndCutStreamsEndOrReconnect) {
    struct Case {
        const char* path;
        MoviePlayer::StreamFailure failure; // None: it reconnects and plays on
        double within;
    };
    const Case cases[] = {
        {"silent.mp3", MoviePlayer::StreamFailure::Stalled, 15},
        {"gone.mp3", MoviePlayer::StreamFailure::Dropped, 15},
        {"cut.mp3", MoviePlayer::StreamFailure::None, 15},
    };
    for (const Case& k : cases) {
        auto p = MoviePlayer::create(station.base() + k.path);
        p->reconnectDelay = 0.2;
        bool finished = false;
        p->onPlaybackFinished = [&](MoviePlayer&) { finished = true; };
        p->play();
        if (k.failure != MoviePlayer::StreamFailure::None) {
            ASSERT_TRUE(RunLoop::main().runUntil([&] { return finished; }, k.within)) << k.path;
            EXPECT_EQ(p->finishReason(), MoviePlayer::FinishReason::PlaybackError) << k.path;
            EXPECT_EQ(p->streamFailure(), k.failure) << k.path;
            EXPECT_EQ(p->reconnects(), 0) << k.path;
        } else {
            EXPECT_TRUE(RunLoop::main().runUntil(
                [&] {
                    return p->reconnects() >= 1 &&
                           p->playbackState() == MoviePlayer::PlaybackState::Playing;
                },
                k.within))
                << k.path;
            EXPECT_FALSE(finished) << k.path;
        }
        p->stop();
    }
    // The attempts at the station that went away: the first connection and three more.
    const std::string log = station.log();
    size_t gone = 0;
    for (size_t at = log.find("/gone.mp3"); at != std::string::npos;
         at = log.find("/gone.mp3", at + 1))
        ++gone;
    EXPECT_EQ(gone, 1u + MoviePlayer::kReconnectAttempts);
}

// The media probe never waits on a server without end: a station that takes the request and
// never answers is given up after the opening's time limit.
TEST_F(FaultyStation, AProbeOfAServerThatNeverAnswersGivesUp) {
    auto probe = std::async(std::launch::async,
                            [&] { return FFLinkChecker::check(station.base() + "mute.mp3"); });
    const auto limit = std::chrono::seconds(platform::media::kNetworkOpenTimeout.count() + 5);
    ASSERT_EQ(probe.wait_for(limit), std::future_status::ready) << "the probe hangs";
    EXPECT_FALSE(probe.get());
}

TEST_F(FaultyStation, AStalledStationIsReportedAndTheQueueEnds) {
    startWith();
    ASSERT_TRUE(tapRow("Radio"));
    ASSERT_TRUE(tapRow("Silent - 128bit"));
    ASSERT_TRUE(
        RunLoop::main().runUntil([&] { return alertSaying("Stream stalled") != nullptr; }, 15));
    auto alert = alertSaying("Stream stalled");
    EXPECT_EQ(alert->title(), "Error");
    EXPECT_EQ(c->music.nowPlaying, "");
    alert->dismissWithButtonIndex(0);
    if (auto* remote =
            dynamic_cast<platform::NullRemoteControl*>(&platform::RemoteControl::shared())) {
        EXPECT_EQ(remote->status(), platform::NowPlayingStatus::Stopped);
    }
}

// A playlist is small: a body that does not end is refused at the limit (not read into
// memory, not written to the log), and one that trickles is given up.
TEST_F(FaultyStation, OversizedOrTricklingPlaylistsAreRefused) {
    startWith();
    struct Case {
        const char* path;
        const char* message;
    };
    for (auto k : {Case{"huge.pls", "Failed to get playlist: The response is too large."},
                   Case{"slow.pls", "Failed to get playlist: The request timed out."}}) {
        platform::LogCapture log;
        c->music.mp3PlaylistArray = {std::string("Back"), makeEntry("/kept.mp3")};
        c->plsToPlaylist(station.base() + k.path);
        auto alert = platform::ui::Window::shared().frontAlert();
        ASSERT_TRUE(alert) << k.path;
        EXPECT_EQ(alert->message(), k.message) << k.path;
        EXPECT_EQ(c->music.mp3PlaylistArray.size(), 2u) << "the queue keeps what it had";
        for (const auto& line : log.lines()) {
            EXPECT_EQ(line.find("never.mp3"), std::string::npos) << "the body was logged";
        }
        alert->dismissWithButtonIndex(0);
    }
    // The server stopped sending soon after the limit: the client left, it did not read on.
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return station.log().find("huge.pls sent") != std::string::npos; }, 10));
    const std::string log = station.log();
    const long sent = std::stol(log.substr(log.find("huge.pls sent") + 14));
    EXPECT_LT(sent, 16L << 20) << "the playlist was read far past its limit";
}

// ---- A real Icecast server (scripts/test.d/icecast.sh) fed by ffmpeg -----------------

struct IcecastStation : MusicRun {
    std::string port =
        std::getenv("KESTREL_ICECAST_PORT") ? std::getenv("KESTREL_ICECAST_PORT") : "";
    std::string dir = makeTempDir("icecast-source");
    pid_t source = -1;
    std::string mount;
    static inline int mounts = 0;

    void SetUp() override {
        if (port.empty())
            GTEST_SKIP() << "no Icecast server (KESTREL_ICECAST_PORT is not set)";
        platform::AudioQueue::setBackend("null");
        mount = "/kestrel-" + std::to_string(getpid()) + "-" + std::to_string(++mounts);
    }
    void TearDown() override {
        stopSource();
        fs::remove_all(dir);
        MusicRun::TearDown();
    }
    std::string base() const { return "http://127.0.0.1:" + port; }
    std::string stream() const { return base() + mount; }
    // ffmpeg sends the long tone over and over, in real time, as MP3 or AAC.
    void startSource(const std::string& kind = "mp3") {
        const std::string target =
            "icecast://source:" + std::string(std::getenv("KESTREL_ICECAST_SOURCE_PASSWORD")) +
            "@127.0.0.1:" + port + mount;
        std::vector<std::string> argv = {"ffmpeg", "-nostdin", "-loglevel",
                                         "error",  "-re",      "-stream_loop",
                                         "-1",     "-i",       musicFixture("long.mp3")};
        if (kind == "aac")
            argv.insert(argv.end(),
                        {"-c:a", "aac", "-b:a", "64k", "-content_type", "audio/aac", "-f", "adts"});
        else
            argv.insert(argv.end(), {"-c", "copy", "-content_type", "audio/mpeg", "-f", "mp3"});
        argv.insert(argv.end(), {"-ice_name", "Loopback Ice", target});
        source = spawn(argv, dir + "/ffmpeg.log");
        // The mount exists once Icecast lists it.
        ASSERT_TRUE(RunLoop::main().runUntil(
            [&] {
                return commandOutput("curl -s " + base() + "/status-json.xsl").find(mount) !=
                       std::string::npos;
            },
            15))
            << "the source did not reach Icecast";
    }
    void stopSource() {
        if (source > 0) {
            kill(source, SIGKILL);
            waitpid(source, nullptr, 0);
            source = -1;
        }
    }
    // The now-playing title, as a station's software sets it.
    void setTitle(const std::string& song) {
        commandOutput(
            "curl -s -u admin:" + std::string(std::getenv("KESTREL_ICECAST_ADMIN_PASSWORD")) +
            " '" + base() + "/admin/metadata?mount=" + mount +
            "&mode=updinfo&song=" + platform::text::percentEncode(song) + "'");
    }
};

TEST_F(IcecastStation, MP3AndAACStreamsPlay) {
    for (const char* kind : {"mp3", "aac"}) {
        startSource(kind);
        auto p = MoviePlayer::create(stream());
        p->play();
        EXPECT_TRUE(RunLoop::main().runUntil(
            [&] {
                return p->playbackState() == MoviePlayer::PlaybackState::Playing &&
                       p->currentPlaybackTime() > 1.0;
            },
            20))
            << kind;
        p->stop();
        stopSource();
        mount += "x";
    }
}

// The station's own title of what it plays reaches the radio screen and the desktop's media
// controls, from the stream itself, and follows when the station changes it.
TEST_F(IcecastStation, TheStationsNowPlayingTitleIsShown) {
    start("mp3");
    startSource();
    setTitle("Artist One - First Song");
    // As choosing a station row does: what plays is the station's playlist address, here
    // Icecast's own playlist of the mount.
    c->music.nowPlaying = stream() + ".m3u";
    c->m3uToPlaylist(stream() + ".m3u");
    auto* remote = dynamic_cast<platform::NullRemoteControl*>(&platform::RemoteControl::shared());
    for (const std::string song : {"Artist One - First Song", "Artist Two - Second Song"}) {
        setTitle(song);
        EXPECT_TRUE(RunLoop::main().runUntil(
            [&] { return c->library.vidInfoHeader->text().find(song) != std::string::npos; }, 20))
            << song << ": the header reads " << c->library.vidInfoHeader->text();
        ASSERT_TRUE(c->playback.internalPlayer);
        EXPECT_EQ(c->playback.internalPlayer->streamTitle(), song);
        EXPECT_EQ(c->playback.internalPlayer->streamName(), "Loopback Ice");
        if (remote) {
            EXPECT_EQ(remote->nowPlaying().title, "Loopback Ice");
            EXPECT_EQ(remote->nowPlaying().artist, song);
        }
    }
}

// A station whose source goes away for a moment is heard again after a reconnect; one that
// stays away ends with the failure told.
TEST_F(IcecastStation, ADroppedStreamReconnectsAndThenGivesUp) {
    startSource();
    auto p = MoviePlayer::create(stream());
    p->reconnectDelay = 0.5;
    bool finished = false;
    p->onPlaybackFinished = [&](MoviePlayer&) { finished = true; };
    p->play();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return p->currentPlaybackTime() > 1.0; }, 20));
    stopSource();
    startSource();
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] {
            return p->reconnects() >= 1 &&
                   p->playbackState() == MoviePlayer::PlaybackState::Playing;
        },
        20))
        << "no reconnect";
    EXPECT_FALSE(finished);
    const int before = p->reconnects();
    stopSource();
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return finished; }, 30)) << "it never gave up";
    EXPECT_EQ(p->finishReason(), MoviePlayer::FinishReason::PlaybackError);
    EXPECT_EQ(p->streamFailure(), MoviePlayer::StreamFailure::Dropped);
    EXPECT_EQ(p->reconnects(), before);
    EXPECT_EQ(p->playbackState(), MoviePlayer::PlaybackState::Stopped);
}

} // namespace
} // namespace kestrel::test
