// Seeking through the stream's index: the index is searched first (and grown by reading
// forward when the target lies beyond it); the format's own seek acts only once a suitable
// entry is known, and that entry's byte position is the fallback.
#pragma once

#include <cstdint>

struct AVFormatContext;

// `timestamp` in the stream's time base. 0 on success, negative on failure.
int av_seek_frame_zn(AVFormatContext* s, int stream_index, int64_t timestamp, int flags);
