/* kx_noise_map: how much each pixel's background changes from one frame to
 * the next, and the matching threshold that follows from it.
 *
 * The noise of a pixel is a running median of |frame - previous frame|,
 * taken only where the final mask was clear in both frames. Sensor noise
 * gives about its sigma; leaves, water and flicker give a lot; an object
 * passing changes a pixel only as it arrives and as it leaves, so a road
 * that vehicles cross all the time stays as calm as its asphalt (a median
 * is not moved by what happens in fewer than half of the frames). Noise is
 * a slow property: each frame measures one row in four, in turn.
 *
 * The threshold of a pixel is max(floor, multiplier / 4 x noise), plus, for the
 * frames after a camera move, edge_gain x the frame's local gradient (grey
 * levels per pixel), since a background carried along by a move is off by a
 * fraction of a pixel and differs most where the picture has edges. It is
 * written in grey levels, for a subtractor whose threshold table is the
 * identity (thresh_min 0, thresh_range 1). */
#ifndef KORVIX_KX_NOISE_MAP_H
#define KORVIX_KX_NOISE_MAP_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

typedef struct kx_noise_map {
    int32_t width;
    int32_t height;
    uint8_t* noise;     /* per pixel, in 1/16 grey level */
    uint8_t* previous;  /* per pixel of the rows measured next: the frame, 0 where the final mask was set */
    uint8_t* previous_clear; /* per pixel of those rows: the final mask was clear */
    int32_t phase;      /* rows y with y % 4 == phase are measured by the next learn */
    int32_t measured;   /* rows y with y % 4 == measured were measured by the last learn, or -1 */
    uint8_t have_previous; /* previous holds the rows of the last frame of this view */
} kx_noise_map;

/* Initial noise of every pixel: 2 grey levels. */
#define KX_NOISE_MAP_INITIAL 32

KX_API kx_noise_map* kx_noise_map_create(int32_t width, int32_t height);
KX_API void kx_noise_map_delete(kx_noise_map* map);

/* Every pixel back to the initial noise, no previous frame. */
KX_API void kx_noise_map_reset(kx_noise_map* map);

/* The view changed: the next frame is not compared with this one. */
KX_API void kx_noise_map_moved(kx_noise_map* map);

/* Takes one frame and its final mask (set where nonzero), both width x
 * height at the given strides: measures this frame's rows and keeps what the
 * next frame's rows need. */
KX_API void kx_noise_map_learn(kx_noise_map* map, const uint8_t* frame, ptrdiff_t frame_stride,
                               const uint8_t* mask, ptrdiff_t mask_stride);

/* kx_noise_map_learn, and the thresholds of the rows it measures written
 * into out as kx_noise_map_thresholds(map, out, out_stride, multiplier,
 * floor, NULL, 0, 0, 0) would write them after it, in the same pass while
 * each row's noise is at hand. */
KX_API void kx_noise_map_learn_thresholds(kx_noise_map* map, const uint8_t* frame, ptrdiff_t frame_stride,
                                          const uint8_t* mask, ptrdiff_t mask_stride, uint8_t* out,
                                          ptrdiff_t out_stride, int32_t multiplier, int32_t floor);

/* Writes the thresholds, in grey levels, into out (width x height at
 * out_stride): max(floor, multiplier / 4 x noise), at most 255, plus
 * edge_gain / 4 x the local gradient of frame when frame is not NULL. Every
 * row when all_rows is nonzero, else only the rows whose noise the last
 * learn changed (the others keep what they hold). */
KX_API void kx_noise_map_thresholds(const kx_noise_map* map, uint8_t* out, ptrdiff_t out_stride,
                                    int32_t multiplier, int32_t floor, const uint8_t* frame,
                                    ptrdiff_t frame_stride, int32_t edge_gain, uint8_t all_rows);

/* Writes the thresholds of every row, in grey levels, into out (width x
 * height at out_stride): max(floor, multiplier / 4 x noise) plus edge_gain /
 * 4 x the difference a misregistration makes at the pixel, |gx| mx + |gy| my,
 * gx and gy frame's local gradient in x and y (grey levels per pixel) and
 * (mx, my) the largest misregistration in pixels between the frame and the
 * background it is compared with. bound holds mx and my at the top left, top
 * right, bottom left and bottom right corner in turn; between them they are
 * interpolated (exact for a misregistration that is affine across the view,
 * as a small residual camera motion is). At most 255. */
KX_API void kx_noise_map_thresholds_misaligned(const kx_noise_map* map, uint8_t* out, ptrdiff_t out_stride,
                                               int32_t multiplier, int32_t floor, const uint8_t* frame,
                                               ptrdiff_t frame_stride, int32_t edge_gain, const float bound[8]);

/* The noise of a pixel in 1/16 grey level (0 outside the image). */
KX_API int32_t kx_noise_map_get(const kx_noise_map* map, int32_t x, int32_t y);

KX_EXTERN_C_END

#endif
