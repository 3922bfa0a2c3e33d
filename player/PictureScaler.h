// Scales 8-bit 4:2:0 pictures straight into RGB565, by nearest point or by bilinear sampling.
//
// swscale filters every source line it touches horizontally (with at least four taps on x86)
// before it filters vertically, so a bilinear reduction of a 1080p picture to a 512 texture
// runs its horizontal filter over nearly all 1,080 lines. Here the two source rows an output
// row needs are blended first, over contiguous memory, and each output sample is then taken
// once from that blend: a fraction of the work for the large reductions the player makes.
// Colours follow swscale's defaults (BT.601, limited range; full range for the JPEG formats);
// the 5- and 6-bit channels are rounded with an ordered dither.
#pragma once

#include <cstdint>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

class PictureScaler {
public:
    enum class Sampling { Point, Bilinear };

    // Whether such pictures are scaled here: 8-bit 4:2:0 (AVPixelFormat) at least 4 × 4.
    static bool handles(const AVFrame& picture);

    // Scales `src` (a picture `handles` accepts) to dstW × dstH RGB565 pixels, little-endian,
    // rows `dstStride` bytes apart from `dst`.
    void scale(const AVFrame& src, Sampling sampling, uint8_t* dst, int dstStride, int dstW,
               int dstH);

private:
    // Where each output sample comes from along one axis: the first of the two source samples
    // and the weight of the second, in 128ths (0 for point sampling).
    struct Axis {
        std::vector<int32_t> first;
        std::vector<int32_t> weight;
    };
    struct Geometry {
        int srcW = 0, srcH = 0, dstW = 0, dstH = 0;
        Sampling sampling = Sampling::Point;
        bool operator==(const Geometry&) const = default;
    };

    void prepare(const Geometry& g);

    Geometry geometry_;
    Axis lumaX_, lumaY_, chromaX_, chromaY_;
    // Chroma rows sampled across, kept for the next output row: source row r in slot r % 2.
    struct SampledRows {
        int32_t row[2] = {-1, -1};
        std::vector<int16_t> samples[2];
    };
    const int16_t* sampledChroma(SampledRows& rows, const uint8_t* plane, ptrdiff_t stride,
                                 int32_t row);

    // One output row's samples in 128ths of a level, and the blended source rows of luma.
    std::vector<int16_t> y_, u_, v_;
    std::vector<uint16_t> rowY_;
    SampledRows sampledU_, sampledV_;
};
