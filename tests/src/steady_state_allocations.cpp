// After a warm-up a frame takes nothing from the system: image buffers come
// from the pool, image records and the tracker's pyramid level table are
// reused, and no zv_malloc/zv_calloc reaches the system allocator. Counted,
// never timed.
#include "fastpath_fixture.h"

#include <cstdlib>
#include <thread>

using namespace kxtest;

namespace {

// Everything the platform layer has taken from the system so far.
struct SystemTakes {
    uint64_t buffers, records, heap;
};

SystemTakes system_takes() {
    zv_pool_stats s{};
    zv_pool_get_stats(&s);
    return {s.system_allocations, s.record_allocations, zv_heap_allocations()};
}

class SteadyState : public testing::Test {
protected:
    void SetUp() override {
        zv_pool_set_enabled(1);
        zv_pool_set_limits(64, size_t(256) << 20);
    }
    void TearDown() override {
        zv_pool_set_enabled(1);
        zv_pool_trim();
    }
};

struct FrameCase {
    const char* name;
    int w, h;
    bool threaded, similarity;
    int min_matches;
};

class SteadyStateFrames : public SteadyState, public testing::WithParamInterface<FrameCase> {};

TEST_P(SteadyStateFrames, WholeFrameTakesNothingFromTheSystem) {
    const FrameCase& c = GetParam();
    const int warm = 40, counted = 30;
    korvix_params p = korvix_default_params;
    p.similarity_update = c.similarity;
    p.min_matches = c.min_matches;
    Korvix k = make_korvix(c.w, c.h, c.threaded, &p);
    ASSERT_TRUE(k);
    Image index = make_uniform(c.w, c.h, ZV_FORMAT_U8, 40);
    std::vector<Image> frames;
    for (int i = 0; i < warm + counted; ++i) frames.push_back(scene_frame(c.w, c.h, i, i + 1, 3));
    SystemTakes before{};
    for (int i = 0; i < warm + counted; ++i) {
        if (i == warm) {
            if (c.threaded) keep_spares_in_pool(c.w, c.h, 16);
            before = system_takes();
            zv_fault_reset_counts();
        }
        Image fg(korvix_calc_foreground(k.get(), frames[i].get(), index.get()));
        ASSERT_TRUE(fg) << i;
        korvix_update(k.get(), frames[i].get(), fg.get());
    }
    const SystemTakes after = system_takes();
    EXPECT_EQ(after.buffers - before.buffers, 0u);
    EXPECT_EQ(after.records - before.records, 0u);
    EXPECT_EQ(after.heap - before.heap, 0u);
    // The frames did make images (at least the tracker's reduced frame and
    // the foreground): the counts above are of real work, whose failable
    // steps are all still taken. Nothing per frame allocates outside image
    // creation.
    EXPECT_GE(zv_fault_count(ZV_FAULT_IMAGE), 2 * counted);
    EXPECT_EQ(zv_fault_count(ZV_FAULT_ALLOC), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, SteadyStateFrames,
    testing::Values(FrameCase{"defaults", 160, 90, false, true, 1},
                    FrameCase{"defaults_threaded", 160, 90, true, true, 1},
                    FrameCase{"count2", 160, 90, false, true, 2},
                    FrameCase{"count2_threaded", 160, 90, true, true, 2},
                    FrameCase{"fifo_threaded", 160, 90, true, false, 1},
                    FrameCase{"odd_size", 37, 23, false, true, 2},
                    FrameCase{"one_pixel", 1, 1, true, true, 1}),
    [](const testing::TestParamInfo<FrameCase>& info) { return std::string(info.param.name); });

// Records are reused across creations, copies and wraps, and come back zeroed:
// a reused record shows nothing of its last image.
TEST_F(SteadyState, RecordsAreReusedAndStartClean) {
    uint8_t mem[6 * 4] = {};
    Image src = make_uniform(6, 4, ZV_FORMAT_U8, 9);
    zv_image_set_time(src.get(), 55);
    Image room(zv_image_copy(src.get(), ZV_COPY_PYRAMID, nullptr));
    ASSERT_TRUE(room);
    ASSERT_EQ(zv_image_pyramid(room.get()), 1);
    room.reset();  // a record with levels goes back to the list
    const SystemTakes before = system_takes();
    for (int i = 0; i < 20; ++i) {
        Image a(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY, 6, 4, nullptr));
        Image b(zv_image_copy(src.get(), ZV_COPY_DATA, nullptr));
        Image w(zv_image_wrap(mem, 6, ZV_FORMAT_U8, 6, 4));
        ASSERT_TRUE(a && b && w);
        EXPECT_EQ(zv_image_get_time(a.get()), 0);
        EXPECT_EQ(zv_image_get_time(w.get()), 0);
        EXPECT_EQ(zv_image_get_time(b.get()), 55);
        EXPECT_EQ(zv_image_pyramid_levels(a.get()), 0);
        EXPECT_EQ(zv_image_pyramid_levels(b.get()), 0);
        EXPECT_EQ(zv_image_pyramid(b.get()), 0);  // no pyramid room left over
        EXPECT_FALSE(zv_image_is_padded(w.get()));
    }
    const SystemTakes after = system_takes();
    EXPECT_EQ(after.records, before.records);
}

// Threads creating, copying and deleting images at once share the kept
// records: the system only supplies the records live at one time.
TEST_F(SteadyState, ConcurrentImagesShareRecords) {
    Image src = make_uniform(16, 8, ZV_FORMAT_U8, 3);
    zv_pool_trim();
    const SystemTakes before = system_takes();
    constexpr int kThreads = 4, kRounds = 400;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&src] {
            for (int i = 0; i < kRounds; ++i) {
                Image a(zv_image_copy(src.get(), ZV_COPY_DATA, nullptr));
                Image b(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY, 16, 8, nullptr));
                if (!a || !b || kxtest::pixel(a.get(), 15, 7) != 3) std::abort();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_LE(system_takes().records - before.records, uint64_t(2 * kThreads));
}

// Trimming and a disabled pool give every kept record back: the next image
// takes a record from the system again.
TEST_F(SteadyState, TrimAndDisabledPoolKeepNoRecords) {
    Image warm(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, 8, 8, nullptr));
    warm.reset();
    uint64_t start = system_takes().records;
    Image again(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, 8, 8, nullptr));
    again.reset();
    EXPECT_EQ(system_takes().records, start);
    zv_pool_trim();
    Image fresh(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, 8, 8, nullptr));
    fresh.reset();
    EXPECT_EQ(system_takes().records, start + 1);
    zv_pool_set_enabled(0);
    for (int i = 0; i < 3; ++i) {
        Image im(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, 8, 8, nullptr));
        ASSERT_TRUE(im);
    }
    EXPECT_EQ(system_takes().records, start + 4);
}

// The level table of a pyramid is reused by the next pyramid of as many
// levels, whatever image it belongs to; a different level count takes a new
// table. Every build still takes its one failable allocation step.
TEST_F(SteadyState, PyramidLevelTablesAreReused) {
    Image big = make_uniform(64, 48, ZV_FORMAT_U8, 100);
    Image small = make_uniform(5, 3, ZV_FORMAT_U8, 7);
    auto build = [](const zv_image* frame) {
        Image copy(zv_image_copy(frame, ZV_COPY_DATA | ZV_COPY_PYRAMID, nullptr));
        EXPECT_TRUE(copy);
        EXPECT_EQ(zv_image_pyramid(copy.get()), 1);
        Image level(zv_image_copy(copy.get(), ZV_COPY_DATA | zv_image_pyramid_levels(copy.get()),
                                  nullptr));
        EXPECT_TRUE(level);
        return level ? kxtest::pixel(level.get(), 0, 0) : -1;
    };
    EXPECT_EQ(build(big.get()), 100);
    uint64_t heap = zv_heap_allocations();
    zv_fault_reset_counts();
    for (int i = 0; i < 10; ++i) EXPECT_EQ(build(big.get()), 100);
    EXPECT_EQ(zv_heap_allocations(), heap);
    EXPECT_EQ(zv_fault_count(ZV_FAULT_ALLOC), 10);
    EXPECT_EQ(build(small.get()), 7);  // 3 levels instead of 6
    EXPECT_EQ(zv_heap_allocations(), heap + 1);
    // Rebuilding in place swaps the tables: still nothing new after the first.
    Image copy(zv_image_copy(big.get(), ZV_COPY_DATA | ZV_COPY_PYRAMID, nullptr));
    ASSERT_EQ(zv_image_pyramid(copy.get()), 1);
    ASSERT_EQ(zv_image_pyramid(copy.get()), 1);
    heap = zv_heap_allocations();
    for (int i = 0; i < 5; ++i) ASSERT_EQ(zv_image_pyramid(copy.get()), 1);
    EXPECT_EQ(zv_heap_allocations(), heap);
}

// A kept table given to a failing build is not lost: the failure reads as a
// failed allocation, and the next build reuses the table.
TEST_F(SteadyState, FailedBuildKeepsItsTable) {
    Image frame = make_uniform(40, 40, ZV_FORMAT_U8, 50);
    auto pyramid_of = [&] { return Image(zv_image_copy(frame.get(), ZV_COPY_PYRAMID, nullptr)); };
    { Image warm = pyramid_of(); ASSERT_EQ(zv_image_pyramid(warm.get()), 1); }
    const uint64_t heap = zv_heap_allocations();
    Image copy = pyramid_of();
    {
        ReportRecorder rec;
        zv_fault_fail_nth(1, ZV_FAULT_ALLOC);
        EXPECT_EQ(zv_image_pyramid(copy.get()), 0);
        zv_fault_fail_nth(0, 0);
        EXPECT_EQ(rec.trace(), (std::vector<std::string>{
                                   "zv_calloc: Out of memory (48 bytes)",
                                   "zv_image_pyramid: Failed to allocate pyramid levels"}));
    }
    EXPECT_EQ(zv_image_pyramid_levels(copy.get()), 0);
    ASSERT_EQ(zv_image_pyramid(copy.get()), 1);
    EXPECT_EQ(zv_image_pyramid_levels(copy.get()), 6);
    EXPECT_EQ(zv_heap_allocations(), heap);
}

}  // namespace
