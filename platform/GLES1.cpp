/*
 * Draws textured triangle strips into RGB565 memory on the CPU, behind calls shaped like OpenGL ES
 * 1. The calls work on the context that is current on the calling thread, and a failing call
 * leaves an error code there for glGetError. A draw projects its vertices to pixel positions, cuts
 * them into affine patches and turns each patch into one span per row, which is then filled white,
 * with nearest texels or with bilinear blends. A clear is merely noted on the renderbuffer and
 * carried out by a later draw, read or present. Before drawing, a renderbuffer needs storage and
 * must be attached to the bound framebuffer, and the viewport must be set.
 */
#include "platform/GLES1.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "platform/display/Display.h"

namespace platform::gles {

namespace {

// Not owned: whoever made the context keeps it alive while it is current here.
thread_local Context* current = nullptr;

// Follows the bound framebuffer to its colour renderbuffer. Null means that there is nothing to
// draw on, which callers report as GL_INVALID_FRAMEBUFFER_OPERATION_OES. The pointer refers into a
// std::map, so it holds until that renderbuffer is erased.
Context::Renderbuffer* drawTarget(Context& c) {
    auto fb = c.framebuffers.find(c.boundFramebuffer);
    if (fb == c.framebuffers.end() || fb->second == 0)
        return nullptr;
    auto rb = c.renderbuffers.find(fb->second);
    // The attached name can be stale, since deleting a renderbuffer does not detach it from
    // framebuffers. A renderbuffer without storage has no pixels either.
    if (rb == c.renderbuffers.end() || rb->second.pixels.empty())
        return nullptr;
    return &rb->second;
}

// Serves for pixel positions, texture coordinates and the differences between two of either.
struct Vec {
    float x, y;
};

// Spread 565 so that the three channels blend in one multiply each.
inline uint32_t spread565(uint32_t p) {
    // Blue stays in bits 0–4 and red in bits 11–15, while green moves up to bits 21–26. Each
    // channel then has at least five zero bits above it, room for a product with a weight of up to
    // 32. White, 0xFFFF, becomes 0x07E0F81F.
    return (p | (p << 16)) & 0x07E0F81Fu;
}
inline uint16_t pack565(uint32_t q) {
    // The shift brings green back to bits 5–10, and the cast drops its upper copy. The input must
    // already be masked as blend565 leaves it, or stray bits would land in other channels.
    return static_cast<uint16_t>(q | (q >> 16));
}
// Blends two spread pixels, w5 of 32 parts towards the second.
inline uint32_t blend565(uint32_t q0, uint32_t q1, uint32_t w5) {
    // The weights add up to 32, so a channel grows by at most five bits and cannot run into the
    // next. The mask removes the fractions that the shift pushes into the gaps. Blue 31 against
    // blue 0 with w5 = 8 gives 31·24 = 744, and 744 >> 5 = 23.
    return (q0 * (32 - w5) + q1 * w5) >> 5 & 0x07E0F81Fu;
}

// out[i] = a[i] blended w5 of 32 parts towards b[i], for n RGB565 pixels. Each channel is
// floor((a·(32−w5) + b·w5) / 32), the same as blend565 on spread pixels, computed sixteen pixels
// at a time in 16-bit lanes.
[[gnu::always_inline]] inline void blendRowsBody(const uint16_t* a, const uint16_t* b, uint32_t w5,
                                                 uint16_t* out, int n) {
    using V = uint16_t __attribute__((vector_size(32)));
    constexpr int kLanes = sizeof(V) / sizeof(uint16_t);
    const uint16_t wb = static_cast<uint16_t>(w5), wa = static_cast<uint16_t>(32 - w5);
    int i = 0;
    // Whole groups of sixteen only, so that no load or store passes the end of a row. With n = 20,
    // one group is done here and four pixels are left for the loop below.
    for (; i + kLanes <= n; i += kLanes) {
        V p, q;
        // Copying with memcpy allows a row to start at any pixel, where a direct vector load would
        // need 32-byte alignment.
        std::memcpy(&p, a + i, sizeof p);
        std::memcpy(&q, b + i, sizeof q);
        // Channels are moved down to the low bits before multiplying, so that the sums fit a
        // 16-bit lane: at most 31·32 = 992 for red and blue and 63·32 = 2016 for green.
        V r = (((p >> 11) * wa + (q >> 11) * wb) >> 5) << 11;
        V g = ((((p >> 5) & 63) * wa + ((q >> 5) & 63) * wb) >> 5) << 5;
        V bl = ((p & 31) * wa + (q & 31) * wb) >> 5;
        V o = r | g | bl;
        std::memcpy(out + i, &o, sizeof o);
    }
    // The rounding must match the vector loop, or the last few pixels of a row would differ
    // visibly from the rest.
    for (; i < n; ++i)
        out[i] = pack565(blend565(spread565(a[i]), spread565(b[i]), w5));
}

void blendRowsPlain(const uint16_t* a, const uint16_t* b, uint32_t w5, uint16_t* out, int n) {
    blendRowsBody(a, b, w5, out, n);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same with 256-bit registers, chosen at run time where the processor has them. (Chosen by
// hand rather than by the loader: sanitizer builds cannot run loader-resolved functions.)
[[gnu::target("avx2")]] void blendRowsAvx2(const uint16_t* a, const uint16_t* b, uint32_t w5,
                                           uint16_t* out, int n) {
    // The body is forced inline so that it is compiled here with this function's AVX2 target. A
    // call to a shared copy would run that copy's ordinary instructions.
    blendRowsBody(a, b, w5, out, n);
}
#endif

void blendRows(const uint16_t* a, const uint16_t* b, uint32_t w5, uint16_t* out, int n) {
    using Fn = void (*)(const uint16_t*, const uint16_t*, uint32_t, uint16_t*, int);
    // The choice is made on the first call and kept. Initialisation of a local static is
    // thread-safe, so several threads may draw at once.
    static const Fn chosen = [] {
#if defined(__GNUC__) && defined(__x86_64__)
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2"))
            return static_cast<Fn>(blendRowsAvx2);
#endif
        return static_cast<Fn>(blendRowsPlain);
    }();
    chosen(a, b, w5, out, n);
}

// Writes the 8 × 8 pixels at `in` (rows `inStride` apart) to `out` turned about the diagonal:
// out[k·outStride + j] = in[j·inStride + k]. Three rounds of interleaving halves of rows.
void transpose8(const uint16_t* in, size_t inStride, uint16_t* out, size_t outStride) {
    using V = uint16_t __attribute__((vector_size(16)));
    // Loads eight neighbouring pixels of row j; memcpy again, because the source has no alignment
    // to rely on.
    auto row = [&](size_t j) {
        V v;
        std::memcpy(&v, in + j * inStride, sizeof v);
        return v;
    };
    // In these shuffles the indices 0–7 pick from a and 8–15 from b. For rows 0 and 1 this gives
    // r0[0], r1[0], r0[1], r1[1] and so on up to column 3; pairsHi does the same for columns 4 to
    // 7.
    auto pairsLo = [](V a, V b) { return __builtin_shuffle(a, b, V{0, 8, 1, 9, 2, 10, 3, 11}); };
    auto pairsHi = [](V a, V b) { return __builtin_shuffle(a, b, V{4, 12, 5, 13, 6, 14, 7, 15}); };
    auto foursLo = [](V a, V b) { return __builtin_shuffle(a, b, V{0, 1, 8, 9, 2, 3, 10, 11}); };
    auto foursHi = [](V a, V b) { return __builtin_shuffle(a, b, V{4, 5, 12, 13, 6, 7, 14, 15}); };
    auto store = [&](size_t k, V a, V b) { // column k from the halves of a and b
        // Joins the upper four rows of a column, from a, with the lower four, from b. Each call
        // therefore completes two columns, k and k + 1.
        V lo = __builtin_shuffle(a, b, V{0, 1, 2, 3, 8, 9, 10, 11});
        V hi = __builtin_shuffle(a, b, V{4, 5, 6, 7, 12, 13, 14, 15});
        std::memcpy(out + k * outStride, &lo, sizeof lo);
        std::memcpy(out + (k + 1) * outStride, &hi, sizeof hi);
    };
    const V r0 = row(0), r1 = row(1), r2 = row(2), r3 = row(3);
    const V r4 = row(4), r5 = row(5), r6 = row(6), r7 = row(7);
    const V a0 = pairsLo(r0, r1), a1 = pairsHi(r0, r1), a2 = pairsLo(r2, r3), a3 = pairsHi(r2, r3);
    const V a4 = pairsLo(r4, r5), a5 = pairsHi(r4, r5), a6 = pairsLo(r6, r7), a7 = pairsHi(r6, r7);
    // a0 and a2 hold columns 0–3 of rows 0–3. Taking two lanes from each in turn gives column 0
    // and then column 1 of those four rows; a4 and a6 supply the same for rows 4–7.
    store(0, foursLo(a0, a2), foursLo(a4, a6));
    store(2, foursHi(a0, a2), foursHi(a4, a6));
    store(4, foursLo(a1, a3), foursLo(a5, a7));
    store(6, foursHi(a1, a3), foursHi(a5, a7));
}

// The row of the renderbuffer a patch covers from x0 to x1, with the texel-space coordinates
// of the first pixel's centre.
struct Span {
    // x0 is included and x1 is not. Both are already clipped, and a span holds at least one pixel.
    int y, x0, x1;
    // Measured in texels rather than 0 to 1, and without the half-texel shift that bilinear
    // filtering needs.
    float s, t;
};

// Sets n pixels from p to colour.
void fillPixels(uint16_t* p, size_t n, uint16_t colour) {
    // Black and white (and every colour whose two bytes match) fill as bytes.
    if ((colour & 0xFF) == colour >> 8)
        std::memset(p, colour & 0xFF, n * 2);
    else
        std::fill_n(p, n, colour);
}

// Carries out a pending clear on the whole renderbuffer.
void finishClear(Context::Renderbuffer& rb) {
    if (!rb.clearPending)
        return;
    fillPixels(rb.pixels.data(), rb.pixels.size(), rb.clearWith);
    // The flag has to drop once the pixels are filled, or the next call would wipe out whatever
    // was drawn since.
    rb.clearPending = false;
}

// Carries out a pending clear everywhere but on the spans (one per row, rows rising), which the
// caller is about to draw.
void finishClearAround(Context::Renderbuffer& rb, const std::vector<Span>& spans) {
    if (!rb.clearPending)
        return;
    const size_t w = static_cast<size_t>(rb.width);
    // One forward walk serves all the rows because the spans rise in y. A span out of order would
    // hold the walk up, and the rows after it would be cleared in full.
    auto next = spans.begin();
    for (int y = 0; y < rb.height; ++y) {
        uint16_t* row = rb.pixels.data() + static_cast<size_t>(y) * w;
        if (next != spans.end() && next->y == y) {
            // On a row 320 wide with a span from 100 to 220, pixels 0–99 and 220–319 are cleared.
            // The 120 between keep their old contents, so the caller must write every one of them.
            fillPixels(row, static_cast<size_t>(next->x0), rb.clearWith);
            fillPixels(row + next->x1, w - static_cast<size_t>(next->x1), rb.clearWith);
            ++next;
        } else {
            // With no spans at all, this clears the whole renderbuffer.
            fillPixels(row, w, rb.clearWith);
        }
    }
    rb.clearPending = false;
}

// Bilinear filtering of a quad turned a quarter: along each row the texture column stays the
// same and the rows of the texture advance by the same steps on every row. Filtering is done
// in two passes, each a run of blendRows over contiguous memory: the texture rows are blended
// in the t direction once for every pixel column of the quad, giving for each texture column
// the line of values the quad's rows need (stored column by column, transposed in small
// blocks); each row of the quad then blends two neighbouring columns of that. The result
// differs from the pixel-by-pixel path only in rounding.
void fillQuarterTurned(Context::Renderbuffer& rb, const Context::Texture& tex,
                       const std::vector<Span>& spans, int32_t ft, int32_t dft) {
    const int tw = tex.width, th = tex.height;
    // Needs at least one span, and the same x0 and x1 in all of them; fillPatch checks both before
    // calling.
    const int x0 = spans.front().x0, n = spans.front().x1 - x0;
    // Turns a position in 1/256 texel into a texture column, k = 1 being the right-hand neighbour.
    // Beyond an edge both neighbours clamp to the same column, so the blend weight no longer
    // matters.
    auto column = [&](int32_t fs, int k) { return std::clamp((fs >> 8) + k, 0, tw - 1); };
    // Finds the range of texture columns that the rows touch, so that the first pass blends those
    // and no others. The starting values are replaced by the first span.
    int smin = tw, smax = 0;
    for (const Span& sp : spans) {
        int32_t fs = static_cast<int32_t>((sp.s - 0.5f) * 256);
        smin = std::min(smin, column(fs, 0));
        smax = std::max(smax, column(fs, 1));
    }
    const int m = smax - smin + 1;
    // Kept between calls to save allocating for every quad. Old contents do no harm, since the
    // entries read below are written first.
    thread_local std::vector<uint16_t> block, lines;
    constexpr int kBlock = 8;
    // block holds up to eight blended texture rows of m texels. lines holds the same values
    // turned: n pixels in a run for each of the m texture columns.
    block.resize(static_cast<size_t>(kBlock) * m);
    lines.resize(static_cast<size_t>(m) * n);
    const uint16_t* texels = tex.texels.data();
    for (int i0 = 0; i0 < n; i0 += kBlock) {
        const int count = std::min(kBlock, n - i0);
        for (int j = 0; j < count; ++j) {
            // In whole numbers this equals adding dft once per pixel, so the t positions are those
            // of the pixel-by-pixel path.
            int32_t f = ft + (i0 + j) * dft;
            int ty0 = std::clamp(f >> 8, 0, th - 1), ty1 = std::clamp((f >> 8) + 1, 0, th - 1);
            // The upper bits choose the texture row and the top five bits of the fraction the
            // weight. For f = 416, that is row 1 and its successor, with fraction 160 and weight
            // 160 >> 3 = 20 of 32.
            blendRows(texels + static_cast<size_t>(ty0) * tw + smin,
                      texels + static_cast<size_t>(ty1) * tw + smin,
                      static_cast<uint32_t>(f & 255) >> 3,
                      block.data() + static_cast<size_t>(j) * m, m);
        }
        int sIndex = 0;
        // transpose8 reads eight full rows, so a shorter last block must not use it. With n = 20,
        // the blocks at 0 and 8 qualify and the one at 16, with four rows, does not.
        if (count == kBlock)
            for (; sIndex + kBlock <= m; sIndex += kBlock)
                transpose8(block.data() + sIndex, static_cast<size_t>(m),
                           lines.data() + static_cast<size_t>(sIndex) * n + i0,
                           static_cast<size_t>(n));
        // Copies what the 8 × 8 blocks left over: the last m % 8 columns, or all of them when the
        // block is short.
        for (; sIndex < m; ++sIndex) {
            uint16_t* line = lines.data() + static_cast<size_t>(sIndex) * n + i0;
            for (int j = 0; j < count; ++j)
                line[j] = block[static_cast<size_t>(j) * m + sIndex];
        }
    }
    for (const Span& sp : spans) {
        int32_t fs = static_cast<int32_t>((sp.s - 0.5f) * 256);
        // fs is computed exactly as in the search for smin and smax, which keeps both column
        // indices inside lines.
        blendRows(lines.data() + static_cast<size_t>(column(fs, 0) - smin) * n,
                  lines.data() + static_cast<size_t>(column(fs, 1) - smin) * n,
                  static_cast<uint32_t>(fs & 255) >> 3,
                  rb.pixels.data() + static_cast<size_t>(sp.y) * rb.width + x0, n);
    }
}

// Fills the pixels of one affine patch P = p0 + u·e1 + v·e2 (a triangle when `triangle`,
// else the whole parallelogram), sampling the texture at t0 + u·f1 + v·f2. Works row by row:
// on each row u and v are linear in x, so the covered span is found by solving, and the
// texture coordinates advance by a constant step along it.
void fillPatch(Context::Renderbuffer& rb, const Context::Texture* tex, const int clip[4], Vec p0,
               Vec e1, Vec e2, Vec t0, Vec f1, Vec f2, bool triangle) {
    // The signed area of the parallelogram. Its sign depends on the winding, and the solution
    // below works for either.
    float det = e1.x * e2.y - e1.y * e2.x;
    // A patch without area covers no pixels and would divide by zero. The pending clear still has
    // to reach the whole renderbuffer, as there are no spans to leave out.
    if (std::fabs(det) < 1e-12f)
        return finishClear(rb);
    // u = a·(x−p0.x) + b·(y−p0.y), v = c·(x−p0.x) + d·(y−p0.y)
    float a = e2.y / det, b = -e2.x / det, c = -e1.y / det, d = e1.x / det;
    // The fourth corner lies outside a triangle. It can add rows to the loop, but those yield no
    // span.
    float ys[4] = {p0.y, p0.y + e1.y, p0.y + e2.y, p0.y + e1.y + e2.y};
    float ymin = *std::min_element(ys, ys + 4), ymax = *std::max_element(ys, ys + 4);
    // A row counts when its centre lies from ymin up to, but not including, ymax. From 10.5 to
    // 20.5 these are rows 10 to 19, so two patches meeting at 20.5 do not both draw row 20.
    int y0 = std::max(clip[1], static_cast<int>(std::ceil(ymin - 0.5f)));
    int y1 = std::min(clip[3], static_cast<int>(std::ceil(ymax - 0.5f)));
    const int tw = tex ? tex->width : 0, th = tex ? tex->height : 0;
    thread_local std::vector<Span> spans;
    spans.clear();
    for (int y = y0; y < y1; ++y) {
        float py = static_cast<float>(y) + 0.5f - p0.y;
        float u0 = b * py, v0 = d * py; // at x = p0.x
        // Interval of x − p0.x where every constraint holds.
        float lo = -1e30f, hi = 1e30f;
        auto keepAtLeast = [&](float k, float m, float bound) { // k·X + m >= bound
            if (std::fabs(k) < 1e-12f) {
                // The constraint does not depend on X here, so the row either passes it whole or
                // is ruled out by an impossible upper end. The small allowance keeps rounding from
                // losing rows right on an edge.
                if (m < bound - 1e-6f)
                    hi = -1e30f;
            } else if (k > 0) {
                // Dividing by a positive k gives a lower limit for X; by a negative one the
                // comparison flips and gives an upper limit.
                lo = std::max(lo, (bound - m) / k);
            } else {
                hi = std::min(hi, (bound - m) / k);
            }
        };
        // u >= 0 and v >= 0 hold for both shapes. A triangle adds u + v <= 1, a parallelogram u <=
        // 1 and v <= 1, written with the signs reversed to fit the helper.
        keepAtLeast(a, u0, 0);
        keepAtLeast(c, v0, 0);
        if (triangle) {
            keepAtLeast(-(a + c), -(u0 + v0), -1);
        } else {
            keepAtLeast(-a, -u0, -1);
            keepAtLeast(-c, -v0, -1);
        }
        if (lo > hi)
            continue;
        // Takes the pixels whose centres lie in the interval, both ends included. Limits of 10.5
        // and 20.5 give x0 = 10 and x1 = 21, so column 20 is the last one drawn.
        int x0 = std::max(clip[0], static_cast<int>(std::ceil(lo + p0.x - 0.5f)));
        int x1 = std::min(clip[2], static_cast<int>(std::floor(hi + p0.x - 0.5f)) + 1);
        // Dropping empty spans here keeps the promise that finishClearAround and the fill loops
        // rely on.
        if (x0 >= x1)
            continue;
        // Measured from p0.x to the centre of the first pixel, because a and c expect distances
        // from p0. Starting after clipping means that a cut-off left part needs no stepping over.
        float px = static_cast<float>(x0) + 0.5f - p0.x;
        float u = a * px + u0, v = c * px + v0;
        spans.push_back(
            {y, x0, x1, (t0.x + u * f1.x + v * f2.x) * tw, (t0.y + u * f1.y + v * f2.y) * th});
    }
    // Must come before any drawing, and also when there are no spans, since a glClear may be
    // waiting.
    finishClearAround(rb, spans);
    if (spans.empty())
        return;
    auto row = [&](const Span& sp) {
        return rb.pixels.data() + static_cast<size_t>(sp.y) * rb.width;
    };
    // Without a texture the patch is white, GL's initial current colour.
    if (!tex || tex->texels.empty()) {
        for (const Span& sp : spans)
            std::fill(row(sp) + sp.x0, row(sp) + sp.x1, uint16_t(0xFFFF));
        return;
    }
    // Texel-space steps per pixel along a row.
    const float ds = (a * f1.x + c * f2.x) * tw, dt = (a * f1.y + c * f2.y) * th;
    const uint16_t* texels = tex->texels.data();
    // The magnification filter decides here whether the texture is enlarged or shrunk.
    if (tex->magFilter != GL_LINEAR) {
        for (const Span& sp : spans) {
            uint16_t* out = row(sp);
            float s = sp.s, t = sp.t;
            for (int x = sp.x0; x < sp.x1; ++x, s += ds, t += dt) {
                // The cast drops the fraction, so s = 3.7 reads texel 3. Clamping repeats the edge
                // texels for coordinates outside the texture.
                int sx = std::clamp(static_cast<int>(s), 0, tw - 1);
                int ty = std::clamp(static_cast<int>(t), 0, th - 1);
                out[x] = texels[ty * tw + sx];
            }
        }
        return;
    }
    // Bilinear in 8-bit fixed point, edges clamped.
    auto fixed = [](float v) { return static_cast<int32_t>(v * 256); };
    const int32_t dfs = fixed(ds), dft = fixed(dt);
    // Texel centres lie at halves. After the shift, s = 3.5 becomes exactly 3.0, so that the texel
    // is taken unblended.
    const int32_t ft0 = fixed(spans.front().t - 0.5f);
    // The fast path needs a texture column that stays put along a row (a step under 1/256 texel
    // counts as none) and rows that agree in both ends and in their starting t. A slanted edge or
    // a clipped triangle fails this and takes the loop below.
    bool turned = dfs == 0 && std::all_of(spans.begin(), spans.end(), [&](const Span& sp) {
                      return sp.x0 == spans.front().x0 && sp.x1 == spans.front().x1 &&
                             fixed(sp.t - 0.5f) == ft0;
                  });
    if (turned)
        return fillQuarterTurned(rb, *tex, spans, ft0, dft);
    for (const Span& sp : spans) {
        uint16_t* out = row(sp);
        int32_t fs = fixed(sp.s - 0.5f), ft = fixed(sp.t - 0.5f);
        for (int x = sp.x0; x < sp.x1; ++x, fs += dfs, ft += dft) {
            // The shift rounds down for negative values too: fs = -64 gives column -1 and fraction
            // 192. Both neighbours then clamp to column 0.
            int sx = fs >> 8, ty = ft >> 8;
            int wx = fs & 255, wy = ft & 255;
            // Each neighbour is clamped by itself. At the right-hand edge both become tw - 1, and
            // the texel blends with itself.
            int sx0 = std::clamp(sx, 0, tw - 1), sx1 = std::clamp(sx + 1, 0, tw - 1);
            int ty0 = std::clamp(ty, 0, th - 1), ty1 = std::clamp(ty + 1, 0, th - 1);
            uint32_t p00 = texels[ty0 * tw + sx0], p01 = texels[ty0 * tw + sx1];
            uint32_t p10 = texels[ty1 * tw + sx0], p11 = texels[ty1 * tw + sx1];
            // blend565 has room for five-bit weights, so the lowest three bits of the fraction are
            // dropped; 200 becomes 25 of 32.
            uint32_t w5x = static_cast<uint32_t>(wx) >> 3, w5y = static_cast<uint32_t>(wy) >> 3;
            // Blends along s in both texture rows and then the two results along t. The values
            // stay spread until the end, which saves packing them in between.
            uint32_t top = blend565(spread565(p00), spread565(p01), w5x);
            uint32_t bot = blend565(spread565(p10), spread565(p11), w5x);
            out[x] = pack565(blend565(top, bot, w5y));
        }
    }
}

Vec project(const Context& c, const GLfloat* v) {
    float nx = c.projection[0] * v[0] + c.projection[2];
    float ny = c.projection[1] * v[1] + c.projection[3];
    return {static_cast<float>(c.viewport[0]) + (nx + 1) * 0.5f * static_cast<float>(c.viewport[2]),
            static_cast<float>(c.viewport[1]) +
                (ny + 1) * 0.5f * static_cast<float>(c.viewport[3])};
}

// Without a current context the call is skipped, and no error can be stored; glGetError answers
// for that case itself.
template <class F> void withContext(F f) {
    if (current)
        f(*current);
}

} // namespace

Context::Context() = default;
Context::~Context() {
    // Otherwise later calls on this thread would reach a destroyed context.
    if (current == this)
        current = nullptr;
}

bool Context::setCurrentContext(Context* context) {
    current = context;
    return true;
}

Context* Context::currentContext() {
    return current;
}

// A refusal returns false, leaves earlier storage as it was and sets no GL error. The renderbuffer
// must be bound first, and the limit of 8192 a side keeps the pixels within 128 MiB.
bool Context::renderbufferStorageFromDisplay(GLenum target, std::shared_ptr<Display> display,
                                             int width, int height, bool turned) {
    auto rb = renderbuffers.find(boundRenderbuffer);
    if (target != GL_RENDERBUFFER_OES || rb == renderbuffers.end() || !display || width <= 0 ||
        height <= 0 || width > 8192 || height > 8192)
        return false;
    rb->second.width = width;
    rb->second.height = height;
    rb->second.pixels.assign(static_cast<size_t>(width) * height, 0);
    // A clear that was still waiting belonged to the old pixels; the new ones start at zero.
    rb->second.clearPending = false;
    rb->second.display = std::move(display);
    rb->second.turned = turned;
    return true;
}

// Works on the bound renderbuffer, not on the one attached to the bound framebuffer. A pending
// clear is carried out first, so that a clear with no draw after it still shows.
bool Context::presentRenderbuffer(GLenum target) {
    auto rb = renderbuffers.find(boundRenderbuffer);
    if (target != GL_RENDERBUFFER_OES || rb == renderbuffers.end() || !rb->second.display)
        return false;
    // The display takes the pixels over; as after a present on a phone, the renderbuffer's
    // contents are then undefined (here: an earlier picture) until it is drawn again.
    finishClear(rb->second);
    return rb->second.display->present(rb->second.pixels, rb->second.width, rb->second.height,
                                       rb->second.turned);
}

// Reading resets the error. As setError keeps the first code and ignores later ones, the answer is
// the earliest failure since the last read.
GLenum glGetError() {
    if (!current)
        return GL_INVALID_OPERATION;
    GLenum e = current->error;
    current->error = GL_NO_ERROR;
    return e;
}

namespace {
// One counter serves renderbuffers, framebuffers and textures. In a new context, two textures get
// 1 and 2 and a framebuffer after them gets 3. Zero is never handed out, as it stands for "none".
void genNames(GLsizei n, GLuint* names, const std::function<void(GLuint)>& make) {
    withContext([&](Context& c) {
        if (n < 0 || !names)
            return c.setError(GL_INVALID_VALUE);
        for (GLsizei i = 0; i < n; ++i) {
            names[i] = c.nextName++;
            make(names[i]);
        }
    });
}
} // namespace

void glGenRenderbuffersOES(GLsizei n, GLuint* names) {
    // The subscript alone inserts an empty renderbuffer, which the lookup in glBindRenderbufferOES
    // needs to find.
    genNames(n, names, [](GLuint name) { current->renderbuffers[name]; });
}

void glBindRenderbufferOES(GLenum target, GLuint name) {
    withContext([&](Context& c) {
        if (target != GL_RENDERBUFFER_OES)
            return c.setError(GL_INVALID_ENUM);
        // Names must come from glGenRenderbuffersOES, unlike texture names, which binding creates.
        // Zero unbinds.
        if (name && !c.renderbuffers.count(name))
            return c.setError(GL_INVALID_OPERATION);
        c.boundRenderbuffer = name;
    });
}

// Unknown names and a null list are passed over without an error. A deleted renderbuffer lets go
// of its share of the display, and a framebuffer still naming it has no draw target from then on.
void glDeleteRenderbuffersOES(GLsizei n, const GLuint* names) {
    withContext([&](Context& c) {
        for (GLsizei i = 0; names && i < n; ++i) {
            c.renderbuffers.erase(names[i]);
            if (c.boundRenderbuffer == names[i])
                c.boundRenderbuffer = 0;
        }
    });
}

void glGenFramebuffersOES(GLsizei n, GLuint* names) {
    genNames(n, names, [](GLuint name) { current->framebuffers[name] = 0; });
}

void glBindFramebufferOES(GLenum target, GLuint name) {
    withContext([&](Context& c) {
        if (target != GL_FRAMEBUFFER_OES)
            return c.setError(GL_INVALID_ENUM);
        if (name && !c.framebuffers.count(name))
            return c.setError(GL_INVALID_OPERATION);
        c.boundFramebuffer = name;
    });
}

// Removes the framebuffer alone; the renderbuffer attached to it lives on.
void glDeleteFramebuffersOES(GLsizei n, const GLuint* names) {
    withContext([&](Context& c) {
        for (GLsizei i = 0; names && i < n; ++i) {
            c.framebuffers.erase(names[i]);
            if (c.boundFramebuffer == names[i])
                c.boundFramebuffer = 0;
        }
    });
}

void glFramebufferRenderbufferOES(GLenum target, GLenum attachment, GLenum rbTarget,
                                  GLuint renderbuffer) {
    withContext([&](Context& c) {
        if (target != GL_FRAMEBUFFER_OES || attachment != GL_COLOR_ATTACHMENT0_OES ||
            rbTarget != GL_RENDERBUFFER_OES)
            return c.setError(GL_INVALID_ENUM);
        // Without the test for zero, the subscript below would create an entry for framebuffer 0,
        // and drawing with nothing bound would find a target. A renderbuffer of 0 detaches.
        if (c.boundFramebuffer == 0 || (renderbuffer && !c.renderbuffers.count(renderbuffer)))
            return c.setError(GL_INVALID_OPERATION);
        c.framebuffers[c.boundFramebuffer] = renderbuffer;
    });
}

// Reports the size given with the storage, or 0 before that. On an error *value is left untouched.
void glGetRenderbufferParameterivOES(GLenum target, GLenum pname, GLint* value) {
    withContext([&](Context& c) {
        auto rb = c.renderbuffers.find(c.boundRenderbuffer);
        if (target != GL_RENDERBUFFER_OES || !value)
            return c.setError(GL_INVALID_ENUM);
        if (rb == c.renderbuffers.end())
            return c.setError(GL_INVALID_OPERATION);
        if (pname == GL_RENDERBUFFER_WIDTH_OES)
            *value = rb->second.width;
        else if (pname == GL_RENDERBUFFER_HEIGHT_OES)
            *value = rb->second.height;
        else
            c.setError(GL_INVALID_ENUM);
    });
}

void glViewport(GLint x, GLint y, GLsizei width, GLsizei height) {
    withContext([&](Context& c) {
        if (width < 0 || height < 0)
            return c.setError(GL_INVALID_VALUE);
        // The viewport both scales the vertices and clips the drawing. It starts with no size, so
        // draws leave no pixels until it is set.
        c.viewport[0] = x, c.viewport[1] = y, c.viewport[2] = width, c.viewport[3] = height;
    });
}

void glScissor(GLint x, GLint y, GLsizei width, GLsizei height) {
    withContext([&](Context& c) {
        if (width < 0 || height < 0)
            return c.setError(GL_INVALID_VALUE);
        c.scissor[0] = x, c.scissor[1] = y, c.scissor[2] = width, c.scissor[3] = height;
    });
}

void glGenTextures(GLsizei n, GLuint* names) {
    genNames(n, names, [](GLuint name) { current->textures[name]; });
}

void glBindTexture(GLenum target, GLuint name) {
    withContext([&](Context& c) {
        if (target != GL_TEXTURE_2D)
            return c.setError(GL_INVALID_ENUM);
        if (name)
            c.textures[name]; // binding an unused name creates it, as in GL
        c.boundTexture = name;
    });
}

// If the bound texture goes, nothing is bound afterwards, and textured draws come out white.
void glDeleteTextures(GLsizei n, const GLuint* names) {
    withContext([&](Context& c) {
        for (GLsizei i = 0; names && i < n; ++i) {
            c.textures.erase(names[i]);
            if (c.boundTexture == names[i])
                c.boundTexture = 0;
        }
    });
}

void glTexParameteri(GLenum target, GLenum pname, GLint value) {
    withContext([&](Context& c) {
        auto t = c.textures.find(c.boundTexture);
        if (target != GL_TEXTURE_2D ||
            (pname != GL_TEXTURE_MIN_FILTER && pname != GL_TEXTURE_MAG_FILTER) ||
            (value != static_cast<GLint>(GL_NEAREST) && value != static_cast<GLint>(GL_LINEAR)))
            return c.setError(GL_INVALID_ENUM);
        // Texture 0 has no object here, so a texture must be bound before its filters can be set.
        if (t == c.textures.end())
            return c.setError(GL_INVALID_OPERATION);
        (pname == GL_TEXTURE_MIN_FILTER ? t->second.minFilter : t->second.magFilter) =
            static_cast<GLenum>(value);
    });
}

// Texturing also needs the texture-coordinate array, its pointer and a texture with texels;
// without any one of these, draws are white.
void glEnable(GLenum cap) {
    withContext([&](Context& c) {
        if (cap == GL_TEXTURE_2D)
            c.texturing = true;
        else if (cap == GL_DITHER)
            c.dither = true;
        else
            c.setError(GL_INVALID_ENUM);
    });
}

void glDisable(GLenum cap) {
    withContext([&](Context& c) {
        if (cap == GL_TEXTURE_2D)
            c.texturing = false;
        else if (cap == GL_DITHER)
            c.dither = false;
        else
            c.setError(GL_INVALID_ENUM);
    });
}

void glMatrixMode(GLenum mode) {
    withContext([&](Context& c) {
        if (mode != GL_PROJECTION && mode != GL_MODELVIEW)
            return c.setError(GL_INVALID_ENUM);
        c.matrixMode = mode;
    });
}

// Replaces the projection rather than multiplying it, so calls do not add up. The context starts
// in GL_MODELVIEW mode, so glMatrixMode(GL_PROJECTION) has to come first. The depth range is
// checked but has no further effect.
void glOrthof(GLfloat left, GLfloat right, GLfloat bottom, GLfloat top, GLfloat zNear,
              GLfloat zFar) {
    withContext([&](Context& c) {
        if (left == right || bottom == top || zNear == zFar)
            return c.setError(GL_INVALID_VALUE);
        // Only the projection matrix is ever set; the model-view stays the identity.
        if (c.matrixMode != GL_PROJECTION)
            return c.setError(GL_INVALID_OPERATION);
        // Maps left to -1 and right to 1. From 0 to 320, the scale is 0.00625 and the offset -1,
        // so 160 lands on 0.
        c.projection[0] = 2 / (right - left);
        c.projection[1] = 2 / (top - bottom);
        c.projection[2] = -(right + left) / (right - left);
        c.projection[3] = -(top + bottom) / (top - bottom);
    });
}

void glEnableClientState(GLenum array) {
    withContext([&](Context& c) {
        if (array == GL_VERTEX_ARRAY)
            c.vertexArray = true;
        else if (array == GL_TEXTURE_COORD_ARRAY)
            c.texCoordArray = true;
        else
            c.setError(GL_INVALID_ENUM);
    });
}

// Replacing is the one mode accepted, which fits fillPatch: it writes texels without mixing in a
// colour.
void glTexEnvi(GLenum target, GLenum pname, GLint value) {
    withContext([&](Context& c) {
        if (target != GL_TEXTURE_ENV || pname != GL_TEXTURE_ENV_MODE ||
            value != static_cast<GLint>(GL_REPLACE))
            return c.setError(GL_INVALID_ENUM);
        c.texEnvMode = GL_REPLACE;
    });
}

void glTexImage2D(GLenum target, GLint level, GLint internalFormat, GLsizei width, GLsizei height,
                  GLint border, GLenum format, GLenum type, const void* pixels) {
    withContext([&](Context& c) {
        if (target != GL_TEXTURE_2D || format != GL_RGB || type != GL_UNSIGNED_SHORT_5_6_5 ||
            internalFormat != static_cast<GLint>(GL_RGB))
            return c.setError(type == GL_UNSIGNED_SHORT_5_6_5 && format != GL_RGB
                                  ? GL_INVALID_OPERATION
                                  : GL_INVALID_ENUM);
        // ES 1 textures are powers of two, at most 2048 here.
        auto pow2 = [](GLsizei v) { return v > 0 && v <= 2048 && (v & (v - 1)) == 0; };
        // A power of two shares no bit with the number below it: 64 & 63 is 0, but 96 & 95 is 64.
        // Zero would pass that test, hence v > 0.
        if (level != 0 || border != 0 || !pow2(width) || !pow2(height))
            return c.setError(GL_INVALID_VALUE);
        auto t = c.textures.find(c.boundTexture);
        if (t == c.textures.end())
            return c.setError(GL_INVALID_OPERATION);
        t->second.width = width;
        t->second.height = height;
        // The source is read as rows with no padding between them, 524288 bytes for 512 × 512. It
        // is copied, so the caller may reuse its buffer at once; a null pointer gives black
        // texels.
        size_t count = static_cast<size_t>(width) * height;
        t->second.texels.resize(count);
        if (pixels)
            std::memcpy(t->second.texels.data(), pixels, count * 2);
        else
            std::fill(t->second.texels.begin(), t->second.texels.end(), 0);
    });
}

void glClear(GLbitfield mask) {
    withContext([&](Context& c) {
        if (mask & ~GL_COLOR_BUFFER_BIT)
            return c.setError(GL_INVALID_VALUE);
        Context::Renderbuffer* rb = drawTarget(c);
        if (!rb)
            return c.setError(GL_INVALID_FRAMEBUFFER_OPERATION_OES);
        // Nothing is written yet, so a quad covering the whole picture saves the fill altogether.
        // A second clear before any draw just replaces the colour.
        rb->clearPending = true;
        rb->clearWith = c.clearColor;
    });
}

void glVertexPointer(GLint size, GLenum type, GLsizei stride, const GLfloat* pointer) {
    withContext([&](Context& c) {
        if (type != GL_FLOAT)
            return c.setError(GL_INVALID_ENUM);
        if (size != 2 || stride != 0)
            return c.setError(GL_INVALID_VALUE);
        // Keeps the address, not the values. The array must still be there at glDrawArrays, which
        // reads whatever it holds by then.
        c.vertices = pointer;
        c.vertexSize = size;
    });
}

void glTexCoordPointer(GLint size, GLenum type, GLsizei stride, const GLfloat* pointer) {
    withContext([&](Context& c) {
        if (type != GL_FLOAT)
            return c.setError(GL_INVALID_ENUM);
        if (size != 2 || stride != 0)
            return c.setError(GL_INVALID_VALUE);
        // Read at draw time, like the vertex array, and with the same index.
        c.texCoords = pointer;
        c.texCoordSize = size;
    });
}

void glDrawArrays(GLenum mode, GLint first, GLsizei count) {
    withContext([&](Context& c) {
        if (mode != GL_TRIANGLE_STRIP)
            return c.setError(GL_INVALID_ENUM);
        if (first < 0 || count < 0)
            return c.setError(GL_INVALID_VALUE);
        Context::Renderbuffer* rb = drawTarget(c);
        if (!rb)
            return c.setError(GL_INVALID_FRAMEBUFFER_OPERATION_OES);
        // Too few vertices or no array is not an error; nothing is drawn, and a pending clear goes
        // on waiting.
        if (!c.vertexArray || !c.vertices || count < 3)
            return;
        const Context::Texture* tex = nullptr;
        if (c.texturing && c.texCoordArray && c.texCoords) {
            auto t = c.textures.find(c.boundTexture);
            if (t != c.textures.end() && !t->second.texels.empty())
                tex = &t->second;
        }
        // The part of the viewport inside the renderbuffer, right and upper ends excluded. A
        // viewport at -10 and 100 wide on 80 pixels gives 0 to 80.
        int clip[4] = {std::max(0, c.viewport[0]), std::max(0, c.viewport[1]),
                       std::min(rb->width, c.viewport[0] + c.viewport[2]),
                       std::min(rb->height, c.viewport[1] + c.viewport[3])};
        auto vert = [&](int i) { return project(c, c.vertices + 2 * (first + i)); };
        auto texc = [&](int i) -> Vec {
            if (!c.texCoords)
                return {0, 0};
            return {c.texCoords[2 * (first + i)], c.texCoords[2 * (first + i) + 1]};
        };
        auto sub = [](Vec p, Vec q) { return Vec{p.x - q.x, p.y - q.y}; };
        // Four vertices forming a parallelogram (the usual quad) are filled in one go, so
        // the shared edge is not visited twice.
        if (count == 4) {
            Vec p[4] = {vert(0), vert(1), vert(2), vert(3)};
            Vec t[4] = {texc(0), texc(1), texc(2), texc(3)};
            // In a strip, vertices 1 and 2 are the neighbours of vertex 0, and vertex 3 lies
            // opposite. From (0, 0), (100, 0) and (0, 50), the fourth must be (100, 50).
            Vec far{p[1].x + p[2].x - p[0].x, p[1].y + p[2].y - p[0].y};
            Vec farT{t[1].x + t[2].x - t[0].x, t[1].y + t[2].y - t[0].y};
            // The texture coordinates have to form a parallelogram as well, since a single affine
            // mapping must serve both halves. The tolerances absorb float rounding.
            if (std::fabs(far.x - p[3].x) < 1e-3f && std::fabs(far.y - p[3].y) < 1e-3f &&
                std::fabs(farT.x - t[3].x) < 1e-5f && std::fabs(farT.y - t[3].y) < 1e-5f) {
                fillPatch(*rb, tex, clip, p[0], sub(p[1], p[0]), sub(p[2], p[0]), t[0],
                          sub(t[1], t[0]), sub(t[2], t[0]), false);
                return;
            }
        }
        // Each vertex from the third on makes a triangle with the two before it, so five give
        // three. The first patch completes a pending clear around itself; the later ones find none
        // and draw over what is there.
        for (GLsizei i = 0; i + 2 < count; ++i) {
            Vec a = vert(i), b = vert(i + 1), d = vert(i + 2);
            Vec ta = texc(i), tb = texc(i + 1), td = texc(i + 2);
            fillPatch(*rb, tex, clip, a, sub(b, a), sub(d, a), ta, sub(tb, ta), sub(td, ta), true);
        }
    });
}

void glPixelStorei(GLenum pname, GLint value) {
    withContext([&](Context& c) {
        if (pname != GL_PACK_ALIGNMENT)
            return c.setError(GL_INVALID_ENUM);
        // These are the alignments GL permits; as none is zero, glReadPixels can divide by the
        // value.
        if (value != 1 && value != 2 && value != 4 && value != 8)
            return c.setError(GL_INVALID_VALUE);
        c.packAlignment = value;
    });
}

void glReadPixels(GLint x, GLint y, GLsizei width, GLsizei height, GLenum format, GLenum type,
                  void* pixels) {
    withContext([&](Context& c) {
        if (format != GL_RGBA || type != GL_UNSIGNED_BYTE)
            return c.setError(GL_INVALID_ENUM);
        if (width < 0 || height < 0)
            return c.setError(GL_INVALID_VALUE);
        Context::Renderbuffer* rb = drawTarget(c);
        if (!rb)
            return c.setError(GL_INVALID_FRAMEBUFFER_OPERATION_OES);
        // Without this, a clear with no draw after it would be read back as the old picture.
        finishClear(*rb);
        auto* out = static_cast<uint8_t*>(pixels);
        size_t rowBytes = static_cast<size_t>(width) * 4;
        // Rounds a row up to the pack alignment: three pixels take 12 bytes, and an alignment of 8
        // makes that 16. The padding bytes are not written.
        size_t stride = (rowBytes + c.packAlignment - 1) / c.packAlignment * c.packAlignment;
        for (GLsizei row = 0; row < height; ++row) {
            uint8_t* o = out + stride * row;
            for (GLsizei col = 0; col < width; ++col, o += 4) {
                int sx = x + col, sy = y + row;
                // Positions outside the renderbuffer read as opaque black. Row 0 of the output is
                // the lowest row asked for.
                uint16_t p = 0;
                if (sx >= 0 && sy >= 0 && sx < rb->width && sy < rb->height)
                    p = rb->pixels[static_cast<size_t>(sy) * rb->width + sx];
                // Stretches a channel to 0–255 so that full stays full: 31 gives 255, and 16 gives
                // 4080 / 31, rounded down to 131.
                o[0] = static_cast<uint8_t>(((p >> 11) & 31) * 255 / 31);
                o[1] = static_cast<uint8_t>(((p >> 5) & 63) * 255 / 63);
                o[2] = static_cast<uint8_t>((p & 31) * 255 / 31);
                o[3] = 255;
            }
        }
    });
}

} // namespace platform::gles
