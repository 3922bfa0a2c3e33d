#include "player/FFmpegPtr.h"

#include "platform/Log.h"

using platform::klog;

FormatContextPtr openPlayerInput(const std::string& url, const std::atomic<bool>& quit) {
    AVFormatContext* raw = avformat_alloc_context();
    if (!raw)
        return nullptr;
    raw->interrupt_callback.callback = [](void* opaque) {
        return static_cast<const std::atomic<bool>*>(opaque)->load() ? 1 : 0;
    };
    raw->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&quit);
    int ret = avformat_open_input(&raw, url.c_str(), nullptr, nullptr);
    klog("vidPlaying");
    if (ret != 0) {
        klog("Error: Could not open media: File not found! %d", ret);
        return nullptr;
    }
    FormatContextPtr input(raw);
    klog("Opened stream");
    ret = avformat_find_stream_info(input.get(), nullptr);
    if (ret < 0) {
        klog("Error: Could not find stream info: %d", ret);
        return nullptr;
    }
    klog("Found stream info");
    return input;
}
