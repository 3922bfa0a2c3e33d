// The screen a drawing surface presents to: nothing (counts presents and keeps the last
// frame), PNG files of every n-th frame, or an SDL2 window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {

// One picture: RGB565 pixels, a row after another.
struct DisplayFrame {
    int width = 0, height = 0;
    std::vector<uint16_t> pixels;
    // Drawn a quarter turn round, for a screen held on its side: the upright picture's rows
    // run up the surface's columns (its top along the surface's right edge). The screen turns
    // it back.
    bool turned = false;

    // The same picture with its rows in the opposite order.
    DisplayFrame flipped() const;
    // As a person sees it, from a frame whose rows come from the bottom: rows from the top,
    // turned back when `turned` (then width and height trade places).
    DisplayFrame upright() const;
};

class Display {
public:
    virtual ~Display() = default;

    // `rows` holds height rows of width RGB565 pixels, the bottom row first (the drawing
    // surface's y axis points up). Called on the presenting thread. Returns false when the
    // screen refuses the picture.
    // `turned`: see DisplayFrame.
    bool present(const uint16_t* rows, int width, int height, bool turned = false);
    // The same for a picture the caller hands over whole: `pixels` is taken without a copy and
    // comes back sized for the picture, holding an earlier one.
    bool present(std::vector<uint16_t>& pixels, int width, int height, bool turned = false);

    uint64_t presentCount() const { return presents_; }
    // The last picture presented as the screen shows it: upright, rows from the top.
    DisplayFrame lastFrame() const;

    // The display surfaces present to; never null (a "none" display until set).
    static std::shared_ptr<Display> shared();
    static void setShared(std::shared_ptr<Display> display);
    // "none", "window" or "png:DIR" (every `pngEvery`-th frame). Null for an unknown name.
    static std::shared_ptr<Display> make(const std::string& name, int pngEvery = 25);

protected:
    // `frame` holds its rows from the bottom, as presented.
    virtual bool show(const DisplayFrame& frame, uint64_t index) = 0;

private:
    bool showLast();

    mutable std::mutex mutex_;
    DisplayFrame last_; // rows from the bottom
    std::atomic<uint64_t> presents_{0};
};

class NoDisplay : public Display {
protected:
    bool show(const DisplayFrame&, uint64_t) override { return true; }
};

class PngDisplay : public Display {
public:
    PngDisplay(std::string dir, int every);
    std::string dir() const { return dir_; }

protected:
    bool show(const DisplayFrame& frame, uint64_t index) override;

private:
    std::string dir_;
    int every_;
};

// Writes an RGB565 picture (rows from the top) as an 8-bit RGB PNG.
bool writePng565(const std::string& path, const DisplayFrame& frame);

} // namespace platform
