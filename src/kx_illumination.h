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
    int32_t last_target; /* the volatility the last change of brightness called for */
} kx_illumination;

KX_API kx_illumination* kx_illumination_create(int32_t width, int32_t height);
KX_API void kx_illumination_delete(kx_illumination* illumination);
KX_API int32_t kx_illumination_update(kx_illumination* illumination, const zv_image* frame);
/* kx_illumination_update in three steps, so that several threads can share
 * the bulk of its work, the first halvings of the frame: begin returns 1
 * with rows ready (the frame halved `shift` times, 1 to 3, rows->rows rows of
 * it, row r made from frame rows r << shift up to the next such row), or
 * completes the update itself and returns its result (0, or -1 reported):
 * for a frame stamped as the last one, a tracker that works on frames as
 * they are, or a failure. After 1: kx_illumination_rows_run for every row
 * once (bands in any order, from several threads at once), then
 * kx_illumination_end, which returns the update's result. The frame must
 * stay as it is until then. */
typedef struct kx_illumination_rows {
    const zv_image* frame;
    zv_image* reduced;
    int32_t rows;
    int32_t shift;
} kx_illumination_rows;

KX_API int32_t kx_illumination_begin(kx_illumination* illumination, const zv_image* frame,
                                     kx_illumination_rows* rows);
KX_API void kx_illumination_rows_run(const kx_illumination_rows* rows, int32_t first, int32_t end);
KX_API int32_t kx_illumination_end(kx_illumination* illumination, kx_illumination_rows* rows);
KX_API int32_t kx_illumination_get_volatility(const kx_illumination* illumination);
/* The volatility the next update gives when the brightness changes by as much
 * as at the last one: a guess, for work that is to start before the update
 * ends (and is done again when the guess proves wrong). */
KX_API int32_t kx_illumination_expected_volatility(const kx_illumination* illumination);
KX_API int32_t kx_illumination_reset(kx_illumination* illumination);
KX_API int32_t kx_illumination_move(kx_illumination* illumination, const zv_image* frame,
                                    const zv_homography* h);

KX_EXTERN_C_END

#endif
