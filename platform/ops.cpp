// Whole-image operations: argument checks, then a walk over the rows that
// hands each row (or the whole buffer, when rows are contiguous) to the
// current kernel table.
#include <korvix/logger.h>
#include <korvix/zv_image.h>

#include <cstdint>

#include "image_internal.h"
#include "kernels/kernels.h"

namespace {

// Integer division in C++ truncates toward zero, so the quotient is lowered by one when there is a
// remainder and the signs differ. For a = -18232 and b = 65536 the quotient 0 becomes -1, which
// keeps the rounding in grey_of the same on both sides of zero.
int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Grey level of a value: v * 255 / 65536 rounded to the nearest, halves up.
int64_t grey_of(int32_t v) { return floor_div(int64_t(v) * 255 + 32768, 65536); }

// Limits the rounded level to what a pixel byte can hold. A value of 32768 gives 127.5, rounded up
// to 128; 65536 gives 255; a negative value ends at 0 and anything larger than white at 255.
uint8_t clamped_grey(int32_t v) {
    int64_t g = grey_of(v);
    return uint8_t(g < 0 ? 0 : g > 255 ? 255 : g);
}

// Needed where pixels of both images are combined directly; strides and padding may still differ,
// because plan deals with those.
bool same_layout(const zv_image* a, const zv_image* b) {
    return a->width == b->width && a->height == b->height && a->format == b->format;
}
// Leaves the format out, for operations that pair a grey image with a binary mask or result.
bool same_size(const zv_image* a, const zv_image* b) {
    return a->width == b->width && a->height == b->height;
}

// How many pixels a kernel call covers. Padded images (all of one size) let
// the kernels run to the end of the padded row; when their rows also follow
// each other without a gap, the whole image is one run.
struct walk {
    // Bytes handed to the kernel in one call, one byte per pixel.
    int run;
    // Number of kernel calls, which is 1 when the whole image is a single run.
    int rows;
};

// Expects at least one image and all of equal size, since width and height are read from the first
// one only. Callers compare sizes beforehand.
walk plan(const zv_image* const* images, int count) {
    const zv_image* first = images[0];
    bool padded = true, contiguous = true;
    // The width rounded up to a multiple of ZV_ROW_ALIGN; with an alignment of 32, a width of 100
    // would give a run of 128.
    int run = (first->width + ZV_ROW_ALIGN - 1) / ZV_ROW_ALIGN * ZV_ROW_ALIGN;
    for (int i = 0; i < count; ++i) {
        padded = padded && images[i]->padded;
        contiguous = contiguous && images[i]->stride == run;
    }
    // One image without padding is enough to hold every row to its exact width, as the bytes past
    // its width must not be read or written. This test comes before the contiguous one, so a
    // matching stride alone does not widen the run.
    if (!padded) return {first->width, first->height};
    // Here each stride equals run, so run * height covers exactly the rows with their padding,
    // which the kernel then processes along with the pixels.
    if (contiguous) return {run * first->height, 1};
    return {run, first->height};
}

// The walk functions differ only in the number of images. Each row is found from its own image's
// stride, with y widened first so that the offset is computed in ptrdiff_t.
template <typename Fn>
void walk1(zv_image* d, Fn fn) {
    const zv_image* all[] = {d};
    walk w = plan(all, 1);
    for (int y = 0; y < w.rows; ++y) fn(d->pixels + ptrdiff_t(y) * d->stride, w.run);
}

// The destination takes part in the plan too, so an unpadded destination also limits the run.
template <typename Fn>
void walk2(zv_image* d, const zv_image* a, Fn fn) {
    const zv_image* all[] = {d, a};
    walk w = plan(all, 2);
    for (int y = 0; y < w.rows; ++y)
        fn(d->pixels + ptrdiff_t(y) * d->stride, a->pixels + ptrdiff_t(y) * a->stride, w.run);
}

template <typename Fn>
void walk3(zv_image* d, const zv_image* a, const zv_image* b, Fn fn) {
    const zv_image* all[] = {d, a, b};
    walk w = plan(all, 3);
    for (int y = 0; y < w.rows; ++y)
        fn(d->pixels + ptrdiff_t(y) * d->stride, a->pixels + ptrdiff_t(y) * a->stride,
           b->pixels + ptrdiff_t(y) * b->stride, w.run);
}

// The shape shared by the two-source kernels and the masked ones of zv_cond_double, where the
// third pointer is the mask.
typedef void (*binary_kernel)(uint8_t*, const uint8_t*, const uint8_t*, int);

// Only the size comes from like; the format is given separately so that a threshold can turn a
// grey image into a binary one. Callers must check for null.
zv_image* new_result(int format, const zv_image* like) {
    return zv_image_create(nullptr, ZV_CREATE_DEFAULT, format, like->width, like->height, nullptr);
}

// d := a op b, into a (in place) or into a new image of a's format.
zv_image* apply_binary(zv_image* a, const zv_image* b, int in_place, binary_kernel k) {
    // In place, d and a are the same image, so the kernel receives equal destination and first
    // source pointers.
    zv_image* d = in_place ? a : new_result(a->format, a);
    if (!d) return nullptr;
    walk3(d, a, b, [k](uint8_t* dr, const uint8_t* ar, const uint8_t* br, int n) { k(dr, ar, br, n); });
    return d;
}

// d := b, into a (in place) or into a new image of a's format.
zv_image* apply_copy(zv_image* a, const zv_image* b, int in_place, const zv_kernels* k) {
    // The old pixels of a are never read: a supplies the destination, or the format and size of a
    // new one.
    zv_image* d = in_place ? a : new_result(a->format, a);
    if (!d) return nullptr;
    walk2(d, b, [k](uint8_t* dr, const uint8_t* br, int n) { k->copy(dr, br, n); });
    return d;
}

}  // namespace

int zv_logic_single(zv_image* a, int reserved, int op) {
    // Counts the failed conditions, so one call can report several bad arguments. No image is
    // dereferenced until the count is known to be zero.
    int bad = (a == nullptr) + (reserved != 0) + (op != ZV_LOGIC_CLEAR && op != ZV_LOGIC_NOT);
    if (bad) {
        REPORT_INVALID(bad);
        return 0;
    }
    // The table is fetched once per operation, so all rows go through the same kernels.
    const zv_kernels* k = zv_kernels_get();
    if (op == ZV_LOGIC_CLEAR)
        walk1(a, [k](uint8_t* d, int n) { k->set(d, 0, n); });
    else
        walk1(a, [k](uint8_t* d, int n) { k->logic_not(d, d, n); });
    return 1;
}

// Returns a itself when in_place is 1, otherwise a new image that leaves a unchanged; null means
// failure.
zv_image* zv_logic_double(zv_image* a, const zv_image* b, int reserved, int in_place, int op) {
    int bad = (a == nullptr) + (b == nullptr) + (reserved != 0) + (in_place != 0 && in_place != 1) +
              (op != ZV_LOGIC_COPY && op != ZV_LOGIC_OR && op != ZV_LOGIC_NOR && op != ZV_LOGIC_ANDNOT);
    if (bad) {
        REPORT_INVALID(bad);
        return nullptr;
    }
    if (!same_layout(a, b)) {
        LOGGER_ERROR("Mismatching images");
        return nullptr;
    }
    const zv_kernels* k = zv_kernels_get();
    zv_image* d = nullptr;
    if (op == ZV_LOGIC_COPY) {
        d = apply_copy(a, b, in_place, k);
    } else {
        // The check above admits four operations and copy is already handled, so the last branch
        // can only be ANDNOT.
        binary_kernel kernel = op == ZV_LOGIC_OR    ? k->logic_or
                               : op == ZV_LOGIC_NOR ? k->logic_nor
                                                    : k->logic_andnot;
        d = apply_binary(a, b, in_place, kernel);
    }
    if (!d) LOGGER_ERROR("Failed to create result image");
    return d;
}

int zv_pixop_single(zv_image* a, int reserved, int op, const int32_t* value) {
    int bad = (a == nullptr) + (reserved != 0) +
              (op != ZV_PIX_SET && op != ZV_PIX_ADD && op != ZV_PIX_SUB) + (value == nullptr);
    if (bad) {
        REPORT_INVALID(bad);
        return 0;
    }
    if (a->format != ZV_FORMAT_U8) {
        LOGGER_ERROR("Invalid format");
        return 0;
    }
    const zv_kernels* k = zv_kernels_get();
    // A negative value clamps to 0, so adding it leaves the image as it is instead of darkening
    // it, while setting it writes 0.
    uint8_t g = clamped_grey(*value);
    // Adding or subtracting 0 changes no pixel: the pass is left out.
    if (op != ZV_PIX_SET && g == 0) return 1;
    if (op == ZV_PIX_SET)
        walk1(a, [k, g](uint8_t* d, int n) { k->set(d, g, n); });
    else if (op == ZV_PIX_ADD)
        walk1(a, [k, g](uint8_t* d, int n) { k->add_sat_value(d, d, g, n); });
    else
        walk1(a, [k, g](uint8_t* d, int n) { k->sub_sat_value(d, d, g, n); });
    return 1;
}

zv_image* zv_pixop_double(zv_image* a, const zv_image* b, int reserved, int in_place, int op,
                          const int32_t* value) {
    // The operand is image b here, so value must be null, the reverse of zv_pixop_single.
    int bad = (a == nullptr) + (b == nullptr) + (reserved != 0) + (in_place != 0 && in_place != 1) +
              (op != ZV_PIX_COPY && op != ZV_PIX_ADD && op != ZV_PIX_SUB) + (value != nullptr);
    if (bad) {
        REPORT_INVALID(bad);
        return nullptr;
    }
    if (!same_layout(a, b)) {
        LOGGER_ERROR("Mismatching images");
        return nullptr;
    }
    if (a->format != ZV_FORMAT_U8) {
        LOGGER_ERROR("Invalid format");
        return nullptr;
    }
    const zv_kernels* k = zv_kernels_get();
    zv_image* d = nullptr;
    if (op == ZV_PIX_COPY) {
        d = apply_copy(a, b, in_place, k);
    } else {
        d = apply_binary(a, b, in_place, op == ZV_PIX_ADD ? k->add_sat : k->sub_sat);
    }
    if (!d) LOGGER_ERROR("Failed to create result image");
    return d;
}

int zv_cond_single(zv_image* dst, const zv_image* mask, int reserved, int op, const int32_t* value) {
    int bad = (dst == nullptr) + (mask == nullptr) + (reserved != 0) +
              (op != ZV_PIX_SET && op != ZV_PIX_ADD && op != ZV_PIX_SUB) + (value == nullptr);
    if (bad) {
        REPORT_INVALID(bad);
        return 0;
    }
    // Only sizes are compared, because the two formats are required to differ: U8 for dst, BINARY
    // for mask.
    if (!same_size(dst, mask)) {
        LOGGER_ERROR("Mismatching images");
        return 0;
    }
    if (dst->format != ZV_FORMAT_U8 || mask->format != ZV_FORMAT_BINARY) {
        LOGGER_ERROR("Invalid format");
        return 0;
    }
    const zv_kernels* k = zv_kernels_get();
    uint8_t g = clamped_grey(*value);
    // The three kernels share one signature, so the choice is made once, outside the row loop.
    auto kernel = op == ZV_PIX_SET ? k->cond_set : op == ZV_PIX_ADD ? k->cond_add_value : k->cond_sub_value;
    walk2(dst, mask, [kernel, g](uint8_t* d, const uint8_t* m, int n) { kernel(d, m, g, n); });
    return 1;
}

int zv_cond_double(zv_image* dst, const zv_image* src, const zv_image* mask, int reserved, int op,
                   const int32_t* value) {
    int bad = (dst == nullptr) + (src == nullptr) + (mask == nullptr) + (reserved != 0) +
              (op != ZV_PIX_COPY && op != ZV_PIX_ADD && op != ZV_PIX_SUB) + (value != nullptr);
    if (bad) {
        REPORT_INVALID(bad);
        return 0;
    }
    // src must match dst in format, so the U8 test on dst below covers src as well.
    if (!same_size(dst, src) || !same_size(dst, mask) || dst->format != src->format) {
        LOGGER_ERROR("Mismatching images");
        return 0;
    }
    if (dst->format != ZV_FORMAT_U8 || mask->format != ZV_FORMAT_BINARY) {
        LOGGER_ERROR("Invalid format");
        return 0;
    }
    const zv_kernels* k = zv_kernels_get();
    binary_kernel kernel = op == ZV_PIX_COPY ? k->cond_copy : op == ZV_PIX_ADD ? k->cond_add : k->cond_sub;
    walk3(dst, src, mask, [kernel](uint8_t* d, const uint8_t* s, const uint8_t* m, int n) { kernel(d, s, m, n); });
    return 1;
}

zv_image* zv_thresh(const zv_image* image, int reserved, int cmp, const int32_t* value) {
    int bad = (image == nullptr) + (reserved != 0) + (cmp != ZV_CMP_BELOW) + (value == nullptr);
    if (bad) {
        REPORT_INVALID(bad);
        return nullptr;
    }
    zv_image* d = new_result(ZV_FORMAT_BINARY, image);
    if (!d) {
        LOGGER_ERROR("Failed to create result image");
        return nullptr;
    }
    const zv_kernels* k = zv_kernels_get();
    // The comparison uses the unclamped grey level: below 1 nothing is
    // below it, above 255 everything is.
    int64_t g = grey_of(*value);
    // A level of 255 still needs the kernel, since a pixel of 255 is not below it. A value of
    // 70000 gives level 272 and fills the result with 255 without reading the image.
    if (g <= 0 || g > 255) {
        uint8_t fill = g > 255 ? 255 : 0;
        walk1(d, [k, fill](uint8_t* dr, int n) { k->set(dr, fill, n); });
    } else {
        // Only 1 to 255 reach this branch, so the cast loses nothing.
        uint8_t limit = uint8_t(g);
        walk2(d, image, [k, limit](uint8_t* dr, const uint8_t* a, int n) { k->thresh_below_value(dr, a, limit, n); });
    }
    return d;
}

zv_image* zv_thresh_pixel(const zv_image* image, int reserved, int cmp, zv_image* const* threshold) {
    // The short-circuit keeps a null threshold from being dereferenced; a null pointer and a
    // pointer to null count as the same single failure.
    int bad = (image == nullptr) + (reserved != 0) + (cmp != ZV_CMP_BELOW) +
              (threshold == nullptr || *threshold == nullptr);
    if (bad) {
        REPORT_INVALID(bad);
        return nullptr;
    }
    const zv_image* t = *threshold;
    if (!same_size(image, t)) {
        LOGGER_ERROR("Mismatching images");
        return nullptr;
    }
    if (t->format != ZV_FORMAT_U8) {
        LOGGER_ERROR("Invalid format");
        return nullptr;
    }
    zv_image* d = new_result(ZV_FORMAT_BINARY, image);
    if (!d) {
        LOGGER_ERROR("Failed to create result image");
        return nullptr;
    }
    const zv_kernels* k = zv_kernels_get();
    walk3(d, image, t, [k](uint8_t* dr, const uint8_t* a, const uint8_t* tr, int n) { k->thresh_below(dr, a, tr, n); });
    return d;
}

// Returns the mean on the scale where 65536 is white, the inverse of grey_of. Failure is -1, which
// no mean can equal.
int32_t zv_stat_single(const zv_image* image, int reserved, int stat) {
    int bad = (image == nullptr) + (reserved != 0) + (stat != ZV_STAT_MEAN);
    if (bad) {
        REPORT_INVALID(bad);
        return -1;
    }
    const zv_kernels* k = zv_kernels_get();
    // Padding is not part of the image: rows are summed to the width only.
    uint64_t sum = 0;
    for (int32_t y = 0; y < image->height; ++y)
        sum += k->row_sum(image->pixels + ptrdiff_t(y) * image->stride, image->width);
    // sum * 65536 / (255 * count), rounded to the nearest, halves up; the
    // products stay below 2^57 for the largest images allowed.
    uint64_t count = uint64_t(image->width) * uint64_t(image->height);
    uint64_t den = 255 * count;
    // Doubling both sides lets den stand for the half, even when it is odd. Two pixels of 0 and
    // 255 give sum 255 and den 510, so (33423360 + 510) / 1020 = 32768, half of white.
    return int32_t((2 * sum * 65536 + den) / (2 * den));
}
