#include "platform/media/Input.h"

#include <algorithm>

#include "platform/media/NetworkProxy.h"

namespace platform::media {

OpenedInput openInput(const std::string& url, const std::atomic<bool>* interrupt) {
    OpenedInput opened;
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        opened.failure = OpenFailure::Open;
        opened.error = AVERROR(ENOMEM);
        return opened;
    }
    if (interrupt) {
        raw->interrupt_callback.callback = [](void* flag) {
            return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
        };
        raw->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(interrupt);
    }
    // On failure the context is freed by the call itself.
    if (int ret = openThroughProxy(&raw, url); ret != 0) {
        opened.failure = OpenFailure::Open;
        opened.error = ret;
        return opened;
    }
    FormatContextPtr input(raw);
    if (int ret = avformat_find_stream_info(input.get(), nullptr); ret < 0) {
        opened.failure = OpenFailure::StreamInfo;
        opened.error = ret;
        return opened;
    }
    opened.input = std::move(input);
    return opened;
}

namespace {

bool isCoverArt(const AVStream* st) {
    return (st->disposition & AV_DISPOSITION_ATTACHED_PIC) != 0;
}

// FFmpeg's choice weighs cover art like any picture: when it wins, the first real picture
// stream is taken instead.
int bestPicture(AVFormatContext* input) {
    int best = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (best < 0 || !isCoverArt(input->streams[best]))
        return best;
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        const AVStream* st = input->streams[i];
        if (st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO && !isCoverArt(st))
            return static_cast<int>(i);
    }
    return -1;
}

} // namespace

BestStreams bestStreams(AVFormatContext* input) {
    BestStreams best;
    best.video = bestPicture(input);
    best.audio = av_find_best_stream(input, AVMEDIA_TYPE_AUDIO, -1, best.video, nullptr, 0);
    best.video = std::max(best.video, -1);
    best.audio = std::max(best.audio, -1);
    return best;
}

} // namespace platform::media
