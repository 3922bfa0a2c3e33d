// The music edition's screen: the music table with its levels, the play queue with next,
// previous, shuffle and repeat, the end of a track, the station list and its playlists, the
// remote-control events and the "MP3" menu.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>

#include "controller/BrowseriPadViewController.h"
#include "controller/ControllerServices.h"
#include "core/Companion.h"
#include "core/Editions.h"
#include "library/MusicLists.h"
#include "platform/Application.h"
#include "platform/Log.h"
#include "platform/MoviePlayer.h"
#include "platform/Text.h"
#include "platform/UserDefaults.h"
#include "platform/net/URLConnection.h"
#include "platform/remote/RemoteControl.h"
#include "platform/ui/Alert.h"
#include "player/FFLinkChecker.h"

namespace kestrel {

namespace ui = platform::ui;
using platform::klog;
using platform::MoviePlayer;

namespace {

std::string documentsFolder() {
    return platform::Application::shared().documentDirectories().front();
}

bool isMusicEdition() {
    return Edition::current().isMp3();
}

} // namespace

// The music table's rows and its taps, handed to the controller.
class MusicTableSource : public ui::TableViewDataSource, public ui::TableViewDelegate {
public:
    explicit MusicTableSource(BrowseriPadViewController& c) : c_(c) {}
    int numberOfRows(ui::TableView&, int) override {
        return static_cast<int>(c_.music.mp3Array.size());
    }
    std::shared_ptr<ui::TableCell> cellForRow(ui::TableView&, ui::IndexPath path) override {
        return c_.mp3CellForRow(path.row);
    }
    void didSelectRow(ui::TableView&, ui::IndexPath path) override { c_.didSelectMp3Row(path.row); }
    void commitDelete(ui::TableView&, ui::IndexPath path) override { c_.deleteMp3Row(path.row); }

private:
    BrowseriPadViewController& c_;
};

// ---- Views ---------------------------------------------------------------------------

void BrowseriPadViewController::buildMusicViews() {
    auto& root = *view_;
    const double w = root.frame().width(), h = root.frame().height();
    music.tableSource = std::make_shared<MusicTableSource>(*this);
    // Below the top bar, above the playlist toolbar.
    music.mp3Table = std::make_shared<ui::TableView>(ui::Rect(0, 72, w, h - 72 - 104));
    music.mp3Table->setBackgroundColor(ui::Color::rgb(0, 0, 0, 0));
    music.mp3Table->setDataSource(music.tableSource.get());
    music.mp3Table->setDelegate(music.tableSource.get());
    music.mp3Table->setHidden(true);
    root.addSubview(music.mp3Table);

    music.playlistToolbar = std::make_shared<ui::View>(ui::Rect(0, h - 104, w, 44));
    auto button = [&](double x, const char* title, auto action) {
        auto b = std::make_shared<ui::Button>(ui::Rect(x, 0, 70, 44), title);
        b->setAction([this, action](ui::Button&) { (this->*action)(); });
        music.playlistToolbar->addSubview(b);
        return b;
    };
    music.plPrevButton = button(10, "Previous", &BrowseriPadViewController::plPrev);
    music.plNextButton = button(90, "Next", &BrowseriPadViewController::plNext);
    music.plRandomButton = button(170, "Shuffle", &BrowseriPadViewController::plRandom);
    music.plRepeatButton = button(250, "Repeat", &BrowseriPadViewController::plRepeat);
    music.plRandomButton->setTag(kToggleOff);
    music.plRepeatButton->setTag(kToggleOff);
    music.playlistToolbar->setHidden(true);
    root.addSubview(music.playlistToolbar);

    if (!isMusicEdition())
        return;
    // The music edition's player: "Stop" is the movie player's "Done", which ends the queue.
    playback.stopButton->setAction([this](ui::Button&) {
        if (playback.internalPlayer && showsMovie(playback.playerKind))
            playback.internalPlayer->exitByUser();
        else
            toggleVideo();
    });
    playback.settingsButton->setAction([this](ui::Button&) { showMp3Menu(); });
    std::weak_ptr<char> alive = music.alive;
    auto& remote = platform::RemoteControl::shared();
    remote.beginReceiving([this, alive](platform::RemoteControlEvent event) {
        if (!alive.expired())
            remoteControlReceivedWithEvent(event);
    });
    remote.setSeekHandler([this, alive](double seconds) {
        if (alive.expired() || !playback.internalPlayer)
            return;
        playback.internalPlayer->setCurrentPlaybackTime(seconds);
        platform::RemoteControl::shared().seeked(seconds);
    });
    remote.setVolumeHandler([this, alive](double volume) {
        if (alive.expired())
            return;
        music.volume = volume;
        if (playback.internalPlayer)
            playback.internalPlayer->volume = static_cast<float>(volume);
        platform::RemoteControl::shared().setVolume(volume);
    });
}

// The start of the music edition: an empty menu, the table below the top bar, a scan.
void BrowseriPadViewController::startMusic() {
    music.searchType.clear();
    music.artist.clear();
    music.album.clear();
    music.nowPlaying.clear();
    music.mp3Array.clear();
    music.mp3PlaylistArray.clear();
    library.videoGrid->setHidden(true);
    music.mp3Table->setHidden(false);
    updateMusicList();
    if (auto* app = ControllerServices::shared())
        app->refreshMp3sInBackground();
}

// The player closed: the table is the screen again.
void BrowseriPadViewController::showMusicAfterClose() {
    library.videoGrid->setHidden(!Edition::current().isWavora() ||
                                 music.mp3Table->hidden() == false);
    music.playlistToolbar->setHidden(true);
    if (!Edition::current().isWavora())
        music.mp3Table->setHidden(false);
    publishNowPlaying();
    updateMusicList();
}

// ---- Lists per level -----------------------------------------------------------------

void BrowseriPadViewController::updateMusicList() {
    auto* app = ControllerServices::shared();
    const std::string& section = music.searchType;
    if (section.empty()) {
        music.mp3Array = {std::string(kArtists), std::string(kAllTracks), std::string(kRadio)};
        if (music.mp3PlaylistArray.size() > 1 && !music.playlistToolbar->hidden())
            music.mp3Array.emplace_back(std::string(kNowPlaying));
        klog("Now Playing set to %@", music.nowPlaying);
    } else if (section == kArtists) {
        if (!app)
            music.mp3Array = {std::string(kBack)};
        else if (music.artist.empty())
            music.mp3Array = app->database().readMp3sForSearch("artist", "");
        else if (music.album.empty())
            music.mp3Array = app->database().readMp3sForSearch("album", music.artist);
        else
            music.mp3Array = app->database().readMp3sForSearch("track", music.album);
    } else if (section == kAllTracks) {
        music.mp3Array = app ? app->database().readMp3sForSearch("track", "%")
                             : std::vector<Mp3Entry>{std::string(kBack)};
    } else if (section == kNowPlaying) {
        music.mp3Array = music.mp3PlaylistArray;
        if (music.mp3Array.empty())
            music.mp3Array = {std::string(kBack)};
    } else if (section == kRadio) {
        music.mp3Array = music.radioArray;
        if (music.mp3Array.empty())
            music.mp3Array = {std::string(kBack)};
    }
    music.mp3Table->reloadData();
}

std::shared_ptr<ui::TableCell> BrowseriPadViewController::mp3CellForRow(int row) {
    Mp3RowFace face = mp3RowFace(music, row);
    auto cell = std::make_shared<ui::TableCell>(face.text);
    cell->setImageName(face.image);
    cell->setBackgroundColor(ui::Color::rgb(0, 0, 0, 0));
    return cell;
}

// ---- Choosing a row ------------------------------------------------------------------

void BrowseriPadViewController::didSelectMp3Row(int row) {
    if (row < 0 || static_cast<size_t>(row) >= music.mp3Array.size())
        return;
    const Mp3Entry entry = music.mp3Array[static_cast<size_t>(row)];
    const std::string text = rowString(entry);
    const std::string section = music.searchType;
    if (section.empty()) {
        // 1. The menu: the section chosen; the stations are fetched the first time.
        if (text == kRadio && !music.radioLoaded)
            updateStations();
        music.searchType = text;
    } else if (section == kArtists) {
        // 2. Artists, their albums, an album's tracks.
        if (music.artist.empty())
            music.artist = text;
        else if (music.album.empty())
            music.album = text;
        else if (row == 0)
            music.album.clear();
        else
            playMp3FromList(row);
        if (music.artist == kBack) {
            music.artist.clear();
            music.album.clear();
            music.searchType.clear();
        }
        if (music.album == kBack) {
            music.artist.clear();
            music.album.clear();
        }
        klog("artist: %@ album: %@", music.artist, music.album);
    } else if (section == kAllTracks || section == kNowPlaying) {
        // 3. A flat list of tracks.
        if (row == 0) {
            music.artist.clear();
            music.album.clear();
            music.searchType.clear();
        } else {
            playMp3FromList(row);
        }
    } else if (section == kRadio) {
        // 4. A station.
        if (row == 0) {
            music.artist.clear();
            music.searchType.clear();
        } else {
            playStation(entry);
        }
    }
    updateMusicList();
}

// Starts a station: a playlist is read into the queue first; a stream plays as it is.
void BrowseriPadViewController::playStation(const Mp3Entry& entry) {
    const std::string filename = entryValue(entry, "filename");
    playback.vidUrl = filename;
    music.nowPlaying = filename;
    music.stationName = entryValue(entry, "title");
    klog("Now Playing set to %@", music.nowPlaying);
    music.mp3Table->reloadData();
    library.vidInfoHeader->setText(entryValue(entry, "title") + entryValue(entry, "artist"));
    if (filename.ends_with("pls")) {
        plsToPlaylist(filename);
    } else if (filename.ends_with("m3u")) {
        m3uToPlaylist(filename);
    } else {
        // A stream address plays directly.
        playVideo();
        return;
    }
    music.album.clear();
    music.searchType.clear();
}

void BrowseriPadViewController::playMp3FromList(int row) {
    music.selectedRow = row;
    music.mp3PlaylistArray = music.mp3Array;
    const Mp3Entry& entry = music.mp3PlaylistArray[static_cast<size_t>(row)];
    const std::string filename = entryValue(entry, "filename");
    playback.vidUrl = documentsFolder() + filename;
    music.nowPlaying = filename;
    music.stationName.clear();
    klog("Now Playing set to %@", music.nowPlaying);
    library.vidInfoHeader->setText(entryValue(entry, "title") + " by " +
                                   entryValue(entry, "artist"));
    music.mp3Table->reloadData();
    playVideo();
    showPlaylistToolbar();
}

// The toolbar shows for a local file; a stream hides it.
void BrowseriPadViewController::showPlaylistToolbar() {
    const bool stream = music.nowPlaying.starts_with("http");
    const bool playing = playback.playing && showsMovie(playback.playerKind);
    music.playlistToolbar->setHidden(stream || !playing);
    // The music stays in view while it plays: the table and the toolbar over the picture.
    playback.videoViewJ->setHidden(true);
    view_->bringSubviewToFront(music.mp3Table.get());
    view_->bringSubviewToFront(music.playlistToolbar.get());
    view_->bringSubviewToFront(playback.vidTopBar.get());
    publishNowPlaying();
}

// ---- Deleting a track ----------------------------------------------------------------

bool BrowseriPadViewController::canDeleteMp3Row(int row) const {
    return music.searchType == kArtists && !music.artist.empty() && !music.album.empty() &&
           row > 0 && static_cast<size_t>(row) < music.mp3Array.size();
}

void BrowseriPadViewController::deleteMp3Row(int row) {
    if (!canDeleteMp3Row(row)) {
        klog("row %d cannot be deleted here", row);
        return;
    }
    music.selectedRow = row;
    const std::string filename = entryValue(music.mp3Array[static_cast<size_t>(row)], "filename");
    const std::string path = documentsFolder() + filename;
    klog("File to delete: %@", path);
    std::error_code ec;
    // A name that climbs out of the documents folder is no track of the library.
    if (filename.find("/../") != std::string::npos || !std::filesystem::remove(path, ec)) {
        klog("Unable to delete file: %@", path);
        return;
    }
    // The row goes at once; the table catches up with the folder off the main thread.
    music.mp3Array.erase(music.mp3Array.begin() + row);
    music.mp3Table->reloadData();
    if (auto* app = ControllerServices::shared())
        app->refreshMp3sInBackground();
}

// ---- The queue -----------------------------------------------------------------------

bool BrowseriPadViewController::shuffleOn() const {
    return music.plRandomButton && music.plRandomButton->tag() == kToggleOn;
}

bool BrowseriPadViewController::repeatOn() const {
    return music.plRepeatButton && music.plRepeatButton->tag() == kToggleOn;
}

int BrowseriPadViewController::shufflePosition() {
    const int count = static_cast<int>(music.mp3PlaylistArray.size());
    if (count < 2)
        return 1;
    std::uniform_int_distribution<int> pick(1, count - 1);
    return pick(music.random);
}

// Step 3 of next: the queue's current entry into the movie player, without a resume question.
void BrowseriPadViewController::loadQueueEntry() {
    const Mp3Entry& entry = music.mp3PlaylistArray[static_cast<size_t>(music.selectedRow)];
    const std::string filename = entryValue(entry, "filename");
    playback.vidUrl = documentsFolder() + filename;
    music.nowPlaying = filename;
    library.vidInfoHeader->setText(entryValue(entry, "title") + " by " +
                                   entryValue(entry, "artist"));
    music.mp3Table->reloadData();
    playback.resumeAsked = true;
    playback.resume = false;
    if (!playback.internalPlayer) {
        // Nothing open (the player was closed): start it the ordinary way.
        playVideo();
        showPlaylistToolbar();
        return;
    }
    playback.internalPlayer->setContentURL("file://" + playback.vidUrl.get());
    playback.internalPlayer->shouldAutoplay = true;
    playback.internalPlayer->play();
    showPlaying(true);
    publishNowPlaying();
}

void BrowseriPadViewController::plNext() {
    const Edition e = Edition::current();
    if (e.isWavora()) {
        nextTrack();
        return;
    }
    if (!e.isMp3())
        return;
    const int count = static_cast<int>(music.mp3PlaylistArray.size());
    if (count < 2)
        return;
    // 1. At the end nothing more plays, unless shuffle or repeat.
    if (music.selectedRow + 1 >= count && !shuffleOn() && !repeatOn())
        return;
    // 2. The next position.
    if (shuffleOn()) {
        music.selectedRow = shufflePosition();
    } else {
        music.selectedRow += 1;
        if (repeatOn() && music.selectedRow >= count)
            music.selectedRow = 1;
    }
    klog("selected: %d Array:%d", music.selectedRow, count);
    // 3. It plays.
    loadQueueEntry();
}

void BrowseriPadViewController::plPrev() {
    const Edition e = Edition::current();
    if (e.isWavora()) {
        prevTrack();
        return;
    }
    double ratio =
        playback.internalPlayer && playback.internalPlayer->duration() > 0
            ? playback.internalPlayer->currentPlaybackTime() / playback.internalPlayer->duration()
            : std::nan("");
    klog("Progress: %f", ratio);
    if (!e.isMp3())
        return;
    const int count = static_cast<int>(music.mp3PlaylistArray.size());
    if (music.selectedRow - 1 < 1 || music.selectedRow - 1 >= count)
        return;
    music.selectedRow -= 1;
    loadQueueEntry();
}

namespace {

// A toggle's state in its tag, and its tint: grey when on, the next button's when off.
bool flip(ui::Button& toggle, const ui::Button& next) {
    const bool on = toggle.tag() != kToggleOn;
    toggle.setTag(on ? kToggleOn : kToggleOff);
    toggle.setSelected(on);
    toggle.setBackgroundColor(on ? ui::Color::rgb(0.8f, 0.8f, 0.8f, 1) : next.backgroundColor());
    return on;
}

} // namespace

void BrowseriPadViewController::plRandom() {
    klog("Random Toggle");
    flip(*music.plRandomButton, *music.plNextButton);
    publishNowPlaying(); // whether there is a next track changes with it
}

void BrowseriPadViewController::plRepeat() {
    klog(flip(*music.plRepeatButton, *music.plNextButton) ? "Repeat Toggle 1" : "Repeat Toggle 2");
    publishNowPlaying();
}

// ---- The end of a track --------------------------------------------------------------

void BrowseriPadViewController::playerPlaybackDidFinish(MoviePlayer::FinishReason reason) {
    // 1. Only the music edition's queue listens.
    if (!isMusicEdition())
        return;
    klog("MOVIE FINISHED!!!!!!!");
    switch (reason) {
    case MoviePlayer::FinishReason::UserExited:
        // 2. The user closed the player: the queue ends.
        music.nowPlaying.clear();
        klog("Exitted! Now Playing set to %@", music.nowPlaying);
        music.mp3PlaylistArray.clear();
        toggleVideo();
        return;
    case MoviePlayer::FinishReason::PlaybackError: {
        // 3. Nothing could be played, or a stream stopped sending or was cut for good.
        const auto failure = playback.internalPlayer ? playback.internalPlayer->streamFailure()
                                                     : MoviePlayer::StreamFailure::None;
        music.nowPlaying.clear();
        music.stationName.clear();
        klog("Now Playing set to %@", music.nowPlaying);
        music.mp3PlaylistArray = {std::string(kBack)};
        updateMusicList();
        const char* message = failure == MoviePlayer::StreamFailure::Stalled ? "Stream stalled"
                              : failure == MoviePlayer::StreamFailure::Dropped
                                  ? "Stream dropped - reconnecting failed"
                                  : "Playback error ocoured - stream not available";
        showPrompt(PromptTag::None, "Error", message, {"Close"});
        toggleVideo();
        return;
    }
    case MoviePlayer::FinishReason::PlaybackEnded:
        break;
    }
    // Played to its end: nothing is left to resume (the last report may have come a moment
    // before the end).
    if (auto& defaults = platform::UserDefaults::standard();
        defaults.hasKey(playback.vidUrl.get())) {
        defaults.removeObjectForKey(playback.vidUrl.get());
        defaults.synchronize();
    }
    trackEnded();
}

// 4. The track played to its end: the queue moves on, or playback ends.
void BrowseriPadViewController::trackEnded() {
    const int count = static_cast<int>(music.mp3PlaylistArray.size());
    if (count < music.selectedRow + 1)
        klog("no more tracks");
    if (music.selectedRow + 1 <= count || shuffleOn() || repeatOn()) {
        auto& p = playback.internalPlayer;
        double ratio =
            p && p->duration() > 0 ? p->currentPlaybackTime() / p->duration() : std::nan("");
        klog("Progress: %f", ratio);
        // A track that stopped short of its end (a stall, a cut stream) does not advance.
        if (std::isnan(ratio) || ratio < 0.95)
            return;
        int next = music.selectedRow;
        if (shuffleOn()) {
            next = shufflePosition();
        } else {
            next += 1;
            if (repeatOn() && next == count)
                next = 1;
        }
        klog("selected row");
        if (next < count) {
            music.selectedRow = next;
            const Mp3Entry& entry = music.mp3PlaylistArray[static_cast<size_t>(next)];
            const std::string filename = entryValue(entry, "filename");
            playback.vidUrl = documentsFolder() + filename;
            music.nowPlaying = filename;
            library.vidInfoHeader->setText(entryValue(entry, "title") + " by " +
                                           entryValue(entry, "artist"));
            music.mp3Table->reloadData();
            playback.resumeAsked = true;
            playback.resume = false;
            klog("Now Playing set to %@", music.nowPlaying);
            p->stop();
            klog("now playing new file");
            p->setContentURL("file://" + playback.vidUrl.get());
            p->shouldAutoplay = true;
            p->play();
            std::weak_ptr<MoviePlayer> weak = p;
            platform::RunLoop::main().schedule(0.1, [weak] {
                if (auto again = weak.lock())
                    again->play();
            });
            publishNowPlaying();
        } else {
            klog("togvid4");
            toggleVideo();
        }
        return;
    }
    if (music.nowPlaying.starts_with("http")) {
        klog("Not exiting - playing radio...");
        return;
    }
    music.nowPlaying.clear();
    klog("Playback Ended! Now Playing set to %@", music.nowPlaying);
    music.mp3PlaylistArray.clear();
    klog("togvid5");
    toggleVideo();
}

// ---- Remote control ------------------------------------------------------------------

void BrowseriPadViewController::remoteControlReceivedWithEvent(platform::RemoteControlEvent event) {
    using E = platform::RemoteControlEvent;
    switch (event) {
    case E::Play:
        klog("play");
        resumePlaying();
        break;
    case E::Pause:
        klog("pause");
        // pauseIntPlayer leaves the movie player alone playing (it plays on in the
        // background); a pause asked for from outside pauses it.
        pauseVideo();
        break;
    case E::TogglePlayPause:
        klog("toggle play/pause");
        togglePlayPause();
        break;
    case E::NextTrack:
        klog("remote next");
        if (isMusicEdition())
            plNext();
        break;
    case E::PreviousTrack:
        klog("remote prev");
        if (isMusicEdition())
            plPrev();
        break;
    case E::Stop:
        // As the player's own stop: the queue ends.
        klog("remote stop");
        if (playback.internalPlayer && showsMovie(playback.playerKind))
            playback.internalPlayer->exitByUser();
        break;
    default:
        // Seeking by holding a button is not taken (a seek to a position comes on its own).
        break;
    }
    publishNowPlaying();
}

// What plays and whether it plays, for the desktop's media controls.
void BrowseriPadViewController::publishNowPlaying() {
    auto& remote = platform::RemoteControl::shared();
    auto& p = playback.internalPlayer;
    if (music.nowPlaying.empty() || !p) {
        remote.setPositionReader(nullptr);
        remote.setNowPlaying({});
        remote.setStatus(platform::NowPlayingStatus::Stopped);
        return;
    }
    platform::NowPlayingInfo info;
    info.url = p->contentURL();
    std::weak_ptr<MoviePlayer> weak = p;
    remote.setPositionReader([weak] {
        auto player = weak.lock();
        return player ? player->currentPlaybackTime() : 0.0;
    });
    p->volume = static_cast<float>(music.volume);
    if (music.nowPlaying.starts_with("http")) {
        // A station: its name, and what it says it plays now.
        info.title = music.stationName.empty() ? p->streamName() : music.stationName;
        info.artist = p->streamTitle();
    }
    if (music.selectedRow > 0 &&
        static_cast<size_t>(music.selectedRow) < music.mp3PlaylistArray.size() &&
        entryValue(music.mp3PlaylistArray[static_cast<size_t>(music.selectedRow)], "filename") ==
            music.nowPlaying) {
        const auto& entry = music.mp3PlaylistArray[static_cast<size_t>(music.selectedRow)];
        info.title = entryValue(entry, "title");
        info.artist = entryValue(entry, "artist");
        info.album = entryValue(entry, "album");
    }
    if (info.title.empty())
        info.title = std::filesystem::path(music.nowPlaying).filename().string();
    info.durationSeconds = p->duration();
    const bool stream = music.nowPlaying.starts_with("http");
    info.canSeek = !stream && info.durationSeconds > 0;
    if (!stream) {
        // The queue's own rules: next at the end only with shuffle or repeat.
        const int count = static_cast<int>(music.mp3PlaylistArray.size());
        info.canGoNext = count > 1 && (music.selectedRow + 1 < count || shuffleOn() || repeatOn());
        info.canGoPrevious = music.selectedRow - 1 >= 1 && music.selectedRow - 1 < count;
        info.artUrl = coverArtURL(playback.vidUrl.get());
    }
    remote.setNowPlaying(info);
    switch (p->playbackState()) {
    case MoviePlayer::PlaybackState::Playing:
        remote.setStatus(platform::NowPlayingStatus::Playing);
        break;
    case MoviePlayer::PlaybackState::Paused:
    case MoviePlayer::PlaybackState::Interrupted:
        remote.setStatus(platform::NowPlayingStatus::Paused);
        break;
    case MoviePlayer::PlaybackState::Stopped:
        // Between two tracks the player stops for a moment: what is loaded still plays.
        remote.setStatus(playback.playing ? platform::NowPlayingStatus::Playing
                                          : platform::NowPlayingStatus::Stopped);
        break;
    }
}

// The "file://" address of the track's cover, written once to the caches folder under a name
// made from the file's path, size and time; empty when the file has no cover.
std::string BrowseriPadViewController::coverArtURL(const std::string& path) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path, ec);
    if (ec)
        return {};
    const auto time = std::filesystem::last_write_time(path, ec).time_since_epoch().count();
    const std::string key = std::to_string(
        std::hash<std::string>{}(path + "|" + std::to_string(size) + "|" + std::to_string(time)));
    const std::string folder =
        platform::Application::shared().cachesDirectories().front() + "/covers";
    for (const char* extension : {"jpg", "png", "bmp"}) {
        const std::string known = folder + "/" + key + "." + extension;
        if (std::filesystem::exists(known, ec))
            return "file://" + known;
    }
    auto picture = FFLinkChecker::coverArt(path);
    if (!picture)
        return {};
    std::filesystem::create_directories(folder, ec);
    const std::string file = folder + "/" + key + "." + picture->extension;
    if (!platform::writeFileAtomically(file, picture->bytes))
        return {};
    return "file://" + file;
}

// The station's now-playing title arrived from the stream: the radio screen's header and
// the desktop's media controls show it.
void BrowseriPadViewController::streamTitleChanged(MoviePlayer& p) {
    if (!music.nowPlaying.starts_with("http"))
        return;
    const std::string name = music.stationName.empty() ? p.streamName() : music.stationName;
    const std::string title = p.streamTitle();
    klog("stream title: %@", title);
    library.vidInfoHeader->setText(title.empty() ? name : name + " - " + title);
    publishNowPlaying();
}

// ---- Stations and playlists ----------------------------------------------------------

namespace {

// A station list or playlist is small text: a larger body, or a server that takes longer in
// all, is refused rather than held in memory or waited for.
constexpr size_t kListFetchBytes = 1 << 20;
constexpr double kListFetchSeconds = 10;

// The body of a synchronous fetch; the error's description when it failed.
std::string fetch(const std::string& url, std::string& failure) {
    std::optional<platform::net::URLError> error;
    platform::net::URLResponse response;
    std::string body = platform::net::sendBoundedRequest(
        platform::net::URLRequest(url), kListFetchBytes, kListFetchSeconds, &response, &error);
    failure.clear();
    if (error)
        failure = error->message;
    else if (response.statusCode >= 400)
        failure = "HTTP status " + std::to_string(response.statusCode);
    return body;
}

} // namespace

void BrowseriPadViewController::updateStations() {
    std::string failure;
    const std::string url = companion::baseURL(companion::kStationList);
    std::string body = fetch(url, failure);
    if (!failure.empty()) {
        klog("Fail %@", failure);
        showPrompt(PromptTag::None, "Error", "Failed to update radio stations: " + failure,
                   {"Close"});
        return;
    }
    music.radioArray = stationsFromText(body);
    music.radioLoaded = true;
}

void BrowseriPadViewController::plsToPlaylist(const std::string& url) {
    readPlaylist(url, false);
}

void BrowseriPadViewController::m3uToPlaylist(const std::string& url) {
    readPlaylist(url, true);
}

void BrowseriPadViewController::readPlaylist(const std::string& url, bool m3u) {
    klog("pls %@", url);
    std::string failure;
    std::string body = fetch(platform::text::percentDecode(url), failure);
    if (!failure.empty()) {
        showPrompt(PromptTag::None, "Error", "Failed to get playlist: " + failure, {"Close"});
        return;
    }
    // The body itself is not logged: only the entries taken from it are.
    klog("response: %d bytes", static_cast<int>(body.size()));
    music.mp3PlaylistArray = m3u ? queueFromM3u(body) : queueFromPls(body);
    for (const auto& entry : music.mp3PlaylistArray)
        klog("plentry %@", isEntryRow(entry) ? entryValue(entry, "filename") : rowString(entry));
    playPlaylist();
}

bool BrowseriPadViewController::isEntryRow(const Mp3Entry& entry) {
    return !std::holds_alternative<std::string>(entry);
}

void BrowseriPadViewController::playPlaylist() {
    if (music.mp3PlaylistArray.size() < 2)
        return;
    playback.vidUrl = entryValue(music.mp3PlaylistArray[1], "filename");
    playVideo();
    showPlaylistToolbar();
}

// ---- The "MP3" menu ------------------------------------------------------------------

void BrowseriPadViewController::showMp3Menu() {
    showMenu(PromptTag::Mp3Menu, "MP3",
             {{"Start Wifi", [this] { startWebServer(); }},
              {"Open DropBox",
               [this] {
                   // The Dropbox downloader's panel comes with the downloads; until then it
                   // says so.
                   klog("Open DropBox: the Dropbox downloader is not part of this build");
                   showPrompt(PromptTag::None, "DropBox",
                              "Dropbox downloads are not available yet.", {"Close"});
               }},
              {"Refresh MP3s",
               [] {
                   // Off the main thread: the list fills in as the scan commits.
                   if (auto* app = ControllerServices::shared())
                       app->refreshMp3sInBackground();
               }},
              {"Close", nullptr}});
}

} // namespace kestrel
