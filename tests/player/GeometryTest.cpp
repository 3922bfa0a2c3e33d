#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "player/PlayerGeometry.h"

TEST(Geometry, OpeningLayoutsForWideAndNarrowPictures) {
    struct Case {
        float W, H, a;
        QuadPoints expected;
    } cases[] = {
        // 16:9 on a 320×480 surface: a ≥ H/W, margins along x: m = (320 − 480·9/16)/2 = 25.
        {320, 480, 16.0f / 9, {295, 480, 25, 480, 295, 0, 25, 0}},
        // 1.0 on 320×480: a < 1.5, m = 80.
        {320, 480, 1.0f, {320, 400, 0, 400, 320, 80, 0, 80}},
        // 2.0 on 480×320 (a ≥ H/W): m = (480 − 160)/2 = 160, margins along x.
        {480, 320, 2.0f, {320, 320, 160, 320, 320, 0, 160, 0}},
        // a equal to H/W uses the second layout with a margin of 0.
        {320, 480, 1.5f, {320, 480, 0, 480, 320, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        QuadPoints p = quadPoints(c.W, c.H, c.a, 0);
        for (int i = 0; i < 8; ++i)
            EXPECT_NEAR(p[i], c.expected[i], 1e-3) << "a=" << c.a << " coordinate " << i;
    }
}

TEST(Geometry, ZoomGrowsThePictureAcrossAndAlong) {
    // a = 1 on 320×480, zoom 50: z = 50, k = 50.
    QuadPoints p = quadPoints(320, 480, 1.0f, 50);
    QuadPoints expected = {370, 450, -50, 450, 370, 30, -50, 30};
    for (int i = 0; i < 8; ++i)
        EXPECT_FLOAT_EQ(p[i], expected[i]) << i;
    // k is truncated: z·a = 50·1.3333 = 66.66 → 66; m = (480 − 320·4/3)/2.
    QuadPoints q = quadPoints(320, 480, 4.0f / 3, 50);
    float m = (480 - 320 * (4.0f / 3)) / 2;
    EXPECT_FLOAT_EQ(q[1], 480 - m + 66);
    EXPECT_FLOAT_EQ(q[7], m - 66);
}

TEST(Geometry, ZoomCyclesThroughFourStepsAndNegativeBecomesZero) {
    int z = 0;
    std::vector<int> seen;
    for (int i = 0; i < 5; ++i)
        seen.push_back(z = nextZoom(z));
    EXPECT_EQ(seen, (std::vector<int>{50, 100, 150, 0, 50}));
    EXPECT_EQ(nextZoom(-50), 0);
    EXPECT_EQ(nextZoom(200), 0);
}

TEST(Geometry, AspectCyclesThroughSixModes) {
    struct Step {
        int before;
        float ratio;
        int after;
    } table[] = {{0, 1.0f, 1},  {1, 4.0f / 3, 2}, {2, 1.6f, 3}, {3, 16.0f / 9, 4},
                 {4, 1.85f, 5}, {5, 2.39f, 6},    {6, 1.0f, 1}};
    for (const auto& s : table) {
        AspectStep r = nextAspect(s.before);
        EXPECT_FLOAT_EQ(r.aspectRatio, s.ratio) << "mode " << s.before;
        EXPECT_EQ(r.aspectMode, s.after) << "mode " << s.before;
    }
}

TEST(Geometry, SetAspectKeepsTheZoom) {
    PictureGeometry g;
    g.open(320, 480, 16.0f / 9);
    g.setScale(320, 480);
    g.setScale(320, 480);
    ASSERT_EQ(g.zoom(), 100);
    EXPECT_EQ(g.setAspect(320, 480), 1);
    EXPECT_EQ(g.zoom(), 100);
    EXPECT_FLOAT_EQ(g.aspectRatio(), 1.0f);
    EXPECT_EQ(g.points(), quadPoints(320, 480, 1.0f, 100));
    // At zoom 0 the zoom stays 0.
    PictureGeometry h;
    h.open(320, 480, 1.0f);
    h.setAspect(320, 480);
    EXPECT_EQ(h.zoom(), 0);
}

TEST(Geometry, CornersAreHandedOverWholeBetweenThreads) {
    PictureGeometry g;
    g.open(320, 480, 1.0f);
    std::set<QuadPoints> valid;
    for (int z : {0, 50, 100, 150})
        valid.insert(quadPoints(320, 480, 1.0f, z));
    std::atomic<bool> stop{false};
    std::thread changer([&] {
        while (!stop)
            g.setScale(320, 480);
    });
    int torn = 0;
    for (int i = 0; i < 20000; ++i)
        if (!valid.count(g.points()))
            ++torn;
    stop = true;
    changer.join();
    EXPECT_EQ(torn, 0);
}

TEST(Geometry, DisplayShapeFromPixelShapeAndTurn) {
    struct Case {
        int w, h, sarNum, sarDen, turns;
        float aspect;
    } cases[] = {
        {320, 240, 1, 1, 0, 4.0f / 3},    {360, 270, 4, 3, 0, 16.0f / 9}, // wide pixels
        {1440, 1080, 4, 3, 0, 16.0f / 9}, {720, 576, 0, 1, 0, 1.25f}, // unknown pixel shape: square
        {320, 240, 1, 1, 1, 3.0f / 4},                                // a quarter turn stands it up
        {360, 270, 4, 3, 3, 9.0f / 16}, // turned the other way, wide pixels
        {320, 240, 1, 1, 2, 4.0f / 3},    {0, 240, 1, 1, 0, 1.0f},
    };
    for (const auto& c : cases)
        EXPECT_NEAR(displayAspect(c.w, c.h, c.sarNum, c.sarDen, c.turns), c.aspect, 1e-4)
            << c.w << "x" << c.h << " sar " << c.sarNum << ":" << c.sarDen << " turns " << c.turns;
    struct Turn {
        double degrees;
        int turns;
    } turns[] = {{0, 0},   {90, 1},  {-90, 3},  {180, 2},         {-180, 2},
                 {270, 3}, {450, 1}, {89.9, 1}, {std::nan(""), 0}};
    for (const auto& t : turns)
        EXPECT_EQ(quarterTurns(t.degrees), t.turns) << t.degrees;
}

// A counter-clockwise quarter turn shows at the quad's corner (u, v) the stored point
// (1 − v, u): the top-left shown is the stored top-right. Two and three turns are that turn
// repeated, and four are none.
TEST(Geometry, TurnedTextureCornersAreRepeatedQuarterTurns) {
    for (int k = 0; k <= 4; ++k) {
        QuadPoints turned = turnedTexturePoints(k);
        for (int i = 0; i < 4; ++i) {
            float u = kTexturePoints[2 * i], v = kTexturePoints[2 * i + 1];
            for (int n = 0; n < k; ++n) {
                float s = 1 - v, t = u;
                u = s;
                v = t;
            }
            EXPECT_EQ(turned[2 * i], u) << k << " turns, corner " << i;
            EXPECT_EQ(turned[2 * i + 1], v) << k << " turns, corner " << i;
        }
    }
}
