// libFuzzer harness of the public subtractor API. The input chooses the
// frame size (1x1, odd, very wide), threading, parameters (NaN, negative,
// huge) and then a sequence of calls with frames, masks and homographies of
// right or wrong sizes and formats, wrapped frames with odd strides, and an
// occasional injected failure. Every call must return a valid result or its
// failure value; the sanitizers catch the rest.
#include <korvix/korvix.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <vector>

#include "fuzz_support.h"

namespace {

using kxfuzz::quiet_reporter;
using kxfuzz::Image;

// unique_ptr skips its deleter for a null pointer, so a handle that korvix_create refused needs no
// special case.
struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
using Korvix = std::unique_ptr<korvix, KorvixDeleter>;

// Bounds that keep one input's memory small: frames of at most 64 Ki pixels
// and at most 24 samples per model.
constexpr int kMaxPixels = 1 << 16;
// Upper end of the ordinary draws in pick_samples. The query operation draws indexes up to one
// past it, to reach beyond the end of a model.
constexpr int kMaxSamples = 24;
constexpr int kMaxCalls = 64;

// A third of the draws each go to the table, to the range 0 to 1, and to any finite float.
// ConsumeFloatingPoint spans lowest to max, so NaN and the infinities come from the table alone.
// With the input used up, every draw returns its low end: case 0, entry 0, which is NaN.
float pick_float(FuzzedDataProvider& in) {
    static const float special[] = {std::numeric_limits<float>::quiet_NaN(),
                                    std::numeric_limits<float>::infinity(),
                                    -std::numeric_limits<float>::infinity(),
                                    0.0f, -0.0f, 1.0f, 1.0000001f, -1e-9f, 0.5f, 1e30f, -1e30f,
                                    32767.0f, 32768.0f, 1e-45f};
    switch (in.ConsumeIntegralInRange(0, 2)) {
        case 0: return special[in.ConsumeIntegralInRange<size_t>(0, std::size(special) - 1)];
        case 1: return in.ConsumeFloatingPointInRange(0.0f, 1.0f);
        default: return in.ConsumeFloatingPoint<float>();
    }
}

// Half the draws take an extreme value and ignore low and high, so the result may lie outside that
// range. Callers must not index with it or size memory by it.
int32_t pick_int(FuzzedDataProvider& in, int32_t low, int32_t high) {
    static const int32_t special[] = {INT32_MIN, INT32_MIN + 1, -1, 0, 1, 2, INT32_MAX - 1, INT32_MAX};
    if (in.ConsumeBool()) return special[in.ConsumeIntegralInRange<size_t>(0, std::size(special) - 1)];
    return in.ConsumeIntegralInRange(low, high);
}

// Sample counts stay small (allocation) but may be zero or negative.
int32_t pick_samples(FuzzedDataProvider& in) {
    // One draw in eight is negative. With no input left the draw is 0 and the bool is false, so
    // the result is -1.
    if (in.ConsumeIntegralInRange(0, 7) == 0) return in.ConsumeBool() ? INT32_MIN : -1;
    return in.ConsumeIntegralInRange(0, kMaxSamples);
}

// Starts from the defaults and replaces a field when its bit in which is set. For example, which =
// 5 is 1 + 4, so min_matches and thresh_range are drawn and the rest keep their defaults. A new
// field needs a bit of its own; those from 1024 up are free.
korvix_params pick_params(FuzzedDataProvider& in) {
    korvix_params p = korvix_default_params;
    uint16_t which = in.ConsumeIntegral<uint16_t>();
    if (which & 1) p.min_matches = pick_int(in, -2, 50);
    if (which & 2) p.thresh_min = pick_float(in);
    if (which & 4) p.thresh_range = pick_float(in);
    if (which & 8) p.volatility_thresh = pick_float(in);
    if (which & 16) p.fast_update_interval = pick_int(in, -2, 8);
    // Goes through pick_samples because pick_int can return INT32_MAX, which as a sample count
    // would ask for a huge allocation.
    if (which & 32) p.fast_num_samples = pick_samples(in);
    if (which & 64) p.slow_update_interval = pick_int(in, -2, 9);
    if (which & 128) p.slow_num_samples = pick_samples(in);
    if (which & 256) p.similarity_update = in.ConsumeIntegral<uint8_t>();
    if (which & 512) p.neighbor_difference = in.ConsumeIntegral<uint8_t>();
    return p;
}

struct Size {
    int w, h;
};

// Six draws in ten give an ordinary size up to 70x50. The largest shape is 4200x3, 12600 pixels,
// well below kMaxPixels.
Size pick_size(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 9)) {
        case 0: return {1, 1};
        case 1: return {in.ConsumeIntegralInRange(1, 4200), in.ConsumeIntegralInRange(1, 3)};
        case 2: return {in.ConsumeIntegralInRange(1, 3), in.ConsumeIntegralInRange(1, 4200)};
        case 3: {
            // The width is unusable in each of these, so the handle must be refused whatever
            // height goes with it.
            static const int bad[] = {0, -1, INT_MIN};
            return {bad[in.ConsumeIntegralInRange(0, 2)], in.ConsumeIntegralInRange(-1, 9)};
        }
        default: return {in.ConsumeIntegralInRange(1, 70), in.ConsumeIntegralInRange(1, 50)};
    }
}

// Pixels from the input where it has them, a pattern elsewhere.
void fill(FuzzedDataProvider& in, uint8_t* pixels, int stride, int w, int h, bool binary) {
    size_t n = static_cast<size_t>(w) * h;
    // The result may hold fewer bytes than asked for when the input runs short, so the loop tests
    // bytes.size() and not n.
    std::vector<uint8_t> bytes = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, n));
    uint8_t seed = bytes.empty() ? 0x5a : bytes.back();
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            size_t i = static_cast<size_t>(y) * w + x;
            // The index counts picture pixels and not stride, so the same bytes give the same
            // picture in owned and wrapped images. Past the input a gradient takes over: with no
            // bytes, seed is 90 and the pixel at x = 2, y = 1 gets 90 + 6 + 5 = 101.
            uint8_t v = i < bytes.size() ? bytes[i] : static_cast<uint8_t>(seed + x * 3 + y * 5);
            // Binary images get 0 or 255 from the lowest bit. Bytes between the width and the
            // stride are left alone.
            pixels[x + static_cast<size_t>(y) * stride] = binary ? (v & 1 ? 255 : 0) : v;
        }
}

// A frame-like image: usually of the handle's size and format, sometimes of
// another size or format, sometimes over caller memory with an odd stride,
// sometimes NULL. Wrapped pixels live in store.
Image pick_image(FuzzedDataProvider& in, Size s, int format,
                 std::vector<std::unique_ptr<std::vector<uint8_t>>>& store) {
    int w = s.w, h = s.h, fmt = format;
    // One number picks at most one deviation: 0 is NULL, 1 the other format, 2 the width, 3 the
    // height, 4 and 5 wrapped memory. Kinds 6 to 11 give a plain owned image of the requested size
    // and format.
    int kind = in.ConsumeIntegralInRange(0, 11);
    if (kind == 0) return nullptr;
    if (kind == 1) fmt = fmt == ZV_FORMAT_U8 ? ZV_FORMAT_BINARY : ZV_FORMAT_U8;
    if (kind == 2) w = std::max(1, w + in.ConsumeIntegralInRange(-2, 2));
    if (kind == 3) h = std::max(1, h + in.ConsumeIntegralInRange(-2, 2));
    if (static_cast<int64_t>(w) * h > kMaxPixels) return nullptr;
    Image image;
    int32_t stride = 0;
    uint8_t* pixels = nullptr;
    if (kind == 4 || kind == 5) {
        stride = w + in.ConsumeIntegralInRange(0, 37);
        // Growing store moves the pointers and not the buffers, so images wrapped earlier keep
        // valid pixels. Buffers stay until the end of the input, even if the wrap fails.
        store.push_back(std::make_unique<std::vector<uint8_t>>(static_cast<size_t>(stride) * h));
        pixels = store.back()->data();
        image.reset(zv_image_wrap(pixels, stride, fmt, w, h));
    } else {
        image.reset(zv_image_create(nullptr, ZV_CREATE_DEFAULT, fmt, w, h, nullptr));
        if (image) pixels = zv_image_write_pixels_c(image.get(), 0, &stride);
    }
    // After a failed wrap pixels is still set, and after a failed create it is still null, so both
    // are tested before writing.
    if (!image || !pixels) return nullptr;
    fill(in, pixels, stride, w, h, fmt == ZV_FORMAT_BINARY);
    return image;
}

zv_homography pick_homography(FuzzedDataProvider& in) {
    zv_homography h{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0:  // a small camera motion
            // Ones on the diagonal with m[1] and -m[1] opposite each other make a small rotation;
            // m[2] and m[5] shift, and m[6] adds slight perspective.
            h.m[2] = in.ConsumeFloatingPointInRange(-8.0f, 8.0f);
            h.m[5] = in.ConsumeFloatingPointInRange(-8.0f, 8.0f);
            h.m[1] = in.ConsumeFloatingPointInRange(-0.1f, 0.1f);
            h.m[3] = -h.m[1];
            h.m[6] = in.ConsumeFloatingPointInRange(-0.002f, 0.002f);
            break;
        case 1:  // integer translation
            h.m[2] = static_cast<float>(in.ConsumeIntegralInRange(-100, 100));
            h.m[5] = static_cast<float>(in.ConsumeIntegralInRange(-100, 100));
            break;
        case 2:  // a few entries replaced by anything
            // The same entry can be drawn twice, so n is the most that change.
            for (int n = in.ConsumeIntegralInRange(1, 4); n > 0; --n)
                h.m[in.ConsumeIntegralInRange(0, 8)] = pick_float(in);
            break;
        default:
            for (float& v : h.m) v = in.ConsumeFloatingPoint<float>();
    }
    return h;
}

// A null mask is the allowed failure value and passes. Any other must be binary, of the handle's
// size, and hold 0 or 255 in every pixel.
void check_mask(const zv_image* mask, Size s) {
    if (!mask) return;
    FUZZ_CHECK(zv_image_get_format(mask) == ZV_FORMAT_BINARY);
    FUZZ_CHECK(zv_image_get_width(mask) == s.w && zv_image_get_height(mask) == s.h);
    int32_t stride = 0;
    const uint8_t* p = zv_image_read_pixels_c(mask, 0, &stride);
    FUZZ_CHECK(p && stride >= s.w);
    for (int y = 0; y < s.h; ++y)
        for (int x = 0; x < s.w; ++x) {
            uint8_t v = p[x + static_cast<size_t>(y) * stride];
            FUZZ_CHECK(v == 0 || v == 255);
        }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    logger_reporter = quiet_reporter;
    FuzzedDataProvider in(data, size);
    const Size s = pick_size(in);
    const bool threaded = in.ConsumeIntegralInRange(0, 3) == 0;
    const bool defaults = in.ConsumeIntegralInRange(0, 3) == 0;
    // Drawn even when defaults discards it, so that choice doesn't shift the input bytes that
    // later draws see.
    const korvix_params p = pick_params(in);
    // Sizes of zero or less skip this limit on purpose, so that korvix_create gets to refuse them.
    if (s.w > 0 && s.h > 0 && static_cast<int64_t>(s.w) * s.h > kMaxPixels) return 0;

    Korvix k(korvix_create(s.w, s.h, threaded, defaults ? nullptr : &p));
    // Refusal is a valid outcome for any arguments. The check after it tests the reverse: a handle
    // must mean a positive size.
    if (!k) return 0;
    FUZZ_CHECK(s.w > 0 && s.h > 0);
    // Indexed by model number, fast then slow. These are the upper bounds for the sample counts
    // queried below.
    const int32_t samples[2] = {defaults ? korvix_default_params.fast_num_samples : p.fast_num_samples,
                                defaults ? korvix_default_params.slow_num_samples : p.slow_num_samples};

    std::vector<std::unique_ptr<std::vector<uint8_t>>> store;
    Image index(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, s.w, s.h, nullptr));
    // No failure has been armed yet, so this creation must succeed.
    FUZZ_CHECK(index);
    {
        int32_t stride = 0;
        fill(in, zv_image_write_pixels_c(index.get(), 0, &stride), stride, s.w, s.h, false);
    }
    Image last_mask;
    int64_t time = 0;
    for (int call = 0; call < kMaxCalls && in.remaining_bytes() > 0; ++call) {
        int op = in.ConsumeIntegralInRange(0, 9);
        bool inject = in.ConsumeIntegralInRange(0, 15) == 0;
        // Armed before the operation draws its images, so the failure may also strike inside
        // pick_image and leave a frame or mask null.
        if (inject) zv_fault_fail_nth(in.ConsumeIntegralInRange(1, 40), in.ConsumeIntegralInRange(1, ZV_FAULT_ALL));
        switch (op) {
            case 0:
            case 1:
            case 2: {  // a frame: foreground, then (mostly) update
                Image frame = pick_image(in, s, ZV_FORMAT_U8, store);
                if (frame) {
                    int t = in.ConsumeIntegralInRange(0, 7);
                    // One draw in eight repeats the last time and one takes any 64-bit value,
                    // possibly backwards, without touching time. The others step forward by one.
                    zv_image_set_time(frame.get(), t == 0 ? time : t == 1 ? in.ConsumeIntegral<int64_t>() : ++time);
                }
                Image idx = in.ConsumeIntegralInRange(0, 7) == 0 ? pick_image(in, s, ZV_FORMAT_U8, store) : nullptr;
                const zv_image* use_index = idx ? idx.get() : index.get();
                Image fg(korvix_calc_foreground(k.get(), frame.get(), use_index));
                check_mask(fg.get(), s);
                // Operation 2 stops here, so a foreground is also calculated with no update after
                // it, and its mask isn't kept.
                if (op == 2) break;
                Image other = in.ConsumeIntegralInRange(0, 5) == 0 ? pick_image(in, s, ZV_FORMAT_BINARY, store) : nullptr;
                // A separately drawn mask comes first, then this frame's foreground, then the last
                // one kept, which may still be null.
                const zv_image* exclusion = other ? other.get() : fg ? fg.get() : last_mask.get();
                korvix_update(k.get(), frame.get(), exclusion);
                if (fg) last_mask = std::move(fg);
                break;
            }
            case 3: {  // update with a mask of any kind
                Image frame = pick_image(in, s, ZV_FORMAT_U8, store);
                if (frame) zv_image_set_time(frame.get(), ++time);
                Image mask = pick_image(in, s, ZV_FORMAT_BINARY, store);
                korvix_update(k.get(), frame.get(), mask.get());
                break;
            }
            case 4:
            case 5: {  // camera move
                Image frame = pick_image(in, s, ZV_FORMAT_U8, store);
                if (frame) zv_image_set_time(frame.get(), ++time);
                zv_homography h = pick_homography(in);
                bool null_h = in.ConsumeIntegralInRange(0, 15) == 0;
                int32_t r = korvix_move(k.get(), frame.get(), null_h ? nullptr : &h);
                FUZZ_CHECK(r == 0 || r == -1);
                break;
            }
            case 6:
                korvix_reset(k.get());
                // The state is checked just for calls with no failure armed.
                FUZZ_CHECK(!korvix_is_initialized(k.get()) || inject);
                break;
            case 7: {  // read-only queries
                int32_t model = in.ConsumeIntegralInRange(-1, 2);
                int32_t n = korvix_get_num_samples(k.get(), model);
                if (model == 0 || model == 1)
                    FUZZ_CHECK(n >= 0 && n <= samples[model]);
                else
                    FUZZ_CHECK(n == -1);
                int32_t i = pick_int(in, -1, kMaxSamples + 1);
                const zv_image* sample = korvix_get_sample(k.get(), model, i);
                if (sample) {
                    // A null sample is accepted for any index. For an invalid model n is -1, so
                    // any sample returned fails this check.
                    FUZZ_CHECK(i >= 0 && i < n);
                    FUZZ_CHECK(zv_image_get_width(sample) == s.w && zv_image_get_height(sample) == s.h);
                }
                uint8_t ready = korvix_is_initialized(k.get());
                FUZZ_CHECK(ready == 0 || ready == 1);
                break;
            }
            case 8:  // NULL handle calls
                korvix_update(nullptr, nullptr, nullptr);
                FUZZ_CHECK(korvix_calc_foreground(nullptr, index.get(), index.get()) == nullptr);
                FUZZ_CHECK(korvix_move(nullptr, index.get(), nullptr) == -1);
                korvix_reset(nullptr);
                FUZZ_CHECK(korvix_is_initialized(nullptr) == 0);
                break;
            default: {  // a new index image
                Image idx = pick_image(in, s, ZV_FORMAT_U8, store);
                // An image of another size or format is dropped, so index stays a valid fallback
                // for later frames.
                if (idx && zv_image_get_width(idx.get()) == s.w && zv_image_get_height(idx.get()) == s.h &&
                    zv_image_get_format(idx.get()) == ZV_FORMAT_U8)
                    index = std::move(idx);
                break;
            }
        }
        // Disarms a failure that hasn't fired, so it can't strike in a later call or in the next
        // input.
        if (inject) zv_fault_fail_nth(0, 0);
    }
    // The index may be over memory in store: delete it before store goes.
    last_mask.reset();
    // k was declared before store, so leaving it to scope exit would destroy it after the images
    // and their memory.
    k.reset();
    index.reset();
    return 0;
}
