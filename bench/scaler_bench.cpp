// Converting decoded 1080p pictures to the player's 512 RGB565 texture: swscale against the
// player's own 4:2:0 scaler, for both sampling modes the player uses. The pictures rotate
// through more memory than the caches hold, as decoded pictures arrive in playback.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
#include <libswscale/swscale.h>
}

#include "platform/media/FFmpegPtr.h"
#include "player/PictureScaler.h"

namespace {

// Forty 4:2:0 pictures of 1920 x 1080 x 1.5 bytes come to about 124 MB, which sets the working set
// the rotation walks through.
constexpr int kWidth = 1920, kHeight = 1080, kSide = 512, kPictures = 40;

using Picture = FramePtr;

// Built on the first call and then shared by all four benchmarks. Both runners call it before
// their timed loop, so filling the pictures is never timed.
const std::vector<Picture>& pictures() {
    static const std::vector<Picture> all = [] {
        std::vector<Picture> v;
        for (int n = 0; n < kPictures; ++n) {
            Picture f(av_frame_alloc());
            f->format = AV_PIX_FMT_YUV420P;
            f->width = kWidth;
            f->height = kHeight;
            // The format and size must be set before this call, which derives the plane sizes from
            // them. Rows may be padded, hence the indexing by linesize below.
            if (av_frame_get_buffer(f.get(), 0) < 0)
                std::abort();
            for (int p = 0; p < 3; ++p) {
                // Plane 0 is full-size luma; planes 1 and 2 are chroma at 960 x 540. The fill
                // differs by plane and picture: x=10, y=2 in plane 1 of picture 1 gives 20 + 6 + 7
                // = 33.
                int w = p ? kWidth / 2 : kWidth, h = p ? kHeight / 2 : kHeight;
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < w; ++x)
                        f->data[p][y * f->linesize[p] + x] =
                            static_cast<uint8_t>((x * (p + 1) + y * 3 + n * 7) & 255);
            }
            v.push_back(std::move(f));
        }
        return v;
    }();
    return all;
}

void swscale(benchmark::State& state, int flags) {
    const auto& all = pictures();
    std::vector<uint8_t> out(kSide * kSide * 2);
    // RGB565 is packed, so only the first of the four plane slots is used; the others stay null.
    uint8_t* dst[4] = {out.data()};
    int stride[4] = {kSide * 2};
    // Created once outside the loop, so the timings cover conversion and not the context's setup.
    SwsContext* ctx = sws_getContext(kWidth, kHeight, AV_PIX_FMT_YUV420P, kSide, kSide,
                                     AV_PIX_FMT_RGB565LE, flags, nullptr, nullptr, nullptr);
    size_t n = 0;
    for (auto _ : state) {
        // The index wraps, so picture 39 is followed by picture 0.
        const AVFrame* f = all[n++ % all.size()].get();
        sws_scale(ctx, f->data, f->linesize, 0, kHeight, dst, stride);
        benchmark::DoNotOptimize(out.data());
    }
    sws_freeContext(ctx);
}

void own(benchmark::State& state, PictureScaler::Sampling sampling) {
    const auto& all = pictures();
    std::vector<uint8_t> out(kSide * kSide * 2);
    PictureScaler scaler;
    size_t n = 0;
    for (auto _ : state) {
        scaler.scale(*all[n++ % all.size()], sampling, out.data(), kSide * 2, kSide, kSide);
        benchmark::DoNotOptimize(out.data());
    }
}

void BM_SwscaleFastBilinear(benchmark::State& s) {
    swscale(s, SWS_FAST_BILINEAR);
}
void BM_SwscalePoint(benchmark::State& s) {
    swscale(s, SWS_POINT);
}
void BM_OwnBilinear(benchmark::State& s) {
    own(s, PictureScaler::Sampling::Bilinear);
}
void BM_OwnPoint(benchmark::State& s) {
    own(s, PictureScaler::Sampling::Point);
}

// Each swscale mode is registered next to its own counterpart, so the report lists the pairs
// together.
BENCHMARK(BM_SwscaleFastBilinear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnBilinear)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SwscalePoint)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_OwnPoint)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
