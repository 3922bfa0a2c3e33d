/*
 * Plays the audio stream of one media input on a thread of its own; packets of the other streams
 * are discarded. create() starts that thread, which opens the input, decoder and output, then
 * loops: packets are read and decoded into audioPacketQueue, and playback starts once enough are
 * waiting. seek(), pause() and quit() only leave flags, hold or release the thread, or switch the
 * output, while the loop does the real seeking and ending. Each start or seek fills the queue
 * before the output starts, and finish() takes the output down before the decoder and the input.
 */
#include "player/APlayer.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "platform/Device.h"
#include "platform/Log.h"
#include "platform/RunLoop.h"
#include "platform/media/Input.h"
#include "platform/ui/Alert.h"
#include "player/PlayerClock.h"

using platform::klog;

APlayer::APlayer(std::string path, ZNMkvPlayerDelegate* d)
    : View(platform::ui::Rect(0, 0, 1, 1)), vidUrl(std::move(path)), delegate(d) {}

std::shared_ptr<APlayer> APlayer::create(std::string path, ZNMkvPlayerDelegate* delegate) {
    std::shared_ptr<APlayer> p(new APlayer(std::move(path), delegate));
    p->setHidden(true);
    p->setUserInteractionEnabled(false);
    platform::AudioSession::shared().initialize();
    platform::AudioSession::shared().setCategory(platform::AudioSession::Category::Ambient);
    // The thread keeps the player alive while it runs.
    p->core_.start([raw = p.get()] { raw->videoThread(); }, p);
    return p;
}

// The thread is told to quit and waited for before the output is disposed of, since the loop uses
// that output. After a finish() the output is already gone and the last step does nothing.
APlayer::~APlayer() {
    quit();
    core_.joinOrLeave();
    if (audioQueue)
        audioQueue->dispose(true);
}

void APlayer::seek() {
    float f = delegate ? delegate->getSeekTo() : 0;
    f = std::round(f * 1000) / 1000;
    auto micros = static_cast<double>(durationMicros_.load());
    klog("Seek Pos %f %f", f, f * micros);
    seekPosition = f;
    seekRequested = true;
}

// A toggle: pauseRequested decides which way it goes, and each hold() is paired with one
// release(). The delegate hears audioStart() only if the output really started.
void APlayer::pause() {
    if (pauseRequested) {
        pauseRequested = false;
        if (audioQueue && audioQueue->start() == 0 && delegate)
            delegate->audioStart();
        core_.release();
    } else {
        pauseRequested = true;
        if (audioQueue)
            audioQueue->pause();
        core_.hold();
    }
}

// Pauses the output alone: pauseRequested stays as it is and the thread is not held, so reading
// goes on up to the queue's limit.
void APlayer::fpause() {
    if (audioQueue)
        audioQueue->pause();
}

void APlayer::fplay() {
    if (audioQueue)
        audioQueue->start();
}

void APlayer::quit() {
    // A pause is undone first, so that a held thread can run on and see the quit.
    if (pauseRequested) {
        pauseRequested = false;
        if (audioQueue)
            audioQueue->start();
        core_.release();
    }
    core_.quit();
}

void APlayer::setProgress(float seconds) {
    // Progress goes out in hundredths of a second: 12.5 seconds is sent as 1250.
    if (delegate)
        delegate->setProgressDuration(static_cast<int>(seconds * 100), duration);
}

bool APlayer::waitUntilFinished(double seconds) {
    return core_.waitUntilStopped(seconds);
}

void APlayer::videoThread() {
    if (open())
        loop();
}

void APlayer::showCouldNotOpen() {
    // Runs on the player's thread, so the alert is posted to the main one. The weak pointer keeps
    // an open alert from holding the player alive.
    std::weak_ptr<APlayer> weak = std::static_pointer_cast<APlayer>(shared_from_this());
    platform::RunLoop::main().post([weak] {
        auto alert = platform::ui::AlertView::create("Error", "Could not open media.", "Close");
        alert->setDismissal([weak](platform::ui::AlertView&, int) {
            klog("Exit from close message");
            if (auto p = weak.lock())
                p->removeFromSuperview();
        });
        alert->show();
    });
}

bool APlayer::open() {
    avfContext = openPlayerInput(vidUrl, quitRequested);
    if (!avfContext)
        return false;
    // An unknown duration is negative in FFmpeg and is kept as 0.
    durationMicros_ = avfContext->duration > 0 ? avfContext->duration : 0;
    audio_index = platform::media::bestStreams(avfContext.get()).audio;
    for (unsigned i = 0; i < avfContext->nb_streams; ++i)
        avfContext->streams[i]->discard =
            static_cast<int>(i) == audio_index ? AVDISCARD_NONE : AVDISCARD_ALL;
    if (audio_index < 0) {
        klog("Error: No video or audio: %d", audio_index);
        showCouldNotOpen();
        return false;
    }
    // Only a missing decoder brings up the alert here; a decoder that fails to open ends the
    // thread without one.
    switch (openSoundDecoder(*avfContext, audio_index, avcContext, duration)) {
    case SoundDecoder::Opened:
        break;
    case SoundDecoder::Failed:
        return false;
    case SoundDecoder::Missing:
        showCouldNotOpen();
        return false;
    }
    avfContext->streams[audio_index]->discard = AVDISCARD_DEFAULT;
    if (!setUpAudio()) {
        finish(false);
        return false;
    }
    opened_ = true;
    return true;
}

bool APlayer::setUpAudio() {
    // The decoder may not know its bit rate; the container's figure then stands in.
    int64_t bitRate = avcContext->bit_rate > 0
                          ? avcContext->bit_rate
                          : avfContext->streams[audio_index]->codecpar->bit_rate;
    return openOutput(*avcContext, bitRate, kAudioBufferCount);
}

bool APlayer::outputIdle() const {
    if (!audioQueue || !audioQueue->isRunning())
        return true;
    for (platform::AudioQueueBufferRef b : audioBuffers)
        if (b->enqueued)
            return false;
    return true;
}

// Time played since the output started plus the time of the first packet after a seek: 88200
// samples at 44100 Hz with a seekTime of 30 give 32 seconds. Until that packet is decoded the
// offset is unknown and left out.
float APlayer::audioPosition() {
    double sampleTime = 0;
    if (audioQueue)
        audioQueue->getCurrentSampleTime(sampleTime);
    float pos0 = static_cast<float>(sampleTime / audioFormat.mSampleRate);
    return seekTime == kSeekTimeUnknown ? pos0 : pos0 + seekTime;
}

// One pass: seek, report, read one packet, prime and start, wait; ends when the input has
// ended and the output has played what it was given.
void APlayer::loop() {
    seekTime = 0;
    while (!quitRequested) {
        if (seekRequested) {
            seekStep();
            seekRequested = false;
        }
        if (primed)
            setProgress(audioPosition());
        if (decodeDone == 0 && audioPacketQueue.size() < kAudioReadLimit) {
            PacketPtr pkt(av_packet_alloc());
            if (readPacket(avfContext.get(), pkt.get()) != 0) {
                klog("decode done vps: %d aps: %d", 0, audioPacketQueue.size());
            } else if (pkt->stream_index == audio_index &&
                       av_packet_make_refcounted(pkt.get()) >= 0) {
                decodeAudioPacket(std::move(pkt));
            }
            // Until playback is primed, packets are read without sleeping. The jump to the top
            // still lets a seek or a quit in between them.
            if (decodeDone == 0 && !primed)
                continue;
        }
        // Reached with a full queue, or with whatever a short input gave before it ended.
        if (!primed && (!audioPacketQueue.empty() || decodeDone != 0)) {
            prime();
            primed = true;
            if (audioQueue && audioQueue->start() == 0) {
                klog("Started audio queue");
                if (delegate)
                    delegate->audioStart();
            }
        }
        if (pauseRequested) {
            core_.pass();
            continue;
        }
        // Done: nothing left to read or to hand over, and the output has stopped.
        if (decodeDone != 0 && audioPacketQueue.empty() && outputIdle()) {
            klog("exit? %d / %d", static_cast<int>(audioPosition()), duration.load());
            return finish(true);
        }
        core_.sleepFor(std::chrono::milliseconds(decodeDone != 0 ? 20 : 5));
    }
    finish(false);
}

void APlayer::seekStep() {
    klog("APLAYER SEEEEK");
    if (audioQueue)
        audioQueue->pause();
    klog("1");
    AVStream* st = avfContext->streams[audio_index];
    // Half of a 200-second input is 100000000 microseconds, which is 100000 in a stream with a
    // time base of 1/1000.
    auto target = static_cast<int64_t>(static_cast<float>(avfContext->duration) * seekPosition);
    int64_t ts = av_rescale_q(target, AVRational{1, 1000000}, st->time_base);
    klog("2 %lld,", static_cast<long long>(ts));
    // Backward: the demuxer's nearest point at or before the target (a companion file's cue
    // points lie seconds apart); the sound before the target is then skipped.
    if (av_seek_frame(avfContext.get(), audio_index, ts, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD) <
        0) {
        // Nothing has been dropped yet, so playback resumes where it was.
        klog("Error while seeking to position %f", seekPosition.load());
        if (audioQueue)
            audioQueue->start();
        return;
    }
    // Clearing decodeDone makes the loop read again even if the input had ended, and clearing
    // primed makes it refill before restarting the output.
    decodeDone = 0;
    primed = false;
    emptyAudioBuffer = nullptr;
    if (audioQueue)
        audioQueue->stop(true);
    {
        std::lock_guard l(fillMutex_);
        audioPacketQueue.clear();
        emptyAudioBuffer = nullptr;
    }
    // The decoder still holds state from before the jump, which must not run into the new sound.
    avcodec_flush_buffers(avcContext.get());
    seekTime = kSeekTimeUnknown;
    skipBefore_ = ts;
    seeks_++;
    klog("APLAYER 222222");
}

// After a seek: a packet that ends before the target is decoded (the decoder's state runs
// on) but not played.
bool APlayer::beforeSeekTarget(const AVPacket& packet) {
    if (skipBefore_ == AV_NOPTS_VALUE || packet.pts == AV_NOPTS_VALUE)
        return false;
    // With a target of 100000, a packet at 99980 lasting 20 ends on it and is skipped; one at
    // 99990 ends past it, is played and ends the skipping. A length of 0 counts as 1, so a packet
    // right at the target is played.
    if (packet.pts + std::max<int64_t>(packet.duration, 1) > skipBefore_) {
        skipBefore_ = AV_NOPTS_VALUE;
        return false;
    }
    return true;
}

void APlayer::decodeAudioPacket(PacketPtr packet) {
    std::vector<uint8_t> samples;
    bool failed = !decodeSamples(*avcContext, *packet, samples);
    if (beforeSeekTarget(*packet))
        return;
    // The first packet kept after a seek sets the position, even one that failed to decode;
    // without a timestamp it counts as 0.
    if (seekTime == kSeekTimeUnknown) {
        AVRational tb = avfContext->streams[audio_index]->time_base;
        int64_t pts = packet->pts != AV_NOPTS_VALUE ? packet->pts : 0;
        seekTime = static_cast<float>(static_cast<double>(pts) * tb.num / tb.den);
        klog("APTS: %f", seekTime.load());
    }
    if (failed) {
        klog("Corrupt Audio %d", packet->size);
        return;
    }
    queueSamples(std::move(samples));
}

void APlayer::prime() {
    primeOutput();
}

// Runs on the player's thread, and so do the delegate calls made here. vidEnded() follows
// stopPlaying() only when the input was played to its end, not after a quit or a failed setup.
void APlayer::finish(bool atEnd) {
    klog("EXITTT");
    if (audioQueue)
        audioQueue->stop(true);
    if (delegate) {
        delegate->stopPlaying();
        if (atEnd)
            delegate->vidEnded();
    }
    core_.pass();
    if (audioQueue) {
        audioQueue->dispose(true);
        audioQueue.reset();
    }
    platform::AudioSession::shared().setActive(false);
    avcContext.reset();
    avfContext.reset();
    klog("EXITTT222");
}
