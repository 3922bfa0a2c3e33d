// Decoded audio as 16-bit interleaved stereo at a fixed rate, whatever the decoder gives.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/media/FFmpegPtr.h"

class StereoConverter {
public:
    explicit StereoConverter(int outRate) : outRate_(outRate) {}
    // Appends the frame's samples to `out`; false when the conversion cannot be set up.
    bool convert(const AVFrame* frame, std::vector<uint8_t>& out);
    int outRate() const { return outRate_; }

private:
    SwrContextPtr swr_;
    AVChannelLayout inLayout_{};
    int inFormat_ = -1, inRate_ = 0;
    int outRate_;
};
