// Every vector path of the row kernels against the reference, bit for bit,
// on random rows of odd widths, with guard bytes around each row to catch
// writes outside it. Operands end exactly at the last pixel so that a
// sanitizer build also catches reads past the end.
#include <gtest/gtest.h>

#include <korvix/zv_image.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.h"
#include "test_support.h"

namespace {

// Compares the row kernels of each available vector path with the C table, which is itself checked
// against hand-worked rows. Random operands are built once and duplicated, then the reference and
// the vector kernel run on their own copies, and pixels, guard bytes and sources are compared. One
// test covers every linear ramp, and another repeats whole image operations under each path. The
// selected path is state shared by all image operations, so tests that change it select
// ZV_PATH_AUTO again at the end.
constexpr uint8_t kGuard = 0xC3;
// A store that starts up to 64 bytes before the first row still lands in guard bytes, where it can
// be detected.
constexpr int kLead = 64;

// Rows of width pixels at a stride, after a lead-in of guard bytes; the
// bytes between rows are guards too.
struct Plane {
    // The stride is at least the width. When they are equal there are no guard bytes between rows,
    // only those before the first one.
    int width = 0, height = 0, stride = 0;
    std::vector<uint8_t> bytes;

    Plane(int w, int h, int s, std::mt19937& rng, int kind) : width(w), height(h), stride(s) {
        // The last row gets no padding, so the buffer ends with its last pixel: width 5, height 3
        // and stride 8 take 64 + 16 + 5 = 85 bytes. The height must be at least 1, or h - 1 would
        // become a huge unsigned factor.
        bytes.assign(size_t(kLead) + size_t(s) * (h - 1) + w, kGuard);
        std::uniform_int_distribution<int> dist(0, 255);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Kind 0 keeps the drawn value. Kind 1 turns even values into 0 and keeps odd
                // ones, so masks hold many different nonzero bytes and not just 255. Kind 2
                // decides by the low two bits: 4 becomes 0, 5 becomes 255, 6 stays 6.
                int v = dist(rng);
                // masks: about half clear, the rest any nonzero value
                if (kind == 1) v = (v & 1) ? (v | 1) : 0;
                // small values make saturation and ties frequent
                if (kind == 2) v = (v & 3) == 0 ? 0 : (v & 3) == 1 ? 255 : v;
                row(y)[x] = uint8_t(v);
            }
    }
    // The offset is computed in size_t from the start of the buffer, so with a stride of 8 row 2
    // begins at byte 64 + 16 = 80.
    uint8_t* row(int y) { return bytes.data() + kLead + size_t(y) * stride; }
    bool guards_intact() const {
        for (size_t i = 0; i < size_t(kLead); ++i)
            if (bytes[i] != kGuard) return false;
        // The loop stops before the last row, which has no gap behind it; reading one there would
        // leave the buffer.
        for (int y = 0; y + 1 < height; ++y)
            for (int x = width; x < stride; ++x)
                if (bytes[size_t(kLead) + size_t(y) * stride + x] != kGuard) return false;
        return true;
    }
    // Packs the rows without guards or gaps. A damaged guard therefore does not show up as a pixel
    // difference, and guards_intact has to be checked as well.
    std::vector<uint8_t> pixels() const {
        std::vector<uint8_t> out;
        for (int y = 0; y < height; ++y)
            out.insert(out.end(), bytes.begin() + kLead + y * stride, bytes.begin() + kLead + y * stride + width);
        return out;
    }
};

// d is the destination and, for the in-place cases, also the first source; a and b are sources and
// m is the mask. d starts with random pixels because conditional and accumulating kernels depend
// on its old content.
struct Operands {
    Plane d, a, b, m;
    uint8_t value;
    std::vector<uint8_t> table;
};

// One kernel call per row; returns the row sums for row_sum.
using Call = std::function<uint64_t(const zv_kernels*, Operands&, int y, int n)>;

// The name appears only in failure messages, while the call picks which operands and extra
// arguments the kernel receives.
struct KernelCase {
    const char* name;
    Call call;
};

// In-place cases pass d as both destination and source, which fails if a kernel reads a pixel
// after overwriting it. The two min_abs3 cases differ in the last argument: 1 starts a new
// minimum, 0 lowers the one already in d. The bottom border case gives halve_row the same row
// twice. Kernels without a result return 0, so the common comparison of sums holds for them
// trivially.
const KernelCase kCases[] = {
    {"sub_abs", [](const zv_kernels* k, Operands& o, int y, int n) { k->sub_abs(o.d.row(y), o.a.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"sub_abs in place", [](const zv_kernels* k, Operands& o, int y, int n) { k->sub_abs(o.d.row(y), o.d.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"min_abs3 first", [](const zv_kernels* k, Operands& o, int y, int n) { k->min_abs3(o.d.row(y), o.a.row(y), o.b.row(y), n, 1); return uint64_t(0); }},
    {"min_abs3", [](const zv_kernels* k, Operands& o, int y, int n) { k->min_abs3(o.d.row(y), o.a.row(y), o.b.row(y), n, 0); return uint64_t(0); }},
    {"logic_not", [](const zv_kernels* k, Operands& o, int y, int n) { k->logic_not(o.d.row(y), o.a.row(y), n); return uint64_t(0); }},
    {"logic_not in place", [](const zv_kernels* k, Operands& o, int y, int n) { k->logic_not(o.d.row(y), o.d.row(y), n); return uint64_t(0); }},
    {"logic_or", [](const zv_kernels* k, Operands& o, int y, int n) { k->logic_or(o.d.row(y), o.a.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"logic_nor", [](const zv_kernels* k, Operands& o, int y, int n) { k->logic_nor(o.d.row(y), o.a.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"logic_andnot", [](const zv_kernels* k, Operands& o, int y, int n) { k->logic_andnot(o.d.row(y), o.a.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"logic_andnot in place", [](const zv_kernels* k, Operands& o, int y, int n) { k->logic_andnot(o.d.row(y), o.d.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"set", [](const zv_kernels* k, Operands& o, int y, int n) { k->set(o.d.row(y), o.value, n); return uint64_t(0); }},
    {"copy", [](const zv_kernels* k, Operands& o, int y, int n) { k->copy(o.d.row(y), o.a.row(y), n); return uint64_t(0); }},
    {"add_sat", [](const zv_kernels* k, Operands& o, int y, int n) { k->add_sat(o.d.row(y), o.a.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"add_sat in place", [](const zv_kernels* k, Operands& o, int y, int n) { k->add_sat(o.d.row(y), o.d.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"sub_sat", [](const zv_kernels* k, Operands& o, int y, int n) { k->sub_sat(o.d.row(y), o.a.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"add_sat_value", [](const zv_kernels* k, Operands& o, int y, int n) { k->add_sat_value(o.d.row(y), o.a.row(y), o.value, n); return uint64_t(0); }},
    {"sub_sat_value", [](const zv_kernels* k, Operands& o, int y, int n) { k->sub_sat_value(o.d.row(y), o.a.row(y), o.value, n); return uint64_t(0); }},
    {"cond_set", [](const zv_kernels* k, Operands& o, int y, int n) { k->cond_set(o.d.row(y), o.m.row(y), o.value, n); return uint64_t(0); }},
    {"cond_add_value", [](const zv_kernels* k, Operands& o, int y, int n) { k->cond_add_value(o.d.row(y), o.m.row(y), o.value, n); return uint64_t(0); }},
    {"cond_sub_value", [](const zv_kernels* k, Operands& o, int y, int n) { k->cond_sub_value(o.d.row(y), o.m.row(y), o.value, n); return uint64_t(0); }},
    {"cond_copy", [](const zv_kernels* k, Operands& o, int y, int n) { k->cond_copy(o.d.row(y), o.a.row(y), o.m.row(y), n); return uint64_t(0); }},
    {"cond_add", [](const zv_kernels* k, Operands& o, int y, int n) { k->cond_add(o.d.row(y), o.a.row(y), o.m.row(y), n); return uint64_t(0); }},
    {"cond_sub", [](const zv_kernels* k, Operands& o, int y, int n) { k->cond_sub(o.d.row(y), o.a.row(y), o.m.row(y), n); return uint64_t(0); }},
    {"thresh_below_value", [](const zv_kernels* k, Operands& o, int y, int n) { k->thresh_below_value(o.d.row(y), o.a.row(y), o.value, n); return uint64_t(0); }},
    {"thresh_below", [](const zv_kernels* k, Operands& o, int y, int n) { k->thresh_below(o.d.row(y), o.a.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"row_sum", [](const zv_kernels* k, Operands& o, int y, int n) { return k->row_sum(o.a.row(y), n); }},
    {"lut", [](const zv_kernels* k, Operands& o, int y, int n) { k->lut(o.d.row(y), o.a.row(y), o.table.data(), n); return uint64_t(0); }},
    {"lut in place", [](const zv_kernels* k, Operands& o, int y, int n) { k->lut(o.d.row(y), o.d.row(y), o.table.data(), n); return uint64_t(0); }},
    {"lut_linear", [](const zv_kernels* k, Operands& o, int y, int n) { k->lut_linear(o.d.row(y), o.a.row(y), o.value, o.table[0], n); return uint64_t(0); }},
    {"lut_linear in place", [](const zv_kernels* k, Operands& o, int y, int n) { k->lut_linear(o.d.row(y), o.d.row(y), o.table[0], o.value, n); return uint64_t(0); }},
    {"halve_row", [](const zv_kernels* k, Operands& o, int y, int n) { k->halve_row(o.d.row(y), o.a.row(y), o.b.row(y), n); return uint64_t(0); }},
    {"halve_row bottom border", [](const zv_kernels* k, Operands& o, int y, int n) { k->halve_row(o.d.row(y), o.a.row(y), o.a.row(y), n); return uint64_t(0); }},
};

// zv_kernels_for_path gives null for a path that cannot be used, so the list holds only usable
// tables and may be empty.
std::vector<const zv_kernels*> vector_paths() {
    std::vector<const zv_kernels*> out;
    for (int path : {ZV_PATH_SSE2, ZV_PATH_AVX2, ZV_PATH_NEON})
        if (const zv_kernels* k = zv_kernels_for_path(path)) out.push_back(k);
    return out;
}

Operands make_operands(int w, int h, std::mt19937& rng) {
    std::uniform_int_distribution<int> pad(0, 70), kind(0, 2), byte(0, 255);
    int k = kind(rng);
    // Each plane draws its own padding of 0 to 70 bytes, so the rows of the operands are aligned
    // differently from one another. Braced initialisers are evaluated left to right, which keeps
    // the order of the random draws fixed for a given seed. The mask plane always uses kind 1,
    // whatever the others got.
    Operands o{Plane(w, h, w + pad(rng), rng, k), Plane(w, h, w + pad(rng), rng, k),
               Plane(w, h, w + pad(rng), rng, k), Plane(w, h, w + pad(rng), rng, 1), uint8_t(byte(rng)), {}};
    for (int i = 0; i < 256; ++i) o.table.push_back(uint8_t(byte(rng)));
    return o;
}

TEST(Kernels, ReferenceTableIsComplete) {
    const zv_kernels* c = zv_kernels_for_path(ZV_PATH_C);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->path, ZV_PATH_C);
    std::vector<const zv_kernels*> tables = vector_paths();
    tables.push_back(c);
    for (const zv_kernels* k : tables) {
        // every entry filled: the table is a run of pointers after path and name
        const void* const* p = reinterpret_cast<const void* const*>(&k->sub_abs);
        // The walk assumes that sub_abs is the first kernel pointer, halve_row the last, and
        // nothing but pointers lies between. A kernel added outside that range is checked only
        // after these bounds are moved.
        const void* const* end = reinterpret_cast<const void* const*>(&k->halve_row) + 1;
        for (; p < end; ++p) EXPECT_NE(*p, nullptr) << k->name;
    }
}

TEST(Kernels, VectorPathsMatchReferenceBitForBit) {
    const zv_kernels* ref = zv_kernels_for_path(ZV_PATH_C);
    std::vector<const zv_kernels*> paths = vector_paths();
    if (paths.empty()) GTEST_SKIP() << "no vector path on this CPU";
    std::mt19937 rng(20240611);
    std::uniform_int_distribution<int> height(1, 5);
    for (const zv_kernels* k : paths) {
        for (const auto& c : kCases) {
            // Starting at 1 covers rows shorter than a vector, and running to 200 covers exact
            // multiples of 16, 32 and 64 as well as each possible leftover length after them.
            for (int width = 1; width <= 200; ++width) {
                int h = height(rng);
                Operands expect = make_operands(width, h, rng);
                // The copy is taken before any kernel runs. In-place and conditional kernels read
                // d, so both sides must start from identical bytes for their results to be
                // comparable.
                Operands got = expect;
                for (int y = 0; y < h; ++y) {
                    uint64_t se = c.call(ref, expect, y, width);
                    uint64_t sg = c.call(k, got, y, width);
                    // Only row_sum returns a real value, and it writes no pixels, so this is the
                    // check that covers it.
                    ASSERT_EQ(sg, se) << k->name << " " << c.name << " width " << width;
                }
                ASSERT_EQ(got.d.pixels(), expect.d.pixels()) << k->name << " " << c.name << " width " << width;
                // Equal pixels are not enough: a kernel that rounds its last store up to a full
                // vector would write correct pixels and still destroy the bytes behind them.
                ASSERT_TRUE(got.d.guards_intact()) << k->name << " " << c.name << " width " << width;
                // sources are never written
                ASSERT_EQ(got.a.bytes, expect.a.bytes) << k->name << " " << c.name;
                ASSERT_EQ(got.b.bytes, expect.b.bytes) << k->name << " " << c.name;
                ASSERT_EQ(got.m.bytes, expect.m.bytes) << k->name << " " << c.name;
            }
        }
    }
}

// lut_linear for every (low, high) pair, so for every index i and span d
// in both directions: the reference against the ramp's definition, every
// vector path against the reference. The row holds each index once, then a
// tail shorter than a vector; the source ends at its last pixel.
TEST(Kernels, LinearLutMatchesTheRampForEveryPair) {
    const zv_kernels* ref = zv_kernels_for_path(ZV_PATH_C);
    std::vector<const zv_kernels*> paths = vector_paths();
    std::mt19937 rng(1957);
    // 285 pixels are 8 vectors of 32 plus 29, or 17 vectors of 16 plus 13, so either width leaves
    // a tail to handle.
    const int n = 256 + 29;
    std::vector<uint8_t> src(n);
    for (int i = 0; i < n; ++i) src[i] = uint8_t(i < 256 ? i : rng());
    std::vector<uint8_t> want(n), got(size_t(kLead) + n + kLead);
    for (int low = 0; low < 256; ++low)
        for (int high = 0; high < 256; ++high) {
            for (int i = 0; i < n; ++i) {
                // The division truncates, and index 255 gives the full span, so the ramp reaches
                // high exactly. From 10 to 50, index 64 gives 64 * 40 / 255 = 10 and hence 20. A
                // falling ramp subtracts the same step, 50 to 10 giving 40.
                const int step = src[i] * std::abs(high - low) / 255;
                want[i] = uint8_t(high >= low ? low + step : low - step);
            }
            std::vector<uint8_t> out(n);
            ref->lut_linear(out.data(), src.data(), uint8_t(low), uint8_t(high), n);
            ASSERT_EQ(out, want) << "reference, low " << low << " high " << high;
            for (const zv_kernels* k : paths) {
                // Refilling everything, pixels included, keeps a result left over from the
                // previous pair from passing for a new one and restores the guards on both sides.
                std::fill(got.begin(), got.end(), kGuard);
                k->lut_linear(got.data() + kLead, src.data(), uint8_t(low), uint8_t(high), n);
                ASSERT_TRUE(std::equal(want.begin(), want.end(), got.begin() + kLead))
                    << k->name << " low " << low << " high " << high;
                ASSERT_TRUE(std::all_of(got.begin(), got.begin() + kLead, [](uint8_t b) { return b == kGuard; }) &&
                            std::all_of(got.end() - kLead, got.end(), [](uint8_t b) { return b == kGuard; }))
                    << k->name << " low " << low << " high " << high;
            }
        }
}

// The reference itself, on a few hand-checked rows.
TEST(Kernels, ReferenceSemantics) {
    const zv_kernels* c = zv_kernels_for_path(ZV_PATH_C);
    uint8_t a[5] = {0, 10, 200, 255, 7}, b[5] = {255, 3, 100, 255, 9}, d[5];
    // The difference is taken without wrapping: 0 and 255 give 255, 7 and 9 give 2.
    c->sub_abs(d, a, b, 5);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 5), (std::vector<uint8_t>{255, 7, 100, 0, 2}));
    // 200 + 100 = 300 is clamped to 255, while 7 + 9 = 16 passes unchanged.
    c->add_sat(d, a, b, 5);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 5), (std::vector<uint8_t>{255, 13, 255, 255, 16}));
    c->sub_sat(d, a, b, 5);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 5), (std::vector<uint8_t>{0, 7, 100, 0, 0}));
    // The comparison is strict: 7 below 9 gives 255, but the equal pair 255 and 255 gives 0.
    c->thresh_below(d, a, b, 5);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 5), (std::vector<uint8_t>{255, 0, 0, 0, 255}));
    // 0 + 10 + 200 + 255 + 7 = 472, more than a byte can hold, so the sum must be widened.
    EXPECT_EQ(c->row_sum(a, 5), 472u);
    // frame 50 against sample 0 40 60 100 55: centre, left and right neighbours
    uint8_t f[5] = {50, 50, 50, 50, 50}, s[5] = {0, 40, 61, 100, 55};
    // The differences from 50 are 50, 10, 11, 50 and 5. Each output is the smallest among its own
    // position and the neighbours that exist: position 3 takes min(11, 50, 5) = 5, position 0 only
    // min(50, 10) = 10.
    c->min_abs3(d, f, s, 5, 1);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 5), (std::vector<uint8_t>{10, 10, 10, 5, 5}));
    uint8_t prev[5] = {3, 20, 20, 20, 0};
    // With the last argument 0 the previous content takes part: 3 and 0 are already smaller and
    // stay, while the 20s drop to 10, 10 and 5.
    c->min_abs3(prev, f, s, 5, 0);
    EXPECT_EQ(std::vector<uint8_t>(prev, prev + 5), (std::vector<uint8_t>{3, 10, 10, 5, 0}));
    // The initial 9 is smaller than the expected 50, so the call passes only if the old content is
    // ignored when a new minimum starts.
    uint8_t one = 9;
    c->min_abs3(&one, f, s, 1, 1);  // a single pixel sees only itself
    EXPECT_EQ(one, 50);
    // the default threshold ramp 10..50, and falling from 50 to 10
    uint8_t idx[5] = {0, 7, 64, 254, 255};
    // Index 254 gives 254 * 40 / 255 = 39 after truncation, so 49; only index 255 reaches 50.
    c->lut_linear(d, idx, 10, 50, 5);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 5), (std::vector<uint8_t>{10, 11, 20, 49, 50}));
    c->lut_linear(d, idx, 50, 10, 5);
    EXPECT_EQ(std::vector<uint8_t>(d, d + 5), (std::vector<uint8_t>{50, 49, 40, 11, 10}));
}

// Image operations run on every path, on owned (padded, whole-buffer runs)
// and wrapped (exact width) images, must give the same images.
TEST(Kernels, ImageOperationsAgreeAcrossPaths) {
    std::vector<int> paths = {ZV_PATH_C};
    for (int p : {ZV_PATH_SSE2, ZV_PATH_AVX2, ZV_PATH_NEON})
        if (zv_kernels_path_available(p)) paths.push_back(p);
    std::mt19937 rng(99);
    // 77 * 257 = 19789 is 0x4D4D, the byte 77 repeated in both halves of a 16-bit value.
    const int32_t value = 77 * 257;
    auto run_all = [&](zv_image* a, zv_image* b, zv_image* m) {
        std::vector<std::vector<uint8_t>> out;
        // Each operation returns a new image owned by the caller; its pixels are saved first and
        // the image is then deleted.
        auto keep = [&](zv_image* im) {
            out.push_back(kxtest::pixels_of(im));
            zv_image_delete(im);
        };
        keep(zv_logic_double(a, b, 0, 0, ZV_LOGIC_NOR));
        keep(zv_logic_double(a, b, 0, 0, ZV_LOGIC_ANDNOT));
        keep(zv_pixop_double(a, b, 0, 0, ZV_PIX_ADD, nullptr));
        keep(zv_pixop_double(a, b, 0, 0, ZV_PIX_SUB, nullptr));
        keep(zv_thresh(a, 0, ZV_CMP_BELOW, &value));
        // The per-pixel form receives the address of the image handle, where the plain threshold
        // above receives the address of a number.
        keep(zv_thresh_pixel(a, 0, ZV_CMP_BELOW, &b));
        // The following steps modify their first image, so they work on a copy and leave a intact
        // for the next path. Each step takes the previous result as input, so the order matters
        // and one saved image covers all four.
        kxtest::Image c(zv_image_copy(a, ZV_COPY_DATA, nullptr));
        zv_cond_double(c.get(), b, m, 0, ZV_PIX_ADD, nullptr);
        zv_cond_single(c.get(), m, 0, ZV_PIX_SUB, &value);
        zv_pixop_single(c.get(), 0, ZV_PIX_ADD, &value);
        zv_logic_single(c.get(), 0, ZV_LOGIC_NOT);
        out.push_back(kxtest::pixels_of(c.get()));
        // The mean is split into its low byte and the byte above it so that it fits the same list
        // of byte vectors.
        out.push_back({uint8_t(zv_stat_single(a, 0, ZV_STAT_MEAN) & 255), uint8_t(zv_stat_single(a, 0, ZV_STAT_MEAN) >> 8)});
        return out;
    };
    for (int width : {1, 3, 31, 32, 33, 63, 64, 65, 127, 199, 200, 333}) {
        int h = 1 + width % 7;
        kxtest::Image a = kxtest::make_random(width, h, ZV_FORMAT_U8, rng);
        kxtest::Image b = kxtest::make_random(width, h, ZV_FORMAT_U8, rng);
        kxtest::Image m = kxtest::make_random(width, h, ZV_FORMAT_BINARY, rng);
        // wrapped twins with odd strides, ending at the last pixel
        std::vector<std::vector<uint8_t>> mem;
        // Declared after the memory, so the wrapping handles are destroyed before the buffers they
        // point into.
        std::vector<kxtest::Image> wrapped;
        for (zv_image* src : {a.get(), b.get(), m.get()}) {
            // The strides are width + 1, + 2 and + 3 for the three images, so at width 33 they are
            // 34, 35 and 36, and no two operands share a row step.
            int stride = width + 1 + int(mem.size());
            std::vector<uint8_t> buf(size_t(stride) * (h - 1) + width);
            std::vector<uint8_t> px = kxtest::pixels_of(src);
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < width; ++x) buf[size_t(y) * stride + x] = px[size_t(y) * width + x];
            mem.push_back(std::move(buf));
            // The wrapped pointer is taken after the buffer has moved into mem. Later growth of
            // mem moves the inner vectors but not their heap storage, so the pointer stays valid.
            wrapped.emplace_back(zv_image_wrap(mem.back().data(), stride, zv_image_get_format(src), width, h));
        }
        // The expected images come from the C path on owned images; the wrapped twins are held to
        // the same result, so padding must not influence any pixel or the mean.
        ASSERT_EQ(zv_kernels_set_path(ZV_PATH_C), 0);
        auto expect = run_all(a.get(), b.get(), m.get());
        for (int p : paths) {
            ASSERT_EQ(zv_kernels_set_path(p), 0);
            EXPECT_EQ(zv_kernels_get_path(), p);
            EXPECT_EQ(run_all(a.get(), b.get(), m.get()), expect) << "path " << p << " width " << width;
            EXPECT_EQ(run_all(wrapped[0].get(), wrapped[1].get(), wrapped[2].get()), expect)
                << "wrapped, path " << p << " width " << width;
        }
    }
    // Without this, later tests would run on the last path tried here instead of the automatic
    // choice.
    EXPECT_EQ(zv_kernels_set_path(ZV_PATH_AUTO), 0);
}

TEST(Kernels, PathSelection) {
    EXPECT_TRUE(zv_kernels_path_available(ZV_PATH_AUTO));
    EXPECT_TRUE(zv_kernels_path_available(ZV_PATH_C));
    EXPECT_FALSE(zv_kernels_path_available(99));
    kxtest::ReportRecorder rec;
    // An unknown path is refused with -1 and one report, unlike the plain availability query,
    // which just answers false.
    EXPECT_EQ(zv_kernels_set_path(99), -1);
    EXPECT_EQ(rec.messages(), std::vector<std::string>{"Kernel path 99 not available"});
    ASSERT_EQ(zv_kernels_set_path(ZV_PATH_AUTO), 0);
    int best = zv_kernels_get_path();
    EXPECT_TRUE(zv_kernels_path_available(best));
    // Only the first usable path in this order is checked: with both AVX2 and SSE2 present, the
    // automatic choice must be at least AVX2. The comparison relies on the numeric order of the
    // path constants.
    for (int p : {ZV_PATH_AVX2, ZV_PATH_SSE2, ZV_PATH_NEON})
        if (zv_kernels_path_available(p)) {
            EXPECT_GE(best, p == ZV_PATH_NEON ? ZV_PATH_NEON : p);
            break;
        }
    // The pointers themselves are compared, so the active table must be the very object that a
    // lookup by path number returns.
    EXPECT_EQ(zv_kernels_get(), zv_kernels_for_path(best));
}

}  // namespace
