#include "platform/MoviePlayer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "platform/AudioQueue.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/Text.h"
#include "platform/display/Display.h"
#include "platform/media/FFmpegPtr.h"
#include "platform/media/Input.h"

namespace platform {

namespace {

constexpr int kOutRate = 44100;
constexpr int kBufferCount = 8;
constexpr uint32_t kBufferBytes = 16384;

// The view the pictures show in; a window front end finds it by its kind.
class MovieView : public ui::View {
public:
    std::string kind() const override { return "movie"; }
};

using Clock = std::chrono::steady_clock;

Clock::duration seconds(double s) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

CodecContextPtr openDecoder(AVStream* st) {
    const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!codec)
        return nullptr;
    CodecContextPtr ctx(avcodec_alloc_context3(codec));
    if (!ctx || avcodec_parameters_to_context(ctx.get(), st->codecpar) < 0 ||
        avcodec_open2(ctx.get(), codec, nullptr) < 0)
        return nullptr;
    return ctx;
}

AudioStreamBasicDescription stereoFormat() {
    AudioStreamBasicDescription f;
    f.mSampleRate = kOutRate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kLinearPCMFormatFlagIsSignedInteger | kLinearPCMFormatFlagIsPacked;
    f.mChannelsPerFrame = 2;
    f.mBitsPerChannel = 16;
    f.mBytesPerFrame = 4;
    f.mBytesPerPacket = 4;
    f.mFramesPerPacket = 1;
    return f;
}

} // namespace

// Everything one pass over the input holds.
struct MoviePlayer::Run {
    FormatContextPtr input;
    int videoIndex = -1, audioIndex = -1;
    CodecContextPtr video, audio;
    SwsContextPtr sws;
    SwrContextPtr swr;
    std::unique_ptr<AudioQueue> queue;
    std::mutex freeMutex;
    std::condition_variable freeCv;
    std::deque<AudioQueueBufferRef> freeBuffers;
    std::vector<AudioQueueBufferRef> allBuffers;
    bool queueStarted = false;
    // The wall-clock moment of position 0, moved by pauses and seeks.
    Clock::time_point origin;
    double skipUntil = -1; // after a seek: frames before this time are dropped
    // The end of the last frame decoded: where the input truly ends once it has ended (an
    // estimated duration may lie far past it).
    double mediaEnd = 0;
    // A network address, and one without a duration (a station).
    bool network = false, live = false;
    // FFmpeg's code for the read that ended the input.
    int readError = 0;
    int packetsSinceTitle = 0;
    // Working space of the pass.
    PacketPtr packet;
    FramePtr frame;
    std::vector<uint8_t> pcm;
    std::vector<uint16_t> rows;
};

std::shared_ptr<MoviePlayer> MoviePlayer::create(std::string contentURL) {
    return std::shared_ptr<MoviePlayer>(new MoviePlayer(std::move(contentURL)));
}

MoviePlayer::MoviePlayer(std::string url)
    : url_(std::move(url)), view_(std::make_shared<MovieView>()) {}

MoviePlayer::~MoviePlayer() {
    joinThread();
}

void MoviePlayer::setContentURL(std::string url) {
    joinThread();
    url_ = std::move(url);
    ready_ = false;
    position_ = 0;
    {
        std::lock_guard lock(titleMutex_);
        streamTitle_.clear();
        streamName_.clear();
    }
    setState(PlaybackState::Stopped);
}

void MoviePlayer::prepareToPlay() {
    core_.hold();
    startThread();
}

void MoviePlayer::play() {
    core_.release();
    startThread();
    setState(PlaybackState::Playing);
}

void MoviePlayer::pause() {
    if (state_ == PlaybackState::Stopped)
        return;
    core_.hold();
    setState(PlaybackState::Paused);
}

void MoviePlayer::stop() {
    joinThread();
    setState(PlaybackState::Stopped);
}

void MoviePlayer::exitByUser() {
    stop();
    finishReason_ = FinishReason::UserExited;
    notify(&MoviePlayer::onPlaybackFinished);
}

double MoviePlayer::currentPlaybackTime() const {
    return position_.load();
}

void MoviePlayer::setCurrentPlaybackTime(double seconds) {
    if (seconds < 0)
        seconds = 0;
    position_ = seconds;
    seekRequest_ = seconds;
    core_.wake();
}

bool MoviePlayer::waitUntilStopped(double seconds) {
    return core_.waitUntilStopped(seconds);
}

void MoviePlayer::startThread() {
    core_.start([this] { threadMain(); });
}

void MoviePlayer::joinThread() {
    core_.quit();
    core_.join();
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
    finishReason_ = FinishReason::PlaybackEnded;
    streamFailure_ = StreamFailure::None;
    reconnects_ = 0;
    while (!core_.quitting()) {
        if (!playOnce(run)) {
            // Nothing could be opened or played: the input is not available.
            finishReason_ = FinishReason::PlaybackError;
            break;
        }
        if (core_.quitting())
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
    if (finished || !core_.quitting()) {
        state_ = PlaybackState::Stopped;
        notify(&MoviePlayer::onPlaybackStateChanged);
        notify(&MoviePlayer::onPlaybackFinished);
    }
}

// Plays the input once from where it stands; false when it cannot be opened.
bool MoviePlayer::playOnce(Run& run) {
    // 1. Open the input, its decoders and the sound output, the first time.
    if (!run.input && !openRun(run))
        return false;
    // 2. The clock starts from the position; a seek asked for before playing is made.
    startPass(run);
    seekStep(run);
    // 3. Read and decode packet by packet, waiting out pauses and making seeks.
    while (!core_.quitting()) {
        if (!holdWhilePaused(run))
            break;
        seekStep(run);
        if (readStep(run))
            continue;
        if (core_.quitting() || !run.network)
            break;
        // A network input that stops sending is given up; one that was cut is opened again.
        if (run.readError == AVERROR(ETIMEDOUT)) {
            klog("movie player: stream stalled %@", url_);
            streamFailure_ = StreamFailure::Stalled;
            return false;
        }
        if (run.readError != AVERROR_EOF || run.live) {
            if (reconnect(run))
                continue;
            if (core_.quitting())
                return true;
            klog("movie player: stream dropped %@", url_);
            streamFailure_ = StreamFailure::Dropped;
            return false;
        }
        break;
    }
    if (core_.quitting())
        return true;
    // 4. The input has ended: take what the decoders hold back.
    drainDecoders(run);
    // 5. Let the sound play out before the end is told; a seek meanwhile plays on from there.
    if (!playOutStep(run))
        return playOnce(run);
    return true;
}

bool MoviePlayer::openRun(Run& run) {
    if (!openStreams(run))
        return false;
    if (run.audio)
        openSound(run);
    ready_ = true;
    notify(&MoviePlayer::onReadyToPlay);
    if (shouldAutoplay && core_.held() && state_ != PlaybackState::Paused) {
        core_.release();
        setState(PlaybackState::Playing);
    }
    return true;
}

// The input, its duration, and a decoder for its best picture and sound streams.
bool MoviePlayer::openStreams(Run& run) {
    std::string path = url_.starts_with("file://") ? url_.substr(7) : url_;
    run.network = media::isNetworkAddress(path);
    if (run.network)
        avformat_network_init();
    // The quit flag ends a blocked network read: stop never waits on the network.
    media::OpenedInput opened = media::openInput(path, interrupt_);
    if (!opened.input) {
        klog(opened.failure == media::OpenFailure::Open ? "movie player cannot open %@"
                                                        : "movie player cannot read %@",
             path);
        return false;
    }
    run.input = std::move(opened.input);
    AVFormatContext* in = run.input.get();
    if (in->duration > 0)
        duration_ = static_cast<double>(in->duration) / AV_TIME_BASE;
    run.live = in->duration <= 0;
    run.videoIndex = av_find_best_stream(in, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    run.audioIndex = av_find_best_stream(in, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
    if (run.videoIndex >= 0 && !(run.video = openDecoder(in->streams[run.videoIndex])))
        run.videoIndex = -1;
    if (run.audioIndex >= 0 && !(run.audio = openDecoder(in->streams[run.audioIndex])))
        run.audioIndex = -1;
    if (run.videoIndex < 0 && run.audioIndex < 0) {
        klog("movie player finds nothing to play in %@", path);
        return false;
    }
    return true;
}

// The converter to 16-bit stereo and the output queue with its buffers; without them the
// picture plays on its own.
namespace {

SwrContextPtr stereoConverter(AVCodecContext& audio) {
    AVChannelLayout stereo = AV_CHANNEL_LAYOUT_STEREO;
    SwrContext* swr = nullptr;
    if (swr_alloc_set_opts2(&swr, &stereo, AV_SAMPLE_FMT_S16, kOutRate, &audio.ch_layout,
                            audio.sample_fmt, audio.sample_rate, 0, nullptr) == 0 &&
        swr_init(swr) == 0)
        return SwrContextPtr(swr);
    swr_free(&swr);
    return nullptr;
}

} // namespace

void MoviePlayer::openSound(Run& run) {
    run.swr = stereoConverter(*run.audio);
    Run* r = &run;
    auto bufferBack = [r](AudioQueue&, AudioQueueBufferRef b) {
        std::lock_guard lock(r->freeMutex);
        // A flush may have taken it back already.
        if (std::find(r->freeBuffers.begin(), r->freeBuffers.end(), b) == r->freeBuffers.end())
            r->freeBuffers.push_back(b);
        r->freeCv.notify_all();
    };
    if (!run.swr || AudioQueue::newOutput(stereoFormat(), bufferBack, run.queue) != 0) {
        run.queue.reset();
        return;
    }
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
}

void MoviePlayer::startPass(Run& run) {
    if (!run.packet)
        run.packet.reset(av_packet_alloc());
    if (!run.frame)
        run.frame.reset(av_frame_alloc());
    run.origin = Clock::now() - seconds(position_.load());
}

double MoviePlayer::clock(const Run& run) const {
    return std::chrono::duration<double>(Clock::now() - run.origin).count();
}

// Waits while paused, the sound held with the picture; false when asked to quit.
bool MoviePlayer::holdWhilePaused(Run& run) {
    if (!core_.held())
        return !core_.quitting();
    auto pausedAt = Clock::now();
    if (run.queue && run.queueStarted)
        run.queue->pause();
    core_.pass([this] { return seekRequest_ >= 0; });
    run.origin += Clock::now() - pausedAt;
    if (run.queue && run.queueStarted && !core_.held())
        run.queue->start();
    return !core_.quitting();
}

void MoviePlayer::seekStep(Run& run) {
    double target = seekRequest_.exchange(-1);
    if (target < 0)
        return;
    av_seek_frame(run.input.get(), -1, static_cast<int64_t>(target * AV_TIME_BASE),
                  AVSEEK_FLAG_BACKWARD);
    if (run.video)
        avcodec_flush_buffers(run.video.get());
    if (run.audio)
        avcodec_flush_buffers(run.audio.get());
    if (run.queue)
        flushSound(run);
    run.skipUntil = target;
    run.mediaEnd = target;
    position_ = target;
    run.origin = Clock::now() - seconds(target);
}

// A flush drops what the queue holds without giving it back: every buffer it no longer holds
// is free again.
void MoviePlayer::flushSound(Run& run) {
    run.queue->flush();
    std::lock_guard lock(run.freeMutex);
    run.freeBuffers.clear();
    for (auto* b : run.allBuffers)
        if (!b->enqueued)
            run.freeBuffers.push_back(b);
}

// One packet to its decoder and its frames on; false at the end of the input.
bool MoviePlayer::readStep(Run& run) {
    AVPacket* pkt = run.packet.get();
    if (int ret = av_read_frame(run.input.get(), pkt); ret < 0) {
        // The demuxer may report a failed read as the end: the byte reader keeps the cause.
        AVIOContext* pb = run.input->pb;
        run.readError = pb && pb->error < 0 ? pb->error : ret;
        return false;
    }
    if (run.network && ++run.packetsSinceTitle >= 32) {
        run.packetsSinceTitle = 0;
        readStreamTitle(run);
    }
    AVCodecContext* ctx = pkt->stream_index == run.videoIndex   ? run.video.get()
                          : pkt->stream_index == run.audioIndex ? run.audio.get()
                                                                : nullptr;
    if (ctx && avcodec_send_packet(ctx, pkt) >= 0)
        receiveFrames(run, ctx, pkt->stream_index);
    av_packet_unref(pkt);
    return true;
}

void MoviePlayer::receiveFrames(Run& run, AVCodecContext* ctx, int index) {
    AVFrame* frame = run.frame.get();
    while (avcodec_receive_frame(ctx, frame) == 0) {
        int64_t ts = frame->best_effort_timestamp;
        double pts = ts == AV_NOPTS_VALUE
                         ? clock(run)
                         : static_cast<double>(ts) * av_q2d(run.input->streams[index]->time_base);
        double length = 0;
        if (index == run.videoIndex) {
            if (frame->pkt_duration > 0)
                length = static_cast<double>(frame->pkt_duration) *
                         av_q2d(run.input->streams[index]->time_base);
            present(run, frame, pts);
        } else {
            if (frame->sample_rate > 0)
                length = static_cast<double>(frame->nb_samples) / frame->sample_rate;
            queueSound(run, frame, pts);
        }
        run.mediaEnd = std::max(run.mediaEnd, pts + length);
        av_frame_unref(frame);
    }
}

void MoviePlayer::drainDecoders(Run& run) {
    for (AVCodecContext* ctx : {run.video.get(), run.audio.get()}) {
        if (!ctx)
            continue;
        avcodec_send_packet(ctx, nullptr);
        receiveFrames(run, ctx, ctx == run.video.get() ? run.videoIndex : run.audioIndex);
        avcodec_flush_buffers(ctx);
    }
}

// Shows the picture at its time.
void MoviePlayer::present(Run& run, AVFrame* f, double pts) {
    if (pts < run.skipUntil || !waitUntilDue(run, pts))
        return;
    int w = f->width, h = f->height;
    run.sws.reset(sws_getCachedContext(run.sws.release(), w, h,
                                       static_cast<AVPixelFormat>(f->format), w, h,
                                       AV_PIX_FMT_RGB565, SWS_POINT, nullptr, nullptr, nullptr));
    if (!run.sws)
        return;
    run.rows.resize(static_cast<size_t>(w) * h);
    // The display takes rows bottom first.
    uint8_t* dst[1] = {
        reinterpret_cast<uint8_t*>(run.rows.data() + static_cast<size_t>(w) * (h - 1))};
    int stride[1] = {-w * 2};
    sws_scale(run.sws.get(), f->data, f->linesize, 0, h, dst, stride);
    Display::shared()->present(run.rows, w, h);
    ++presented_;
    position_ = pts;
}

// Waits, pauses included, until the clock reaches `pts` or a seek or quit comes; false when
// asked to quit while paused.
bool MoviePlayer::waitUntilDue(Run& run, double pts) {
    while (!core_.quitting() && seekRequest_ < 0 && clock(run) < pts) {
        if (!holdWhilePaused(run))
            return false;
        core_.sleepFor(std::chrono::milliseconds(4));
    }
    return true;
}

// Converts the sound to 16-bit stereo and hands it to the queue buffer by buffer.
void MoviePlayer::queueSound(Run& run, AVFrame* f, double pts) {
    if (pts < run.skipUntil || !run.queue)
        return;
    int outSamples = swr_get_out_samples(run.swr.get(), f->nb_samples);
    run.pcm.resize(static_cast<size_t>(outSamples) * 4);
    uint8_t* out[1] = {run.pcm.data()};
    int got = swr_convert(run.swr.get(), out, outSamples,
                          const_cast<const uint8_t**>(f->extended_data), f->nb_samples);
    if (got <= 0)
        return;
    if (const float gain = volume.load(); gain < 1.0f) {
        auto* samples = reinterpret_cast<int16_t*>(run.pcm.data());
        for (int i = 0; i < got * 2; ++i)
            samples[i] =
                static_cast<int16_t>(static_cast<float>(samples[i]) * std::max(gain, 0.0f));
    }
    size_t bytes = static_cast<size_t>(got) * 4, at = 0;
    while (at < bytes && !core_.quitting() && seekRequest_ < 0) {
        AudioQueueBufferRef b = takeFreeBuffer(run);
        if (!b) {
            if (!holdWhilePaused(run))
                return;
            continue;
        }
        size_t n = std::min<size_t>(kBufferBytes, bytes - at);
        std::memcpy(b->mAudioData.data(), run.pcm.data() + at, n);
        b->mAudioDataByteSize = static_cast<uint32_t>(n);
        at += n;
        enqueueSound(run, b);
    }
    if (run.videoIndex < 0)
        position_ = std::max(0.0, std::min(pts, clock(run)));
}

// A buffer the queue has given back, waiting a little for one; null when none came.
AudioQueueBufferRef MoviePlayer::takeFreeBuffer(Run& run) {
    std::unique_lock lock(run.freeMutex);
    run.freeCv.wait_for(lock, std::chrono::milliseconds(50),
                        [&] { return !run.freeBuffers.empty(); });
    if (run.freeBuffers.empty())
        return nullptr;
    AudioQueueBufferRef b = run.freeBuffers.front();
    run.freeBuffers.pop_front();
    return b;
}

void MoviePlayer::enqueueSound(Run& run, AudioQueueBufferRef b) {
    run.queue->enqueueBuffer(b);
    if (!run.queueStarted && !core_.held()) {
        run.queue->start();
        run.queueStarted = true;
    }
}

// Waits until the clock reaches the end of what was decoded; false when a seek came
// meanwhile. An estimated duration (a VBR file without its frame count) that lies past the
// true end gives way to it, so the end is told when the sound ends.
bool MoviePlayer::playOutStep(Run& run) {
    if (run.mediaEnd > 0 && (run.mediaEnd < duration_.load() || duration_.load() <= 0))
        duration_ = run.mediaEnd;
    while (!core_.quitting() && clock(run) < duration_.load()) {
        if (!holdWhilePaused(run))
            break;
        if (seekRequest_ >= 0)
            return false;
        core_.sleepFor(std::chrono::milliseconds(10));
        if (run.videoIndex < 0)
            position_ = clock(run);
    }
    position_ = duration_.load();
    if (repeatMode == RepeatMode::One)
        position_ = 0;
    return true;
}

// A cut stream opened again, waiting longer before each attempt; false when every attempt
// failed or a quit came.
bool MoviePlayer::reconnect(Run& run) {
    setState(PlaybackState::Interrupted);
    double delay = reconnectDelay.load();
    for (int attempt = 1; attempt <= kReconnectAttempts; ++attempt, delay *= 2) {
        klog("movie player: stream cut; reconnecting (%d of %d)", attempt, kReconnectAttempts);
        if (!core_.sleepFor(seconds(delay)))
            return false;
        run.video.reset();
        run.audio.reset();
        run.input.reset();
        if (!openStreams(run))
            continue;
        if (run.audio) {
            run.swr = stereoConverter(*run.audio);
            if (!run.swr)
                run.audioIndex = -1;
        }
        ++reconnects_;
        // A file goes on where it was cut; a station plays what it sends now.
        if (!run.live)
            seekRequest_ = position_.load();
        run.skipUntil = -1;
        setState(core_.held() ? PlaybackState::Paused : PlaybackState::Playing);
        return true;
    }
    return false;
}

namespace {

// The value of `key='…';` in an ICY metadata block; nullopt when the key is not there.
std::optional<std::string> icyField(const std::string& block, const std::string& key) {
    const std::string start = key + "='";
    auto at = block.find(start);
    if (at == std::string::npos)
        return std::nullopt;
    at += start.size();
    auto end = block.find("';", at);
    if (end == std::string::npos)
        end = block.rfind('\'');
    if (end == std::string::npos || end < at)
        return std::nullopt;
    return block.substr(at, end - at);
}

// A header's value from FFmpeg's "name: value\n" list of the ICY response headers.
std::string icyHeader(const std::string& headers, const std::string& name) {
    size_t at = 0;
    while (at < headers.size()) {
        size_t end = headers.find('\n', at);
        if (end == std::string::npos)
            end = headers.size();
        std::string line = headers.substr(at, end - at);
        if (text::startsWith(text::lower(line), name + ":"))
            return text::trim(line.substr(name.size() + 1));
        at = end + 1;
    }
    return {};
}

std::string exported(AVFormatContext* in, const char* option) {
    uint8_t* value = nullptr;
    if (!in->pb || av_opt_get(in->pb, option, AV_OPT_SEARCH_CHILDREN, &value) < 0 || !value)
        return {};
    std::string out(reinterpret_cast<char*>(value));
    av_free(value);
    return out;
}

} // namespace

// The stream's now-playing title and name as the server sends them between the sound.
void MoviePlayer::readStreamTitle(Run& run) {
    const std::string block = exported(run.input.get(), "icy_metadata_packet");
    const std::string headers = exported(run.input.get(), "icy_metadata_headers");
    std::optional<std::string> title = icyField(block, "StreamTitle");
    std::string name = icyHeader(headers, "icy-name");
    bool changed = false;
    {
        std::lock_guard lock(titleMutex_);
        if (title && text::validUtf8(*title) != streamTitle_) {
            streamTitle_ = text::validUtf8(*title);
            changed = true;
        }
        if (!name.empty() && text::validUtf8(name) != streamName_) {
            streamName_ = text::validUtf8(name);
            changed = true;
        }
    }
    if (changed)
        notify(&MoviePlayer::onStreamTitleChanged);
}

std::string MoviePlayer::streamTitle() const {
    std::lock_guard lock(titleMutex_);
    return streamTitle_;
}

std::string MoviePlayer::streamName() const {
    std::lock_guard lock(titleMutex_);
    return streamName_;
}

} // namespace platform
