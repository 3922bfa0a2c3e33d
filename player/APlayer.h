// The audio-only twin of Player: plays a sound file (the companion audio of a video the
// system movie player shows) through the audio queue, reporting hundredths of a second.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/AudioQueue.h"
#include "platform/media/DecodeCore.h"
#include "platform/media/FFmpegPtr.h"
#include "platform/ui/View.h"
#include "player/AudioOutput.h"
#include "player/AudioPacketQueue.h"
#include "player/PlayerDelegates.h"
#include "player/PlayerInput.h"

class APlayer : public platform::ui::View, public AudioOutput {
public:
    // A hidden view that ignores touches; starts the decode thread.
    static std::shared_ptr<APlayer> create(std::string path, ZNMkvPlayerDelegate* delegate);
    ~APlayer() override;
    std::string kind() const override { return "aplayer"; }

    void seek();
    void pause();
    void fpause();
    void fplay();
    void quit();
    // Seconds; reported to the delegate as hundredths.
    void setProgress(float seconds);

    bool finished() const { return !core_.running(); }
    bool waitUntilFinished(double seconds);
    bool opened() const { return opened_; }
    uint64_t seeks() const { return seeks_; }

    std::string vidUrl;
    FormatContextPtr avfContext;
    int audio_index = -1;
    CodecContextPtr avcContext;
    std::atomic<float> seekTime{0};
    std::atomic<bool> seekRequested{false};
    std::atomic<float> seekPosition{0};
    std::atomic<bool> pauseRequested{false};
    std::atomic<int> duration{0};
    ZNMkvPlayerDelegate* delegate;

    static constexpr int kAudioBufferCount = 20;
    static constexpr size_t kAudioReadLimit = 163840;

private:
    APlayer(std::string path, ZNMkvPlayerDelegate* delegate);
    void videoThread();
    bool open();
    bool setUpAudio();
    void loop();
    void seekStep();
    void decodeAudioPacket(PacketPtr packet);
    bool beforeSeekTarget(const AVPacket& packet);
    void prime();
    void finish(bool atEnd);
    float audioPosition();
    bool outputIdle() const;
    void showCouldNotOpen();

    // The input's length in microseconds, for the main thread's seek (avfContext is the
    // decode thread's).
    std::atomic<int64_t> durationMicros_{0};
    std::atomic<bool> opened_{false};
    std::atomic<uint64_t> seeks_{0};
    // Decode thread: the target of the last seek (stream time base) until the sound reaches it.
    int64_t skipBefore_ = AV_NOPTS_VALUE;
    // The decode thread; its pause gate is held while pauseRequested.
    platform::media::DecodeCore core_{quitRequested};
};
