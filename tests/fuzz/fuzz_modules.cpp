// libFuzzer harness of the exported module functions below the front end:
// a sample model and an illumination tracker of input-chosen sizes and
// parameters, and the lookup-table and difference tools, called in any order
// with images of matching or mismatched sizes and formats (owned or wrapped
// with odd strides), homographies and table bounds. The front end checks
// sizes before it calls these; here each module's own checks are on their own.
#include <korvix/korvix.h>

#include "kx_illumination.h"
#include "kx_model.h"
#include "kx_tools.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz_support.h"

namespace {

using kxfuzz::quiet_reporter;
using kxfuzz::Image;


// Used on both sides of wrapped pool images and as the tail after the difference buffer.
constexpr int kGuard = 32;
constexpr uint8_t kCanary = 0x3c;

// Images of about the model's size, their wrapped memory kept alongside.
struct Pool {
    // Declared before images, so it is destroyed after them: members go in reverse order, and
    // wrapped images point into these buffers.
    std::vector<std::unique_ptr<std::vector<uint8_t>>> memory;
    // Images stay until the pool goes, so the raw pointers handed out remain valid while the
    // vector grows.
    std::vector<Image> images;

    // Returns a pointer the pool still owns, and not null: a failure to make the image ends the
    // run.
    zv_image* make(FuzzedDataProvider& in, int w, int h) {
        int fmt = in.ConsumeIntegralInRange(0, 4) == 0 ? ZV_FORMAT_BINARY : ZV_FORMAT_U8;
        if (in.ConsumeIntegralInRange(0, 3) == 0) {
            w = std::max(1, w + in.ConsumeIntegralInRange(-2, 2));
            h = std::max(1, h + in.ConsumeIntegralInRange(-2, 2));
        }
        uint8_t* p = nullptr;
        int32_t stride = 0;
        Image image;
        if (in.ConsumeBool()) {
            stride = w + in.ConsumeIntegralInRange(0, 21);
            memory.push_back(std::make_unique<std::vector<uint8_t>>(2 * kGuard + static_cast<size_t>(stride) * h, kCanary));
            p = memory.back()->data() + kGuard;
            image.reset(zv_image_wrap(p, stride, fmt, w, h));
        } else {
            image.reset(zv_image_create(nullptr, ZV_CREATE_DEFAULT, fmt, w, h, nullptr));
            if (image) p = zv_image_write_pixels_c(image.get(), 0, &stride);
        }
        // The size is at least 1x1, the stride covers the width and no failure is injected here,
        // so creation must succeed.
        FUZZ_CHECK(image && p);
        const uint8_t base = in.ConsumeIntegral<uint8_t>();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // The pattern adds 0 to 22 to base, wrapping past 255. At x = 4, y = 1 it is (148
                // + 11) ^ 1 = 158, and 158 % 23 = 20.
                uint8_t v = static_cast<uint8_t>(base + ((x * 37 + y * 11) ^ (x >> 2)) % 23);
                p[x + static_cast<size_t>(y) * stride] = fmt == ZV_FORMAT_BINARY ? (v & 1 ? 255 : 0) : v;
            }
        // Times are drawn independently, so the modules also see them repeat and run backwards.
        zv_image_set_time(image.get(), in.ConsumeIntegralInRange<int64_t>(0, 40));
        images.push_back(std::move(image));
        return images.back().get();
    }
    // Makes a new image in a third of the draws or when the pool is empty; otherwise it gives null
    // once in sixteen and an older image the rest of the time. Reuse lets one image fill two
    // arguments of a call.
    zv_image* any(FuzzedDataProvider& in, int w, int h) {
        if (images.empty() || in.ConsumeIntegralInRange(0, 2) == 0) return make(in, w, h);
        if (in.ConsumeIntegralInRange(0, 15) == 0) return nullptr;
        return images[in.ConsumeIntegralInRange<size_t>(0, images.size() - 1)].get();
    }
    bool canaries_intact() const {
        for (const auto& m : memory) {
            for (int i = 0; i < kGuard; ++i)
                if ((*m)[i] != kCanary || (*m)[m->size() - 1 - i] != kCanary) return false;
        }
        return true;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    logger_reporter = quiet_reporter;
    FuzzedDataProvider in(data, size);
    // Both ranges include -1 and 0, sizes that the create functions must refuse.
    const int w = in.ConsumeIntegralInRange(-1, 48), h = in.ConsumeIntegralInRange(-1, 40);
    const int32_t samples = in.ConsumeIntegralInRange(-1, 9);
    const int32_t interval = in.ConsumeIntegralInRange(-1, 4);
    std::unique_ptr<kx_model, void (*)(kx_model*)> model(
        kx_model_create(w, h, samples, interval, in.ConsumeBool(), in.ConsumeBool()), kx_model_delete);
    std::unique_ptr<kx_illumination, void (*)(kx_illumination*)> tracker(
        kx_illumination_create(w, h), kx_illumination_delete);
    // One refusal ends the input. Past this point both exist, so the check below can demand that
    // all four values are positive.
    if (!model || !tracker) return 0;
    FUZZ_CHECK(w > 0 && h > 0 && samples > 0 && interval > 0);
    Pool pool;
    uint8_t table[256 + 16];
    // Fills the entries too, so a transform that runs before any table was calculated reads
    // defined values.
    std::fill(std::begin(table), std::end(table), kCanary);
    std::vector<uint8_t> diff;

    for (int n = 0; n < 48 && in.remaining_bytes() > 0; ++n) {
        switch (in.ConsumeIntegralInRange(0, 13)) {
            case 0: {
                zv_image* r = kx_model_calc_sample_matches(model.get(), pool.any(in, w, h), pool.any(in, w, h));
                if (r) FUZZ_CHECK(zv_image_get_width(r) == w && zv_image_get_height(r) == h);
                break;
            }
            case 1:
                kx_model_increment_iterations_since_update(model.get());
                kx_model_update(model.get(), pool.any(in, w, h), pool.any(in, w, h));
                break;
            case 2:
                kx_model_increment_iterations_since_update(model.get());
                kx_model_update_similarity(model.get(), pool.any(in, w, h), pool.any(in, w, h));
                break;
            case 3: {
                zv_homography hm{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
                for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i)
                    hm.m[in.ConsumeIntegralInRange(0, 8)] = in.ConsumeFloatingPoint<float>();
                int32_t r = kx_model_move(model.get(), pool.any(in, w, h), in.ConsumeBool() ? &hm : nullptr);
                FUZZ_CHECK(r == 0 || r == -1);
                break;
            }
            case 4:
                kx_model_reset(model.get());
                // Must hold however many samples were stored before the reset.
                FUZZ_CHECK(kx_model_get_num_filled(model.get()) == 0);
                break;
            case 5: {
                // Reaches past both ends. A null sample is accepted for any index, while a sample
                // returned must belong to a valid one.
                int32_t i = in.ConsumeIntegralInRange(-2, samples + 2);
                const zv_image* s = kx_model_get_sample(model.get(), i);
                if (s) FUZZ_CHECK(i >= 0 && i < samples);
                int32_t filled = kx_model_get_num_filled(model.get());
                FUZZ_CHECK(filled >= 0 && filled <= samples);
                kx_model_set_neighbor_difference(model.get(), in.ConsumeIntegral<uint8_t>());
                break;
            }
            case 6: {
                int32_t r = kx_illumination_update(tracker.get(), pool.any(in, w, h));
                (void)r;
                // Read whatever the update returned, so the range must also hold after a failed
                // one.
                int32_t v = kx_illumination_get_volatility(tracker.get());
                FUZZ_CHECK(v >= 0 && v <= 65536);
                break;
            }
            case 7: {
                zv_homography hm{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
                for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i)
                    hm.m[in.ConsumeIntegralInRange(0, 8)] = in.ConsumeFloatingPoint<float>();
                int32_t r = kx_illumination_move(tracker.get(), pool.any(in, w, h), &hm);
                FUZZ_CHECK(r == 0 || r == -1);
                break;
            }
            case 8:
                kx_illumination_reset(tracker.get());
                break;
            case 9: {
                // The remainder keeps its sign, so the bounds run from -299 to 299: below 0, above
                // 255, and in either order.
                int32_t r = kx_tools_calc_linear_lut(table, in.ConsumeIntegral<int32_t>() % 300,
                                                     in.ConsumeIntegral<int32_t>() % 300);
                FUZZ_CHECK(r == 0 || r == -1);
                break;
            }
            case 10:
                kx_tools_transform_using_lut(pool.any(in, w, h), pool.any(in, w, h),
                                             in.ConsumeIntegralInRange(0, 9) ? table : nullptr);
                break;
            case 11: {
                zv_image* a = pool.any(in, w, h);
                zv_image* b = pool.any(in, w, h);
                int aw = a ? zv_image_get_width(a) : 1, ah = a ? zv_image_get_height(a) : 1;
                // May be up to two below the width. A null first image counts as 1x1, so the
                // stride can be -1; taking the larger of stride and width keeps room at 1 and the
                // cast to size_t harmless.
                int32_t stride = aw + in.ConsumeIntegralInRange(-2, 9);
                // Room for rows of the stride given or of the width, whichever is
                // longer, plus a canary tail.
                size_t room = static_cast<size_t>(std::max(stride, aw)) * ah;
                diff.assign(room + kGuard, kCanary);
                int32_t r = kx_tools_calculate_sub_abs(diff.data(), stride, a, b);
                FUZZ_CHECK(r == 0 || r == -1);
                for (size_t i = room; i < diff.size(); ++i) FUZZ_CHECK(diff[i] == kCanary);
                // Success is allowed just when a whole row fits in the stride.
                if (r == 0) FUZZ_CHECK(stride >= aw);
                break;
            }
            case 12: {
                // The result belongs to the caller, and Image deletes it at the end of the case.
                Image r(kx_tools_pixelwise_max(pool.any(in, w, h), pool.any(in, w, h)));
                (void)r;
                break;
            }
            default:
                pool.make(in, w, h);
        }
        // Checked after every operation, so a write past the 256 entries shows up at once,
        // whichever call made it.
        for (size_t i = 256; i < sizeof table; ++i) FUZZ_CHECK(table[i] == kCanary);
        FUZZ_CHECK(pool.canaries_intact());
    }
    // Models and tracker go before the pool's images and memory.
    model.reset();
    // The pool was declared after both handles, so scope exit alone would destroy it before them.
    tracker.reset();
    return 0;
}
