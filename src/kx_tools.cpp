/* kx_tools: lookup tables and per-pixel arithmetic shared by the modules. */
#include "kx_tools.h"

#include <stddef.h>
#include <string.h>

#include <korvix/logger.h>

#include "kernels/kernels.h"

namespace {

/* The ramp from low to high, both 0..255. */
void fill_linear_ramp(uint8_t* table, int32_t low, int32_t high) {
    if (high >= low) {
        const uint32_t d = static_cast<uint32_t>(high - low);
        for (uint32_t i = 0; i < 256; ++i)
            table[i] = static_cast<uint8_t>(static_cast<uint32_t>(low) + i * d / 255u);
    } else {
        /* Falling ramp: the mirror image of the rising one, exact at both ends. */
        const uint32_t d = static_cast<uint32_t>(low - high);
        for (uint32_t i = 0; i < 256; ++i)
            table[i] = static_cast<uint8_t>(static_cast<uint32_t>(low) - i * d / 255u);
    }
}

/* Whether the table is the ramp between its own end entries, as
 * kx_tools_calc_linear_lut builds it: such a table is computed, not looked up. */
bool is_linear_ramp(const uint8_t* table) {
    uint8_t ramp[256];
    fill_linear_ramp(ramp, table[0], table[255]);
    return memcmp(ramp, table, sizeof ramp) == 0;
}

}  // namespace

extern "C" {

KX_API int32_t kx_tools_calc_linear_lut(uint8_t* table, int32_t low, int32_t high) {
    /* As unsigned numbers, negative levels exceed 255 too. */
    if (static_cast<uint32_t>(low) > 255u || static_cast<uint32_t>(high) > 255u || !table) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    fill_linear_ramp(table, low, high);
    return 0;
}

KX_API void kx_tools_transform_using_lut(zv_image* dst, const zv_image* src, const uint8_t* table) {
    if (!src || !table || !dst) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    const int w = zv_image_get_width(src);
    const int h = zv_image_get_height(src);
    if (zv_image_get_format(src) != ZV_FORMAT_U8 || zv_image_get_format(dst) != ZV_FORMAT_U8 ||
        zv_image_get_width(dst) < w || zv_image_get_height(dst) < h) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    int32_t dst_stride = 0;
    int32_t src_stride = 0;
    uint8_t* d = zv_image_write_pixels_c(dst, 0, &dst_stride);
    const uint8_t* s = zv_image_read_pixels_c(src, 0, &src_stride);
    if (!d || !s) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    kx_tools_lut_rows rows;
    kx_tools_lut_rows_init(&rows, table, 0);
    for (int y = 0; y < h; ++y)
        kx_tools_lut_row(&rows, d + static_cast<ptrdiff_t>(y) * dst_stride,
                         s + static_cast<ptrdiff_t>(y) * src_stride, w);
}

KX_API void kx_tools_lut_rows_init(kx_tools_lut_rows* rows, const uint8_t* table, uint8_t add) {
    rows->table = table;
    rows->add = add;
    /* The vector paths compute a ramp faster than they look it up; the plain
     * reference's per-pixel division is slower than its lookup. */
    rows->ramp = zv_kernels_get()->path != ZV_PATH_C && is_linear_ramp(table);
}

KX_API void kx_tools_lut_row(const kx_tools_lut_rows* rows, uint8_t* d, const uint8_t* s, int32_t n) {
    const zv_kernels* k = zv_kernels_get();
    if (rows->ramp)
        k->lut_linear(d, s, rows->table[0], rows->table[255], n);
    else
        k->lut(d, s, rows->table, n);
    if (rows->add) k->add_sat_value(d, d, rows->add, n);
}

KX_API int32_t kx_tools_grey_level(int32_t value) {
    const int32_t g = kx_tools_grey_limit(value);
    return g > 255 ? 255 : g;
}

KX_API int32_t kx_tools_grey_limit(int32_t value) {
    /* Floor division; every negative product gives a level below 0. */
    const int64_t scaled = static_cast<int64_t>(value) * 255 + 32768;
    if (scaled < 0) return 0;
    const int64_t g = scaled >> 16;
    return g > 256 ? 256 : static_cast<int32_t>(g);
}

KX_API int32_t kx_tools_calculate_sub_abs(uint8_t* dst, int32_t dst_stride, const zv_image* a,
                                          const zv_image* b) {
    if (!dst || dst_stride < 1) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (!a || !b) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    const int w = zv_image_get_width(a);
    const int h = zv_image_get_height(a);
    if (zv_image_get_width(b) != w || zv_image_get_height(b) != h) {
        LOGGER_ERROR("Mismatching images");
        return -1;
    }
    /* Rows narrower than the image would overlap one another. */
    if (dst_stride < w) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    int32_t stride_a = 0;
    int32_t stride_b = 0;
    const uint8_t* pa = zv_image_read_pixels_c(a, 0, &stride_a);
    const uint8_t* pb = zv_image_read_pixels_c(b, 0, &stride_b);
    if (!pa || !pb) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (w <= 0 || h <= 0) return 0;

    const zv_kernels* k = zv_kernels_get();
    /* Rows of padded images run on to the next multiple of 64 bytes, so the
     * last 16-pixel block may read past the width there. The destination is
     * the caller's buffer and is never written past the width: that block
     * goes through a scratch row instead. */
    const int body = w & ~15;
    const int tail = w - body;
    const bool padded = zv_image_is_padded(a) && zv_image_is_padded(b);
    uint8_t scratch[16];
    for (int y = 0; y < h; ++y) {
        uint8_t* d = dst + static_cast<ptrdiff_t>(y) * dst_stride;
        const uint8_t* ra = pa + static_cast<ptrdiff_t>(y) * stride_a;
        const uint8_t* rb = pb + static_cast<ptrdiff_t>(y) * stride_b;
        if (tail == 0 || !padded) {
            k->sub_abs(d, ra, rb, w);
        } else {
            if (body > 0) k->sub_abs(d, ra, rb, body);
            k->sub_abs(scratch, ra + body, rb + body, 16);
            memcpy(d + body, scratch, static_cast<size_t>(tail));
        }
    }
    return 0;
}

KX_API zv_image* kx_tools_pixelwise_max(const zv_image* a, const zv_image* b) {
    if (!a || !b) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    /* max(a, b) = a + max(0, b - a), from two saturating operations. */
    zv_image* t = zv_pixop_double(const_cast<zv_image*>(b), a, 0, 0, ZV_PIX_SUB, NULL);
    if (!t) return NULL; /* the vision library has reported why */
    zv_image* r = zv_pixop_double(const_cast<zv_image*>(a), t, 0, 0, ZV_PIX_ADD, NULL);
    zv_image_delete(t);
    return r;
}

}  // extern "C"
