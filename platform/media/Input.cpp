#include "platform/media/Input.h"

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
    if (int ret = avformat_open_input(&raw, url.c_str(), nullptr, nullptr); ret != 0) {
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

} // namespace platform::media
