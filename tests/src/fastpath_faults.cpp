// Failures inside the fused matching. Its only failable steps are the new
// similarity masks, made before any pixel is written: whichever of them
// fails, matching reports and gives NULL with the match result and the
// difference untouched and no mask left that claims the frame's time stamp,
// and the update that follows learns the frame as if it had not been matched.
#include "fastpath_fixture.h"
#include "kx_model_fixture.h"

using namespace kxtest;
using kxmodel::Model;

namespace {

constexpr int W = 45, H = 7, N = 5;

Model filled_model(bool binary, bool neighbor) {
    Model m(kx_model_create(W, H, N, 1, binary, 1));
    kx_model_set_neighbor_difference(m.get(), neighbor);
    Image clear = make_clear_mask(W, H);
    for (int i = 0; i < N + 3; ++i) {
        Image f = scene_frame(W, H, i, i + 1, 4);
        kx_model_update_similarity(m.get(), f.get(), clear.get());
    }
    return m;
}

std::vector<std::vector<uint8_t>> samples_of(const kx_model* m) {
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < m->num_samples; ++i) out.push_back(pixels_of(m->samples[i]));
    return out;
}

TEST(FastPathFaults, FailedMaskLeavesNoHalfMadeState) {
    Image frame = scene_frame(W, H, 20, 500, 4);
    Image thresh = make_image(W, H, ZV_FORMAT_U8, [](int x, int y) { return 5 + (x + y) % 40; });
    Image exclusion = make_image(W, H, ZV_FORMAT_BINARY, [](int x, int) { return x % 5 == 0 ? 255 : 0; });
    for (int path : fused_paths()) {
        KernelPath guard(path);
        for (bool binary : {false, true}) {
            for (bool neighbor : {false, true}) {
                SCOPED_TRACE(testing::Message() << "path " << path << " binary " << binary
                                                << " neighbor " << neighbor);
                // Without failures: the match result and the samples after learning the frame.
                Model clean = filled_model(binary, neighbor);
                ASSERT_NE(kx_model_calc_sample_matches(clean.get(), frame.get(), thresh.get()), nullptr);
                const ImageState matches = state_of(clean->sample_matches, false);
                kx_model_update_similarity(clean.get(), frame.get(), exclusion.get());
                // Learnt without being matched: the keeper makes every mask itself.
                Model unmatched = filled_model(binary, neighbor);
                kx_model_update_similarity(unmatched.get(), frame.get(), exclusion.get());
                const auto learnt = samples_of(unmatched.get());
                if (!neighbor) {
                    EXPECT_EQ(samples_of(clean.get()), learnt);
                }

                int failures = 0;
                for (int64_t n = 1;; ++n) {
                    SCOPED_TRACE(n);
                    ASSERT_LT(n, 50);
                    Model m = filled_model(binary, neighbor);
                    const ImageState before_matches = state_of(m->sample_matches, false);
                    const ImageState before_difference = state_of(m->difference);
                    ReportRecorder rec;
                    const zv_image* result;
                    bool triggered;
                    {
                        FaultScope fault(n, ZV_FAULT_ALL);
                        result = kx_model_calc_sample_matches(m.get(), frame.get(), thresh.get());
                        triggered = zv_fault_triggered() != 0;
                    }
                    if (!triggered) {
                        ASSERT_NE(result, nullptr);
                        EXPECT_EQ(state_of(result, false), matches);
                        break;
                    }
                    ++failures;
                    ASSERT_EQ(result, nullptr);
                    const std::vector<std::string> trace = rec.trace();
                    ASSERT_EQ(trace.size(), 3u);
                    EXPECT_EQ(trace[0].rfind("zv_malloc: Out of memory", 0) == 0 ||
                                  trace[0].rfind("zv_calloc: Out of memory", 0) == 0,
                              true)
                        << trace[0];
                    EXPECT_EQ(trace[1], "kx_similar_samples_keeper_renew: Making the similarity mask failed.");
                    EXPECT_EQ(trace[2], "kx_model_calc_sample_matches: Failed to make the similarity masks");
                    EXPECT_EQ(state_of(m->sample_matches, false), before_matches);
                    EXPECT_EQ(state_of(m->difference), before_difference);
                    for (int i = 0; i < N; ++i) {
                        const ImageState mask = mask_state_of(m->keeper, i);
                        if (mask.present) {
                            EXPECT_NE(mask.time, 500) << i;
                        }
                    }
                    // Learning the frame makes the masks anew from the plain difference.
                    rec.clear();
                    kx_model_update_similarity(m.get(), frame.get(), exclusion.get());
                    EXPECT_EQ(rec.count(), 0u);
                    EXPECT_EQ(samples_of(m.get()), learnt);
                    // And the next matching succeeds.
                    Image next = scene_frame(W, H, 21, 501, 4);
                    EXPECT_NE(kx_model_calc_sample_matches(m.get(), next.get(), thresh.get()), nullptr);
                }
                // The keeper's bit planes are allocated at the first matching.
                EXPECT_GT(failures, 0);
            }
        }
    }
}

}  // namespace
