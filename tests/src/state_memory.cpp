// What a subtractor holds at the defaults, in bytes per pixel, after a
// warm-up: the samples, the similarity masks (bit planes, and any mask
// images), the work images of the handle, models, keepers and tracker, and
// the per-frame images the buffer pool keeps for the next frame. Together
// they stay within twice the bytes of the samples themselves.
#include "fastpath_fixture.h"

using namespace kxtest;

namespace {

size_t bytes_of(const zv_image* image) {
    if (!image) return 0;
    int32_t stride = 0;
    zv_image_read_pixels_c(image, 0, &stride);
    return static_cast<size_t>(stride) * static_cast<size_t>(zv_image_get_height(image));
}

struct Footprint {
    size_t samples = 0, masks = 0, work = 0;
};

void add_model(const kx_model* m, Footprint& f) {
    for (int i = 0; i < m->num_samples; ++i) f.samples += bytes_of(m->samples[i]);
    f.work += bytes_of(m->sample_matches) + bytes_of(m->difference);
    if (const kx_similar_samples_keeper* k = m->keeper) {
        for (int i = 0; i < k->num_samples; ++i) f.masks += bytes_of(k->similar[i]);
        if (k->bits)
            f.masks += static_cast<size_t>(k->bits_stride) * static_cast<size_t>(k->height) *
                       static_cast<size_t>(k->num_samples);
        f.work += bytes_of(k->difference);
    }
}

struct MemoryCase {
    const char* name;
    int w, h;
    bool threaded;
};

class StateMemory : public testing::TestWithParam<MemoryCase> {};

TEST_P(StateMemory, WithinTwiceTheSamples) {
    const MemoryCase& c = GetParam();
    zv_pool_trim();
    zv_pool_stats before{};
    zv_pool_get_stats(&before);
    ASSERT_EQ(before.kept_bytes, 0u);
    {
        Korvix k = make_korvix(c.w, c.h, c.threaded, nullptr);
        ASSERT_TRUE(k);
        // The caller's frames, index and masks wrap the caller's memory, so
        // that the pool holds only what the library made.
        std::vector<uint8_t> index_pixels(static_cast<size_t>(c.w) * c.h, 0), clear(index_pixels);
        Image index(zv_image_wrap(index_pixels.data(), c.w, ZV_FORMAT_U8, c.w, c.h));
        Image clear_mask(zv_image_wrap(clear.data(), c.w, ZV_FORMAT_BINARY, c.w, c.h));
        for (int i = 0; i < 40; ++i) {
            std::vector<uint8_t> pixels = pixels_of(scene_frame(c.w, c.h, i, 0, 5).get());
            Image frame(zv_image_wrap(pixels.data(), c.w, ZV_FORMAT_U8, c.w, c.h));
            zv_image_set_time(frame.get(), 100 + i);
            Image fg(korvix_calc_foreground(k.get(), frame.get(), index.get()));
            korvix_update(k.get(), frame.get(), fg ? fg.get() : clear_mask.get());
        }
        Footprint f;
        add_model(k->fast_model, f);
        add_model(k->slow_model, f);
        f.work += bytes_of(k->thresh_image) + bytes_of(k->illumination->previous_image);
        zv_pool_stats after{};
        zv_pool_get_stats(&after);
        // The per-frame images the library made (the last foreground mask
        // among them) wait in the pool for the next frame.
        const size_t pooled = after.kept_bytes;
        const double px = double(c.w) * c.h;
        const double total = double(f.samples + f.masks + f.work + pooled);
        RecordProperty("bytes_per_pixel", std::to_string(total / px));
        std::printf("%s: samples %.2f, masks %.2f, work images %.2f, pool %.2f: %.2f bytes per pixel, %.2fx the samples\n",
                    c.name, f.samples / px, f.masks / px, f.work / px, pooled / px, total / px, total / f.samples);
        EXPECT_EQ(f.samples, static_cast<size_t>(14) * bytes_of(k->fast_model->samples[0]));
        EXPECT_LE(total, 2.0 * double(f.samples));
    }
    zv_pool_trim();
}

INSTANTIATE_TEST_SUITE_P(Sizes, StateMemory,
                         testing::Values(MemoryCase{"vga", 640, 480, false},
                                         MemoryCase{"pal", 768, 576, false},
                                         MemoryCase{"pal_threaded", 768, 576, true},
                                         MemoryCase{"full_hd", 1920, 1080, false}),
                         [](const testing::TestParamInfo<MemoryCase>& info) { return std::string(info.param.name); });

}  // namespace
