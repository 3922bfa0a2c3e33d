// The PulseAudio output: a writer thread hands held audio to a playback stream in small
// chunks; the sample time is what was written minus what the server has not yet played.
#include <pulse/error.h>
#include <pulse/simple.h>

#include <chrono>
#include <vector>

#include "platform/Log.h"
#include "platform/audio/BufferedAudioQueue.h"

namespace platform::audio {

namespace {

// The writer thread makes the flush, write and latency calls on the stream; other threads only set
// flags under mutex_, which run() picks up on its next turn. The sample counters are guarded by
// the same mutex.
class PulseAudioQueue : public BufferedAudioQueue {
public:
    PulseAudioQueue(const AudioStreamBasicDescription& format, OutputCallback callback,
                    pa_simple* stream)
        : BufferedAudioQueue(format, std::move(callback)), stream_(stream) {
        // Started in the body because run() uses members, such as quit_, that are declared after
        // thread_ and must be initialised first.
        thread_ = std::thread([this] { run(); });
    }
    ~PulseAudioQueue() override {
        // Both threads must end here, while this class's members and overrides still exist; the
        // base destructor comes too late for that.
        shutdown();
        stopCallbacks();
    }

    int getCurrentSampleTime(double& sampleTime) override {
        std::lock_guard lock(mutex_);
        // Reports 0 from the moment of the restart, even before the writer thread has cleared the
        // counters.
        if (resetPending_) {
            sampleTime = 0;
            return kAudioQueueNoErr;
        }
        double rate = format_.mSampleRate;
        // With 44100 frames written at 44100 Hz and a latency of 100000 µs, 4410 frames are still
        // to be heard, which gives 39690.
        double playing = static_cast<double>(written_) - latencyUs_ * rate / 1e6;
        // The latency estimate jitters; the clock never runs backwards.
        if (playing < lastSample_)
            playing = lastSample_;
        lastSample_ = playing;
        sampleTime = playing;
        return kAudioQueueNoErr;
    }

protected:
    // Runs with the lock held, so it only leaves a note; run() does the flush itself.
    void discardDevice() override { flushPending_ = true; }
    void restartClock() override {
        resetPending_ = true;
        flushPending_ = true;
    }
    void shutdown() override {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable())
            thread_.join();
        // Freed only after the join, since run() uses the stream without the lock. Clearing the
        // pointer lets dispose() and the destructor both come through here.
        if (stream_) {
            pa_simple_free(stream_);
            stream_ = nullptr;
        }
    }

private:
    void run() {
        // At 44100 Hz and 4 bytes a frame, a chunk is 882 frames or 3528 bytes.
        const size_t frameBytes = format_.mBytesPerFrame ? format_.mBytesPerFrame : 4;
        // 20 ms per write keeps pause and stop prompt.
        const size_t chunk = static_cast<size_t>(format_.mSampleRate / 50) * frameBytes;
        std::vector<uint8_t> data(chunk);
        int error = 0;
        for (;;) {
            bool flush = false, reset = false;
            {
                std::lock_guard lock(mutex_);
                if (quit_)
                    return;
                flush = flushPending_;
                reset = resetPending_;
                flushPending_ = false;
            }
            // Done outside the lock, so a slow server does not hold up callers of the queue.
            if (flush)
                pa_simple_flush(stream_, &error);
            // lastSample_ must be cleared as well, or the clamp in getCurrentSampleTime() would
            // hold the new run at the old position.
            if (reset) {
                std::lock_guard lock(mutex_);
                written_ = 0;
                lastSample_ = 0;
                latencyUs_ = 0;
                resetPending_ = false;
            }
            size_t got = pull(data.data(), data.size());
            if (got > 0) {
                if (pa_simple_write(stream_, data.data(), got, &error) < 0) {
                    klog("PulseAudio write failed: %s", pa_strerror(error));
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    continue;
                }
            } else {
                std::unique_lock lock(mutex_);
                // enqueueBuffer() does not signal wake_, so the timeout is what gets a newly
                // queued buffer noticed; a start wakes the thread sooner.
                wake_.wait_for(lock, std::chrono::milliseconds(5));
            }
            pa_usec_t latency = pa_simple_get_latency(stream_, &error);
            std::lock_guard lock(mutex_);
            written_ += got / frameBytes;
            // The value -1 reports a failed query; the previous estimate then stays in use.
            if (latency != static_cast<pa_usec_t>(-1))
                latencyUs_ = static_cast<double>(latency);
        }
    }

    pa_simple* stream_;
    std::thread thread_;
    bool quit_ = false;
    bool flushPending_ = false;
    bool resetPending_ = false;
    uint64_t written_ = 0;
    double latencyUs_ = 0;
    double lastSample_ = 0;
};

} // namespace

std::unique_ptr<AudioQueue> makePulseAudioQueue(const AudioStreamBasicDescription& format,
                                                AudioQueue::OutputCallback callback) {
    pa_sample_spec spec{};
    spec.format = PA_SAMPLE_S16LE;
    spec.rate = static_cast<uint32_t>(format.mSampleRate);
    spec.channels = static_cast<uint8_t>(format.mChannelsPerFrame);
    if (!pa_sample_spec_valid(&spec))
        return nullptr;
    // A short server buffer: the clock follows what is heard, pauses take effect quickly.
    pa_buffer_attr attr{};
    uint32_t bytesPerSecond = static_cast<uint32_t>(pa_bytes_per_second(&spec));
    attr.maxlength = static_cast<uint32_t>(-1);
    // A tenth of a second: 17640 bytes for 16-bit stereo at 44100 Hz. The fields set to -1 are
    // left to the server.
    attr.tlength = bytesPerSecond / 10;
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* stream = pa_simple_new(nullptr, "Kestrel", PA_STREAM_PLAYBACK, nullptr, "Playback",
                                      &spec, nullptr, &attr, &error);
    if (!stream)
        return nullptr;
    // The queue owns the stream from here on and frees it in shutdown().
    return std::make_unique<PulseAudioQueue>(format, std::move(callback), stream);
}

} // namespace platform::audio
