// What the music and radio screens own: the music table's level and rows, the play queue,
// the station lists and their views. Main thread only.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "library/WavoraStation.h"
#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/Lists.h"
#include "platform/ui/View.h"

namespace kestrel {

// A music list entry: a plain row ("Back", a menu item, an artist or album name) or a track,
// station or playlist entry with the keys "filename", "artist", "album", "track", "title".
using Mp3Entry = std::variant<std::string, std::map<std::string, std::string>>;

// The music table's top-level sections.
inline constexpr const char* kArtists = "Artists";
inline constexpr const char* kAllTracks = "All Tracks";
inline constexpr const char* kNowPlaying = "Now Playing";
inline constexpr const char* kRadio = "Radio";
inline constexpr const char* kBack = "Back";

// The shuffle and repeat buttons keep their state in their tag.
inline constexpr int kToggleOff = 9901;
inline constexpr int kToggleOn = 9902;

class CustomURLConnection;
class MusicTableSource;
class NowPlayingReceiver;

struct MusicState {
    // The level shown: the section (empty: the menu), and within "Artists" the chosen artist
    // and album.
    std::string searchType, artist, album;
    // The rows shown.
    std::vector<Mp3Entry> mp3Array;
    // The play queue: "Back", then the entries of the list a track was chosen from.
    std::vector<Mp3Entry> mp3PlaylistArray;
    // The queue's current position (1-based: 0 is "Back").
    int selectedRow = 0;
    // The "filename" of what plays; empty when nothing does; "http…" for a radio stream.
    std::string nowPlaying;
    // The player's volume as the desktop's media controls set it (0 to 1).
    double volume = 1;
    // The name of the station now playing (its list entry's title); empty for a track.
    std::string stationName;
    // The stations: "Back", then one entry per station; loaded once per run.
    std::vector<Mp3Entry> radioArray;
    bool radioLoaded = false;
    // Chooses shuffle positions.
    std::mt19937 random{std::random_device{}()};

    // Expires with the controller: work it left with others (remote-control events) checks it.
    std::shared_ptr<char> alive = std::make_shared<char>();

    // ---- Views ----
    std::shared_ptr<platform::ui::TableView> mp3Table;
    std::shared_ptr<MusicTableSource> tableSource;
    std::shared_ptr<platform::ui::View> playlistToolbar;
    std::shared_ptr<platform::ui::Button> plPrevButton, plNextButton, plRandomButton,
        plRepeatButton;

    // Runs work after a delay on the main loop (the radio screen's fades, title and polling);
    // empty: the main run loop's timers. Tests put a clock of their own here.
    std::function<void(double seconds, std::function<void()> work)> after;

    // ---- The radio edition's station screen ----
    std::vector<WavoraStation> stations;
    // The delay of the next tile's fade-in, in seconds.
    float fadeDelay = 0;
    // The radio service's last now-playing answer.
    nlohmann::json nowPlayingRecord = nlohmann::json::object();
    std::shared_ptr<NowPlayingReceiver> nowPlayingReceiver;
    std::shared_ptr<CustomURLConnection> nowPlayingConnection;
    bool nowPlayingPolling = false;
    // The station the service is asked about (its name); empty before one is chosen.
    std::string nowPlayingStation;
    std::shared_ptr<platform::ui::Toolbar> tabBar;
    std::shared_ptr<platform::ui::View> topBar;
    // The animated title: four one-letter labels.
    std::vector<std::shared_ptr<platform::ui::Label>> titleLabels;
    std::vector<platform::RunLoop::TimerId> titleTimers;
    // The views the other tabs show (their content is not settled).
    std::shared_ptr<platform::ui::View> playListView, searchView, starredView, playlistMaker;
};

} // namespace kestrel
