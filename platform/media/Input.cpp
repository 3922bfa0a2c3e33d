/*
 * Opens FFmpeg inputs whose blocking waits can be broken off, and picks the streams to play. The
 * context is allocated by hand so that the interrupt callback is in place before the open can
 * block. Both openInput overloads then pass the result to readStreamInfo, which turns a failure of
 * either step into an OpenedInput. With an InputInterrupt a deadline covers both steps; with a
 * bare flag there is no limit on the whole.
 */
#include "platform/media/Input.h"

#include <algorithm>

#include "platform/media/NetworkProxy.h"

namespace platform::media {

bool InputInterrupt::interrupted() const {
    if (quit_ && quit_->load())
        return true;
    // Loaded once, so the zero test and the comparison see the same value even if another thread
    // moves the deadline between them. Zero stands for no deadline.
    const Clock::rep deadline = deadline_.load();
    return deadline != 0 && Clock::now().time_since_epoch().count() >= deadline;
}

void InputInterrupt::installIn(AVFormatContext* ctx) const {
    // A lambda without captures converts to the C function pointer FFmpeg wants; the object
    // travels in `opaque`. A nonzero result makes FFmpeg give up the wait.
    ctx->interrupt_callback.callback = [](void* self) {
        return static_cast<const InputInterrupt*>(self)->interrupted() ? 1 : 0;
    };
    ctx->interrupt_callback.opaque = const_cast<InputInterrupt*>(this);
}

FormatContextPtr openFormat(const std::string& url, const InputInterrupt& interrupt, int& error) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw) {
        error = AVERROR(ENOMEM);
        return nullptr;
    }
    interrupt.installIn(raw);
    AVDictionary* options = nullptr;
    if (isNetworkAddress(url)) {
        // FFmpeg reads rw_timeout in microseconds: 8 seconds become 8000000.
        const auto micro =
            std::chrono::duration_cast<std::chrono::microseconds>(kNetworkReadTimeout).count();
        av_dict_set_int(&options, "rw_timeout", micro, 0);
    }
    // On failure the context is freed by the call itself.
    error = openThroughProxy(&raw, url, &options);
    // By now this holds the entries FFmpeg did not take, and has to be freed after success and
    // failure alike.
    av_dict_free(&options);
    if (error != 0)
        return nullptr;
    return FormatContextPtr(raw);
}

namespace {

OpenedInput readStreamInfo(FormatContextPtr input, int error) {
    OpenedInput opened;
    if (!input) {
        opened.failure = OpenFailure::Open;
        opened.error = error;
        return opened;
    }
    if (int ret = avformat_find_stream_info(input.get(), nullptr); ret < 0) {
        opened.failure = OpenFailure::StreamInfo;
        opened.error = ret;
        return opened;
    }
    // Handed over only here: on the failure above, `input` closes the context as the function
    // returns.
    opened.input = std::move(input);
    return opened;
}

// Looks at a quit flag alone: the flag outlives the context it is installed in.
class QuitFlag {
public:
    static int callback(void* flag) {
        return static_cast<const std::atomic<bool>*>(flag)->load() ? 1 : 0;
    }
};

} // namespace

OpenedInput openInput(const std::string& url, InputInterrupt& interrupt) {
    // The deadline bounds the opening; the reads after it have the read timeout.
    if (isNetworkAddress(url))
        interrupt.expireIn(kNetworkOpenTimeout);
    int error = 0;
    FormatContextPtr input = openFormat(url, interrupt, error);
    OpenedInput opened = readStreamInfo(std::move(input), error);
    // The interrupt stays installed in the opened context, so a deadline left standing would break
    // off ordinary reads 12 seconds after the open began.
    interrupt.noDeadline();
    return opened;
}

OpenedInput openInput(const std::string& url, const std::atomic<bool>* interrupt) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        return readStreamInfo(nullptr, AVERROR(ENOMEM));
    if (interrupt) {
        raw->interrupt_callback.callback = &QuitFlag::callback;
        raw->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(interrupt);
    }
    AVDictionary* options = nullptr;
    if (isNetworkAddress(url))
        av_dict_set_int(
            &options, "rw_timeout",
            std::chrono::duration_cast<std::chrono::microseconds>(kNetworkReadTimeout).count(), 0);
    // On failure the context is freed by the call itself.
    int error = openThroughProxy(&raw, url, &options);
    av_dict_free(&options);
    return readStreamInfo(error == 0 ? FormatContextPtr(raw) : nullptr, error);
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
    // Reached only when cover art won. With no other picture stream the file counts as sound only,
    // and -1 is returned.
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
    // FFmpeg reports a missing stream as a negative error code; callers are promised plain -1.
    best.video = std::max(best.video, -1);
    best.audio = std::max(best.audio, -1);
    return best;
}

} // namespace platform::media
