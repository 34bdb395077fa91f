// libFuzzer harness of the quality handle's frame calls. The input chooses
// the frame size (1x1, 1xN, odd, wide), threading, the options (a text over
// a preset), and then a sequence of pixel-buffer frames with odd strides (or
// too short ones), optional index buffers, flags (valid, unknown or both at
// once), image frames of right or wrong sizes, camera moves with any
// homography, new options, resets and an occasional injected failure. Every
// call must return its result or its failure value, a mask must hold 0 and
// 255 only, a refused call must leave the caller's mask as it was.
#include <korvix/korvix.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

using kxfuzz::Image;
using kxfuzz::quiet_reporter;

struct Deleter {
    void operator()(korvix_quality* q) const { korvix_quality_delete(q); }
};

constexpr int kMaxPixels = 1 << 14;
constexpr int kMaxCalls = 48;

korvix_quality_options pick_options(FuzzedDataProvider& in) {
    korvix_quality_options o = in.ConsumeBool() ? korvix_quality_default_options : korvix_quality_raw_options;
    // Short texts of the keys' words, so that most parse.
    static const char* const words[] = {"post=fill3", "post=clean5", "post=median5", "blobs=3", "blobs=0",
                                        "index=adaptive", "index=constant:90", "light=on", "light=off",
                                        "shadows=on", "global=0.3", "global=off", "global-frames=2",
                                        "warmup=2", "rise=1", "decay=15", "gain=4096", "floor=255", "raw",
                                        "index=noise", "noise=0", "noise=16", "edges=8", "matches=1",
                                        "matches=14", "absorb=1", "absorb=0", "ghosts=on", "ghosts=off",
                                        "snap=off", "snap=on", "shadow-groups=on", "light-tiles=5",
                                        "shadow-side=off", "shadow-side=on",
                                        "heal=1", "heal=3"};
    std::string text;
    for (int n = in.ConsumeIntegralInRange(0, 5); n > 0; --n)
        text += (text.empty() ? "" : ",") + std::string(words[in.ConsumeIntegralInRange<size_t>(0, sizeof words / sizeof *words - 1)]);
    korvix_quality_parse(&o, text.c_str(), nullptr, 0);
    return o;
}

uint32_t pick_flags(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: return KORVIX_QUALITY_CLASSIFY;
        case 1: return KORVIX_QUALITY_LEARN_ALL;
        case 2: return in.ConsumeIntegral<uint32_t>();  // mostly refused
        default: return 0;
    }
}

// Frame pixels at a stride, from the input where it has them.
std::vector<uint8_t> pick_pixels(FuzzedDataProvider& in, int h, int stride) {
    std::vector<uint8_t> p(static_cast<size_t>(stride) * h + 1);
    const std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, p.size()));
    const uint8_t base = static_cast<uint8_t>(in.ConsumeIntegral<uint8_t>());
    for (size_t i = 0; i < p.size(); ++i) p[i] = i < bytes.size() ? bytes[i] : static_cast<uint8_t>(base + i * 7);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    logger_reporter = quiet_reporter;
    FuzzedDataProvider in(data, size);
    int w = 1, h = 1;
    switch (in.ConsumeIntegralInRange(0, 5)) {
        case 0: break;
        case 1: w = in.ConsumeIntegralInRange(1, 2000); break;
        case 2: h = in.ConsumeIntegralInRange(1, 2000); break;
        default:
            w = in.ConsumeIntegralInRange(1, 90);
            h = in.ConsumeIntegralInRange(1, 60);
    }
    if (w * h > kMaxPixels) return 0;
    const bool threaded = in.ConsumeIntegralInRange(0, 3) == 0;
    const korvix_quality_options options = pick_options(in);
    if (in.ConsumeIntegralInRange(0, 7) == 0) zv_fault_fail_nth(in.ConsumeIntegralInRange(1, 60), ZV_FAULT_ALL);
    std::unique_ptr<korvix_quality, Deleter> q(korvix_quality_create(w, h, threaded, nullptr, &options));
    if (!q) {
        zv_fault_fail_nth(0, 0);
        return 0;
    }
    for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
        if (in.ConsumeIntegralInRange(0, 15) == 0) zv_fault_fail_nth(in.ConsumeIntegralInRange(1, 30), ZV_FAULT_ALL);
        switch (in.ConsumeIntegralInRange(0, 9)) {
            case 0: {
                // An image frame, sometimes of another size, with an index image or not.
                const int fw = in.ConsumeIntegralInRange(0, 3) == 0 ? w + 1 : w;
                Image frame(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, fw, h, nullptr));
                if (!frame) break;
                zv_image_set_time(frame.get(), in.ConsumeIntegral<int64_t>());
                Image mask(korvix_quality_process(q.get(), frame.get(), nullptr, pick_flags(in)));
                if (mask) {
                    FUZZ_CHECK(fw == w);
                    int32_t stride = 0;
                    const uint8_t* p = zv_image_read_pixels_c(mask.get(), 0, &stride);
                    for (int y = 0; y < h; ++y)
                        for (int x = 0; x < w; ++x) FUZZ_CHECK(p[x + y * stride] == 0 || p[x + y * stride] == 255);
                }
                break;
            }
            case 1: {
                const zv_homography hom{{1, in.ConsumeFloatingPointInRange(-0.1f, 0.1f),
                                         in.ConsumeFloatingPointInRange(-9.0f, 9.0f), 0, 1,
                                         in.ConsumeFloatingPoint<float>(), 0, 0, 1}};
                Image frame(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, w, h, nullptr));
                if (frame) {
                    const int32_t r = korvix_quality_move(q.get(), frame.get(), &hom);
                    FUZZ_CHECK(r == 0 || r == -1);
                }
                break;
            }
            case 2: {
                const korvix_quality_options other = pick_options(in);
                const int32_t r = korvix_quality_set_options(q.get(), &other);
                FUZZ_CHECK(r == 0 || r == -1);
                FUZZ_CHECK(korvix_quality_get_options(q.get()) != nullptr);
                break;
            }
            case 3:
                korvix_quality_reset(q.get());
                break;
            default: {
                // Strides at least the width, now and then one short (refused).
                const int stride = in.ConsumeIntegralInRange(0, 15) == 0 ? w - 1 : w + in.ConsumeIntegralInRange(0, 9);
                const int mask_stride = w + in.ConsumeIntegralInRange(0, 5);
                const int index_stride = w + in.ConsumeIntegralInRange(0, 3);
                if (stride < 1) break;
                std::vector<uint8_t> frame = pick_pixels(in, h, stride);
                std::vector<uint8_t> index;
                if (in.ConsumeBool()) index = pick_pixels(in, h, index_stride);
                std::vector<uint8_t> mask(static_cast<size_t>(mask_stride) * h, 0x33);
                const uint32_t flags = pick_flags(in);
                const int32_t r = korvix_quality_process_pixels(q.get(), frame.data(), stride,
                                                                index.empty() ? nullptr : index.data(), index_stride,
                                                                flags, mask.data(), mask_stride);
                FUZZ_CHECK(r == 0 || r == -1);
                for (int y = 0; y < h; ++y)
                    for (int x = 0; x < mask_stride; ++x) {
                        const uint8_t v = mask[static_cast<size_t>(y) * mask_stride + x];
                        if (r == 0 && x < w)
                            FUZZ_CHECK(v == 0 || v == 255);
                        else
                            FUZZ_CHECK(v == 0x33);
                    }
                if (stride < w) FUZZ_CHECK(r == -1);
            }
        }
    }
    zv_fault_fail_nth(0, 0);
    q.reset();
    return 0;
}
