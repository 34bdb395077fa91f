/* kx_illumination: how fast the overall brightness of the scene changes. */
#ifndef KORVIX_KX_ILLUMINATION_H
#define KORVIX_KX_ILLUMINATION_H

#include <stdint.h>

#include <korvix/export.h>
#include <korvix/zv_image.h>

KX_EXTERN_C_BEGIN

typedef struct kx_illumination {
    int32_t level;
    int32_t decay;
    int32_t log2_min_change;
    int32_t log2_change_range;
    zv_image* previous_image;
    int32_t volatility;
    int32_t width;  /* frame size the tracker was made for */
    int32_t height;
} kx_illumination;

KX_API kx_illumination* kx_illumination_create(int32_t width, int32_t height);
KX_API void kx_illumination_delete(kx_illumination* illumination);
KX_API int32_t kx_illumination_update(kx_illumination* illumination, const zv_image* frame);
KX_API int32_t kx_illumination_get_volatility(const kx_illumination* illumination);
KX_API int32_t kx_illumination_reset(kx_illumination* illumination);
KX_API int32_t kx_illumination_move(kx_illumination* illumination, const zv_image* frame,
                                    const zv_homography* h);

KX_EXTERN_C_END

#endif
