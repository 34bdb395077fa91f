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

/* dst[x + y * dst_stride] = |a(x, y) - b(x, y)| over a's area. Returns 0, or
 * -1 ("Invalid params" for a NULL pointer or a stride below 1 or below the
 * width, "Mismatching images" for different sizes); dst is then untouched. */
KX_API int32_t kx_tools_calculate_sub_abs(uint8_t* dst, int32_t dst_stride, const zv_image* a,
                                          const zv_image* b);

/* New 8-bit image max(a, b), or NULL. */
KX_API zv_image* kx_tools_pixelwise_max(const zv_image* a, const zv_image* b);

KX_EXTERN_C_END

#endif
