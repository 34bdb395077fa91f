// Steady state takes no image memory from the system: after a warm-up every
// image buffer of a frame (matches, similarity masks, work images, the
// workers' copies, the result) is served by the buffer pool. The one
// allocation step a frame takes is the level table of the tracker's pyramid,
// which is reused (steady_state_allocations.cpp counts records and tables).
#include "fastpath_fixture.h"

using namespace kxtest;

namespace {

struct AllocationCase {
    const char* name;
    bool threaded, similarity, neighbor;
    int min_matches;
};

class FastPathAllocations : public testing::TestWithParam<AllocationCase> {};

TEST_P(FastPathAllocations, PoolServesEveryFrame) {
    const AllocationCase& c = GetParam();
    const int w = 160, h = 90, warm = 40, timed = 40;
    korvix_params p = korvix_default_params;
    p.similarity_update = c.similarity;
    p.neighbor_difference = c.neighbor;
    p.min_matches = c.min_matches;
    Korvix k = make_korvix(w, h, c.threaded, &p);
    ASSERT_TRUE(k);
    Image index = make_uniform(w, h, ZV_FORMAT_U8, 40);
    std::vector<Image> frames;
    for (int i = 0; i < warm + timed; ++i) frames.push_back(scene_frame(w, h, i, i + 1, 8));
    zv_pool_stats before{};
    for (int i = 0; i < warm + timed; ++i) {
        if (i == warm) {
            if (c.threaded) keep_spares_in_pool(w, h, 16);
            zv_pool_get_stats(&before);
            zv_fault_reset_counts();
        }
        Image fg(korvix_calc_foreground(k.get(), frames[i].get(), index.get()));
        ASSERT_TRUE(fg);
        korvix_update(k.get(), frames[i].get(), fg.get());
    }
    zv_pool_stats after{};
    zv_pool_get_stats(&after);
    const int64_t records = zv_fault_count(ZV_FAULT_ALLOC);
    const int64_t images = zv_fault_count(ZV_FAULT_IMAGE);
    EXPECT_EQ(after.system_allocations, before.system_allocations);
    EXPECT_GE(after.reuses - before.reuses, static_cast<uint64_t>(images));
    EXPECT_LE(records, timed);
    RecordProperty("images_per_frame", static_cast<int>(images / timed));
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FastPathAllocations,
    testing::Values(AllocationCase{"defaults", false, true, false, 1},
                    AllocationCase{"defaults_threaded", true, true, false, 1},
                    AllocationCase{"count2_neighbor", false, true, true, 2},
                    AllocationCase{"count2_threaded", true, true, false, 2},
                    AllocationCase{"fifo", false, false, false, 1}),
    [](const testing::TestParamInfo<AllocationCase>& info) { return std::string(info.param.name); });

}  // namespace
