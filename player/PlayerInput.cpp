/*
 * Opens a player's input through the platform layer and turns its two kinds of failure into a
 * logged null.
 */
#include "player/PlayerInput.h"

#include "platform/Log.h"
#include "platform/media/Input.h"

using platform::klog;
using platform::media::OpenFailure;

FormatContextPtr openPlayerInput(const std::string& url, const std::atomic<bool>& quit) {
    platform::media::OpenedInput opened = platform::media::openInput(url, &quit);
    klog("vidPlaying");
    if (opened.failure == OpenFailure::Open) {
        klog("Error: Could not open media: File not found! %d", opened.error);
        return nullptr;
    }
    klog("Opened stream");
    if (opened.failure == OpenFailure::StreamInfo) {
        klog("Error: Could not find stream info: %d", opened.error);
        return nullptr;
    }
    klog("Found stream info");
    // A member of a local is not moved implicitly on return, so ownership has to be passed on
    // explicitly.
    return std::move(opened.input);
}
