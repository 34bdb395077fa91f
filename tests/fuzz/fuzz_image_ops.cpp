// libFuzzer harness of the platform image layer: a program of random image
// operations (logic, pixel arithmetic, masked operations, thresholds,
// statistics, copies, pyramids, warps) on random operands: owned images and
// images wrapped over caller memory with odd strides, of mismatched sizes
// and formats, with valid and invalid operation codes and arguments.
//
// The program runs once per available kernel path; every result and every
// final pixel must agree with the plain C path. Caller memory around and
// between the rows of wrapped images carries a canary that no operation may
// touch.
#include <korvix/korvix.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <vector>

#include "fuzz_support.h"

namespace {

using kxfuzz::quiet_reporter;

constexpr int kSlots = 6;
constexpr int kMaxOps = 48;
// Guard bytes on each side of the pixels, so a wrapped block is 128 bytes larger than its rows.
constexpr int kGuard = 64;
constexpr uint8_t kCanary = 0xa5;

// One operand: an owned image, or one wrapped over memory of our own with
// guard bytes before and after and a gap at the end of every row.
struct Slot {
    // Owned by the slot, and null when creation or wrapping was refused; the operations then
    // receive a null image. Pass slots by reference, since a copy would delete the same image
    // twice.
    zv_image* image = nullptr;
    std::vector<uint8_t> memory;  // wrapped images only
    // Layout of memory, set for wrapped operands. clear() leaves these values stale, so they mean
    // something just while memory is not empty.
    int stride = 0, width = 0, height = 0;

    ~Slot() { clear(); }
    void clear() {
        // The image goes before the memory its pixels may lie in.
        zv_image_delete(image);
        image = nullptr;
        memory.clear();
    }
    uint8_t* wrapped_pixels() { return memory.data() + kGuard; }
    bool canary_intact() const {
        // Empty memory marks an owned image or an empty slot, which has no guard to check.
        if (memory.empty()) return true;
        for (int i = 0; i < kGuard; ++i)
            if (memory[i] != kCanary || memory[memory.size() - 1 - i] != kCanary) return false;
        // Checks the gap after each row. With width 5 and stride 8, row 2 starts at 64 + 16 = 80
        // and its gap is bytes 85 to 87.
        for (int y = 0; y < height; ++y)
            for (int x = width; x < stride; ++x)
                if (memory[kGuard + static_cast<size_t>(y) * stride + x] != kCanary) return false;
        return true;
    }
};

// Everything observable of a run, compared between kernel paths.
using Log = std::vector<int64_t>;

// Writes -1 for no image, otherwise size, format, time, pyramid levels and a pixel hash. Addresses
// and strides stay out, because they may differ between runs that agree.
void log_image(Log& log, const zv_image* image) {
    if (!image) {
        log.push_back(-1);
        return;
    }
    int w = zv_image_get_width(image), h = zv_image_get_height(image);
    log.push_back(w);
    log.push_back(h);
    log.push_back(zv_image_get_format(image));
    log.push_back(zv_image_get_time(image));
    log.push_back(zv_image_pyramid_levels(image));
    int32_t stride = 0;
    const uint8_t* p = zv_image_read_pixels_c(image, 0, &stride);
    FUZZ_CHECK(p && stride >= w);
    uint64_t hash = 1469598103934665603ull;
    // Multiplying after each XOR makes the hash depend on pixel order as well as values. Row
    // padding is left out, as it is no part of the picture.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) hash = (hash ^ p[x + static_cast<size_t>(y) * stride]) * 1099511628211ull;
    log.push_back(static_cast<int64_t>(hash));
}

int pick_format(FuzzedDataProvider& in) {
    // The two named formats are listed twice, which gives them four of the seven entries.
    static const int formats[] = {ZV_FORMAT_U8, ZV_FORMAT_U8, ZV_FORMAT_BINARY, ZV_FORMAT_BINARY, 0, 6, -1};
    return formats[in.ConsumeIntegralInRange<size_t>(0, std::size(formats) - 1)];
}

void make_operand(FuzzedDataProvider& in, Slot& s) {
    s.clear();
    int w, h;
    switch (in.ConsumeIntegralInRange(0, 7)) {
        case 0: w = in.ConsumeIntegralInRange(1, 4200), h = in.ConsumeIntegralInRange(1, 2); break;
        // Mostly unusable sizes: of these only width 1 with height 1 to 3 is positive both ways.
        case 1: w = in.ConsumeIntegralInRange(-2, 1), h = in.ConsumeIntegralInRange(-2, 3); break;
        default: w = in.ConsumeIntegralInRange(1, 70), h = in.ConsumeIntegralInRange(1, 50);
    }
    int format = pick_format(in);
    bool binary = format == ZV_FORMAT_BINARY;
    // Sizes of zero or less go to zv_image_create, which must refuse them; here they would spoil
    // the buffer size.
    if (in.ConsumeBool() && w > 0 && h > 0) {
        // Strides below the width are refused; the memory is sized for the
        // larger of the two so that a wrongly accepted wrap stays inside it.
        int stride = w + in.ConsumeIntegralInRange(-1, 70);
        int room = std::max(stride, w);
        s.memory.assign(2 * kGuard + static_cast<size_t>(room) * h, kCanary);
        // Holds room and not stride. The two are equal whenever the wrap is accepted, because a
        // stride below the width must be refused.
        s.stride = room;
        s.width = w;
        s.height = h;
        uint8_t* p = s.wrapped_pixels();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Takes one input byte per pixel, and 0 once the input is used up.
                uint8_t v = in.ConsumeIntegral<uint8_t>();
                p[x + static_cast<size_t>(y) * room] = binary ? (v & 1 ? 255 : 0) : v;
            }
        s.image = zv_image_wrap(p, stride, format, w, h);
        // A refused wrap drops its memory, so canary_intact() treats the slot as empty.
        if (!s.image) s.memory.clear();
        else FUZZ_CHECK(stride >= w && w > 0 && h > 0);
    } else {
        s.image = zv_image_create(nullptr, ZV_CREATE_DEFAULT, format, w, h, nullptr);
        if (!s.image) return;
        FUZZ_CHECK(w > 0 && h > 0);
        int32_t stride = 0;
        uint8_t* p = zv_image_write_pixels_c(s.image, 0, &stride);
        uint8_t seed = in.ConsumeIntegral<uint8_t>();
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // One seed byte makes the whole picture, which leaves input for the operations.
                // With seed 0, x = 8 and y = 2 the value is 56 + 26 + 2 = 84; bit 16 is set in it,
                // so a binary pixel becomes 255.
                uint8_t v = static_cast<uint8_t>(seed + x * 7 + y * 13 + ((x * y) >> 3));
                p[x + static_cast<size_t>(y) * stride] = binary ? (v & 16 ? 255 : 0) : v;
            }
    }
    if (s.image) zv_image_set_time(s.image, in.ConsumeIntegral<int8_t>());
}

// One draw in ten is any value from -128 to 127, which may happen to be valid. The list must not
// be empty, or valid.size() - 1 would wrap around.
int pick_code(FuzzedDataProvider& in, std::initializer_list<int> valid) {
    if (in.ConsumeIntegralInRange(0, 9) == 0) return in.ConsumeIntegral<int8_t>();
    return *(valid.begin() + in.ConsumeIntegralInRange<size_t>(0, valid.size() - 1));
}

int32_t pick_value(FuzzedDataProvider& in) {
    static const int32_t special[] = {0, 1, 128, 129, 256, 257, 2570, 32768, 65535, 65536, 65537,
                                      -1, -257, -65536, INT32_MAX, INT32_MIN};
    if (in.ConsumeBool()) return special[in.ConsumeIntegralInRange<size_t>(0, std::size(special) - 1)];
    return in.ConsumeIntegral<int32_t>();
}

// Puts a new result image into a slot (the oldest operands are replaced).
void keep(Slot* slots, int index, zv_image* result) {
    // A failed operation leaves the slot's old operand in use.
    if (!result) return;
    // Frees the old image and any wrapped memory, so result must not be the image already in this
    // slot.
    slots[index].clear();
    slots[index].image = result;
}

// Everything here must follow from data alone. Anything else that reached the log, such as an
// address, would look like a difference between kernel paths.
void run(const uint8_t* data, size_t size, Log& log) {
    FuzzedDataProvider in(data, size);
    Slot slots[kSlots];
    // The operands may use up the whole input. The loop then doesn't run, and the images logged at
    // the end are still compared.
    for (Slot& s : slots) make_operand(in, s);
    for (int n = 0; n < kMaxOps && in.remaining_bytes() > 0; ++n) {
        // The three may be the same slot, so operations also run with source, mask and destination
        // aliased.
        Slot& a = slots[in.ConsumeIntegralInRange(0, kSlots - 1)];
        Slot& b = slots[in.ConsumeIntegralInRange(0, kSlots - 1)];
        Slot& c = slots[in.ConsumeIntegralInRange(0, kSlots - 1)];
        // May name an operand's own slot. That works because keep() runs after the operation has
        // finished with its operands.
        const int out = in.ConsumeIntegralInRange(0, kSlots - 1);
        const int reserved = in.ConsumeIntegralInRange(0, 15) == 0 ? 1 : 0;
        int32_t value = pick_value(in);
        const int32_t* vp = in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &value;
        const int op = in.ConsumeIntegralInRange(0, 15);
        log.push_back(op);
        switch (op) {
            case 0:
                log.push_back(zv_logic_single(a.image, reserved, pick_code(in, {ZV_LOGIC_CLEAR, ZV_LOGIC_NOT})));
                break;
            case 1: {
                int in_place = in.ConsumeIntegralInRange(0, 2);
                zv_image* r = zv_logic_double(a.image, b.image, reserved, in_place,
                                              pick_code(in, {ZV_LOGIC_COPY, ZV_LOGIC_OR, ZV_LOGIC_NOR, ZV_LOGIC_ANDNOT}));
                // Records the kind of result and not its address: 0 for none, 1 for the first
                // operand itself, 2 for a new image.
                log.push_back(r == nullptr ? 0 : r == a.image ? 1 : 2);
                // An in-place result already belongs to its slot. Passing it to keep() could
                // delete it and then store the dead pointer, or give it two owners.
                if (r && r != a.image) keep(slots, out, r);
                break;
            }
            case 2:
                log.push_back(zv_pixop_single(a.image, reserved,
                                              pick_code(in, {ZV_PIX_SET, ZV_PIX_ADD, ZV_PIX_SUB}), vp));
                break;
            case 3: {
                int in_place = in.ConsumeIntegralInRange(0, 2);
                zv_image* r = zv_pixop_double(a.image, b.image, reserved, in_place,
                                              pick_code(in, {ZV_PIX_COPY, ZV_PIX_ADD, ZV_PIX_SUB}),
                                              in.ConsumeIntegralInRange(0, 7) == 0 ? &value : nullptr);
                log.push_back(r == nullptr ? 0 : r == a.image ? 1 : 2);
                if (r && r != a.image) keep(slots, out, r);
                break;
            }
            case 4:
                log.push_back(zv_cond_single(a.image, b.image, reserved,
                                             pick_code(in, {ZV_PIX_SET, ZV_PIX_ADD, ZV_PIX_SUB}), vp));
                break;
            case 5:
                log.push_back(zv_cond_double(a.image, b.image, c.image, reserved,
                                             pick_code(in, {ZV_PIX_COPY, ZV_PIX_ADD, ZV_PIX_SUB}),
                                             in.ConsumeIntegralInRange(0, 7) == 0 ? &value : nullptr));
                break;
            case 6: {
                zv_image* r = zv_thresh(a.image, reserved, pick_code(in, {ZV_CMP_BELOW}), vp);
                // Logged before keep() takes it, since a result may be overwritten before the
                // final log.
                log_image(log, r);
                keep(slots, out, r);
                break;
            }
            case 7: {
                // A copy of the pointer, because the call takes the address of an image pointer.
                // It is null if slot b is empty, which is a different case from passing no address
                // at all.
                zv_image* t = b.image;
                zv_image* r = zv_thresh_pixel(a.image, reserved, pick_code(in, {ZV_CMP_BELOW}),
                                              in.ConsumeIntegralInRange(0, 15) == 0 ? nullptr : &t);
                log_image(log, r);
                keep(slots, out, r);
                break;
            }
            case 8:
                log.push_back(zv_stat_single(a.image, reserved, pick_code(in, {ZV_STAT_MEAN})));
                break;
            case 9: {
                int flags = pick_code(in, {ZV_COPY_DATA, ZV_COPY_PYRAMID, ZV_COPY_DATA | 1, ZV_COPY_DATA | 2,
                                           ZV_COPY_DATA | 5, ZV_COPY_DATA | 255, ZV_COPY_PYRAMID | 1});
                zv_image* r = zv_image_copy(a.image, flags, reserved ? &value : nullptr);
                log_image(log, r);
                keep(slots, out, r);
                break;
            }
            case 10:
                log.push_back(zv_image_pyramid(a.image));
                break;
            case 11: {
                zv_homography h{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
                // Zero rounds leave the identity matrix. Otherwise up to three entries become
                // finite values from -50 to 50.
                for (int i = in.ConsumeIntegralInRange(0, 3); i > 0; --i)
                    h.m[in.ConsumeIntegralInRange(0, 8)] = in.ConsumeFloatingPointInRange(-50.0f, 50.0f);
                log.push_back(zv_warp_perspective(a.image, reserved, &h, 0, 0, b.image));
                break;
            }
            case 12:
                // Rebuilding a slot brings wrapped images back, since each result kept turns its
                // slot into an owned one.
                make_operand(in, a);
                break;
            case 13:
                if (a.image) zv_image_set_time(a.image, in.ConsumeIntegral<int64_t>());
                break;
            case 14: {
                // A negative start value makes the check fail if pixels come back without the
                // stride being set.
                int32_t stride = -7;
                const uint8_t* p = zv_image_read_pixels_c(a.image, reserved, &stride);
                FUZZ_CHECK(!p || stride >= zv_image_get_width(a.image));
                log.push_back(p != nullptr);
                break;
            }
            default:
                log_image(log, a.image);
        }
        // Checks all slots after each operation, so a stray write is caught at the operation that
        // made it.
        for (const Slot& s : slots) FUZZ_CHECK(s.canary_intact());
    }
    // Catches differences in images that were changed in place and not logged since.
    for (const Slot& s : slots) log_image(log, s.image);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    logger_reporter = quiet_reporter;
    // Selected explicitly, so that the reference doesn't depend on which path was active before.
    FUZZ_CHECK(zv_kernels_set_path(ZV_PATH_C) == 0);
    Log reference;
    run(data, size, reference);
    for (int path : {ZV_PATH_SSE2, ZV_PATH_AVX2, ZV_PATH_NEON}) {
        if (!zv_kernels_path_available(path)) continue;
        FUZZ_CHECK(zv_kernels_set_path(path) == 0);
        Log other;
        // Starts again from the same bytes, with fresh operands and nothing carried over from the
        // reference run.
        run(data, size, other);
        // The comparison covers length as well as values, so a run that took a different course
        // also counts.
        if (other != reference) {
            std::fprintf(stderr, "kernel path %d differs from the C path\n", path);
            // Aborting makes libFuzzer report and save the input.
            std::abort();
        }
    }
    // The path setting outlasts the runs, so it is put back to automatic selection before the next
    // input.
    zv_kernels_set_path(ZV_PATH_AUTO);
    return 0;
}
