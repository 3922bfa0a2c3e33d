/*
 * Carries compressed packets from an FFmpeg input to the platform's audio queue as 16-bit stereo.
 * The decoder has to be opened before the output, because the converter and the buffer sizes are
 * derived from its sample rate and frame size. After that, packets are read, decoded, cut into
 * records and queued, while fillAudioBuffer moves records into output buffers. The two sides meet
 * in the packet queue, in emptyAudioBuffer, which remembers a buffer that found nothing to play,
 * and in decodeDone, which tells the filling side that reading has ended.
 */
#include "player/AudioOutput.h"

#include <cstdio>

#include "platform/Log.h"

using platform::klog;

// On Missing, `decoder` still holds an allocated but unopened context, so callers must go by the
// returned value and not by the pointer.
AudioOutput::SoundDecoder AudioOutput::openSoundDecoder(AVFormatContext& input, int index,
                                                        CodecContextPtr& decoder,
                                                        std::atomic<int>& duration) {
    klog("Audio Index: %d", index);
    AVStream* st = input.streams[index];
    decoder.reset(avcodec_alloc_context3(nullptr));
    if (!decoder || avcodec_parameters_to_context(decoder.get(), st->codecpar) < 0)
        return SoundDecoder::Failed;
    decoder->pkt_timebase = st->time_base;
    // FFmpeg counts this length in microseconds, so 90,500,000 becomes 90; an unknown length is
    // negative and becomes 0.
    duration = input.duration > 0 ? static_cast<int>(input.duration / 1000000) : 0;
    klog("duration %d", duration.load());
    const AVCodec* codec = avcodec_find_decoder(decoder->codec_id);
    AVDictionary* opts = nullptr;
    // Ask for two channels from decoders that can mix down themselves (AC-3 and others).
    av_dict_set(&opts, "downmix", "stereo", 0);
    bool opened = codec && avcodec_open2(decoder.get(), codec, &opts) >= 0;
    // avcodec_open2 leaves the options it did not use in the dictionary, so it is freed whether or
    // not opening worked.
    av_dict_free(&opts);
    if (!opened) {
        std::fprintf(stderr, "could not open codec\n");
        klog("Error: no audio decoder for codec %d", static_cast<int>(decoder->codec_id));
        return SoundDecoder::Missing;
    }
    return SoundDecoder::Opened;
}

bool AudioOutput::openOutput(const AVCodecContext& decoder, int64_t bitRate, int bufferCount) {
    AVCodecID id = decoder.codec_id;
    audioFormat = {};
    audioFormat.mSampleRate = decoder.sample_rate;
    if (id != AV_CODEC_ID_AC3 && id != AV_CODEC_ID_AAC && id != AV_CODEC_ID_MP3)
        klog("Error: audio format '%s' (%d) is not supported", avcodec_get_name(id),
             static_cast<int>(id));
    // Whatever the codec, the output gets 16-bit stereo from the converter.
    audioFormat.mFormatID = platform::kAudioFormatLinearPCM;
    audioFormat.mFormatFlags =
        platform::kLinearPCMFormatFlagIsSignedInteger | platform::kLinearPCMFormatFlagIsPacked;
    audioFormat.mChannelsPerFrame = 2;
    audioFormat.mBitsPerChannel = 16;
    audioFormat.mFramesPerPacket = 1;
    // Two channels of 2 bytes each make a 4-byte frame, and a PCM packet is a single frame.
    audioFormat.mBytesPerFrame = 4;
    audioFormat.mBytesPerPacket = 4;
    converter_ = std::make_unique<StereoConverter>(decoder.sample_rate);

    platform::AudioSession::shared().setCategory(platform::AudioSession::Category::MediaPlayback);
    platform::AudioSession::shared().setActive(true);
    // The callback holds `this`, so the object has to outlive the queue's last call.
    int err = platform::AudioQueue::newOutput(
        audioFormat, [this](platform::AudioQueue&, platform::AudioQueueBufferRef b) {
            fillAudioBuffer(b);
        },
        audioQueue);
    if (err != 0) {
        klog("Error creating audio output queue: %d", err);
        return false;
    }
    uint32_t bytes = audioBufferByteCapacity(bitRate);
    uint32_t packets = audioBufferPacketCapacity(decoder.sample_rate, decoder.frame_size);
    framesPerRecord_ = static_cast<uint32_t>(decoder.frame_size);
    for (int i = 0; i < bufferCount; ++i) {
        klog("%d packet capacity, %d byte capacity", packets, bytes);
        platform::AudioQueueBufferRef b = nullptr;
        err = audioQueue->allocateBufferWithPacketDescriptions(bytes, packets, b);
        if (err != 0) {
            klog("Error: Could not allocate audio queue buffer: %d", err);
            // A partly built queue is torn down again, and the list is cleared with it so that no
            // reference to its buffers remains.
            audioQueue->dispose(true);
            audioQueue.reset();
            audioBuffers.clear();
            return false;
        }
        audioBuffers.push_back(b);
    }
    return true;
}

bool AudioOutput::decodeSamples(AVCodecContext& decoder, const AVPacket& packet,
                                std::vector<uint8_t>& samples) {
    bool failed = avcodec_send_packet(&decoder, &packet) < 0;
    while (!failed) {
        int ret = avcodec_receive_frame(&decoder, audioFrame_.get());
        // EAGAIN only means that the decoder wants another packet. The call then succeeds even if
        // `samples` is still empty, and queueSamples adds nothing for it.
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
            break;
        if (ret < 0) {
            // An error after some sound came out keeps that sound and counts as success.
            failed = samples.empty();
            break;
        }
        converter_->convert(audioFrame_.get(), samples);
        av_frame_unref(audioFrame_.get());
    }
    return !failed;
}

void AudioOutput::queueSamples(std::vector<uint8_t> samples) {
    // Records never exceed a buffer, so every decoded packet can be played.
    size_t limit = audioBuffers.empty() ? samples.size() : audioBuffers[0]->mAudioDataBytesCapacity;
    // Cuts must fall on whole 4-byte frames or the channels would shift. A capacity of 24,002
    // gives a limit of 24,000, so 50,000 bytes become records of 24,000, 24,000 and 2,000.
    limit -= limit % 4;
    for (size_t at = 0; limit > 0 && at < samples.size(); at += limit) {
        size_t n = std::min(limit, samples.size() - at);
        if (at == 0 && n == samples.size())
            audioPacketQueue.append(std::move(samples));
        else
            audioPacketQueue.append(std::vector<uint8_t>(samples.begin() + static_cast<long>(at),
                                                         samples.begin() + static_cast<long>(at + n)));
    }
    // The output does not hold a starved buffer and so will not call back for it; it has to be
    // refilled from here, after the append.
    if (platform::AudioQueueBufferRef starved = emptyAudioBuffer)
        fillAudioBuffer(starved);
}

void AudioOutput::primeOutput() {
    klog("Pause3");
    for (platform::AudioQueueBufferRef b : audioBuffers) {
        // A buffer the output still holds (after a buffering pause) is not filled twice.
        if (!b->enqueued)
            fillAudioBuffer(b);
    }
    if (!audioQueue)
        return;
    int err = audioQueue->prime();
    if (err != 0)
        klog("Error: Failed to prime audio queue: %d", err);
}

void AudioOutput::fillAudioBuffer(platform::AudioQueueBufferRef buffer) {
    if (quitRequested || !buffer)
        return;
    // The callback, priming and queueSamples can bring the same buffer from different threads, so
    // `enqueued` is tested under this lock.
    std::lock_guard serial(fillMutex_);
    if (buffer->enqueued)
        return;
    AudioPacketQueue::Fill r = audioPacketQueue.fill(*buffer, framesPerRecord_);
    if (r == AudioPacketQueue::Fill::Empty) {
        klog("Warning: No audio packets in queue");
        emptyAudioBuffer = buffer;
        return;
    }
    emptyAudioBuffer = nullptr;
    if (r == AudioPacketQueue::Fill::TooLarge) {
        klog("Pause20");
        return;
    }
    if (!audioQueue)
        return;
    int err = audioQueue->enqueueBuffer(buffer);
    if (err != 0)
        klog("Error enqueuing audio buffer: %d", err);
    // readPacket keeps this lock during its read, so the test waits for a read in progress and
    // sees its result. It comes after the enqueue so that the last record is handed over before
    // the stop.
    std::lock_guard l(decodeDoneLock);
    if (decodeDone != 0 && audioPacketQueue.empty()) {
        err = audioQueue->stop(false);
        if (err == 0)
            klog("Stopped audio queue");
        else
            klog("Error: Failed to stop audio queue: %d", err);
    }
}

int AudioOutput::readPacket(AVFormatContext* input, AVPacket* packet) {
    int result;
    {
        std::lock_guard l(decodeDoneLock);
        result = av_read_frame(input, packet);
        decodeDone = result;
    }
    AVIOContext* pb = input->pb;
    // The I/O context keeps its end and error marks after a read that would block, so both are
    // cleared to let a later read try again.
    if (result == AVERROR(EAGAIN) && pb && pb->error == AVERROR(EAGAIN)) {
        decodeDone = 0;
        pb->eof_reached = 0;
        pb->error = 0;
    }
    return result;
}
