// Subtractor handle: parameters, create, delete, reset, is_initialized and
// the sample accessors.
#include "korvix_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

using namespace kxtest;

namespace {

// Width and height differ, so a handle that swapped them would fail the size checks.
constexpr int W = 32, H = 24;

// The callback does nothing; only the count that zv_watch_list returns is used. Tests compare it
// before and after to see whether a watch was left registered.
int watch_count() {
    return zv_watch_list([](const zv_watch_info*, void*) {}, nullptr);
}

// Frame times rise by one from first_time. A second call on the same handle starts at 1 again
// unless it is given a later first_time.
void feed(korvix* k, int n, int64_t first_time = 1, int value = 100) {
    Image mask = make_clear_mask(W, H);
    for (int i = 0; i < n; ++i) {
        Image f = make_uniform_frame(W, H, first_time + i, value);
        korvix_update(k, f.get(), mask.get());
    }
}

TEST(KorvixCreate, DefaultRecordHoldsTheDefaults) {
    const korvix_params& p = korvix_default_params;
    EXPECT_EQ(p.min_matches, 1);
    EXPECT_EQ(p.thresh_min, 0.039215688f);
    EXPECT_EQ(p.thresh_range, 0.15686275f);
    EXPECT_EQ(p.volatility_thresh, 0.11764706f);
    // Exact comparison is meant: the decimal literals above and these rounded quotients must be
    // the same floats.
    EXPECT_EQ(p.thresh_min, static_cast<float>(10.0 / 255.0));
    EXPECT_EQ(p.thresh_range, static_cast<float>(40.0 / 255.0));
    EXPECT_EQ(p.volatility_thresh, static_cast<float>(30.0 / 255.0));
    EXPECT_EQ(p.fast_update_interval, 1);
    EXPECT_EQ(p.fast_num_samples, 7);
    EXPECT_EQ(p.slow_update_interval, 2);
    EXPECT_EQ(p.slow_num_samples, 7);
    EXPECT_EQ(p.similarity_update, 1);
    EXPECT_EQ(p.neighbor_difference, 0);
}

TEST(KorvixCreate, NullParamsBuildTheDefaultHandle) {
    ReportRecorder rec;
    Korvix k = make_korvix(W, H, false);
    ASSERT_TRUE(k);
    EXPECT_EQ(rec.count(), 0u);
    EXPECT_EQ(kx_model_get_num_samples(k->fast_model), 7);
    EXPECT_EQ(kx_model_get_num_samples(k->slow_model), 7);
    EXPECT_EQ(k->fast_model->update_interval, 1);
    EXPECT_EQ(k->slow_model->update_interval, 2);
    // The table rises from 10 by 40 levels over indices 0 to 255: at 128 it is 10 + 40 * 128 / 255
    // = 30.08, stored as 30.
    EXPECT_EQ(k->thresh_lut[0], 10);
    EXPECT_EQ(k->thresh_lut[128], 30);
    EXPECT_EQ(k->thresh_lut[255], 50);
    // 16 fractional bits: 30 / 255 * 65536 = 7710.1, stored as 7710.
    EXPECT_EQ(k->volatility_thresh, 7710);
    EXPECT_EQ(k->min_matches, 1);
    EXPECT_EQ(k->binary_matches, 1);
    EXPECT_EQ(k->similarity_update, 1);
    EXPECT_EQ(k->fast_model->similarity_update, 1);
    EXPECT_EQ(k->slow_model->binary_matches, 1);
    EXPECT_EQ(k->fast_model->neighbor_difference, 0);
    EXPECT_EQ(k->slow_model->neighbor_difference, 0);
    // Created without threading, so the handle has no workers.
    EXPECT_EQ(k->workers, nullptr);
    EXPECT_EQ(zv_image_get_width(k->thresh_image), W);
    EXPECT_EQ(zv_image_get_height(k->thresh_image), H);
    EXPECT_EQ(zv_image_get_format(k->thresh_image), ZV_FORMAT_U8);
    EXPECT_EQ(count_set(k->thresh_image), 0);
}

// One row changes a copy of the defaults and states whether create must accept the result. What
// the row does not touch stays valid, so a refusal comes from the change.
struct ParamCase {
    const char* name;
    std::function<void(korvix_params&)> change;
    bool accepted;
};

// NaN compares false with any number, so a check that only refuses values below 0 or above 1 would
// let it through. The NaN rows guard against that.
const float kNaN = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// In the order the parameters are tested.
const ParamCase kParamCases[] = {
    {"min_matches 0", [](korvix_params& p) { p.min_matches = 0; }, true},
    {"min_matches -1", [](korvix_params& p) { p.min_matches = -1; }, false},
    {"min_matches 14 of 7+7", [](korvix_params& p) { p.min_matches = 14; }, true},
    {"min_matches 15 of 7+7", [](korvix_params& p) { p.min_matches = 15; }, false},
    {"min_matches 2", [](korvix_params& p) { p.min_matches = 2; }, true},
    {"thresh_min 0", [](korvix_params& p) { p.thresh_min = 0.0f; }, true},
    {"thresh_min 1", [](korvix_params& p) { p.thresh_min = 1.0f; }, true},
    {"thresh_min -0.01", [](korvix_params& p) { p.thresh_min = -0.01f; }, false},
    {"thresh_min 1.01", [](korvix_params& p) { p.thresh_min = 1.01f; }, false},
    {"thresh_min NaN", [](korvix_params& p) { p.thresh_min = kNaN; }, false},
    {"thresh_range 0", [](korvix_params& p) { p.thresh_range = 0.0f; }, true},
    {"thresh_range 1", [](korvix_params& p) { p.thresh_range = 1.0f; }, true},
    {"thresh_range -0.01", [](korvix_params& p) { p.thresh_range = -0.01f; }, false},
    {"thresh_range 1.01", [](korvix_params& p) { p.thresh_range = 1.01f; }, false},
    {"thresh_range NaN", [](korvix_params& p) { p.thresh_range = kNaN; }, false},
    {"fast interval 0", [](korvix_params& p) { p.fast_update_interval = 0; }, false},
    {"fast samples 0", [](korvix_params& p) { p.fast_num_samples = 0; }, false},
    {"fast samples -3", [](korvix_params& p) { p.fast_num_samples = -3; }, false},
    {"intervals 2 and 2", [](korvix_params& p) { p.fast_update_interval = 2; }, false},
    {"intervals 3 and 2", [](korvix_params& p) { p.fast_update_interval = 3; }, false},
    {"intervals 1 and 2", [](korvix_params& p) { p.fast_update_interval = 1; }, true},
    {"intervals 2 and 3",
     [](korvix_params& p) {
         // The fast interval must be strictly below the slow one. A fast interval of 2 is refused
         // next to the default slow interval 2, so this row raises both.
         p.fast_update_interval = 2;
         p.slow_update_interval = 3;
     },
     true},
    {"slow samples 0", [](korvix_params& p) { p.slow_num_samples = 0; }, false},
    {"volatility_thresh -1", [](korvix_params& p) { p.volatility_thresh = -1.0f; }, true},
    {"volatility_thresh 32767.99", [](korvix_params& p) { p.volatility_thresh = 32767.99f; }, true},
    {"volatility_thresh 32768", [](korvix_params& p) { p.volatility_thresh = 32768.0f; }, false},
    {"volatility_thresh -32768", [](korvix_params& p) { p.volatility_thresh = -32768.0f; }, false},
    {"volatility_thresh 1e20", [](korvix_params& p) { p.volatility_thresh = 1e20f; }, false},
    {"volatility_thresh inf", [](korvix_params& p) { p.volatility_thresh = kInf; }, false},
    {"volatility_thresh -inf", [](korvix_params& p) { p.volatility_thresh = -kInf; }, false},
    {"volatility_thresh NaN", [](korvix_params& p) { p.volatility_thresh = kNaN; }, false},
    {"flags off",
     [](korvix_params& p) {
         // Both values are the opposite of the defaults, 1 and 0.
         p.similarity_update = 0;
         p.neighbor_difference = 1;
     },
     true},
};

// The volatility rows test the edge of the fixed-point form: 32768 * 65536 is 2^31, one more than
// an int32_t holds, while 32767.99 still fits. -32768 is refused too, although -2^31 itself would
// fit.
TEST(KorvixCreate, ParameterTests) {
    for (const ParamCase& c : kParamCases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row, so changes do not add up.
        korvix_params p = korvix_default_params;
        c.change(p);
        ReportRecorder rec;
        Korvix k = make_korvix(W, H, false, &p);
        EXPECT_EQ(static_cast<bool>(k), c.accepted);
        if (c.accepted) {
            EXPECT_EQ(rec.count(), 0u);
        } else {
            // The whole trace is compared: exactly one report, with the same text whichever
            // parameter is at fault.
            EXPECT_EQ(rec.trace(), std::vector<std::string>{"korvix_create: Invalid params"});
        }
    }
}

// Sample counts and min_matches up to 255 work; above, each is refused by
// name, after the other rules (a set those refuse keeps their message). The
// sum of the sample counts is taken in 64 bits, so that min_matches is
// compared with the true sum. Nothing is allocated for a refused set.
TEST(KorvixCreate, EightBitLimitsOfSamplesAndMatches) {
    const char* const fast = "Invalid params: fast_num_samples above 255, the most samples a model holds.";
    const char* const slow = "Invalid params: slow_num_samples above 255, the most samples a model holds.";
    const char* const matches =
        "Invalid params: min_matches above 255, the most matches a pixel's count holds.";
    // The rows with INT32_MAX test the 64-bit sum. INT32_MAX + 1 with min_matches 5 would wrap to
    // a negative sum in 32 bits and fail the sum rule with the general message; the true sum
    // passes, so the fast count is named. With INT32_MAX - 2 and 1, the sum is one below
    // min_matches INT32_MAX, so the general message is right. In the last row slow 0 is refused
    // before fast 256 is looked at.
    struct Case {
        int32_t fast, slow, min_matches;
        const char* report;  // nullptr: accepted
    } cases[] = {
        {255, 255, 255, nullptr},
        {255, 1, 1, nullptr},
        {1, 255, 255, nullptr},
        {256, 7, 1, fast},
        {7, 256, 1, slow},
        {100000, 100000, 1, fast},
        {200, 200, 256, matches},
        {255, 255, 510, matches},
        {INT32_MAX, 1, 5, fast},
        {INT32_MAX, INT32_MAX, INT32_MAX, fast},
        {INT32_MAX - 1, 1, INT32_MAX, fast},
        {INT32_MAX - 2, 1, INT32_MAX, "Invalid params"},
        {7, 7, 256, "Invalid params"},
        {256, 0, 1, "Invalid params"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fast << "+" << c.slow << " min " << c.min_matches);
        korvix_params p = korvix_default_params;
        p.fast_num_samples = c.fast;
        p.slow_num_samples = c.slow;
        p.min_matches = c.min_matches;
        ReportRecorder rec;
        // A refused set has its first allocation armed to fail; for an accepted set the mask 0
        // arms nothing.
        FaultScope fault(1, c.report ? ZV_FAULT_ALLOC : 0);  // refused: not even the handle
        Korvix k = make_korvix(3, 2, false, &p);
        EXPECT_EQ(static_cast<bool>(k), c.report == nullptr);
        // For a refused set this proves that no allocation was attempted, since the first one
        // would have triggered the fault.
        EXPECT_FALSE(zv_fault_triggered());
        if (c.report)
            EXPECT_EQ(rec.trace(), std::vector<std::string>{std::string("korvix_create: ") + c.report});
        else
            EXPECT_EQ(rec.count(), 0u);
    }
}

TEST(KorvixCreate, SizesArePositive) {
    const int sizes[][2] = {{0, 24}, {32, 0}, {32, -1}, {-5, 24}, {INT32_MIN, INT32_MIN}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(testing::Message() << s[0] << "x" << s[1]);
        // The size is checked with a null record as well as with a given one, and the report is
        // the one that bad parameters give.
        for (const korvix_params* p : {static_cast<const korvix_params*>(nullptr), &korvix_default_params}) {
            ReportRecorder rec;
            Korvix k = make_korvix(s[0], s[1], true, p);
            EXPECT_FALSE(k);
            EXPECT_EQ(rec.trace(), std::vector<std::string>{"korvix_create: Invalid params"});
        }
    }
}

TEST(KorvixCreate, FixedPointConversions) {
    // q16 is f * 65536 and level is f * 255, both rounded to nearest. 0.5 gives 32768 and 127.5,
    // so level 128; 1/512 gives level 0.498, so 0; 3/1024 gives 0.747, so 1.
    struct Case {
        float f;
        int32_t q16, level;
    } cases[] = {
        {10.0f / 255, 2570, 10}, {40.0f / 255, 10280, 40}, {30.0f / 255, 7710, 30},
        {0.5f, 32768, 128},      {1.0f, 65536, 255},       {0.0f, 0, 0},
        {1.0f / 512, 128, 0},    {3.0f / 1024, 192, 1},
        {100.5f / 65536, 101, 0},  // halves round up
        {100.49f / 65536, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.f);
        korvix_params p = korvix_default_params;
        p.thresh_min = c.f;
        // With no range the table is flat, so its first and last entries both show thresh_min's
        // level. The same f goes into volatility_thresh, so one handle checks both conversions.
        p.thresh_range = 0.0f;
        p.volatility_thresh = c.f;
        Korvix k = make_korvix(W, H, false, &p);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->volatility_thresh, c.q16);
        EXPECT_EQ(k->thresh_lut[0], c.level);
        EXPECT_EQ(k->thresh_lut[255], c.level);
    }
    // Negative values round half away from zero, 0 stays 0.
    struct Negative {
        // Adding a half and rounding down would turn -100.5 into -100; the expected value is -101,
        // the mirror image of the positive case.
        float f;
        int32_t q16;
    } negatives[] = {{-0.5f, -32768}, {-100.5f / 65536, -101}, {-100.49f / 65536, -100}, {-0.0f, 0}};
    for (const Negative& c : negatives) {
        korvix_params p = korvix_default_params;
        // Only volatility_thresh is set here, because the two thresholds refuse negative values.
        p.volatility_thresh = c.f;
        Korvix k = make_korvix(W, H, false, &p);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->volatility_thresh, c.q16) << c.f;
    }
}

TEST(KorvixCreate, ThresholdTable) {
    // An entry is the level of min plus its share of the range, with the fraction dropped. For 0.8
    // and 0.6 the levels are 204 and 153, together 357, so the rise is cut to 255 - 204 = 51. At
    // 128 that gives 204 + 51 * 128 / 255 = 229.6, stored as 229.
    struct Case {
        float min, range;
        int at0, at128, at255;
    } cases[] = {
        {10.0f / 255, 40.0f / 255, 10, 30, 50},
        {0.0f, 1.0f, 0, 128, 255},
        {0.0f, 0.0f, 0, 0, 0},
        {1.0f, 0.0f, 255, 255, 255},
        // Levels above 255 together: the table rises from thresh_min's level to 255.
        {0.5f, 0.5f, 128, 191, 255},
        {1.0f, 1.0f, 255, 255, 255},
        {0.8f, 0.6f, 204, 229, 255},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.min << " + " << c.range);
        korvix_params p = korvix_default_params;
        p.thresh_min = c.min;
        p.thresh_range = c.range;
        ReportRecorder rec;
        Korvix k = make_korvix(W, H, false, &p);
        ASSERT_TRUE(k);
        EXPECT_EQ(rec.count(), 0u);
        EXPECT_EQ(k->thresh_lut[0], c.at0);
        EXPECT_EQ(k->thresh_lut[128], c.at128);
        EXPECT_EQ(k->thresh_lut[255], c.at255);
        // The three points above leave the entries between them open; this checks that the table
        // never falls from one index to the next.
        for (int i = 1; i < 256; ++i) EXPECT_GE(k->thresh_lut[i], k->thresh_lut[i - 1]) << i;
    }
}

TEST(KorvixCreate, BinaryMatchesExactlyForOneMatch) {
    // 14 is the largest value the default 7 + 7 samples allow. 0 also counts as not binary: only a
    // requirement of exactly one match can be answered by a set or clear pixel.
    for (int m : {0, 1, 2, 14}) {
        korvix_params p = korvix_default_params;
        p.min_matches = m;
        Korvix k = make_korvix(W, H, false, &p);
        ASSERT_TRUE(k);
        EXPECT_EQ(k->binary_matches, m == 1 ? 1 : 0) << m;
        EXPECT_EQ(k->fast_model->binary_matches, k->binary_matches);
        EXPECT_EQ(zv_image_get_format(k->slow_model->sample_matches),
                  m == 1 ? ZV_FORMAT_BINARY : ZV_FORMAT_U8);
    }
}

TEST(KorvixCreate, FlagsReachBothModels) {
    // The mixed pairs, 0 with 1 and 1 with 0, would expose flags that were swapped on the way to a
    // model.
    for (int sim = 0; sim < 2; ++sim)
        for (int nd = 0; nd < 2; ++nd) {
            korvix_params p = korvix_default_params;
            p.similarity_update = static_cast<uint8_t>(sim);
            p.neighbor_difference = static_cast<uint8_t>(nd);
            Korvix k = make_korvix(W, H, false, &p);
            ASSERT_TRUE(k);
            for (kx_model* m : {k->fast_model, k->slow_model}) {
                EXPECT_EQ(m->similarity_update, sim);
                EXPECT_EQ(m->neighbor_difference, nd);
            }
        }
}

TEST(KorvixCreate, FailedHandleAllocationReportsAndReturnsNull) {
    ReportRecorder rec;
    // Taken before the create, so the comparison at the end covers only what the failed call
    // registered.
    int watches = watch_count();
    FaultScope fault(1, ZV_FAULT_ALLOC);
    Korvix k = make_korvix(W, H, true);
    EXPECT_FALSE(k);
    // The allocator's own report first, then the create's.
    std::vector<std::string> trace = rec.trace();
    ASSERT_EQ(trace.size(), 2u);
    // rfind with position 0 tests for a prefix; the rest of the allocator's text is left free.
    EXPECT_EQ(trace[0].rfind("zv_calloc: ", 0), 0u) << trace[0];
    EXPECT_EQ(trace[1], "korvix_create: Failed to allocate korvix handle.");
    EXPECT_EQ(watch_count(), watches);
}

TEST(KorvixCreate, FailedThresholdImage) {
    ReportRecorder rec;
    // Only image steps are counted, so the handle's own allocation succeeds and the first image
    // made, the threshold image, fails.
    FaultScope fault(1, ZV_FAULT_IMAGE);
    Korvix k = make_korvix(W, H, false);
    EXPECT_FALSE(k);
    std::vector<std::string> trace = rec.trace();
    ASSERT_FALSE(trace.empty());
    // Other reports may come before it, so only the last one is compared.
    EXPECT_EQ(trace.back(), "korvix_create: Failed to allocate thresh image.");
}

// Every failing step of create: NULL, the create's own message last, nothing
// left registered (leaks are caught by the sanitizer build).
TEST(KorvixCreate, EveryFailingStepGivesNullAndCleansUp) {
    const std::vector<std::string> known = {
        "korvix_create: Failed to allocate korvix handle.",
        "korvix_create: Failed to allocate thresh image.",
        "korvix_create: Failed to allocate kx_model fast scale.",
        "korvix_create: Failed to allocate kx_model slow scale.",
        "korvix_create: Failed to create kx_illumination.",
    };
    int watches = watch_count();
    std::vector<std::string> seen;
    // Round n makes the n-th failable step fail. The sweep has no fixed length: it ends at the
    // first n that no step reaches.
    for (int64_t n = 1;; ++n) {
        // A new recorder for each round, so the last report belongs to this n.
        ReportRecorder rec;
        korvix* k = nullptr;
        bool triggered = false;
        {
            FaultScope fault(n, ZV_FAULT_IMAGE | ZV_FAULT_ALLOC);
            k = korvix_create(W, H, 0, nullptr);
            // Read while the scope is still alive, then kept for the checks after it.
            triggered = zv_fault_triggered() != 0;
        }
        // n is past the last failable step, so this create ran undisturbed and must succeed.
        if (!triggered) {
            EXPECT_NE(k, nullptr);
            korvix_delete(k);
            break;
        }
        SCOPED_TRACE(n);
        // A step may fail and create still succeed; such a round only has to give a handle that
        // can be deleted.
        if (k) {
            korvix_delete(k);
            continue;
        }
        std::vector<std::string> trace = rec.trace();
        ASSERT_FALSE(trace.empty());
        EXPECT_NE(std::find(known.begin(), known.end(), trace.back()), known.end()) << trace.back();
        seen.push_back(trace.back());
        EXPECT_EQ(watch_count(), watches);
        // Stops the sweep if creates keep failing and the fault never stops triggering.
        ASSERT_LT(n, 10000);
    }
    // The converse check: each message must have come up at least once, so a step that can no
    // longer fail, or reports under another text, is noticed.
    for (const std::string& m : known)
        EXPECT_NE(std::find(seen.begin(), seen.end(), m), seen.end()) << m;
}

TEST(KorvixCreate, WatchesThresholdImageUntilDelete) {
    int watches = watch_count();
    korvix* k = korvix_create(W, H, 0, nullptr);
    ASSERT_NE(k, nullptr);
    // The callback captures nothing, so that it converts to a plain function pointer; its results
    // travel through the user pointer instead.
    struct Found {
        const void* address = nullptr;
        int type = 0;
        int size = 0;
    } found;
    zv_watch_list(
        [](const zv_watch_info* info, void* user) {
            if (std::string(info->name) == "kx->thresh_image") {
                auto* f = static_cast<Found*>(user);
                f->address = info->address;
                f->type = info->type;
                f->size = info->size;
            }
        },
        &found);
    // The watch holds the address of the handle's field, not of the image, which is why the size
    // is that of a pointer.
    EXPECT_EQ(found.address, &k->thresh_image);
    EXPECT_EQ(found.type, ZV_WATCH_IMAGE);
    EXPECT_EQ(found.size, static_cast<int>(sizeof(void*)));
    korvix_delete(k);
    // A watch left behind would point into the freed handle.
    EXPECT_EQ(watch_count(), watches);
}

// Deleting null is silent, unlike the other calls on a null handle, which report it.
TEST(KorvixLifecycle, DeleteNullReportsNothing) {
    ReportRecorder rec;
    korvix_delete(nullptr);
    EXPECT_EQ(rec.count(), 0u);
}

TEST(KorvixLifecycle, NullHandleQueries) {
    ReportRecorder rec;
    korvix_reset(nullptr);
    // 0 is also the answer for a handle that is still filling; only the report tells the two
    // apart.
    EXPECT_EQ(korvix_is_initialized(nullptr), 0);
    EXPECT_EQ(rec.trace(), (std::vector<std::string>{"korvix_reset: Invalid param",
                                                      "korvix_is_initialized: Invalid param"}));
}

TEST(KorvixLifecycle, InitializedAfterAllSamplesAndAgainAfterReset) {
    struct Case {
        // {1, 1} is the smallest pair, and {3, 5} shows that the counts are added, not one of them
        // doubled.
        int fast_n, slow_n;
    } cases[] = {{7, 7}, {1, 1}, {3, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.fast_n << "+" << c.slow_n);
        korvix_params p = korvix_default_params;
        p.fast_num_samples = c.fast_n;
        p.slow_num_samples = c.slow_n;
        Korvix k = make_korvix(W, H, false, &p);
        ASSERT_TRUE(k);
        EXPECT_EQ(korvix_is_initialized(k.get()), 0);
        // One frame fills one sample, so this stops one short: 13 frames for 7 + 7.
        feed(k.get(), c.fast_n + c.slow_n - 1);
        EXPECT_EQ(korvix_is_initialized(k.get()), 0);
        // The third argument is a time, not a pixel value: this frame comes at 100, after the
        // earlier ones.
        feed(k.get(), 1, 100);
        EXPECT_EQ(korvix_is_initialized(k.get()), 1);

        korvix_reset(k.get());
        EXPECT_EQ(korvix_is_initialized(k.get()), 0);
        // Model 0 is the fast one and model 1 the slow one.
        EXPECT_EQ(korvix_get_num_samples(k.get(), 0), 0);
        EXPECT_EQ(korvix_get_num_samples(k.get(), 1), 0);
        // Reset also drops the previous frame and the volatility, so nothing measured before it
        // carries over.
        EXPECT_EQ(k->illumination->previous_image, nullptr);
        EXPECT_EQ(kx_illumination_get_volatility(k->illumination), 0);
        // Parameters and table stay; the models fill again, slow first.
        EXPECT_EQ(k->thresh_lut[255], 50);
        feed(k.get(), 1, 200);
        EXPECT_EQ(korvix_get_num_samples(k.get(), 1), 1);
        EXPECT_EQ(korvix_get_num_samples(k.get(), 0), 0);
    }
}

TEST(KorvixLifecycle, ResetKeepsNeighbourDifference) {
    korvix_params p = korvix_default_params;
    p.neighbor_difference = 1;
    Korvix k = make_korvix(W, H, false, &p);
    ASSERT_TRUE(k);
    // 14 frames fill both models of 7, so the reset acts on a fully initialized handle.
    feed(k.get(), 14);
    korvix_reset(k.get());
    EXPECT_EQ(k->fast_model->neighbor_difference, 1);
    EXPECT_EQ(k->slow_model->neighbor_difference, 1);
}

TEST(KorvixSamples, AccessorsFollowFilling) {
    Korvix k = make_korvix(W, H, false);
    ASSERT_TRUE(k);
    Image mask = make_clear_mask(W, H);
    std::vector<Image> frames;
    // Nine frames fill the slow model's 7 slots and put two into the fast model.
    for (int i = 0; i < 9; ++i) {
        // The pattern shifts by 20 from frame to frame, so a sample in the wrong slot cannot match
        // by chance.
        frames.push_back(make_frame(W, H, i + 1, [i](int x, int y) { return (x + y + i * 20) & 255; }));
        korvix_update(k.get(), frames.back().get(), mask.get());
    }
    // Created after the filling, so its count covers the accessors alone.
    ReportRecorder rec;
    EXPECT_EQ(korvix_get_num_samples(k.get(), 1), 7);
    EXPECT_EQ(korvix_get_num_samples(k.get(), 0), 2);
    // Slow model: frames 1..7 in arrival order (similarity mode while filling).
    for (int i = 0; i < 7; ++i) {
        const zv_image* s = korvix_get_sample(k.get(), 1, i);
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(pixels_of(s), pixels_of(frames[i].get())) << i;
        // The accessor hands out the model's own image, not a copy; the caller must not delete it.
        EXPECT_EQ(s, kx_model_get_sample(k->slow_model, i));
    }
    for (int i = 0; i < 2; ++i) {
        const zv_image* s = korvix_get_sample(k.get(), 0, i);
        ASSERT_NE(s, nullptr) << i;
        EXPECT_EQ(pixels_of(s), pixels_of(frames[7 + i].get())) << i;
    }
    // Slots not filled yet hold nothing; that is no error.
    EXPECT_EQ(korvix_get_sample(k.get(), 0, 2), nullptr);
    EXPECT_EQ(korvix_get_sample(k.get(), 0, 6), nullptr);
    EXPECT_EQ(rec.count(), 0u);

    // Index 7 is the first outside 0 to 6. It is refused, while slot 6 above is valid and merely
    // empty: both give null, but only the bad index is reported.
    struct Bad {
        const korvix* k;
        int32_t model, index;
    } bad[] = {{nullptr, 0, 0}, {k.get(), 2, 0}, {k.get(), -1, 0}, {k.get(), 0, 7},
               {k.get(), 1, -1}, {k.get(), 1, INT32_MAX}};
    for (const Bad& b : bad) {
        rec.clear();
        EXPECT_EQ(korvix_get_sample(b.k, b.model, b.index), nullptr);
        EXPECT_EQ(rec.trace(), std::vector<std::string>{"korvix_get_sample: Invalid params"});
    }
    for (const Bad& b : {Bad{nullptr, 0, 0}, Bad{k.get(), 2, 0}, Bad{k.get(), -1, 0}}) {
        rec.clear();
        // The error value is -1, because 0 is a valid count for an empty model.
        EXPECT_EQ(korvix_get_num_samples(b.k, b.model), -1);
        EXPECT_EQ(rec.trace(), std::vector<std::string>{"korvix_get_num_samples: Invalid params"});
    }
}

}  // namespace
