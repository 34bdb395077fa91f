// Frame sizes at the edges: a single pixel, single rows and columns of 64 Ki
// pixels, odd widths, 4K, and sizes whose byte count no 32-bit offset can
// address. Accepted sizes run the whole pipeline and find exactly the
// foreground; refused ones give NULL with a report, leaving nothing behind.
#include "robust_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

using namespace kxrobust;
using kxtest::ReportRecorder;

namespace {

struct SizeCase {
    const char* name;
    int w, h;
    bool threaded;
};

// Background 100 everywhere, a block of 200 at (bx, by) of up to 5x3 pixels.
Image block_frame(int w, int h, int i, int bx, int by) {
    Image f = kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
        return x >= bx && x < bx + 5 && y >= by && y < by + 3 ? 200 : 100;
    });
    if (f) zv_image_set_time(f.get(), i + 1);
    return f;
}

class AcceptedSize : public testing::TestWithParam<SizeCase> {};

TEST_P(AcceptedSize, PipelineFindsExactlyTheBlock) {
    const SizeCase& c = GetParam();
    korvix_params p = korvix_default_params;
    p.fast_num_samples = 2;
    p.slow_num_samples = 2;
    ReportRecorder rec;
    Korvix k(create_handle(c.w, c.h, c.threaded, &p));
    ASSERT_TRUE(k);
    Image index = kxtest::make_uniform(c.w, c.h, ZV_FORMAT_U8, 0);
    Image clear = kxtest::make_uniform(c.w, c.h, ZV_FORMAT_BINARY, 0);
    // Learn the empty background (the block is placed outside the frame).
    for (int i = 0; i < 4; ++i) {
        Image f = block_frame(c.w, c.h, i, -10, -10);
        Image fg(korvix_calc_foreground(k.get(), f.get(), index.get()));
        ASSERT_TRUE(is_mask_of(fg.get(), c.w, c.h));
        korvix_update(k.get(), f.get(), fg.get());
    }
    ASSERT_TRUE(korvix_is_initialized(k.get()));
    const zv_homography shift{{1, 0, 1, 0, 1, 0, 0, 0, 1}};
    Image view = block_frame(c.w, c.h, 4, -10, -10);
    ASSERT_EQ(korvix_move(k.get(), view.get(), &shift), 0);
    for (int i = 5; i < 8; ++i) {
        const int bx = (c.w - 1) * (i - 5) / 2, by = (c.h - 1) * (i - 5) / 2;
        Image f = block_frame(c.w, c.h, i, bx, by);
        Image fg(korvix_calc_foreground(k.get(), f.get(), index.get()));
        ASSERT_TRUE(is_mask_of(fg.get(), c.w, c.h)) << i;
        // Only the block differs from the background: 100 grey levels, far
        // above any threshold.
        Image expected = kxtest::make_image(c.w, c.h, ZV_FORMAT_BINARY, [&](int x, int y) {
            return x >= bx && x < bx + 5 && y >= by && y < by + 3 ? 255 : 0;
        });
        EXPECT_TRUE(kxtest::pixels_of(fg.get()) == kxtest::pixels_of(expected.get())) << i;
        korvix_update(k.get(), f.get(), fg.get());
    }
    EXPECT_EQ(rec.count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AcceptedSize,
    testing::Values(SizeCase{"one_pixel", 1, 1, false}, SizeCase{"one_pixel_threaded", 1, 1, true},
                    SizeCase{"row_65536", 65536, 1, true}, SizeCase{"column_65536", 1, 65536, false},
                    SizeCase{"odd_4095x3", 4095, 3, false}, SizeCase{"odd_3x4097", 3, 4097, true},
                    SizeCase{"uhd_3840x2160", 3840, 2160, true}),
    [](const testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
    const char* name;
    int w, h;
};

class RefusedSize : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedSize, CreateFailsWithAReport) {
    const RefusedCase& c = GetParam();
    const int watches = watch_count();
    for (bool threaded : {false, true}) {
        ReportRecorder rec;
        Korvix k(korvix_create(c.w, c.h, threaded, nullptr));
        EXPECT_FALSE(k);
        EXPECT_GT(rec.count(), 0u);
        EXPECT_EQ(watch_count(), watches);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, RefusedSize,
    testing::Values(RefusedCase{"zero_width", 0, 5}, RefusedCase{"negative", -1, -1},
                    RefusedCase{"int_min", INT_MIN, 1}, RefusedCase{"int_max_wide", INT_MAX, 1},
                    RefusedCase{"int_max_high", 1, INT_MAX}, RefusedCase{"square_46341", 46341, 46341},
                    RefusedCase{"two_gibibytes", 1 << 16, 1 << 15}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

}  // namespace
