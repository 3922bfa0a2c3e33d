// The null device: consumes held audio at the stream's real rate and counts the frames, so
// that a machine without sound still has a running audio clock.
#include <chrono>

#include "platform/audio/BufferedAudioQueue.h"

namespace platform::audio {

namespace {

class NullAudioQueue : public BufferedAudioQueue {
public:
    NullAudioQueue(const AudioStreamBasicDescription& format, OutputCallback callback)
        : BufferedAudioQueue(format, std::move(callback)) {
        thread_ = std::thread([this] { run(); });
    }
    ~NullAudioQueue() override {
        shutdown();
        stopCallbacks();
    }

    int getCurrentSampleTime(double& sampleTime) override {
        std::lock_guard lock(mutex_);
        sampleTime = static_cast<double>(played_);
        return kAudioQueueNoErr;
    }

protected:
    void restartClock() override { played_ = 0; }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
    }

private:
    using Clock = std::chrono::steady_clock;

    // Every few milliseconds takes as many frames as the wall clock says were played.
    void run() {
        const double rate = format_.mSampleRate > 0 ? format_.mSampleRate : 44100;
        const size_t frameBytes = format_.mBytesPerFrame ? format_.mBytesPerFrame : 4;
        Clock::time_point last = Clock::now();
        double owed = 0;
        for (;;) {
            {
                std::unique_lock lock(mutex_);
                wake_.wait_for(lock, std::chrono::milliseconds(4));
                if (quit_)
                    return;
                if (state_ != State::Running && state_ != State::Draining) {
                    last = Clock::now();
                    owed = 0;
                    continue;
                }
            }
            Clock::time_point now = Clock::now();
            owed += std::chrono::duration<double>(now - last).count() * rate;
            last = now;
            auto frames = static_cast<size_t>(owed);
            if (frames == 0)
                continue;
            size_t got = pull(nullptr, frames * frameBytes) / frameBytes;
            std::lock_guard lock(mutex_);
            played_ += got;
            // An underrun does not bank time: the clock stands still while nothing plays.
            owed = got < frames ? 0 : owed - static_cast<double>(frames);
        }
    }

    std::thread thread_;
    bool quit_ = false;
    uint64_t played_ = 0;
};

} // namespace

std::unique_ptr<AudioQueue> makeNullAudioQueue(const AudioStreamBasicDescription& format,
                                               AudioQueue::OutputCallback callback) {
    return std::make_unique<NullAudioQueue>(format, std::move(callback));
}

} // namespace platform::audio
