// libFuzzer harness of the perspective warp and the homography rescaling,
// with random homographies (raw floats, near-singular, projective, scaled
// translations), sizes, formats, wrapped operands with odd strides and a
// source that is its own destination.
//
// Checked: a refused warp leaves the destination as it was; an accepted one
// writes only values within the source's range (0/255 for masks) and never
// outside the destination; a translation by whole pixels, in any projective
// scale, copies the source exactly; a rescaling gives finite entries or is
// refused without writing, and a rescaling to the same size keeps the matrix.
#include <korvix/korvix.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>
#include <vector>

#include "fuzz_support.h"

namespace {

using kxfuzz::quiet_reporter;
using kxfuzz::Image;

constexpr int kGuard = 32;
constexpr uint8_t kCanary = 0x5c;


// An operand with its pixels readable as a plain array (area only).
struct Operand {
    Image image;
    std::vector<uint8_t> memory;  // wrapped: guard, rows with a gap, guard
    int w = 0, h = 0, stride = 0;

    std::vector<uint8_t> area() const {
        int32_t s = 0;
        const uint8_t* p = zv_image_read_pixels_c(image.get(), 0, &s);
        std::vector<uint8_t> out(static_cast<size_t>(w) * h);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = p[x + static_cast<size_t>(y) * s];
        return out;
    }
    bool canary_intact() const {
        if (memory.empty()) return true;
        for (int i = 0; i < kGuard; ++i)
            if (memory[i] != kCanary || memory[memory.size() - 1 - i] != kCanary) return false;
        for (int y = 0; y < h; ++y)
            for (int x = w; x < stride; ++x)
                if (memory[kGuard + static_cast<size_t>(y) * stride + x] != kCanary) return false;
        return true;
    }
};

Operand make_operand(FuzzedDataProvider& in, int format) {
    Operand o;
    if (in.ConsumeIntegralInRange(0, 5) == 0) {
        o.w = in.ConsumeIntegralInRange(1, 4200);
        o.h = in.ConsumeIntegralInRange(1, 2);
    } else {
        o.w = in.ConsumeIntegralInRange(1, 64);
        o.h = in.ConsumeIntegralInRange(1, 48);
    }
    const bool binary = format == ZV_FORMAT_BINARY;
    uint8_t* p = nullptr;
    int32_t stride = 0;
    if (in.ConsumeBool()) {
        o.stride = o.w + in.ConsumeIntegralInRange(0, 33);
        o.memory.assign(2 * kGuard + static_cast<size_t>(o.stride) * o.h, kCanary);
        p = o.memory.data() + kGuard;
        stride = o.stride;
        o.image.reset(zv_image_wrap(p, stride, format, o.w, o.h));
    } else {
        o.image.reset(zv_image_create(nullptr, ZV_CREATE_DEFAULT, format, o.w, o.h, nullptr));
        if (o.image) p = zv_image_write_pixels_c(o.image.get(), 0, &stride);
    }
    FUZZ_CHECK(o.image && p);
    const uint8_t base = in.ConsumeIntegral<uint8_t>(), spread = in.ConsumeIntegral<uint8_t>();
    for (int y = 0; y < o.h; ++y)
        for (int x = 0; x < o.w; ++x) {
            uint32_t v = (static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u) >> 13;
            uint8_t g = static_cast<uint8_t>(std::min(255u, base + (spread ? v % (spread + 1u) : 0u)));
            p[x + static_cast<size_t>(y) * stride] = binary ? (v & 1 ? 255 : 0) : g;
        }
    return o;
}

float any_float(FuzzedDataProvider& in) {
    static const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(),
                                    std::numeric_limits<float>::max(),
                                    std::numeric_limits<float>::min(),
                                    std::numeric_limits<float>::denorm_min(),
                                    0.0f, -0.0f, 1.0f, -1.0f, 1e-7f, 1e7f, 2147483648.0f, 4294967296.0f};
    if (in.ConsumeIntegralInRange(0, 3) == 0)
        return special[in.ConsumeIntegralInRange<size_t>(0, sizeof special / sizeof special[0] - 1)];
    return in.ConsumeFloatingPoint<float>();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    logger_reporter = quiet_reporter;
    FuzzedDataProvider in(data, size);
    const int format = in.ConsumeBool() ? ZV_FORMAT_U8 : ZV_FORMAT_BINARY;
    Operand src = make_operand(in, format);
    const bool aliased = in.ConsumeIntegralInRange(0, 4) == 0;
    Operand dst_own = aliased ? Operand{} : make_operand(in, format);
    Operand& dst = aliased ? src : dst_own;

    zv_homography h{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    bool translation = false;
    int tx = 0, ty = 0;
    switch (in.ConsumeIntegralInRange(0, 4)) {
        case 0: {  // whole-pixel translation times a power of two (the same map)
            translation = true;
            tx = in.ConsumeIntegralInRange(-70, 70);
            ty = in.ConsumeIntegralInRange(-50, 50);
            float c = std::ldexp(in.ConsumeBool() ? 1.0f : -1.0f, in.ConsumeIntegralInRange(-12, 12));
            h = {{c, 0, c * tx, 0, c, c * ty, 0, 0, c}};
            break;
        }
        case 1:  // projective, moderate
            for (int i = 0; i < 9; ++i) h.m[i] += in.ConsumeFloatingPointInRange(-2.0f, 2.0f);
            h.m[6] *= 0.05f;
            h.m[7] *= 0.05f;
            break;
        case 2:  // near singular: second row almost a multiple of the first
        {
            float k = in.ConsumeFloatingPointInRange(-4.0f, 4.0f), e = any_float(in);
            h = {{1, 2, 3, k, 2 * k + e * 1e-6f, 3 * k, in.ConsumeFloatingPoint<float>(), 0, 1}};
            break;
        }
        case 3:  // a few entries replaced by anything
            for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n) h.m[in.ConsumeIntegralInRange(0, 8)] = any_float(in);
            break;
        default:
            for (float& v : h.m) v = any_float(in);
    }

    const std::vector<uint8_t> src_before = src.area(), dst_before = dst.area();
    const uint8_t lo = *std::min_element(src_before.begin(), src_before.end());
    const uint8_t hi = *std::max_element(src_before.begin(), src_before.end());
    const int ok = zv_warp_perspective(src.image.get(), 0, &h, 0, 0, dst.image.get());
    FUZZ_CHECK(ok == 0 || ok == 1);
    FUZZ_CHECK(src.canary_intact() && dst.canary_intact());
    const std::vector<uint8_t> after = dst.area();
    if (!ok) {
        FUZZ_CHECK(!translation);
        FUZZ_CHECK(after == dst_before);
    } else {
        if (!aliased) FUZZ_CHECK(src.area() == src_before);
        for (size_t i = 0; i < after.size(); ++i) {
            uint8_t v = after[i];
            if (format == ZV_FORMAT_BINARY)
                FUZZ_CHECK(v == 0 || v == 255);
            else
                FUZZ_CHECK(v == dst_before[i] || (v >= lo && v <= hi));
        }
        if (translation) {
            for (int y = 0; y < dst.h; ++y)
                for (int x = 0; x < dst.w; ++x) {
                    int sx = x - tx, sy = y - ty;
                    bool inside = sx >= 0 && sx < src.w && sy >= 0 && sy < src.h;
                    uint8_t want = inside ? src_before[static_cast<size_t>(sy) * src.w + sx]
                                          : dst_before[static_cast<size_t>(y) * dst.w + x];
                    FUZZ_CHECK(after[static_cast<size_t>(y) * dst.w + x] == want);
                }
        }
    }

    // Rescaling the same matrix to other sizes, and to its own.
    const int sizes[][4] = {{src.w, src.h, dst.w, dst.h},
                            {src.w, src.h, src.w, src.h},
                            {in.ConsumeIntegralInRange(-1, 1 << 30), in.ConsumeIntegralInRange(-1, 1 << 30),
                             in.ConsumeIntegralInRange(-1, 1 << 30), in.ConsumeIntegralInRange(-1, 1 << 30)}};
    for (const auto& s : sizes) {
        zv_homography out{{7, 7, 7, 7, 7, 7, 7, 7, 7}};
        int r = zv_homography_adapt_to_image_size(&h, s[0], s[1], s[2], s[3], &out);
        FUZZ_CHECK(r == 0 || r == 1);
        for (int i = 0; i < 9; ++i) {
            if (r) {
                FUZZ_CHECK(std::isfinite(out.m[i]));
                if (s[0] == s[2] && s[1] == s[3]) FUZZ_CHECK(out.m[i] == h.m[i]);
            } else {
                FUZZ_CHECK(out.m[i] == 7);
            }
        }
    }
    return 0;
}
