// Frame sizes from 1x1 to 4K through the whole public API.
#include "korvix_fixture.h"

#include <gtest/gtest.h>

using namespace kxtest;

namespace {

// Runs a whole session at sizes from a single pixel to 3840x2160, some of them threaded: create a
// handle, learn a flat background, detect a bright block, then move the model. Each foreground
// mask feeds the update that follows it, and the session must end without a single report.
struct SizeCase {
    int w, h;
    bool threaded;
};

TEST(KorvixSizes, WholeSessionAtEverySize) {
    const SizeCase cases[] = {{1, 1, false}, {1, 1, true},  {1, 9, false},   {9, 1, true},
                              {2, 2, false}, {17, 3, true}, {33, 17, false}, {65, 47, true},
                              {3840, 2160, false}};
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.threaded ? " threaded" : ""));
        for (int m : {1, 2}) {
            korvix_params p = korvix_default_params;
            p.min_matches = m;
            // On for all sizes but the 4K one.
            p.neighbor_difference = c.w < 100;
            // Created before the handle, so that reports during its creation count too.
            ReportRecorder rec;
            Korvix k = make_korvix(c.w, c.h, c.threaded, &p);
            ASSERT_TRUE(k);
            std::mt19937 rng(static_cast<uint32_t>(c.w * 31 + c.h + m));
            Image index = make_random(c.w, c.h, ZV_FORMAT_U8, rng);
            // Learn a flat background, then show a frame with a bright block.
            for (int i = 0; i < 16; ++i) {
                Image f = i < 15 ? make_uniform_frame(c.w, c.h, i + 1, 90)
                                 : make_frame(c.w, c.h, i + 1, [&](int x, int y) {
                                       // Halves are rounded up so that the block is never empty:
                                       // width 9 gives columns 0 to 4, and a 1x1 frame is all
                                       // block.
                                       return x < (c.w + 1) / 2 && y < (c.h + 1) / 2 ? 250 : 90;
                                   });
                Image fg(korvix_calc_foreground(k.get(), f.get(), index.get()));
                ASSERT_TRUE(fg) << i;
                EXPECT_EQ(zv_image_get_width(fg.get()), c.w);
                EXPECT_EQ(zv_image_get_height(fg.get()), c.h);
                EXPECT_EQ(zv_image_get_format(fg.get()), ZV_FORMAT_BINARY);
                if (i < 15) {
                    EXPECT_EQ(count_set(fg.get()), 0) << i;
                } else {
                    // The difference of 160 exceeds the highest default threshold, 50, even with
                    // the full volatility raise of 30.
                    EXPECT_EQ(pixel(fg.get(), 0, 0), 255);
                    // In a 1x1 frame the last pixel is also the first, hence foreground; at larger
                    // sizes it lies outside the block.
                    EXPECT_EQ(pixel(fg.get(), c.w - 1, c.h - 1), c.w > 1 || c.h > 1 ? 0 : 255);
                }
                korvix_update(k.get(), f.get(), fg.get());
            }
            Image f = make_uniform_frame(c.w, c.h, 100, 60);
            // The identity plus a shift of 1.5 and -0.5 pixels, which falls between pixels and
            // exceeds the width of the smallest frames.
            zv_homography h{{1, 0, 1.5f, 0, 1, -0.5f, 0, 0, 1}};
            EXPECT_EQ(korvix_move(k.get(), f.get(), &h), 0);
            EXPECT_EQ(rec.count(), 0u);
        }
    }
}

}  // namespace
