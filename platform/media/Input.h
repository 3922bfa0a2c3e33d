// Opening an input for one of the FFmpeg players.
#pragma once

#include <atomic>
#include <string>

#include "platform/media/FFmpegPtr.h"

namespace platform::media {

// The step at which opening an input failed.
enum class OpenFailure { None, Open, StreamInfo };

struct OpenedInput {
    FormatContextPtr input; // null when a step failed
    OpenFailure failure = OpenFailure::None;
    int error = 0; // FFmpeg's code for the failed step
};

// Opens a path or address and reads its stream information. With `interrupt`, a stalled
// network read gives up once the flag is set.
OpenedInput openInput(const std::string& url, const std::atomic<bool>* interrupt = nullptr);

// The picture and sound streams FFmpeg judges best (-1 where there is none); cover art is
// not a picture stream, and the sound is the one that goes with the chosen picture.
struct BestStreams {
    int video = -1;
    int audio = -1;
};
BestStreams bestStreams(AVFormatContext* input);

} // namespace platform::media
