// fx_log2x against a long double reference: every power of two, a dense
// sample of all positive 32-bit inputs at every precision, and the refusals.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "test_support.h"

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSampleThinning = 2;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr int kSampleThinning = 2;
#else
constexpr int kSampleThinning = 1;
#endif
#else
constexpr int kSampleThinning = 1;
#endif

constexpr int64_t kSaturated = int64_t(INT32_MIN) + 1;

// Exactly rounded log2(x / 2^n) with n fraction bits, saturated like fx_log2x.
int64_t reference(uint32_t x, int n) {
    long double v = (log2l(static_cast<long double>(x)) - n) * ldexpl(1.0L, n);
    int64_t r = static_cast<int64_t>(floorl(v + 0.5L));
    return r < kSaturated ? kSaturated : r;
}

// The inputs checked at every precision: all of 1..2^16, then a geometric
// walk up to INT32_MAX, and the neighbourhoods of every power of two.
std::vector<uint32_t> sample_inputs() {
    std::vector<uint32_t> xs;
    for (uint32_t x = 1; x <= 65536; x += kSampleThinning) xs.push_back(x);
    for (uint64_t x = 65537; x <= 0x7fffffffu; x += 1 + (x >> (13 - (kSampleThinning > 1 ? 3 : 0))))
        xs.push_back(static_cast<uint32_t>(x));
    for (int e = 1; e <= 31; ++e) {
        int64_t p = int64_t(1) << e;
        for (int64_t d = -64; d <= 64; ++d)
            if (p + d >= 1 && p + d <= INT32_MAX) xs.push_back(static_cast<uint32_t>(p + d));
    }
    xs.push_back(0x7fffffffu);
    return xs;
}

TEST(FixMath, PowersOfTwoAreExact) {
    for (int n = 0; n <= 30; ++n) {
        for (int e = 0; e <= 30; ++e) {
            int64_t expected = int64_t(e - n) * (int64_t(1) << n);
            if (expected < kSaturated) expected = kSaturated;
            EXPECT_EQ(fx_log2x(int32_t(1) << e, n), expected) << "x = 2^" << e << ", n = " << n;
        }
    }
}

TEST(FixMath, WithinOneUnitOfTheRoundedLogarithm) {
    const std::vector<uint32_t> xs = sample_inputs();
    int64_t checked = 0, inexact = 0;
    for (int n = 0; n <= 30; ++n) {
        int failures = 0;
        for (uint32_t x : xs) {
            int64_t got = fx_log2x(static_cast<int32_t>(x), n);
            int64_t want = reference(x, n);
            int64_t diff = got > want ? got - want : want - got;
            ++checked;
            if (diff != 0) ++inexact;
            if (diff > 1 && failures++ < 5)
                ADD_FAILURE() << "x = " << x << ", n = " << n << ": " << got << " vs " << want;
        }
    }
    // An inexact result needs the logarithm within about 2^-62 of a rounding
    // boundary, so hardly any sample may show one.
    EXPECT_LE(inexact * 100000, checked) << inexact << " of " << checked << " not exactly rounded";
    RecordProperty("checked", static_cast<int>(checked));
}

TEST(FixMath, TrackerArguments) {
    // The tracker's level computation: m * 2^20 with 24 fraction bits is log2(m / 16).
    struct Case {
        int32_t m;
        int32_t level;
    } cases[] = {{17, 0}, {31, 0}, {32, 1}, {640, 5}, {1023, 5}, {1024, 6}, {1920, 6}, {2047, 6}};
    for (const Case& c : cases) EXPECT_EQ(fx_log2x(c.m << 20, 24) >> 24, c.level) << c.m;
    // The brightness differences, 16 fraction bits: log2(1 / 65536) and log2(1).
    EXPECT_EQ(fx_log2x(1, 16), -16 * 65536);
    EXPECT_EQ(fx_log2x(65536, 16), 0);
}

TEST(FixMath, NonPositiveInputs) {
    kxtest::ReportRecorder recorder;
    for (int32_t x : {0, -1, -65536, INT32_MIN})
        for (int n : {0, 16, 30}) EXPECT_EQ(fx_log2x(x, n), INT32_MIN) << x << ", " << n;
    EXPECT_EQ(recorder.count(), 0u);
}

TEST(FixMath, PrecisionOutOfRangeIsRefused) {
    for (int n : {-1, 31, 32, 64, INT32_MIN, INT32_MAX}) {
        kxtest::ReportRecorder recorder;
        EXPECT_EQ(fx_log2x(12345, n), INT32_MIN) << n;
        ASSERT_EQ(recorder.count(), 1u);
        EXPECT_EQ(recorder.trace()[0], "fx_log2x: Invalid param");
    }
}

TEST(FixMath, SaturatesBelowTheRange) {
    // log2(1 / 2^30) = -30 does not fit 30 fraction bits.
    EXPECT_EQ(fx_log2x(1, 30), INT32_MIN + 1);
    EXPECT_EQ(fx_log2x(1, 27), INT32_MIN + 1);
    // -26 * 2^26 still fits.
    EXPECT_EQ(fx_log2x(1, 26), -26 * (1 << 26));
}

}  // namespace
