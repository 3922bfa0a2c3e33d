// The system movie player: plays an MP4 (H.264/AAC), M4A or MP3 file or address with FFmpeg
// on the audio queue and the shared display, with the movie player's controls and
// notifications. Notifications arrive on the main run loop.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/AudioQueue.h"
#include "platform/media/DecodeCore.h"
#include "platform/media/Input.h"
#include "platform/ui/View.h"

struct AVCodecContext;
struct AVFrame;

namespace platform {

class MoviePlayer : public std::enable_shared_from_this<MoviePlayer> {
public:
    enum class PlaybackState { Stopped, Playing, Paused, Interrupted };
    enum class ScalingMode { None, AspectFit, AspectFill, Fill };
    enum class ControlStyle { None, Embedded, Fullscreen };
    enum class RepeatMode { None, One };
    // Why a playback finished, as its finished notification tells it.
    enum class FinishReason { PlaybackEnded = 0, PlaybackError = 1, UserExited = 2 };

    // A path, a "file://" address or an http(s) address.
    static std::shared_ptr<MoviePlayer> create(std::string contentURL);
    ~MoviePlayer();
    MoviePlayer(const MoviePlayer&) = delete;
    MoviePlayer& operator=(const MoviePlayer&) = delete;

    const std::string& contentURL() const { return url_; }
    // Stops what plays and takes the new content.
    void setContentURL(std::string url);

    void prepareToPlay();
    void play();
    void pause();
    void stop();
    // Seconds from the start; setting it seeks.
    double currentPlaybackTime() const;
    void setCurrentPlaybackTime(double seconds);
    // Seconds; 0 until known.
    double duration() const { return duration_.load(); }
    PlaybackState playbackState() const { return state_.load(); }
    bool isPreparedToPlay() const { return ready_.load(); }
    // Why the last playback finished; read in the finished notification.
    FinishReason finishReason() const { return finishReason_.load(); }
    // How a network stream that had been playing failed (with the reason PlaybackError):
    // no data for the read timeout (Stalled), or cut and not reconnected (Dropped).
    enum class StreamFailure { None, Stalled, Dropped };
    StreamFailure streamFailure() const { return streamFailure_.load(); }
    // A cut stream is opened again this many times, waiting reconnectDelay seconds before
    // the first attempt and twice as long before each further one.
    static constexpr int kReconnectAttempts = 3;
    std::atomic<double> reconnectDelay{1.0};
    // Reconnections made during this playback.
    int reconnects() const { return reconnects_.load(); }
    // What the stream says it plays now (its "StreamTitle") and its own name ("icy-name");
    // empty when it says nothing.
    std::string streamTitle() const;
    std::string streamName() const;
    // The user closed the player (its "Done"): stops, then tells the finished notification
    // with the reason UserExited.
    void exitByUser();

    std::atomic<bool> shouldAutoplay{true};
    std::atomic<RepeatMode> repeatMode{RepeatMode::None};
    std::atomic<ScalingMode> scalingMode{ScalingMode::AspectFit};
    std::atomic<ControlStyle> controlStyle{ControlStyle::Embedded};
    // The sound's loudness, 0 (silent) to 1 (as decoded).
    std::atomic<float> volume{1.0f};
    // False: the player sets up an audio session of its own.
    std::atomic<bool> useApplicationAudioSession{true};

    // Where the picture sits in the view tree.
    const std::shared_ptr<ui::View>& view() const { return view_; }

    // Told on the main run loop.
    std::function<void(MoviePlayer&)> onPlaybackFinished;
    std::function<void(MoviePlayer&)> onPlaybackStateChanged;
    std::function<void(MoviePlayer&)> onReadyToPlay;
    // The stream's title (or name) changed.
    std::function<void(MoviePlayer&)> onStreamTitleChanged;

    // Tests and the host: frames presented and whether the run has ended.
    uint64_t presentedFrames() const { return presented_.load(); }
    bool waitUntilStopped(double seconds);

private:
    explicit MoviePlayer(std::string url);
    struct Run;
    void startThread();
    void joinThread();
    void setState(PlaybackState state);
    void notify(std::function<void(MoviePlayer&)> MoviePlayer::*which);
    void threadMain();
    // One pass over the input, in steps.
    bool playOnce(Run& run);
    bool openRun(Run& run);
    bool openStreams(Run& run);
    void openSound(Run& run);
    void startPass(Run& run);
    double clock(const Run& run) const;
    bool holdWhilePaused(Run& run);
    void seekStep(Run& run);
    void flushSound(Run& run);
    bool readStep(Run& run);
    bool reconnect(Run& run);
    void readStreamTitle(Run& run);
    void receiveFrames(Run& run, AVCodecContext* ctx, int index);
    void drainDecoders(Run& run);
    void present(Run& run, AVFrame* frame, double pts);
    bool waitUntilDue(Run& run, double pts);
    void queueSound(Run& run, AVFrame* frame, double pts);
    AudioQueueBufferRef takeFreeBuffer(Run& run);
    void enqueueSound(Run& run, AudioQueueBufferRef buffer);
    bool playOutStep(Run& run);

    std::string url_;
    std::shared_ptr<ui::View> view_;
    std::atomic<PlaybackState> state_{PlaybackState::Stopped};
    std::atomic<bool> ready_{false};
    std::atomic<FinishReason> finishReason_{FinishReason::PlaybackEnded};
    std::atomic<StreamFailure> streamFailure_{StreamFailure::None};
    std::atomic<int> reconnects_{0};
    mutable std::mutex titleMutex_;
    std::string streamTitle_, streamName_;
    std::atomic<double> duration_{0};
    std::atomic<double> position_{0};
    std::atomic<double> seekRequest_{-1};
    std::atomic<uint64_t> presented_{0};
    // The decode thread; its pause gate is held while paused.
    std::atomic<bool> quit_{false};
    media::DecodeCore core_{quit_};
    // Ends the input's blocking reads on quit (and its opening at a deadline); it outlives
    // every input the thread opens.
    media::InputInterrupt interrupt_{&quit_};
};

} // namespace platform
