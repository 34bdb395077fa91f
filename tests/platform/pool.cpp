// The buffer pool: reuse by byte size, limits, trim, the on/off switch, and
// its use by image creation.
#include <gtest/gtest.h>

#include <korvix/zv_image.h>

#include <cstdint>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "image_internal.h"
#include "test_support.h"

namespace {

constexpr size_t kMiB = size_t(1) << 20;

// The THPeligible field of the mapping of /proc/self/smaps that holds address:
// "1" when the kernel may back it with transparent huge pages, "" when the
// kernel does not say.
std::string huge_page_eligible(const void* address) {
    const auto a = reinterpret_cast<uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long start = 0, end = 0;
        char dash = 0;
        std::istringstream head(line);
        if (line.find(':') > line.find(' ') && (head >> std::hex >> start >> dash >> end) && dash == '-') {
            inside = start <= a && a < end;
            continue;
        }
        if (inside && line.rfind("THPeligible:", 0) == 0) {
            std::istringstream value(line.substr(12));
            std::string v;
            value >> v;
            return v;
        }
    }
    return "";
}

// Transparent huge pages are off altogether (or the kernel has none).
bool huge_pages_off() {
    std::ifstream f("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string modes;
    return !std::getline(f, modes) || modes.find("[never]") != std::string::npos;
}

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

// Small buffers keep the 64-byte rounding; large ones are taken on a 2 MiB
// boundary, rounded to whole huge pages where that adds at most an eighth,
// else to whole small pages. Every kept byte is the buffer's, and a request
// finds its buffer again by the same rounding.
TEST_F(Pool, LargeBuffersSitOnHugePageBoundaries) {
    const struct Case {
        size_t size, kept, align;
    } cases[] = {
        {1000, 1024, 64},
        {768 * 576 + 4096, 768 * 576 + 4096, 64},  // 768x576 and its cache offset
        {2000000, 2 * kMiB, 2 * kMiB},
        {1920 * 1080 + 4096, 2 * kMiB, 2 * kMiB},
        {1920 * 1200 + 4096, 2310144, 2 * kMiB},   // past 2 MiB by a ninth: small-page tail
        {3840 * 2160 + 4096, 8 * kMiB, 2 * kMiB},
    };
    for (const Case& c : cases) {
        zv_pool_trim();
        uint8_t* b = zv_pool_acquire(c.size);
        ASSERT_NE(b, nullptr) << c.size;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % c.align, 0u) << c.size;
        b[0] = 1;
        b[c.kept - 1] = 2;
        zv_pool_release(b, c.size);
        EXPECT_EQ(delta().kept_bytes, c.kept) << c.size;
        EXPECT_EQ(zv_pool_acquire(c.size), b) << c.size;
        zv_pool_release(b, c.size);
    }
    // Sizes that round alike share one buffer.
    zv_pool_trim();
    uint8_t* b = zv_pool_acquire(2000000);
    zv_pool_release(b, 2000000);
    EXPECT_EQ(zv_pool_acquire(1920 * 1080 + 4096), b);
    zv_pool_release(b, 1920 * 1080 + 4096);
    EXPECT_EQ(delta().kept_buffers, 1u);
}

// An HD image's buffer is one whole huge page, marked for huge pages; an
// SD image's buffer is rounded as before.
TEST_F(Pool, LargeImagesAreMarkedForHugePages) {
    kxtest::Image hd(zv_image_create(nullptr, 7, ZV_FORMAT_U8, 1920, 1080, nullptr));
    kxtest::Image sd(zv_image_create(nullptr, 7, ZV_FORMAT_U8, 768, 576, nullptr));
    ASSERT_TRUE(hd && sd);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(hd->buffer) % (2 * kMiB), 0u);
    const size_t sd_bytes = sd->buffer_size;
    if (huge_pages_off()) {
        std::cout << "transparent huge pages are off here: advice not checked\n";
    } else {
        const std::string eligible = huge_page_eligible(hd->buffer);
        if (!eligible.empty()) {
            EXPECT_EQ(eligible, "1");
        }
    }
    hd.reset();
    EXPECT_EQ(delta().kept_bytes, 2 * kMiB);
    sd.reset();
    EXPECT_EQ(delta().kept_bytes, 2 * kMiB + (sd_bytes + 63) / 64 * 64);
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
