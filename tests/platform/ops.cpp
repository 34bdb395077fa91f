// Whole-image operations: semantics against per-pixel formulas, the value
// convention, and refusals that leave the destination unchanged.
#include <gtest/gtest.h>

#include <korvix/zv_image.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

using kxtest::Image;
using kxtest::ReportRecorder;

namespace {

using Pixels = std::vector<uint8_t>;

// Owned and wrapped variants of the same content; wrapped ones sit in a
// buffer with an odd stride.
struct Wrapped {
    // Declared before image so that it is destroyed after it: the image refers to this buffer.
    std::vector<uint8_t> memory;
    Image image;
};

// Copies src row by row into a buffer whose rows are three bytes longer than the image is wide,
// the spare bytes holding 0xA5. For width 15 the stride is 18, so row 2 is read from offset 30 of
// the packed pixels and written at offset 36.
Wrapped wrap_copy(const zv_image* src) {
    int w = zv_image_get_width(src), h = zv_image_get_height(src);
    int stride = w + 3;
    Wrapped out;
    out.memory.assign(size_t(stride) * h, 0xA5);
    Pixels p = kxtest::pixels_of(src);
    for (int y = 0; y < h; ++y)
        std::copy(p.begin() + y * w, p.begin() + (y + 1) * w, out.memory.begin() + y * stride);
    // The image is given the address of the vector's storage. Returning out keeps that address
    // valid, as moving a vector hands over its storage; resizing memory later would not.
    out.image.reset(zv_image_wrap(out.memory.data(), stride, zv_image_get_format(src), w, h));
    return out;
}

// Clamps to the range of a grey level: 300 becomes 255 and -5 becomes 0.
int sat(int v) { return std::min(255, std::max(0, v)); }

TEST(ValueConvention, RoundsToNearestGreyLevelHalvesUp) {
    // The value reaches pixels through ZV_PIX_SET (clamped) and through
    // thresholds (unclamped): both must agree with floor((v*255+32768)/65536).
    struct Case {
        // Traced through the formula: 128 gives 65408 / 65536, floored to 0, while 129 gives 65663
        // / 65536, which is 1. Below zero the floor matters: -129 gives -127 / 65536, which is -1,
        // where plain integer division would give 0. For INT32_MAX and INT32_MIN the product with
        // 255 no longer fits in 32 bits.
        int32_t value;
        int grey;  // unclamped
    } cases[] = {
        {0, 0},        {128, 0},       {129, 1},        {257, 1},         {514, 2},
        {2570, 10},    {3598, 14},     {32767, 127},    {32768, 128},     {65535, 255},
        {65536, 255},  {65792, 256},   {-1, 0},         {-128, 0},        {-129, -1},
        {-257, -1},    {INT32_MAX, 8355840}, {INT32_MIN, -8355840},
    };
    for (const auto& c : cases) {
        // Starts at 77, a grey that no case expects, so a call that writes nothing is noticed.
        Image im = kxtest::make_uniform(3, 2, ZV_FORMAT_U8, 77);
        ASSERT_TRUE(zv_pixop_single(im.get(), 0, ZV_PIX_SET, &c.value));
        // Column 2 of row 1 is the last pixel of the 3 by 2 image, so the fill must have reached
        // the end.
        EXPECT_EQ(kxtest::pixel(im.get(), 2, 1), sat(c.grey)) << c.value;
        // Pixel p is below the value iff p < grey: probe just around it.
        Image ramp = kxtest::make_image(256, 1, ZV_FORMAT_U8, [](int x, int) { return x; });
        Image mask(zv_thresh(ramp.get(), 0, ZV_CMP_BELOW, &c.value));
        ASSERT_TRUE(mask);
        // The ramp holds p at column p, so the mask shows where the threshold falls. The unclamped
        // grey is visible at the top end: 65792 means 256 and marks all 256 pixels, while 65536
        // means 255 and leaves pixel 255 unmarked.
        for (int p = 0; p < 256; ++p) EXPECT_EQ(kxtest::pixel(mask.get(), p, 0), p < c.grey ? 255 : 0) << c.value;
    }
}

struct DoubleCase {
    const char* name;
    bool logic;  // zv_logic_double, else zv_pixop_double
    int op;
    // Takes the pixel of the first image, then that of the second. The first image is also the
    // destination when the call works in place.
    std::function<int(int, int)> expect;
};

TEST(DoubleOps, MatchPixelFormulasInPlaceAndNew) {
    const DoubleCase cases[] = {
        {"copy", true, ZV_LOGIC_COPY, [](int, int b) { return b; }},
        {"or", true, ZV_LOGIC_OR, [](int a, int b) { return a | b; }},
        {"nor", true, ZV_LOGIC_NOR, [](int a, int b) { return ~(a | b) & 255; }},
        {"andnot", true, ZV_LOGIC_ANDNOT, [](int a, int b) { return a & ~b & 255; }},
        {"pixcopy", false, ZV_PIX_COPY, [](int, int b) { return b; }},
        {"add", false, ZV_PIX_ADD, [](int a, int b) { return sat(a + b); }},
        {"sub", false, ZV_PIX_SUB, [](int a, int b) { return sat(a - b); }},
    };
    // A fixed seed gives the same pixels in each run, so a failure can be repeated.
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        // A loop that works in blocks would leave 6 pixels of a 70 wide row to its tail, and has
        // no full block at all at width 1 if its blocks are larger than one pixel.
        for (int width : {1, 15, 64, 70}) {
            for (bool wrapped : {false, true}) {
                Image a = kxtest::make_random(width, 5, ZV_FORMAT_U8, rng);
                Image b = kxtest::make_random(width, 5, ZV_FORMAT_U8, rng);
                zv_image_set_time(a.get(), 5);
                Wrapped wa = wrap_copy(a.get()), wb = wrap_copy(b.get());
                zv_image* ia = wrapped ? wa.image.get() : a.get();
                zv_image* ib = wrapped ? wb.image.get() : b.get();
                // Both inputs are copied out before the first call, because the in-place call
                // overwrites ia and the expected result depends on its old content.
                Pixels pa = kxtest::pixels_of(ia), pb = kxtest::pixels_of(ib), expect(pa.size());
                for (size_t i = 0; i < pa.size(); ++i) expect[i] = uint8_t(c.expect(pa[i], pb[i]));
                // Runs the case on the same two images, with in_place as the only thing that
                // changes. It must be called with 0 first: after run(1) ia no longer holds the
                // input that expect was computed from.
                auto run = [&](int in_place) {
                    return c.logic ? zv_logic_double(ia, ib, 0, in_place, c.op)
                                   : zv_pixop_double(ia, ib, 0, in_place, c.op, nullptr);
                };
                // A call that is not in place returns a new image, which the Image here takes
                // ownership of.
                Image result(run(0));
                ASSERT_TRUE(result) << c.name;
                EXPECT_EQ(kxtest::pixels_of(result.get()), expect) << c.name << " w=" << width;
                EXPECT_EQ(kxtest::pixels_of(ia), pa) << c.name;  // a untouched
                EXPECT_EQ(zv_image_get_format(result.get()), ZV_FORMAT_U8);
                // In place, the result is the first image itself. It stays a plain pointer, since
                // that image already has an owner and a second one would release it twice.
                zv_image* same = run(1);
                EXPECT_EQ(same, ia);
                EXPECT_EQ(kxtest::pixels_of(ia), expect) << c.name << " w=" << width;
                EXPECT_EQ(kxtest::pixels_of(ib), pb);
                if (wrapped) {  // bytes past the width stay as they were
                    // Each wrapped row is width + 3 bytes long, so columns width to width + 2 are
                    // the spare ones. An operation that ran over the whole stride would change
                    // their 0xA5.
                    for (int y = 0; y < 5; ++y)
                        for (int x = width; x < width + 3; ++x) EXPECT_EQ(wa.memory[size_t(y) * (width + 3) + x], 0xA5);
                }
            }
        }
    }
}

TEST(SingleOps, MatchPixelFormulas) {
    std::mt19937 rng(3);
    struct Case {
        const char* name;
        int op;
        // A value of n * 257 stands for grey level n: 2570 sets 10 and 51400 adds 200. The value
        // 70000 converts to 272, more than any pixel holds, so subtracting it leaves 0.
        int32_t value;
        std::function<int(int)> expect;
    } cases[] = {
        {"clear", ZV_LOGIC_CLEAR, 0, [](int) { return 0; }},
        {"not", ZV_LOGIC_NOT, 0, [](int a) { return 255 - a; }},
        {"set 10", ZV_PIX_SET, 2570, [](int) { return 10; }},
        {"add 1", ZV_PIX_ADD, 257, [](int a) { return sat(a + 1); }},
        {"add 200", ZV_PIX_ADD, 200 * 257, [](int a) { return sat(a + 200); }},
        {"add negative is add 0", ZV_PIX_ADD, -5000, [](int a) { return a; }},
        {"add of less than half a level is add 0", ZV_PIX_ADD, 128, [](int a) { return a; }},
        {"sub 0", ZV_PIX_SUB, 0, [](int a) { return a; }},
        {"sub 3", ZV_PIX_SUB, 3 * 257, [](int a) { return sat(a - 3); }},
        {"sub all", ZV_PIX_SUB, 70000, [](int) { return 0; }},
    };
    for (const auto& c : cases) {
        // Single pixels, an odd width, and 128 next to 129, where a loop working in blocks of a
        // power of two has one pixel left over.
        for (int width : {1, 33, 128, 129}) {
            Image a = kxtest::make_random(width, 3, ZV_FORMAT_U8, rng);
            Pixels pa = kxtest::pixels_of(a.get()), expect(pa.size());
            for (size_t i = 0; i < pa.size(); ++i) expect[i] = uint8_t(c.expect(pa[i]));
            // The logic operations take no value and go through a different function. The choice
            // is made on the op code alone, so it relies on these two codes differing from the
            // ZV_PIX_ codes in the table.
            int ok = (c.op == ZV_LOGIC_CLEAR || c.op == ZV_LOGIC_NOT) ? zv_logic_single(a.get(), 0, c.op)
                                                                     : zv_pixop_single(a.get(), 0, c.op, &c.value);
            EXPECT_EQ(ok, 1) << c.name;
            EXPECT_EQ(kxtest::pixels_of(a.get()), expect) << c.name;
        }
    }
}

TEST(CondOps, ChangeOnlyWhereMaskIsSet) {
    std::mt19937 rng(11);
    struct Case {
        const char* name;
        bool with_src;
        int op;
        int32_t value;
        // The second argument is the source pixel when with_src is set, and otherwise the grey
        // level that value stands for.
        std::function<int(int, int)> expect;  // (dst, src or value grey)
    } cases[] = {
        {"set", false, ZV_PIX_SET, 0, [](int, int v) { return v; }},
        {"add value", false, ZV_PIX_ADD, 257, [](int d, int v) { return sat(d + v); }},
        {"sub value", false, ZV_PIX_SUB, 90 * 257, [](int d, int v) { return sat(d - v); }},
        {"copy", true, ZV_PIX_COPY, 0, [](int, int s) { return s; }},
        {"add", true, ZV_PIX_ADD, 0, [](int d, int s) { return sat(d + s); }},
        {"sub", true, ZV_PIX_SUB, 0, [](int d, int s) { return sat(d - s); }},
    };
    for (const auto& c : cases) {
        for (int width : {2, 31, 64, 97}) {
            Image dst = kxtest::make_random(width, 4, ZV_FORMAT_U8, rng);
            Image src = kxtest::make_random(width, 4, ZV_FORMAT_U8, rng);
            Image mask = kxtest::make_random(width, 4, ZV_FORMAT_BINARY, rng);
            Pixels pd = kxtest::pixels_of(dst.get()), ps = kxtest::pixels_of(src.get()),
                   pm = kxtest::pixels_of(mask.get()), expect(pd.size());
            // Exact for the values used here, which are multiples of 257: 90 * 257 gives 90.
            // Another value would need the rounding formula of the value convention.
            int grey = c.value / 257;
            // Where the mask is 0 the old pixel is expected back, so this also checks that
            // unselected pixels are left alone.
            for (size_t i = 0; i < pd.size(); ++i)
                expect[i] = pm[i] ? uint8_t(c.expect(pd[i], c.with_src ? ps[i] : grey)) : pd[i];
            // The form with a source image gets a null value pointer; it refuses a call that
            // passes one.
            int ok = c.with_src ? zv_cond_double(dst.get(), src.get(), mask.get(), 0, c.op, nullptr)
                                : zv_cond_single(dst.get(), mask.get(), 0, c.op, &c.value);
            EXPECT_EQ(ok, 1) << c.name;
            EXPECT_EQ(kxtest::pixels_of(dst.get()), expect) << c.name << " w=" << width;
        }
    }
}

TEST(Thresh, AgainstValueAndPerPixelImage) {
    std::mt19937 rng(5);
    for (int width : {1, 40, 64, 65, 200}) {
        Image a = kxtest::make_random(width, 6, ZV_FORMAT_U8, rng);
        Image t = kxtest::make_random(width, 6, ZV_FORMAT_U8, rng);
        zv_image_set_time(a.get(), 9);
        Pixels pa = kxtest::pixels_of(a.get()), pt = kxtest::pixels_of(t.get()), e1(pa.size()), e2(pa.size());
        // Converts to grey level 100. The comparison is strict, so a pixel of 99 is marked and a
        // pixel of 100 is not.
        const int32_t v = 100 * 257;
        for (size_t i = 0; i < pa.size(); ++i) {
            e1[i] = pa[i] < 100 ? 255 : 0;
            e2[i] = pa[i] < pt[i] ? 255 : 0;
        }
        Image m1(zv_thresh(a.get(), 0, ZV_CMP_BELOW, &v));
        // The function takes the address of an image pointer, and the result of get() has no
        // address, so the pointer needs a variable of its own.
        zv_image* tp = t.get();
        Image m2(zv_thresh_pixel(a.get(), 0, ZV_CMP_BELOW, &tp));
        ASSERT_TRUE(m1 && m2);
        // The input is U8, but a threshold yields a mask, whose format is BINARY with pixels of 0
        // or 255.
        EXPECT_EQ(zv_image_get_format(m1.get()), ZV_FORMAT_BINARY);
        EXPECT_EQ(zv_image_get_format(m2.get()), ZV_FORMAT_BINARY);
        EXPECT_EQ(kxtest::pixels_of(m1.get()), e1);
        EXPECT_EQ(kxtest::pixels_of(m2.get()), e2);
    }
}

TEST(StatMean, RoundsMeanInValueConvention) {
    struct Case {
        int width, height;
        std::function<int(int, int)> fill;
        int32_t expect;
    } cases[] = {
        {7, 3, [](int, int) { return 0; }, 0},
        {7, 3, [](int, int) { return 255; }, 65536},
        {1, 1, [](int, int) { return 1; }, 257},
        {5, 5, [](int, int) { return 10; }, 2570},
        // mean 0.5: 0.5 * 65536 / 255 = 128.5 -> 129
        {2, 1, [](int x, int) { return x; }, 129},
        // mean 127.5 -> 32768 exactly
        {2, 1, [](int x, int) { return x ? 255 : 0; }, 32768},
        {100, 3, [](int x, int y) { return (x * 7 + y) % 256; }, -1},  // computed below
    };
    for (const auto& c : cases) {
        Image im = kxtest::make_image(c.width, c.height, ZV_FORMAT_U8, c.fill);
        int64_t sum = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) sum += c.fill(x, y);
        int64_t n = int64_t(c.width) * c.height;
        // Rounds sum * 65536 / (255 * n) to the nearest integer, halves up, by doubling both sides
        // and adding half the divisor. For the pixels 0 and 1 that is (131072 + 510) / 1020 = 129.
        // A negative entry in the table selects this formula. The sums are 64 bits wide because 2
        // * sum * 65536 passes the 32-bit range even for the 100 by 3 image.
        int32_t expect = c.expect >= 0 ? c.expect : int32_t((2 * sum * 65536 + 255 * n) / (2 * 255 * n));
        EXPECT_EQ(zv_stat_single(im.get(), 0, ZV_STAT_MEAN), expect) << c.width;
        // Padding bytes never count.
        int32_t stride = 0;
        uint8_t* p = zv_image_write_pixels_c(im.get(), 0, &stride);
        // Fills the bytes between the width and the stride with the brightest value and measures
        // again: a mean that read them would change. If the stride equals the width, the loop has
        // nothing to fill.
        for (int y = 0; y < c.height; ++y)
            for (int x = c.width; x < stride; ++x) p[x + y * stride] = 255;
        EXPECT_EQ(zv_stat_single(im.get(), 0, ZV_STAT_MEAN), expect);
    }
}

// Every refusal: NULL, bad op, reserved args, mismatching size or format.
TEST(Refusals, ReportAndLeaveDestinationUnchanged) {
    Image u8 = kxtest::make_uniform(8, 4, ZV_FORMAT_U8, 50);
    Image u8b = kxtest::make_uniform(8, 4, ZV_FORMAT_U8, 60);
    Image wide = kxtest::make_uniform(9, 4, ZV_FORMAT_U8, 70);
    Image tall = kxtest::make_uniform(8, 5, ZV_FORMAT_U8, 70);
    Image mask = kxtest::make_uniform(8, 4, ZV_FORMAT_BINARY, 255);
    Image mask_wide = kxtest::make_uniform(9, 4, ZV_FORMAT_BINARY, 255);
    // A valid value, one grey level, so that a refused call is refused for its other arguments, or
    // for passing a value where none is accepted.
    const int32_t v = 257;
    // Gives a valid address that holds a null image, a case apart from passing a null address to
    // zv_thresh_pixel.
    zv_image* null_image = nullptr;
    zv_image* wide_ptr = wide.get();
    zv_image* mask_ptr = mask.get();
    zv_image* a = u8.get();
    zv_image* b = u8b.get();
    struct Case {
        const char* function;
        // The table fixes the wording too: "Invalid param" goes with a single bad argument and
        // "Invalid params" with several at once, as in zv_logic_single(a, 2, 0x11), where both the
        // second argument and the op are bad.
        const char* message;
        // The lambdas capture the images and pointers above by reference, so they must run while
        // this test's locals exist. Most functions signal failure by 0 or null and are negated;
        // zv_stat_single returns -1, so it is compared instead.
        std::function<bool()> call;  // true when the call reported failure by its result
    } cases[] = {
        {"zv_logic_single", "Invalid param", [&] { return !zv_logic_single(nullptr, 0, ZV_LOGIC_CLEAR); }},
        {"zv_logic_single", "Invalid param", [&] { return !zv_logic_single(a, 1, ZV_LOGIC_CLEAR); }},
        {"zv_logic_single", "Invalid param", [&] { return !zv_logic_single(a, 0, ZV_LOGIC_OR); }},
        {"zv_logic_single", "Invalid params", [&] { return !zv_logic_single(a, 2, 0x11); }},
        {"zv_logic_double", "Invalid param", [&] { return !zv_logic_double(a, nullptr, 0, 1, ZV_LOGIC_OR); }},
        {"zv_logic_double", "Invalid param", [&] { return !zv_logic_double(a, b, 0, 2, ZV_LOGIC_OR); }},
        {"zv_logic_double", "Invalid param", [&] { return !zv_logic_double(a, b, 0, 1, ZV_LOGIC_NOT); }},
        {"zv_logic_double", "Invalid param", [&] { return !zv_logic_double(a, b, 3, 1, ZV_LOGIC_OR); }},
        {"zv_logic_double", "Mismatching images", [&] { return !zv_logic_double(a, wide.get(), 0, 1, ZV_LOGIC_OR); }},
        {"zv_logic_double", "Mismatching images", [&] { return !zv_logic_double(a, tall.get(), 0, 0, ZV_LOGIC_COPY); }},
        {"zv_logic_double", "Mismatching images", [&] { return !zv_logic_double(a, mask.get(), 0, 1, ZV_LOGIC_OR); }},
        {"zv_pixop_single", "Invalid param", [&] { return !zv_pixop_single(a, 0, ZV_PIX_ADD, nullptr); }},
        {"zv_pixop_single", "Invalid param", [&] { return !zv_pixop_single(a, 0, ZV_PIX_COPY, &v); }},
        {"zv_pixop_single", "Invalid param", [&] { return !zv_pixop_single(a, 1, ZV_PIX_SET, &v); }},
        {"zv_pixop_single", "Invalid format", [&] { return !zv_pixop_single(mask.get(), 0, ZV_PIX_SET, &v); }},
        {"zv_pixop_double", "Invalid param", [&] { return !zv_pixop_double(a, b, 0, 1, ZV_PIX_ADD, &v); }},
        {"zv_pixop_double", "Invalid param", [&] { return !zv_pixop_double(a, b, 0, 1, ZV_PIX_SET, nullptr); }},
        {"zv_pixop_double", "Invalid params", [&] { return !zv_pixop_double(nullptr, nullptr, 0, 1, ZV_PIX_ADD, nullptr); }},
        {"zv_pixop_double", "Mismatching images", [&] { return !zv_pixop_double(a, tall.get(), 0, 1, ZV_PIX_ADD, nullptr); }},
        {"zv_pixop_double", "Invalid format", [&] { return !zv_pixop_double(mask.get(), mask.get(), 0, 0, ZV_PIX_ADD, nullptr); }},
        {"zv_cond_single", "Invalid param", [&] { return !zv_cond_single(a, nullptr, 0, ZV_PIX_SET, &v); }},
        {"zv_cond_single", "Invalid param", [&] { return !zv_cond_single(a, mask.get(), 0, ZV_PIX_COPY, &v); }},
        {"zv_cond_single", "Invalid param", [&] { return !zv_cond_single(a, mask.get(), 0, ZV_PIX_SET, nullptr); }},
        {"zv_cond_single", "Mismatching images", [&] { return !zv_cond_single(a, mask_wide.get(), 0, ZV_PIX_SET, &v); }},
        {"zv_cond_single", "Invalid format", [&] { return !zv_cond_single(a, b, 0, ZV_PIX_SET, &v); }},
        {"zv_cond_double", "Invalid param", [&] { return !zv_cond_double(a, b, mask.get(), 0, ZV_PIX_SET, nullptr); }},
        {"zv_cond_double", "Invalid param", [&] { return !zv_cond_double(a, b, mask.get(), 0, ZV_PIX_COPY, &v); }},
        {"zv_cond_double", "Invalid params", [&] { return !zv_cond_double(a, nullptr, nullptr, 0, ZV_PIX_COPY, nullptr); }},
        {"zv_cond_double", "Mismatching images", [&] { return !zv_cond_double(a, wide.get(), mask.get(), 0, ZV_PIX_COPY, nullptr); }},
        {"zv_cond_double", "Mismatching images", [&] { return !zv_cond_double(a, b, mask_wide.get(), 0, ZV_PIX_COPY, nullptr); }},
        {"zv_cond_double", "Invalid format", [&] { return !zv_cond_double(a, b, b, 0, ZV_PIX_COPY, nullptr); }},
        {"zv_thresh", "Invalid param", [&] { return !zv_thresh(nullptr, 0, ZV_CMP_BELOW, &v); }},
        {"zv_thresh", "Invalid param", [&] { return !zv_thresh(a, 0, 0x2f, &v); }},
        {"zv_thresh", "Invalid param", [&] { return !zv_thresh(a, 0, ZV_CMP_BELOW, nullptr); }},
        {"zv_thresh_pixel", "Invalid param", [&] { return !zv_thresh_pixel(a, 0, ZV_CMP_BELOW, nullptr); }},
        {"zv_thresh_pixel", "Invalid param", [&] { return !zv_thresh_pixel(a, 0, ZV_CMP_BELOW, &null_image); }},
        {"zv_thresh_pixel", "Mismatching images", [&] { return !zv_thresh_pixel(a, 0, ZV_CMP_BELOW, &wide_ptr); }},
        {"zv_thresh_pixel", "Invalid format", [&] { return !zv_thresh_pixel(a, 0, ZV_CMP_BELOW, &mask_ptr); }},
        {"zv_stat_single", "Invalid param", [&] { return zv_stat_single(nullptr, 0, ZV_STAT_MEAN) == -1; }},
        {"zv_stat_single", "Invalid param", [&] { return zv_stat_single(a, 0, 0x34) == -1; }},
        {"zv_stat_single", "Invalid params", [&] { return zv_stat_single(a, 1, 0) == -1; }},
    };
    for (const auto& c : cases) {
        // A new recorder for each case lets the count prove that a refusal is reported exactly
        // once, even when several arguments are bad.
        ReportRecorder rec;
        EXPECT_TRUE(c.call()) << c.function << " " << c.message;
        ASSERT_EQ(rec.count(), 1u) << c.function << " " << c.message;
        EXPECT_EQ(rec.reports()[0].function, c.function);
        EXPECT_EQ(rec.messages()[0], c.message) << c.function;
        // The images are 8 by 4, hence 32 pixels. Checking after each case ties a changed pixel to
        // the call that changed it. The round brackets matter: braces would make a vector of the
        // two elements 32 and 50.
        EXPECT_EQ(kxtest::pixels_of(a), Pixels(32, 50));
        EXPECT_EQ(kxtest::pixels_of(b), Pixels(32, 60));
        EXPECT_EQ(kxtest::pixels_of(mask.get()), Pixels(32, 255));
    }
}

}  // namespace

namespace {

// A 4K frame through the whole-buffer fast path and through a wrapped twin.
TEST(LargeFrames, FourKOperationsMatchFormulas) {
    const int w = 3840, h = 2160;
    Image a = kxtest::make_image(w, h, ZV_FORMAT_U8, [](int x, int y) { return (x * 3 + y * 5) & 255; });
    Image b = kxtest::make_image(w, h, ZV_FORMAT_U8, [](int x, int y) { return (x ^ y) & 255; });
    // One spare byte per row makes the stride 3841, so the rows do not follow each other without a
    // gap. The vector is declared before the image that wraps it and so outlives it.
    std::vector<uint8_t> mem(size_t(w + 1) * h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) mem[size_t(y) * (w + 1) + x] = uint8_t((x ^ y) & 255);
    Image bw(zv_image_wrap(mem.data(), w + 1, ZV_FORMAT_U8, w, h));
    // Both sources hold the same pixels, x ^ y, and differ in layout alone, so one set of formulas
    // serves for both.
    for (zv_image* src : {b.get(), bw.get()}) {
        Image d(zv_pixop_double(a.get(), src, 0, 0, ZV_PIX_SUB, nullptr));
        zv_image* t = src;
        Image m(zv_thresh_pixel(a.get(), 0, ZV_CMP_BELOW, &t));
        ASSERT_TRUE(d && m);
        // Samples 25 points instead of comparing all 8294400 pixels: the first and last rows and
        // columns, the middle, and the step from column 63 to 64.
        for (int y : {0, 1, 1079, 2158, 2159})
            for (int x : {0, 63, 64, 1919, 3839}) {
                // The expected pixels are computed again from the fill formulas. At x = 3839, y =
                // 0 they are 253 and 255, so the difference of -2 saturates to 0 and the mask is
                // 255. At x = 64, y = 1 they are 197 and 65, giving 132 and a mask of 0.
                int va = (x * 3 + y * 5) & 255, vb = (x ^ y) & 255;
                EXPECT_EQ(kxtest::pixel(d.get(), x, y), sat(va - vb)) << x << "," << y;
                EXPECT_EQ(kxtest::pixel(m.get(), x, y), va < vb ? 255 : 0) << x << "," << y;
            }
    }
    // Sums the fill formula rather than the image, so the expected mean does not depend on reading
    // pixels back. With over eight million pixels, 2 * sum * 65536 is in the order of 10^14, which
    // needs the 64-bit type.
    int64_t sum = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) sum += (x * 3 + y * 5) & 255;
    int64_t n = int64_t(w) * h;
    EXPECT_EQ(zv_stat_single(a.get(), 0, ZV_STAT_MEAN), int32_t((2 * sum * 65536 + 255 * n) / (2 * 255 * n)));
}

}  // namespace
