// The 3x3 neighbourhood row kernel behind the model's neighbourhood
// difference, on every kernel path, against a bounds-tested reference.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "kernels/kernels.h"
#include "test_support.h"

namespace {

std::vector<uint8_t> reference(const std::vector<uint8_t>& f, const std::vector<uint8_t>& a,
                               const std::vector<uint8_t>& s, const std::vector<uint8_t>& b) {
    const int n = static_cast<int>(f.size());
    std::vector<uint8_t> d(f.size());
    for (int x = 0; x < n; ++x) {
        int best = 32767;
        for (const std::vector<uint8_t>* r : {&a, &s, &b})
            for (int sx = x - 1; sx <= x + 1; ++sx)
                if (sx >= 0 && sx < n) best = std::min(best, std::abs(f[x] - (*r)[sx]));
        d[x] = static_cast<uint8_t>(best);
    }
    return d;
}

std::vector<const zv_kernels*> tables() {
    std::vector<const zv_kernels*> out;
    for (int path : {ZV_PATH_C, ZV_PATH_SSE2, ZV_PATH_AVX2, ZV_PATH_NEON})
        if (const zv_kernels* k = zv_kernels_for_path(path)) out.push_back(k);
    return out;
}

// Every row length up to past two 32-lane blocks, each row in a buffer of
// exactly n bytes so that a read beyond the row leaves the allocation.
TEST(KxModelNeighborKernel, MatchesReferenceForEveryLength) {
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> byte(0, 255);
    for (const zv_kernels* k : tables()) {
        SCOPED_TRACE(k->name);
        ASSERT_NE(k->min_abs9, nullptr);
        for (int n = 0; n <= 100; ++n) {
            for (int border = 0; border < 3; ++border) {  // 0 inside, 1 top, 2 bottom
                SCOPED_TRACE(testing::Message() << "n " << n << " border " << border);
                auto row = [&] {
                    std::vector<uint8_t> r(n);
                    for (auto& v : r) v = static_cast<uint8_t>(byte(rng));
                    return r;
                };
                std::vector<uint8_t> f = row(), a = row(), s = row(), b = row();
                if (border == 1) a = s;
                if (border == 2) b = s;
                std::vector<uint8_t> d(n, 0x5A);
                k->min_abs9(d.data(), f.data(), border == 1 ? s.data() : a.data(), s.data(),
                            border == 2 ? s.data() : b.data(), n);
                ASSERT_EQ(d, reference(f, a, s, b));
            }
        }
    }
}

}  // namespace
