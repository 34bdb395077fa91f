// Lookup tables, LUT transform, absolute difference and pixelwise maximum.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include "kx_tools.h"
#include "test_support.h"

using kxtest::Image;
using kxtest::make_image;
using kxtest::make_random;
using kxtest::make_uniform;
using kxtest::pixels_of;
using kxtest::ReportRecorder;

namespace {

// Runs the body once on every kernel path this machine has, restoring the
// automatic choice afterwards.
class KernelPaths {
public:
    // Asks zv_kernels_path_available about the four named paths and keeps the ones it accepts, in
    // this order. Nothing is switched yet; that happens in each().
    KernelPaths() {
        for (int path : {ZV_PATH_C, ZV_PATH_SSE2, ZV_PATH_AVX2, ZV_PATH_NEON})
            if (zv_kernels_path_available(path)) paths_.push_back(path);
    }
    // Runs even when a failed ASSERT leaves the test early, so a forced path does not carry over
    // into the next test.
    ~KernelPaths() { zv_kernels_set_path(ZV_PATH_AUTO); }
    template <typename Fn>
    void each(Fn fn) {
        // A failed ASSERT inside fn returns from fn alone, so the remaining paths still run. Only
        // a refused zv_kernels_set_path ends this loop, and even then the calling test goes on
        // after each().
        for (int path : paths_) {
            SCOPED_TRACE(::testing::Message() << "kernel path " << path);
            ASSERT_EQ(zv_kernels_set_path(path), 0);
            fn();
        }
    }

private:
    std::vector<int> paths_;
};

// The local array starts with indeterminate contents, so fill() must run before it is returned.
// Callers choose a value that makes untouched entries recognisable.
std::array<uint8_t, 256> filled_table(uint8_t value) {
    std::array<uint8_t, 256> table;
    table.fill(value);
    return table;
}

// ---- kx_tools_calc_linear_lut ------------------------------------------

struct LutEntry {
    int index;
    int value;
};

TEST(LinearLut, DefaultRampHitsTheDocumentedEntries) {
    std::array<uint8_t, 256> table = filled_table(0);
    ASSERT_EQ(kx_tools_calc_linear_lut(table.data(), 10, 50), 0);
    // With a span of 40, index 6 gives 240 / 255 = 0 and stays at 10, while index 7 gives 280 /
    // 255 = 1 and becomes 11. Index 254 gives 10160 / 255 = 39, hence 49; only index 255 reaches
    // the full 40.
    const LutEntry expected[] = {{0, 10},   {1, 10},   {6, 10},   {7, 11},  {64, 20},
                                 {128, 30}, {192, 40}, {254, 49}, {255, 50}};
    for (const LutEntry& e : expected) EXPECT_EQ(table[e.index], e.value) << "index " << e.index;
}

// The levels are plain ints rather than bytes, so the same struct can also carry refused values
// such as -1, 256 or INT32_MIN.
struct RampCase {
    int low;
    int high;
};

class LinearLutRamp : public ::testing::TestWithParam<RampCase> {};

// Every entry is low + floor(i * (high - low) / 255), or for a falling ramp
// low - floor(i * (low - high) / 255): exact at both ends, monotone between.
TEST_P(LinearLutRamp, FollowsTheRoundedDownLine) {
    const RampCase c = GetParam();
    // The fill differs from both ends of the ramps used here, so an end entry that was never
    // written cannot pass by accident.
    std::array<uint8_t, 256> table = filled_table(0x5a);
    ASSERT_EQ(kx_tools_calc_linear_lut(table.data(), c.low, c.high), 0);
    EXPECT_EQ(table[0], c.low);
    EXPECT_EQ(table[255], c.high);
    for (int i = 0; i < 256; ++i) {
        // The span is taken as a magnitude so that the division works on non-negative numbers and
        // truncation equals floor. The direction comes back in through adding or subtracting: for
        // 50..10, index 7 gives step 1 and an expected 49, not 48.
        const int span = std::abs(c.high - c.low);
        const int step = i * span / 255;
        const int want = c.high >= c.low ? c.low + step : c.low - step;
        ASSERT_EQ(table[i], want) << "index " << i;
        // Index 0 has no predecessor to compare with. Equal neighbours are allowed, because a span
        // below 255 must repeat values.
        if (i > 0) {
            if (c.high >= c.low)
                ASSERT_GE(table[i], table[i - 1]);
            else
                ASSERT_LE(table[i], table[i - 1]);
        }
    }
}

// Covers rising, falling and flat ramps, including flat ones at both limits of the byte range.
// 3..254 has a span of 251, just short of one step per entry, so rounding shows up as a few
// repeated values.
INSTANTIATE_TEST_SUITE_P(Ramps, LinearLutRamp,
                         ::testing::Values(RampCase{10, 50}, RampCase{37, 37}, RampCase{0, 255},
                                           RampCase{255, 0}, RampCase{50, 10}, RampCase{0, 0},
                                           RampCase{255, 255}, RampCase{3, 254}));

TEST(LinearLut, FlatAndIdentityTables) {
    std::array<uint8_t, 256> table = filled_table(0);
    // A span of zero makes each step zero, so the single level has to fill the table.
    ASSERT_EQ(kx_tools_calc_linear_lut(table.data(), 37, 37), 0);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], 37);
    // Here i * 255 / 255 is i itself, which gives the identity. The table still holds 37s from the
    // call before, so stale entries would show.
    ASSERT_EQ(kx_tools_calc_linear_lut(table.data(), 0, 255), 0);
    for (int i = 0; i < 256; ++i) EXPECT_EQ(table[i], i);
}

TEST(LinearLut, RefusesLevelsOutsideTheGreyRangeAndLeavesTheTable) {
    // Each pair has at least one level outside 0..255. {300, 300} is refused although its span is
    // zero, and {204, 332} although its low end is valid. With INT32_MIN the difference high - low
    // would itself overflow an int, so the range has to be checked before any arithmetic.
    const RampCase refused[] = {{256, 10}, {10, -1},        {-1, 10},       {204, 332},
                                {0, 256},  {INT32_MIN, 0}, {0, INT32_MAX}, {300, 300}};
    for (const RampCase& c : refused) {
        SCOPED_TRACE(::testing::Message() << "low " << c.low << " high " << c.high);
        // Created anew for each pair, because the check below expects exactly one message.
        ReportRecorder reports;
        std::array<uint8_t, 256> table = filled_table(0xa5);
        EXPECT_EQ(kx_tools_calc_linear_lut(table.data(), c.low, c.high), -1);
        EXPECT_EQ(reports.messages(), std::vector<std::string>{"Invalid params"});
        // Comparing the whole table also catches a refusal that comes after some entries have been
        // written.
        EXPECT_EQ(table, filled_table(0xa5));
    }
    ReportRecorder reports;
    EXPECT_EQ(kx_tools_calc_linear_lut(nullptr, 10, 50), -1);
    // trace() puts the name of the reporting function before the text, whereas messages() above
    // holds the text alone.
    EXPECT_EQ(reports.trace(),
              std::vector<std::string>{"kx_tools_calc_linear_lut: Invalid params"});
}

// ---- kx_tools_transform_using_lut -------------------------------------

TEST(TransformUsingLut, UniformSourceGivesUniformEntryAndKeepsTheSource) {
    std::array<uint8_t, 256> table;
    ASSERT_EQ(kx_tools_calc_linear_lut(table.data(), 10, 50), 0);
    // With the 10..50 ramp these map to 10, 10, 11, 30, 49 and 50, so both ends and the first step
    // of the ramp are covered.
    for (int v : {0, 1, 7, 128, 254, 255}) {
        Image src = make_uniform(5, 3, ZV_FORMAT_U8, v);
        Image dst = make_uniform(5, 3, ZV_FORMAT_U8, 0);
        kx_tools_transform_using_lut(dst.get(), src.get(), table.data());
        // 5 x 3 gives 15 values: pixels_of returns the image area without row padding.
        EXPECT_EQ(pixels_of(dst.get()), std::vector<uint8_t>(15, table[v])) << "value " << v;
        EXPECT_EQ(pixels_of(src.get()), std::vector<uint8_t>(15, static_cast<uint8_t>(v)));
    }
}

TEST(TransformUsingLut, MapsEveryPixelOnEveryKernelPath) {
    // The fixed seed makes a failure repeatable. The generator is captured by reference and keeps
    // advancing, so the kernel paths see different images; this is harmless because the
    // expectation is derived from the source of the same round.
    std::mt19937 rng(7);
    std::array<uint8_t, 256> table;
    for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>(rng());
    std::array<uint8_t, 256> identity;
    std::iota(identity.begin(), identity.end(), 0);
    KernelPaths paths;
    paths.each([&] {
        // Widths lie below, at and just above 16 and 32 bytes, so leftover pixels after whole
        // vectors are exercised: 33 is 32 + 1 and 67 is 64 + 3.
        for (int w : {1, 3, 5, 16, 17, 33, 67}) {
            Image src = make_random(w, 3, ZV_FORMAT_U8, rng);
            Image dst = make_uniform(w, 3, ZV_FORMAT_U8, 0);
            kx_tools_transform_using_lut(dst.get(), src.get(), table.data());
            // Starts as a copy of the source pixels and is then mapped in place, which gives a
            // plain scalar lookup to compare with.
            std::vector<uint8_t> want = pixels_of(src.get());
            for (uint8_t& p : want) p = table[p];
            EXPECT_EQ(pixels_of(dst.get()), want) << "width " << w;
            // Writes into the destination that still holds the previous result, so a pixel skipped
            // by this second call would normally keep a wrong value.
            kx_tools_transform_using_lut(dst.get(), src.get(), identity.data());
            EXPECT_EQ(pixels_of(dst.get()), pixels_of(src.get())) << "width " << w;
        }
    });
}

// Ramps as kx_tools_calc_linear_lut builds them are computed rather than
// looked up, so the result must still be table[src] for them, for tables
// that differ from a ramp in a single entry, and for arbitrary tables; on
// every path, at widths around the vector sizes, and for sources that end
// at their last pixel.
TEST(TransformUsingLut, GivesTheTableEntryForRampsNearRampsAndOtherTables) {
    // Holds 44 tables in the end: seven ramps with five altered copies each, the random one and
    // the reversed one. The name travels with the table so that a failure says which one it was.
    std::vector<std::pair<std::string, std::array<uint8_t, 256>>> tables;
    // 200..201 is the extreme case of rounding down: entries 0 to 254 are all 200 and only entry
    // 255 is 201.
    const RampCase ramps[] = {{10, 50}, {0, 255}, {255, 0}, {37, 37}, {50, 10}, {3, 254}, {200, 201}};
    for (const RampCase& r : ramps) {
        std::array<uint8_t, 256> t;
        ASSERT_EQ(kx_tools_calc_linear_lut(t.data(), r.low, r.high), 0);
        const std::string name = "ramp " + std::to_string(r.low) + ".." + std::to_string(r.high);
        tables.emplace_back(name, t);
        // Both ends, their neighbours on the inside, and the middle. A ramp check that looked only
        // at some entries would miss a change at one of the others.
        for (int i : {0, 1, 128, 254, 255}) {
            std::array<uint8_t, 256> off = t;
            // Adding 255 to a byte wraps to one less, so the last entry drops by 1 while the
            // others rise by 1: in 10..50, entry 255 goes from 50 to 49 and entry 0 from 10 to 11.
            // The result always differs from the original. It may happen to be another ramp, as
            // 200..201 turns into a flat 200, and the expected output is still table[src].
            off[i] = static_cast<uint8_t>(off[i] + (i == 255 ? 255 : 1));
            tables.emplace_back(name + " with entry " + std::to_string(i) + " changed", off);
        }
    }
    std::mt19937 rng(21);
    std::array<uint8_t, 256> random_table;
    for (uint8_t& v : random_table) v = static_cast<uint8_t>(rng());
    tables.emplace_back("random", random_table);
    std::array<uint8_t, 256> reversed;
    for (int i = 0; i < 256; ++i) reversed[i] = static_cast<uint8_t>(255 - i);
    tables.emplace_back("255 - i", reversed);  // a falling ramp too

    KernelPaths paths;
    paths.each([&] {
        for (int w : {1, 15, 16, 17, 31, 32, 33, 64, 95, 768}) {
            const int h = 3;
            // A wrapped source: rows at stride w + 1, the buffer ending at the last pixel.
            std::vector<uint8_t> buffer(static_cast<size_t>(w + 1) * (h - 1) + w);
            // Fills the one-byte gaps between rows too. For width 15 the stride is 16 and the
            // buffer has 16 * 2 + 15 = 47 bytes, with gap bytes at offsets 15 and 31.
            for (size_t i = 0; i < buffer.size(); ++i) buffer[i] = static_cast<uint8_t>(rng());
            // The image refers to the vector's memory, so buffer is declared first and outlives
            // it.
            Image wrapped(zv_image_wrap(buffer.data(), w + 1, ZV_FORMAT_U8, w, h));
            Image owned = make_random(w, h, ZV_FORMAT_U8, rng);
            ASSERT_TRUE(wrapped && owned);
            for (const zv_image* src : {wrapped.get(), owned.get()})
                for (const auto& named : tables) {
                    const std::array<uint8_t, 256>& table = named.second;
                    // A fresh black destination for each table, so no result can be left over from
                    // the table before.
                    Image dst = make_uniform(w, h, ZV_FORMAT_U8, 0);
                    kx_tools_transform_using_lut(dst.get(), src, table.data());
                    std::vector<uint8_t> want = pixels_of(src);
                    for (uint8_t& p : want) p = table[p];
                    // ASSERT rather than EXPECT: one wrong pixel ends this path's run instead of
                    // repeating the failure for the remaining tables and widths.
                    ASSERT_EQ(pixels_of(dst.get()), want) << named.first << ", width " << w;
                }
        }
    });
}

TEST(TransformUsingLut, LargerDestinationKeepsPixelsBeyondTheSource) {
    Image src = make_uniform(3, 2, ZV_FORMAT_U8, 4);
    Image dst = make_uniform(5, 4, ZV_FORMAT_U8, 99);
    // Every entry is 1, so any pixel that was transformed reads 1 whatever the source held.
    std::array<uint8_t, 256> table = filled_table(1);
    kx_tools_transform_using_lut(dst.get(), src.get(), table.data());
    // Only the 3 x 2 corner at the origin, 6 of the 20 pixels, may change. The loop walks the
    // destination's size, not the source's, to see the rest.
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 5; ++x)
            EXPECT_EQ(kxtest::pixel(dst.get(), x, y), x < 3 && y < 2 ? 1 : 99) << x << "," << y;
}

TEST(TransformUsingLut, RefusalsLeaveTheDestination) {
    Image src = make_uniform(4, 4, ZV_FORMAT_U8, 3);
    Image dst = make_uniform(4, 4, ZV_FORMAT_U8, 77);
    // The two undersized destinations each fall short in one dimension only, so width and height
    // must both be checked.
    Image narrow = make_uniform(3, 4, ZV_FORMAT_U8, 77);
    Image short_dst = make_uniform(4, 3, ZV_FORMAT_U8, 77);
    Image mask_src = make_uniform(4, 4, ZV_FORMAT_BINARY, 255);
    Image mask_dst = make_uniform(4, 4, ZV_FORMAT_BINARY, 0);
    std::array<uint8_t, 256> table = filled_table(1);
    struct Case {
        const char* what;
        zv_image* dst;
        const zv_image* src;
        const uint8_t* table;
    };
    // Each case breaks one condition and keeps the other arguments valid, so the report can be
    // traced to that condition.
    const Case cases[] = {
        {"NULL destination", nullptr, src.get(), table.data()},
        {"NULL source", dst.get(), nullptr, table.data()},
        {"NULL table", dst.get(), src.get(), nullptr},
        {"narrower destination", narrow.get(), src.get(), table.data()},
        {"shorter destination", short_dst.get(), src.get(), table.data()},
        {"mask source", dst.get(), mask_src.get(), table.data()},
        {"mask destination", mask_dst.get(), src.get(), table.data()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportRecorder reports;
        kx_tools_transform_using_lut(c.dst, c.src, c.table);
        // The call's outcome is visible only through the report, so the exact trace is what tells
        // a refusal from a transform.
        EXPECT_EQ(reports.trace(),
                  std::vector<std::string>{"kx_tools_transform_using_lut: Invalid params"});
    }
    // Checked once after all cases because they share these destinations. A transform that had
    // gone ahead would have left 1, the table's only value.
    EXPECT_EQ(pixels_of(dst.get()), std::vector<uint8_t>(16, 77));
    EXPECT_EQ(pixels_of(narrow.get()), std::vector<uint8_t>(12, 77));
    EXPECT_EQ(pixels_of(short_dst.get()), std::vector<uint8_t>(12, 77));
    EXPECT_EQ(pixels_of(mask_dst.get()), std::vector<uint8_t>(16, 0));
}

// ---- kx_tools_calculate_sub_abs ---------------------------------------

constexpr uint8_t kGuard = 0xee;

// |a - b| over the width, rows at the destination's own stride.
std::vector<uint8_t> reference_sub_abs(const zv_image* a, const zv_image* b, int stride,
                                       std::vector<uint8_t> dst) {
    // The size comes from a alone, so b must be at least as large. dst is passed by value: bytes
    // that are not image area keep what the caller filled in.
    const int w = zv_image_get_width(a), h = zv_image_get_height(a);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            dst[x + y * stride] = static_cast<uint8_t>(
                std::abs(kxtest::pixel(a, x, y) - kxtest::pixel(b, x, y)));
    // Returning the filled copy lets one vector comparison cover both the pixels and the bytes
    // that must stay untouched.
    return dst;
}

TEST(SubAbs, EqualOppositeAndSwappedImages) {
    std::mt19937 rng(3);
    Image a = make_random(4, 4, ZV_FORMAT_U8, rng);
    Image b = make_random(4, 4, ZV_FORMAT_U8, rng);
    Image black = make_uniform(4, 4, ZV_FORMAT_U8, 0);
    Image white = make_uniform(4, 4, ZV_FORMAT_U8, 255);
    std::vector<uint8_t> d1(16, kGuard), d2(16, kGuard);

    // The same image serves as both inputs, so the difference is 0 everywhere.
    ASSERT_EQ(kx_tools_calculate_sub_abs(d1.data(), 4, a.get(), a.get()), 0);
    EXPECT_EQ(d1, std::vector<uint8_t>(16, 0));
    // 0 - 255 is the largest negative difference; 255 is expected, without wrapping or clipping.
    // d1 holds zeros from the call before, so the values must really be rewritten.
    ASSERT_EQ(kx_tools_calculate_sub_abs(d1.data(), 4, black.get(), white.get()), 0);
    EXPECT_EQ(d1, std::vector<uint8_t>(16, 255));
    ASSERT_EQ(kx_tools_calculate_sub_abs(d1.data(), 4, a.get(), b.get()), 0);
    ASSERT_EQ(kx_tools_calculate_sub_abs(d2.data(), 4, b.get(), a.get()), 0);
    EXPECT_EQ(d1, d2);
    // Equality of d1 and d2 shows only that the order does not matter, since both could be wrong
    // in the same way. This line ties them to the scalar reference.
    EXPECT_EQ(d1, reference_sub_abs(a.get(), b.get(), 4, std::vector<uint8_t>(16, kGuard)));
}

struct SubAbsShape {
    int width;
    int height;
    int extra_stride;  // destination stride = width + extra_stride
};

class SubAbsShapes : public ::testing::TestWithParam<SubAbsShape> {};

// Owned (padded) images: columns 0..w-1 follow the destination stride, and
// every byte past the width of a row, and past the last row, stays untouched.
TEST_P(SubAbsShapes, WritesOnlyTheImageAreaOnEveryKernelPath) {
    const SubAbsShape s = GetParam();
    // Seeded from the shape without the stride, so {5, 3, 0} and {5, 3, 7} compare the same pixel
    // data under two strides.
    std::mt19937 rng(static_cast<unsigned>(s.width * 131 + s.height));
    Image a = make_random(s.width, s.height, ZV_FORMAT_U8, rng);
    Image b = make_random(s.width, s.height, ZV_FORMAT_U8, rng);
    const int stride = s.width + s.extra_stride;
    // The extra 32 bytes lie after the last full row and expose a vector store that runs past the
    // end.
    const size_t size = static_cast<size_t>(stride) * s.height + 32;
    // The reference starts from the same guard fill. For {5, 2, 59} the stride is 64, so bytes
    // 0..4 and 64..68 hold differences and the rest of the 160 bytes must still be 0xee.
    const std::vector<uint8_t> want =
        reference_sub_abs(a.get(), b.get(), stride, std::vector<uint8_t>(size, kGuard));
    KernelPaths paths;
    paths.each([&] {
        // Allocated anew per path, so an earlier path's correct output cannot hide a later path
        // that writes nothing.
        std::vector<uint8_t> dst(size, kGuard);
        ASSERT_EQ(kx_tools_calculate_sub_abs(dst.data(), stride, a.get(), b.get()), 0);
        EXPECT_EQ(dst, want);
    });
}

// Widths on both sides of 16, plus multiples and odd remainders, are mixed with tight and loose
// strides. With no extra stride, a store past the width lands in the next row or in the trailing
// guard.
INSTANTIATE_TEST_SUITE_P(Shapes, SubAbsShapes,
                         ::testing::Values(SubAbsShape{1, 1, 0}, SubAbsShape{5, 3, 0},
                                           SubAbsShape{5, 3, 7}, SubAbsShape{5, 2, 59},
                                           SubAbsShape{15, 2, 1}, SubAbsShape{16, 3, 0},
                                           SubAbsShape{17, 3, 0}, SubAbsShape{31, 2, 16},
                                           SubAbsShape{64, 2, 0}, SubAbsShape{100, 3, 5},
                                           SubAbsShape{3, 2, 0}));

// Wrapped images have no row padding: their rows end exactly at the width and
// the last row ends the buffer, so nothing may be read past them (ASan
// watches the exact-size heap buffers; guard bytes between rows must not
// influence the result either).
TEST(SubAbs, WrappedImagesAreReadOnlyWithinTheirRows) {
    struct Case {
        int width;
        int height;
        int src_stride;
    };
    // Tight strides and strides with a gap are both present. {5, 3, 8} needs 8 * 2 + 5 = 21 bytes
    // and leaves three gap bytes after each of the first two rows.
    const Case cases[] = {{5, 3, 5}, {5, 3, 8}, {17, 2, 17}, {1, 4, 1}, {33, 2, 40}, {16, 2, 16}};
    std::mt19937 rng(11);
    // Draws ints and casts them later, because the standard does not allow uint8_t as the result
    // type of this distribution.
    std::uniform_int_distribution<int> value(0, 255);
    KernelPaths paths;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " stride " << c.src_stride);
        const size_t bytes = static_cast<size_t>(c.src_stride) * (c.height - 1) + c.width;
        // The gap bytes differ between the two buffers, 0xee against 0, so a gap read as image
        // data would not cancel out to a zero difference.
        std::vector<uint8_t> pa(bytes, kGuard), pb(bytes, 0);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                pa[x + y * c.src_stride] = static_cast<uint8_t>(value(rng));
                pb[x + y * c.src_stride] = static_cast<uint8_t>(value(rng));
            }
        // Both images refer to the vectors above, which have to stay alive and keep their size for
        // the rest of this iteration.
        Image a(zv_image_wrap(pa.data(), c.src_stride, ZV_FORMAT_U8, c.width, c.height));
        Image b(zv_image_wrap(pb.data(), c.src_stride, ZV_FORMAT_U8, c.width, c.height));
        ASSERT_TRUE(a && b);
        const size_t dst_bytes = static_cast<size_t>(c.width) * c.height;
        // The destination stride is the width, not the source stride, so all the guard bytes are
        // replaced by differences.
        const std::vector<uint8_t> want =
            reference_sub_abs(a.get(), b.get(), c.width, std::vector<uint8_t>(dst_bytes, kGuard));
        paths.each([&] {
            // The destination is exactly w * h bytes: no room past the last row.
            std::vector<uint8_t> dst(dst_bytes, kGuard);
            ASSERT_EQ(kx_tools_calculate_sub_abs(dst.data(), c.width, a.get(), b.get()), 0);
            EXPECT_EQ(dst, want);
        });
    }
}

// A padded source and a wrapped one give the same result as two owned images.
TEST(SubAbs, MixedPaddedAndWrappedSources) {
    std::mt19937 rng(5);
    Image a = make_random(21, 3, ZV_FORMAT_U8, rng);
    // 21 * 3 = 63 bytes at a stride equal to the width: b has no bytes between its rows, and 21
    // leaves 5 pixels after a block of 16.
    std::vector<uint8_t> pb(21 * 3);
    for (uint8_t& p : pb) p = static_cast<uint8_t>(rng());
    Image b(zv_image_wrap(pb.data(), 21, ZV_FORMAT_U8, 21, 3));
    ASSERT_TRUE(b);
    const std::vector<uint8_t> want =
        reference_sub_abs(a.get(), b.get(), 21, std::vector<uint8_t>(63, kGuard));
    KernelPaths paths;
    paths.each([&] {
        std::vector<uint8_t> dst(63, kGuard);
        ASSERT_EQ(kx_tools_calculate_sub_abs(dst.data(), 21, a.get(), b.get()), 0);
        EXPECT_EQ(dst, want);
    });
}

TEST(SubAbs, RefusalsLeaveTheDestination) {
    Image a = make_uniform(10, 10, ZV_FORMAT_U8, 1);
    Image b = make_uniform(10, 10, ZV_FORMAT_U8, 9);
    Image taller = make_uniform(10, 11, ZV_FORMAT_U8, 9);
    Image narrow5 = make_uniform(5, 2, ZV_FORMAT_U8, 9);
    // 200 bytes are more than the 100 that a 10 x 10 result needs, so a call wrongly accepted with
    // a valid pointer and stride 10 would show up as changed guard bytes.
    std::vector<uint8_t> dst(200, kGuard);
    struct Case {
        const char* what;
        uint8_t* dst;
        int32_t stride;
        const zv_image* a;
        const zv_image* b;
        const char* message;
    };
    // Bad strides and null pointers give one message, differing sizes another. The stride is
    // measured against the image's width, as 4 for 5 pixels shows, and both orders of 10x10 and
    // 10x11 are refused, so a larger second image is no more acceptable than a smaller one.
    const Case cases[] = {
        {"stride 0", dst.data(), 0, a.get(), b.get(), "Invalid params"},
        {"stride -16", dst.data(), -16, a.get(), b.get(), "Invalid params"},
        {"stride below the width", dst.data(), 9, a.get(), b.get(), "Invalid params"},
        {"stride 4 for 5 pixels", dst.data(), 4, narrow5.get(), narrow5.get(), "Invalid params"},
        {"NULL destination", nullptr, 10, a.get(), b.get(), "Invalid params"},
        {"NULL a", dst.data(), 10, nullptr, b.get(), "Invalid params"},
        {"NULL b", dst.data(), 10, a.get(), nullptr, "Invalid params"},
        {"10x10 against 10x11", dst.data(), 10, a.get(), taller.get(), "Mismatching images"},
        {"10x11 against 10x10", dst.data(), 10, taller.get(), a.get(), "Mismatching images"},
        {"10x10 against 5x2", dst.data(), 10, a.get(), narrow5.get(), "Mismatching images"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportRecorder reports;
        EXPECT_EQ(kx_tools_calculate_sub_abs(c.dst, c.stride, c.a, c.b), -1);
        EXPECT_EQ(reports.trace(),
                  std::vector<std::string>{std::string("kx_tools_calculate_sub_abs: ") + c.message});
        // Compared inside the loop so that the trace names the case that wrote something.
        EXPECT_EQ(dst, std::vector<uint8_t>(200, kGuard));
    }
}

// ---- kx_tools_pixelwise_max -------------------------------------------

TEST(PixelwiseMax, WithItselfIsACopy) {
    std::mt19937 rng(1);
    Image a = make_random(5, 3, ZV_FORMAT_U8, rng);
    Image m(kx_tools_pixelwise_max(a.get(), a.get()));
    ASSERT_TRUE(m);
    // Even with identical inputs the result must be a new image, since the caller holds it
    // separately from a.
    EXPECT_NE(m.get(), a.get());
    EXPECT_EQ(zv_image_get_format(m.get()), ZV_FORMAT_U8);
    EXPECT_EQ(pixels_of(m.get()), pixels_of(a.get()));
}

TEST(PixelwiseMax, TakesTheLargerValueInEitherOrder) {
    // Values run from 0 to 255 in steps of 17, so they lie on both sides of 128: index 7 is 119
    // and index 8 is 136.
    Image a = make_image(4, 4, ZV_FORMAT_U8, [](int x, int y) { return 17 * (x + 4 * y); });
    Image mid = make_uniform(4, 4, ZV_FORMAT_U8, 128);
    std::mt19937 rng(2);
    Image r = make_random(4, 4, ZV_FORMAT_U8, rng);
    struct Case {
        const zv_image* a;
        const zv_image* b;
    };
    const Case cases[] = {{a.get(), mid.get()}, {mid.get(), a.get()}, {a.get(), r.get()},
                          {r.get(), a.get()}};
    for (const Case& c : cases) {
        // Snapshots taken before the call serve twice: as operands for the expected maximum and as
        // proof afterwards that neither input was modified.
        const std::vector<uint8_t> before_a = pixels_of(c.a), before_b = pixels_of(c.b);
        Image m(kx_tools_pixelwise_max(c.a, c.b));
        ASSERT_TRUE(m);
        std::vector<uint8_t> want(16);
        for (int i = 0; i < 16; ++i) want[i] = std::max(before_a[i], before_b[i]);
        EXPECT_EQ(pixels_of(m.get()), want);
        EXPECT_EQ(pixels_of(c.a), before_a);
        EXPECT_EQ(pixels_of(c.b), before_b);
    }
    // Against the uniform 128: values below 128 rise to it, the others stay.
    Image m(kx_tools_pixelwise_max(a.get(), mid.get()));
    ASSERT_TRUE(m);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 4; ++x) {
            // Recomputes the formula a was built from: indices 0 to 7 come out as 128, indices 8
            // to 15 keep 136 to 255.
            const int v = 17 * (x + 4 * y);
            EXPECT_EQ(kxtest::pixel(m.get(), x, y), v < 128 ? 128 : v);
        }
}

TEST(PixelwiseMax, RefusesNull) {
    Image a = make_uniform(3, 2, ZV_FORMAT_U8, 5);
    // Covers each side alone and both together; all three give one and the same single report.
    const std::pair<const zv_image*, const zv_image*> cases[] = {
        {nullptr, a.get()}, {a.get(), nullptr}, {nullptr, nullptr}};
    for (const auto& c : cases) {
        ReportRecorder reports;
        EXPECT_EQ(kx_tools_pixelwise_max(c.first, c.second), nullptr);
        EXPECT_EQ(reports.trace(),
                  std::vector<std::string>{"kx_tools_pixelwise_max: Invalid params"});
    }
}

// A failed first operation ends the maximum: NULL, no image left behind.
TEST(PixelwiseMax, FailedImageCreationGivesNull) {
    Image a = make_uniform(3, 2, ZV_FORMAT_U8, 5);
    Image b = make_uniform(3, 2, ZV_FORMAT_U8, 9);
    // n selects which image operation is made to fail. The triggered check requires that the
    // maximum really reaches a second one, so the test also fails if that step disappears.
    for (int n = 1; n <= 2; ++n) {
        ReportRecorder reports;
        zv_fault_fail_nth(n, ZV_FAULT_IMAGE);
        Image m(kx_tools_pixelwise_max(a.get(), b.get()));
        // Read before the setting is changed again on the next line, so that it reflects the call
        // just made.
        const bool triggered = zv_fault_triggered() != 0;
        // Must come before the ASSERT, which may leave the test; otherwise the fault setting could
        // reach into later tests.
        zv_fault_fail_nth(0, 0);
        ASSERT_TRUE(triggered) << "step " << n;
        EXPECT_EQ(m, nullptr);
        // Only a lower bound, because the number of reports may depend on which step failed.
        EXPECT_GE(reports.count(), 1u);
    }
}

}  // namespace
