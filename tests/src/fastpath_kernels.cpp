// The fused row kernels of every table this machine runs, against a plain
// per-pixel statement of what each must compute, on random rows of every
// width from 1 to 200 (and a few wider), with guard bytes after every row so
// that a write past the row shows.
#include <gtest/gtest.h>

#include <korvix/zv_image.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "kernels/fused.h"

namespace {

constexpr int kGuard = 64;
constexpr uint8_t kGuardByte = 0xa5;

std::vector<const kx_fused_kernels*> tables() {
    std::vector<const kx_fused_kernels*> out = {&kx_fused_kernels_portable};
#if defined(__x86_64__)
    if (zv_kernels_path_available(ZV_PATH_AVX2)) out.push_back(&kx_fused_kernels_avx2);
    if (kx_fused_avx512_available()) out.push_back(&kx_fused_kernels_avx512);
#endif
    return out;
}

std::vector<int> widths() {
    std::vector<int> out;
    for (int w = 1; w <= 200; ++w) out.push_back(w);
    for (int w : {255, 256, 257, 511, 768, 1000}) out.push_back(w);
    return out;
}

// A row of n pixels followed by guard bytes, filled at random.
struct Row {
    Row(int n, std::mt19937& rng, int lo = 0, int hi = 255) : bytes(static_cast<size_t>(n) + kGuard, kGuardByte) {
        std::uniform_int_distribution<int> v(lo, hi);
        for (int x = 0; x < n; ++x) bytes[static_cast<size_t>(x)] = static_cast<uint8_t>(v(rng));
    }
    uint8_t* data() { return bytes.data(); }
    std::vector<uint8_t> bytes;
};

// An output row of n pixels starting at a 64-byte boundary (aligned) or one
// byte past it, followed by guard bytes: streamed stores need the first.
struct OutRow {
    OutRow(int n_, bool aligned, std::mt19937& rng) : n(n_), storage(static_cast<size_t>(n_) + 128 + kGuard, kGuardByte) {
        const uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
        p = storage.data() + ((64 - base % 64) % 64) + (aligned ? 0 : 1);
        for (int x = 0; x < n; ++x) p[x] = static_cast<uint8_t>(rng());
    }
    bool guards_intact() const {
        for (const uint8_t* q = p + n; q < p + n + kGuard; ++q)
            if (*q != kGuardByte) return false;
        return true;
    }
    int n;
    std::vector<uint8_t> storage;
    uint8_t* p;
};

bool guards_intact(const std::vector<uint8_t>& bytes, size_t from) {
    for (size_t i = from; i < bytes.size(); ++i)
        if (bytes[i] != kGuardByte) return false;
    return true;
}

int absdiff(int a, int b) { return a > b ? a - b : b - a; }

// Smallest |f[x] - r[x']| over the rows and the columns x - 1 .. x + 1 within the row.
int neighbourhood(int f, const std::vector<const uint8_t*>& rows, int x, int n) {
    int best = 256;
    for (const uint8_t* r : rows)
        for (int c = std::max(0, x - 1); c <= std::min(n - 1, x + 1); ++c) best = std::min(best, absdiff(f, r[c]));
    return best;
}

struct MatchCase {
    int count;
    bool binary, neighbor;
    int similar_below;
    bool keep_some;  // some samples keep their masks (no bits written)
    int foreground = -1;  // min_matches of the foreground form; -1: the matches themselves
    int lead = -1;        // only the first lead samples have bits; -1: as keep_some says
};

TEST(FastPathKernels, MatchRowIsThePerPixelStatement) {
    std::mt19937 rng(11);
    const std::vector<MatchCase> cases = {
        {1, true, false, 10, false},  {7, true, false, 10, false}, {7, false, false, 10, false},
        {7, true, false, 10, true},   {7, true, true, 10, false},  {7, false, true, 10, true},
        {3, false, false, 0, false},  {2, true, false, 1, false},  {5, true, false, 128, true},
        {5, false, false, 129, false}, {4, true, true, 256, true}, {9, false, true, 200, false},
        {8, false, false, 10, false}, {6, true, false, 10, false}, {32, false, false, 10, true},
        {32, true, true, 10, false},
        // Both models of a subtractor at once, as the foreground: the samples
        // of the model due for an update (with bits) first, then the other's.
        {14, false, false, 10, false, 1, 7},  {14, false, false, 10, false, 2, 7},
        {14, false, false, 10, false, 1, 0},  {14, false, false, 10, false, 14, 14},
        {14, false, false, 10, false, 0, 7},  {14, false, false, 200, false, 3, 7},
        {14, false, false, 256, false, 1, 7}, {14, false, false, 10, true, 5, -1},
        {14, false, true, 10, false, 1, 7},   {14, false, true, 10, false, 4, 0},
        {2, false, false, 10, false, 1, 1},   {2, false, false, 10, false, 2, 0},
        {9, false, false, 129, false, 6, 4},  {64, false, false, 10, false, 1, 32},
        {64, false, false, 10, false, 40, 0}, {64, false, true, 10, false, 1, 32},
    };
    for (const kx_fused_kernels* k : tables()) {
        for (const MatchCase& c : cases) {
            for (int n : widths()) {
                SCOPED_TRACE(testing::Message() << k->name << " count " << c.count << " binary " << c.binary
                                                << " neighbor " << c.neighbor << " below " << c.similar_below
                                                << " foreground " << c.foreground << " lead " << c.lead
                                                << " width " << n);
                Row frame(n, rng), thresh(n, rng, 0, 60), difference(n, rng);
                // Streamed stores where the rows allow them, now and then.
                const bool stream = n % 3 == 0, aligned = n % 2 == 0, copy = n % 4 < 2;
                OutRow matches(n, aligned, rng), thresh_copy(n, !aligned, rng);
                std::vector<Row> centre, above, below;
                const int bit_bytes = (n + 7) / 8;
                std::vector<std::vector<uint8_t>> bits;
                kx_fused_match_row row = {};
                for (int i = 0; i < c.count; ++i) {
                    // Samples near the frame, so that matches and similar pixels are mixed.
                    centre.emplace_back(n, rng);
                    above.emplace_back(n, rng);
                    below.emplace_back(n, rng);
                    for (int x = 0; x < n; ++x)
                        if (rng() % 2) centre.back().bytes[static_cast<size_t>(x)] =
                                static_cast<uint8_t>(std::clamp(frame.bytes[static_cast<size_t>(x)] + int(rng() % 41) - 20, 0, 255));
                    bits.emplace_back(static_cast<size_t>(bit_bytes) + kGuard, kGuardByte);
                    row.centre[i] = centre.back().data();
                    row.above[i] = above.back().data();
                    row.below[i] = below.back().data();
                    const bool with_bits = c.lead >= 0 ? i < c.lead : !(c.keep_some && i % 3 == 1);
                    row.bits[i] = with_bits ? bits.back().data() : nullptr;
                }
                row.frame = frame.data();
                row.thresh = thresh.data();
                row.matches = matches.p;
                row.thresh_copy = copy ? thresh_copy.p : nullptr;
                row.stream = stream;
                row.difference = c.count % 2 ? difference.data() : nullptr;
                row.count = c.count;
                row.width = n;
                row.binary = c.binary;
                row.neighbor = c.neighbor;
                row.similar_below = c.similar_below;
                row.prefetch = c.count % 2 ? 768 : 0;  // a hint only: the results are the same
                row.foreground = c.foreground >= 0;
                row.min_matches = c.foreground >= 0 ? c.foreground : 0;
                const std::vector<uint8_t> difference_before = difference.bytes;
                k->match_row(&row);
                k->finish();

                for (int x = 0; x < n; ++x) {
                    const int f = frame.bytes[static_cast<size_t>(x)], t = thresh.bytes[static_cast<size_t>(x)];
                    int matched = 0, d = 0;
                    for (int i = 0; i < c.count; ++i) {
                        d = c.neighbor ? neighbourhood(f, {above[i].data(), centre[i].data(), below[i].data()}, x, n)
                                       : absdiff(f, centre[i].bytes[static_cast<size_t>(x)]);
                        matched += d < t;
                        if (row.bits[i]) {
                            const bool bit = (bits[i][static_cast<size_t>(x >> 3)] >> (x & 7)) & 1;
                            ASSERT_EQ(bit, d < c.similar_below) << "sample " << i << " x " << x;
                        }
                    }
                    const int expected = c.foreground >= 0 ? (matched < c.foreground ? 255 : 0)
                                         : c.binary         ? (matched ? 255 : 0)
                                                            : matched;
                    ASSERT_EQ(matches.p[x], expected) << x;
                    if (copy) {
                        ASSERT_EQ(thresh_copy.p[x], t) << x;
                    }
                    if (row.difference) {
                        ASSERT_EQ(difference.bytes[static_cast<size_t>(x)], d) << x;
                    }
                }
                EXPECT_TRUE(matches.guards_intact());
                EXPECT_TRUE(thresh_copy.guards_intact());
                if (row.difference) {
                    EXPECT_TRUE(guards_intact(difference.bytes, static_cast<size_t>(n)));
                } else {
                    EXPECT_EQ(difference.bytes, difference_before);
                }
                for (int i = 0; i < c.count; ++i) {
                    const size_t written = row.bits[i] ? static_cast<size_t>(bit_bytes) : 0;
                    EXPECT_TRUE(guards_intact(bits[i], written)) << i;
                }
                if (testing::Test::HasFatalFailure()) return;
            }
        }
    }
}

// The similarity update from bit masks and from byte masks: the pixel goes to
// the first sample of the order whose mask is set, else to the last, unless
// its exclusion byte closes it (any byte value but 255 leaves it open).
TEST(FastPathKernels, BlendRowsAreThePerPixelStatement) {
    std::mt19937 rng(12);
    for (const kx_fused_kernels* k : tables()) {
        for (int count : {1, 2, 7, 32}) {
            for (int n : widths()) {
                SCOPED_TRACE(testing::Message() << k->name << " count " << count << " width " << n);
                Row frame(n, rng), exclusion(n, rng);
                // Mostly open, some closed, some odd bytes.
                for (int x = 0; x < n; ++x) {
                    const unsigned r = rng() % 8;
                    exclusion.bytes[static_cast<size_t>(x)] = r < 5 ? 0 : r < 7 ? 255 : static_cast<uint8_t>(rng());
                }
                // Whole open blocks too, where one sample takes all 32 pixels.
                if (n >= 64) std::fill(exclusion.bytes.begin() + 32, exclusion.bytes.begin() + 64, 0);
                const int bit_bytes = (n + 7) / 8;
                std::vector<Row> samples_bits, samples_bytes, masks;
                std::vector<std::vector<uint8_t>> bits;
                kx_fused_blend_bits_row bits_row = {};
                kx_fused_blend_row bytes_row = {};
                for (int j = 0; j < count; ++j) {
                    samples_bits.emplace_back(n, rng);
                    masks.emplace_back(n, rng);
                    bits.emplace_back(static_cast<size_t>(bit_bytes) + kGuard, kGuardByte);
                    // Sample 0 similar nearly everywhere, the others now and then.
                    for (int x = 0; x < n; ++x) {
                        const bool set = j == 0 ? rng() % 16 != 0 : rng() % 4 == 0;
                        masks.back().bytes[static_cast<size_t>(x)] = set ? 255 : 0;
                        uint8_t& b = bits.back()[static_cast<size_t>(x >> 3)];
                        b = static_cast<uint8_t>(set ? b | (1 << (x & 7)) : b & ~(1 << (x & 7)));
                    }
                    samples_bytes.push_back(samples_bits.back());
                    bits_row.samples[j] = samples_bits.back().data();
                    bits_row.bits[j] = bits.back().data();
                    bytes_row.samples[j] = samples_bytes.back().data();
                    bytes_row.masks[j] = masks.back().data();
                }
                if (n >= 64)
                    for (int x = 32; x < 64; ++x) {
                        bits[0][static_cast<size_t>(x >> 3)] |= static_cast<uint8_t>(1 << (x & 7));
                        masks[0].bytes[static_cast<size_t>(x)] = 255;
                    }
                std::vector<Row> expected = samples_bits;
                for (int x = 0; x < n; ++x) {
                    if (exclusion.bytes[static_cast<size_t>(x)] == 255) continue;
                    int j = 0;
                    while (j + 1 < count && masks[j].bytes[static_cast<size_t>(x)] == 0) ++j;
                    expected[static_cast<size_t>(j)].bytes[static_cast<size_t>(x)] = frame.bytes[static_cast<size_t>(x)];
                }
                bits_row.frame = bytes_row.frame = frame.data();
                bits_row.exclusion = bytes_row.exclusion = exclusion.data();
                bits_row.count = bytes_row.count = count;
                bits_row.width = bytes_row.width = n;
                k->blend_bits_row(&bits_row);
                k->blend_row(&bytes_row);
                for (int j = 0; j < count; ++j) {
                    ASSERT_EQ(samples_bits[static_cast<size_t>(j)].bytes, expected[static_cast<size_t>(j)].bytes) << "bits, sample " << j;
                    ASSERT_EQ(samples_bytes[static_cast<size_t>(j)].bytes, expected[static_cast<size_t>(j)].bytes) << "bytes, sample " << j;
                }
            }
        }
    }
}

}  // namespace
