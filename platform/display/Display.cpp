/*
 * Keeps the last presented picture, passes it to the chosen kind of display, and turns bottom-up
 * RGB565 frames into upright ones. Both present() forms store the picture in last_ and go through
 * showLast() to the subclass's show(), under the display's mutex. A separate mutex guards the
 * process-wide display that shared() and setShared() exchange.
 */
#include "platform/display/Display.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "platform/Log.h"
#include "platform/Png.h"

namespace platform {

std::unique_ptr<Display> makeSdlDisplay(); // platform/SdlDisplay.cpp

namespace {
std::mutex sharedMutex;
std::shared_ptr<Display> sharedDisplay;
} // namespace

DisplayFrame DisplayFrame::flipped() const {
    DisplayFrame out{width, height, std::vector<uint16_t>(pixels.size())};
    const size_t w = static_cast<size_t>(width);
    for (int y = 0; y < height; ++y)
        std::copy_n(pixels.begin() +
                        static_cast<ptrdiff_t>(static_cast<size_t>(height - 1 - y) * w),
                    w, out.pixels.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(y) * w));
    return out;
}

DisplayFrame DisplayFrame::upright() const {
    if (!turned)
        return flipped();
    // Row r of the upright picture is the frame's column r from the right edge, read from the
    // top of the surface down.
    DisplayFrame out{height, width, std::vector<uint16_t>(pixels.size())};
    // A frame 3 wide and 2 high with pixels numbered 0 to 5 becomes 2 wide and 3 high, with rows 5
    // 2, 4 1 and 3 0. This relies on pixels holding exactly width times height entries.
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    for (size_t r = 0; r < w; ++r) {
        uint16_t* row = out.pixels.data() + r * h;
        const uint16_t* column = pixels.data() + (w - 1 - r);
        for (size_t c = 0; c < h; ++c)
            row[c] = column[(h - 1 - c) * w];
    }
    return out;
}

bool Display::present(const uint16_t* rows, int width, int height, bool turned) {
    if (!rows || width <= 0 || height <= 0)
        return false;
    std::lock_guard lock(mutex_);
    last_.width = width;
    last_.height = height;
    last_.turned = turned;
    last_.pixels.assign(rows, rows + static_cast<size_t>(width) * height);
    return showLast();
}

bool Display::present(std::vector<uint16_t>& pixels, int width, int height, bool turned) {
    const size_t count = static_cast<size_t>(width) * static_cast<size_t>(height);
    // The exact size matters because the vector itself becomes last_, and later readers index it
    // by width and height.
    if (width <= 0 || height <= 0 || pixels.size() != count)
        return false;
    std::lock_guard lock(mutex_);
    last_.width = width;
    last_.height = height;
    last_.turned = turned;
    last_.pixels.swap(pixels);
    // The caller now has the previous picture's storage, which may have had another size.
    pixels.resize(count);
    return showLast();
}

// Needs mutex_ held, so a show() must not call present() or lastFrame(). The index starts at 0 and
// advances even when show() refuses the picture.
bool Display::showLast() {
    return show(last_, presents_++);
}

DisplayFrame Display::lastFrame() const {
    std::lock_guard lock(mutex_);
    return last_.upright();
}

std::shared_ptr<Display> Display::shared() {
    std::lock_guard lock(sharedMutex);
    // Also covers setShared(nullptr): the next call puts a fresh NoDisplay in place.
    if (!sharedDisplay)
        sharedDisplay = std::make_shared<NoDisplay>();
    return sharedDisplay;
}

void Display::setShared(std::shared_ptr<Display> display) {
    std::lock_guard lock(sharedMutex);
    sharedDisplay = std::move(display);
}

std::shared_ptr<Display> Display::make(const std::string& name, int pngEvery) {
    if (name == "none")
        return std::make_shared<NoDisplay>();
    // "png:out" gives the directory "out"; a bare "png:" names none and ends up as null.
    if (name.rfind("png:", 0) == 0 && name.size() > 4)
        return std::make_shared<PngDisplay>(name.substr(4), pngEvery);
    if (name == "window") {
        if (auto sdl = makeSdlDisplay())
            return std::shared_ptr<Display>(std::move(sdl));
        klog("No display for a window; showing nothing");
        return std::make_shared<NoDisplay>();
    }
    return nullptr;
}

PngDisplay::PngDisplay(std::string dir, int every)
    : dir_(std::move(dir)), every_(every < 1 ? 1 : every) {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
}

bool PngDisplay::show(const DisplayFrame& frame, uint64_t index) {
    // With every_ at 25, presents 0, 25 and 50 are written; a skipped one still counts as shown.
    if (index % static_cast<uint64_t>(every_) != 0)
        return true;
    // Just large enough: 7 characters, up to 20 digits, 4 for the ending and the final zero make
    // 32.
    char name[32];
    std::snprintf(name, sizeof name, "/frame_%06llu.png", static_cast<unsigned long long>(index));
    return writePng565(dir_ + name, frame.upright());
}

bool writePng565(const std::string& path, const DisplayFrame& frame) {
    std::vector<unsigned char> rgb(static_cast<size_t>(frame.width) * frame.height * 3);
    unsigned char* out = rgb.data();
    for (size_t i = 0, n = static_cast<size_t>(frame.width) * frame.height; i < n; ++i) {
        // Scales each channel to 0..255, rounding down: 0x8410 holds 16, 32 and 16, which become
        // 131, 129 and 131.
        uint16_t p = frame.pixels[i];
        *out++ = static_cast<unsigned char>(((p >> 11) & 31) * 255 / 31);
        *out++ = static_cast<unsigned char>(((p >> 5) & 63) * 255 / 63);
        *out++ = static_cast<unsigned char>((p & 31) * 255 / 31);
    }
    return png::writeRgbFile(path, rgb.data(), frame.width, frame.height);
}

} // namespace platform
