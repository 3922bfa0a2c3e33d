#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>

#include "platform/display/Display.h"
#include "platform/GLES1.h"
#include "player/PlayerGeometry.h"

using namespace platform::gles;

namespace {
constexpr uint16_t kRed = 0xF800, kGreen = 0x07E0, kBlue = 0x001F, kWhite = 0xFFFF;

struct Surface {
    Context ctx;
    std::shared_ptr<platform::NoDisplay> display = std::make_shared<platform::NoDisplay>();
    GLuint rb = 0, fb = 0, tex = 0;
    Surface(int W, int H) {
        Context::setCurrentContext(&ctx);
        glGenRenderbuffersOES(1, &rb);
        glBindRenderbufferOES(GL_RENDERBUFFER_OES, rb);
        ctx.renderbufferStorageFromDisplay(GL_RENDERBUFFER_OES, display, W, H);
        glGenFramebuffersOES(1, &fb);
        glBindFramebufferOES(GL_FRAMEBUFFER_OES, fb);
        glFramebufferRenderbufferOES(GL_FRAMEBUFFER_OES, GL_COLOR_ATTACHMENT0_OES,
                                     GL_RENDERBUFFER_OES, rb);
        glViewport(0, 0, W, H);
        glGenTextures(1, &tex);
        glBindTexture(GL_TEXTURE_2D, tex);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
        glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
        glMatrixMode(GL_PROJECTION);
        glOrthof(0, static_cast<float>(W), 0, static_cast<float>(H), -1, 1);
        glMatrixMode(GL_MODELVIEW);
        glEnable(GL_TEXTURE_2D);
        glEnableClientState(GL_VERTEX_ARRAY);
        glEnableClientState(GL_TEXTURE_COORD_ARRAY);
        glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
    }
    ~Surface() { Context::setCurrentContext(nullptr); }
    // RGBA of the surface pixel (x, y), y counted up from the bottom.
    std::array<uint8_t, 4> pixel(int x, int y) {
        std::array<uint8_t, 4> out{};
        glReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out.data());
        return out;
    }
};
} // namespace

TEST(GLES1, QuadShowsThePictureAQuarterTurnRound) {
    Surface s(40, 60);
    ASSERT_EQ(glGetError(), GL_NO_ERROR);
    // Picture top-left red, top-right green, bottom-left blue, bottom-right white.
    uint16_t texels[4] = {kRed, kGreen, kBlue, kWhite};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 2, 2, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, texels);
    QuadPoints points = quadPoints(40, 60, 1.0f, 0); // y from 10 to 50
    glClear(GL_COLOR_BUFFER_BIT);
    glVertexPointer(2, GL_FLOAT, 0, points.data());
    glTexCoordPointer(2, GL_FLOAT, 0, kTexturePoints.data());
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    ASSERT_EQ(glGetError(), GL_NO_ERROR);
    using Px = std::array<uint8_t, 4>;
    EXPECT_EQ(s.pixel(38, 48), (Px{255, 0, 0, 255})) << "picture top-left at surface top-right";
    EXPECT_EQ(s.pixel(38, 12), (Px{0, 255, 0, 255})) << "picture top-right at bottom-right";
    EXPECT_EQ(s.pixel(2, 48), (Px{0, 0, 255, 255})) << "picture bottom-left at top-left";
    EXPECT_EQ(s.pixel(2, 12), (Px{255, 255, 255, 255}));
    EXPECT_EQ(s.pixel(20, 5), (Px{0, 0, 0, 255})) << "margins stay clear";
    EXPECT_EQ(s.pixel(20, 55), (Px{0, 0, 0, 255}));
    // Presenting hands the picture, rows from the top, to the display.
    ASSERT_TRUE(s.ctx.presentRenderbuffer(GL_RENDERBUFFER_OES));
    platform::DisplayFrame shown = s.display->lastFrame();
    EXPECT_EQ(s.display->presentCount(), 1u);
    EXPECT_EQ(shown.pixels[static_cast<size_t>(60 - 1 - 48) * 40 + 38], kRed);
}

TEST(GLES1, ZoomedQuadIsCutAtTheSurfaceEdges) {
    Surface s(40, 60);
    uint16_t texels[4] = {kRed, kRed, kRed, kRed};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 2, 2, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, texels);
    QuadPoints points = quadPoints(40, 60, 1.0f, 150);
    glVertexPointer(2, GL_FLOAT, 0, points.data());
    glTexCoordPointer(2, GL_FLOAT, 0, kTexturePoints.data());
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    EXPECT_EQ(glGetError(), GL_NO_ERROR);
    EXPECT_EQ(s.pixel(0, 0)[0], 255);
    EXPECT_EQ(s.pixel(39, 59)[0], 255);
}

TEST(GLES1, BadCallsReportGLErrors) {
    Surface s(16, 16);
    struct Case {
        const char* call;
        std::function<void()> run;
        GLenum error;
    } cases[] = {
        {"texture side not a power of two",
         [] { glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 3, 3, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, nullptr); },
         GL_INVALID_VALUE},
        {"unknown capability", [] { glEnable(0x1234); }, GL_INVALID_ENUM},
        {"negative viewport", [] { glViewport(0, 0, -1, 4); }, GL_INVALID_VALUE},
        {"unknown renderbuffer", [] { glBindRenderbufferOES(GL_RENDERBUFFER_OES, 999); },
         GL_INVALID_OPERATION},
        {"ortho with an empty range", [] {
             glMatrixMode(GL_PROJECTION);
             glOrthof(0, 0, 0, 1, -1, 1);
         }, GL_INVALID_VALUE},
        {"drawing without a framebuffer", [] {
             glBindFramebufferOES(GL_FRAMEBUFFER_OES, 0);
             glClear(GL_COLOR_BUFFER_BIT);
         }, GL_INVALID_FRAMEBUFFER_OPERATION_OES},
    };
    for (auto& c : cases) {
        c.run();
        EXPECT_EQ(glGetError(), c.error) << c.call;
        EXPECT_EQ(glGetError(), GL_NO_ERROR) << "the error is reported once: " << c.call;
    }
}

// Bilinear filtering of a texture whose red rises across its width and whose green rises down
// its height is linear in between texel centres; the quad turned a quarter must show exactly
// that ramp, and a texture uploaded again must replace what was drawn from the old one.
TEST(GLES1, FilteredQuarterTurnedQuadShowsTheRampsOfItsCurrentTexture) {
    Surface s(40, 60);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    QuadPoints points = quadPoints(40, 60, 1.0f, 0); // y from 10 to 50
    auto draw = [&](bool redFalls) {
        uint16_t texels[64];
        for (int t = 0; t < 8; ++t)
            for (int u = 0; u < 8; ++u) {
                int red = redFalls ? 28 - 4 * u : 4 * u;
                texels[t * 8 + u] = static_cast<uint16_t>(red << 11 | (8 * t) << 5);
            }
        glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 8, 8, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, texels);
        glClear(GL_COLOR_BUFFER_BIT);
        glVertexPointer(2, GL_FLOAT, 0, points.data());
        glTexCoordPointer(2, GL_FLOAT, 0, kTexturePoints.data());
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        ASSERT_EQ(glGetError(), GL_NO_ERROR);
    };
    for (bool redFalls : {false, true}) {
        SCOPED_TRACE(redFalls ? "second upload, red falling" : "first upload, red rising");
        draw(redFalls);
        // The picture's top-left is at the surface's top-right: s runs down the surface from
        // y = 50, t runs leftwards from x = 40. Check the texel-centre interior only.
        for (int y = 16; y <= 44; y += 3)
            for (int x = 5; x <= 35; x += 5) {
                double sTexel = (50 - (y + 0.5)) / 40 * 8 - 0.5;
                double tTexel = (40 - (x + 0.5)) / 40 * 8 - 0.5;
                double red = redFalls ? 28 - 4 * sTexel : 4 * sTexel;
                double green = 8 * tTexel;
                auto px = s.pixel(x, y);
                EXPECT_NEAR(px[0] * 31.0 / 255, red, 1.0) << "at " << x << "," << y;
                EXPECT_NEAR(px[1] * 63.0 / 255, green, 1.5) << "at " << x << "," << y;
                EXPECT_EQ(px[2], 0);
            }
    }
}

// Presenting hands the renderbuffer's pixels to the display without a copy; every picture must
// still reach the display whole and upright, and the surface must stay drawable afterwards.
TEST(GLES1, PresentedPicturesReachTheDisplayWholeAndUpright) {
    auto dir = std::filesystem::temp_directory_path() / ("kestrel-png-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    Surface s(40, 60);
    auto png = std::make_shared<platform::PngDisplay>(dir.string(), 1);
    ASSERT_TRUE(s.ctx.renderbufferStorageFromDisplay(GL_RENDERBUFFER_OES, png, 40, 60));
    uint16_t texels[4] = {kRed, kGreen, kBlue, kWhite};
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB, 2, 2, 0, GL_RGB, GL_UNSIGNED_SHORT_5_6_5, texels);
    glTexCoordPointer(2, GL_FLOAT, 0, kTexturePoints.data());
    // Pictures in a row: black margins, white ones, then a narrower picture over the buffer the
    // display has handed back, which still holds the first, wider one.
    struct Frame {
        uint16_t margin;
        float aspect;
        int top, bottom; // the rows the picture covers, counted up from the bottom
    };
    const Frame frames[] = {{0, 1.0f, 50, 10}, {kWhite, 1.0f, 50, 10}, {0, 0.5f, 40, 20}};
    for (int i = 0; i < 3; ++i) {
        const Frame& f = frames[i];
        QuadPoints points = quadPoints(40, 60, f.aspect, 0);
        glVertexPointer(2, GL_FLOAT, 0, points.data());
        s.ctx.clearColor = f.margin;
        glClear(GL_COLOR_BUFFER_BIT);
        glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
        ASSERT_EQ(glGetError(), GL_NO_ERROR);
        ASSERT_TRUE(s.ctx.presentRenderbuffer(GL_RENDERBUFFER_OES));
        platform::DisplayFrame shown = png->lastFrame();
        ASSERT_EQ(shown.width, 40);
        ASSERT_EQ(shown.height, 60);
        ASSERT_EQ(shown.pixels.size(), 2400u);
        auto at = [&](int x, int y) { return shown.pixels[static_cast<size_t>(60 - 1 - y) * 40 + x]; };
        EXPECT_EQ(at(38, f.top - 2), kRed) << i << ": picture top-left at the top-right";
        EXPECT_EQ(at(38, f.bottom + 2), kGreen) << i;
        for (int y : {0, f.bottom - 1, f.top, 59})
            EXPECT_EQ(at(20, y), f.margin) << i << ": margin row " << y;
    }
    EXPECT_EQ(png->presentCount(), 3u);
    // The files hold the same pictures, rows from the top.
    for (int index : {0, 1}) {
        char name[32];
        std::snprintf(name, sizeof name, "frame_%06d.png", index);
        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        ASSERT_TRUE(png_image_begin_read_from_file(&image, (dir / name).c_str())) << name;
        image.format = PNG_FORMAT_RGB;
        std::vector<uint8_t> rgb(PNG_IMAGE_SIZE(image));
        ASSERT_TRUE(png_image_finish_read(&image, nullptr, rgb.data(), 0, nullptr)) << name;
        ASSERT_EQ(image.width, 40u);
        ASSERT_EQ(image.height, 60u);
        using Rgb = std::array<uint8_t, 3>;
        auto at = [&](int x, int fromTop) {
            size_t o = (static_cast<size_t>(fromTop) * 40 + static_cast<size_t>(x)) * 3;
            return Rgb{rgb[o], rgb[o + 1], rgb[o + 2]};
        };
        const uint8_t m = index ? 255 : 0;
        EXPECT_EQ(at(38, 60 - 1 - 48), (Rgb{255, 0, 0})) << name;
        EXPECT_EQ(at(38, 60 - 1 - 12), (Rgb{0, 255, 0})) << name;
        EXPECT_EQ(at(20, 0), (Rgb{m, m, m})) << name;
    }
    std::filesystem::remove_all(dir);
}
