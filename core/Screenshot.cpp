/*
 * Paints a tree of views into an RGBA byte buffer, shrinks or enlarges pictures by averaging, and
 * makes up random names. renderView sizes and clears the buffer, paints the root at the corner and
 * passes visible subviews to drawTree, which recurses with an accumulated position and alpha. Both
 * paint through fillRect and drawImage, which clip to the picture and leave each pixel to blend.
 * Later paint covers earlier paint, so the order of the calls decides what ends up in front.
 */
#include "core/Screenshot.h"

#include <algorithm>
#include <cmath>

#include "platform/ui/Controls.h"

namespace kestrel {

using platform::ui::Color;
using platform::ui::Image;
using platform::ui::View;

namespace {

// Rounds to the nearest pixel and turns negatives into 0, so an edge at -3.2 lies on the picture's
// border.
int pixels(double v) {
    return std::max(0, static_cast<int>(std::lround(v)));
}

// Does no bounds check, so callers must clip x and y first. Colours and alpha are expected in
// 0..1. On a cleared pixel, red 1.0 at alpha 0.5 stores 128 in both the red and the alpha byte.
void blend(Image& img, int x, int y, float r, float g, float b, float a) {
    unsigned char* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
    auto mix = [a](unsigned char dst, float src) {
        return static_cast<unsigned char>(std::lround(src * 255.0f * a + dst * (1.0f - a)));
    };
    p[0] = mix(p[0], r);
    p[1] = mix(p[1], g);
    p[2] = mix(p[2], b);
    p[3] = static_cast<unsigned char>(std::lround(255.0f * a + p[3] * (1.0f - a)));
}

void fillRect(Image& img, double x0, double y0, double w, double h, Color c, double alpha) {
    float a = static_cast<float>(c.alpha * alpha);
    if (a <= 0)
        return;
    // The two edges are rounded, not the width, so neighbours sharing an edge at 10.6 both use
    // column 11 and leave no gap or overlap. A rectangle wholly outside gives an empty loop.
    int xa = std::clamp(pixels(x0), 0, img.width), ya = std::clamp(pixels(y0), 0, img.height);
    int xb = std::clamp(pixels(x0 + w), 0, img.width),
        yb = std::clamp(pixels(y0 + h), 0, img.height);
    for (int y = ya; y < yb; ++y)
        for (int x = xa; x < xb; ++x)
            blend(img, x, y, c.red, c.green, c.blue, a);
}

// Stretches the source over the rectangle, taking the nearest source pixel without smoothing. The
// early return also keeps w and h from being zero divisors.
void drawImage(Image& img, double x0, double y0, double w, double h, const Image& src,
               double alpha) {
    if (src.width <= 0 || src.height <= 0 || w <= 0 || h <= 0)
        return;
    int xa = std::clamp(pixels(x0), 0, img.width), ya = std::clamp(pixels(y0), 0, img.height);
    int xb = std::clamp(pixels(x0 + w), 0, img.width),
        yb = std::clamp(pixels(y0 + h), 0, img.height);
    for (int y = ya; y < yb; ++y) {
        // Measured from the unrounded y0, so a picture cut off at the top starts partway: y0 -5, h
        // 10 and 20 source rows give row 10 for y 0. Rounding can also put y slightly before y0,
        // hence the clamp.
        int sy = std::clamp(static_cast<int>((y - y0) * src.height / h), 0, src.height - 1);
        for (int x = xa; x < xb; ++x) {
            int sx = std::clamp(static_cast<int>((x - x0) * src.width / w), 0, src.width - 1);
            const unsigned char* s = &src.rgba[(static_cast<size_t>(sy) * src.width + sx) * 4];
            blend(img, x, y, s[0] / 255.0f, s[1] / 255.0f, s[2] / 255.0f,
                  static_cast<float>(s[3] / 255.0 * alpha));
        }
    }
}

// Alpha multiplies down the tree: 0.5 inside 0.5 paints at 0.25. Subviews are clipped to the
// picture, not to their parent.
void drawTree(Image& img, const View& view, double originX, double originY, double alpha) {
    double a = alpha * view.alpha();
    double w = view.frame().width(), h = view.frame().height();
    fillRect(img, originX, originY, w, h, view.backgroundColor(), a);
    if (auto* iv = dynamic_cast<const platform::ui::ImageView*>(&view); iv && iv->image())
        drawImage(img, originX, originY, w, h, *iv->image(), a);
    for (const auto& sub : view.subviews()) {
        if (sub->hidden() || sub->alpha() <= 0)
            continue;
        // Subtracting the bounds origin applies scrolling: a subview at y 300 in a view whose
        // bounds start at 250 is drawn 50 below that view's top.
        drawTree(img, *sub, originX + sub->frame().x() - view.bounds().x(),
                 originY + sub->frame().y() - view.bounds().y(), a);
    }
}

} // namespace

Image renderView(const View& view) {
    Image img;
    auto size = view.bounds().size;
    // Bounds without a positive area fall back to the frame's size.
    if (size.width <= 0 || size.height <= 0)
        size = view.frame().size;
    img.width = std::max(1, pixels(size.width));
    img.height = std::max(1, pixels(size.height));
    // Starts as transparent black, so places nothing paints keep alpha 0.
    img.rgba.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
    // The view's own frame origin does not matter: it is drawn at the picture's corner.
    double a = 1.0;
    fillRect(img, 0, 0, img.width, img.height, view.backgroundColor(), a * view.alpha());
    if (auto* iv = dynamic_cast<const platform::ui::ImageView*>(&view); iv && iv->image())
        drawImage(img, 0, 0, img.width, img.height, *iv->image(), view.alpha());
    for (const auto& sub : view.subviews()) {
        if (sub->hidden() || sub->alpha() <= 0)
            continue;
        // Passes only the root's alpha, as drawTree multiplies in the subview's own.
        drawTree(img, *sub, sub->frame().x() - view.bounds().x(),
                 sub->frame().y() - view.bounds().y(), view.alpha());
    }
    return img;
}

Image imageWithImageScaledToSize(const Image& image, platform::ui::Size size) {
    Image out;
    out.width = std::max(1, pixels(size.width));
    out.height = std::max(1, pixels(size.height));
    out.rgba.assign(static_cast<size_t>(out.width) * out.height * 4, 0);
    if (image.width <= 0 || image.height <= 0)
        return out;
    for (int y = 0; y < out.height; ++y) {
        // Five rows reduced to two become rows 0-1 and 2-4. When enlarging, both bounds can be
        // equal, so the max keeps at least one source row.
        int sy0 = y * image.height / out.height;
        int sy1 = std::max(sy0 + 1, (y + 1) * image.height / out.height);
        for (int x = 0; x < out.width; ++x) {
            int sx0 = x * image.width / out.width;
            int sx1 = std::max(sx0 + 1, (x + 1) * image.width / out.width);
            unsigned sum[4] = {0, 0, 0, 0};
            unsigned n = 0;
            for (int sy = sy0; sy < sy1 && sy < image.height; ++sy)
                for (int sx = sx0; sx < sx1 && sx < image.width; ++sx, ++n)
                    for (int c = 0; c < 4; ++c)
                        sum[c] += image.rgba[(static_cast<size_t>(sy) * image.width + sx) * 4 + c];
            unsigned char* p = &out.rgba[(static_cast<size_t>(y) * out.width + x) * 4];
            // Adding n / 2 rounds to nearest instead of down: 10 and 11 average to 11.
            for (int c = 0; c < 4; ++c)
                p[c] = static_cast<unsigned char>(n ? (sum[c] + n / 2) / n : 0);
        }
    }
    return out;
}

// Calls random once per character, in order, so equal draws give equal names. A draw of 26 becomes
// "B" as a letter and "8" as the digit.
std::string screenshotName(const std::function<unsigned()>& random) {
    std::string name;
    for (int i = 0; i < 7; ++i) {
        unsigned r = random();
        name += i == 5 ? static_cast<char>('0' + r % 9) : static_cast<char>('A' + r % 25);
    }
    return name;
}

} // namespace kestrel
