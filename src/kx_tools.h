/* kx_tools: lookup tables and per-pixel arithmetic shared by the modules. */
#ifndef KORVIX_KX_TOOLS_H
#define KORVIX_KX_TOOLS_H

#include <stdint.h>

#include <korvix/export.h>
#include <korvix/zv_image.h>

KX_EXTERN_C_BEGIN

/* table[i] = low + floor(i * (high - low) / 255) for i = 0..255. Returns 0, or
 * -1 ("Invalid params", table untouched) when low or high lies outside
 * 0..255 or the table is NULL. For high < low the ramp falls from low to high
 * (table[i] = low - floor(i * (low - high) / 255)). */
KX_API int32_t kx_tools_calc_linear_lut(uint8_t* table, int32_t low, int32_t high);

/* dst(x, y) = table[src(x, y)] over the source's area; pixels of dst beyond it
 * keep their content. A destination smaller than the source, or an operand
 * that is not ZV_FORMAT_U8, is refused ("Invalid params"). */
KX_API void kx_tools_transform_using_lut(zv_image* dst, const zv_image* src, const uint8_t* table);

/* One row of a table transform, with a saturating addition after it:
 * d[x] = min(255, table[s[x]] + add). The form of the table (a ramp is
 * computed rather than looked up) is found once, when the row form is made;
 * the table must stay unchanged while the row form is used. */
typedef struct kx_tools_lut_rows {
    const uint8_t* table;
    uint8_t add;
    uint8_t ramp;
} kx_tools_lut_rows;

KX_API void kx_tools_lut_rows_init(kx_tools_lut_rows* rows, const uint8_t* table, uint8_t add);
KX_API void kx_tools_lut_row(const kx_tools_lut_rows* rows, uint8_t* d, const uint8_t* s, int32_t n);

/* The grey level of a value of the image library's convention (65536 is
 * 255): v * 255 / 65536 rounded to the nearest, halves upward. As the image
 * library's arithmetic takes it, clamped to 0..255 (level), and as its
 * comparisons "below" take it, clamped to 0..256 (limit: 0 sets nothing,
 * 256 every pixel). */
KX_API int32_t kx_tools_grey_level(int32_t value);
KX_API int32_t kx_tools_grey_limit(int32_t value);

/* dst[x + y * dst_stride] = |a(x, y) - b(x, y)| over a's area. Returns 0, or
 * -1 ("Invalid params" for a NULL pointer or a stride below 1 or below the
 * width, "Mismatching images" for different sizes); dst is then untouched. */
KX_API int32_t kx_tools_calculate_sub_abs(uint8_t* dst, int32_t dst_stride, const zv_image* a,
                                          const zv_image* b);

/* New 8-bit image max(a, b), or NULL. */
KX_API zv_image* kx_tools_pixelwise_max(const zv_image* a, const zv_image* b);

KX_EXTERN_C_END

#endif
