/* kx_move_snapper: which camera moves the subtractor is told of.
 *
 * korvix_move warps every sample bilinearly. Warped by a fraction of a pixel
 * in every frame, as a slow pan asks, the samples blur within a few dozen
 * frames while the live frames stay sharp, and every edge of the view then
 * differs from its background. The snapper keeps what is not yet applied of
 * the camera's motion (a residual homography) and hands on only moves that
 * are exact in the warp: whole-pixel translations, for as long as what a
 * translation cannot carry (the accumulated motion's displacement of the
 * corners beyond that of the centre) stays within half a pixel. When zoom,
 * roll or perspective have built up beyond that, the whole
 * accumulated motion goes on, shifted so that the view's centre moves by
 * whole pixels. The background is then never more than about a pixel off the
 * view (half a pixel of rounding, half of the rest), and it is resampled
 * only once every many frames. */
#ifndef KORVIX_KX_MOVE_SNAPPER_H
#define KORVIX_KX_MOVE_SNAPPER_H

#include <stdint.h>

#include <korvix/export.h>
#include <korvix/zv_image.h>

KX_EXTERN_C_BEGIN

typedef struct kx_move_snapper {
    double residual[9]; /* row-major: from the view the background is in to the camera's view */
    int32_t width;
    int32_t height;
} kx_move_snapper;

/* Starts with nothing pending, for views of width x height. */
KX_API void kx_move_snapper_reset(kx_move_snapper* snapper, int32_t width, int32_t height);

/* Takes the camera's move h (positions of the previous view to the current
 * one). Returns 1 with the move to apply now in *out, 0 when there is none
 * yet (the motion so far stays pending), or -1 for refused arguments
 * ("Invalid params": NULL, or an h or accumulated motion that is not
 * finite or not invertible; nothing changes). */
KX_API int32_t kx_move_snapper_next(kx_move_snapper* snapper, const zv_homography* h, zv_homography* out);

/* Largest displacement, in pixels, of a corner or the centre of the view by
 * the pending motion (0 when nothing is pending). */
KX_API double kx_move_snapper_pending(const kx_move_snapper* snapper);

/* Where the pending motion carries the view's corners, as displacements in
 * pixels: x and y of the top left, top right, bottom left and bottom right
 * corner in turn (all 0 when nothing is pending, or for NULL). */
KX_API void kx_move_snapper_corners(const kx_move_snapper* snapper, double out[8]);

KX_EXTERN_C_END

#endif
