#include "player/PictureScaler.h"

#include <algorithm>
#include <cstring>
#include <tuple>
#include <type_traits>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

// YUV to RGB in fixed point: samples come in 128ths of a level, products are in 2^17ths.
struct Coefficients {
    int32_t yOffset, y, vr, ug, vg, ub;
};
// BT.601: luma 16–235 and chroma 16–240, or the full 0–255 of the JPEG formats.
constexpr Coefficients kLimitedRange{16 * 128, 1192, 1634, 401, 833, 2066};
constexpr Coefficients kFullRange{0, 1024, 1436, 352, 731, 1815};

// A 4 × 4 ordered dither: what is added before a channel is cut to 5 or 6 bits, between 1/32
// and 31/32 of the step that is cut.
constexpr int kBayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
inline int32_t dither5(int x, int y) {
    return (kBayer[y & 3][x & 3] * 2 + 1) << 15;
}
inline int32_t dither6(int x, int y) {
    return (kBayer[y & 3][x & 3] * 2 + 1) << 14;
}

inline uint16_t pixel565(int32_t y, int32_t u, int32_t v, const Coefficients& k, int32_t d5,
                         int32_t d6) {
    int32_t yc = (y - k.yOffset) * k.y;
    u -= 64 * 256;
    v -= 64 * 256;
    int32_t r = std::clamp((yc + v * k.vr + d5) >> 20, 0, 31);
    int32_t g = std::clamp((yc - u * k.ug - v * k.vg + d6) >> 19, 0, 63);
    int32_t b = std::clamp((yc + u * k.ub + d5) >> 20, 0, 31);
    return static_cast<uint16_t>(r << 11 | g << 5 | b);
}

// One output row: y (one per pixel), u and v (one per pair of pixels) in 128ths of a level to
// RGB565 at out (little-endian), sixteen pixels at a time in 32-bit lanes.
[[gnu::always_inline]] inline void toRgb565Body(const int16_t* y, const int16_t* u,
                                                const int16_t* v, uint8_t* out, int n, int row,
                                                const Coefficients& k) {
    using I = int32_t __attribute__((vector_size(32)));
    using H = int16_t __attribute__((vector_size(16)));
    using O = uint16_t __attribute__((vector_size(16)));
    constexpr int kLanes = 8; // a multiple of the dither's width
    I d5, d6;
    for (int j = 0; j < kLanes; ++j) {
        d5[j] = dither5(j, row);
        d6[j] = dither6(j, row);
    }
    const I zero{}, max5 = zero + 31, max6 = zero + 63;
    // Eight pixels from their luma and the chroma terms of their four pairs.
    auto pixels = [&](H hy, I cr, I cg, I cb, uint8_t * to) __attribute__((always_inline)) {
        I yc = (__builtin_convertvector(hy, I) - k.yOffset) * k.y;
        I r = (yc + cr + d5) >> 20;
        I g = (yc - cg + d6) >> 19;
        I b = (yc + cb + d5) >> 20;
        r = r < zero ? zero : (r > max5 ? max5 : r);
        g = g < zero ? zero : (g > max6 ? max6 : g);
        b = b < zero ? zero : (b > max5 ? max5 : b);
        O o = __builtin_convertvector(r << 11 | g << 5 | b, O);
        std::memcpy(to, &o, sizeof o);
    };
    const I first{0, 0, 1, 1, 2, 2, 3, 3}, second{4, 4, 5, 5, 6, 6, 7, 7};
    int i = 0;
    for (; i + 2 * kLanes <= n; i += 2 * kLanes) {
        H hy0, hy1, hu, hv;
        std::memcpy(&hy0, y + i, sizeof hy0);
        std::memcpy(&hy1, y + i + kLanes, sizeof hy1);
        std::memcpy(&hu, u + i / 2, sizeof hu);
        std::memcpy(&hv, v + i / 2, sizeof hv);
        I uc = __builtin_convertvector(hu, I) - 64 * 256;
        I vc = __builtin_convertvector(hv, I) - 64 * 256;
        I cr = vc * k.vr, cg = uc * k.ug + vc * k.vg, cb = uc * k.ub;
        pixels(hy0, __builtin_shuffle(cr, first), __builtin_shuffle(cg, first),
               __builtin_shuffle(cb, first), out + 2 * i);
        pixels(hy1, __builtin_shuffle(cr, second), __builtin_shuffle(cg, second),
               __builtin_shuffle(cb, second), out + 2 * (i + kLanes));
    }
    for (; i < n; ++i) {
        uint16_t p = pixel565(y[i], u[i / 2], v[i / 2], k, dither5(i, row), dither6(i, row));
        std::memcpy(out + 2 * i, &p, sizeof p);
    }
}

// out[i] = a[i]·(128 − w) + b[i]·w for n samples, sixteen at a time.
[[gnu::always_inline]] inline void blendRowsBody(const uint8_t* a, const uint8_t* b, int w,
                                                 uint16_t* out, int n) {
    using B = uint8_t __attribute__((vector_size(16)));
    using W = uint16_t __attribute__((vector_size(32)));
    const uint16_t wb = static_cast<uint16_t>(w), wa = static_cast<uint16_t>(128 - w);
    int i = 0;
    for (; i + 16 <= n; i += 16) {
        B pa, pb;
        std::memcpy(&pa, a + i, sizeof pa);
        std::memcpy(&pb, b + i, sizeof pb);
        W o = __builtin_convertvector(pa, W) * wa + __builtin_convertvector(pb, W) * wb;
        std::memcpy(out + i, &o, sizeof o);
    }
    for (; i < n; ++i)
        out[i] = static_cast<uint16_t>(a[i] * wa + b[i] * wb);
}

// out[i] = the sample at first[i] of row blended weight[i] 128ths towards the next one, in
// 128ths of a level (a row of bytes holds levels, a row of 16-bit samples 128ths already),
// eight at a time: each pair of neighbours is read as one word.
template <typename T>
[[gnu::always_inline]] inline void sampleBody(const T* row, const int32_t* first,
                                              const int32_t* weight, int16_t* out, int n) {
    using I = int32_t __attribute__((vector_size(32)));
    using H = int16_t __attribute__((vector_size(16)));
    using Pair = std::conditional_t<sizeof(T) == 1, uint16_t, uint32_t>;
    constexpr int kBits = 8 * sizeof(T);
    constexpr int32_t kMask = (1 << kBits) - 1;
    constexpr int kDown = sizeof(T) == 1 ? 0 : 7;
    constexpr int32_t kRound = kDown ? 1 << (kDown - 1) : 0;
    auto pair = [row](int32_t f) {
        Pair p;
        std::memcpy(&p, row + f, sizeof p);
        return static_cast<int32_t>(p);
    };
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const int32_t* f = first + i;
        I p{pair(f[0]), pair(f[1]), pair(f[2]), pair(f[3]),
            pair(f[4]), pair(f[5]), pair(f[6]), pair(f[7])};
        I w;
        std::memcpy(&w, weight + i, sizeof w);
        I a = p & kMask, b = p >> kBits & kMask; // little-endian: the first sample is the low half
        H o = __builtin_convertvector((a * 128 + (b - a) * w + kRound) >> kDown, H);
        std::memcpy(out + i, &o, sizeof o);
    }
    for (; i < n; ++i) {
        const int32_t a = row[first[i]], b = row[first[i] + 1];
        out[i] = static_cast<int16_t>((a * 128 + (b - a) * weight[i] + kRound) >> kDown);
    }
}

// out[i] = row[first[i]] in 128ths, eight at a time.
[[gnu::always_inline]] inline void pickBody(const uint8_t* row, const int32_t* first, int16_t* out,
                                            int n) {
    using I = int32_t __attribute__((vector_size(32)));
    using H = int16_t __attribute__((vector_size(16)));
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        const int32_t* f = first + i;
        I p{row[f[0]], row[f[1]], row[f[2]], row[f[3]], row[f[4]], row[f[5]], row[f[6]], row[f[7]]};
        H o = __builtin_convertvector(p << 7, H);
        std::memcpy(out + i, &o, sizeof o);
    }
    for (; i < n; ++i)
        out[i] = static_cast<int16_t>(row[first[i]] << 7);
}

// out[i] = a[i] blended w 128ths towards b[i], eight at a time.
[[gnu::always_inline]] inline void blendSampledBody(const int16_t* a, const int16_t* b, int32_t w,
                                                    int16_t* out, int n) {
    using I = int32_t __attribute__((vector_size(32)));
    using H = int16_t __attribute__((vector_size(16)));
    int i = 0;
    for (; i + 8 <= n; i += 8) {
        H ha, hb;
        std::memcpy(&ha, a + i, sizeof ha);
        std::memcpy(&hb, b + i, sizeof hb);
        I ia = __builtin_convertvector(ha, I), ib = __builtin_convertvector(hb, I);
        H o = __builtin_convertvector((ia * 128 + (ib - ia) * w + 64) >> 7, H);
        std::memcpy(out + i, &o, sizeof o);
    }
    for (; i < n; ++i)
        out[i] = static_cast<int16_t>((a[i] * 128 + (b[i] - a[i]) * w + 64) >> 7);
}

void toRgb565Plain(const int16_t* y, const int16_t* u, const int16_t* v, uint8_t* out, int n,
                   int row, const Coefficients& k) {
    toRgb565Body(y, u, v, out, n, row, k);
}
void blendRowsPlain(const uint8_t* a, const uint8_t* b, int w, uint16_t* out, int n) {
    blendRowsBody(a, b, w, out, n);
}
void samplePlain(const uint16_t* row, const int32_t* first, const int32_t* weight, int16_t* out,
                 int n) {
    sampleBody(row, first, weight, out, n);
}
void pickPlain(const uint8_t* row, const int32_t* first, int16_t* out, int n) {
    pickBody(row, first, out, n);
}
void sampleBytesPlain(const uint8_t* row, const int32_t* first, const int32_t* weight, int16_t* out,
                      int n) {
    sampleBody(row, first, weight, out, n);
}
void blendSampledPlain(const int16_t* a, const int16_t* b, int32_t w, int16_t* out, int n) {
    blendSampledBody(a, b, w, out, n);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same with 256-bit registers, picked by hand at run time (sanitizer builds cannot run
// functions the loader picks).
[[gnu::target("avx2")]] void toRgb565Avx2(const int16_t* y, const int16_t* u, const int16_t* v,
                                          uint8_t* out, int n, int row, const Coefficients& k) {
    toRgb565Body(y, u, v, out, n, row, k);
}
[[gnu::target("avx2")]] void blendRowsAvx2(const uint8_t* a, const uint8_t* b, int w, uint16_t* out,
                                           int n) {
    blendRowsBody(a, b, w, out, n);
}
[[gnu::target("avx2")]] void sampleAvx2(const uint16_t* row, const int32_t* first,
                                        const int32_t* weight, int16_t* out, int n) {
    sampleBody(row, first, weight, out, n);
}
[[gnu::target("avx2")]] void pickAvx2(const uint8_t* row, const int32_t* first, int16_t* out,
                                      int n) {
    pickBody(row, first, out, n);
}
[[gnu::target("avx2")]] void sampleBytesAvx2(const uint8_t* row, const int32_t* first,
                                             const int32_t* weight, int16_t* out, int n) {
    sampleBody(row, first, weight, out, n);
}
[[gnu::target("avx2")]] void blendSampledAvx2(const int16_t* a, const int16_t* b, int32_t w,
                                              int16_t* out, int n) {
    blendSampledBody(a, b, w, out, n);
}
#endif

struct Kernels {
    void (*toRgb565)(const int16_t*, const int16_t*, const int16_t*, uint8_t*, int, int,
                     const Coefficients&) = toRgb565Plain;
    void (*blendRows)(const uint8_t*, const uint8_t*, int, uint16_t*, int) = blendRowsPlain;
    void (*sample)(const uint16_t*, const int32_t*, const int32_t*, int16_t*, int) = samplePlain;
    void (*pick)(const uint8_t*, const int32_t*, int16_t*, int) = pickPlain;
    void (*sampleBytes)(const uint8_t*, const int32_t*, const int32_t*, int16_t*,
                        int) = sampleBytesPlain;
    void (*blendSampled)(const int16_t*, const int16_t*, int32_t, int16_t*,
                         int) = blendSampledPlain;
};

const Kernels& kernels() {
    static const Kernels chosen = [] {
        Kernels k;
#if defined(__GNUC__) && defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) {
            k.toRgb565 = toRgb565Avx2;
            k.blendRows = blendRowsAvx2;
            k.sample = sampleAvx2;
            k.pick = pickAvx2;
            k.sampleBytes = sampleBytesAvx2;
            k.blendSampled = blendSampledAvx2;
        }
#endif
        return k;
    }();
    return chosen;
}

// Starts bringing `bytes` from p into the cache. The processor's own prefetcher follows a row
// once it is being read but stops at page boundaries, and every output row starts on rows of
// new pages: asking for the first lines of each page the row touches is enough.
// (The empty asm statement keeps the compiler from dropping the loop as one without effects.)
void prefetch(const uint8_t* p, ptrdiff_t bytes) {
    constexpr uintptr_t kPage = 4096, kLine = 64;
    const uintptr_t start = reinterpret_cast<uintptr_t>(p),
                    end = start + static_cast<uintptr_t>(bytes);
    for (uintptr_t at = start; at < end; at = (at & ~(kPage - 1)) + kPage) {
        __builtin_prefetch(reinterpret_cast<const void*>(at));
        if (at + kLine < end)
            __builtin_prefetch(reinterpret_cast<const void*>(at + kLine));
        asm volatile("");
    }
}

// Chroma is sampled once for each pair of output pixels.
int chromaOut(int dstW) {
    return (dstW + 1) / 2;
}

} // namespace

bool PictureScaler::handles(const AVFrame& picture) {
    return (picture.format == AV_PIX_FMT_YUV420P || picture.format == AV_PIX_FMT_YUVJ420P) &&
           picture.width >= 4 && picture.height >= 4;
}

const int16_t* PictureScaler::sampledChroma(SampledRows& rows, const uint8_t* plane,
                                            ptrdiff_t stride, int32_t row) {
    const int slot = row & 1;
    std::vector<int16_t>& samples = rows.samples[slot];
    if (rows.row[slot] != row) {
        samples.resize(chromaX_.first.size());
        kernels().sampleBytes(plane + row * stride, chromaX_.first.data(), chromaX_.weight.data(),
                              samples.data(), static_cast<int>(samples.size()));
        rows.row[slot] = row;
    }
    return samples.data();
}

void PictureScaler::prepare(const Geometry& g) {
    geometry_ = g;
    // n output samples over m source samples, sample centres aligned.
    auto build = [&](Axis& axis, int m, int n) {
        axis.first.resize(static_cast<size_t>(n));
        axis.weight.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            int64_t centre = (2 * int64_t{i} + 1) * m; // in halves of an output step, times n
            int32_t first;
            int32_t weight = 0;
            if (g.sampling == Sampling::Point) {
                first = static_cast<int32_t>(std::min<int64_t>(centre / (2 * n), m - 1));
            } else {
                int64_t at = std::max<int64_t>(centre * 64 / n - 64, 0); // in 128ths
                first = static_cast<int32_t>(at >> 7);
                weight = static_cast<int32_t>(at & 127);
                if (first >= m - 1) { // the same sample, with a neighbour inside the row
                    first = m - 2;
                    weight = 128;
                }
            }
            axis.first[static_cast<size_t>(i)] = first;
            axis.weight[static_cast<size_t>(i)] = weight;
        }
    };
    const int chromaW = (g.srcW + 1) / 2, chromaH = (g.srcH + 1) / 2;
    build(lumaX_, g.srcW, g.dstW);
    build(lumaY_, g.srcH, g.dstH);
    build(chromaX_, chromaW, chromaOut(g.dstW));
    build(chromaY_, chromaH, g.dstH);
    y_.resize(static_cast<size_t>(g.dstW));
    u_.resize(static_cast<size_t>(chromaOut(g.dstW)));
    v_.resize(static_cast<size_t>(chromaOut(g.dstW)));
    rowY_.resize(static_cast<size_t>(g.srcW));
}

void PictureScaler::scale(const AVFrame& src, Sampling sampling, uint8_t* dst, int dstStride,
                          int dstW, int dstH) {
    if (dstW <= 0 || dstH <= 0 || !handles(src))
        return;
    Geometry g{src.width, src.height, dstW, dstH, sampling};
    if (!(g == geometry_))
        prepare(g);
    const Coefficients& k = src.format == AV_PIX_FMT_YUVJ420P ? kFullRange : kLimitedRange;
    const int chromaW = (src.width + 1) / 2, chromaOutW = chromaOut(dstW);
    const ptrdiff_t strideY = src.linesize[0], strideU = src.linesize[1], strideV = src.linesize[2];
    const Kernels& run = kernels();
    sampledU_.row[0] = sampledU_.row[1] = sampledV_.row[0] = sampledV_.row[1] = -1; // a new picture
    // The source rows output row y reads.
    auto fetch = [&](int y) {
        const int32_t ly = lumaY_.first[static_cast<size_t>(y)];
        const int32_t cy = chromaY_.first[static_cast<size_t>(y)];
        const bool two = sampling == Sampling::Bilinear;
        prefetch(src.data[0] + ly * strideY, src.width);
        if (two && lumaY_.weight[static_cast<size_t>(y)])
            prefetch(src.data[0] + (ly + 1) * strideY, src.width);
        prefetch(src.data[1] + cy * strideU, chromaW);
        prefetch(src.data[2] + cy * strideV, chromaW);
        if (two && chromaY_.weight[static_cast<size_t>(y)]) {
            prefetch(src.data[1] + (cy + 1) * strideU, chromaW);
            prefetch(src.data[2] + (cy + 1) * strideV, chromaW);
        }
    };
    fetch(0);
    for (int y = 0; y < dstH; ++y) {
        if (y + 1 < dstH)
            fetch(y + 1); // a row ahead
        const int32_t ly = lumaY_.first[static_cast<size_t>(y)];
        const int32_t cy = chromaY_.first[static_cast<size_t>(y)];
        if (sampling == Sampling::Point) {
            run.pick(src.data[0] + ly * strideY, lumaX_.first.data(), y_.data(), dstW);
            run.pick(src.data[1] + cy * strideU, chromaX_.first.data(), u_.data(), chromaOutW);
            run.pick(src.data[2] + cy * strideV, chromaX_.first.data(), v_.data(), chromaOutW);
        } else {
            const int32_t wy = lumaY_.weight[static_cast<size_t>(y)];
            const int32_t wc = chromaY_.weight[static_cast<size_t>(y)];
            // Luma rows are blended first and sampled across once (few output rows share
            // them); chroma rows are sampled across first and kept, as neighbouring output rows
            // mostly read the same two.
            run.blendRows(src.data[0] + ly * strideY, src.data[0] + (ly + 1) * strideY, wy,
                          rowY_.data(), src.width);
            run.sample(rowY_.data(), lumaX_.first.data(), lumaX_.weight.data(), y_.data(), dstW);
            for (auto [rows, plane, stride, out] :
                 {std::tuple{&sampledU_, src.data[1], strideU, &u_},
                  std::tuple{&sampledV_, src.data[2], strideV, &v_}}) {
                const int16_t* a = sampledChroma(*rows, plane, stride, cy);
                const int16_t* b = sampledChroma(*rows, plane, stride, cy + 1);
                run.blendSampled(a, b, wc, out->data(), chromaOutW);
            }
        }
        run.toRgb565(y_.data(), u_.data(), v_.data(), dst + static_cast<ptrdiff_t>(y) * dstStride,
                     dstW, y, k);
    }
}
