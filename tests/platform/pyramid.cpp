// Image pyramid: level sizes and pixels against a plain reference, level
// copies, rebuilding, refusals and failure injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "test_support.h"

namespace {

using kxtest::Image;

struct Plane {
    int w = 0, h = 0;
    std::vector<uint8_t> p;
    int at(int x, int y) const { return p[static_cast<size_t>(y) * w + x]; }
};

Plane plane_of(const zv_image* image) {
    return {zv_image_get_width(image), zv_image_get_height(image), kxtest::pixels_of(image)};
}

// Level k + 1 from level k: ceil halving, rounded 2x2 mean, the border
// pixels repeated where an odd side cuts a block.
Plane reference_halve(const Plane& s) {
    Plane d;
    d.w = (s.w + 1) / 2;
    d.h = (s.h + 1) / 2;
    d.p.resize(static_cast<size_t>(d.w) * d.h);
    for (int y = 0; y < d.h; ++y)
        for (int x = 0; x < d.w; ++x) {
            int x0 = 2 * x, y0 = 2 * y;
            int x1 = x0 + 1 < s.w ? x0 + 1 : x0, y1 = y0 + 1 < s.h ? y0 + 1 : y0;
            int sum = s.at(x0, y0) + s.at(x1, y0) + s.at(x0, y1) + s.at(x1, y1);
            d.p[static_cast<size_t>(y) * d.w + x] = static_cast<uint8_t>((sum + 2) / 4);
        }
    return d;
}

Image pyramid_copy(const zv_image* image) {
    return Image(zv_image_copy(image, ZV_COPY_DATA | ZV_COPY_PYRAMID, nullptr));
}

void expect_levels_match_reference(const zv_image* image) {
    Plane expected = plane_of(image);
    int levels = zv_image_pyramid_levels(image);
    for (int k = 1; k <= levels; ++k) {
        expected = reference_halve(expected);
        Image level(zv_image_copy(image, ZV_COPY_DATA | k, nullptr));
        ASSERT_TRUE(level) << "level " << k;
        Plane got = plane_of(level.get());
        ASSERT_EQ(got.w, expected.w) << "level " << k;
        ASSERT_EQ(got.h, expected.h) << "level " << k;
        ASSERT_EQ(got.p, expected.p) << "level " << k;
        EXPECT_EQ(zv_image_get_time(level.get()), zv_image_get_time(image));
        EXPECT_EQ(zv_image_get_format(level.get()), ZV_FORMAT_U8);
    }
    EXPECT_EQ(expected.w, 1);
    EXPECT_EQ(expected.h, 1);
}

struct SizeCase {
    int w, h, levels;
};

class PyramidSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(PyramidSizes, LevelsMatchReference) {
    const SizeCase c = GetParam();
    std::mt19937 rng(static_cast<unsigned>(c.w * 7919 + c.h));
    Image frame = kxtest::make_random(c.w, c.h, ZV_FORMAT_U8, rng);
    ASSERT_TRUE(frame);
    zv_image_set_time(frame.get(), 4242);
    Image copy = pyramid_copy(frame.get());
    ASSERT_TRUE(copy);
    ASSERT_EQ(zv_image_pyramid(copy.get()), 1);
    EXPECT_EQ(zv_image_pyramid_levels(copy.get()), c.levels);
    expect_levels_match_reference(copy.get());
    // The image itself is left as it was.
    EXPECT_EQ(kxtest::pixels_of(copy.get()), kxtest::pixels_of(frame.get()));
    // Reducing straight to a level gives that level of the built pyramid.
    for (int k = 0; k <= c.levels; ++k) {
        Image direct(zv_image_reduce(frame.get(), k));
        Image built(k == 0 ? zv_image_copy(copy.get(), ZV_COPY_DATA, nullptr)
                           : zv_image_copy(copy.get(), ZV_COPY_DATA | k, nullptr));
        ASSERT_TRUE(direct && built) << "level " << k;
        EXPECT_EQ(zv_image_get_width(direct.get()), zv_image_get_width(built.get())) << "level " << k;
        EXPECT_EQ(zv_image_get_height(direct.get()), zv_image_get_height(built.get())) << "level " << k;
        EXPECT_EQ(kxtest::pixels_of(direct.get()), kxtest::pixels_of(built.get())) << "level " << k;
        EXPECT_EQ(zv_image_get_time(direct.get()), 4242);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, PyramidSizes,
    ::testing::Values(SizeCase{1, 1, 0}, SizeCase{2, 1, 1}, SizeCase{1, 2, 1}, SizeCase{2, 2, 1},
                      SizeCase{3, 3, 2}, SizeCase{5, 7, 3}, SizeCase{17, 1, 5},
                      SizeCase{1, 33, 6}, SizeCase{31, 10, 5}, SizeCase{64, 64, 6},
                      SizeCase{65, 63, 7}, SizeCase{640, 480, 10}, SizeCase{1921, 1081, 11},
                      SizeCase{3840, 2160, 12}));

// The first level made band by band, the bands in any order, is the level
// that zv_image_reduce makes; rows and sizes that do not fit are refused.
TEST(Pyramid, HalvedRowsAreTheFirstLevel) {
    std::mt19937 rng(5);
    for (auto size : {std::pair<int, int>{1, 1}, {2, 1}, {1, 2}, {7, 5}, {64, 33}, {161, 120}, {1920, 7}}) {
        const int w = size.first, h = size.second;
        SCOPED_TRACE(testing::Message() << w << "x" << h);
        Image frame = kxtest::make_random(w, h, ZV_FORMAT_U8, rng);
        // A 1x1 image has no levels: its halving is the pixel itself, its copy.
        Image level(zv_image_reduce(frame.get(), w > 1 || h > 1 ? 1 : 0));
        ASSERT_TRUE(level);
        Image half(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, (w + 1) / 2, (h + 1) / 2, nullptr));
        ASSERT_TRUE(half);
        const int rows = (h + 1) / 2;
        // Bands from the bottom up, of one row to three.
        for (int end = rows; end > 0;) {
            const int first = std::max(0, end - 1 - end % 3);
            ASSERT_EQ(zv_image_halve_rows(frame.get(), half.get(), first, end), 1);
            end = first;
        }
        EXPECT_EQ(kxtest::pixels_of(half.get()), kxtest::pixels_of(level.get()));
        kxtest::ReportRecorder rec;
        EXPECT_EQ(zv_image_halve_rows(frame.get(), half.get(), 0, rows + 1), 0);
        EXPECT_EQ(zv_image_halve_rows(frame.get(), half.get(), 1, 0), 0);
        EXPECT_EQ(zv_image_halve_rows(frame.get(), frame.get(), 0, 0), w == 1 && h == 1 ? 1 : 0);
        EXPECT_EQ(zv_image_halve_rows(nullptr, half.get(), 0, 0), 0);
        EXPECT_EQ(kxtest::pixels_of(half.get()), kxtest::pixels_of(level.get()));
    }
}

TEST(Pyramid, ExtremeValuesRoundHalvesUp) {
    // Blocks summing to 4k + 2 round up, 4k + 1 down; all-255 blocks stay 255.
    struct Case {
        int a, b, c, d, mean;
    } cases[] = {{255, 255, 255, 255, 255}, {0, 0, 0, 0, 0},   {0, 0, 1, 1, 1},
                 {0, 0, 0, 1, 0},           {255, 255, 255, 254, 255}, {0, 0, 0, 2, 1},
                 {10, 11, 12, 13, 12},      {0, 255, 0, 255, 128}};
    for (const Case& c : cases) {
        int v[4] = {c.a, c.b, c.c, c.d};
        Image frame = kxtest::make_image(2, 2, ZV_FORMAT_U8, [&](int x, int y) { return v[x + 2 * y]; });
        Image copy = pyramid_copy(frame.get());
        ASSERT_EQ(zv_image_pyramid(copy.get()), 1);
        Image level(zv_image_copy(copy.get(), ZV_COPY_DATA | 1, nullptr));
        ASSERT_TRUE(level);
        EXPECT_EQ(kxtest::pixel(level.get(), 0, 0), c.mean) << c.a << " " << c.b << " " << c.c << " " << c.d;
    }
}

TEST(Pyramid, OddBorderRepeatsItsPixels) {
    // A 3x3 image: the right column and bottom row blocks repeat the border.
    int v[9] = {0, 0, 200, 0, 0, 100, 40, 80, 7};
    Image frame = kxtest::make_image(3, 3, ZV_FORMAT_U8, [&](int x, int y) { return v[x + 3 * y]; });
    Image copy = pyramid_copy(frame.get());
    ASSERT_EQ(zv_image_pyramid(copy.get()), 1);
    Image level(zv_image_copy(copy.get(), ZV_COPY_DATA | 1, nullptr));
    ASSERT_TRUE(level);
    EXPECT_EQ(kxtest::pixel(level.get(), 0, 0), 0);
    EXPECT_EQ(kxtest::pixel(level.get(), 1, 0), 150);  // (200 + 200 + 100 + 100) / 4
    EXPECT_EQ(kxtest::pixel(level.get(), 0, 1), 60);   // (40 + 80 + 40 + 80) / 4
    EXPECT_EQ(kxtest::pixel(level.get(), 1, 1), 7);
}

TEST(Pyramid, RebuildingReplacesTheLevels) {
    std::mt19937 rng(7);
    Image frame = kxtest::make_random(37, 21, ZV_FORMAT_U8, rng);
    Image copy = pyramid_copy(frame.get());
    ASSERT_EQ(zv_image_pyramid(copy.get()), 1);
    for (int y = 0; y < 21; ++y)
        for (int x = 0; x < 37; ++x) kxtest::set_pixel(copy.get(), x, y, (x * 5 + y * 3) & 255);
    zv_image_set_time(copy.get(), 99);
    ASSERT_EQ(zv_image_pyramid(copy.get()), 1);
    EXPECT_EQ(zv_image_pyramid_levels(copy.get()), 6);
    expect_levels_match_reference(copy.get());
}

TEST(Pyramid, RefusesWhatItCannotBuild) {
    Image plain(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, 8, 8, nullptr));
    Image mask = kxtest::make_uniform(8, 8, ZV_FORMAT_BINARY, 255);
    Image mask_copy = pyramid_copy(mask.get());
    ASSERT_TRUE(plain && mask_copy);
    zv_image* cases[] = {nullptr, plain.get(), mask_copy.get()};
    for (zv_image* image : cases) {
        kxtest::ReportRecorder recorder;
        EXPECT_EQ(zv_image_pyramid(image), 0);
        ASSERT_EQ(recorder.count(), 1u);
        EXPECT_EQ(recorder.trace()[0], "zv_image_pyramid: Invalid param");
        if (image) {
            EXPECT_EQ(zv_image_pyramid_levels(image), 0);
        }
    }
}

TEST(Pyramid, ReduceRefusesWhatItCannotBuild) {
    Image frame = kxtest::make_uniform(8, 8, ZV_FORMAT_U8, 9);
    Image mask = kxtest::make_uniform(8, 8, ZV_FORMAT_BINARY, 255);
    struct Case {
        const zv_image* image;
        int level;
        const char* report;
    } cases[] = {{nullptr, 1, "zv_image_reduce: Invalid param"},
                 {mask.get(), 1, "zv_image_reduce: Invalid param"},
                 {frame.get(), -1, "zv_image_reduce: Invalid param"},
                 {frame.get(), 4, "zv_image_reduce: No pyramid level 4"}};
    for (const Case& c : cases) {
        kxtest::ReportRecorder recorder;
        EXPECT_EQ(zv_image_reduce(c.image, c.level), nullptr) << c.report;
        ASSERT_EQ(recorder.count(), 1u) << c.report;
        EXPECT_EQ(recorder.trace()[0], c.report);
    }
}

// Every level image a reduction makes may fail to be created: the failure is
// reported, nothing is returned and nothing leaks (checked under ASan).
TEST(Pyramid, FailedReduceLeavesNothing) {
    std::mt19937 rng(12);
    Image frame = kxtest::make_random(50, 30, ZV_FORMAT_U8, rng);
    for (int n = 1;; ++n) {
        kxtest::ReportRecorder recorder;
        zv_fault_fail_nth(n, ZV_FAULT_IMAGE);
        Image reduced(zv_image_reduce(frame.get(), 4));
        bool triggered = zv_fault_triggered();
        zv_fault_fail_nth(0, 0);
        if (!triggered) {
            ASSERT_TRUE(reduced);
            EXPECT_EQ(recorder.count(), 0u);
            EXPECT_EQ(n, 5) << "one creation per level";
            break;
        }
        EXPECT_FALSE(reduced) << "step " << n;
        ASSERT_GE(recorder.count(), 1u);
        EXPECT_EQ(recorder.reports().back().function, "zv_image_reduce");
    }
}

// Every image creation and allocation of a rebuild may fail: the failure is
// reported, and the image keeps the levels of the last build.
TEST(Pyramid, FailedRebuildKeepsTheLevels) {
    std::mt19937 rng(11);
    Image frame = kxtest::make_random(50, 30, ZV_FORMAT_U8, rng);
    for (int kind : {ZV_FAULT_IMAGE, ZV_FAULT_ALLOC}) {
        for (int n = 1;; ++n) {
            Image copy = pyramid_copy(frame.get());
            ASSERT_TRUE(copy);
            ASSERT_EQ(zv_image_pyramid(copy.get()), 1);
            Image before(zv_image_copy(copy.get(), ZV_COPY_DATA | 3, nullptr));
            ASSERT_TRUE(before);
            kxtest::ReportRecorder recorder;
            zv_fault_fail_nth(n, kind);
            int ok = zv_image_pyramid(copy.get());
            bool triggered = zv_fault_triggered();
            zv_fault_fail_nth(0, 0);
            EXPECT_EQ(ok, triggered ? 0 : 1) << "kind " << kind << ", step " << n;
            EXPECT_EQ(zv_image_pyramid_levels(copy.get()), 6);
            Image after(zv_image_copy(copy.get(), ZV_COPY_DATA | 3, nullptr));
            ASSERT_TRUE(after);
            EXPECT_EQ(kxtest::pixels_of(after.get()), kxtest::pixels_of(before.get()));
            if (!triggered) {
                EXPECT_EQ(recorder.count(), 0u);
                break;
            }
            ASSERT_GE(recorder.count(), 2u);
            EXPECT_EQ(recorder.reports().back().function, "zv_image_pyramid");
        }
    }
}

}  // namespace
