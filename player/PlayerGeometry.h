// Where the picture lies on the drawing surface: the quad's corners for the aspect ratio
// and zoom, and the cycles that `setAspect` and `setScale` step through. The picture is
// drawn a quarter turn round (its width runs along the surface's y axis).
#pragma once

#include <array>
#include <mutex>

// Four corners A, B, C, D in triangle-strip order, as x, y pairs.
using QuadPoints = std::array<float, 8>;

// Texture coordinates of A, B, C, D: s across the picture, t down from its top row.
constexpr QuadPoints kTexturePoints = {0, 0, 0, 1, 1, 0, 1, 1};

// The texture coordinates that show the picture turned `quarterTurns` times a quarter turn
// counter-clockwise (0…3).
QuadPoints turnedTexturePoints(int quarterTurns);

// A display matrix's counter-clockwise rotation in degrees as whole quarter turns (0…3); a
// rotation that is not a number is none.
int quarterTurns(double degrees);

// Width over height as the picture is shown: its pixels' own shape (a sample aspect ratio of
// 0 or less counts as square) and its turn.
float displayAspect(int width, int height, int sarNum, int sarDen, int quarterTurns);

// The corners on a W × H surface for the ratio `a` and the zoom `z` (0 at opening).
QuadPoints quadPoints(float W, float H, float a, int z);

// 0 → 50 → 100 → 150 → 0; anything else (read as unsigned ≥ 150, so also negatives) → 0.
int nextZoom(int zoom);

struct AspectStep {
    float aspectRatio;
    int aspectMode;
};
// The ratio and mode that follow `aspectMode`.
AspectStep nextAspect(int aspectMode);

// The geometry shared between the main thread (which changes it) and the decode thread
// (which draws with it): the corners are handed over whole under one lock.
class PictureGeometry {
public:
    // `quarterTurns`: counter-clockwise turns the picture is shown with.
    void open(float W, float H, float aspectRatio, int quarterTurns = 0);
    // Steps the zoom; returns the new value.
    int setScale(float W, float H);
    // Steps the aspect mode keeping the zoom; returns the new mode.
    int setAspect(float W, float H);

    QuadPoints points() const;
    QuadPoints texturePoints() const;
    float aspectRatio() const;
    int aspectMode() const;
    int zoom() const;

private:
    int setScaleLocked(float W, float H);

    mutable std::mutex mutex_;
    float aspectRatio_ = 1;
    int aspectMode_ = 0;
    int zoom_ = 0;
    QuadPoints points_{};
    QuadPoints texturePoints_ = kTexturePoints;
};
