// The own video player: a view that opens a file or address with FFmpeg and, on a decode
// thread of its own, reads, decodes, converts into the frame cache, draws and presents
// frames at their time with the sound as master clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioQueue.h"
#include "platform/GLES1.h"
#include "platform/media/DecodeCore.h"
#include "platform/media/FFmpegPtr.h"
#include "platform/ui/View.h"
#include "player/AudioOutput.h"
#include "player/AudioPacketQueue.h"
#include "player/CacheBuffer.h"
#include "player/FrameData.h"
#include "player/PictureScaler.h"
#include "player/PlayerClock.h"
#include "player/PlayerDelegates.h"
#include "player/PlayerGeometry.h"
#include "player/PlayerInput.h"

// What a run of the player did, for the host's summary and the benchmarks.
struct PlayerStats {
    uint64_t presented = 0;
    uint64_t dropped = 0;
    uint64_t seeks = 0;
    std::vector<float> avOffsets; // d of every audio clock step, seconds
    // Times of the first presented frames, microseconds (the first kPtsKept of them).
    static constexpr size_t kPtsKept = 20000;
    std::vector<int64_t> presentedPts;
};

class Player : public platform::ui::View, public AudioOutput {
public:
    // Creates the view for the rectangle, the path or address and the texture side (256 or
    // 512), and starts the decode thread. Null when the drawing surface cannot be set up.
    // `clockEnabled` false: the benchmark mode of setClockEnabled from the first frame on.
    static std::shared_ptr<Player> create(platform::ui::Rect frame, std::string vidUrl,
                                          int frameSize, ZNPlayerDelegate* delegate,
                                          bool clockEnabled = true);
    ~Player() override;

    std::string kind() const override { return "player"; }

    void seek();
    void pause();
    void forcePause();
    void quit();
    void setAspect();
    void setScale();
    // The picture as shown, upright.
    platform::ui::Image drawableToCGImage();
    static platform::ui::Image flipImageVertically(const platform::ui::Image& image);

    void setProgress(int progress);
    bool renderFrameToTexture(FrameData* frame);
    void renderTexture();
    bool presentFrame();
    void showActivity() {}
    void hideActivityView() {}

    // Host and tests: the decode thread has ended.
    bool finished() const { return !core_.running(); }
    // The input was opened and playback began.
    bool opened() const { return opened_; }
    bool waitUntilFinished(double seconds);
    PlayerStats stats() const;
    int duration() const { return duration_; }
    // Benchmark mode: frames are presented as soon as they are drawn, nothing waits.
    void setClockEnabled(bool on) { clockEnabled_ = on; }
    // Picture decoding threads: playing in time needs a few, and each holds pictures of its
    // own; running free takes every processor the machine has (0).
    static int decoderThreads(bool clockEnabled, int processors);
    static constexpr int kTimedDecoderThreads = 4;
    const PictureGeometry& geometry() const { return geometry_; }

private:
    Player(platform::ui::Rect frame, std::string vidUrl, int frameSize, ZNPlayerDelegate* delegate);

    enum class Step { Next, Continue, Stop, End };

    // The drawing surface is the view as the phone's screen holds it, upright (portrait): a
    // landscape view's surface is its rectangle turned, and the picture is drawn across it a
    // quarter turn round; the display turns it back.
    platform::ui::Size surfaceSize() const;
    bool setUpDrawingSurface();
    void deleteDrawingSurface();
    void videoThread();
    bool open();
    bool chooseStreams();
    bool openVideoDecoder();
    float aspect() const;
    int pictureTurns() const;
    void resetLoopState();
    bool setUpAudio();
    void loop();
    Step drainTest();
    void seekStep();
    void emptyForSeek();
    void audioClockStep();
    Step presentStep();
    Step drawStep();
    Step convertStep();
    Step finishConversion(FrameData* slot);
    void underrunStep();
    Step readStep();
    Step decodeStep();
    Step drainDecoder();
    void timePicture();
    Step videoStarvedStep();
    Step audioOverflowStep();
    Step primeStep();
    void waitStep();
    Step endOfInputStep();
    void stopSequence();
    void endSequence();
    void cleanUp();
    void showCouldNotOpen();
    void closeFromAlert();

    void takeNextFrame();
    void decodeAudioPacket(PacketPtr packet);
    void takeAudioPacket(PacketPtr packet);
    void landedAt(const AVPacket& picture);
    void playHeldAudio();
    bool beforeLanding(const AVPacket& packet);
    double microseconds(int64_t t, int stream) const;
    void prime();
    void clearVideoQueue();
    void sleepUntilDue();
    bool ended() const { return decodeDone != 0; }
    // Pictures remain to be drawn: queued packets, a decoded picture, pictures held in the
    // decoder at the end of the input, or converted frames in the cache.
    bool videoLeft();
    bool soundOver();
    void finishSound();
    void reportPosition(float seconds);
    void anchorAndStart();
    int64_t now() const { return wallClockMicros(); }

public:
    // Fields under their own names; those shared between threads are atomic.
    std::string vidUrl;
    int framesize;
    FormatContextPtr avfContext;
    int video_index = -1, audio_index = -1;
    CodecContextPtr enc;
    CodecContextPtr avcContext;
    FramePtr avFrame;
    std::deque<PacketPtr> videoPacketQueue;
    std::unique_ptr<CacheBuffer<FrameData>> videoBuffer;
    FrameData* currentVideoBuffer = nullptr;
    SwsContext* img_convert_ctx = nullptr;
    uint8_t* picture[4] = {};
    int pictureLinesize[4] = {};
    bool frameReady = false;
    double nextPts = 0;
    std::atomic<int64_t> startTime{0};
    std::atomic<float> lag{0};
    FrameDropper dropper;
    std::unique_ptr<platform::gles::Context> context;
    platform::gles::GLuint renderbuffer = 0, framebuffer = 0, texture = 0;
    std::atomic<float> seekTime{0};
    std::atomic<float> audioOffset{0};
    std::atomic<bool> seekRequested{false};
    std::atomic<float> seekPosition{0};
    std::atomic<bool> pauseRequested{false};
    std::atomic<int> duration_{0};
    std::atomic<int> lastProgress{0};
    std::atomic<bool> audioLagPause{false};
    ZNPlayerDelegate* delegate;

    static constexpr int kAudioBufferCount = 30;
    static constexpr size_t kVideoQueueLimit = 2560000;
    // Sound that begins this much (microseconds) after the first picture waits for it.
    static constexpr double kLateSound = 100000;

private:
    PictureGeometry geometry_;

    // Decode thread's own loop state.
    bool frameFinished_ = false;
    // At the end of the input the decoder is asked for the pictures it still holds back;
    // drained once it has given the last one.
    bool decoderDraining_ = false;
    bool decoderDrained_ = false;
    size_t videoBytes_ = 0;
    int scalerQuality_ = kScalePoint;
    PictureScaler pictureScaler_; // 4:2:0 pictures; swscale converts the others
    VideoTimestamps timestamps_;
    // Decoding times of the packets given to the decoder that carry no presentation time
    // (AVI), oldest first. Such packets are in presentation order by time, so the n-th picture
    // out of the decoder is timed by the n-th of them, whatever the decoder holds back.
    std::deque<int64_t> sentDts_;
    static constexpr size_t kSentDtsKept = 64;
    double picturePts_ = 0;
    float audioPosition_ = 0;
    double startOffset_ = 0; // the input's start time, microseconds
    // The sound begins later than the first picture: the output starts once the pictures'
    // clock reaches the sound's first time.
    bool soundHeld_ = false;
    // Sound has been decoded for the output since the input was opened or the last seek.
    // Until then the pictures do not wait for it: a sound track may end before the place a
    // seek landed, or an input may hold no packets at all.
    bool soundQueued_ = false;
    // Playing began without sound (none was read while the pictures could wait for it);
    // sound that comes later joins at its own time.
    bool soundAbsent_ = false;
    // Once the pictures have ended: the latest wall-clock time to wait for the sound.
    int64_t soundDeadline_ = 0;
    // After a seek: the sound read before the first picture, held until that picture tells
    // where the seek landed (microseconds from the start; -1 once the sound has reached it).
    bool awaitingLanding_ = false;
    std::deque<PacketPtr> heldAudio_;
    double skipAudioBefore_ = -1;
    static constexpr size_t kHeldAudioLimit = 500;

    // The input's length in microseconds, for the main thread: avfContext belongs to the
    // decode thread, which opens and closes it while the main thread may ask for a seek.
    std::atomic<int64_t> durationMicros_{0};
    std::atomic<bool> clockEnabled_{true};
    std::atomic<bool> opened_{false};
    mutable std::mutex statsMutex_;
    PlayerStats stats_;
    // The decode thread; its pause gate is held while pauseRequested.
    platform::media::DecodeCore core_{quitRequested};
};
