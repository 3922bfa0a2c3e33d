// Playback control over the real players: which player plays what, picture/sound alignment,
// subtitles, resume positions, Play All, pause and play, the slider and closing. Sound goes
// to the null audio device and pictures to no screen.
#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "core/Editions.h"

#include "../app/AppTestSupport.h"
#include "platform/AudioQueue.h"
#include "platform/MoviePlayer.h"
#include "platform/RunLoop.h"
#include "platform/display/Display.h"
#include "platform/ui/Alert.h"
#include "player/APlayer.h"
#include "player/Player.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;
using platform::MoviePlayer;
using State = MoviePlayer::PlaybackState;

std::string fixture(const std::string& name) {
    return std::string(KESTREL_BINARY_DIR) + "/fixtures/playback/" + name;
}

// The controller, with the players' last position report kept so that a test can set the
// movie player's clock relative to the sound.
struct TestController : BrowseriPadViewController {
    using BrowseriPadViewController::BrowseriPadViewController;
    std::atomic<int> lastReport{-1};
    void setProgressDuration(int progress, int duration) override {
        lastReport = progress;
        BrowseriPadViewController::setProgressDuration(progress, duration);
    }
};

enum class Kind { None, Own, Movie, MovieWithAPlayer };

const char* kindName(Kind k) {
    const char* names[] = {"none", "own player", "movie player", "movie player with APlayer"};
    return names[static_cast<int>(k)];
}

struct Playback : ::testing::Test {
    std::string home = makeTempDir("playback");
    std::unique_ptr<AppRun> run;
    TestController* c = nullptr;
    platform::RunLoop& loop = platform::RunLoop::main();

    void start(const std::string& edition = "marlin") {
        closeAll();
        run.reset();
        platform::AudioQueue::setBackend("null");
        platform::Display::setShared(platform::Display::make("none"));
        run = std::make_unique<AppRun>(home, edition);
        auto controller = std::make_shared<TestController>("BrowseriPhone");
        c = controller.get();
        run->delegate.viewController = controller;
        c->view();
        c->stopBackground();
    }
    // Copies a fixture into the documents folder under the name given.
    std::string place(const std::string& source, const std::string& name) {
        std::string to = run->docs() + "/" + name;
        fs::create_directories(fs::path(to).parent_path());
        fs::copy_file(fixture(source), to, fs::copy_options::overwrite_existing);
        return to;
    }
    void play(const std::string& path, bool systemPlayer = false) {
        c->playback.vidUrl = path;
        c->library.intSwitch->setOn(systemPlayer);
        c->playVideo();
        if (c->playback.aplayer)
            sounds.push_back(c->playback.aplayer);
        if (c->playback.player)
            owns.push_back(c->playback.player);
    }
    // Every player started, to wait for their threads at the end.
    std::vector<std::shared_ptr<APlayer>> sounds;
    std::vector<std::shared_ptr<Player>> owns;
    Kind kind() const {
        if (!c->playback.playing)
            return Kind::None;
        const PlayerKind playing = c->playback.playerKind;
        if (playing == PlayerKind::MovieWithAPlayer && c->playback.aplayer &&
            c->playback.internalPlayer)
            return Kind::MovieWithAPlayer;
        if (playing == PlayerKind::Movie && c->playback.internalPlayer && !c->playback.aplayer)
            return Kind::Movie;
        if (playing == PlayerKind::Own && c->playback.player)
            return Kind::Own;
        return Kind::None;
    }
    bool closed() const {
        // The music edition shows its music table where the others show the grid.
        const bool back = Edition::current().isMp3() ? !c->music.mp3Table->hidden()
                                                     : !c->library.videoGrid->hidden();
        return !c->playback.playing && !c->playback.player && !c->playback.aplayer &&
               c->playback.videoViewJ->hidden() && c->playback.videoView->hidden() && back;
    }
    // Runs what is already posted to the main loop.
    void settle() {
        bool done = false;
        loop.post([&] { done = true; });
        loop.runUntil([&] { return done; }, 5);
    }
    std::shared_ptr<platform::ui::AlertView> newAlert(size_t before) {
        auto& alerts = platform::ui::Window::shared().alerts();
        return alerts.size() > before ? alerts.back() : nullptr;
    }
    void TearDown() override {
        closeAll();
        run.reset();
        fs::remove_all(home);
    }
    void closeAll() {
        if (c) {
            // The players' threads tell the controller they stopped; let them finish before
            // it goes away.
            if (c->playback.aplayer)
                sounds.push_back(c->playback.aplayer);
            if (c->playback.player)
                owns.push_back(c->playback.player);
            c->library.vidPlaylist.clear();
            c->toggleVideo();
            c->stopBackground();
            loop.runUntil(
                [&] {
                    return std::all_of(sounds.begin(), sounds.end(),
                                       [](auto& p) { return p->finished(); }) &&
                           std::all_of(owns.begin(), owns.end(),
                                       [](auto& p) { return p->finished(); });
                },
                10);
            settle();
            sounds.clear();
            owns.clear();
        }
    }
};

TEST_F(Playback, EachFileKindAndEditionGetsItsPlayer) {
    struct Case {
        std::string edition, file, companion;
        bool systemSwitch;
        Kind expected;
    };
    // An MP4 name goes to the movie player only with the switch on, unless it has its sound
    // beside it; a name merely ending in "mp4" always goes there; the music edition plays
    // everything with the movie player. A refused companion codec plays nothing.
    const Case cases[] = {
        {"marlin", "clip.avi", "", true, Kind::Own},
        {"marlin", "short.mp4", "", false, Kind::Own},
        {"marlin", "short.mp4", "", true, Kind::Movie},
        {"marlin", "short.m4a", "", true, Kind::Movie},
        {"marlin", "short.mp3", "", true, Kind::Movie},
        {"marlin", "shortmp4", "", false, Kind::Movie},
        {"marlin", "pair.mp4", "pair.aud", false, Kind::MovieWithAPlayer},
        {"marlin", "pair.mp4", "ac3.aud", true, Kind::None},
        {"znplay", "pair.mp4", "ac3.aud", false, Kind::MovieWithAPlayer},
        {"mp3", "short.mp3", "", false, Kind::Movie},
        {"mp3", "short.mp4", "", false, Kind::Movie},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.edition + " " + k.file + (k.companion.empty() ? "" : " + " + k.companion));
        start(k.edition);
        std::string source = k.file == "shortmp4" ? "short.mp4" : k.file;
        std::string path = place(source, k.file);
        if (!k.companion.empty())
            place(k.companion, fs::path(k.file).stem().string() + ".aud");
        size_t alerts = platform::ui::Window::shared().alerts().size();
        play(path, k.systemSwitch);
        EXPECT_STREQ(kindName(kind()), kindName(k.expected));
        auto alert = newAlert(alerts);
        EXPECT_EQ(alert ? alert->title() : "",
                  k.expected == Kind::None ? "Audio Codec Unavailable" : "");

        std::shared_ptr<APlayer> sound = c->playback.aplayer;
        std::shared_ptr<Player> own = c->playback.player;
        c->toggleVideo();
        EXPECT_TRUE(closed());
        // The players' threads end with the close.
        EXPECT_TRUE(loop.runUntil(
            [&] { return (!sound || sound->finished()) && (!own || own->finished()); }, 10));
        settle();
        fs::remove_all(run->docs());
        fs::create_directories(run->docs());
    }
}

TEST_F(Playback, PictureFollowsTheSoundWithinATenthOfASecond) {
    start();
    std::string path = place("pair.mp4", "pair.mp4");
    place("pair.aud", "pair.aud");
    std::atomic<double> offset{0};
    c->playback.moviePlayerClock = [&] { return c->lastReport / 100.0 + offset; };
    play(path);
    ASSERT_STREQ(kindName(kind()), kindName(Kind::MovieWithAPlayer));
    auto movie = [&] { return c->playback.internalPlayer->playbackState(); };
    auto seeking = [&](const std::string& text) {
        return !c->playback.vidSeeking->hidden() && c->playback.vidSeeking->text() == text;
    };

    // In step: the sound starts the picture and nothing is shown over it.
    ASSERT_TRUE(loop.runUntil([&] { return c->lastReport > 30 && movie() == State::Playing; }, 10));
    settle();
    EXPECT_TRUE(c->playback.vidSeeking->hidden());

    // The picture ahead: it waits while the sound goes on.
    offset = 0.5;
    ASSERT_TRUE(loop.runUntil([&] { return movie() == State::Paused; }, 10));
    int heard = c->lastReport;
    ASSERT_TRUE(loop.runUntil([&] { return c->lastReport > heard + 30; }, 10));

    // The picture behind: the sound waits, the picture plays and "Seeking . . ." shows.
    offset = -0.5;
    ASSERT_TRUE(
        loop.runUntil([&] { return movie() == State::Playing && seeking("Seeking . . ."); }, 10));
    settle();
    heard = c->lastReport;
    loop.runFor(0.3);
    EXPECT_LE(c->lastReport, heard + 2) << "the sound went on while waiting for the picture";

    // Far apart after the first five seconds: "Syncing audio . . .".
    offset = 1.5;
    ASSERT_TRUE(loop.runUntil([&] { return c->lastReport > 520; }, 15));
    ASSERT_TRUE(loop.runUntil([&] { return seeking("Syncing audio . . ."); }, 5));
    EXPECT_EQ(movie(), State::Paused);
}

TEST_F(Playback, SliderReleaseSeeksTheSoundAndThenThePicture) {
    start();
    std::string path = place("pair.mp4", "pair.mp4");
    place("pair.aud", "pair.aud");
    c->playback.moviePlayerClock = [&] { return c->lastReport / 100.0; };
    play(path);
    ASSERT_TRUE(
        loop.runUntil([&] { return c->playback.durationNum >= 7 && c->lastReport > 20; }, 10))
        << c->playback.durationNum << " " << c->lastReport << " " << c->playback.progressNum;
    c->playback.vidSlider->slide(0.5f);
    EXPECT_TRUE(c->playback.inSeek);
    EXPECT_FALSE(c->playback.vidSeeking->hidden());
    EXPECT_EQ(c->playback.vidSeeking->text(), "Seeking . . .");
    // The picture is held until the sound has settled at the new place, then follows it.
    ASSERT_TRUE(loop.runUntil([&] { return !c->playback.inSeek; }, 15));
    EXPECT_GE(c->lastReport, 390);
    EXPECT_GE(c->playback.internalPlayer->currentPlaybackTime(), 3.9);
    settle();
    EXPECT_TRUE(c->playback.vidSeeking->hidden());
}

// Cue numbers, timings with hours, a two-line cue, and a cue that starts past a seek.
const char* kSubtitles = "1\n00:00:01,000 --> 00:00:02,500\nHello\n\n"
                         "2\n00:00:04,200 --> 00:00:05,000\nTwo\nlines\n\n"
                         "3\n00:00:09,000 --> 00:00:10,000\nLast\n";

TEST_F(Playback, SubtitlesFromCrlfAndLfFilesGiveTheSameCuesAndRestartAfterASeek) {
    start();
    std::string crlf;
    for (const char* s = kSubtitles; *s; ++s)
        crlf += *s == '\n' ? std::string("\r\n") : std::string(1, *s);
    // What shows at each reported second, from a given second on.
    auto shown = [&](const std::string& text, int from, int to, bool seekFirst) {
        std::string video = run->docs() + "/film.avi";
        std::ofstream(run->docs() + "/film.srt", std::ios::binary) << text;
        c->playback.vidUrl = video;
        c->playback.progressNum = 0;
        c->playback.durationNum = 20;
        c->playback.subSwitch->setOn(true);
        c->changeSubs();
        if (seekFirst)
            c->playback.vidSlider->slide(static_cast<float>(from) / 20);
        std::vector<std::string> seen;
        for (int p = from; p <= to; ++p) {
            c->setProgressDuration(p, 20);
            settle();
            bool blank =
                c->playback.subtitleView->hidden() || c->playback.subtitleView->text().empty();
            seen.push_back(blank ? "-" : c->playback.subtitleView->text());
        }
        c->playback.subSwitch->setOn(false);
        c->changeSubs();
        return seen;
    };
    // Whole seconds: a cue shows from the second it starts in until the second after its end.
    // A cue's lines stand one below the other, with no line end after the last.
    const std::vector<std::string> whole = {
        "-", "Hello", "Hello", "-", "Two\nlines", "Two\nlines", "-", "-", "-", "Last", "Last", "-"};
    EXPECT_EQ(shown(kSubtitles, 0, 11, false), whole);
    EXPECT_EQ(shown(crlf, 0, 11, false), whole);
    // After a seek to 3 s only the cues starting from there on show; a seek back to the start
    // gives the first cue again.
    EXPECT_EQ(shown(crlf, 3, 6, true),
              (std::vector<std::string>{"-", "Two\nlines", "Two\nlines", "-"}));
    EXPECT_EQ(shown(kSubtitles, 1, 1, true), std::vector<std::string>{"Hello"});
    // Past the last cue nothing is left to show.
    EXPECT_EQ(shown(kSubtitles, 11, 13, true), (std::vector<std::string>{"-", "-", "-"}));
}

TEST_F(Playback, ResumePositionIsKeptBelow97PercentOfFilesLongerThan10Seconds) {
    start();
    c->playback.vidUrl = run->docs() + "/film.avi";
    struct Report {
        int position, duration;
        std::optional<long long> stored;
    };
    // One file, reported in this order.
    for (const Report& r :
         {Report{5, 10, {}}, Report{6, 11, 6}, Report{30, 100, 30}, Report{96, 100, 96},
          Report{97, 100, {}}, Report{50, 100, 50}, Report{99, 100, {}},
          // A short track's last whole second is its end, though below 97 %.
          Report{10, 20, 10}, Report{19, 20, {}}, Report{31, 33, 31}, Report{32, 33, {}},
          Report{10, 11, {}}}) {
        c->setProgressDuration(r.position, r.duration);
        auto& d = run->defaults;
        std::optional<long long> now;
        if (d.hasKey(c->playback.vidUrl.get()))
            now = d.integerForKey(c->playback.vidUrl.get());
        EXPECT_EQ(now, r.stored) << r.position << " of " << r.duration;
    }
}

TEST_F(Playback, MoviePlayerResumesAt11SecondsAndTheEndForgetsThePosition) {
    start();
    std::string path = place("long.m4a", "long.m4a");
    run->defaults.setInteger(path, 11);
    size_t alerts = platform::ui::Window::shared().alerts().size();
    play(path, true);
    auto prompt = newAlert(alerts);
    ASSERT_TRUE(prompt);
    EXPECT_EQ(prompt->tag(), 10);
    EXPECT_EQ(prompt->message(), "Resume playing from 00:00:11");
    EXPECT_STREQ(kindName(kind()), kindName(Kind::None));
    prompt->dismissWithButtonIndex(1); // "Yes"
    ASSERT_STREQ(kindName(kind()), kindName(Kind::Movie));
    ASSERT_TRUE(
        loop.runUntil([&] { return c->playback.internalPlayer->currentPlaybackTime() >= 11; }, 10));
    // The end closes the player and the grid is back.
    ASSERT_TRUE(loop.runUntil([&] { return closed(); }, 20));
    EXPECT_FALSE(run->defaults.hasKey(path));
    // So the next start begins at the beginning without asking.
    alerts = platform::ui::Window::shared().alerts().size();
    play(path, true);
    EXPECT_FALSE(newAlert(alerts));
    EXPECT_STREQ(kindName(kind()), kindName(Kind::Movie));
}

// The movie player's end keeps its last picture a second before closing, and the main loop
// goes on meanwhile: a timer due at once fires at once, however often the end is reported,
// and the playback closes once.
TEST_F(Playback, TheEndOfAMovieLeavesTheMainLoopFree) {
    start();
    std::string path = place("long.m4a", "long.m4a");
    play(path, true);
    ASSERT_STREQ(kindName(kind()), kindName(Kind::Movie));
    const int closesBefore = c->playback.playGeneration;
    auto ended = std::chrono::steady_clock::now();
    // As the movie player's timer reports the end, on the main thread; twice.
    c->setProgressDuration(20, 20);
    c->setProgressDuration(20, 20);
    std::chrono::steady_clock::time_point fired{};
    loop.schedule(0, [&] { fired = std::chrono::steady_clock::now(); });
    ASSERT_TRUE(loop.runUntil([&] { return fired != std::chrono::steady_clock::time_point{}; }, 5));
    EXPECT_LT(fired - ended, std::chrono::milliseconds(50)) << "the main thread waited";
    EXPECT_STREQ(kindName(kind()), kindName(Kind::Movie)) << "closed before its second";
    ASSERT_TRUE(loop.runUntil([&] { return closed(); }, 5));
    EXPECT_EQ(c->playback.playGeneration, closesBefore) << "nothing else was started";
}

TEST_F(Playback, PlayAllPlaysEachFileOfTheFolderOnceAndStops) {
    start();
    for (auto n : {"c.avi", "a.avi", "B.avi"})
        place("clip.avi", std::string("Shows/") + n);
    fs::create_directories(run->docs() + "/Shows/Extras");
    std::ofstream(run->docs() + "/Shows/zzz+") << "tools";
    c->updateGrid();
    ASSERT_TRUE(c->library.videoGrid->selectItemWithTitle("Shows"));
    size_t alerts = platform::ui::Window::shared().alerts().size();
    ASSERT_TRUE(c->library.videoGrid->selectItemWithTitle("zzz+"));
    auto tools = newAlert(alerts);
    ASSERT_TRUE(tools);
    ASSERT_EQ(tools->tag(), 20);
    tools->dismissWithButtonIndex(0); // "Play All"

    std::vector<std::string> played;
    auto note = [&] {
        if (c->playback.player && (played.empty() || played.back() != c->playback.vidUrl.get()))
            played.push_back(c->playback.vidUrl.get());
    };
    note();
    ASSERT_TRUE(loop.runUntil(
        [&] {
            note();
            return !c->playback.playing && c->library.vidPlaylist.empty();
        },
        60))
        << ::testing::PrintToString(played) << " "
        << ::testing::PrintToString(c->library.vidPlaylist);
    settle();
    std::string dir = run->docs() + "/Shows/";
    EXPECT_EQ(played, (std::vector<std::string>{dir + "a.avi", dir + "B.avi", dir + "c.avi"}));
    EXPECT_TRUE(closed());
    EXPECT_EQ(platform::ui::Window::shared().alerts().size(), alerts) << "an entry failed to play";
}

TEST_F(Playback, PauseAndPlayInEachConfiguration) {
    struct Case {
        std::string file, companion;
        bool systemSwitch;
        Kind kind;
    };
    for (const Case& k :
         {Case{"clip.avi", "", false, Kind::Own}, Case{"short.mp4", "", true, Kind::Movie},
          Case{"pair.mp4", "pair.aud", false, Kind::MovieWithAPlayer}}) {
        SCOPED_TRACE(k.file);
        start();
        if (!k.companion.empty())
            place(k.companion, "pair.aud");
        play(place(k.file, k.file), k.systemSwitch);
        ASSERT_STREQ(kindName(kind()), kindName(k.kind));
        if (k.kind != Kind::Own) {
            ASSERT_TRUE(loop.runUntil(
                [&] { return c->playback.internalPlayer->playbackState() == State::Playing; }, 10));
        }
        c->togglePlayPause();
        EXPECT_FALSE(c->playback.playing);
        EXPECT_EQ(c->playback.uiPlayPause->imageName(), "play64.png");
        if (k.kind != Kind::Own) {
            EXPECT_EQ(c->playback.internalPlayer->playbackState(), State::Paused);
        }
        if (k.kind == Kind::MovieWithAPlayer) {
            EXPECT_TRUE(c->playback.aplayer->pauseRequested);
        }
        c->togglePlayPause();
        EXPECT_TRUE(c->playback.playing);
        EXPECT_EQ(c->playback.uiPlayPause->imageName(), "pause64.png");
        if (k.kind != Kind::Own) {
            ASSERT_TRUE(loop.runUntil(
                [&] { return c->playback.internalPlayer->playbackState() == State::Playing; }, 10));
        }
        if (k.kind == Kind::MovieWithAPlayer) {
            EXPECT_FALSE(c->playback.aplayer->pauseRequested);
        }
        c->toggleVideo();
        settle();
        EXPECT_TRUE(closed());
    }
}

// Going to the background pauses every playback except the movie player alone, which plays
// on until pauseVideo; resumePlaying starts each again.
TEST_F(Playback, BackgroundPauseLeavesOnlyTheMoviePlayerAlonePlaying) {
    struct Case {
        std::string file, companion;
        bool systemSwitch;
        Kind kind;
        bool playsOn;
    };
    for (const Case& k : {Case{"clip.avi", "", false, Kind::Own, false},
                          Case{"short.mp4", "", true, Kind::Movie, true},
                          Case{"pair.mp4", "pair.aud", false, Kind::MovieWithAPlayer, false}}) {
        SCOPED_TRACE(k.file);
        start();
        if (!k.companion.empty())
            place(k.companion, "pair.aud");
        play(place(k.file, k.file), k.systemSwitch);
        ASSERT_STREQ(kindName(kind()), kindName(k.kind));
        auto movieState = [&] { return c->playback.internalPlayer->playbackState(); };
        if (k.kind != Kind::Own) {
            ASSERT_TRUE(loop.runUntil([&] { return movieState() == State::Playing; }, 10));
        }

        c->pauseIntPlayer();
        EXPECT_EQ(c->playback.playing.load(), k.playsOn);
        EXPECT_EQ(c->playback.uiPlayPause->imageName(), k.playsOn ? "pause64.png" : "play64.png");
        if (k.kind != Kind::Own) {
            EXPECT_EQ(movieState(), k.playsOn ? State::Playing : State::Paused);
        }
        if (k.kind == Kind::MovieWithAPlayer) {
            EXPECT_TRUE(c->playback.aplayer->pauseRequested);
        }

        if (k.kind == Kind::Movie) {
            c->pauseVideo();
            EXPECT_FALSE(c->playback.playing);
            EXPECT_EQ(movieState(), State::Paused);
        }

        c->resumePlaying();
        EXPECT_TRUE(c->playback.playing);
        EXPECT_EQ(c->playback.uiPlayPause->imageName(), "pause64.png");
        if (k.kind == Kind::Movie) {
            ASSERT_TRUE(loop.runUntil([&] { return movieState() == State::Playing; }, 10));
        }
        if (k.kind == Kind::MovieWithAPlayer) {
            EXPECT_FALSE(c->playback.aplayer->pauseRequested);
            // The picture follows the sound again.
            ASSERT_TRUE(loop.runUntil([&] { return movieState() == State::Playing; }, 10));
        }
        c->toggleVideo();
        settle();
        EXPECT_TRUE(closed());
    }
}

// The background loop is a playback of its own: closing a file brings it back in the player
// editions, and playing a file ends it.
TEST_F(Playback, BackgroundLoopGivesWayToAFileAndComesBackAfterIt) {
    start();
    EXPECT_EQ(c->playback.playerKind.load(), PlayerKind::None);
    c->startBackground();
    EXPECT_EQ(c->playback.playerKind.load(), PlayerKind::Background);
    EXPECT_FALSE(c->playback.videoViewI->hidden());
    play(place("clip.avi", "clip.avi"));
    EXPECT_EQ(c->playback.playerKind.load(), PlayerKind::Own);
    EXPECT_FALSE(c->playback.internalPlayer) << "the loop still plays under the file";
    c->toggleVideo();
    EXPECT_EQ(c->playback.playerKind.load(), PlayerKind::Background);
    EXPECT_FALSE(c->playback.videoViewI->hidden());
    EXPECT_FALSE(c->playback.playing);
    // Closing again leaves the loop alone.
    c->toggleVideo();
    EXPECT_EQ(c->playback.playerKind.load(), PlayerKind::Background);
    c->stopBackground();
    EXPECT_EQ(c->playback.playerKind.load(), PlayerKind::None);
}

TEST_F(Playback, AudioSyncSwitchReachesTheOwnPlayer) {
    start();
    EXPECT_FALSE(c->audioLagPause());
    c->playback.audioSync->tap();
    EXPECT_TRUE(c->audioLagPause());
    c->playback.audioSync->tap();
    EXPECT_FALSE(c->audioLagPause());
}

TEST_F(Playback, SliderMovesTheMoviePlayerAlone) {
    start();
    play(place("long.m4a", "long.m4a"), true);
    ASSERT_TRUE(loop.runUntil([&] { return c->playback.durationNum == 12; }, 10));
    c->playback.vidSlider->slide(0.75f);
    EXPECT_FALSE(c->playback.inDrag);
    EXPECT_NEAR(c->playback.internalPlayer->currentPlaybackTime(), 9.0, 0.01);
    EXPECT_EQ(c->playback.internalPlayer->playbackState(), State::Playing);
    ASSERT_TRUE(
        loop.runUntil([&] { return c->playback.internalPlayer->currentPlaybackTime() > 9.2; }, 10));
}

} // namespace
} // namespace kestrel::test

namespace kestrel::test {
namespace {

TEST_F(Playback, StopDuringPlayAllGoesOnToTheNextEntryWhichPlaysThrough) {
    // Pictures with their sound beside them, two seconds each; AC-3 sound plays in this
    // edition. The sound's reports tell how far each entry got.
    start("znplay");
    for (auto n : {"a", "b", "c"}) {
        place("short.mp4", std::string("List/") + n + ".mp4");
        place("ac3.aud", std::string("List/") + n + ".aud");
    }
    c->library.curDir = run->docs() + "/List";
    c->library.vidPlaylist = {"a.mp4", "b.mp4", "c.mp4"};
    c->playVidPlaylist();
    std::vector<std::shared_ptr<APlayer>> started;
    std::vector<int> heard;
    auto note = [&] {
        if (c->playback.aplayer && (started.empty() || started.back() != c->playback.aplayer)) {
            started.push_back(c->playback.aplayer);
            c->lastReport = -1;
            heard.push_back(-1);
        }
        if (!heard.empty())
            heard.back() = std::max(heard.back(), c->lastReport.load());
    };
    note();
    ASSERT_FALSE(started.empty());
    ASSERT_TRUE(loop.runUntil(
        [&] {
            note();
            return heard[0] > 20;
        },
        10));
    c->playback.stopButton->tap();
    ASSERT_TRUE(loop.runUntil(
        [&] {
            note();
            return !c->playback.playing && c->library.vidPlaylist.empty();
        },
        60));
    sounds.insert(sounds.end(), started.begin(), started.end());
    ASSERT_EQ(started.size(), 3u);
    // The entry after the stop is not closed in the stopped one's place: it plays its
    // sound to the end.
    EXPECT_GE(heard[1], 150);
}

} // namespace
} // namespace kestrel::test

namespace kestrel::test {
namespace {

// The transparent area over the picture that takes taps, or null.
platform::ui::TapArea* pictureTap(platform::ui::View& root) {
    platform::ui::TapArea* found = nullptr;
    platform::ui::walk(root, [&](platform::ui::View& v) {
        if (!found && v.isVisible())
            found = dynamic_cast<platform::ui::TapArea*>(&v);
        return !found;
    });
    return found;
}

// A tap on the picture shows the hidden controls and hides shown ones, with either player;
// paused, the controls stay up so that play is always within reach.
TEST_F(Playback, ATapOnThePictureBringsTheControlsBackAndPausedTheyStay) {
    struct Case {
        std::string file;
        bool systemPlayer;
    };
    for (const Case& k : {Case{"clip.avi", false}, Case{"long.m4a", true}}) {
        SCOPED_TRACE(k.file);
        start();
        play(place(k.file, k.file), k.systemPlayer);
        ASSERT_TRUE(c->playback.displayShown);
        auto* tap = pictureTap(*c->playback.videoView->superview());
        ASSERT_TRUE(tap) << "nothing over the picture takes a tap";
        tap->tap();
        EXPECT_FALSE(c->playback.displayShown);
        EXPECT_TRUE(c->playback.vidTopBar->hidden());
        tap->tap();
        EXPECT_TRUE(c->playback.displayShown);
        EXPECT_FALSE(c->playback.vidTopBar->hidden());
        EXPECT_FALSE(c->playback.uiPlayPause->hidden());
        c->toggleVideo();
        settle();
        EXPECT_TRUE(closed());
    }
    // Paused past the five seconds after which the controls hide: they are still there.
    start();
    play(place("long.m4a", "long.m4a"), true);
    c->playback.uiPlayPause->tap();
    EXPECT_EQ(c->playback.uiPlayPause->title(), "Play");
    EXPECT_FALSE(c->playback.playing);
    ASSERT_TRUE(loop.runUntil([&] { return c->playback.hideInfoViewTimer == 0; }, 8));
    EXPECT_TRUE(c->playback.displayShown);
    c->playback.uiPlayPause->tap();
    EXPECT_TRUE(c->playback.playing);
    EXPECT_EQ(c->playback.uiPlayPause->title(), "Pause");
    // Playing again, they hide after their time.
    ASSERT_TRUE(loop.runUntil([&] { return !c->playback.displayShown; }, 8));
}

// Files no player can open are refused before the grid goes: an alert, no black screen.
TEST_F(Playback, AFileThatIsNotMediaGivesAnAlertAndTheGridStays) {
    start();
    struct Case {
        std::string name, bytes;
    };
    std::string header = "RIFF\x10\x00\x00\x00"
                         "AVI LIST";
    const Case cases[] = {
        {"notes.avi", "These are my notes, not a film.\n"},
        {"empty.mkv", ""},
        {"cut.avi", header},
        {"noise.mp4", std::string(4096, '\x5a')},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::string path = run->docs() + "/" + k.name;
        std::ofstream(path, std::ios::binary) << k.bytes;
        size_t before = platform::ui::Window::shared().alerts().size();
        play(path);
        auto alert = newAlert(before);
        ASSERT_TRUE(alert);
        EXPECT_EQ(alert->title(), "Error");
        EXPECT_EQ(alert->message(), "Could not open media.");
        EXPECT_STREQ(kindName(kind()), kindName(Kind::None));
        EXPECT_FALSE(c->library.videoGrid->hidden());
        alert->dismissWithButtonIndex(0);
        EXPECT_TRUE(closed());
    }
    // A picture whose sound beside it is not media: the movie player would wait for that
    // sound for ever.
    std::string pair = place("pair.mp4", "pair.mp4");
    std::ofstream(run->docs() + "/pair.aud") << "no sound here";
    size_t before = platform::ui::Window::shared().alerts().size();
    play(pair);
    auto alert = newAlert(before);
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->message(), "Could not open media.");
    EXPECT_TRUE(closed());
}

// A file the own player opens and then refuses (sound without a picture): whatever it
// says, the grid is back at the end, not a black screen.
TEST_F(Playback, AFileThePlayerRefusesEndsBackAtTheGrid) {
    start();
    play(place("tone.avi", "tone.avi"));
    ASSERT_STREQ(kindName(kind()), kindName(Kind::Own)) << "refused before the player";
    ASSERT_TRUE(loop.runUntil(
        [&] {
            if (auto alert = platform::ui::Window::shared().frontAlert()) {
                EXPECT_EQ(alert->message(), "Could not open media.");
                alert->dismissWithButtonIndex(0);
            }
            return closed();
        },
        15));
    EXPECT_STREQ(kindName(kind()), kindName(Kind::None));
}

// Play All goes by the numbers in the names and passes over what cannot play: a text file
// and a sound the edition refuses, without an alert to stop it.
TEST_F(Playback, PlayAllPlaysInNumberOrderAndSkipsWhatCannotPlay) {
    start();
    place("clip.avi", "List/9.avi");
    place("clip.avi", "List/10.avi");
    place("ac3.aud", "List/11.mkv");
    std::ofstream(run->docs() + "/List/3 notes.avi") << "not a film";
    std::ofstream(run->docs() + "/List/zzz+") << "tools";
    c->library.curDir = run->docs() + "/List";
    c->updateGrid();
    EXPECT_EQ(c->library.names, (std::vector<std::string>{"3 notes.avi", "9.avi", "10.avi",
                                                          "11.mkv", "Home", "zzz+"}));
    size_t alerts = platform::ui::Window::shared().alerts().size();
    ASSERT_TRUE(c->library.videoGrid->selectItemWithTitle("zzz+"));
    auto tools = newAlert(alerts);
    ASSERT_TRUE(tools);
    tools->dismissWithButtonIndex(0); // "Play All"
    alerts = platform::ui::Window::shared().alerts().size();

    std::vector<std::string> played;
    auto note = [&] {
        std::string name = fs::path(c->playback.vidUrl.get()).filename().string();
        if (c->playback.player && (played.empty() || played.back() != name))
            played.push_back(name);
    };
    ASSERT_TRUE(loop.runUntil(
        [&] {
            note();
            return !c->playback.playing && c->library.vidPlaylist.empty();
        },
        60))
        << ::testing::PrintToString(played);
    settle();
    EXPECT_EQ(played, (std::vector<std::string>{"9.avi", "10.avi"}));
    EXPECT_TRUE(closed());
    EXPECT_EQ(platform::ui::Window::shared().alerts().size(), alerts);
}

// One cue, "Café über 5 €", in each encoding and layout a subtitle file is commonly found.
TEST_F(Playback, SubtitlesInAnyCommonEncodingOrAsWebVttShowAsText) {
    start();
    const std::string utf8 = "Caf\xC3\xA9 \xC3\xBC"
                             "ber 5 \xE2\x82\xAC";
    const std::string cp1252 = "Caf\xE9 \xFC"
                               "ber 5 \x80";
    std::string utf16 = "\xFF\xFE";
    for (char16_t u : std::u16string(u"1\n00:00:01,000 --> 00:00:02,000\nCaf\u00e9 \u00fcber 5 "
                                     u"\u20ac\n\n")) {
        utf16 += static_cast<char>(u & 0xFF);
        utf16 += static_cast<char>(u >> 8);
    }
    auto srt = [](const std::string& text) {
        return "1\r\n00:00:01,000 --> 00:00:02,000\r\n" + text + "\r\n\r\n";
    };
    struct Case {
        std::string label, extension, bytes;
    };
    const Case cases[] = {
        {"UTF-8", ".srt", srt(utf8)},
        {"UTF-8 with its mark", ".srt", "\xEF\xBB\xBF" + srt(utf8)},
        {"Windows-1252", ".srt", srt(cp1252)},
        {"UTF-16 with its mark", ".srt", utf16},
        {"WebVTT", ".vtt",
         "WEBVTT - a title\n\nNOTE made by hand\nover two lines\n\nSTYLE\n::cue { color: red }\n\n"
         "intro\n00:01.000 --> 00:02.000 align:start position:10%\n" +
             utf8 + "\n"},
        {"WebVTT with hours, no identifier", ".vtt",
         "\xEF\xBB\xBFWEBVTT\r\n\r\n00:00:01.000 --> 00:00:02.000\r\n" + utf8 + "\r\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.label);
        fs::remove_all(run->docs());
        fs::create_directories(run->docs());
        std::string video = place("clip.avi", "film.avi");
        std::ofstream(run->docs() + "/film" + k.extension, std::ios::binary) << k.bytes;
        play(video);
        ASSERT_FALSE(c->playback.subSwitch->hidden()) << "no subtitle switch";
        c->toggleVideo();
        c->stopBackground(); // the loop would take the reports below for its own
        settle();
        c->playback.vidUrl = video;
        c->playback.progressNum = 0;
        c->playback.durationNum = 20;
        c->playback.lastProgress = -1;
        c->playback.subSwitch->tap();
        c->setProgressDuration(1, 20);
        settle();
        EXPECT_EQ(c->playback.subtitleView->text(), utf8);
        c->playback.subSwitch->tap();
    }
}

} // namespace
} // namespace kestrel::test
