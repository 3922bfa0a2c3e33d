#include "player/Player.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>

extern "C" {
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
}

#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/display/Display.h"
#include "platform/media/Input.h"
#include "platform/ui/Alert.h"
#include "player/av_seek_frame_zn.h"

using namespace platform::gles;
using platform::klog;

// ---- creation ----

namespace {

// The scaler's AVX2 horizontal filter gathers its source bytes; gathers are slow on the AMD
// processors and on Intel ones with current microcode, and the scaler has plain SIMD filters
// it uses instead once told so. Told once, before the first scaler context is made; nothing
// else in the decoders changes with it.
void preferScalerFiltersWithoutGathers() {
    static std::once_flag once;
    std::call_once(once, [] {
        int flags = av_get_cpu_flags();
        if (flags & AV_CPU_FLAG_AVX2)
            av_force_cpu_flags(flags | AV_CPU_FLAG_SLOW_GATHER);
    });
}

} // namespace

Player::Player(platform::ui::Rect frame, std::string url, int frameSize, ZNPlayerDelegate* d)
    : View(frame), vidUrl(std::move(url)), framesize(frameSize), delegate(d) {}

std::shared_ptr<Player> Player::create(platform::ui::Rect frame, std::string vidUrl, int frameSize,
                                       ZNPlayerDelegate* delegate, bool clockEnabled) {
    platform::Device::current().setIdleTimerDisabled(true);
    preferScalerFiltersWithoutGathers();
    std::shared_ptr<Player> p(new Player(frame, std::move(vidUrl), frameSize, delegate));
    p->clockEnabled_ = clockEnabled;
    p->showActivity();
    platform::AudioSession::shared().initialize();
    platform::AudioSession::shared().setCategory(platform::AudioSession::Category::MediaPlayback);
    p->videoBuffer = std::make_unique<CacheBuffer<FrameData>>(10);
    p->avFrame.reset(av_frame_alloc());
    if (!p->avFrame || !p->setUpDrawingSurface())
        return nullptr;
    // The thread keeps the player alive while it runs.
    p->core_.start([raw = p.get()] { raw->videoThread(); }, p);
    return p;
}

Player::~Player() {
    quit();
    core_.joinOrLeave();
    if (audioQueue)
        audioQueue->dispose(true);
    deleteDrawingSurface();
}

platform::ui::Size Player::surfaceSize() const {
    const double w = bounds().width(), h = bounds().height();
    return {std::min(w, h), std::max(w, h)};
}

bool Player::setUpDrawingSurface() {
    const auto W = static_cast<GLsizei>(surfaceSize().width);
    const auto H = static_cast<GLsizei>(surfaceSize().height);
    setBackgroundColor(platform::ui::Color::black());
    context = std::make_unique<Context>();
    if (!Context::setCurrentContext(context.get())) {
        klog("Error: Failed to set current openGL context in [Player initWithFrame:]");
        context.reset();
        return false;
    }
    // Each step: the call, then its message when GL reports an error.
    auto check = [&](const char* message) {
        GLenum e = glGetError();
        if (e == GL_NO_ERROR)
            return true;
        klog(message, e);
        return false;
    };
    bool ok = [&] {
        glGenRenderbuffersOES(1, &renderbuffer);
        if (!check("Error: Could not generate render buffer: %d"))
            return false;
        glBindRenderbufferOES(GL_RENDERBUFFER_OES, renderbuffer);
        if (!check("Error: Could not bind render buffer: %d"))
            return false;
        if (!context->renderbufferStorageFromDisplay(GL_RENDERBUFFER_OES,
                                                     platform::Display::shared(), W, H,
                                                     /*turned=*/true)) {
            klog("Error: Could not bind layer to render buffer");
            return false;
        }
        glGenFramebuffersOES(1, &framebuffer);
        if (!check("Error: Could not generate frame buffer: %d"))
            return false;
        glBindFramebufferOES(GL_FRAMEBUFFER_OES, framebuffer);
        if (!check("Error: Could not bind frame buffer: %d"))
            return false;
        glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                                     GL_RENDERBUFFER_OES, renderbuffer);
        if (!check("Error: Could not bind render buffer to frame buffer: %d"))
            return false;
        glViewport(0, 0, W, H);
        if (!check("Error: Could not set viewport: %d"))
            return false;
        glScissor(0, 0, W, H);
        if (!check("Error: Could not set scissors: %d"))
            return false;
        glGenTextures(1, &texture);
        if (!check("Error: Could not generate texture: %d"))
            return false;
        glBindTexture(GL_TEXTURE_2D, texture);
        if (!check("Error: Could not bind texture: %d"))
            return false;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
        if (!check("Error: Could not set texture minimization filter: %d"))
            return false;
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
        if (!check("Error: Could not set texture magnification filter: %d"))
            return false;
        glDisable(GL_DITHER);
        if (!check("Error: Could not enable dither support: %d"))
            return false;
        glMatrixMode(GL_PROJECTION);
        if (!check("Error: Could not enable projection matrix mode: %d"))
            return false;
        glOrthof(0, static_cast<GLfloat>(W), 0, static_cast<GLfloat>(H), -1, 1);
        if (!check("Error: Could not set view matrix: %d"))
            return false;
        glMatrixMode(GL_MODELVIEW);
        if (!check("Error: Could not set model view matrix mode: %d"))
            return false;
        glEnable(GL_TEXTURE_2D);
        if (!check("Error: Could not enable textures: %d"))
            return false;
        glEnableClientState(GL_VERTEX_ARRAY);
        if (!check("Error: Could not enable vertex arrays: %d"))
            return false;
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        if (!check("Error: Could not enable texture vertex arrays: %d"))
            return false;
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
        if (!check("Error: Could not enable texture replacement mode: %d"))
            return false;
        return true;
    }();
    Context::setCurrentContext(nullptr);
    if (!ok)
        deleteDrawingSurface();
    return ok;
}

void Player::deleteDrawingSurface() {
    if (!context)
        return;
    Context* previous = Context::currentContext();
    Context::setCurrentContext(context.get());
    if (texture)
        glDeleteTextures(1, &texture);
    if (framebuffer)
        glDeleteFramebuffersOES(1, &framebuffer);
    if (renderbuffer)
        glDeleteRenderbuffersOES(1, &renderbuffer);
    texture = framebuffer = renderbuffer = 0;
    Context::setCurrentContext(previous == context.get() ? nullptr : previous);
    context.reset();
}

// ---- main-thread operations ----

void Player::seek() {
    float f = delegate ? delegate->getSeekTo() : 0;
    f = std::round(f * 1000) / 1000;
    auto micros = static_cast<double>(durationMicros_.load());
    klog("Seek Pos %f %f", f, f * micros);
    seekPosition = f;
    seekRequested = true;
}

void Player::pause() {
    if (pauseRequested) {
        pauseRequested = false;
        if (audioQueue && !soundHeld_)
            audioQueue->start();
        core_.release();
    } else {
        pauseRequested = true;
        if (audioQueue)
            audioQueue->pause();
        core_.hold();
    }
}

void Player::forcePause() {
    if (!pauseRequested)
        pause();
}

void Player::quit() {
    if (pauseRequested) {
        pauseRequested = false;
        if (audioQueue)
            audioQueue->start();
        core_.release();
    }
    core_.quit();
}

void Player::setAspect() {
    geometry_.setAspect(static_cast<float>(surfaceSize().width),
                        static_cast<float>(surfaceSize().height));
}

void Player::setScale() {
    geometry_.setScale(static_cast<float>(surfaceSize().width),
                       static_cast<float>(surfaceSize().height));
}

bool Player::waitUntilFinished(double seconds) {
    return core_.waitUntilStopped(seconds);
}

PlayerStats Player::stats() const {
    std::lock_guard lock(statsMutex_);
    return stats_;
}

void Player::setProgress(int progress) {
    if (delegate)
        delegate->setProgressDuration(progress, duration_);
}

// ---- decode thread ----

void Player::videoThread() {
    if (open())
        loop();
}

bool Player::open() {
    primed = false;
    audioPacketQueue.clear();
    // quitRequested is left as it is: a quit that came before the thread started still counts.
    avfContext = openPlayerInput(vidUrl, quitRequested);
    if (!avfContext)
        return false;
    durationMicros_ = avfContext->duration > 0 ? avfContext->duration : 0;
    if (!chooseStreams()) {
        showCouldNotOpen();
        return false;
    }
    switch (openSoundDecoder(*avfContext, audio_index, avcContext, duration_)) {
    case SoundDecoder::Opened:
        break;
    case SoundDecoder::Failed:
        return false;
    case SoundDecoder::Missing:
        // Without a decoder there is no sound to play and no clock to play by.
        showCouldNotOpen();
        return false;
    }
    if (!openVideoDecoder())
        return false;
    avfContext->streams[audio_index]->discard = AVDISCARD_DEFAULT;
    geometry_.open(static_cast<float>(surfaceSize().width),
                   static_cast<float>(surfaceSize().height), aspect(), pictureTurns());
    if (!setUpAudio())
        quit();
    resetLoopState();
    if (quitRequested) {
        stopSequence();
        return false;
    }
    opened_ = true;
    return true;
}

// FFmpeg's best picture and sound streams, as the optimiser takes them; the demuxer drops
// the others.
bool Player::chooseStreams() {
    platform::media::BestStreams best = platform::media::bestStreams(avfContext.get());
    video_index = best.video;
    audio_index = best.audio;
    for (unsigned i = 0; i < avfContext->nb_streams; ++i) {
        bool chosen = static_cast<int>(i) == video_index || static_cast<int>(i) == audio_index;
        avfContext->streams[i]->discard = chosen ? AVDISCARD_NONE : AVDISCARD_ALL;
    }
    if (video_index < 0 || audio_index < 0) {
        klog("Error: No video or audio: %d", video_index < 0 ? video_index : audio_index);
        return false;
    }
    return true;
}

int Player::decoderThreads(bool clockEnabled, int processors) {
    if (!clockEnabled)
        return 0;
    return std::clamp(processors, 1, kTimedDecoderThreads);
}

bool Player::openVideoDecoder() {
    AVStream* vst = avfContext->streams[video_index];
    const AVCodec* vcodec = avcodec_find_decoder(vst->codecpar->codec_id);
    if (!vcodec) {
        klog("Error: Could not find decoder for video codec %d",
             static_cast<int>(vst->codecpar->codec_id));
        return false;
    }
    enc.reset(avcodec_alloc_context3(vcodec));
    if (!enc || avcodec_parameters_to_context(enc.get(), vst->codecpar) < 0)
        return false;
    enc->pkt_timebase = vst->time_base;
    enc->thread_count = decoderThreads(clockEnabled_, av_cpu_count());
    int ret = avcodec_open2(enc.get(), vcodec, nullptr);
    if (ret < 0) {
        klog("Error: Could not open video decoder: %d", ret);
        return false;
    }
    klog("Width %d, height %d, aspect %f", enc->width, enc->height, aspect());
    return true;
}

// The picture's shape on screen: wide or narrow pixels, and the turn its display matrix asks
// for (a telephone's upright video is stored lying down).
float Player::aspect() const {
    AVStream* vst = avfContext->streams[video_index];
    AVRational sar = av_guess_sample_aspect_ratio(avfContext.get(), vst, nullptr);
    return displayAspect(enc->width, enc->height, sar.num, sar.den, pictureTurns());
}

int Player::pictureTurns() const {
    AVStream* vst = avfContext->streams[video_index];
    size_t size = 0;
    const uint8_t* matrix = av_stream_get_side_data(vst, AV_PKT_DATA_DISPLAYMATRIX, &size);
    if (!matrix || size < 9 * sizeof(int32_t))
        return 0;
    return quarterTurns(av_display_rotation_get(reinterpret_cast<const int32_t*>(matrix)));
}

// The decode loop's state at the start of the input.
void Player::resetLoopState() {
    decodeDone = 0;
    startTime = 0;
    // The first decoded audio packet gives the position of sample time 0, as after a seek,
    // and times count from the input's start: inputs whose timestamps do not start at 0
    // (transport streams, live streams) would otherwise hold the picture back by their
    // start time and end early.
    seekTime = kSeekTimeUnknown;
    startOffset_ = avfContext->start_time != AV_NOPTS_VALUE && avfContext->start_time > 0
                       ? static_cast<double>(avfContext->start_time)
                       : 0;
    audioOffset = 0;
    audioLagPause = delegate ? delegate->audioLagPause() : false;
    frameFinished_ = false;
    videoBytes_ = 0;
    scalerQuality_ = kScalePoint;
    timestamps_.reset();
    sentDts_.clear();
    // Transport streams may be joined or restart their clock: a jump forward of more than
    // 10 s there is a discontinuity, elsewhere only past an hour.
    timestamps_.setJumpLimit(
        avfContext->iformat && (avfContext->iformat->flags & AVFMT_TS_DISCONT) ? 10 : 3600);
    outputDraining_ = false;
    soundHeld_ = false;
    soundQueued_ = false;
    soundAbsent_ = false;
    soundDeadline_ = 0;
}

bool Player::setUpAudio() {
    int64_t bitRate = avcContext->bit_rate > 0
                          ? avcContext->bit_rate
                          : avfContext->streams[audio_index]->codecpar->bit_rate;
    if (!openOutput(*avcContext, bitRate, kAudioBufferCount)) {
        // Nothing can prime without an output: end playback instead of waiting forever.
        avfContext->streams[audio_index]->discard = AVDISCARD_ALL;
        audio_index = -1;
        return false;
    }
    return true;
}

void Player::showCouldNotOpen() {
    std::weak_ptr<Player> weak = std::static_pointer_cast<Player>(shared_from_this());
    platform::RunLoop::main().post([weak] {
        auto alert = platform::ui::AlertView::create("Error", "Could not open media.", "Close");
        alert->setDismissal([weak](platform::ui::AlertView&, int) {
            if (auto p = weak.lock())
                p->closeFromAlert();
        });
        alert->show();
    });
}

void Player::closeFromAlert() {
    klog("Exit from close message");
    platform::Device::current().setIdleTimerDisabled(false);
    platform::AudioSession::shared().setActive(false);
    core_.pass();
    { std::lock_guard l(audioPacketQueue.lock); }
    if (audioQueue) {
        audioQueue->dispose(true);
        audioQueue.reset();
    }
    if (img_convert_ctx) {
        sws_freeContext(img_convert_ctx);
        img_convert_ctx = nullptr;
    }
    deleteDrawingSurface();
    klog("EXITTT222");
    if (superview())
        superview()->setHidden(true);
    removeFromSuperview();
}

void Player::loop() {
    for (;;) {
        finishSound();
        Step s = drainTest();
        if (s == Step::End)
            return endSequence();
        if (seekRequested) {
            seekStep();
            seekRequested = false;
        }
        audioClockStep();
        auto next = [&](Step step) { return step != Step::Continue; };
        Step r = presentStep();
        if (!next(r))
            r = drawStep();
        if (!next(r))
            r = convertStep();
        if (!next(r)) {
            underrunStep();
            r = readStep();
        }
        if (!next(r))
            r = decodeStep();
        if (!next(r))
            r = videoStarvedStep();
        if (!next(r))
            r = audioOverflowStep();
        if (!next(r))
            r = primeStep();
        if (!next(r)) {
            waitStep();
            r = endOfInputStep();
            if (r == Step::Continue)
                r = quitRequested ? Step::End : Step::Next;
        }
        if (r == Step::Stop)
            return stopSequence();
        if (r == Step::End)
            return endSequence();
        if (quitRequested)
            return stopSequence();
    }
}

bool Player::videoLeft() {
    return frameFinished_ || videoBytes_ > 0 || !videoPacketQueue.empty() ||
           (ended() && !decoderDrained_) || !videoBuffer->isEmpty();
}

// 1. Nothing drawn, nothing decoded, nothing queued or cached and the input has ended.
Player::Step Player::drainTest() {
    if (!frameReady && ended() && !videoLeft() && soundOver()) {
        klog("exit? %d / %d", static_cast<int>(audioPosition_), duration_.load());
        core_.quit();
        return Step::End;
    }
    return Step::Continue;
}

// The sound has played out to the end of the input (or there is none to wait for): from
// then on the pictures play on by their own times.
bool Player::soundOver() {
    // With the clock off nothing is played: there is no sound to wait for.
    if (audio_index < 0 || !audioQueue || !clockEnabled_)
        return true;
    // The input ended without sound for this stretch: there is nothing to play out.
    if (ended() && !soundQueued_ && audioPacketQueue.empty() && heldAudio_.empty())
        return true;
    return ended() && outputDraining_ && !soundHeld_ && audioPacketQueue.empty() &&
           startTime != 0 && !pauseRequested && !audioQueue->isRunning();
}

// At the end of the input with every decoded packet handed to the output, the output is told
// to play out what it holds and stop, also when its last buffer was filled before the end was
// known.
void Player::finishSound() {
    if (!ended() || !audioQueue || outputDraining_ || startTime == 0 || pauseRequested)
        return;
    std::lock_guard serial(fillMutex_);
    std::lock_guard l(decodeDoneLock);
    if (!audioPacketQueue.empty() || decodeDone == 0)
        return;
    if (audioQueue->stop(false) == 0) {
        outputDraining_ = true;
        klog("Stopped audio queue");
    }
}

void Player::reportPosition(float seconds) {
    audioPosition_ = seconds;
    int p = static_cast<int>(seconds);
    if (lastProgress < p) {
        lastProgress = p;
        setProgress(p);
    }
}

// 2. A pending seek.
void Player::seekStep() {
    AVStream* vst = avfContext->streams[video_index];
    // The fraction is of the input's length, which counts from its start time.
    auto target = static_cast<int64_t>(static_cast<float>(avfContext->duration) * seekPosition) +
                  static_cast<int64_t>(startOffset_);
    int64_t ts = av_rescale_q(target, AVRational{1, 1000000}, vst->time_base);
    if (av_seek_frame_zn(avfContext.get(), video_index, ts, 0) < 0) {
        klog("Error while seeking to position %f", seekPosition.load());
        return;
    }
    startTime = 0;
    seekTime = 0;
    audioOffset = 0;
    klog("Seek Requested! %d", ts);
    emptyForSeek();
    std::lock_guard lock(statsMutex_);
    stats_.seeks++;
}

// Every queue, cache and decoder is emptied; playing starts again as after opening.
void Player::emptyForSeek() {
    decodeDone = 0;
    primed = false;
    frameReady = false;
    frameFinished_ = false;
    forgetStarvedBuffer();
    clearVideoQueue();
    videoBuffer->reset();
    if (audioQueue)
        audioQueue->stop(true);
    {
        std::lock_guard l(fillMutex_);
        audioPacketQueue.clear();
        forgetStarvedBuffer();
    }
    if (audioQueue)
        audioQueue->stop(true);
    avcodec_flush_buffers(avcContext.get());
    avcodec_flush_buffers(enc.get());
    decoderDraining_ = false;
    decoderDrained_ = false;
    outputDraining_ = false;
    soundHeld_ = false;
    soundQueued_ = false;
    soundAbsent_ = false;
    soundDeadline_ = 0;
    startTime = 0;
    seekTime = kSeekTimeUnknown;
    videoBytes_ = 0;
    timestamps_.reset();
    sentDts_.clear();
    lastProgress = 0;
    heldAudio_.clear();
    awaitingLanding_ = true;
    skipAudioBefore_ = -1;
}

// 3. The audio position steers the media clock.
void Player::audioClockStep() {
    if (!clockEnabled_ || audio_index < 0 || video_index < 0 || !frameReady || startTime == 0 ||
        !audioQueue || !frameDue(startTime, nextPts, now()))
        return;
    if (soundHeld_) {
        // The pictures before the sound play by their own times; the sound starts at its own.
        if (!frameDue(startTime, static_cast<double>(seekTime) * 1000000.0, now()))
            return reportPosition(static_cast<float>(nextPts / 1000000.0));
        soundHeld_ = false;
        klog("Start Audio!");
        audioQueue->start();
        return;
    }
    if (soundAbsent_ || soundOver()) {
        // No sound, or it has ended: the pictures play by their own times.
        return reportPosition(static_cast<float>(nextPts / 1000000.0));
    }
    double sampleTime = 0;
    audioQueue->getCurrentSampleTime(sampleTime);
    AudioClockStep s = ::audioClockStep(sampleTime, audioFormat.mSampleRate, seekTime, nextPts,
                                        lastProgress, audioLagPause);
    if (!s.known) {
        setProgress(s.progress);
        return;
    }
    audioPosition_ = s.position;
    if (s.report) {
        lastProgress = s.progress;
        setProgress(s.progress);
        if (s.progress < 10 && delegate)
            audioLagPause = delegate->audioLagPause();
    }
    if (audioLagPause) {
        lag = s.d;
        // Sound that is playing out its last buffers is never held back: it would not
        // come back.
        if (s.pauseOutput && !outputDraining_) {
            klog("Delay: %f", s.d);
            audioQueue->pause();
        }
        if (s.startOutput)
            audioQueue->start();
    }
    startTime += s.startShift;
    std::lock_guard lock(statsMutex_);
    if (stats_.avOffsets.size() < 10 * PlayerStats::kPtsKept)
        stats_.avOffsets.push_back(s.d);
}

void Player::anchorAndStart() {
    startTime = anchoredStartTime(nextPts, now());
    if (startTime == 0)
        startTime = 1; // 0 means "not anchored"
    if (audio_index >= 0 && audioQueue && !soundAbsent_) {
        hideActivityView();
        if (seekTime != kSeekTimeUnknown &&
            static_cast<double>(seekTime) * 1000000.0 > nextPts + kLateSound) {
            klog("Sound starts at %f", static_cast<double>(seekTime));
            soundHeld_ = true;
            return;
        }
        klog("Start Audio!");
        int err = audioQueue->start();
        if (err == 0)
            klog("Started audio queue");
        else
            klog("Error: Audio queue failed to start: %d", err);
    }
}

// 4. Present the drawn frame when it is due.
Player::Step Player::presentStep() {
    if (!primed || !frameReady || pauseRequested)
        return Step::Continue;
    if (clockEnabled_ && !frameDue(startTime, nextPts, now()))
        return Step::Continue;
    if (startTime == 0)
        anchorAndStart();
    presentFrame();
    return Step::Next;
}

// Takes the next frame from the cache and drops or draws it.
void Player::takeNextFrame() {
    currentVideoBuffer = videoBuffer->tryGetReadBuffer();
    if (!currentVideoBuffer)
        return;
    if (clockEnabled_ && dropper.shouldDrop(lag)) {
        nextPts = static_cast<double>(currentVideoBuffer->pts.load());
        klog("skipframe");
        dropper.dropped();
        frameReady = true;
        videoBuffer->putReadBuffer();
        std::lock_guard lock(statsMutex_);
        stats_.dropped++;
        return;
    }
    renderFrameToTexture(currentVideoBuffer);
    nextPts = static_cast<double>(currentVideoBuffer->pts.load());
    dropper.drawn();
    videoBuffer->putReadBuffer();
    renderTexture();
    frameReady = true;
}

// 5. Draw the next frame once the previous one's time has come.
Player::Step Player::drawStep() {
    if (frameReady)
        return Step::Continue;
    if (clockEnabled_ && frameDelay(startTime, nextPts, now()) > 0)
        return Step::Continue;
    takeNextFrame();
    return frameReady ? Step::Next : Step::Continue;
}

// 6. Convert a decoded picture into a free slot of the cache.
Player::Step Player::convertStep() {
    if (!frameFinished_)
        return Step::Continue;
    FrameData* slot = videoBuffer->tryGetWriteBuffer();
    if (!slot)
        return Step::Continue;
    currentVideoBuffer = slot;
    size_t bytes = static_cast<size_t>(framesize) * framesize * 2;
    if (slot->data.size() < bytes)
        slot->data.resize(bytes);
    av_image_fill_arrays(picture, pictureLinesize, slot->data.data(), AV_PIX_FMT_RGB565LE,
                         framesize, framesize, 1);
    if (PictureScaler::handles(*avFrame)) {
        pictureScaler_.scale(*avFrame,
                             scalerQuality_ == kScalePoint ? PictureScaler::Sampling::Point
                                                           : PictureScaler::Sampling::Bilinear,
                             picture[0], pictureLinesize[0], framesize, framesize);
        return finishConversion(slot);
    }
    img_convert_ctx =
        sws_getCachedContext(img_convert_ctx, avFrame->width, avFrame->height,
                             static_cast<AVPixelFormat>(avFrame->format), framesize, framesize,
                             AV_PIX_FMT_RGB565LE, scalerQuality_, nullptr, nullptr, nullptr);
    if (!img_convert_ctx)
        klog("Error: Failed to get swscale context");
    else
        sws_scale(img_convert_ctx, avFrame->data, avFrame->linesize, 0, avFrame->height, picture,
                  pictureLinesize);
    return finishConversion(slot);
}

Player::Step Player::finishConversion(FrameData* slot) {
    slot->pts = static_cast<int64_t>(picturePts_);
    videoBuffer->putWriteBuffer();
    frameFinished_ = false;
    return Step::Next;
}

// 7. The video ran dry while playing: pause and buffer.
void Player::underrunStep() {
    if (videoBytes_ == 0 && primed && !ended() && !pauseRequested) {
        showActivity();
        klog("Pausing to buffer...");
        primed = false;
        startTime = 0;
        if (audioQueue)
            audioQueue->pause();
        forgetStarvedBuffer();
    }
}

// 8. Read packets until both queues hold something or a limit is reached.
Player::Step Player::readStep() {
    auto full = [&] {
        return videoBytes_ >= kVideoQueueLimit || audioPacketQueue.size() >= kAudioQueueLimit;
    };
    if (ended() || full())
        return Step::Continue;
    for (;;) {
        if (ended() || full())
            break;
        PacketPtr pkt(av_packet_alloc());
        if (!pkt)
            break;
        if (readPacket(avfContext.get(), pkt.get()) != 0) {
            klog("decode done vps: %d aps: %d", videoBytes_, audioPacketQueue.size());
            if (ended() && awaitingLanding_) {
                awaitingLanding_ = false;
                playHeldAudio();
            }
            break;
        }
        if (AVIOContext* pb = avfContext->pb;
            pb && pb->eof_reached && pb->error == AVERROR(EAGAIN)) {
            pb->eof_reached = 0;
            pb->error = 0;
        }
        if (pkt->stream_index != video_index && pkt->stream_index != audio_index)
            continue;
        // Running free, the pictures go as fast as they decode; sound would play in real
        // time and hold them back.
        if (pkt->stream_index == audio_index && !clockEnabled_)
            continue;
        // The demuxer's payload may be borrowed; the queues keep packets of their own.
        int dup = av_packet_make_refcounted(pkt.get());
        if (dup < 0) {
            klog("Error duplicating packet: %d", dup);
            continue;
        }
        if (pkt->stream_index == video_index) {
            videoBytes_ += static_cast<size_t>(pkt->size);
            landedAt(*pkt);
            videoPacketQueue.push_back(std::move(pkt));
        } else {
            takeAudioPacket(std::move(pkt));
        }
        if (quitRequested)
            return Step::Continue;
        if (!pauseRequested && !videoPacketQueue.empty() &&
            (!audioPacketQueue.empty() || !clockEnabled_))
            break;
    }
    if (!ended() && !videoPacketQueue.empty() && !audioPacketQueue.empty())
        return Step::Next;
    return Step::Continue;
}

// After a seek the sound waits for the first picture: the demuxer may give sound from before
// the key frame the seek landed on (a transport stream carries its sound ahead of or behind the
// pictures), which would play over a still picture and put the position before the landing.
void Player::takeAudioPacket(PacketPtr packet) {
    if (!awaitingLanding_)
        return decodeAudioPacket(std::move(packet));
    heldAudio_.push_back(std::move(packet));
    if (heldAudio_.size() >= kHeldAudioLimit) {
        // No picture comes: the sound plays as it is.
        awaitingLanding_ = false;
        playHeldAudio();
    }
}

void Player::landedAt(const AVPacket& picture) {
    if (!awaitingLanding_)
        return;
    awaitingLanding_ = false;
    int64_t t = picture.pts != AV_NOPTS_VALUE ? picture.pts : picture.dts;
    if (t != AV_NOPTS_VALUE)
        skipAudioBefore_ = microseconds(t, video_index);
    playHeldAudio();
}

void Player::playHeldAudio() {
    std::deque<PacketPtr> held;
    held.swap(heldAudio_);
    for (PacketPtr& p : held)
        decodeAudioPacket(std::move(p));
}

// Sound that ends before the landing picture is decoded (the decoder's state runs on) but not
// played.
bool Player::beforeLanding(const AVPacket& packet) {
    if (skipAudioBefore_ < 0 || packet.pts == AV_NOPTS_VALUE)
        return false;
    int64_t end = packet.pts + std::max<int64_t>(packet.duration, 1);
    if (microseconds(end, audio_index) > skipAudioBefore_) {
        skipAudioBefore_ = -1;
        return false;
    }
    return true;
}

// A time of a stream as microseconds from the input's start.
double Player::microseconds(int64_t t, int stream) const {
    AVRational tb = avfContext->streams[stream]->time_base;
    return static_cast<double>(t) * 1e6 * tb.num / tb.den - startOffset_;
}

void Player::decodeAudioPacket(PacketPtr packet) {
    std::vector<uint8_t> samples;
    bool failed = !decodeSamples(*avcContext, *packet, samples);
    if (beforeLanding(*packet))
        return;
    if (seekTime == kSeekTimeUnknown && audioOffset == 0) {
        AVRational tb = avfContext->streams[audio_index]->time_base;
        int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : 0;
        seekTime =
            static_cast<float>(static_cast<double>(pts) * tb.num / tb.den - startOffset_ / 1000000);
        klog("APTS: %f", seekTime.load());
    }
    if (failed) {
        // Only this packet is lost: the pictures and the sound around it play on.
        klog("Corrupt Audio %d", packet->size);
        return;
    }
    soundQueued_ = true;
    queueSamples(std::move(samples));
}

void Player::clearVideoQueue() {
    videoPacketQueue.clear();
    videoBytes_ = 0;
}

// 9. Decode one video packet.
Player::Step Player::decodeStep() {
    if (frameFinished_)
        return Step::Continue;
    if (videoPacketQueue.empty())
        return drainDecoder();
    AVPacket* pkt = videoPacketQueue.front().get();
    enc->reordered_opaque = pkt->pts;
    int ret = avcodec_send_packet(enc.get(), pkt);
    bool consumed = ret != AVERROR(EAGAIN);
    int got = avcodec_receive_frame(enc.get(), avFrame.get());
    frameFinished_ = got == 0;
    if (ret < 0 && consumed)
        klog("Error decoding video: %d", ret);
    if (!consumed) {
        // The decoder had a picture to give first; the packet goes in at the next pass.
        if (frameFinished_)
            timePicture();
        return Step::Next;
    }
    videoBytes_ -= std::min(videoBytes_, static_cast<size_t>(pkt->size));
    if (ret >= 0 && pkt->pts == AV_NOPTS_VALUE && pkt->dts != AV_NOPTS_VALUE) {
        sentDts_.push_back(pkt->dts);
        if (sentDts_.size() > kSentDtsKept)
            sentDts_.pop_front();
    }
    if (frameFinished_)
        timePicture();
    videoPacketQueue.pop_front();
    scalerQuality_ = chooseScalerQuality(videoPacketQueue.size(), scalerQuality_);
    return Step::Next;
}

// The picture's time: the decoding timestamp of the packet it came out of, as the decoder
// reports it (with threaded decoding that is not the packet just sent), else the reordered
// presentation timestamp; for packets without presentation times, the oldest decoding time
// not yet given to a picture. Only pictures move the timestamps along.
void Player::timePicture() {
    int64_t dts = avFrame->pkt_dts;
    int64_t reordered = avFrame->reordered_opaque;
    if (reordered == AV_NOPTS_VALUE && !sentDts_.empty()) {
        // Without presentation times the packet that made the decoder give this picture is a
        // later one (B-frames, threads): the picture's own time is the oldest one sent.
        dts = sentDts_.front();
        sentDts_.pop_front();
    }
    AVRational tb = avfContext->streams[video_index]->time_base;
    picturePts_ = timestamps_.presentationTime(dts == AV_NOPTS_VALUE ? INT64_MIN : dts,
                                               reordered == AV_NOPTS_VALUE ? INT64_MIN : reordered,
                                               tb.num, tb.den);
    picturePts_ = std::max(0.0, picturePts_ - startOffset_);
}

// The input has ended and every packet went to the decoder: take the pictures it still
// holds back (a threaded or reordering decoder keeps several), one a pass.
Player::Step Player::drainDecoder() {
    if (!ended() || decoderDrained_)
        return Step::Continue;
    if (!decoderDraining_) {
        avcodec_send_packet(enc.get(), nullptr);
        decoderDraining_ = true;
    }
    frameFinished_ = avcodec_receive_frame(enc.get(), avFrame.get()) == 0;
    if (!frameFinished_) {
        decoderDrained_ = true;
        return Step::Continue;
    }
    timePicture();
    return Step::Next;
}

// 10. The video queue is empty while playing.
Player::Step Player::videoStarvedStep() {
    if (primed && videoPacketQueue.empty()) {
        // At the end of the input the pictures already decoded are still shown, and the
        // end waits for the sound (the last step).
        klog("Warning: Video packet queue empty");
    }
    return Step::Continue;
}

// 11. Reading stopped on the audio limit with no video to decode: drop the audio.
Player::Step Player::audioOverflowStep() {
    if (!ended() && videoPacketQueue.empty()) {
        klog("Audio packet queue is full while video packet queue is empty, flushing audio "
             "queue");
        audioPacketQueue.clear();
        return Step::Next;
    }
    return Step::Continue;
}

// 12. Prime the output once decoded audio waits. When none can come before the pictures
// must go on (the input has ended, or the pictures read ahead fill their queue) playing
// starts without it; sound that arrives later is primed then and starts at its own time.
Player::Step Player::primeStep() {
    if (!primed && !clockEnabled_) {
        soundAbsent_ = true;
        primed = true;
        return Step::Next;
    }
    if (!primed && !audioPacketQueue.empty()) {
        prime();
        primed = true;
        return Step::Next;
    }
    if (!primed && audioPacketQueue.empty() && heldAudio_.empty() && !soundQueued_ &&
        (ended() || videoBytes_ >= kVideoQueueLimit)) {
        klog("Playing without sound from here");
        soundAbsent_ = true;
        primed = true;
        return Step::Next;
    }
    if (soundAbsent_ && !audioPacketQueue.empty()) {
        soundAbsent_ = false;
        prime();
        if (startTime != 0 && audioQueue) {
            if (seekTime == kSeekTimeUnknown)
                seekTime = static_cast<float>(nextPts / 1000000.0);
            soundHeld_ = true;
        }
        return Step::Next;
    }
    return Step::Continue;
}

void Player::prime() {
    if (audio_index < 0 || !audioQueue)
        return;
    primeOutput();
}

// 13. Sleep until the drawn frame is due, or wait out a pause.
void Player::waitStep() {
    if (!pauseRequested) {
        if (clockEnabled_)
            sleepUntilDue();
        return;
    }
    core_.pass();
    startTime = anchoredStartTime(nextPts, now());
}

void Player::sleepUntilDue() {
    auto d = static_cast<int64_t>(frameDelay(startTime, nextPts, now()));
    if (d <= 0)
        return;
    // Never sleep past a second at once, so quit and seek requests are noticed.
    if (d > 1000000)
        d = 1000000;
    timespec ts{static_cast<time_t>(d / 1000000), static_cast<long>((d % 1000000) * 1000)};
    if (nanosleep(&ts, nullptr) != 0 && errno != EINTR)
        klog("nanosleep failed (%d, %d): %s", static_cast<long long>(ts.tv_sec),
             static_cast<long long>(ts.tv_nsec), std::strerror(errno));
}

// 14. The input has ended and the pictures are all shown: the sound plays out to its end,
// for no longer than the input's length says it can last.
Player::Step Player::endOfInputStep() {
    if (!ended() || pauseRequested || frameReady || videoLeft())
        return Step::Continue;
    if (!soundOver()) {
        double length = avfContext->duration > 0 ? static_cast<double>(avfContext->duration) / 1e6
                                                 : static_cast<double>(duration_);
        if (soundDeadline_ == 0) {
            double left = std::clamp(length - audioPosition_, 0.0, length) + 3.0;
            soundDeadline_ = now() + static_cast<int64_t>(left * 1000000.0);
            // A sound held back for lag correction would never resume by itself.
            if (audioQueue && !soundHeld_)
                audioQueue->start();
        }
        if (audioQueue && seekTime != kSeekTimeUnknown) {
            double sampleTime = 0;
            audioQueue->getCurrentSampleTime(sampleTime);
            if (audioFormat.mSampleRate > 0)
                reportPosition(static_cast<float>(sampleTime / audioFormat.mSampleRate) + seekTime);
        }
        if (now() < soundDeadline_) {
            core_.sleepFor(std::chrono::milliseconds(10));
            return Step::Continue;
        }
    }
    klog("exit? %d / %d", static_cast<int>(audioPosition_), duration_.load());
    core_.quit();
    return Step::End;
}

void Player::stopSequence() {
    klog("EXITTT");
    if (audioQueue)
        audioQueue->stop(true);
    if (delegate)
        delegate->stopPlaying();
    platform::Device::current().setIdleTimerDisabled(false);
    core_.pass();
    { std::lock_guard l(audioPacketQueue.lock); }
    cleanUp();
}

void Player::endSequence() {
    if (delegate)
        delegate->stopPlaying();
    klog("EXITTT111");
    platform::Device::current().setIdleTimerDisabled(false);
    core_.pass();
    { std::lock_guard l(audioPacketQueue.lock); }
    cleanUp();
}

void Player::cleanUp() {
    if (audioQueue) {
        audioQueue->dispose(true);
        audioQueue.reset();
    }
    platform::AudioSession::shared().setActive(false);
    if (img_convert_ctx) {
        sws_freeContext(img_convert_ctx);
        img_convert_ctx = nullptr;
    }
    clearVideoQueue();
    enc.reset();
    avcContext.reset();
    avfContext.reset();
    deleteDrawingSurface();
    klog("EXITTT222");
    std::weak_ptr<Player> weak = std::static_pointer_cast<Player>(shared_from_this());
    platform::RunLoop::main().post([weak] {
        if (auto p = weak.lock()) {
            if (p->superview())
                p->superview()->setHidden(true);
            p->removeFromSuperview();
        }
    });
}

// ---- drawing ----

bool Player::renderFrameToTexture(FrameData* frame) {
    if (Context::currentContext() != context.get() && !Context::setCurrentContext(context.get())) {
        klog("Error: Failed to set current openGL context in [Player renderFrameToTexture:]");
        return false;
    }
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, framesize, framesize, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5,
                 frame->data.data());
    GLenum e = glGetError();
    if (e != GL_NO_ERROR) {
        klog("glTexImage2D Error: %d", e);
        return false;
    }
    return true;
}

void Player::renderTexture() {
    if (Context::currentContext() != context.get())
        Context::setCurrentContext(context.get());
    // The corners are copied whole: the main thread may change them at any time.
    QuadPoints points = geometry_.points();
    QuadPoints texturePoints = geometry_.texturePoints();
    glClear(GL_COLOR_BUFFER_BIT);
    if (GLenum e = glGetError(); e != GL_NO_ERROR)
        return klog("Error: Could not clear frame buffer: %d", e);
    glVertexPointer(2, GL_FLOAT, 0, points.data());
    if (GLenum e = glGetError(); e != GL_NO_ERROR)
        return klog("Error: Could not create vertex array: %d", e);
    glTexCoordPointer(2, GL_FLOAT, 0, texturePoints.data());
    if (GLenum e = glGetError(); e != GL_NO_ERROR)
        return klog("Error: Could not create texture vertex array: %d", e);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    if (GLenum e = glGetError(); e != GL_NO_ERROR)
        return klog("Error: Could not draw texture: %d", e);
}

bool Player::presentFrame() {
    if (clockEnabled_ && frameDelay(startTime, nextPts, now()) > 0)
        return false;
    if (Context::currentContext() != context.get())
        Context::setCurrentContext(context.get());
    if (!context->presentRenderbuffer(GL_RENDERBUFFER_OES))
        klog("Error: Failed to present renderbuffer");
    {
        std::lock_guard lock(statsMutex_);
        stats_.presented++;
        if (stats_.presentedPts.size() < PlayerStats::kPtsKept)
            stats_.presentedPts.push_back(static_cast<int64_t>(nextPts));
    }
    frameReady = false;
    takeNextFrame();
    return true;
}

platform::ui::Image Player::drawableToCGImage() {
    platform::ui::Image image;
    // The snapshot reads the picture last presented, upright as the screen shows it; the
    // surface itself belongs to the decode thread.
    platform::DisplayFrame shown = platform::Display::shared()->lastFrame();
    image.width = shown.width;
    image.height = shown.height;
    image.rgba.resize(static_cast<size_t>(shown.width) * shown.height * 4);
    for (size_t i = 0; i < shown.pixels.size(); ++i) {
        uint16_t p = shown.pixels[i];
        image.rgba[i * 4] = static_cast<uint8_t>(((p >> 11) & 31) * 255 / 31);
        image.rgba[i * 4 + 1] = static_cast<uint8_t>(((p >> 5) & 63) * 255 / 63);
        image.rgba[i * 4 + 2] = static_cast<uint8_t>((p & 31) * 255 / 31);
        image.rgba[i * 4 + 3] = 255;
    }
    return image;
}

platform::ui::Image Player::flipImageVertically(const platform::ui::Image& image) {
    platform::ui::Image out = image;
    size_t row = static_cast<size_t>(image.width) * 4;
    for (int y = 0; y < image.height; ++y)
        std::memcpy(&out.rgba[static_cast<size_t>(y) * row],
                    &image.rgba[static_cast<size_t>(image.height - 1 - y) * row], row);
    return out;
}
