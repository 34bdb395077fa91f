// Perspective warp and homography rescaling: exact integer motions, the kept
// uncovered band, interpolation, refused and degenerate matrices, and the
// size adaptation's round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

using kxtest::Image;

// The nine entries are stored row by row, so tx is entry 2 and ty entry 5. The matrix maps source
// to destination: translation(10, 0) moves source column 0 to destination column 10.
zv_homography translation(float tx, float ty) { return {{1, 0, tx, 0, 1, ty, 0, 0, 1}}; }
zv_homography identity() { return translation(0, 0); }

// A fresh generator per call makes the pixels depend on the arguments alone, so a test can rebuild
// the same image from the same seed.
Image random_image(int w, int h, int format, unsigned seed) {
    std::mt19937 rng(seed);
    return kxtest::make_random(w, h, format, rng);
}

// dst(x, y) = src(x - tx, y - ty) where that lies in src, else the fill value.
void expect_translated(const zv_image* src, const zv_image* dst, int tx, int ty, int fill) {
    int sw = zv_image_get_width(src), sh = zv_image_get_height(src);
    int dw = zv_image_get_width(dst), dh = zv_image_get_height(dst);
    int wrong = 0;
    for (int y = 0; y < dh; ++y)
        for (int x = 0; x < dw; ++x) {
            // The motion is undone to find the source pixel. With tx = 10, destination column 12
            // reads source column 2, while column 9 would need column -1 and so must still hold
            // the fill.
            int sx = x - tx, sy = y - ty;
            bool inside = sx >= 0 && sx < sw && sy >= 0 && sy < sh;
            int want = inside ? kxtest::pixel(src, sx, sy) : fill;
            // The count rises on each mismatch, but just the first five are printed, so a large
            // image that is wrong throughout does not flood the log. One mismatch is enough to
            // fail the test.
            if (kxtest::pixel(dst, x, y) != want && wrong++ < 5)
                ADD_FAILURE() << "(" << x << ", " << y << "): " << kxtest::pixel(dst, x, y)
                              << " instead of " << want;
        }
}

struct MotionCase {
    int src_w, src_h, dst_w, dst_h, tx, ty, format;
};

class WarpIntegerMotion : public ::testing::TestWithParam<MotionCase> {};

TEST_P(WarpIntegerMotion, IsExactAndKeepsTheUncoveredPart) {
    const MotionCase c = GetParam();
    Image src = random_image(c.src_w, c.src_h, c.format, 5);
    // A binary image holds 0 or 255, so its fill has to be one of these. Other formats get a value
    // between the extremes.
    int fill = c.format == ZV_FORMAT_BINARY ? 255 : 77;
    Image dst = kxtest::make_uniform(c.dst_w, c.dst_h, c.format, fill);
    ASSERT_TRUE(src && dst);
    zv_homography h = translation(static_cast<float>(c.tx), static_cast<float>(c.ty));
    // The recorder has to exist before the warp to catch its reports. An accepted motion must
    // leave it empty.
    kxtest::ReportRecorder recorder;
    ASSERT_EQ(zv_warp_perspective(src.get(), 0, &h, 0, 0, dst.get()), 1);
    EXPECT_EQ(recorder.count(), 0u);
    expect_translated(src.get(), dst.get(), c.tx, c.ty, fill);
}

// A shift of 64 on a 64 pixel wide source moves everything past the right edge, so the fill alone
// remains. The 17x9 destination is covered completely: its columns 0 to 16 read source columns 11
// to 27, its rows 0 to 8 read rows 4 to 12. The 1x1 source lands on the centre of the 3x3
// destination.
INSTANTIATE_TEST_SUITE_P(
    Motions, WarpIntegerMotion,
    ::testing::Values(MotionCase{64, 48, 64, 48, 0, 0, ZV_FORMAT_U8},
                      MotionCase{64, 48, 64, 48, 0, 0, ZV_FORMAT_BINARY},
                      MotionCase{64, 48, 64, 48, 10, 0, ZV_FORMAT_U8},
                      MotionCase{64, 48, 64, 48, -10, 0, ZV_FORMAT_U8},
                      MotionCase{64, 48, 64, 48, 10, 0, ZV_FORMAT_BINARY},
                      MotionCase{64, 48, 64, 48, 3, -7, ZV_FORMAT_U8},
                      MotionCase{64, 48, 64, 48, 64, 0, ZV_FORMAT_U8},
                      MotionCase{20, 10, 40, 30, 5, 5, ZV_FORMAT_U8},
                      MotionCase{40, 30, 17, 9, -11, -4, ZV_FORMAT_U8},
                      MotionCase{1, 1, 3, 3, 1, 1, ZV_FORMAT_U8},
                      MotionCase{1921, 1081, 1921, 1081, -1, 2, ZV_FORMAT_U8}));

TEST(Warp, QuarterTurnIsExact) {
    // (x, y) -> (n - 1 - y, x) on an n x n image: integer positions throughout.
    const int n = 33;
    Image src = random_image(n, n, ZV_FORMAT_U8, 9);
    Image dst = kxtest::make_uniform(n, n, ZV_FORMAT_U8, 0);
    // The rows give x' = 32 - y and y' = x, so corner (0, 0) goes to (32, 0) and corner (32, 0) to
    // (32, 32). The offset is n - 1, not n, because the last pixel has index 32.
    zv_homography h = {{0, -1, static_cast<float>(n - 1), 1, 0, 0, 0, 0, 1}};
    ASSERT_EQ(zv_warp_perspective(src.get(), 0, &h, 0, 0, dst.get()), 1);
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x)
            ASSERT_EQ(kxtest::pixel(dst.get(), n - 1 - y, x), kxtest::pixel(src.get(), x, y));
}

TEST(Warp, ProjectiveScaleOfTheIdentityIsTheIdentity) {
    const float big = std::numeric_limits<float>::max();
    // The factor s cancels in the division by the third coordinate, but the determinant is s
    // cubed. In float that underflows to 0 for 1e-20 and overflows for the largest value, so a
    // determinant test on the unscaled floats would refuse valid matrices.
    for (float s : {4.0f, 0.5f, 3.0f, 1e-20f, big}) {
        Image src = random_image(31, 17, ZV_FORMAT_U8, 3);
        Image dst = kxtest::make_uniform(31, 17, ZV_FORMAT_U8, 0);
        zv_homography h = {{s, 0, 0, 0, s, 0, 0, 0, s}};
        ASSERT_EQ(zv_warp_perspective(src.get(), 0, &h, 0, 0, dst.get()), 1) << s;
        EXPECT_EQ(kxtest::pixels_of(dst.get()), kxtest::pixels_of(src.get())) << s;
    }
}

TEST(Warp, HalfPixelShiftAveragesNeighbours) {
    // Each output sits halfway between two source pixels: (a + b + 1) / 2.
    Image src = random_image(40, 8, ZV_FORMAT_U8, 21);
    Image dst = kxtest::make_uniform(40, 8, ZV_FORMAT_U8, 7);
    zv_homography h = translation(0.5f, 0);
    ASSERT_EQ(zv_warp_perspective(src.get(), 0, &h, 0, 0, dst.get()), 1);
    for (int y = 0; y < 8; ++y) {
        EXPECT_EQ(kxtest::pixel(dst.get(), 0, y), 7);  // source x = -0.5 is outside
        for (int x = 1; x < 40; ++x) {
            // An odd sum rounds up: neighbours 10 and 13 must give 12, not 11.
            int a = kxtest::pixel(src.get(), x - 1, y), b = kxtest::pixel(src.get(), x, y);
            ASSERT_EQ(kxtest::pixel(dst.get(), x, y), (a + b + 1) / 2) << x << ", " << y;
        }
    }
}

TEST(Warp, QuarterPixelShiftWeighsInQuarters) {
    // Columns alternate between 0 and 200, so an odd column gets 3/4 of 200, which is 150, and an
    // even one 1/4 of 200, which is 50. Column 0 would read source x = -0.25, left of the first
    // pixel, and is not checked.
    Image src = kxtest::make_image(8, 2, ZV_FORMAT_U8, [](int x, int) { return x % 2 ? 200 : 0; });
    Image dst = kxtest::make_uniform(8, 2, ZV_FORMAT_U8, 0);
    zv_homography h = translation(0.25f, 0);
    ASSERT_EQ(zv_warp_perspective(src.get(), 0, &h, 0, 0, dst.get()), 1);
    // Source x - 0.25: 3/4 of pixel x and 1/4 of pixel x - 1.
    for (int x = 1; x < 8; ++x) EXPECT_EQ(kxtest::pixel(dst.get(), x, 0), x % 2 ? 150 : 50) << x;
}

TEST(Warp, BinaryImagesStayBinary) {
    Image src = random_image(30, 20, ZV_FORMAT_BINARY, 13);
    Image dst = kxtest::make_uniform(30, 20, ZV_FORMAT_BINARY, 0);
    // This matrix combines scale, shear, shift and perspective, so source positions are mostly
    // fractional. Plain interpolation between 0 and 255 would leave values in between there.
    zv_homography h = {{0.9f, 0.1f, 1.3f, -0.05f, 1.1f, 0.7f, 0.001f, 0.0005f, 1}};
    ASSERT_EQ(zv_warp_perspective(src.get(), 0, &h, 0, 0, dst.get()), 1);
    for (uint8_t v : kxtest::pixels_of(dst.get())) ASSERT_TRUE(v == 0 || v == 255);
}

TEST(Warp, ImageOntoItself) {
    Image image = random_image(50, 20, ZV_FORMAT_U8, 17);
    Image expected = kxtest::make_uniform(50, 20, ZV_FORMAT_U8, 0);
    // The destination starts as a copy of the image, so the strip at the top and left that the
    // shift does not cover holds the same pixels in both results.
    ASSERT_EQ(zv_logic_double(expected.get(), image.get(), 0, 1, ZV_LOGIC_COPY), expected.get());
    zv_homography h = translation(4, 3);
    // This warp must run before the next one overwrites its source. In place, pixel (8, 6) reads
    // (4, 3), which itself receives (0, 0), so writing straight into the image in rising order
    // would pick up pixels that have already moved.
    ASSERT_EQ(zv_warp_perspective(image.get(), 0, &h, 0, 0, expected.get()), 1);
    ASSERT_EQ(zv_warp_perspective(image.get(), 0, &h, 0, 0, image.get()), 1);
    EXPECT_EQ(kxtest::pixels_of(image.get()), kxtest::pixels_of(expected.get()));
}

// Matrices that must be refused, or accepted without touching dst because
// they send every destination pixel outside the source. None may crash or
// convert an out-of-range float to an integer.
TEST(Warp, DegenerateHomographies) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const float big = std::numeric_limits<float>::max();
    // A refused matrix must return 0 with one report, an accepted one 1 with none. In the rank two
    // case the second row is twice the first. 3e9 lies above the 32-bit limit of 2147483647. The
    // huge scale sends every destination pixel back to about (-1, -1), just outside the source,
    // and the tiny one to about -1e39, beyond the range of float.
    struct Case {
        const char* what;
        zv_homography h;
        bool accepted;
    } cases[] = {
        {"NaN entry", {{1, 0, nan, 0, 1, 0, 0, 0, 1}}, false},
        {"NaN in the last row", {{1, 0, 0, 0, 1, 0, 0, 0, nan}}, false},
        {"infinite entry", {{1, 0, 0, 0, inf, 0, 0, 0, 1}}, false},
        {"all zero", {{0, 0, 0, 0, 0, 0, 0, 0, 0}}, false},
        {"rank two", {{1, 2, 3, 2, 4, 6, 0, 0, 1}}, false},
        {"zero last row", {{1, 0, 0, 0, 1, 0, 0, 0, 0}}, false},
        {"huge translation", {{1, 0, 1e30f, 0, 1, -1e30f, 0, 0, 1}}, true},
        {"beyond 32 bits", {{1, 0, 3e9f, 0, 1, 0, 0, 0, 1}}, true},
        {"beyond 32 bits, negative", {{1, 0, -5e9f, 0, 1, -5e9f, 0, 0, 1}}, true},
        {"huge scale", {{1e30f, 0, 1e30f, 0, 1e30f, 1e30f, 0, 0, 1}}, true},
        {"huge entries", {{big, big, big, -big, big, big, 0, 0, 1}}, true},
        {"tiny scale", {{1e-30f, 0, 1e9f, 0, 1e-30f, 1e9f, 0, 0, 1}}, true},
    };
    for (const Case& c : cases) {
        Image src = random_image(32, 24, ZV_FORMAT_U8, 1);
        // Source and destination use different seeds, so a stray copy of source pixels shows up
        // against the saved contents.
        Image dst = random_image(32, 24, ZV_FORMAT_U8, 2);
        const std::vector<uint8_t> before = kxtest::pixels_of(dst.get());
        kxtest::ReportRecorder recorder;
        int ok = zv_warp_perspective(src.get(), 0, &c.h, 0, 0, dst.get());
        EXPECT_EQ(ok, c.accepted ? 1 : 0) << c.what;
        EXPECT_EQ(recorder.count(), c.accepted ? 0u : 1u) << c.what;
        // The count is tested again because the expectation above does not stop the test, and
        // trace()[0] needs an entry.
        if (!c.accepted && recorder.count() == 1) {
            EXPECT_EQ(recorder.trace()[0], "zv_warp_perspective: Invalid param") << c.what;
        }
        EXPECT_EQ(kxtest::pixels_of(dst.get()), before) << c.what;
    }
}

// Matrices that send part of the plane to infinity: whatever they map into
// the source is drawn, the rest kept, and nothing overflows.
TEST(Warp, PointsAtInfinity) {
    zv_homography cases[] = {
        {{1, 0, 0, 0, 1, 0, 0.1f, 0, -1.5f}},   // w = 0 at x = 15
        {{1, 0, 0, 0, 1, 0, 0, 1, -10}},        // w = 0 along row 10
        {{1, 0, 0, 0, 1, 0, 1e-3f, 1e-3f, 0}},  // w = 0 through the origin
        {{0, 0, 1, 0, 0, 1, 1, 1, 1}},          // everything onto one point
    };
    kxtest::ReportRecorder recorder;  // the singular ones are refused
    for (const zv_homography& h : cases) {
        Image src = random_image(32, 24, ZV_FORMAT_U8, 1);
        Image dst = kxtest::make_uniform(40, 40, ZV_FORMAT_U8, 9);
        // The result is not asserted here, since the list mixes singular and invertible matrices.
        // A refusal must leave the fill of 9 everywhere; for an accepted matrix this loop checks
        // no pixels.
        int ok = zv_warp_perspective(src.get(), 0, &h, 0, 0, dst.get());
        if (!ok) {
            for (uint8_t v : kxtest::pixels_of(dst.get())) ASSERT_EQ(v, 9);
        }
    }
    // For the first matrix source x = 1.5 x' / (0.1 x' - 1): column x' = 10
    // comes from infinity and must be left alone.
    Image src = random_image(32, 24, ZV_FORMAT_U8, 1);
    Image dst = kxtest::make_uniform(40, 40, ZV_FORMAT_U8, 9);
    // Column 20 comes from source x = 30 / 1 = 30, inside the 32 columns, while column 10 divides
    // by zero. As 0.1f is slightly above 0.1, the divisor may come out near 1.5e-8 instead, which
    // puts source x near 1e9, still outside.
    ASSERT_EQ(zv_warp_perspective(src.get(), 0, &cases[0], 0, 0, dst.get()), 1);
    for (int y = 0; y < 40; ++y) EXPECT_EQ(kxtest::pixel(dst.get(), 10, y), 9) << y;
}

TEST(Warp, RefusesBadOperands) {
    Image src = random_image(16, 16, ZV_FORMAT_U8, 1);
    Image dst = kxtest::make_uniform(16, 16, ZV_FORMAT_U8, 3);
    Image mask = kxtest::make_uniform(16, 16, ZV_FORMAT_BINARY, 255);
    zv_homography h = identity();
    // Each row spoils one argument and keeps the others valid, so a refusal can be traced to that
    // argument.
    struct Case {
        const char* what;
        const zv_image* src;
        const zv_homography* h;
        int reserved;
        zv_image* dst;
    } cases[] = {
        {"no source", nullptr, &h, 0, dst.get()},
        {"no homography", src.get(), nullptr, 0, dst.get()},
        {"no destination", src.get(), &h, 0, nullptr},
        {"formats differ", mask.get(), &h, 0, dst.get()},
        {"reserved set", src.get(), &h, 1, dst.get()},
    };
    for (const Case& c : cases) {
        kxtest::ReportRecorder recorder;
        EXPECT_EQ(zv_warp_perspective(c.src, c.reserved, c.h, 0, 0, c.dst), 0) << c.what;
        ASSERT_EQ(recorder.count(), 1u) << c.what;
        // The text is compared exactly: bad operands report "Invalid params", whereas a bad matrix
        // reports "Invalid param".
        EXPECT_EQ(recorder.trace()[0], "zv_warp_perspective: Invalid params") << c.what;
    }
    // The cases share one destination, so a single check at the end covers them together.
    for (uint8_t v : kxtest::pixels_of(dst.get())) ASSERT_EQ(v, 3);
}

TEST(Warp, InjectedFailureLeavesDestination) {
    Image src = random_image(16, 16, ZV_FORMAT_U8, 1);
    Image dst = kxtest::make_uniform(16, 16, ZV_FORMAT_U8, 3);
    zv_homography h = identity();
    kxtest::ReportRecorder recorder;
    // Makes the first ZV_FAULT_WARP point fail, although the arguments are valid.
    zv_fault_fail_nth(1, ZV_FAULT_WARP);
    EXPECT_EQ(zv_warp_perspective(src.get(), 0, &h, 0, 0, dst.get()), 0);
    EXPECT_TRUE(zv_fault_triggered());
    // The fault is disarmed before the second warp, which must succeed and turn the destination
    // into a copy of the source.
    zv_fault_fail_nth(0, 0);
    EXPECT_EQ(recorder.count(), 1u);
    for (uint8_t v : kxtest::pixels_of(dst.get())) ASSERT_EQ(v, 3);
    EXPECT_EQ(zv_warp_perspective(src.get(), 0, &h, 0, 0, dst.get()), 1);
    EXPECT_EQ(kxtest::pixels_of(dst.get()), kxtest::pixels_of(src.get()));
}

// ---- size adaptation ------------------------------------------------------

void map_point(const zv_homography& h, double x, double y, double* ox, double* oy) {
    const float* m = h.m;
    double w = m[6] * x + m[7] * y + m[8];
    *ox = (m[0] * x + m[1] * y + m[2]) / w;
    *oy = (m[3] * x + m[4] * y + m[5]) / w;
}

struct AdaptCase {
    int from_w, from_h, to_w, to_h;
};

// The pairs cover shrinking, an unchanged size, growth from a single pixel, and 33x17 to 100x7,
// which widens one axis while it shrinks the other. 1920x1080 to 30x17 scales the axes by slightly
// different factors, 1/64 and 17/1080.
const AdaptCase kAdaptSizes[] = {{1920, 1080, 30, 17}, {640, 480, 20, 15}, {31, 10, 31, 10},
                                 {33, 17, 100, 7},     {1, 1, 64, 48},     {7, 5, 2, 3}};

// In order: no motion, a pure shift, a rotation of about ten degrees with a shift, and a motion
// with small perspective terms in the last row.
const zv_homography kMotions[] = {
    {{1, 0, 0, 0, 1, 0, 0, 0, 1}},
    {{1, 0, 12.5f, 0, 1, -3, 0, 0, 1}},
    {{0.98f, -0.17f, 20, 0.17f, 0.98f, -8, 0, 0, 1}},
    {{1.02f, 0.03f, -4, -0.01f, 0.97f, 6, 2e-5f, -1e-5f, 1}},
};

// The adapted motion maps the rescaled pixel centre of p to the rescaled
// pixel centre of H p.
TEST(Adapt, KeepsTheMotionAtTheNewSize) {
    for (const AdaptCase& c : kAdaptSizes) {
        double sx = double(c.to_w) / c.from_w, sy = double(c.to_h) / c.from_h;
        for (const zv_homography& h : kMotions) {
            zv_homography a;
            ASSERT_EQ(zv_homography_adapt_to_image_size(&h, c.from_w, c.from_h, c.to_w, c.to_h, &a), 1);
            for (double px : {0.0, 5.0, c.from_w - 1.0})
                for (double py : {0.0, 3.0, c.from_h - 1.0}) {
                    double qx, qy, ax, ay;
                    map_point(h, px, py, &qx, &qy);
                    // Pixel p has its centre at p + 0.5, so the half is added before scaling and
                    // taken off afterwards. From width 64 to 16, pixel 0 goes to 0.5 / 4 - 0.5 =
                    // -0.375, not to 0.
                    map_point(a, (px + 0.5) * sx - 0.5, (py + 0.5) * sy - 0.5, &ax, &ay);
                    // The tolerance is a thousandth of a pixel plus a thousandth of the scaled
                    // coordinate: for qx = 1919 at scale 1/64 it is about 0.031.
                    EXPECT_NEAR(ax, (qx + 0.5) * sx - 0.5, 1e-3 * (1 + std::fabs(qx) * sx));
                    EXPECT_NEAR(ay, (qy + 0.5) * sy - 0.5, 1e-3 * (1 + std::fabs(qy) * sy));
                }
        }
    }
}

TEST(Adapt, RoundTripRestoresTheMotion) {
    for (const AdaptCase& c : kAdaptSizes) {
        for (const zv_homography& h : kMotions) {
            zv_homography there, back;
            ASSERT_EQ(zv_homography_adapt_to_image_size(&h, c.from_w, c.from_h, c.to_w, c.to_h, &there), 1);
            ASSERT_EQ(zv_homography_adapt_to_image_size(&there, c.to_w, c.to_h, c.from_w, c.from_h, &back), 1);
            // Entries are compared one by one, though a homography keeps its meaning when
            // multiplied by a constant. A common factor left by the two conversions would
            // therefore fail here. An entry of 0 may be off by 1e-4, one of 20 by 0.0021.
            for (int i = 0; i < 9; ++i)
                EXPECT_NEAR(back.m[i], h.m[i], 1e-4 * (1 + std::fabs(h.m[i])))
                    << c.from_w << "x" << c.from_h << " -> " << c.to_w << "x" << c.to_h << " [" << i << "]";
        }
    }
}

TEST(Adapt, TranslationScalesWithTheSize) {
    zv_homography h = translation(32, -16), a;
    ASSERT_EQ(zv_homography_adapt_to_image_size(&h, 64, 64, 16, 16, &a), 1);
    // Both axes shrink to a quarter, so 32 becomes 8 and -16 becomes -4. The half-pixel offsets
    // cancel for a pure shift and leave the rest of the matrix as it was.
    const float want[9] = {1, 0, 8, 0, 1, -4, 0, 0, 1};
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(a.m[i], want[i]) << i;
    // In place.
    ASSERT_EQ(zv_homography_adapt_to_image_size(&h, 64, 64, 16, 16, &h), 1);
    for (int i = 0; i < 9; ++i) EXPECT_FLOAT_EQ(h.m[i], want[i]) << i;
}

TEST(Adapt, RefusesBadArguments) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float big = std::numeric_limits<float>::max();
    zv_homography good = identity(), bad_nan = {{1, 0, nan, 0, 1, 0, 0, 0, 1}},
                  huge = {{1, 0, big, 0, 1, 0, 0, 0, 1}};
    // has_out = false passes a null output. In the last case the largest float is a valid entry,
    // but widening from 1 to 1000000 multiplies it past the range of float, so the refusal depends
    // on the result and not on the input.
    struct Case {
        const char* what;
        const zv_homography* h;
        int fw, fh, tw, th;
        bool has_out;
        const char* message;
    } cases[] = {
        {"no homography", nullptr, 8, 8, 4, 4, true, "Invalid params"},
        {"no output", &good, 8, 8, 4, 4, false, "Invalid params"},
        {"zero width", &good, 0, 8, 4, 4, true, "Invalid params"},
        {"negative height", &good, 8, -8, 4, 4, true, "Invalid params"},
        {"zero target", &good, 8, 8, 4, 0, true, "Invalid params"},
        {"NaN entry", &bad_nan, 8, 8, 4, 4, true, "Invalid param"},
        {"result beyond float", &huge, 1, 1, 1000000, 1, true, "Invalid param"},
    };
    for (const Case& c : cases) {
        // The output starts with a shift of 5, so entry 2 reveals whether a refused call has
        // written to it.
        zv_homography out = translation(5, 5);
        kxtest::ReportRecorder recorder;
        EXPECT_EQ(zv_homography_adapt_to_image_size(c.h, c.fw, c.fh, c.tw, c.th, c.has_out ? &out : nullptr), 0)
            << c.what;
        ASSERT_EQ(recorder.count(), 1u) << c.what;
        // The message field holds the bare text, without the function name that stands in front of
        // it in trace().
        EXPECT_EQ(recorder.reports()[0].message, c.message) << c.what;
        EXPECT_EQ(out.m[2], 5.0f) << c.what;
    }
}

TEST(Adapt, InjectedFailure) {
    zv_homography h = translation(4, 4), out = identity();
    kxtest::ReportRecorder recorder;
    zv_fault_fail_nth(1, ZV_FAULT_ADAPT);
    EXPECT_EQ(zv_homography_adapt_to_image_size(&h, 8, 8, 4, 4, &out), 0);
    EXPECT_TRUE(zv_fault_triggered());
    zv_fault_fail_nth(0, 0);
    EXPECT_EQ(recorder.count(), 1u);
    // A successful call would have stored 4 * 4 / 8 = 2 here, so 0 shows that the identity is
    // untouched.
    EXPECT_EQ(out.m[2], 0.0f);
}

}  // namespace
