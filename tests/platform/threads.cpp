// Concurrency: one image copied and read by several threads at once, distinct
// images worked on in parallel, and the kernel path switched meanwhile.
#include <gtest/gtest.h>

#include <korvix/zv_image.h>

#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

TEST(Threads, ConcurrentCopiesOfOneImage) {
    std::mt19937 rng(4);
    kxtest::Image src = kxtest::make_random(321, 47, ZV_FORMAT_U8, rng);
    zv_image_set_time(src.get(), 123456);
    const std::vector<uint8_t> expect = kxtest::pixels_of(src.get());
    const zv_image* shared = src.get();
    // The workers report failures through this counter, and the expectations run on the main
    // thread once the joins are done.
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            const int32_t v = 100 * 257;
            for (int i = 0; i < 50; ++i) {
                // Odd threads copy with ZV_COPY_PYRAMID and even ones with ZV_COPY_DATA, so both
                // modes read the same source at once.
                kxtest::Image c(zv_image_copy(shared, t % 2 ? ZV_COPY_PYRAMID : ZV_COPY_DATA, nullptr));
                if (!c || zv_image_get_time(c.get()) != 123456 || kxtest::pixels_of(c.get()) != expect) bad++;
                // the shared image as a source operand
                kxtest::Image m(zv_thresh(shared, 0, ZV_CMP_BELOW, &v));
                // c holds the same pixels as shared, so their difference, and with it the mean,
                // must be exactly 0.
                kxtest::Image s(zv_pixop_double(c.get(), shared, 0, 0, ZV_PIX_SUB, nullptr));
                if (!m || !s || zv_stat_single(s.get(), 0, ZV_STAT_MEAN) != 0) bad++;
                if (zv_stat_single(shared, 0, ZV_STAT_MEAN) < 0) bad++;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(kxtest::pixels_of(src.get()), expect);
}

TEST(Threads, DistinctImagesWhileThePathChanges) {
    // The switcher indexes with i % paths.size(), so at least one path has to be available.
    std::vector<int> paths;
    for (int p : {ZV_PATH_C, ZV_PATH_SSE2, ZV_PATH_AVX2, ZV_PATH_NEON})
        if (zv_kernels_path_available(p)) paths.push_back(p);
    std::atomic<bool> stop{false};
    std::thread switcher([&] {
        for (size_t i = 0; !stop.load(); ++i) zv_kernels_set_path(paths[i % paths.size()]);
    });
    std::atomic<int> bad{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t)
        workers.emplace_back([&, t] {
            std::mt19937 rng{static_cast<uint32_t>(t)};
            for (int i = 0; i < 100; ++i) {
                int w = 1 + int(rng() % 150), h = 1 + int(rng() % 20);
                kxtest::Image a = kxtest::make_random(w, h, ZV_FORMAT_U8, rng);
                kxtest::Image b = kxtest::make_random(w, h, ZV_FORMAT_U8, rng);
                // Both operands are saved before the add, because the sum overwrites a.
                std::vector<uint8_t> pa = kxtest::pixels_of(a.get()), pb = kxtest::pixels_of(b.get());
                zv_pixop_double(a.get(), b.get(), 0, 1, ZV_PIX_ADD, nullptr);
                std::vector<uint8_t> got = kxtest::pixels_of(a.get());
                // The sum saturates: 200 + 100 gives 255, while 100 + 50 gives 150. The bytes are
                // promoted to int, so the expected sum cannot wrap.
                for (size_t k = 0; k < got.size(); ++k)
                    if (got[k] != (pa[k] + pb[k] > 255 ? 255 : pa[k] + pb[k])) bad++;
            }
        });
    for (auto& t : workers) t.join();
    // The workers are joined first so that the path keeps changing during their whole run. The
    // flag must be set before joining the switcher, whose loop would otherwise not end.
    stop.store(true);
    switcher.join();
    zv_kernels_set_path(ZV_PATH_AUTO);
    EXPECT_EQ(bad.load(), 0);
}

}  // namespace
