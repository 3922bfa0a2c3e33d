// Seeking to the key frame at or before a time. The stream's index answers where it reaches
// past the target (read forward from its last entry so that it does); formats whose index is
// no guide, and inputs without one, are read from a point before the target. A target beyond
// the last key frame lands on the last one, a target before the first on the first.
#pragma once

#include <cstdint>

struct AVFormatContext;

// `timestamp` in the stream's time base. 0 on success, negative on failure, when the input
// reads on from where it was. An input that cannot be moved back (a web server that ignores
// ranges) refuses every seek before anything is read. `flags` is unused.
int av_seek_frame_zn(AVFormatContext* s, int stream_index, int64_t timestamp, int flags);
