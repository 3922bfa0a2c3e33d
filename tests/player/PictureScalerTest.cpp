/*
 * Checks the conversion of 4:2:0 pictures to RGB565 in three ways: against swscale on slow ramps,
 * against known values for flat colours, and by what each sampling mode makes of a checkerboard.
 * The source pictures are computed plane by plane, so no fixture files are needed. Both converters
 * write packed 16-bit pixels that go through the same unpacking, and the tolerances are therefore
 * counted in steps of the 5- and 6-bit channels. A scaler can be made fresh for each conversion or
 * shared between several, which also tests that one picture leaves nothing behind for the next.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "platform/media/FFmpegPtr.h"
#include "player/PictureScaler.h"

namespace {

using Picture = FramePtr;

// A 4:2:0 picture whose planes are set by f(plane, x, y).
template <typename F> Picture makePicture(int format, int w, int h, F f) {
    // Format, width and height must be set before av_frame_get_buffer, which works out the planes
    // and their row lengths from them. The result is null if the buffer can't be had, so callers
    // have to check it.
    Picture p(av_frame_alloc());
    p->format = format;
    p->width = w;
    p->height = h;
    if (av_frame_get_buffer(p.get(), 0) < 0)
        return nullptr;
    for (int plane = 0; plane < 3; ++plane) {
        // The chroma planes have half the size, rounded up so that an odd last column or row still
        // has its colour: 333×201 gives chroma planes of 167×101. Rows are stepped by linesize,
        // not by pw, as they may be padded.
        int pw = plane ? (w + 1) / 2 : w, ph = plane ? (h + 1) / 2 : h;
        for (int y = 0; y < ph; ++y)
            for (int x = 0; x < pw; ++x)
                p->data[plane][y * p->linesize[plane] + x] = static_cast<uint8_t>(f(plane, x, y));
    }
    return p;
}

struct Rgb {
    int r, g, b; // 5, 6 and 5 bits
};
// Reads the low byte first, as in RGB565LE: the bytes E0 07 make 0x07E0, which is red 0, green 63,
// blue 0.
std::vector<Rgb> unpack(const std::vector<uint8_t>& bytes) {
    std::vector<Rgb> out;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        int p = bytes[i] | bytes[i + 1] << 8;
        out.push_back({p >> 11, (p >> 5) & 63, p & 31});
    }
    return out;
}

std::vector<Rgb> ours(const AVFrame& f, PictureScaler::Sampling sampling, int w, int h,
                      PictureScaler* scaler = nullptr) {
    // Filled with a pattern instead of zeros, so that a pixel the scaler leaves out reads as 21,
    // 29, 11 and can't pass for black.
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2, 0xAB);
    // Used only when the caller passes no scaler; a passed one keeps whatever state it has from
    // earlier conversions.
    PictureScaler fresh;
    (scaler ? *scaler : fresh).scale(f, sampling, out.data(), w * 2, w, h);
    return unpack(out);
}

// The reference conversion: the whole picture in one slice, to rows without padding, with the same
// size and pixel layout as ours() so that the results compare index by index.
std::vector<Rgb> swscale(const AVFrame& f, int flags, int w, int h) {
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 2);
    SwsContext* ctx = sws_getContext(f.width, f.height, static_cast<AVPixelFormat>(f.format), w, h,
                                     AV_PIX_FMT_RGB565LE, flags, nullptr, nullptr, nullptr);
    uint8_t* dst[4] = {out.data()};
    int stride[4] = {w * 2};
    sws_scale(ctx, f.data, f.linesize, 0, f.height, dst, stride);
    sws_freeContext(ctx);
    return unpack(out);
}

} // namespace

// On smooth pictures the own scaler gives what swscale gives, in colour and in place, for each
// sampling mode, both ranges, reductions and enlargements, odd sizes and a picture whose rows
// are stored bottom up.
TEST(PictureScaler, MatchesSwscaleOnSmoothPictures) {
    struct Case {
        const char* name;
        int format, w, h, outW, outH;
        PictureScaler::Sampling sampling;
        int swsFlags;
        bool bottomUp = false;
    };
    using S = PictureScaler::Sampling;
    const Case cases[] = {
        {"1080p to 512, bilinear", AV_PIX_FMT_YUV420P, 1920, 1080, 512, 512, S::Bilinear,
         SWS_FAST_BILINEAR},
        {"1080p to 512, point", AV_PIX_FMT_YUV420P, 1920, 1080, 512, 512, S::Point, SWS_POINT},
        {"odd size to 256, bilinear", AV_PIX_FMT_YUV420P, 333, 201, 256, 256, S::Bilinear,
         SWS_FAST_BILINEAR},
        {"small to 256, point", AV_PIX_FMT_YUV420P, 176, 144, 256, 256, S::Point, SWS_POINT},
        {"full range, bilinear", AV_PIX_FMT_YUVJ420P, 640, 360, 256, 256, S::Bilinear,
         SWS_FAST_BILINEAR},
        {"bottom up, bilinear", AV_PIX_FMT_YUV420P, 720, 576, 512, 512, S::Bilinear,
         SWS_FAST_BILINEAR, true},
        {"bottom up, point", AV_PIX_FMT_YUV420P, 720, 576, 512, 512, S::Point, SWS_POINT, true},
    };
    for (const Case& c : cases) {
        // Slow ramps in every plane, across the whole range of each.
        Picture p = makePicture(c.format, c.w, c.h, [&](int plane, int x, int y) {
            // The fractions are taken from the plane's own size, so the luma and chroma ramps span
            // the same picture although their planes differ in size.
            double fx = static_cast<double>(x) / (plane ? (c.w + 1) / 2 : c.w);
            double fy = static_cast<double>(y) / (plane ? (c.h + 1) / 2 : c.h);
            switch (plane) {
            case 0:
                // Luma rises along both axes, one chroma plane changes only downwards and the
                // other only across. A picture that is flipped, shifted or has its chroma planes
                // exchanged therefore differs in colour from the reference.
                return 16 + static_cast<int>(219 * (0.6 * fx + 0.4 * fy));
            case 1:
                return 16 + static_cast<int>(224 * fy);
            default:
                return 240 - static_cast<int>(224 * fx);
            }
        });
        ASSERT_TRUE(p) << c.name;
        if (c.bottomUp)
            for (int plane = 0; plane < 3; ++plane) {
                int rows = plane ? (c.h + 1) / 2 : c.h;
                // Points each plane at its last row and steps backwards: with 576 rows, luma
                // starts 575 rows on and chroma 287. Both converters get this same view. Freeing
                // the frame still works, because FFmpeg releases it through its buffer references
                // and not through data.
                p->data[plane] += static_cast<ptrdiff_t>(rows - 1) * p->linesize[plane];
                p->linesize[plane] = -p->linesize[plane];
            }
        auto mine = ours(*p, c.sampling, c.outW, c.outH);
        auto theirs = swscale(*p, c.swsFlags, c.outW, c.outH);
        ASSERT_EQ(mine.size(), theirs.size());
        double sum[3] = {}, worst[3] = {};
        for (size_t i = 0; i < mine.size(); ++i) {
            int d[3] = {mine[i].r - theirs[i].r, mine[i].g - theirs[i].g, mine[i].b - theirs[i].b};
            for (int k = 0; k < 3; ++k) {
                // Absolute differences are summed, so that errors in opposite directions can't
                // cancel out in the mean.
                sum[k] += std::abs(d[k]);
                worst[k] = std::max(worst[k], static_cast<double>(std::abs(d[k])));
            }
        }
        for (int k = 0; k < 3; ++k) {
            // Both dither the cut channels, with different patterns: a step either way.
            EXPECT_LT(sum[k] / mine.size(), 0.75) << c.name << " channel " << k;
            EXPECT_LE(worst[k], 2) << c.name << " channel " << k;
        }
    }
}

// Flat colours come out as the colours they are, dithered within a step, also when one scaler
// converts them one after another (as the player's does).
TEST(PictureScaler, FlatColoursKeepTheirValues) {
    struct Case {
        const char* name;
        int format, y, u, v;
        Rgb expected;
    };
    // The limited-range values follow BT.601. White has y = 235, and (235 − 16)·255/219 = 255,
    // which gives 31, 63, 31. Full-range grey needs no such stretch: 128·31/255 = 15.6 and
    // 128·63/255 = 31.6, rounded to 16 and 32.
    const Case cases[] = {
        {"black", AV_PIX_FMT_YUV420P, 16, 128, 128, {0, 0, 0}},
        {"white", AV_PIX_FMT_YUV420P, 235, 128, 128, {31, 63, 31}},
        {"red", AV_PIX_FMT_YUV420P, 81, 90, 240, {31, 0, 0}},
        {"green", AV_PIX_FMT_YUV420P, 145, 54, 34, {0, 63, 0}},
        {"blue", AV_PIX_FMT_YUV420P, 41, 240, 110, {0, 0, 31}},
        {"full-range white", AV_PIX_FMT_YUVJ420P, 255, 128, 128, {31, 63, 31}},
        {"full-range mid grey", AV_PIX_FMT_YUVJ420P, 128, 128, 128, {16, 32, 16}},
    };
    // Goes through both sizes, both sampling modes and both ranges in turn, so anything kept from
    // the previous picture, such as its range or size, would show as a wrong colour.
    PictureScaler shared;
    // With an output of 32×32, the first size is reduced and the second enlarged; the chroma
    // planes of the second are only 4×2.
    for (auto [w, h] : {std::pair{64, 48}, std::pair{8, 4}}) // the smallest reads the same rows
        for (auto sampling : {PictureScaler::Sampling::Point, PictureScaler::Sampling::Bilinear})
            for (const Case& c : cases) {
                Picture p = makePicture(c.format, w, h, [&](int plane, int, int) {
                    return plane == 0 ? c.y : plane == 1 ? c.u : c.v;
                });
                for (const Rgb& px : ours(*p, sampling, 32, 32, &shared)) {
                    // Assertions end the test at the first wrong pixel instead of reporting up to
                    // 1024 of them for one picture.
                    ASSERT_LE(std::abs(px.r - c.expected.r), 1) << c.name << " " << w << "x" << h;
                    ASSERT_LE(std::abs(px.g - c.expected.g), 1) << c.name;
                    ASSERT_LE(std::abs(px.b - c.expected.b), 1) << c.name;
                }
            }
}

// Halving a one-pixel checkerboard: point sampling keeps one of the two colours, bilinear
// sampling blends neighbours into grey. The output covers exactly its rows and columns.
TEST(PictureScaler, SamplingModesDifferAsNamed) {
    // Chroma stays at its neutral 128, so the squares are pure black and white and green alone,
    // the finest channel, is enough to judge by.
    Picture p = makePicture(AV_PIX_FMT_YUV420P, 64, 64, [](int plane, int x, int y) {
        return plane ? 128 : ((x + y) % 2 ? 235 : 16);
    });
    std::vector<uint8_t> out(40 * 32 * 2, 0xAB); // rows of 40 pixels, 32 of them written
    PictureScaler scaler;
    scaler.scale(*p, PictureScaler::Sampling::Point, out.data(), 40 * 2, 32, 32);
    // Unpacking copies the pixels, which has to happen before the second conversion overwrites the
    // same buffer.
    auto point = unpack(out);
    scaler.scale(*p, PictureScaler::Sampling::Bilinear, out.data(), 40 * 2, 32, 32);
    auto bilinear = unpack(out);
    for (int y = 0; y < 32; ++y) {
        for (int x = 0; x < 32; ++x) {
            // The index steps by the full row of 40 pixels, since the unpacked vector still
            // contains the 8 unwritten ones at the end of each row.
            const Rgb& a = point[static_cast<size_t>(y) * 40 + x];
            const Rgb& b = bilinear[static_cast<size_t>(y) * 40 + x];
            ASSERT_TRUE(a.g == 0 || a.g == 63) << x << "," << y << ": " << a.g;
            // The mean of 16 and 235 is 125.5, and (125.5 − 16)/219·63 = 31.5, so an even blend
            // lands next to 32; the rest of the tolerance is for dithering.
            ASSERT_NEAR(b.g, 32, 2) << x << "," << y;
        }
        // Looks at the first byte of each pixel beyond column 31, after both conversions, so an
        // overrun by either mode is caught.
        for (int x = 32; x < 40; ++x)
            ASSERT_EQ(out[(static_cast<size_t>(y) * 40 + x) * 2], 0xAB) << "past the row's end";
    }
}
