// FFmpeg's own messages (a damaged packet, a guessed format) sent to the log, one line each,
// instead of the terminal.
#pragma once

namespace platform::media {

void sendFFmpegMessagesToLog();

} // namespace platform::media
