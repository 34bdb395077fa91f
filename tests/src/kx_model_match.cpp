// Matching a frame against a model's samples: plain and neighbourhood
// difference, strict thresholds, count and mask forms, keeper hand-over,
// refusal of unfit input.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kx_model_fixture.h"

namespace {

using kxmodel::learn;
using kxmodel::learn_uniform;
using kxmodel::make_model;
using kxmodel::Model;
using kxmodel::WrappedImage;
using kxtest::Image;
using kxtest::ReportRecorder;

// Plain reference of the neighbourhood difference: every one of the nine
// positions tested against the image's bounds.
std::vector<uint8_t> reference_neighbor(const zv_image* sample, const zv_image* frame) {
    // The result is packed w bytes per row with no padding, the same layout as kxtest::pixels_of,
    // so the two vectors can be compared directly. Both images must have the sample's size,
    // because the bounds come from the sample alone.
    int w = zv_image_get_width(sample), h = zv_image_get_height(sample);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The start value lies above 255, the largest difference two 8-bit pixels can have.
            // The centre position is inside the image for every x and y, so best is replaced at
            // least once and the cast to uint8_t loses nothing, even for a 1x1 image.
            int best = 32767;
            int f = kxtest::pixel(frame, x, y);
            for (int dy = -1; dy <= 1; ++dy)
                for (int dx = -1; dx <= 1; ++dx) {
                    int sx = x + dx, sy = y + dy;
                    // A position outside the image adds no candidate. Treating it as a pixel of
                    // value 0 instead would give dark frame pixels at the border a small
                    // difference that no sample pixel justifies.
                    if (sx < 0 || sx >= w || sy < 0 || sy >= h) continue;
                    // The minimum is taken over absolute differences, not over sample values:
                    // frame value 100 with sample values 90 and 103 in reach gives min(10, 3) = 3.
                    best = std::min(best, std::abs(f - kxtest::pixel(sample, sx, sy)));
                }
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(best);
        }
    return out;
}

// Counterpart of reference_neighbor that compares equal positions only. The subtraction is done in
// int, so frame 10 against sample 200 gives 190 and does not wrap around as 8-bit arithmetic
// would.
std::vector<uint8_t> reference_plain(const zv_image* sample, const zv_image* frame) {
    int w = zv_image_get_width(sample), h = zv_image_get_height(sample);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(
                std::abs(kxtest::pixel(frame, x, y) - kxtest::pixel(sample, x, y)));
    return out;
}

// The kernel paths this machine can run.
std::vector<int> available_paths() {
    // Filtering here lets the same test run on every machine, since PathGuard expects the switch
    // to its path to succeed. ZV_PATH_AUTO is left out because it is the setting PathGuard goes
    // back to, not a path to be compared.
    std::vector<int> paths;
    for (int path : {ZV_PATH_C, ZV_PATH_SSE2, ZV_PATH_AVX2, ZV_PATH_NEON})
        if (zv_kernels_path_available(path)) paths.push_back(path);
    return paths;
}

// Selects one kernel path for the lifetime of the object. The destructor also runs when a failed
// ASSERT leaves the test early, so a forced path does not leak into later tests. It sets
// ZV_PATH_AUTO rather than the path that was active before, so an inner guard would end the effect
// of an outer one.
class PathGuard {
public:
    // EXPECT is used because ASSERT returns from the enclosing function, which gtest does not
    // support in a constructor. A refused path is therefore recorded as a failure while the test
    // goes on.
    explicit PathGuard(int path) { EXPECT_EQ(zv_kernels_set_path(path), 0); }
    ~PathGuard() { zv_kernels_set_path(ZV_PATH_AUTO); }
};

struct Size {
    int w, h;
};

// Sizes that put every border case of the 3x3 neighbourhood and every tail
// length of a vector row loop in front of the matcher.
const Size kOddSizes[] = {{1, 1},  {1, 9},  {9, 1},  {2, 2},  {2, 1},   {1, 2},  {3, 3},
                          {15, 4}, {16, 3}, {17, 5}, {31, 2}, {33, 7},  {63, 3}, {64, 2},
                          {65, 5}, {97, 3}, {129, 4}, {255, 2}, {300, 3}, {4097, 2}};

// One-sample model: after matching, `difference` holds that sample's
// difference, bit for bit equal to the plain reference on every path, also
// for frames and thresholds over unpadded caller memory.
TEST(KxModelMatch, DifferenceIsBitExactOnOddSizes) {
    // The seed is fixed so that a failure can be repeated. The generator runs on across paths and
    // sizes, so each combination gets its own pixels, and the expected values are computed anew
    // from those pixels instead of being compared between paths.
    std::mt19937 rng(1234);
    for (int path : available_paths()) {
        // The guard is created before the model, so learning and matching both run on the selected
        // path.
        PathGuard guard(path);
        for (bool neighbor : {false, true}) {
            for (Size size : kOddSizes) {
                SCOPED_TRACE(testing::Message() << "path " << path << " neighbor " << neighbor
                                                << " size " << size.w << "x" << size.h);
                // With n = 1 a single learn call fills the model, and a model that is still
                // filling would refuse to match.
                Model model = make_model(size.w, size.h, 1, 1, false, false);
                ASSERT_NE(model, nullptr);
                kx_model_set_neighbor_difference(model.get(), neighbor);
                Image sample = kxtest::make_random(size.w, size.h, ZV_FORMAT_U8, rng);
                learn(model.get(), sample.get());
                Image frame_owned = kxtest::make_random(size.w, size.h, ZV_FORMAT_U8, rng);
                Image thresh_owned = kxtest::make_random(size.w, size.h, ZV_FORMAT_U8, rng);
                // The matcher reads the wrapped copies while the references below read the owned
                // images with the same pixels. With extra_stride left at 0, rows of a 33 pixel
                // wide image start 33 bytes apart, so row starts fall on odd addresses as well.
                WrappedImage frame(frame_owned.get());
                WrappedImage thresh(thresh_owned.get());
                const zv_image* matches =
                    kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get());
                // The result is the model's own image, not a new one, so the test must not release
                // it and the next matching call overwrites it.
                ASSERT_EQ(matches, model->sample_matches);
                std::vector<uint8_t> expected = neighbor
                                                    ? reference_neighbor(sample.get(), frame.get())
                                                    : reference_plain(sample.get(), frame.get());
                ASSERT_EQ(kxtest::pixels_of(model->difference), expected);
                std::vector<uint8_t> t = kxtest::pixels_of(thresh.get());
                std::vector<uint8_t> count = kxtest::pixels_of(matches);
                // With one sample the count can only be 0 or 1. Thresholds are random per pixel,
                // which checks that each pixel is compared with its own threshold and not with a
                // shared value.
                for (size_t i = 0; i < count.size(); ++i)
                    ASSERT_EQ(count[i], expected[i] < t[i] ? 1 : 0) << "pixel " << i;
            }
        }
    }
}

// A sample that steps from 0 to 200 at column 10, against frames whose step
// is one column further left or right.
TEST(KxModelMatch, NeighborDifferenceAbsorbsOneColumnShift) {
    const int w = 24, h = 6;
    Image sample = kxtest::make_image(w, h, ZV_FORMAT_U8, [](int x, int) { return x < 10 ? 0 : 200; });
    // Under the strict comparison a threshold of 1 is met by difference 0 alone, so sample_matches
    // must be 1 exactly where the difference vanishes.
    Image thresh = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 1);
    for (int edge : {9, 11}) {
        Image frame =
            kxtest::make_image(w, h, ZV_FORMAT_U8, [edge](int x, int) { return x < edge ? 0 : 200; });
        for (bool neighbor : {false, true}) {
            SCOPED_TRACE(testing::Message() << "edge " << edge << " neighbor " << neighbor);
            Model model = make_model(w, h, 1, 1, false, false);
            kx_model_set_neighbor_difference(model.get(), neighbor);
            learn(model.get(), sample.get());
            ASSERT_NE(kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get()), nullptr);
            // For edge 9 the frame is already 200 at column 9 where the sample is still 0; for
            // edge 11 the frame is still 0 at column 10 where the sample is 200. In both cases the
            // smaller of the two step columns is the one that differs.
            const int differing = std::min(edge, 10);  // the one column where the two differ
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) {
                    // In neighbourhood mode the differing column finds its value one column away:
                    // with edge 9, frame value 200 at column 9 meets sample value 200 at column
                    // 10. The remaining columns agree at the centre position already, so both
                    // modes give 0 there.
                    int expected = (!neighbor && x == differing) ? 200 : 0;
                    ASSERT_EQ(kxtest::pixel(model->difference, x, y), expected) << x << "," << y;
                    ASSERT_EQ(kxtest::pixel(model->sample_matches, x, y), expected == 0 ? 1 : 0);
                }
        }
    }
}

// The neighbourhood of a corner holds four positions and of a 1x1 image one:
// a match placed at a position decides D at the corner exactly when the
// position belongs to that neighbourhood.
TEST(KxModelMatch, NeighborhoodAtCornersAndTinyImages) {
    struct Case {
        int w, h;  // image size
        int px, py;  // the one sample position equal to the frame
        int cx, cy;  // the pixel looked at
        int expected;  // its difference
    };
    // Expected values follow from distance: 0 if the match is at most one step away in both x and
    // y, else 100. In the 4x4 image the match at 2,2 is reached from 3,3, while the one at 1,1 is
    // two steps away and is not. The one-pixel-wide and one-pixel-high images check this with a
    // whole side of the neighbourhood missing.
    const Case cases[] = {
        {1, 1, 0, 0, 0, 0, 0},  {4, 4, 0, 0, 0, 0, 0},   {4, 4, 1, 0, 0, 0, 0},
        {4, 4, 0, 1, 0, 0, 0},  {4, 4, 1, 1, 0, 0, 0},   {4, 4, 2, 0, 0, 0, 100},
        {4, 4, 0, 2, 0, 0, 100}, {4, 4, 2, 2, 0, 0, 100}, {4, 4, 2, 2, 3, 3, 0},
        {4, 4, 1, 1, 3, 3, 100}, {4, 4, 3, 0, 3, 3, 100}, {2, 2, 1, 1, 0, 0, 0},
        {1, 5, 0, 2, 0, 3, 0},  {1, 5, 0, 1, 0, 3, 100}, {5, 1, 4, 0, 3, 0, 0},
        {5, 1, 1, 0, 3, 0, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " match at " << c.px << ","
                                        << c.py << " pixel " << c.cx << "," << c.cy);
        Model model = make_model(c.w, c.h, 1, 1, false, false);
        kx_model_set_neighbor_difference(model.get(), 1);
        // The frame is 100 everywhere, so the single sample pixel of 100 gives difference 0 and
        // every other sample pixel gives 100. The result at the inspected pixel thus tells whether
        // the matched position was looked at.
        Image sample = kxtest::make_image(c.w, c.h, ZV_FORMAT_U8, [&](int x, int y) {
            return x == c.px && y == c.py ? 100 : 0;
        });
        learn(model.get(), sample.get());
        Image frame = kxtest::make_uniform(c.w, c.h, ZV_FORMAT_U8, 100);
        // The threshold plays no part in the expectation, which reads the difference image; it is
        // there because the matcher refuses a NULL threshold.
        Image thresh = kxtest::make_uniform(c.w, c.h, ZV_FORMAT_U8, 255);
        ASSERT_NE(kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get()), nullptr);
        EXPECT_EQ(kxtest::pixel(model->difference, c.cx, c.cy), c.expected);
    }
}

// Strictly below: equal to the threshold does not match, one below does.
TEST(KxModelMatch, ThresholdIsStrict) {
    struct Case {
        int difference, threshold, matches;
    };
    // The ends of the range matter most here: threshold 0 matches nothing, not even difference 0,
    // and difference 255 cannot match at all because no 8-bit threshold is larger.
    const Case cases[] = {{0, 0, 0},   {5, 5, 0},    {4, 5, 1},   {0, 1, 1},   {1, 1, 0},
                          {254, 255, 1}, {255, 255, 0}, {9, 10, 1}, {10, 10, 0}, {200, 0, 0}};
    for (bool binary : {false, true}) {
        for (bool neighbor : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << "binary " << binary << " neighbor " << neighbor
                                                << " difference " << c.difference << " threshold "
                                                << c.threshold);
                Model model = make_model(7, 3, 2, 1, binary, false);
                kx_model_set_neighbor_difference(model.get(), neighbor);
                // The frame is 0 everywhere, so a sample of value d has difference d at every
                // pixel. Being uniform, it gives the same difference in plain and neighbourhood
                // mode. Two learn calls are needed because the model holds two samples.
                learn_uniform(model.get(), c.difference, 1);
                learn_uniform(model.get(), c.difference, 2);
                Image frame = kxtest::make_uniform(7, 3, ZV_FORMAT_U8, 0);
                Image thresh = kxtest::make_uniform(7, 3, ZV_FORMAT_U8, c.threshold);
                const zv_image* m = kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get());
                ASSERT_NE(m, nullptr);
                // Both samples are equal, so they match together or not at all. Difference 4 with
                // threshold 5 gives count 2 in count form and 255 in mask form; difference 5 gives
                // 0 in both.
                int expected = binary ? (c.matches ? 255 : 0) : 2 * c.matches;
                for (uint8_t v : kxtest::pixels_of(m)) ASSERT_EQ(v, expected);
            }
        }
    }
}

// A frame equal to every sample: count num_filled, or a full mask.
TEST(KxModelMatch, FrameEqualToEverySample) {
    std::mt19937 rng(7);
    for (bool binary : {false, true}) {
        for (bool similarity : {false, true}) {
            SCOPED_TRACE(testing::Message() << "binary " << binary << " similarity " << similarity);
            Model model = make_model(19, 5, 5, 1, binary, similarity);
            Image frame = kxtest::make_random(19, 5, ZV_FORMAT_U8, rng);
            for (int i = 0; i < 5; ++i) {
                zv_image_set_time(frame.get(), i + 1);
                learn(model.get(), frame.get());
            }
            zv_image_set_time(frame.get(), 100);
            // Thresholds run from 1 at column 0 to 19 at column 18. All are above the difference 0
            // of an identical sample, so the result must be the same in every column; starting at
            // 0 would make the first column fail to match.
            Image thresh = kxtest::make_image(19, 5, ZV_FORMAT_U8, [](int x, int) { return 1 + x; });
            const zv_image* m = kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get());
            ASSERT_NE(m, nullptr);
            // The binary argument given at creation decides the format of the result as well as
            // its values: a mask of 0 and 255, or a count per pixel.
            EXPECT_EQ(zv_image_get_format(m), binary ? ZV_FORMAT_BINARY : ZV_FORMAT_U8);
            for (uint8_t v : kxtest::pixels_of(m)) ASSERT_EQ(v, binary ? 255 : 5);
        }
    }
}

// Count form: a mix of matching samples per pixel, and saturation at 255.
TEST(KxModelMatch, CountAndMaskOfMixedSamples) {
    const int w = 6, h = 2, n = 4;
    Model counts = make_model(w, h, n, 1, false, false);
    Model masks = make_model(w, h, n, 1, true, false);
    // Sample i is i * 10 everywhere; column x of the frame is x * 10, threshold 5:
    // each column matches at most one sample, the one with i == x.
    for (int i = 0; i < n; ++i) {
        // Both models learn the same values with the same time stamps, so a disagreement between
        // count and mask can only come from the form of the result.
        learn_uniform(counts.get(), i * 10, i + 1);
        learn_uniform(masks.get(), i * 10, i + 1);
    }
    Image frame = kxtest::make_image(w, h, ZV_FORMAT_U8, [](int x, int) { return x * 10; });
    Image thresh = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 5);
    const zv_image* c = kx_model_calc_sample_matches(counts.get(), frame.get(), thresh.get());
    const zv_image* m = kx_model_calc_sample_matches(masks.get(), frame.get(), thresh.get());
    ASSERT_NE(c, nullptr);
    ASSERT_NE(m, nullptr);
    // Columns 4 and 5 have frame values 40 and 50, at least 10 away from the largest sample value
    // 30, so with threshold 5 they match nothing.
    for (int x = 0; x < w; ++x) {
        EXPECT_EQ(kxtest::pixel(c, x, 1), x < n ? 1 : 0) << x;
        EXPECT_EQ(kxtest::pixel(m, x, 1), x < n ? 255 : 0) << x;
    }
    // Threshold 15 against samples 0, 10, 20, 30: frame value 0 matches two,
    // 10 three, 30 two, 50 none.
    Image wide = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 15);
    // The expectations on the earlier result are finished at this point, which matters because
    // this call reuses the model's result image.
    c = kx_model_calc_sample_matches(counts.get(), frame.get(), wide.get());
    // Column 2 has frame value 20 and matches 10, 20 and 30, each less than 15 away. Column 4 has
    // 40 and matches 30 alone, at difference 10; column 5 has 50, which is 20 away from the
    // nearest sample.
    const int expected[w] = {2, 3, 3, 2, 1, 0};
    for (int x = 0; x < w; ++x) EXPECT_EQ(kxtest::pixel(c, x, 0), expected[x]) << x;
}

// More samples match than an 8-bit count can hold. All 300 are equal to the frame, so a count that
// wrapped around would show 300 - 256 = 44 instead of staying at 255.
TEST(KxModelMatch, CountSaturatesAt255) {
    Model model = make_model(3, 2, 300, 1, false, false);
    for (int i = 0; i < 300; ++i) learn_uniform(model.get(), 42, i + 1);
    Image frame = kxtest::make_uniform(3, 2, ZV_FORMAT_U8, 42);
    Image thresh = kxtest::make_uniform(3, 2, ZV_FORMAT_U8, 1);
    const zv_image* m = kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get());
    ASSERT_NE(m, nullptr);
    for (uint8_t v : kxtest::pixels_of(m)) EXPECT_EQ(v, 255);
}

// Two calls with the same frame: the same image, overwritten in place.
TEST(KxModelMatch, RepeatedMatchingOverwritesInPlace) {
    std::mt19937 rng(99);
    for (bool binary : {false, true}) {
        Model model = make_model(21, 6, 3, 1, binary, true);
        for (int i = 0; i < 3; ++i) {
            Image f = kxtest::make_random(21, 6, ZV_FORMAT_U8, rng);
            zv_image_set_time(f.get(), i + 1);
            learn(model.get(), f.get());
        }
        Image frame = kxtest::make_random(21, 6, ZV_FORMAT_U8, rng);
        zv_image_set_time(frame.get(), 50);
        Image thresh = kxtest::make_random(21, 6, ZV_FORMAT_U8, rng);
        const zv_image* first = kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get());
        ASSERT_NE(first, nullptr);
        // The pixels are copied before the second call because first points to the image that call
        // overwrites; without the copy the final check would compare an image with itself. In
        // count form it also shows that counting starts from zero each time, since leftover counts
        // would be added to.
        std::vector<uint8_t> before = kxtest::pixels_of(first);
        const zv_image* second = kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get());
        EXPECT_EQ(second, first);
        EXPECT_EQ(kxtest::pixels_of(second), before);
    }
}

// In similarity mode every sample's difference goes to the keeper with the
// frame's time stamp; the update of that frame then reuses the masks.
TEST(KxModelMatch, SimilarityMasksStampedWithFrameTime) {
    std::mt19937 rng(5);
    const int w = 23, h = 7, n = 3;
    for (bool neighbor : {false, true}) {
        SCOPED_TRACE(neighbor);
        Model model = make_model(w, h, n, 1, false, true);
        kx_model_set_neighbor_difference(model.get(), neighbor);
        std::vector<Image> samples;
        for (int i = 0; i < n; ++i) {
            // The original images are kept because the expected differences are computed from them
            // later. The checks rely on sample i of the keeper belonging to the i-th learned
            // image.
            samples.push_back(kxtest::make_random(w, h, ZV_FORMAT_U8, rng));
            zv_image_set_time(samples.back().get(), i + 1);
            learn(model.get(), samples.back().get());
        }
        // Frame near the samples so that the masks are neither empty nor full.
        Image frame = kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
            // The offset runs from -4 to 10 across the columns. Against sample 0 in plain mode,
            // column 0 differs by at most 4 and falls inside the mask, while column 14 differs by
            // 10 unless clamping reduces it, and so falls outside. The clamp keeps the values
            // within 8 bits.
            return std::clamp(kxtest::pixel(samples[0].get(), x, y) + (x % 15) - 4, 0, 255);
        });
        zv_image_set_time(frame.get(), 777);
        Image thresh = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 30);
        ASSERT_NE(kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get()), nullptr);
        // The masks, whichever form the keeper holds them in.
        auto masks_of = [&] {
            std::vector<std::vector<uint8_t>> out;
            for (int i = 0; i < n; ++i) {
                int64_t time = 0;
                std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
                // EXPECT is used because the lambda returns a value, and ASSERT works only in
                // functions returning void. The buffer is packed, so its row stride is w.
                EXPECT_EQ(kx_similar_samples_keeper_read(model->keeper, i, &time, mask.data(), w), 1);
                EXPECT_EQ(time, 777);
                out.push_back(mask);
            }
            return out;
        };
        const auto masks = masks_of();
        for (int i = 0; i < n; ++i) {
            SCOPED_TRACE(i);
            std::vector<uint8_t> d = neighbor ? reference_neighbor(samples[i].get(), frame.get())
                                              : reference_plain(samples[i].get(), frame.get());
            // The limit for these masks is 10, independent of the matching threshold of 30 passed
            // above: a difference of 20 matches the sample but is not marked as similar. Comparing
            // with 0 accepts any nonzero value as set.
            for (size_t p = 0; p < d.size(); ++p) ASSERT_EQ(masks[i][p] != 0, d[p] < 10) << p;
        }
        // Learning the frame uses these masks and leaves them as they are.
        Image exclusion = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
        // The frame still carries time stamp 777, the stamp of the masks just made. Reading them
        // again afterwards checks both the mask bytes and the stamp.
        kx_model_update_similarity(model.get(), frame.get(), exclusion.get());
        EXPECT_EQ(masks_of(), masks);
    }
}

// Matching needs all n samples. With n = 2 it is refused with zero and with one sample learned,
// and accepted after the second; a reset makes the model unfit for matching again.
TEST(KxModelMatch, FillingModelIsRefusedAndKeepsResult) {
    Model model = make_model(5, 4, 2, 1, false, false);
    Image frame = kxtest::make_uniform(5, 4, ZV_FORMAT_U8, 3);
    Image thresh = kxtest::make_uniform(5, 4, ZV_FORMAT_U8, 10);
    for (int filled = 0; filled < 2; ++filled) {
        SCOPED_TRACE(filled);
        ReportRecorder recorder;
        EXPECT_EQ(kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get()), nullptr);
        // The whole trace is compared, so exactly one report with exactly this text is expected.
        EXPECT_EQ(recorder.trace(),
                  std::vector<std::string>{"kx_model_calc_sample_matches: kx_mobel not initialized"});
        learn_uniform(model.get(), 3, filled + 1);
    }
    ASSERT_NE(kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get()), nullptr);
    // Copied before the reset so that the last check can show that neither the reset nor the
    // refused call altered the pixels of the previous result.
    std::vector<uint8_t> result = kxtest::pixels_of(model->sample_matches);
    kx_model_reset(model.get());
    ReportRecorder recorder;
    EXPECT_EQ(kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get()), nullptr);
    EXPECT_EQ(recorder.count(), 1u);
    EXPECT_EQ(kxtest::pixels_of(model->sample_matches), result);
}

// NULL, another size or another format: refused, nothing read or written.
TEST(KxModelMatch, UnfitInputIsRefused) {
    const int w = 12, h = 8;
    Image good = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 50);
    Image narrow = kxtest::make_uniform(w - 1, h, ZV_FORMAT_U8, 50);
    Image wide = kxtest::make_uniform(w + 5, h, ZV_FORMAT_U8, 50);
    Image short_ = kxtest::make_uniform(w, h - 1, ZV_FORMAT_U8, 50);
    Image tall = kxtest::make_uniform(w, h + 3, ZV_FORMAT_U8, 50);
    Image tiny = kxtest::make_uniform(1, 1, ZV_FORMAT_U8, 50);
    Image binary = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    // The 1x1 image sits on a single byte of caller memory, so a matcher that read pixels before
    // checking the size would leave the allocation at once.
    WrappedImage tiny_wrapped(tiny.get());
    struct Case {
        const char* name;
        const zv_image* frame;
        const zv_image* thresh;
    };
    // Each case has one unfit argument, apart from the one with both NULL, so a check that is lost
    // for either the frame or the threshold shows up under its own name.
    const Case cases[] = {
        {"NULL frame", nullptr, good.get()},      {"NULL threshold", good.get(), nullptr},
        {"both NULL", nullptr, nullptr},          {"narrow frame", narrow.get(), good.get()},
        {"wide frame", wide.get(), good.get()},   {"short frame", short_.get(), good.get()},
        {"tall frame", tall.get(), good.get()},   {"1x1 frame", tiny_wrapped.get(), good.get()},
        {"binary frame", binary.get(), good.get()}, {"narrow threshold", good.get(), narrow.get()},
        {"tall threshold", good.get(), tall.get()}, {"1x1 threshold", good.get(), tiny_wrapped.get()},
        {"binary threshold", good.get(), binary.get()},
    };
    for (bool neighbor : {false, true}) {
        for (bool similarity : {false, true}) {
            Model model = make_model(w, h, 2, 1, false, similarity);
            kx_model_set_neighbor_difference(model.get(), neighbor);
            learn_uniform(model.get(), 40, 1);
            learn_uniform(model.get(), 60, 2);
            // Differences to the samples 40 and 60 are 5 and 15, both below the threshold 50. This
            // leaves a nonzero result and the stamp 9 in place, against which the refused calls
            // are checked for traces.
            Image frame = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 45);
            zv_image_set_time(frame.get(), 9);
            ASSERT_NE(kx_model_calc_sample_matches(model.get(), frame.get(), good.get()), nullptr);
            const std::vector<uint8_t> matches = kxtest::pixels_of(model->sample_matches);
            const std::vector<uint8_t> difference = kxtest::pixels_of(model->difference);
            for (const Case& c : cases) {
                SCOPED_TRACE(testing::Message() << c.name << " neighbor " << neighbor
                                                << " similarity " << similarity);
                ReportRecorder recorder;
                EXPECT_EQ(kx_model_calc_sample_matches(model.get(), c.frame, c.thresh), nullptr);
                EXPECT_EQ(recorder.trace(),
                          std::vector<std::string>{"kx_model_calc_sample_matches: Invalid params"});
                EXPECT_EQ(kxtest::pixels_of(model->sample_matches), matches);
                EXPECT_EQ(kxtest::pixels_of(model->difference), difference);
                if (similarity) {
                    int64_t time = 0;
                    // Only the time stamp is of interest, so no mask buffer is passed. If it still
                    // reads 9, the refused call did not hand new masks for this sample to the
                    // keeper.
                    EXPECT_EQ(kx_similar_samples_keeper_read(model->keeper, 0, &time, nullptr, 0), 1);
                    EXPECT_EQ(time, 9);
                }
            }
        }
    }
    ReportRecorder recorder;
    EXPECT_EQ(kx_model_calc_sample_matches(nullptr, good.get(), good.get()), nullptr);
    EXPECT_EQ(recorder.trace(),
              std::vector<std::string>{"kx_model_calc_sample_matches: Invalid params"});
}

// A failing image or allocation step inside matching gives NULL after a
// report; with the failure gone the model matches as before.
TEST(KxModelMatch, InjectedFailuresAreReported) {
    const int w = 10, h = 4;
    for (bool binary : {false, true}) {
        for (bool similarity : {false, true}) {
            Model model = make_model(w, h, 3, 1, binary, similarity);
            // The samples are 0, 10 and 20. With frame value 12 and threshold 5 the differences
            // are 12, 2 and 8, so exactly one sample matches: count 1, or 255 in mask form.
            for (int i = 0; i < 3; ++i) learn_uniform(model.get(), 10 * i, i + 1);
            Image frame = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 12);
            Image thresh = kxtest::make_uniform(w, h, ZV_FORMAT_U8, 5);
            int64_t time = 100;
            zv_image_set_time(frame.get(), time);
            ASSERT_NE(kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get()), nullptr);
            const std::vector<uint8_t> expected = kxtest::pixels_of(model->sample_matches);
            // Each round lets the n-th step fail, starting with the first. The loop has no fixed
            // bound; it ends when n exceeds the number of steps in one matching call, so that no
            // fault is triggered and the call must succeed.
            for (int64_t n = 1;; ++n) {
                SCOPED_TRACE(testing::Message() << "binary " << binary << " similarity "
                                                << similarity << " step " << n);
                zv_image_set_time(frame.get(), ++time);  // fresh masks every round
                ReportRecorder recorder;
                zv_fault_fail_nth(n, ZV_FAULT_ALL);
                const zv_image* m = kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get());
                bool triggered = zv_fault_triggered();
                // Injection is switched off before anything is checked, so that the allocations of
                // the checks and of the recovery call below are not hit. The triggered flag is
                // read before this call.
                zv_fault_fail_nth(0, 0);
                if (!triggered) {
                    ASSERT_NE(m, nullptr);
                    break;
                }
                if (m) {
                    EXPECT_EQ(kxtest::pixels_of(m), expected);  // the failure did not matter
                } else {
                    ASSERT_GE(recorder.count(), 1u);
                    // Inner functions may report first, so only the last report has to name the
                    // matching function.
                    EXPECT_EQ(recorder.reports().back().function, "kx_model_calc_sample_matches");
                }
                // The recovery call gets a new time stamp as well, so its result cannot rest on
                // masks left behind by the round that failed.
                zv_image_set_time(frame.get(), ++time);
                m = kx_model_calc_sample_matches(model.get(), frame.get(), thresh.get());
                ASSERT_NE(m, nullptr);
                EXPECT_EQ(kxtest::pixels_of(m), expected);
            }
        }
    }
}

}  // namespace
