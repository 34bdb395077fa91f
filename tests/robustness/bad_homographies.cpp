// Homographies that no camera gives: non-finite entries, singular matrices,
// matrices that send points to infinity or far beyond 32-bit range, huge
// translations. Moves with them return 0 or -1 (refusals reported), never
// misbehave (the sanitizer build checks for undefined behaviour), and leave a
// subtractor that serves the next frame normally.
#include "robust_support.h"

#include "kx_illumination.h"
#include "kx_model.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace kxrobust;
using kxtest::ReportRecorder;

namespace {

// Drives one table of 3x3 matrices through the whole subtractor, a single model, the illumination
// tracker, the bare warp and the size adaptation. Each parameterized test takes one row, sets up
// its own small state, applies the matrix and checks that a failure return and a report caught by
// ReportRecorder come together. It then looks at what the call left behind: untouched output after
// a refusal, or usable state for the next frames. A last test outside the table compares exact
// pixels for two matrices whose result follows from geometry alone.
constexpr int W = 32, H = 24;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// Refused demands the failure return and Accepted demands success. Either leaves the return value
// open, but the rule that a failure reports and a success stays silent still holds for it.
enum class Expect { Refused, Accepted, Either };

// The name becomes the test's suffix, so it must be unique in the table and hold only letters,
// digits and underscores, as GoogleTest requires; hence "minus" spelt out in scale_1e_minus_30.
struct Case {
    const char* name;
    zv_homography h;
    Expect expect;
};

// The identity with one entry replaced. Entries are row by row: 2 and 5 translate, 6 and 7 weigh x
// and y in w, and 8 is the constant part of w. So with(6, -1.0f / 16) gives w = 1 - x / 16.
zv_homography with(int i, float v) {
    zv_homography h{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    h.m[i] = v;
    return h;
}

const std::vector<Case>& cases() {
    // Finite entries alone do not earn acceptance: in dependent_rows the second row is twice the
    // first, so the determinant is (4 - 0) - 2 * (2 - 0) = 0. Large values alone do not earn
    // refusal: shear_huge has the determinant 1 + 1e40, beyond float but within double. In
    // nearly_singular, 1.0000001f is stored as 1 + 2^-23, which leaves a determinant of about
    // 1.2e-7, so either answer is allowed. horizon_diagonal has w = 0 along a line through (20, 0)
    // and (0, 15), inside the 32x24 view.
    static const std::vector<Case> all = {
        {"nan_scale", with(0, kNaN), Expect::Refused},
        {"nan_translation", with(5, kNaN), Expect::Refused},
        {"nan_perspective", with(7, kNaN), Expect::Refused},
        {"nan_corner", with(8, kNaN), Expect::Refused},
        {"inf_translation", with(2, kInf), Expect::Refused},
        {"minus_inf_scale", with(4, -kInf), Expect::Refused},
        {"inf_perspective", with(6, kInf), Expect::Refused},
        {"all_nan", {{kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN}}, Expect::Refused},
        {"zero", {{0, 0, 0, 0, 0, 0, 0, 0, 0}}, Expect::Refused},
        {"zero_corner", with(8, 0), Expect::Refused},
        {"dependent_rows", {{1, 2, 3, 2, 4, 6, 0, 0, 1}}, Expect::Refused},
        {"rank_one", {{1, 1, 1, 1, 1, 1, 1, 1, 1}}, Expect::Refused},
        {"all_float_max", {{FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX, FLT_MAX}},
         Expect::Refused},
        // w = 1 - x / 16 vanishes on the column x = 16 of the view.
        {"horizon_in_view", with(6, -1.0f / 16), Expect::Accepted},
        {"horizon_diagonal", {{1, 0, 0, 0, 1, 0, -1.0f / 20, -1.0f / 15, 1}}, Expect::Accepted},
        {"huge_perspective", {{1, 0, 0, 0, 1, 0, 1e30f, 1e30f, 1}}, Expect::Either},
        {"negative_w", with(8, -1), Expect::Accepted},
        {"scale_1e10", {{1e10f, 0, 0, 0, 1e10f, 0, 0, 0, 1}}, Expect::Accepted},
        {"scale_1e_minus_30", {{1e-30f, 0, 0, 0, 1e-30f, 0, 0, 0, 1}}, Expect::Accepted},
        {"denormal_scale", {{1e-45f, 0, 0, 0, 1e-45f, 0, 0, 0, 1}}, Expect::Either},
        {"translation_3e9", {{1, 0, 3e9f, 0, 1, -3e9f, 0, 0, 1}}, Expect::Accepted},
        {"translation_float_max", {{1, 0, FLT_MAX, 0, 1, -FLT_MAX, 0, 0, 1}}, Expect::Accepted},
        {"translation_2_31", {{1, 0, 2147483648.0f, 0, 1, 2147483648.0f, 0, 0, 1}}, Expect::Accepted},
        {"float_max_scale", {{FLT_MAX, 0, 0, 0, FLT_MAX, 0, 0, 0, 1}}, Expect::Either},
        {"mixed_extremes", {{FLT_MAX, 0, 0, 0, FLT_MIN, 0, 0, 0, 1}}, Expect::Either},
        {"shear_huge", {{1, 1e20f, 0, -1e20f, 1, 0, 0, 0, 1}}, Expect::Accepted},
        {"tiny_corner", with(8, 1e-38f), Expect::Accepted},
        {"nearly_singular", {{1, 1, 0, 1, 1.0000001f, 0, 0, 0, 1}}, Expect::Either},
    };
    return all;
}

// Each TEST_P of this fixture runs once per table row, so a new row reaches all of them and needs
// an expectation that fits the subtractor, model, tracker and warp tests alike.
class BadHomography : public testing::TestWithParam<Case> {};

// A subtractor that has learnt some frames: a move has samples to carry.
Korvix learnt(bool threaded, std::vector<Image>& frames, const zv_image* index) {
    // A failed creation returns the empty handle, which the callers catch with ASSERT_TRUE.
    Korvix k(create_handle(W, H, threaded, nullptr));
    if (!k) return k;
    for (int i = 0; i < 20; ++i) {
        // The frames go into the caller's vector. Both callers declare it before the handle, so
        // the handle is destroyed first and the frames outlive it.
        frames.push_back(scene_frame(W, H, i, 11));
        Image fg(korvix_calc_foreground(k.get(), frames.back().get(), index));
        if (fg) korvix_update(k.get(), frames.back().get(), fg.get());
    }
    return k;
}

// The ASSERT here leaves only this helper, not the calling test, which carries on with its own
// checks.
void check_outcome(const Case& c, int32_t r, const ReportRecorder& rec) {
    ASSERT_TRUE(r == 0 || r == -1) << r;
    if (c.expect == Expect::Refused) {
        EXPECT_EQ(r, -1);
    }
    if (c.expect == Expect::Accepted) {
        EXPECT_EQ(r, 0);
    }
    if (r == -1) {
        EXPECT_GT(rec.count(), 0u);
    } else {
        // GoogleTest evaluates the streamed part only when the comparison fails, so front() is not
        // called when nothing was reported.
        EXPECT_EQ(rec.count(), 0u) << rec.trace().front();
    }
}

TEST_P(BadHomography, SubtractorMoveFailsOrMovesAndStaysUsable) {
    const Case& c = GetParam();
    // The same matrix must give the same kind of outcome with and without worker threads; each
    // pass learns a fresh subtractor, so nothing carries over from the first.
    for (bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "threaded" : "unthreaded");
        Image index = ramp_index(W, H);
        std::vector<Image> frames;
        Korvix k = learnt(threaded, frames, index.get());
        ASSERT_TRUE(k);
        ASSERT_TRUE(korvix_is_initialized(k.get()));
        Image view = scene_frame(W, H, 40, 12);
        int32_t r;
        {
            // This recorder lives only in the inner block, so the reports of a refused move are
            // not counted by the one below, which must end at zero.
            ReportRecorder rec;
            r = korvix_move(k.get(), view.get(), &c.h);
            check_outcome(c, r, rec);
            // A matrix that the warp refuses stops at the fast model; one that
            // only the tracker's rescaling refuses, at the tracker.
            if (r == -1) {
                const std::string last = rec.messages().back();
                EXPECT_EQ(last, c.expect == Expect::Refused ? "Failed moving fast kx model"
                                                            : "Failed moving kx_illumination");
            }
        }
        // Whatever the move did, every sample is a whole image of the view's
        // size and the next frames are served without a report.
        ReportRecorder rec;
        EXPECT_TRUE(korvix_is_initialized(k.get()));
        // Both sample sets are walked, since a refusal at the tracker comes after the fast model
        // has already accepted the matrix.
        for (int m = 0; m < 2; ++m)
            for (int i = 0; i < korvix_get_num_samples(k.get(), m); ++i) {
                const zv_image* s = korvix_get_sample(k.get(), m, i);
                ASSERT_NE(s, nullptr);
                EXPECT_EQ(zv_image_get_width(s), W);
                EXPECT_EQ(zv_image_get_height(s), H);
            }
        // Frames 41 to 44 continue the scene of the view, which was frame 40 with the same last
        // argument, as if the camera had really moved there.
        for (int i = 41; i < 45; ++i) {
            Image f = scene_frame(W, H, i, 12);
            Image fg(korvix_calc_foreground(k.get(), f.get(), index.get()));
            ASSERT_TRUE(is_mask_of(fg.get(), W, H));
            korvix_update(k.get(), f.get(), fg.get());
        }
        EXPECT_EQ(rec.count(), 0u);
    }
}

TEST_P(BadHomography, ModelMoveFailsOrMoves) {
    const Case& c = GetParam();
    std::unique_ptr<kx_model, void (*)(kx_model*)> model(kx_model_create(W, H, 3, 1, 1, 1),
                                                          kx_model_delete);
    ASSERT_TRUE(model);
    // An all-zero mask marks no pixel as foreground, and three updates then fill the three
    // samples.
    Image clear = kxtest::make_uniform(W, H, ZV_FORMAT_BINARY, 0);
    std::vector<Image> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(scene_frame(W, H, i, 3));
        kx_model_update(model.get(), frames.back().get(), clear.get());
    }
    ASSERT_EQ(kx_model_get_num_filled(model.get()), 3);
    // The pixels are copied out before the move, because the move changes the samples themselves.
    // Sample 0 is not compared afterwards, as it is the one at which a refused move stops.
    std::vector<std::vector<uint8_t>> before;
    for (int i = 0; i < 3; ++i) before.push_back(kxtest::pixels_of(kx_model_get_sample(model.get(), i)));
    Image view = scene_frame(W, H, 9, 4);
    ReportRecorder rec;
    int32_t r = kx_model_move(model.get(), view.get(), &c.h);
    check_outcome(c, r, rec);
    if (r == -1) {
        // The first sample fails: the ones after it keep the old view.
        EXPECT_EQ(kxtest::pixels_of(kx_model_get_sample(model.get(), 1)), before[1]);
        EXPECT_EQ(kxtest::pixels_of(kx_model_get_sample(model.get(), 2)), before[2]);
    }
    EXPECT_EQ(kx_model_get_num_filled(model.get()), 3);
}

TEST_P(BadHomography, IlluminationMoveFailsOrMoves) {
    const Case& c = GetParam();
    std::unique_ptr<kx_illumination, void (*)(kx_illumination*)> tracker(
        kx_illumination_create(W, H), kx_illumination_delete);
    ASSERT_TRUE(tracker);
    Image f = scene_frame(W, H, 0, 3);
    kx_illumination_update(tracker.get(), f.get());
    Image view = scene_frame(W, H, 1, 3);
    ReportRecorder rec;
    int32_t r = kx_illumination_move(tracker.get(), view.get(), &c.h);
    ASSERT_TRUE(r == 0 || r == -1);
    // Only a Refused row fixes the result here; for the others it is enough that the return value
    // and the reports agree.
    if (c.expect == Expect::Refused) {
        EXPECT_EQ(r, -1);
    }
    EXPECT_EQ(r == -1, rec.count() > 0u);
    Image next = scene_frame(W, H, 2, 3);
    // Clearing the recorder drops the reports of a refused move, so the final count covers only
    // the update and the volatility query.
    rec.clear();
    kx_illumination_update(tracker.get(), next.get());
    int32_t v = kx_illumination_get_volatility(tracker.get());
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 65536);
    EXPECT_EQ(rec.count(), 0u);
}

// The warp itself: a refused matrix leaves the destination as it was; an
// accepted one writes only interpolations of the source, which lie within
// the source's value range.
TEST_P(BadHomography, WarpRefusesOrDrawsOnlySourceValues) {
    const Case& c = GetParam();
    for (int format : {ZV_FORMAT_U8, ZV_FORMAT_BINARY}) {
        SCOPED_TRACE(format);
        const bool binary = format == ZV_FORMAT_BINARY;
        // The U8 source holds only 100 to 150: (0, 0) gives 100 and (7, 1) gives 100 + 52 % 51 =
        // 101. The destination starts at 7, outside that range, so a 7 afterwards is a pixel left
        // undrawn, while a blend of the two, such as 60, fails. A binary image must stay at 0 or
        // 255, with nothing in between.
        Image src = kxtest::make_image(W, H, format, [binary](int x, int y) {
            return binary ? ((x + y) % 3 ? 255 : 0) : 100 + (x * 7 + y * 3) % 51;
        });
        for (int dw : {W, 7, 1}) {
            Image dst = kxtest::make_uniform(dw, H, format, binary ? 0 : 7);
            const std::vector<uint8_t> before = kxtest::pixels_of(dst.get());
            ReportRecorder rec;
            // The zv_ calls return 0 on failure, the reverse of the move functions, where 0 is
            // success.
            int ok = zv_warp_perspective(src.get(), 0, &c.h, 0, 0, dst.get());
            if (c.expect == Expect::Refused) {
                EXPECT_EQ(ok, 0);
            }
            EXPECT_EQ(ok == 0, rec.count() > 0u);
            std::vector<uint8_t> after = kxtest::pixels_of(dst.get());
            if (!ok) {
                EXPECT_EQ(after, before);
                continue;
            }
            for (uint8_t v : after) {
                bool drawn = binary ? (v == 0 || v == 255) : (v == 7 || (v >= 100 && v <= 150));
                ASSERT_TRUE(drawn) << int(v);
            }
        }
    }
}

TEST_P(BadHomography, AdaptGivesFiniteResultOrRefuses) {
    const Case& c = GetParam();
    // The last two rows change each side by a factor of 2^30, enough to push an entry near FLT_MAX
    // out of float range. The row's expectation is not consulted here: a result must be finite, or
    // refused with a report.
    const int sizes[][4] = {{W, H, 4, 3}, {W, H, W, H}, {1, 1, 1 << 30, 1 << 30}, {1 << 30, 1 << 30, 1, 1}};
    for (const auto& s : sizes) {
        // The output is filled with -3 so that a write during a refusal shows. NaN would not do as
        // the marker, since it never compares equal to itself.
        zv_homography out{{-3, -3, -3, -3, -3, -3, -3, -3, -3}};
        const zv_homography untouched = out;
        ReportRecorder rec;
        int ok = zv_homography_adapt_to_image_size(&c.h, s[0], s[1], s[2], s[3], &out);
        EXPECT_EQ(ok == 0, rec.count() > 0u);
        for (int i = 0; i < 9; ++i) {
            if (ok) {
                EXPECT_TRUE(std::isfinite(out.m[i])) << i;
            } else {
                EXPECT_EQ(out.m[i], untouched.m[i]) << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Matrices, BadHomography, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<Case>& info) {
                             return std::string(info.param.name);
                         });

// A move by a sign-flipped identity (the same projective map) or by a huge
// translation gives what the geometry says: the old view, or the new frame.
TEST(BadHomographyGeometry, ScaledIdentityKeepsAndFarTranslationReplaces) {
    Image index = ramp_index(W, H);
    std::vector<Image> frames;
    Korvix k = learnt(false, frames, index.get());
    ASSERT_TRUE(k);
    std::vector<std::vector<uint8_t>> before;
    for (int i = 0; i < korvix_get_num_samples(k.get(), 1); ++i)
        before.push_back(kxtest::pixels_of(korvix_get_sample(k.get(), 1, i)));
    Image view = scene_frame(W, H, 50, 99);
    // All three coordinates change sign and the division by w cancels it: (5, 3) becomes (-5, -3,
    // -1), which is (5, 3) again. The samples must therefore match to the pixel, although a
    // different view was passed in.
    const zv_homography flipped{{-1, 0, 0, 0, -1, 0, 0, 0, -1}};
    ASSERT_EQ(korvix_move(k.get(), view.get(), &flipped), 0);
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(kxtest::pixels_of(korvix_get_sample(k.get(), 1, static_cast<int>(i))), before[i]);

    // A shift of 1e12 leaves no overlap with a 32x24 image, so every pixel of both sample sets has
    // to come from the view.
    const zv_homography far{{1, 0, 1e12f, 0, 1, 1e12f, 0, 0, 1}};
    ASSERT_EQ(korvix_move(k.get(), view.get(), &far), 0);
    const std::vector<uint8_t> frame = kxtest::pixels_of(view.get());
    for (int m = 0; m < 2; ++m)
        for (int i = 0; i < korvix_get_num_samples(k.get(), m); ++i)
            EXPECT_EQ(kxtest::pixels_of(korvix_get_sample(k.get(), m, i)), frame);
}

}  // namespace
