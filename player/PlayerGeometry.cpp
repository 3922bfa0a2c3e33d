/*
 * Turns the surface size, the picture's ratio and a zoom into the corners the picture is drawn
 * with, and keeps the current result under a lock. The free functions are plain arithmetic without
 * state; the class methods feed them the stored ratio, mode and zoom. `open` sets the first real
 * corners, as a new object holds zeros, and each later step recomputes them from the surface size
 * passed in.
 */
#include "player/PlayerGeometry.h"

#include <cmath>

#include "platform/Log.h"

QuadPoints quadPoints(float W, float H, float a, int z) {
    auto fz = static_cast<float>(z);
    // Growing y by z times the ratio while x grows by z keeps the picture's shape, up to the cut
    // to a whole number: a = 1.85 and z = 50 give 92, not 92.5.
    auto k = static_cast<float>(static_cast<int>(static_cast<float>(z) * a));
    if (a < H / W) {
        // Wider than the surface is tall: margins at top and bottom of the surface's y.
        float m = (H - W * a) / 2;
        return {W + fz, H - m + k, -fz, H - m + k, W + fz, m - k, -fz, m - k};
    }
    // Here a is at least H / W, so H / a fits into W: 320 × 480 with a = 2 gives m = 40, and x
    // runs from 40 to 280.
    float m = (W - H / a) / 2;
    return {W - m + fz, H + k, m - fz, H + k, W - m + fz, -k, m - fz, -k};
}

QuadPoints turnedTexturePoints(int quarterTurns) {
    // The mask folds other counts into 0…3: 5 acts as 1, and -1 as 3.
    switch (quarterTurns & 3) {
    case 1:
        return {1, 0, 0, 0, 1, 1, 0, 1};
    case 2:
        return {1, 1, 1, 0, 0, 1, 0, 0};
    case 3:
        return {0, 1, 1, 1, 0, 0, 1, 0};
    default:
        return kTexturePoints;
    }
}

int quarterTurns(double degrees) {
    if (!std::isfinite(degrees))
        return 0;
    // The remainder keeps the sign, so -90 degrees gives -1, which the next line lifts to 3.
    long turns = std::lround(degrees / 90.0) % 4;
    return static_cast<int>(turns < 0 ? turns + 4 : turns);
}

float displayAspect(int width, int height, int sarNum, int sarDen, int quarterTurns) {
    if (width <= 0 || height <= 0)
        return 1.0f;
    double w = width;
    if (sarNum > 0 && sarDen > 0)
        w = w * sarNum / sarDen;
    // 720 × 576 with 16:15 pixels is 768 / 576, about 1.33, or 0.75 after an odd turn.
    double a = w / height;
    return static_cast<float>(quarterTurns % 2 ? 1.0 / a : a);
}

int nextZoom(int zoom) {
    return static_cast<unsigned>(zoom) < 150 ? zoom + 50 : 0;
}

AspectStep nextAspect(int aspectMode) {
    // The ratio belongs to the mode returned with it; 6 and the initial 0 both lead to mode 1.
    switch (aspectMode) {
    case 1:
        return {4.0f / 3.0f, 2};
    case 2:
        return {1.6f, 3};
    case 3:
        return {16.0f / 9.0f, 4};
    case 4:
        return {1.85f, 5};
    case 5:
        return {2.39f, 6};
    default:
        return {1.0f, 1};
    }
}

void PictureGeometry::open(float W, float H, float aspectRatio, int quarterTurns) {
    std::lock_guard lock(mutex_);
    aspectRatio_ = aspectRatio;
    points_ = quadPoints(W, H, aspectRatio_, 0);
    texturePoints_ = turnedTexturePoints(quarterTurns);
}

// The caller must hold `mutex_`, which is not recursive, so `setAspect` can step the zoom without
// locking twice.
int PictureGeometry::setScaleLocked(float W, float H) {
    zoom_ = nextZoom(zoom_);
    platform::klog("%d", zoom_);
    points_ = quadPoints(W, H, aspectRatio_, zoom_);
    return zoom_;
}

int PictureGeometry::setScale(float W, float H) {
    std::lock_guard lock(mutex_);
    return setScaleLocked(W, H);
}

int PictureGeometry::setAspect(float W, float H) {
    std::lock_guard lock(mutex_);
    AspectStep step = nextAspect(aspectMode_);
    aspectRatio_ = step.aspectRatio;
    aspectMode_ = step.aspectMode;
    platform::klog("AspectMode: %d", aspectMode_);
    // Cancels the step `setScaleLocked` is about to take: 100 goes to 50 and back, and 0 goes to
    // -50, which `nextZoom` turns into 0.
    zoom_ -= 50;
    setScaleLocked(W, H);
    return aspectMode_;
}

QuadPoints PictureGeometry::points() const {
    std::lock_guard lock(mutex_);
    return points_;
}

QuadPoints PictureGeometry::texturePoints() const {
    std::lock_guard lock(mutex_);
    return texturePoints_;
}

float PictureGeometry::aspectRatio() const {
    std::lock_guard lock(mutex_);
    return aspectRatio_;
}

int PictureGeometry::aspectMode() const {
    std::lock_guard lock(mutex_);
    return aspectMode_;
}

int PictureGeometry::zoom() const {
    std::lock_guard lock(mutex_);
    return zoom_;
}
