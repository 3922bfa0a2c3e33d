// What the controller's playback operations (controller/playback/PlaybackControl.cpp,
// controller/playback/Optimize.cpp) own: the chosen file, the running players, position and
// seeking, subtitles and the player's views. Fields read by player threads are atomics, or, for the
// chosen file, read through its lock; everything else belongs to the main thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/RunLoop.h"
#include "platform/ui/Controls.h"
#include "platform/ui/View.h"

class APlayer;
class Player;

namespace platform {
class MoviePlayer;
}

namespace kestrel {

// Which player is playing. Exactly one of them at a time: starting one ends the others.
enum class PlayerKind : std::uint8_t {
    None,             // nothing plays
    Own,              // our Player, drawing into videoView
    Movie,            // the system movie player alone, in videoViewJ
    MovieWithAPlayer, // the movie player shows the pictures of an MP4 whose companion sound
                      // APlayer plays; APlayer's reports steer both
    Background,       // the looping background video behind the library, in videoViewI
};

// Whether the movie player shows a file the user chose (not the background loop).
constexpr bool showsMovie(PlayerKind kind) {
    return kind == PlayerKind::Movie || kind == PlayerKind::MovieWithAPlayer;
}

// Text the main thread sets while other threads read it. The main thread, the only writer,
// reads it in place; any other thread takes a copy, under the lock.
class SharedText {
public:
    SharedText() = default;
    SharedText(const SharedText&) = delete;
    SharedText& operator=(const SharedText&) = delete;

    SharedText& operator=(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
        return *this;
    }
    // Main thread.
    const std::string& get() const { return text_; }
    // Any thread.
    std::string copy() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

struct PlaybackState {
    // The chosen file: set by the grid and Play All, read by the players' position reports.
    SharedText vidUrl;

    // ---- Players ----
    int frameSizeForPlay = 256;
    // The picture size the own player decodes to: 512 for HD, else 256.
    int frameSize = 0;
    std::shared_ptr<Player> player;
    std::shared_ptr<platform::MoviePlayer> internalPlayer;
    std::shared_ptr<APlayer> aplayer;
    std::atomic<PlayerKind> playerKind{PlayerKind::None};
    // Playing, not paused.
    std::atomic<bool> playing{false};
    std::atomic<bool> vidEndedFlag{false};
    // Main thread: stops still to be reported by players the controller quit itself, and
    // whether the close under way was asked for by a player.
    int stopsToIgnore = 0;
    bool closingFromPlayer = false;
    // Counts the playbacks started, so a late report can tell it is about an earlier one.
    std::atomic<int> playGeneration{0};
    // Main thread: counts the probes of network addresses, so only the latest one's answer
    // starts a player.
    unsigned probeGeneration = 0;
    // The playback (by generation) whose end already set its close going.
    std::atomic<int> closingAtEnd{-1};
    // The movie player's current time in seconds; tests may replace it to steer alignment.
    std::function<double()> moviePlayerClock;

    // ---- Position, slider and seeking ----
    std::atomic<bool> displayShown{false};
    std::atomic<bool> inDrag{false};
    std::atomic<bool> inSeek{false};
    std::atomic<int> seekCount{0};
    std::atomic<float> syncoffset{0};
    std::atomic<float> seekTo{0};
    std::atomic<bool> resume{false}, resumeAsked{false};
    std::atomic<int> lastProgress{-1};
    std::atomic<int> progressNum{0}, durationNum{0};
    // The audio sync switch's state, for the own player's thread.
    std::atomic<bool> audioSyncOn{false};
    platform::RunLoop::TimerId vidProgressTimer = 0, hideInfoViewTimer = 0;

    // ---- Subtitles ----
    std::atomic<bool> showSubs{false};
    std::string subUrl;
    // The subtitle file's text as UTF-8 SubRip, read through subFile (a stream over it).
    std::string subText;
    std::FILE* subFile = nullptr;
    std::string nextSub;
    int nextSubTime = 0, nextSubRemoveTime = 0, subRemoveAt = 0;
    double subStartTime = 0;

    // ---- Optimiser ----
    // The file system's total and free bytes for a path; statvfs unless a test replaces it.
    std::function<bool(const std::string& path, std::uint64_t& total, std::uint64_t& free)>
        fileSystemSpace;
    // Runs started by the controller; joined when it goes away.
    std::vector<std::thread> transcodeRuns;

    // ---- Views ----
    std::shared_ptr<platform::ui::View> videoView, videoViewJ, videoViewI;
    // Laid over the movie player's picture: a tap there shows or hides the controls.
    std::shared_ptr<platform::ui::TapArea> moviePictureTap;
    std::shared_ptr<platform::ui::View> vidToolBar, vidTopBar;
    std::shared_ptr<platform::ui::ImageView> backgroundImage;
    std::shared_ptr<platform::ui::Slider> vidSlider;
    std::shared_ptr<platform::ui::ProgressView> vidProgress;
    std::shared_ptr<platform::ui::Label> playerPos, playerDuration, vidSeeking, subtitleView;
    std::shared_ptr<platform::ui::Label> subLabel;
    std::shared_ptr<platform::ui::Switch> subSwitch, audioSync;
    std::shared_ptr<platform::ui::Button> uiPlayPause, uiZoom, uiAspect, stopButton;
    // Opens the settings menu of the player editions.
    std::shared_ptr<platform::ui::Button> settingsButton;
};

} // namespace kestrel
