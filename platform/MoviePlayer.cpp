#include "platform/MoviePlayer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#include "platform/AudioQueue.h"
#include "platform/display/Display.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"

namespace platform {

namespace {

constexpr int kOutRate = 44100;
constexpr int kBufferCount = 8;
constexpr uint32_t kBufferBytes = 16384;

struct InputClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
struct CodecFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct SwsFree {
    void operator()(SwsContext* c) const { sws_freeContext(c); }
};
struct SwrFree {
    void operator()(SwrContext* c) const { swr_free(&c); }
};

using Clock = std::chrono::steady_clock;

std::unique_ptr<AVCodecContext, CodecFree> openDecoder(AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return nullptr;
    std::unique_ptr<AVCodecContext, CodecFree> ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0 ||
        avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return nullptr;
    return ctx;
}

} // namespace

// Everything one pass over the input holds.
struct MoviePlayer::Run {
    std::unique_ptr<AVFormatContext, InputClose> input;
    int videoIndex = -1, audioIndex = -1;
    std::unique_ptr<AVCodecContext, CodecFree> video, audio;
    std::unique_ptr<SwsContext, SwsFree> sws;
    std::unique_ptr<SwrContext, SwrFree> swr;
    std::unique_ptr<AudioQueue> queue;
    std::mutex freeMutex;
    std::condition_variable freeCv;
    std::deque<AudioQueueBufferRef> freeBuffers;
    std::vector<AudioQueueBufferRef> allBuffers;
    bool queueStarted = false;
    // The wall-clock moment of position 0, moved by pauses and seeks.
    Clock::time_point origin;
    double skipUntil = -1; // after a seek: frames before this time are dropped
};

std::shared_ptr<MoviePlayer> MoviePlayer::create(std::string contentURL) {
    return std::shared_ptr<MoviePlayer>(new MoviePlayer(std::move(contentURL)));
}

MoviePlayer::MoviePlayer(std::string url)
    : url_(std::move(url)), view_(std::make_shared<ui::View>()) {}

MoviePlayer::~MoviePlayer() { joinThread(); }

void MoviePlayer::setContentURL(std::string url) {
    joinThread();
    url_ = std::move(url);
    ready_ = false;
    position_ = 0;
    setState(PlaybackState::Stopped);
}

void MoviePlayer::prepareToPlay() {
    paused_ = true;
    startThread();
}

void MoviePlayer::play() {
    paused_ = false;
    cv_.notify_all();
    startThread();
    setState(PlaybackState::Playing);
}

void MoviePlayer::pause() {
    if (state_ == PlaybackState::Stopped)
        return;
    paused_ = true;
    setState(PlaybackState::Paused);
}

void MoviePlayer::stop() {
    joinThread();
    setState(PlaybackState::Stopped);
}

double MoviePlayer::currentPlaybackTime() const { return position_.load(); }

void MoviePlayer::setCurrentPlaybackTime(double seconds) {
    if (seconds < 0)
        seconds = 0;
    position_ = seconds;
    seekRequest_ = seconds;
    cv_.notify_all();
}

bool MoviePlayer::waitUntilStopped(double seconds) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !running_; });
}

void MoviePlayer::startThread() {
    std::lock_guard lock(mutex_);
    if (running_)
        return;
    if (thread_.joinable())
        thread_.join();
    quit_ = false;
    running_ = true;
    thread_ = std::thread([this] { threadMain(); });
}

void MoviePlayer::joinThread() {
    quit_ = true;
    cv_.notify_all();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id())
        thread_.join();
}

void MoviePlayer::setState(PlaybackState state) {
    if (state_.exchange(state) != state)
        notify(&MoviePlayer::onPlaybackStateChanged);
}

void MoviePlayer::notify(std::function<void(MoviePlayer&)> MoviePlayer::*which) {
    std::weak_ptr<MoviePlayer> weak = weak_from_this();
    RunLoop::main().post([weak, which] {
        if (auto self = weak.lock())
            if (auto& f = (*self).*which)
                f(*self);
    });
}

void MoviePlayer::threadMain() {
    Run run;
    bool finished = false;
    while (!quit_) {
        if (!playOnce(run))
            break;
        if (quit_)
            break;
        if (repeatMode != RepeatMode::One) {
            finished = true;
            break;
        }
        seekRequest_ = 0;
    }
    if (run.queue) {
        run.queue->dispose(true);
        run.queue.reset();
    }
    {
        std::lock_guard lock(mutex_);
        running_ = false;
    }
    cv_.notify_all();
    if (finished || !quit_) {
        state_ = PlaybackState::Stopped;
        notify(&MoviePlayer::onPlaybackStateChanged);
        notify(&MoviePlayer::onPlaybackFinished);
    }
}

// Plays the input once from where it stands; false when it cannot be opened.
bool MoviePlayer::playOnce(Run& run) {
    if (!run.input) {
        std::string path = url_.starts_with("file://") ? url_.substr(7) : url_;
        if (path.starts_with("http"))
            avformat_network_init();
        AVFormatContext* raw = nullptr;
        if (avformat_open_input(&raw, path.c_str(), nullptr, nullptr) < 0) {
            klog("movie player cannot open %@", path);
            return false;
        }
        run.input.reset(raw);
        if (avformat_find_stream_info(raw, nullptr) < 0) {
            klog("movie player cannot read %@", path);
            return false;
        }
        if (raw->duration > 0)
            duration_ = static_cast<double>(raw->duration) / AV_TIME_BASE;
        run.videoIndex = av_find_best_stream(raw, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        run.audioIndex = av_find_best_stream(raw, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (run.videoIndex >= 0 && !(run.video = openDecoder(raw->streams[run.videoIndex])))
            run.videoIndex = -1;
        if (run.audioIndex >= 0 && !(run.audio = openDecoder(raw->streams[run.audioIndex])))
            run.audioIndex = -1;
        if (run.videoIndex < 0 && run.audioIndex < 0) {
            klog("movie player finds nothing to play in %@", path);
            return false;
        }
        if (run.audio) {
            AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
            SwrContext* swr = nullptr;
            if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, kOutRate, &run.audio->ch_layout,
                                    run.audio->sample_fmt, run.audio->sample_rate, 0, nullptr) == 0 &&
                swr_init(swr) == 0)
                run.swr.reset(swr);
            else
                swr_free(&swr);
            AudioStreamBasicDescription f;
            f.mSampleRate = kOutRate;
            f.mFormatID = kAudioFormatLinearPCM;
            f.mFormatFlags = kLinearPCMFormatFlagIsSignedInteger | kLinearPCMFormatFlagIsPacked;
            f.mChannelsPerFrame = 2;
            f.mBitsPerChannel = 16;
            f.mBytesPerFrame = 4;
            f.mBytesPerPacket = 4;
            f.mFramesPerPacket = 1;
            Run* r = &run;
            if (run.swr && AudioQueue::newOutput(f, [r](AudioQueue&, AudioQueueBufferRef b) {
                               std::lock_guard lock(r->freeMutex);
                               // A flush may have taken it back already.
                               if (std::find(r->freeBuffers.begin(), r->freeBuffers.end(), b) ==
                                   r->freeBuffers.end())
                                   r->freeBuffers.push_back(b);
                               r->freeCv.notify_all();
                           }, run.queue) == 0) {
                // Linear PCM needs no packet descriptions, but the queue wants room for one.
                for (int i = 0; i < kBufferCount; ++i) {
                    AudioQueueBufferRef b = nullptr;
                    if (run.queue->allocateBufferWithPacketDescriptions(kBufferBytes, 1, b) == 0) {
                        run.freeBuffers.push_back(b);
                        run.allBuffers.push_back(b);
                    }
                }
                // Without buffers the sound would wait for one forever: play without it.
                if (run.freeBuffers.empty()) {
                    klog("movie player has no audio buffers; playing without sound");
                    run.queue.reset();
                }
            } else {
                run.queue.reset();
            }
        }
        ready_ = true;
        notify(&MoviePlayer::onReadyToPlay);
        if (shouldAutoplay && paused_ && state_ != PlaybackState::Paused) {
            paused_ = false;
            setState(PlaybackState::Playing);
        }
    }

    AVFormatContext* in = run.input.get();
    std::unique_ptr<AVPacket, PacketFree> pkt(av_packet_alloc());
    std::unique_ptr<AVFrame, FrameFree> frame(av_frame_alloc());
    std::vector<uint8_t> pcm;
    std::vector<uint16_t> rows;
    run.origin = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                    std::chrono::duration<double>(position_.load()));

    auto clock = [&run] { return std::chrono::duration<double>(Clock::now() - run.origin).count(); };
    // Waits while paused; false when asked to quit.
    auto holdWhilePaused = [&]() {
        if (!paused_)
            return !quit_;
        auto pausedAt = Clock::now();
        if (run.queue && run.queueStarted)
            run.queue->pause();
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [this] { return !paused_ || quit_ || seekRequest_ >= 0; });
        lock.unlock();
        run.origin += Clock::now() - pausedAt;
        if (run.queue && run.queueStarted && !paused_)
            run.queue->start();
        return !quit_;
    };
    auto doSeek = [&]() {
        double target = seekRequest_.exchange(-1);
        if (target < 0)
            return;
        av_seek_frame(in, -1, static_cast<int64_t>(target * AV_TIME_BASE), AVSEEK_FLAG_BACKWARD);
        if (run.video)
            avcodec_flush_buffers(run.video.get());
        if (run.audio)
            avcodec_flush_buffers(run.audio.get());
        if (run.queue) {
            // A flush drops what the queue holds without giving it back: every buffer it no
            // longer holds is free again.
            run.queue->flush();
            std::lock_guard lock(run.freeMutex);
            run.freeBuffers.clear();
            for (auto* b : run.allBuffers)
                if (!b->enqueued)
                    run.freeBuffers.push_back(b);
        }
        run.skipUntil = target;
        position_ = target;
        run.origin = Clock::now() - std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(target));
    };

    auto present = [&](AVFrame* f, double pts) {
        if (pts < run.skipUntil)
            return;
        while (!quit_ && seekRequest_ < 0 && clock() < pts) {
            if (!holdWhilePaused())
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(4));
        }
        int w = f->width, h = f->height;
        run.sws.reset(sws_getCachedContext(run.sws.release(), w, h, static_cast<AVPixelFormat>(f->format),
                                           w, h, AV_PIX_FMT_RGB565, SWS_POINT, nullptr, nullptr, nullptr));
        if (!run.sws)
            return;
        rows.resize(static_cast<size_t>(w) * h);
        // The display takes rows bottom first.
        uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(rows.data() + static_cast<size_t>(w) * (h - 1))};
        int stride[1] = {-w * 2};
        sws_scale(run.sws.get(), f->data, f->linesize, 0, h, dst, stride);
        Display::shared()->present(rows, w, h);
        ++presented_;
        position_ = pts;
    };
    auto queueAudio = [&](AVFrame* f, double pts) {
        if (pts < run.skipUntil || !run.queue)
            return;
        int outSamples = swr_get_out_samples(run.swr.get(), f->nb_samples);
        pcm.resize(static_cast<size_t>(outSamples) * 4);
        uint8_t* out[1] = {pcm.data()};
        int got = swr_convert(run.swr.get(), out, outSamples, const_cast<const uint8_t**>(f->extended_data),
                              f->nb_samples);
        if (got <= 0)
            return;
        size_t bytes = static_cast<size_t>(got) * 4, at = 0;
        while (at < bytes && !quit_ && seekRequest_ < 0) {
            AudioQueueBufferRef b = nullptr;
            {
                std::unique_lock lock(run.freeMutex);
                run.freeCv.wait_for(lock, std::chrono::milliseconds(50), [&] { return !run.freeBuffers.empty(); });
                if (run.freeBuffers.empty()) {
                    lock.unlock();
                    if (!holdWhilePaused())
                        return;
                    continue;
                }
                b = run.freeBuffers.front();
                run.freeBuffers.pop_front();
            }
            size_t n = std::min<size_t>(kBufferBytes, bytes - at);
            std::memcpy(b->mAudioData.data(), pcm.data() + at, n);
            b->mAudioDataByteSize = static_cast<uint32_t>(n);
            at += n;
            run.queue->enqueueBuffer(b);
            if (!run.queueStarted && !paused_) {
                run.queue->start();
                run.queueStarted = true;
            }
        }
        if (run.videoIndex < 0)
            position_ = std::max(0.0, std::min(pts, clock()));
    };
    auto drain = [&](AVCodecContext* ctx, int index) {
        while (avcodec_receive_frame(ctx, frame.get()) == 0) {
            int64_t ts = frame->best_effort_timestamp;
            double pts = ts == AV_NOPTS_VALUE ? clock() : ts * av_q2d(in->streams[index]->time_base);
            if (index == run.videoIndex)
                present(frame.get(), pts);
            else
                queueAudio(frame.get(), pts);
            av_frame_unref(frame.get());
        }
    };

    doSeek();
    while (!quit_) {
        if (!holdWhilePaused())
            break;
        doSeek();
        if (av_read_frame(in, pkt.get()) < 0)
            break;
        AVCodecContext* ctx = pkt->stream_index == run.videoIndex   ? run.video.get()
                              : pkt->stream_index == run.audioIndex ? run.audio.get()
                                                                    : nullptr;
        if (ctx && avcodec_send_packet(ctx, pkt.get()) >= 0)
            drain(ctx, pkt->stream_index);
        av_packet_unref(pkt.get());
    }
    if (quit_)
        return true;
    for (auto* ctx : {run.video.get(), run.audio.get()}) {
        if (!ctx)
            continue;
        avcodec_send_packet(ctx, nullptr);
        drain(ctx, ctx == run.video.get() ? run.videoIndex : run.audioIndex);
        avcodec_flush_buffers(ctx);
    }
    // Let the sound play out before the end is told.
    while (!quit_ && clock() < duration_.load()) {
        if (!holdWhilePaused())
            break;
        if (seekRequest_ >= 0)
            return playOnce(run);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (run.videoIndex < 0)
            position_ = clock();
    }
    position_ = duration_.load();
    if (repeatMode == RepeatMode::One)
        position_ = 0;
    return true;
}

} // namespace platform
