// One converted frame of the frame cache: an RGB565 texture image and its time.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

class FrameData {
public:
    FrameData() = default;
    // Grows to `framesize` × `framesize` × 2 bytes on first use and is then reused. The
    // cache's slot locks keep the writer and the reader apart.
    std::vector<uint8_t> data;
    // Presentation time in microseconds.
    std::atomic<int64_t> pts{0};
};
