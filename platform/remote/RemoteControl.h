// Remote-control events (media keys, headsets, the desktop's media controls) and the
// now-playing information shown with them. The application asks to receive the events; an
// implementation hands each one to the handler on the main run loop. The Linux one speaks
// MPRIS on the D-Bus session bus; the null one (headless, tests) receives nothing.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// The remote-control event subtypes, with the numbers the events have always carried.
enum class RemoteControlEvent : int {
    Play = 100,
    Pause = 101,
    Stop = 102,
    TogglePlayPause = 103,
    NextTrack = 104,
    PreviousTrack = 105,
    BeginSeekingBackward = 106,
    EndSeekingBackward = 107,
    BeginSeekingForward = 108,
    EndSeekingForward = 109,
};

enum class NowPlayingStatus { Stopped, Playing, Paused };

// What is playing, as the desktop shows it. Empty fields are left out.
struct NowPlayingInfo {
    std::string title, artist, album;
    std::string url;    // the file's "file://" address or the stream's address
    std::string artUrl; // "file://" address of the cover picture; empty when there is none
    double durationSeconds = 0;
    // What the queue and the input allow now.
    bool canGoNext = false, canGoPrevious = false, canSeek = false;
    bool operator==(const NowPlayingInfo&) const = default;
};

class RemoteControl {
public:
    using Handler = std::function<void(RemoteControlEvent)>;
    virtual ~RemoteControl() = default;

    // The handler runs on the main run loop for every event until endReceiving().
    virtual void beginReceiving(Handler handler) = 0;
    virtual void endReceiving() = 0;
    // Main thread: what plays and whether it plays.
    virtual void setNowPlaying(const NowPlayingInfo& info) = 0;
    virtual void setStatus(NowPlayingStatus status) = 0;

    // Requests that carry a value, handed to the main run loop: a position to seek to (in
    // seconds) and a volume (0 to 1).
    using SeekHandler = std::function<void(double seconds)>;
    using VolumeHandler = std::function<void(double volume)>;
    virtual void setSeekHandler(SeekHandler handler) { seekHandler_ = std::move(handler); }
    virtual void setVolumeHandler(VolumeHandler handler) { volumeHandler_ = std::move(handler); }
    // Where playback stands, in seconds, read when a client asks: the reader may be called
    // from any thread. Empty: position 0.
    virtual void setPositionReader(std::function<double()> reader) { positionReader_ = reader; }
    // Main thread: the volume now, and a jump of the position (a seek) to tell clients of.
    virtual void setVolume(double volume) { volume_ = volume; }
    virtual void seeked(double seconds) { (void)seconds; }

    const SeekHandler& seekHandler() const { return seekHandler_; }
    const VolumeHandler& volumeHandler() const { return volumeHandler_; }
    double volume() const { return volume_; }
    double position() const { return positionReader_ ? positionReader_() : 0; }

protected:
    SeekHandler seekHandler_;
    VolumeHandler volumeHandler_;
    std::function<double()> positionReader_;
    double volume_ = 1;

public:
    // The implementation the host chose; a null one until then.
    static RemoteControl& shared();
    static void setShared(std::shared_ptr<RemoteControl> remote);
};

// Receives nothing; remembers what it was told, so tests can read it.
class NullRemoteControl : public RemoteControl {
public:
    void beginReceiving(Handler handler) override { handler_ = std::move(handler); }
    void endReceiving() override { handler_ = nullptr; }
    void setNowPlaying(const NowPlayingInfo& info) override { info_ = info; }
    void setStatus(NowPlayingStatus status) override { status_ = status; }
    void seeked(double seconds) override { seekedTo_.push_back(seconds); }
    const std::vector<double>& seekedTo() const { return seekedTo_; }

    bool receiving() const { return static_cast<bool>(handler_); }
    const NowPlayingInfo& nowPlaying() const { return info_; }
    NowPlayingStatus status() const { return status_; }
    // As if the event had come from outside (main thread).
    void send(RemoteControlEvent event) {
        if (handler_)
            handler_(event);
    }

private:
    Handler handler_;
    NowPlayingInfo info_;
    NowPlayingStatus status_ = NowPlayingStatus::Stopped;
    std::vector<double> seekedTo_;
};

} // namespace platform
