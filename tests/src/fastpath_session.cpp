// Whole sessions on the fused kernels against the same sessions on
// ZV_PATH_C, where matching and the similarity update run their sequences of
// whole-image operations: every foreground mask, sample, similarity mask with
// its time stamp, counter and report must agree, frame by frame, in every
// mode and at odd sizes.
#include "fastpath_fixture.h"
#include "kx_model_fixture.h"

#include <algorithm>

using namespace kxtest;
using kxmodel::Model;

namespace {

struct SessionCase {
    const char* name;
    int w, h;
    bool similarity, neighbor;
    int min_matches;
    bool threaded;
    int frames = 110;
    bool odd_strides = false;  // frames, index and exclusion masks in caller memory of odd strides
};

// An image's pixels in caller memory, rows stride bytes apart from an odd
// address, wrapped: the layout of a caller's own buffers.
struct Wrapped {
    Wrapped(const zv_image* image, int stride)
        : memory(static_cast<size_t>(stride) * zv_image_get_height(image) + 1, 0) {
        const int w = zv_image_get_width(image), h = zv_image_get_height(image);
        int32_t from = 0;
        const uint8_t* src = zv_image_read_pixels_c(image, 0, &from);
        for (int y = 0; y < h; ++y) std::copy(src + y * from, src + y * from + w, memory.data() + 1 + y * stride);
        view.reset(zv_image_wrap(memory.data() + 1, stride, zv_image_get_format(image), w, h));
        if (view) zv_image_set_time(view.get(), zv_image_get_time(image));
    }
    std::vector<uint8_t> memory;
    Image view;
};

// Filling, 70 frames learnt, a reset and a second filling (or the first
// frames of that). Every 7th frame is learnt without being matched first
// (the keeper then makes its masks from the plain difference); every 11th is
// matched twice (the masks of the first matching stay). The exclusion mask
// is the foreground with a moving band of odd byte values added.
std::vector<FrameState> run(const SessionCase& c, int path) {
    KernelPath guard(path);
    korvix_params p = korvix_default_params;
    p.similarity_update = c.similarity;
    p.neighbor_difference = c.neighbor;
    p.min_matches = c.min_matches;
    std::vector<FrameState> out;
    Korvix k = make_korvix(c.w, c.h, c.threaded, &p);
    EXPECT_TRUE(k);
    if (!k) return out;
    Image made_index = make_image(c.w, c.h, ZV_FORMAT_U8, [](int x, int y) { return (x * 37 + y * 11) % 256; });
    const int stride = c.w + (c.w % 2 ? 6 : 7);  // odd
    Wrapped wrapped_index(made_index.get(), stride);
    const zv_image* index = c.odd_strides ? wrapped_index.view.get() : made_index.get();
    for (int i = 0; i < c.frames; ++i) {
        Image made = scene_frame(c.w, c.h, i, 1000 + i, 3);
        Wrapped wrapped_frame(made.get(), stride);
        const zv_image* frame = c.odd_strides ? wrapped_frame.view.get() : made.get();
        if (i == 85) korvix_reset(k.get());
        ReportRecorder rec;
        Image fg;
        if (i % 7 != 3) fg.reset(korvix_calc_foreground(k.get(), frame, index));
        if (i % 11 == 5) fg.reset(korvix_calc_foreground(k.get(), frame, index));
        Image exclusion = fg ? Image(zv_image_copy(fg.get(), ZV_COPY_DATA, nullptr)) : make_clear_mask(c.w, c.h);
        int32_t e_stride = 0;
        uint8_t* e = zv_image_write_pixels_c(exclusion.get(), 0, &e_stride);
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x)
                if ((x + 2 * y + i) % 9 == 0) e[x + y * e_stride] |= static_cast<uint8_t>(1 << ((x + i) % 8));
        Wrapped wrapped_exclusion(exclusion.get(), stride);
        korvix_update(k.get(), frame, c.odd_strides ? wrapped_exclusion.view.get() : exclusion.get());
        out.push_back(state_of(k.get(), fg.get(), rec));
    }
    return out;
}

class FastPathSession : public testing::TestWithParam<SessionCase> {};

TEST_P(FastPathSession, FusedKernelsGiveTheReferenceSession) {
    const SessionCase& c = GetParam();
    const std::vector<FrameState> reference = run(c, ZV_PATH_C);
    ASSERT_EQ(reference.size(), static_cast<size_t>(c.frames));
    // The session reaches forced updates of both models, and masks that are
    // neither empty nor full.
    if (c.similarity && c.frames >= 110) {
        int64_t fast_forced = 0, slow_forced = 0;
        for (const FrameState& s : reference) {
            fast_forced = std::max(fast_forced, s.fast.numbers[3]);
            slow_forced = std::max(slow_forced, s.slow.numbers[3]);
        }
        EXPECT_GT(fast_forced, 0);
        EXPECT_GT(slow_forced, 0);
    }
    if (c.min_matches > 0 && c.w >= 16) {
        bool mixed = false;
        for (const FrameState& s : reference) {
            const auto& p = s.foreground.pixels;
            mixed = mixed || (std::count(p.begin(), p.end(), 0) > 0 && std::count(p.begin(), p.end(), 0) < static_cast<long>(p.size()));
        }
        EXPECT_TRUE(mixed);
    }
    for (int path : fused_paths()) {
        SCOPED_TRACE(testing::Message() << "path " << path);
        EXPECT_EQ(first_difference(run(c, path), reference), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, FastPathSession,
    testing::Values(
        SessionCase{"defaults_37x23", 37, 23, true, false, 1, false},
        SessionCase{"defaults_threaded_97x9", 97, 9, true, false, 1, true},
        SessionCase{"count2_70x6", 70, 6, true, false, 2, false},
        SessionCase{"count3_neighbor_66x7", 66, 7, true, true, 3, false},
        SessionCase{"mask_neighbor_99x5", 99, 5, true, true, 1, true},
        SessionCase{"fifo_mask_41x3", 41, 3, false, false, 1, false},
        SessionCase{"fifo_count_neighbor_35x4", 35, 4, false, true, 2, false},
        SessionCase{"never_foreground_33x2", 33, 2, true, false, 0, false},
        SessionCase{"one_pixel", 1, 1, true, true, 1, false},
        SessionCase{"one_column_1x9", 1, 9, true, true, 2, false},
        SessionCase{"one_row_130x1", 130, 1, true, true, 1, false},
        SessionCase{"wide_2101x2", 2101, 2, true, false, 1, false},
        // Samples of more than 8 MB: prefetched, results and thresholds
        // stored past the caches.
        SessionCase{"large_threaded_1024x576", 1024, 576, true, false, 1, true, 24},
        SessionCase{"odd_strides_53x11", 53, 11, true, false, 1, false, 110, true},
        SessionCase{"odd_strides_count_threaded_86x9", 86, 9, true, false, 2, true, 110, true},
        SessionCase{"odd_strides_neighbor_fifo_41x6", 41, 6, false, true, 1, true, 110, true}),
    [](const testing::TestParamInfo<SessionCase>& info) { return std::string(info.param.name); });

// A frame that is not of the model's size is refused on either path with the
// same report, and the models keep what they held.
TEST(FastPathModel, RefusalsAreThoseOfTheReference) {
    auto refusal = [](int path) {
        KernelPath guard(path);
        Model m(kx_model_create(40, 6, 3, 1, 1, 1));
        for (int i = 0; i < 3; ++i) {
            Image f = scene_frame(40, 6, i, i + 1, 9);
            Image e = make_clear_mask(40, 6);
            kx_model_update_similarity(m.get(), f.get(), e.get());
        }
        Image narrow = scene_frame(39, 6, 5, 50, 9);
        Image thresh = make_uniform(40, 6, ZV_FORMAT_U8, 20);
        ReportRecorder rec;
        EXPECT_EQ(kx_model_calc_sample_matches(m.get(), narrow.get(), thresh.get()), nullptr);
        return std::make_pair(rec.trace(), state_of(m.get()));
    };
    const auto reference = refusal(ZV_PATH_C);
    for (int path : fused_paths()) EXPECT_EQ(refusal(path), reference) << path;
}

}  // namespace
