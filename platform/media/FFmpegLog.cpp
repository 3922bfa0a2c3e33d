/*
 * Sends FFmpeg's messages to klog once the callback is installed, dropping those above FFmpeg's
 * current log level and stripping trailing line ends.
 */
#include "platform/media/FFmpegLog.h"

#include <cstdarg>
#include <string>

extern "C" {
#include <libavutil/log.h>
}

#include "platform/Log.h"

namespace platform::media {

namespace {

void ffmpegToLog(void* context, int level, const char* format, va_list args) {
    if (level > av_log_get_level())
        return;
    // Carries over between calls whether a new line begins, kept per thread so that concurrent
    // messages do not disturb each other.
    static thread_local int prefix = 1;
    char line[1024];
    va_list copy;
    va_copy(copy, args);
    av_log_format_line2(context, level, format, copy, line, sizeof line, &prefix);
    va_end(copy);
    std::string text = line;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    if (!text.empty())
        klog("ffmpeg: %@", text);
}

} // namespace

void sendFFmpegMessagesToLog() {
    av_log_set_callback(ffmpegToLog);
}

} // namespace platform::media
