/* kx_gain: how much brighter or darker a frame is than the learnt
 * background, measured so that traffic does not move it.
 *
 * The gain is the median, over the pixels that were background in the last
 * final mask and whose scaled value lies near the background estimate, of
 * background / frame. A sum of those values (the plain estimate) follows
 * whatever covers much of the view: a stream of light cars on a light road
 * lifts the frame's sum and the gain drops, which then hides the cars. A
 * median moves only when more than half of the measured pixels agree, as
 * they do when the light (or the camera's exposure) changes. */
#ifndef KORVIX_KX_GAIN_H
#define KORVIX_KX_GAIN_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

/* What one measurement looks at. Pixels (x, y) at base + x + y * stride. */
typedef struct kx_gain_input {
    const uint8_t* frame;
    ptrdiff_t frame_stride;
    const uint8_t* background; /* the stage's background estimate */
    ptrdiff_t background_stride;
    const uint8_t* excluded;   /* set where the last frame was foreground (or kept from learning) */
    ptrdiff_t excluded_stride;
    const uint8_t* noise;      /* per pixel noise in 1/16 grey level, width stride, or NULL */
    int32_t width;
    int32_t height;
    int32_t row_step;          /* rows measured: every row_step-th, >= 1 (and in each one pixel in four) */
    int32_t gain;              /* the gain applied so far, in 1/256 */
} kx_gain_input;

/* Measures the frame's gain in 1/256 (frame x gain / 256 looks like the
 * background), from pixels not excluded, neither near black nor near white,
 * whose value scaled by the current gain lies within max(6, 3 x noise) + 5 %
 * of the background. Returns the gain, or 0 when fewer than one in eight of
 * the measured pixels qualify (most of the view covered or changed: keep
 * the gain), or -1 for refused arguments ("Invalid params"). */
KX_API int32_t kx_gain_measure(const kx_gain_input* input);

/* How much of a change the light explains: in each block of a 4x4 grid of
 * the view, the median ratio frame / background over the block, and the
 * share of the mask's set pixels whose frame lies within max(6, 3 x noise)
 * + 5 % of that ratio times the background. A light switched or the
 * exposure stepped scales what was there; an object brings a picture of its
 * own. Uses frame, background, excluded (here: the mask of the change),
 * noise, width and height of input (row_step and gain are not read).
 * Returns the share in 1/256 (256 when the mask is clear), or -1 for refused
 * arguments ("Invalid params"). */
KX_API int32_t kx_gain_explained(const kx_gain_input* input);

KX_EXTERN_C_END

#endif
