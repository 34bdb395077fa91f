// The buffer pool: reuse by byte size, limits, trim, the on/off switch, and
// its use by image creation.
#include <gtest/gtest.h>

#include <korvix/zv_image.h>

#include <cstdint>
#include <thread>
#include <vector>

#include "image_internal.h"
#include "test_support.h"

namespace {

class Pool : public ::testing::Test {
protected:
    void SetUp() override {
        zv_pool_set_enabled(1);
        zv_pool_set_limits(64, size_t(256) << 20);
        zv_pool_trim();
        zv_pool_get_stats(&start_);
    }
    void TearDown() override {
        zv_pool_set_enabled(1);
        zv_pool_set_limits(64, size_t(256) << 20);
        zv_pool_trim();
    }
    zv_pool_stats delta() const {
        zv_pool_stats now;
        zv_pool_get_stats(&now);
        now.system_allocations -= start_.system_allocations;
        now.reuses -= start_.reuses;
        return now;
    }
    zv_pool_stats start_{};
};

TEST_F(Pool, ReusesBuffersOfTheSameByteSize) {
    uint8_t* a = zv_pool_acquire(1000);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 64, 0u);
    a[999] = 1;
    zv_pool_release(a, 1000);
    EXPECT_EQ(delta().kept_buffers, 1u);
    EXPECT_EQ(delta().kept_bytes, 1024u);
    uint8_t* other = zv_pool_acquire(5000);  // another size: from the system
    EXPECT_NE(other, a);
    uint8_t* again = zv_pool_acquire(1000);
    EXPECT_EQ(again, a);
    zv_pool_stats s = delta();
    EXPECT_EQ(s.system_allocations, 2u);
    EXPECT_EQ(s.reuses, 1u);
    EXPECT_EQ(s.kept_buffers, 0u);
    zv_pool_release(again, 1000);
    zv_pool_release(other, 5000);
    zv_pool_release(nullptr, 64);
    EXPECT_EQ(delta().kept_buffers, 2u);
    zv_pool_trim();
    EXPECT_EQ(delta().kept_buffers, 0u);
    EXPECT_EQ(delta().kept_bytes, 0u);
}

TEST_F(Pool, ImagesOfOneSizeShareBuffers) {
    kxtest::Image a(zv_image_create(nullptr, 7, ZV_FORMAT_U8, 768, 576, nullptr));
    const uint8_t* first = a->buffer;
    a.reset();
    kxtest::Image b(zv_image_create(nullptr, 7, ZV_FORMAT_BINARY, 768, 576, nullptr));
    EXPECT_EQ(b->buffer, first);
    kxtest::Image c(zv_image_copy(b.get(), ZV_COPY_DATA, nullptr));
    EXPECT_NE(c->buffer, first);
    EXPECT_EQ(delta().system_allocations, 2u);
    EXPECT_EQ(delta().reuses, 1u);
}

TEST_F(Pool, LimitsBoundCountAndBytes) {
    struct Case {
        size_t max_buffers, max_bytes;
        size_t expect_kept;
    } cases[] = {{3, 1 << 20, 3}, {10, 4096, 4}, {0, 1 << 20, 0}, {10, 0, 0}, {10, 1023, 0}};
    for (const auto& c : cases) {
        zv_pool_trim();
        zv_pool_set_limits(c.max_buffers, c.max_bytes);
        std::vector<uint8_t*> buffers;
        for (int i = 0; i < 6; ++i) buffers.push_back(zv_pool_acquire(1024));
        for (uint8_t* b : buffers) zv_pool_release(b, 1024);
        zv_pool_stats s = delta();
        EXPECT_EQ(s.kept_buffers, c.expect_kept) << c.max_buffers << " " << c.max_bytes;
        EXPECT_EQ(s.kept_bytes, c.expect_kept * 1024);
    }
    // Lowering the limits gives back what no longer fits.
    zv_pool_set_limits(10, 1 << 20);
    std::vector<uint8_t*> buffers;
    for (int i = 0; i < 6; ++i) buffers.push_back(zv_pool_acquire(1024));
    for (uint8_t* b : buffers) zv_pool_release(b, 1024);
    EXPECT_EQ(delta().kept_buffers, 6u);
    zv_pool_set_limits(2, 1 << 20);
    EXPECT_EQ(delta().kept_buffers, 2u);
    zv_pool_set_limits(10, 1024);
    EXPECT_EQ(delta().kept_buffers, 1u);
}

TEST_F(Pool, DisabledPoolKeepsNothing) {
    uint8_t* a = zv_pool_acquire(64);
    zv_pool_release(a, 64);
    EXPECT_EQ(delta().kept_buffers, 1u);
    zv_pool_set_enabled(0);
    EXPECT_EQ(delta().kept_buffers, 0u);
    for (int i = 0; i < 3; ++i) {
        kxtest::Image im(zv_image_create(nullptr, 7, ZV_FORMAT_U8, 100, 100, nullptr));
        ASSERT_TRUE(im);
    }
    zv_pool_stats s = delta();
    EXPECT_EQ(s.kept_buffers, 0u);
    EXPECT_EQ(s.reuses, 0u);
    EXPECT_EQ(s.system_allocations, 4u);
}

TEST_F(Pool, StatsRefuseNull) {
    kxtest::ReportRecorder rec;
    zv_pool_get_stats(nullptr);
    EXPECT_EQ(rec.trace(), std::vector<std::string>{"zv_pool_get_stats: Invalid param"});
}

// Many threads taking and giving back buffers: counts must balance.
TEST_F(Pool, ConcurrentUseBalances) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                size_t size = 64 * size_t(1 + (i + t) % 3);
                uint8_t* b = zv_pool_acquire(size);
                b[0] = uint8_t(i);
                b[size - 1] = uint8_t(t);
                zv_pool_release(b, size);
            }
        });
    for (auto& t : threads) t.join();
    zv_pool_stats s = delta();
    EXPECT_EQ(s.system_allocations + s.reuses, 2000u);
    EXPECT_LE(s.kept_buffers, 12u);
    EXPECT_EQ(s.kept_buffers, s.system_allocations);
}

}  // namespace
