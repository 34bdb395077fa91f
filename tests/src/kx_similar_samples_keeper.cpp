// Similar samples keeper: masks of near samples, keyed by the frame's time stamp.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "kx_similar_samples_keeper.h"
#include "test_support.h"

using kxtest::Image;
using kxtest::make_image;
using kxtest::make_random;
using kxtest::make_uniform;
using kxtest::pixels_of;
using kxtest::ReportRecorder;

namespace {

// Checks a keeper that holds one mask per sample, marking the pixels close to the current frame
// and carrying that frame's time stamp. add makes a mask from a ready difference image, get fills
// in what is absent or stale and hands out the keeper's own array, and renew gives out bit planes
// for the caller to fill, which get_bits and read then find. A mask that already has the asked
// stamp is kept, whatever pixels come with the call. The tests count image creations to see what
// was recomputed, and arm an injected failure before a call and disarm it right after, before
// checking the result.
constexpr int kW = 4;
constexpr int kH = 4;
// One grey level is 257 units here, so 10 levels are 2570. expected_mask has the same limit as a
// literal 10, so the two must change together.
constexpr int32_t kThresh = 2570;  // 10 grey levels

// unique_ptr does not call its deleter for a null pointer, so a failed create can be wrapped as
// well; deleting NULL directly has its own test.
struct KeeperDeleter {
    void operator()(kx_similar_samples_keeper* k) const { kx_similar_samples_keeper_delete(k); }
};
using Keeper = std::unique_ptr<kx_similar_samples_keeper, KeeperDeleter>;

Keeper make_keeper(int n) { return Keeper(kx_similar_samples_keeper_create(n, kThresh, kW, kH)); }

// Takes the handle by value and gives it back, so an image can be stamped in the expression that
// makes it.
Image stamped(Image image, int64_t t) {
    zv_image_set_time(image.get(), t);
    return image;
}

// 255 where |s - f| < 10, else 0.
std::vector<uint8_t> expected_mask(const zv_image* s, const zv_image* f) {
    std::vector<uint8_t> a = pixels_of(s), b = pixels_of(f), out(a.size());
    // The bytes are promoted to int before the subtraction, so 3 - 5 gives -2 and abs gives 2;
    // there is no wrap to 254.
    for (size_t i = 0; i < a.size(); ++i) out[i] = std::abs(a[i] - b[i]) < 10 ? 255 : 0;
    return out;
}

// Image creations (of any kind) made by fn.
template <typename Fn>
int64_t images_made_by(Fn fn) {
    // The counts are shared by the whole program, so they are cleared right before fn. A call
    // nested inside fn would clear the outer count.
    zv_fault_reset_counts();
    fn();
    return zv_fault_count(ZV_FAULT_IMAGE);
}

// A set of samples and a frame, each sample a few grey levels off the frame.
struct Scene {
    // One generator makes the frame first and then the offsets, so a seed fixes the whole scene;
    // scenes that must differ need different seeds.
    explicit Scene(int n, int64_t t, unsigned seed = 1) {
        std::mt19937 rng(seed);
        frame = stamped(make_random(kW, kH, ZV_FORMAT_U8, rng), t);
        // Offsets reach 20 levels to both sides, twice the limit, so masks normally have both set
        // and clear pixels.
        std::uniform_int_distribution<int> offset(-20, 20);
        for (int i = 0; i < n; ++i) {
            samples.push_back(make_image(kW, kH, ZV_FORMAT_U8, [&](int x, int y) {
                // Clamping can bring a pixel back under the limit: a frame value of 250 with
                // offset 15 becomes 255, a difference of 5, which is similar. Hence the expected
                // masks are computed from the stored pixels, not from the offsets.
                return std::clamp(kxtest::pixel(frame.get(), x, y) + offset(rng), 0, 255);
            }));
            raw.push_back(samples.back().get());
        }
    }
    Image frame;
    std::vector<Image> samples;
    // The pointers of samples in the same order, in the plain array form that get takes. They are
    // borrowed, so the scene must outlive their use.
    std::vector<zv_image*> raw;
};

TEST(KeeperCreate, RefusesBadCountsAndThresholds) {
    struct Case {
        int n;
        int thresh;
    };
    // Zero and negative values are tried for each argument alone, then both at once, which must
    // still give a single report.
    const Case cases[] = {{0, kThresh}, {-3, kThresh}, {4, 0}, {4, -1}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "n " << c.n << " thresh " << c.thresh);
        ReportRecorder reports;
        EXPECT_EQ(kx_similar_samples_keeper_create(c.n, c.thresh, kW, kH), nullptr);
        EXPECT_EQ(reports.trace(),
                  std::vector<std::string>{"kx_similar_samples_keeper_create: Invalid params"});
    }
}

TEST(KeeperCreate, StartsWithoutMasksAndAClearedDifference) {
    Keeper k = make_keeper(3);
    ASSERT_TRUE(k);
    EXPECT_EQ(k->num_samples, 3);
    EXPECT_EQ(k->similarity_thresh, kThresh);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(k->similar[i], nullptr);
    ASSERT_NE(k->difference, nullptr);
    EXPECT_EQ(zv_image_get_format(k->difference), ZV_FORMAT_U8);
    EXPECT_EQ(zv_image_get_width(k->difference), kW);
    EXPECT_EQ(zv_image_get_height(k->difference), kH);
    int32_t stride = 0;
    // The keeper caches the pixel pointer and stride of its difference image; both must describe
    // that image's own buffer, or writes through them would miss it.
    EXPECT_EQ(k->difference_pixels, zv_image_write_pixels_c(k->difference, 0, &stride));
    EXPECT_EQ(k->difference_stride, stride);
    EXPECT_EQ(pixels_of(k->difference), std::vector<uint8_t>(kW * kH, 0));
}

// Whatever step fails, create gives NULL with a report or a complete keeper;
// LeakSanitizer checks that nothing made before the failure is left behind.
TEST(KeeperCreate, EveryFailedStepGivesNullAndLeaksNothing) {
    // Step n fails in round n, so the rounds walk through create one step at a time. The first
    // round in which no failure was triggered is the one where create ran to its end, and it
    // closes the loop.
    for (int64_t n = 1;; ++n) {
        ASSERT_LT(n, 100) << "create never succeeded";
        ReportRecorder reports;
        zv_fault_fail_nth(n, ZV_FAULT_ALL);
        Keeper k = make_keeper(3);
        // Read before the disarming call, so that it tells about this round. Disarming comes
        // before the checks, or the failure could hit something they allocate.
        const bool failed = zv_fault_triggered() != 0;
        zv_fault_fail_nth(0, 0);
        if (failed) {
            EXPECT_EQ(k, nullptr) << "step " << n;
            // A lower layer may report the failure first, so the count is a minimum and the last
            // report is the one that must name create.
            ASSERT_GE(reports.count(), 1u);
            EXPECT_EQ(reports.reports().back().function, "kx_similar_samples_keeper_create");
            continue;
        }
        ASSERT_TRUE(k);
        EXPECT_EQ(reports.count(), 0u);
        ASSERT_NE(k->similar, nullptr);
        ASSERT_NE(k->difference, nullptr);
        EXPECT_NE(k->difference_pixels, nullptr);
        break;
    }
}

TEST(KeeperDelete, AcceptsNull) { kx_similar_samples_keeper_delete(nullptr); }

// Differences of 0..15 grey levels: 9 is similar, 10 is not.
TEST(KeeperAdd, MaskIsSetStrictlyBelowTenGreyLevels) {
    Keeper k = make_keeper(2);
    // Each pixel's value equals its index, x + 4y, so one picture covers every difference from 0
    // to 15. Pixel (1, 2) holds 9 and is set; (2, 2) holds 10 and is clear.
    Image d = stamped(make_image(kW, kH, ZV_FORMAT_U8, [](int x, int y) { return x + kW * y; }), 5);
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 1, d.get()));
    const zv_image* mask = k->similar[1];
    ASSERT_NE(mask, nullptr);
    EXPECT_EQ(k->similar[0], nullptr);
    EXPECT_EQ(zv_image_get_format(mask), ZV_FORMAT_BINARY);
    // The mask takes its stamp from the difference image; add has no time argument.
    EXPECT_EQ(zv_image_get_time(mask), 5);
    std::vector<uint8_t> want(kW * kH);
    for (int v = 0; v < kW * kH; ++v) want[v] = v < 10 ? 255 : 0;
    EXPECT_EQ(pixels_of(mask), want);
}

TEST(KeeperAdd, SameStampKeepsTheFirstMaskNewStampReplacesIt) {
    Keeper k = make_keeper(2);
    Image near = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 3), 7);
    // Same stamp as near but the opposite mask: 3 is below 10 and gives all 255, 200 gives all 0.
    // A recomputation under stamp 7 would therefore show in the pixels.
    Image far = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 200), 7);
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 0, near.get()));
    const zv_image* first = k->similar[0];
    // The same time stamp is the same frame: nothing is recomputed.
    EXPECT_EQ(images_made_by([&] { EXPECT_TRUE(kx_similar_samples_keeper_add(k.get(), 0, far.get())); }), 0);
    EXPECT_EQ(k->similar[0], first);
    EXPECT_EQ(pixels_of(k->similar[0]), std::vector<uint8_t>(kW * kH, 255));
    // A new stamp makes a new mask from the new difference.
    zv_image_set_time(far.get(), 8);
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 0, far.get()));
    // Stamp and pixels identify the new mask. Its address is not compared, since a new image may
    // be placed where a freed one was.
    EXPECT_EQ(zv_image_get_time(k->similar[0]), 8);
    EXPECT_EQ(pixels_of(k->similar[0]), std::vector<uint8_t>(kW * kH, 0));
}

TEST(KeeperAdd, RefusalsChangeNoMask) {
    Keeper k = make_keeper(3);
    Image d = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 1), 1);
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 0, d.get()));
    const zv_image* mask0 = k->similar[0];
    // Stamp 2 differs from the stored mask's 1, so the shortcut for an equal stamp cannot hide a
    // check that fails to refuse; an accepted call would replace mask 0.
    Image other = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 100), 2);
    Image wide = stamped(make_uniform(kW + 1, kH, ZV_FORMAT_U8, 100), 2);
    Image flat = stamped(make_uniform(kW, kH - 1, ZV_FORMAT_U8, 100), 2);
    struct Case {
        const char* what;
        kx_similar_samples_keeper* keeper;
        int index;
        zv_image* difference;
    };
    const Case cases[] = {
        {"NULL keeper", nullptr, 0, other.get()},
        {"index -1", k.get(), -1, other.get()},
        {"index n", k.get(), 3, other.get()},
        {"NULL difference", k.get(), 0, nullptr},
        {"wider difference", k.get(), 0, wide.get()},
        {"shorter difference", k.get(), 0, flat.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportRecorder reports;
        EXPECT_FALSE(kx_similar_samples_keeper_add(c.keeper, c.index, c.difference));
        EXPECT_EQ(reports.trace(),
                  std::vector<std::string>{"kx_similar_samples_keeper_add: Invalid params"});
        EXPECT_EQ(k->similar[0], mask0);
        EXPECT_EQ(zv_image_get_time(mask0), 1);
        EXPECT_EQ(k->similar[1], nullptr);
        EXPECT_EQ(k->similar[2], nullptr);
    }
}

TEST(KeeperAdd, FailedMaskKeepsTheOldOne) {
    Keeper k = make_keeper(1);
    Image d = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 1), 1);
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 0, d.get()));
    const zv_image* old = k->similar[0];
    // The new stamp makes the mask stale, so add has to create an image, and that creation is the
    // one made to fail.
    zv_image_set_time(d.get(), 2);
    ReportRecorder reports;
    zv_fault_fail_nth(1, ZV_FAULT_IMAGE);
    const bool added = kx_similar_samples_keeper_add(k.get(), 0, d.get());
    zv_fault_fail_nth(0, 0);
    EXPECT_FALSE(added);
    ASSERT_GE(reports.count(), 1u);
    EXPECT_EQ(reports.reports().back().function, "kx_similar_samples_keeper_add");
    // The new mask must be complete before the old one is let go. The old one keeps stamp 1, so it
    // still counts as stale for the frame stamped 2.
    EXPECT_EQ(k->similar[0], old);
    EXPECT_EQ(zv_image_get_time(old), 1);
}

// get recomputes exactly the masks that are missing or carry another stamp:
// each recomputed mask is one new image.
TEST(KeeperGet, RecomputesOnlyMissingOrStaleMasks) {
    constexpr int n = 4;
    struct Case {
        const char* what;
        std::vector<int> added;  // samples given a mask for the frame's stamp first
    };
    const Case cases[] = {
        {"no adds", {}}, {"all added", {0, 1, 2, 3}}, {"first two", {0, 1}},
        {"last only", {3}}, {"alternate", {1, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Keeper k = make_keeper(n);
        Scene scene(n, 42);
        // Stale masks from an earlier frame for every sample.
        Image old_diff = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 0), 41);
        for (int i = 0; i < n; ++i) ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), i, old_diff.get()));
        // Adds made while matching: a far difference, so their masks are all clear.
        Image far = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 99), 42);
        for (int i : c.added) ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), i, far.get()));
        // Taken after the adds: for the added samples these are the current masks, which get must
        // hand back as the same images.
        std::vector<const zv_image*> kept(k->similar, k->similar + n);

        zv_image** masks = nullptr;
        const int64_t made = images_made_by(
            [&] { masks = kx_similar_samples_keeper_get(k.get(), scene.raw.data(), scene.frame.get()); });
        // get returns the keeper's own array, not a copy, so later calls on the keeper change what
        // masks points to.
        ASSERT_EQ(masks, k->similar);
        // With samples 0 and 1 added, 4 - 2 = 2 images are made. Computing the differences must
        // add none to the count.
        EXPECT_EQ(made, n - static_cast<int64_t>(c.added.size()));
        for (int i = 0; i < n; ++i) {
            const bool was_added =
                std::find(c.added.begin(), c.added.end(), i) != c.added.end();
            EXPECT_EQ(zv_image_get_time(masks[i]), 42);
            if (was_added) {
                EXPECT_EQ(masks[i], kept[i]) << "sample " << i;
                EXPECT_EQ(pixels_of(masks[i]), std::vector<uint8_t>(kW * kH, 0)) << "sample " << i;
            } else {
                EXPECT_EQ(pixels_of(masks[i]), expected_mask(scene.raw[i], scene.frame.get()))
                    << "sample " << i;
            }
        }
        // Asked again for the same frame: nothing is made.
        EXPECT_EQ(images_made_by([&] {
                      EXPECT_EQ(kx_similar_samples_keeper_get(k.get(), scene.raw.data(),
                                                              scene.frame.get()),
                                k->similar);
                  }),
                  0);
    }
}

TEST(KeeperGet, NewStampRecomputesEveryMask) {
    constexpr int n = 3;
    Keeper k = make_keeper(n);
    Scene first(n, 1, 5);
    ASSERT_NE(kx_similar_samples_keeper_get(k.get(), first.raw.data(), first.frame.get()), nullptr);
    // Another seed as well as another stamp, so masks left from the first scene would have the
    // wrong pixels too.
    Scene second(n, 2, 6);
    int64_t made = images_made_by([&] {
        // A failing ASSERT leaves just the lambda, not the test; the checks after it still run.
        ASSERT_NE(kx_similar_samples_keeper_get(k.get(), second.raw.data(), second.frame.get()),
                  nullptr);
    });
    EXPECT_EQ(made, n);
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(zv_image_get_time(k->similar[i]), 2);
        EXPECT_EQ(pixels_of(k->similar[i]), expected_mask(second.raw[i], second.frame.get()));
    }
}

// Samples whose masks are current are not read, so they may be absent.
TEST(KeeperGet, ReadsOnlyTheSamplesItRecomputes) {
    constexpr int n = 3;
    Keeper k = make_keeper(n);
    Scene scene(n, 9);
    Image far = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 99), 9);
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 0, far.get()));
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 2, far.get()));
    // The entries stay in sample order, so the absent ones are null in place; get must accept null
    // at 0 and 2, whose masks carry the frame's stamp 9.
    std::vector<zv_image*> samples = {nullptr, scene.raw[1], nullptr};
    ReportRecorder reports;
    ASSERT_EQ(kx_similar_samples_keeper_get(k.get(), samples.data(), scene.frame.get()), k->similar);
    EXPECT_EQ(reports.count(), 0u);
    EXPECT_EQ(pixels_of(k->similar[1]), expected_mask(scene.raw[1], scene.frame.get()));
}

TEST(KeeperGet, RefusalsChangeNoMask) {
    constexpr int n = 2;
    Keeper k = make_keeper(n);
    Scene scene(n, 3);
    // Masks stamped 2 are stale for the frame stamped 3, so get needs both samples and cannot skip
    // the bad one as current.
    Image old_diff = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 0), 2);
    for (int i = 0; i < n; ++i) ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), i, old_diff.get()));
    const std::vector<const zv_image*> before(k->similar, k->similar + n);
    Image wide_frame = stamped(make_uniform(kW + 1, kH, ZV_FORMAT_U8, 0), 3);
    Image short_sample = make_uniform(kW, kH - 1, ZV_FORMAT_U8, 0);
    // The good sample comes first on purpose: mask 0 must stay as it was, so get has to check the
    // samples it needs before it replaces the first mask.
    std::vector<zv_image*> missing = {scene.raw[0], nullptr};
    std::vector<zv_image*> odd = {short_sample.get(), scene.raw[1]};
    struct Case {
        const char* what;
        kx_similar_samples_keeper* keeper;
        zv_image* const* samples;
        const zv_image* frame;
    };
    const Case cases[] = {
        {"NULL keeper", nullptr, scene.raw.data(), scene.frame.get()},
        {"NULL samples", k.get(), nullptr, scene.frame.get()},
        {"NULL frame", k.get(), scene.raw.data(), nullptr},
        {"frame of another size", k.get(), scene.raw.data(), wide_frame.get()},
        {"missing sample", k.get(), missing.data(), scene.frame.get()},
        {"sample of another size", k.get(), odd.data(), scene.frame.get()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportRecorder reports;
        EXPECT_EQ(kx_similar_samples_keeper_get(c.keeper, c.samples, c.frame), nullptr);
        EXPECT_EQ(reports.trace(),
                  std::vector<std::string>{"kx_similar_samples_keeper_get: Invalid params"});
        for (int i = 0; i < n; ++i) {
            EXPECT_EQ(k->similar[i], before[i]);
            EXPECT_EQ(zv_image_get_time(k->similar[i]), 2);
        }
    }
}

// A mask that cannot be made fails the whole get: no stale mask is handed out,
// and a later get completes what is missing.
TEST(KeeperGet, FailedMaskGivesNullAndALaterGetCompletes) {
    constexpr int n = 3;
    // get works through the samples in order with one image each, so failing image s hits sample s
    // - 1. For s = 2, sample 0 has its mask, sample 1 has none, and the next get makes 3 - 2 + 1 =
    // 2 images.
    for (int64_t step = 1; step <= n; ++step) {
        SCOPED_TRACE(::testing::Message() << "failing image " << step);
        Keeper k = make_keeper(n);
        Scene scene(n, 12);
        ReportRecorder reports;
        zv_fault_fail_nth(step, ZV_FAULT_IMAGE);
        zv_image** masks = kx_similar_samples_keeper_get(k.get(), scene.raw.data(), scene.frame.get());
        const bool failed = zv_fault_triggered() != 0;
        zv_fault_fail_nth(0, 0);
        ASSERT_TRUE(failed);
        EXPECT_EQ(masks, nullptr);
        // At least two reports: one for the mask that failed and then get's own, which must come
        // last.
        ASSERT_GE(reports.count(), 2u);
        EXPECT_EQ(reports.reports().back().function, "kx_similar_samples_keeper_get");
        // Masks finished before the failure stay in the keeper with the new stamp, which is what
        // lets the next get make fewer images.
        for (int i = 0; i < step - 1; ++i) EXPECT_EQ(zv_image_get_time(k->similar[i]), 12);
        EXPECT_EQ(k->similar[step - 1], nullptr);

        EXPECT_EQ(images_made_by([&] {
                      ASSERT_EQ(kx_similar_samples_keeper_get(k.get(), scene.raw.data(),
                                                              scene.frame.get()),
                                k->similar);
                  }),
                  n - step + 1);
        for (int i = 0; i < n; ++i)
            EXPECT_EQ(pixels_of(k->similar[i]), expected_mask(scene.raw[i], scene.frame.get()));
    }
}

// Fills sample i's bit plane from its mask pixels, as the fused matching does.
void fill_bits(const kx_similar_samples_keeper* k, uint8_t* plane, const std::vector<uint8_t>& mask) {
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            // Eight pixels share a byte, lowest bit first, and rows are bits_stride bytes apart: x
            // = 3 is bit 3 of byte 0, x = 10 would be bit 2 of byte 1.
            uint8_t& b = plane[static_cast<size_t>(y) * static_cast<size_t>(k->bits_stride) + static_cast<size_t>(x >> 3)];
            const uint8_t bit = static_cast<uint8_t>(1u << (x & 7));
            // Bits are cleared as well as set, because a plane may still hold an earlier mask; the
            // other bits of the byte are left alone.
            b = mask[static_cast<size_t>(y * kW + x)] ? static_cast<uint8_t>(b | bit) : static_cast<uint8_t>(b & ~bit);
        }
}

// What read reports for sample i: its time stamp and pixels, or nothing.
struct Read {
    int32_t result;
    int64_t time;
    std::vector<uint8_t> pixels;
};
Read read_mask(const kx_similar_samples_keeper* k, int i) {
    // The presets are values read does not produce here: time -1, and 7 where a mask pixel is 0 or
    // 255. An output left unwritten is thus visible.
    Read r{0, -1, std::vector<uint8_t>(kW * kH, 7)};
    r.result = kx_similar_samples_keeper_read(k, i, &r.time, r.pixels.data(), kW);
    return r;
}

// Masks renewed as bits are the masks: get_bits finds them for their stamp
// only, read and get show the same pixels, add and renew keep them for their
// stamp, and get hands them out as images from then on.
TEST(KeeperBits, RenewedBitsStandForTheMasks) {
    constexpr int n = 3;
    Keeper k = make_keeper(n);
    Scene scene(n, 30);
    // Sample 1 has an image mask for this stamp already: renew keeps it.
    Image d1 = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 3), 30);
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 1, d1.get()));
    zv_image* kept = k->similar[1];
    uint8_t* planes[n] = {};
    // A null plane is not an error: it tells the caller that the sample's mask is current and
    // there is nothing to fill. Success is the return value.
    ASSERT_EQ(kx_similar_samples_keeper_renew(k.get(), n, 30, planes), 1);
    EXPECT_NE(planes[0], nullptr);
    EXPECT_EQ(planes[1], nullptr);
    EXPECT_NE(planes[2], nullptr);
    EXPECT_EQ(k->similar[1], kept);
    // No later call tells the keeper that the planes are full; they count as masks of stamp 30
    // from renew on. They must be filled before anything reads them.
    for (int i : {0, 2}) fill_bits(k.get(), planes[i], expected_mask(scene.raw[i], scene.frame.get()));

    const uint8_t* found[n] = {};
    // Not every mask is held as bits: no bits are handed out.
    EXPECT_EQ(kx_similar_samples_keeper_get_bits(k.get(), n, 30, found), 0);
    // The count covers the first samples: 1 asks for sample 0 alone, which is held as bits, while
    // 3 includes sample 1, held as an image.
    EXPECT_EQ(kx_similar_samples_keeper_get_bits(k.get(), 1, 30, found), 1);
    EXPECT_EQ(found[0], planes[0]);
    EXPECT_EQ(kx_similar_samples_keeper_get_bits(k.get(), 1, 31, found), 0);

    for (int i : {0, 2}) {
        const Read r = read_mask(k.get(), i);
        EXPECT_EQ(r.result, 1);
        EXPECT_EQ(r.time, 30);
        EXPECT_EQ(r.pixels, expected_mask(scene.raw[i], scene.frame.get())) << i;
    }
    EXPECT_EQ(read_mask(k.get(), 1).pixels, std::vector<uint8_t>(kW * kH, 255));

    // Same stamp: add keeps the bits; renew leaves every mask alone.
    Image zero = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 200), 30);
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 0, zero.get()));
    EXPECT_EQ(read_mask(k.get(), 0).pixels, expected_mask(scene.raw[0], scene.frame.get()));
    uint8_t* again[n] = {};
    ASSERT_EQ(kx_similar_samples_keeper_renew(k.get(), n, 30, again), 1);
    for (int i = 0; i < n; ++i) EXPECT_EQ(again[i], nullptr) << i;

    // get for the stamp makes images of the bits and nothing else.
    EXPECT_EQ(images_made_by([&] {
                  ASSERT_EQ(kx_similar_samples_keeper_get(k.get(), scene.raw.data(), scene.frame.get()),
                            k->similar);
              }),
              2);
    EXPECT_EQ(k->similar[1], kept);
    for (int i : {0, 2}) {
        ASSERT_NE(k->similar[i], nullptr);
        EXPECT_EQ(zv_image_get_time(k->similar[i]), 30);
        EXPECT_EQ(pixels_of(k->similar[i]), expected_mask(scene.raw[i], scene.frame.get())) << i;
    }
    // Once get has turned sample 0 into an image, its bits no longer count, even for the same
    // stamp.
    EXPECT_EQ(kx_similar_samples_keeper_get_bits(k.get(), 1, 30, found), 0);

    // A new stamp: renew gives every plane and drops the images.
    ASSERT_EQ(kx_similar_samples_keeper_renew(k.get(), n, 31, planes), 1);
    for (int i = 0; i < n; ++i) {
        EXPECT_NE(planes[i], nullptr) << i;
        EXPECT_EQ(k->similar[i], nullptr) << i;
    }
    // A stale bit mask is recomputed by add.
    Image d2 = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 50), 32);
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 2, d2.get()));
    const Read r = read_mask(k.get(), 2);
    EXPECT_EQ(r.time, 32);
    EXPECT_EQ(r.pixels, std::vector<uint8_t>(kW * kH, 0));
}

TEST(KeeperBits, ReadAndRenewRefusals) {
    Keeper k = make_keeper(2);
    ReportRecorder reports;
    // read must leave the output alone when it refuses, so this 5 has to survive all the refused
    // calls.
    int64_t time = 5;
    uint8_t pixels[kW * kH];
    uint8_t* planes[2] = {};
    // The calls run while the table is built, in the order written; the loop then compares the
    // stored results. read refuses with -1 and renew with 0, so the renew rows map 0 to -1 to
    // share one check.
    const struct {
        const char* name;
        int32_t result;
    } cases[] = {
        {"null keeper", kx_similar_samples_keeper_read(nullptr, 0, &time, pixels, kW)},
        {"index -1", kx_similar_samples_keeper_read(k.get(), -1, &time, pixels, kW)},
        {"index past the end", kx_similar_samples_keeper_read(k.get(), 2, &time, pixels, kW)},
        {"null time", kx_similar_samples_keeper_read(k.get(), 0, nullptr, pixels, kW)},
        {"stride below the width", kx_similar_samples_keeper_read(k.get(), 0, &time, pixels, kW - 1)},
        {"renew with a null array", kx_similar_samples_keeper_renew(k.get(), 1, 5, nullptr) == 0 ? -1 : 0},
        {"renew of too many", kx_similar_samples_keeper_renew(k.get(), 3, 5, planes) == 0 ? -1 : 0},
    };
    for (const auto& c : cases) EXPECT_EQ(c.result, -1) << c.name;
    EXPECT_EQ(reports.count(), 7u);
    EXPECT_EQ(time, 5);
    // No mask yet.
    EXPECT_EQ(kx_similar_samples_keeper_read(k.get(), 0, &time, pixels, kW), 0);
}

// The bit planes are allocated by the first renew; when that fails nothing changes.
TEST(KeeperBits, FailedAllocationChangesNothing) {
    Keeper k = make_keeper(2);
    Image d = stamped(make_uniform(kW, kH, ZV_FORMAT_U8, 3), 8);
    ASSERT_TRUE(kx_similar_samples_keeper_add(k.get(), 0, d.get()));
    zv_image* mask = k->similar[0];
    // The same keeper serves every round, so a failed renew must also leave it fit for another
    // try. The bound stops the loop if renew keeps failing.
    for (int64_t step = 1;; ++step) {
        SCOPED_TRACE(step);
        ASSERT_LT(step, 10);
        ReportRecorder reports;
        uint8_t* planes[2] = {};
        zv_fault_fail_nth(step, ZV_FAULT_ALL);
        // Stamp 9 makes the mask stamped 8 stale, so a successful renew would drop it; it must not
        // be dropped before the allocation has succeeded.
        const uint8_t ok = kx_similar_samples_keeper_renew(k.get(), 2, 9, planes);
        const bool failed = zv_fault_triggered() != 0;
        zv_fault_fail_nth(0, 0);
        if (!failed) {
            EXPECT_EQ(ok, 1);
            break;
        }
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(reports.trace().back(), "kx_similar_samples_keeper_renew: Making the similarity mask failed.");
        EXPECT_EQ(k->similar[0], mask);
        // A null bits pointer means that no half-made planes are kept, so the next round goes
        // through the allocation again.
        EXPECT_EQ(k->bits, nullptr);
        EXPECT_EQ(read_mask(k.get(), 0).time, 8);
        EXPECT_EQ(read_mask(k.get(), 1).result, 0);
    }
}

}  // namespace
