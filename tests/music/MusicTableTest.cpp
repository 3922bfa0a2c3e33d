// The music table as a user walks it: levels and rows, choosing a track, the queue with
// next, previous, shuffle and repeat, the end of a track by its reason, deleting a track and
// the "MP3" menu. Tracks play through the movie player on the null sound device.
#include <filesystem>

#include "MusicSupport.h"
#include "platform/UserDefaults.h"
#include "platform/Log.h"
#include "platform/MoviePlayer.h"
#include "platform/ui/Alert.h"

namespace kestrel::test {
namespace {

namespace fs = std::filesystem;
using platform::MoviePlayer;
using platform::RunLoop;

// Adds the walk to the album and two playback checks to MusicRun. The controller pointer c is null
// until start() has run, so each test here calls start() before openAlbum() or any tap.
struct MusicTable : MusicRun {
    // The library scanned and the table on the album's tracks.
    void openAlbum() {
        addLibrary();
        // The fixtures must be on disk before the scan, and updateGrid() comes after it so that
        // the table draws what the scan found. No wait follows refreshMp3s() here, unlike the
        // refresh chosen from the "MP3" menu further down.
        delegate().refreshMp3s();
        c->updateGrid();
        // Each tap builds the list in which the next tap finds its row, so the order is fixed:
        // artists, then the artist's albums, then the album's tracks.
        ASSERT_TRUE(tapRow("Artists"));
        ASSERT_TRUE(tapRow("Northwind"));
        ASSERT_TRUE(tapRow("Blue Harbour"));
    }
    std::string playing() { return c->music.nowPlaying; }
    bool moviePlays(const std::string& file) {
        // There is no player before the first track or after the queue has closed, so the pointer
        // is checked first. The file is a path below docs() with its leading slash, as nowPlaying
        // holds it: "/breakwater.mp3". Callers poll this through runUntil(), because a chosen
        // track reaches Playing only after the main loop has run.
        auto& p = c->playback.internalPlayer;
        return p && p->contentURL() == "file://" + docs() + file &&
               p->playbackState() == MoviePlayer::PlaybackState::Playing;
    }
};

TEST_F(MusicTable, WalksFromTheMenuToAnAlbumAndBack) {
    start();
    addLibrary();
    delegate().refreshMp3s();
    c->updateGrid();
    EXPECT_FALSE(c->music.mp3Table->hidden());
    EXPECT_TRUE(c->library.videoGrid->hidden());
    EXPECT_EQ(rows(), (std::vector<std::string>{"Artists", "All Tracks", "Radio"}));
    ASSERT_TRUE(tapRow("Artists"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Menu", "Amberlight", "Northwind", "Unknown"}));
    ASSERT_TRUE(tapRow("Northwind"));
    // Row 0 of an artist's or album's list carries the name of that level and leads one level up,
    // where the artists' list has "Menu".
    EXPECT_EQ(rows(), (std::vector<std::string>{"Northwind", "Blue Harbour"}));
    ASSERT_TRUE(tapRow("Blue Harbour"));
    // The four files lie in three folders (Northwind, Northwind/deep and the top), so the album is
    // gathered by tag and ordered by track number, not by path.
    EXPECT_EQ(rows(), (std::vector<std::string>{"Blue Harbour", "1 - Lighthouse", "2 - Tidewater",
                                                "3 - Undertow", "4 - Breakwater"}));
    // Back: the album's row 0 leads to the artist's albums, then to the artists, the menu.
    ASSERT_TRUE(tapRow("Blue Harbour"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Northwind", "Blue Harbour"}));
    ASSERT_TRUE(tapRow("Northwind"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Menu", "Amberlight", "Northwind", "Unknown"}));
    ASSERT_TRUE(tapRow("Menu"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Artists", "All Tracks", "Radio"}));
    ASSERT_TRUE(tapRow("All Tracks"));
    auto all = rows();
    // Seven rows are "Menu" and the six files of addLibrary().
    ASSERT_EQ(all.size(), 7u);
    EXPECT_EQ(all[0], "Menu");
    // Artist and album are cut to 7 characters each, which brings this row to exactly 30 (7 + 1 +
    // 7 + 3 + 1 + 1 + 10), so it stays whole. The untagged row below would have 32, and shows its
    // first 20 and last 20 characters around the dots.
    EXPECT_NE(std::find(all.begin(), all.end(), "Northwi Blue Ha - 1 Lighthouse"), all.end());
    // Over 30 characters: both ends, at 12 points.
    EXPECT_NE(std::find(all.begin(), all.end(), "Unknown Unknown - 1  ... own - 1 untagged.mp3"),
              all.end());
    ASSERT_TRUE(tapRow("Menu"));
    // An empty searchType stands for the menu level, which other tests use to return there without
    // a tap.
    EXPECT_EQ(c->music.searchType, "");
}

TEST_F(MusicTable, ChoosingATrackQueuesItsListAndNextAndPreviousWalkIt) {
    start();
    openAlbum();
    ASSERT_TRUE(tapRow("3 - Undertow"));
    EXPECT_EQ(c->music.selectedRow, 3);
    // "Back" and the four tracks: the queue copies the layout of the table, so selectedRow indexes
    // both and 0 is never a track.
    ASSERT_EQ(c->music.mp3PlaylistArray.size(), 5u);
    EXPECT_EQ(rowString(c->music.mp3PlaylistArray[0]), "Back");
    EXPECT_EQ(playing(), "/Northwind/deep/undertow.m4a");
    EXPECT_EQ(c->library.vidInfoHeader->text(), "Undertow by Northwind");
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(playing()); }, 10));
    EXPECT_FALSE(c->music.playlistToolbar->hidden());
    // The playing row is marked.
    EXPECT_EQ(c->music.mp3Table->rows()[3].cell->imageName(), "scrollplay.jpg");

    struct Step {
        const char* name;
        std::function<void()> act;
        int row;
        std::string file;
    };
    // The steps share one queue and each starts where the one before left it, so they cannot be
    // reordered. From row 3 the selection goes 4, 4, 1, 1, then 2 and back to 1, then 2. Repeat
    // stays on from the third step to the last, which shows that previous does not wrap even then.
    const std::vector<Step> steps = {
        {"next plays the fourth", [&] { c->plNext(); }, 4, "/breakwater.mp3"},
        {"next on the last does nothing", [&] { c->plNext(); }, 4, "/breakwater.mp3"},
        {"repeat on: next wraps to the first",
         [&] {
             c->plRepeat();
             c->plNext();
         },
         1, "/Northwind/lighthouse.mp3"},
        {"previous on the first does nothing", [&] { c->plPrev(); }, 1,
         "/Northwind/lighthouse.mp3"},
        {"next then previous",
         [&] {
             c->plNext();
             c->plPrev();
         },
         1, "/Northwind/lighthouse.mp3"},
        {"repeat off again",
         [&] {
             c->plRepeat();
             c->plNext();
         },
         2, "/Northwind/tidewater.mp3"},
    };
    for (const auto& s : steps) {
        s.act();
        EXPECT_EQ(c->music.selectedRow, s.row) << s.name;
        EXPECT_EQ(playing(), s.file) << s.name;
        // For a step that does nothing this checks that the same file still plays, not only that
        // the row stayed.
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(s.file); }, 10)) << s.name;
    }
    EXPECT_TRUE(c->playback.resumeAsked);
    EXPECT_FALSE(c->playback.resume);
    // The menu now offers the queue.
    c->music.searchType.clear();
    c->music.artist.clear();
    c->music.album.clear();
    // With searchType, artist and album all empty, updateGrid() draws the menu. The queue made by
    // the taps adds a last row to the three that the first test sees.
    c->updateGrid();
    EXPECT_EQ(rows().back(), "Now Playing");
}

TEST_F(MusicTable, ShuffleNeverChoosesBackAndTogglesShowTheirState) {
    start();
    openAlbum();
    ASSERT_TRUE(tapRow("1 - Lighthouse"));
    platform::LogCapture log;
    c->plRandom();
    EXPECT_EQ(c->music.plRandomButton->tag(), kToggleOn);
    EXPECT_TRUE(c->shuffleOn());
    EXPECT_FLOAT_EQ(c->music.plRandomButton->backgroundColor().red, 0.8f);
    EXPECT_TRUE(log.contains("Random Toggle"));
    std::set<int> chosen;
    // Row 0 is "Back", so the lowest valid choice is 1. If the draws are even over four tracks,
    // the chance that 200 of them miss one is about 4 × 0.75^200, below 1e-24, so the check for
    // all four below does not fail by bad luck.
    for (int i = 0; i < 200; ++i) {
        c->plNext();
        ASSERT_GE(c->music.selectedRow, 1);
        ASSERT_LE(c->music.selectedRow, 4);
        chosen.insert(c->music.selectedRow);
    }
    EXPECT_EQ(chosen.size(), 4u) << "shuffle reaches every track";
    c->plRandom();
    EXPECT_EQ(c->music.plRandomButton->tag(), kToggleOff);
    c->plRepeat();
    EXPECT_TRUE(log.contains("Repeat Toggle 1"));
    c->plRepeat();
    EXPECT_TRUE(log.contains("Repeat Toggle 2"));
}

TEST_F(MusicTable, ATrackThatEndsPlaysTheNextAndTheLastClosesThePlayer) {
    start();
    openAlbum();
    platform::LogCapture log;
    // A position kept from an earlier play of the track that follows (it starts without the
    // resume question): played to its end, the track forgets it.
    auto& defaults = platform::UserDefaults::standard();
    // The key is the track's full path. Breakwater is reached through the queue and not tapped, so
    // the kept position must be set before the track ahead of it starts.
    defaults.setInteger(docs() + "/breakwater.mp3", 19);
    ASSERT_TRUE(tapRow("3 - Undertow"));
    // The one-second tracks end by themselves: the fourth follows, then the player closes.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return playing() == "/breakwater.mp3"; }, 20));
    EXPECT_EQ(c->music.selectedRow, 4);
    // Row 4 is the last and repeat is off, so there is nothing to follow and nowPlaying is
    // emptied. The next test runs the same ending with repeat on.
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return playing().empty(); }, 20));
    EXPECT_TRUE(log.contains("togvid4"));
    EXPECT_FALSE(defaults.hasKey(docs() + "/breakwater.mp3"));
    EXPECT_FALSE(c->playback.internalPlayer);
    EXPECT_TRUE(c->music.playlistToolbar->hidden());
    EXPECT_FALSE(c->music.mp3Table->hidden());
}

TEST_F(MusicTable, WithRepeatTheLastTrackIsFollowedByTheFirst) {
    start();
    openAlbum();
    // Repeat is set before any player exists, and still holds for the queue that the tap then
    // makes.
    c->plRepeat();
    ASSERT_TRUE(tapRow("4 - Breakwater"));
    EXPECT_TRUE(
        RunLoop::main().runUntil([&] { return playing() == "/Northwind/lighthouse.mp3"; }, 20));
    EXPECT_EQ(c->music.selectedRow, 1);
}

TEST_F(MusicTable, EndReasonsDecideWhatFollows) {
    start();
    openAlbum();

    // Stopped short of 95 %: nothing moves.
    ASSERT_TRUE(tapRow("2 - Tidewater"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(playing()); }, 10));
    c->playback.internalPlayer->pause();
    // The pause keeps the position from running on, and 0 is far below the 95 % limit. The handler
    // is then called directly with PlaybackEnded, so the position alone tells this stop from a
    // real end.
    c->playback.internalPlayer->setCurrentPlaybackTime(0);
    c->playerPlaybackDidFinish(MoviePlayer::FinishReason::PlaybackEnded);
    EXPECT_EQ(c->music.selectedRow, 2);
    EXPECT_EQ(playing(), "/Northwind/tidewater.mp3");

    // The user leaves: the queue ends, the player closes.
    {
        platform::LogCapture log;
        c->playback.stopButton->tap();
        // The tap only starts the closing; the player goes away while the main loop runs.
        EXPECT_TRUE(RunLoop::main().runUntil([&] { return !c->playback.internalPlayer; }, 10));
        EXPECT_TRUE(log.contains("Exitted! Now Playing set to "));
        EXPECT_TRUE(c->music.mp3PlaylistArray.empty());
        EXPECT_EQ(playing(), "");
    }

    // A file that cannot play: the error, and the queue is just "Back".
    ASSERT_TRUE(tapRow("4 - Breakwater"));
    // The broken file has to replace the content of a running player, so the test waits until the
    // good track plays.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(playing()); }, 10));
    // The temporary stream closes at the end of this statement, so the text is on disk before the
    // player is given the address.
    std::ofstream(docs() + "/broken.mp3") << "no sound in here";
    c->playback.internalPlayer->setContentURL("file://" + docs() + "/broken.mp3");
    c->playback.internalPlayer->play();
    ASSERT_TRUE(RunLoop::main().runUntil(
        [&] { return platform::ui::Window::shared().frontAlert() != nullptr; }, 10));
    auto alert = platform::ui::Window::shared().frontAlert();
    EXPECT_EQ(alert->title(), "Error");
    EXPECT_EQ(alert->message(), "Playback error ocoured - stream not available");
    EXPECT_EQ(alert->buttons(), (std::vector<std::string>{"Close"}));
    // An error leaves the "Back" entry in the queue, while the user's stop above empties it
    // altogether.
    ASSERT_EQ(c->music.mp3PlaylistArray.size(), 1u);
    EXPECT_EQ(rowString(c->music.mp3PlaylistArray[0]), "Back");
    EXPECT_FALSE(c->playback.internalPlayer);
    // The window is shared between tests, and an alert left open could be the one a later
    // frontAlert() finds.
    alert->dismissWithButtonIndex(0);
}

TEST_F(MusicTable, DeletingATrackRemovesItsFileAndRow) {
    start();
    openAlbum();
    auto& table = *c->music.mp3Table;
    // Only an album's tracks can be deleted, never its first row.
    ASSERT_TRUE(table.deleteRowWithText("Blue Harbour"));
    EXPECT_EQ(rows().size(), 5u);
    ASSERT_TRUE(table.deleteRowWithText("2 - Tidewater"));
    EXPECT_FALSE(fs::exists(docs() + "/Northwind/tidewater.mp3"));
    EXPECT_EQ(rows(), (std::vector<std::string>{"Blue Harbour", "1 - Lighthouse", "3 - Undertow",
                                                "4 - Breakwater"}));
    // The artists' list cannot delete.
    ASSERT_TRUE(tapRow("Blue Harbour"));
    // Row 0 of the albums' list bears the artist's name, so this tap goes back to the artists,
    // where "Northwind" is an artist's row.
    ASSERT_TRUE(tapRow("Northwind"));
    ASSERT_TRUE(table.deleteRowWithText("Northwind"));
    EXPECT_TRUE(fs::exists(docs() + "/ember.mp3"));
}

TEST_F(MusicTable, MenuOffersWifiDropboxAndARefresh) {
    start();
    addLibrary();
    c->playback.settingsButton->tap();
    auto alert = platform::ui::Window::shared().frontAlert();
    ASSERT_TRUE(alert);
    EXPECT_EQ(alert->title(), "MP3");
    EXPECT_EQ(alert->tag(), static_cast<int>(PromptTag::Mp3Menu));
    EXPECT_EQ(alert->buttons(),
              (std::vector<std::string>{"Start Wifi", "Open DropBox", "Refresh MP3s", "Close"}));
    // Buttons count from 0, so 2 is "Refresh MP3s".
    alert->dismissWithButtonIndex(2);
    ASSERT_TRUE(tapRow("Artists"));
    // The scan runs off the main thread; the list fills in when it has committed.
    const std::vector<std::string> artists{"Menu", "Amberlight", "Northwind", "Unknown"};
    // No updateGrid() is called here: the open list has to fill in by itself once the scan is
    // done.
    EXPECT_TRUE(platform::RunLoop::main().runUntil([&] { return rows() == artists; }, 20));
    // The wait reports only true or false; this comparison prints the rows that differ.
    EXPECT_EQ(rows(), artists);
}

TEST_F(MusicTable, RemoteControlEventsDriveTheQueue) {
    start();
    openAlbum();
    ASSERT_TRUE(tapRow("1 - Lighthouse"));
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(playing()); }, 10));
    using E = platform::RemoteControlEvent;
    c->remoteControlReceivedWithEvent(E::NextTrack);
    // The selected row moves within the call, so it needs no wait, while the state of the player
    // does.
    EXPECT_EQ(c->music.selectedRow, 2);
    c->remoteControlReceivedWithEvent(E::PreviousTrack);
    EXPECT_EQ(c->music.selectedRow, 1);
    // Stepping back started the track anew, and the pause below is meant for a track that already
    // plays.
    ASSERT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(playing()); }, 10));
    c->remoteControlReceivedWithEvent(E::Pause);
    EXPECT_TRUE(RunLoop::main().runUntil(
        [&] {
            return c->playback.internalPlayer->playbackState() ==
                   MoviePlayer::PlaybackState::Paused;
        },
        5));
    c->remoteControlReceivedWithEvent(E::Play);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return moviePlays(playing()); }, 5));
    // Seeking by holding a button is not taken; stop ends the queue as the player's own stop.
    c->remoteControlReceivedWithEvent(E::BeginSeekingForward);
    EXPECT_TRUE(moviePlays(playing()));
    c->remoteControlReceivedWithEvent(E::Stop);
    EXPECT_TRUE(RunLoop::main().runUntil([&] { return c->music.nowPlaying.empty(); }, 5));
    EXPECT_TRUE(c->music.mp3PlaylistArray.empty());
}

} // namespace
} // namespace kestrel::test
