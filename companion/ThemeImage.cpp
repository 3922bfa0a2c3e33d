/*
 * Theme bars are computed pixel by pixel from two colours each and compressed to JPEG in memory,
 * so no image file is read. A lookup by name searches the fixed theme table, draws and encodes on
 * the first request, then answers later ones from a cache that lasts as long as the process.
 * Drawing and encoding share one layout: tightly packed RGB rows, top row first, sized by the two
 * constants.
 */
#include "companion/ThemeImage.h"

#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>

#include <jpeglib.h>

namespace companion {

namespace {

constexpr int kWidth = 1024;
constexpr int kHeight = 128;

std::string encode(const std::vector<unsigned char>& rgb) {
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // The buffer starts as null, so the library allocates and grows it. Pointer and size are final
    // only after jpeg_finish_compress, and freeing the memory is left to the caller, hence the
    // copy and the free below.
    jpeg_mem_dest(&info, &buffer, &size);
    info.image_width = kWidth;
    info.image_height = kHeight;
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    jpeg_set_defaults(&info);
    jpeg_set_quality(&info, 88, TRUE);
    jpeg_start_compress(&info, TRUE);
    while (info.next_scanline < info.image_height) {
        // jpeg_write_scanlines advances next_scanline, which ends the loop. A row takes 1024 * 3 =
        // 3072 bytes, so row 2 starts at byte 6144.
        JSAMPROW row = const_cast<unsigned char*>(&rgb[info.next_scanline * kWidth * 3]);
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    std::string out(reinterpret_cast<char*>(buffer), size);
    jpeg_destroy_compress(&info);
    std::free(buffer);
    return out;
}

std::vector<unsigned char> draw(const Theme& t) {
    std::vector<unsigned char> rgb(kWidth * kHeight * 3);
    for (int y = 0; y < kHeight; ++y) {
        for (int x = 0; x < kWidth; ++x) {
            double v = static_cast<double>(y) / (kHeight - 1);
            // A soft wave across the bar: lighter above it, the gradient below.
            double wave = kHeight * (0.55 + 0.18 * std::sin(x * 2 * M_PI / 512.0));
            // The wave lies between about 47 and 93 rows down, so it is never zero as a divisor.
            // Its period of 512 fits twice into the width, so the left and right edges meet.
            double light = y < wave ? 0.10 * (1.0 - y / wave) : 0.0;
            for (int c = 0; c < 3; ++c) {
                double value = t.top[c] * (1 - v) + t.bottom[c] * v;
                // Moves the value up to a tenth of the way to white, so it stays within 0 to 255.
                // Slate's red at the top row: 58 + 197 * 0.10 = 77.7, stored as 78.
                value += (255 - value) * light;
                rgb[(y * kWidth + x) * 3 + c] = static_cast<unsigned char>(std::lround(value));
            }
        }
    }
    return rgb;
}

} // namespace

const std::vector<Theme>& themes() {
    static const std::vector<Theme> all = {
        {"default", "Slate", {0x3a, 0x4a, 0x58}, {0x1c, 0x24, 0x2c}},
        {"teal", "Teal", {0x2f, 0x8f, 0x9d}, {0x15, 0x45, 0x4d}},
        {"dusk", "Dusk", {0x7a, 0x4a, 0x8c}, {0x24, 0x18, 0x3a}},
        {"ember", "Ember", {0xc8, 0x5a, 0x2a}, {0x50, 0x1c, 0x10}},
        {"moss", "Moss", {0x5c, 0x8a, 0x3c}, {0x1e, 0x34, 0x16}},
    };
    return all;
}

std::string themeJpeg(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, std::string> cache;
    // Held while drawing too, so simultaneous requests for a new theme draw it once.
    std::lock_guard lock(mutex);
    if (auto it = cache.find(name); it != cache.end())
        return it->second;
    for (const Theme& t : themes()) {
        if (t.name == name)
            return cache[name] = encode(draw(t));
    }
    // Unknown names are not cached, so the cache cannot outgrow the theme table.
    return {};
}

} // namespace companion
