/* kx_shadow_side: cast shadows on flat ground, told by the side they fall on.
 *
 * The shadow test (a 3x3 window whose frame reproduces the background's
 * texture, scaled) cannot judge flat ground: there a dark flat object and a
 * shadow look the same in grey. In one view the main light puts every
 * object's shadow on the same side of it, though; a dark object does not
 * lie on one side of a lit object part. So the side is learnt from what is
 * surely shadow, and flat candidates are cleared only where they lie on it.
 *
 * Learning: in each blob (8-connected) of the raw mask with at least 16
 * object pixels (set, and lighter than the background or darker than a
 * shadow) and 16 pixels the shadow test cleared, the vector from the object
 * pixels' centroid to the cleared pixels', when the cleared pixels reach
 * farther along it than the object pixels (a cast shadow reaches beyond its
 * object; a dark part of the object lies within it); its unit vector and
 * its length feed running means over about the last 64 blobs.
 * The side is trusted after 32 blobs, when the mean unit vector is at least
 * 0.7 long (1 when every blob points the same way, near 0 when they point
 * anywhere): the blobs agree to within about 45 degrees.
 *
 * Judging: the flat candidates (set after the shadow test, dark at the
 * shadows' ratios, over a background estimate flatter than the texture test
 * can use) of a blob whose own vector lies within 60 degrees of the side
 * are cleared where, walking from the candidate against the side through
 * the blob's darker pixels, an object pixel (or a candidate the texture
 * test refused) is met, and walking with the side, the blob's outline, both
 * within twice the learnt offset. A dark flat object alone, or one without
 * a sure shadow on the side, stays.
 * Without a trusted side nothing is cleared. */
#ifndef KORVIX_KX_SHADOW_SIDE_H
#define KORVIX_KX_SHADOW_SIDE_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

typedef struct kx_shadow_side kx_shadow_side;

/* One frame's planes. Pixels (x, y) at base + x + y * stride. */
typedef struct kx_shadow_side_frame {
    const uint8_t* raw;        /* the raw mask before the shadow test (nonzero: set) */
    ptrdiff_t raw_stride;
    uint8_t* shadowless;       /* the same after the shadow test; flat shadows are cleared in it */
    ptrdiff_t shadowless_stride;
    const uint8_t* frame;      /* the frame the subtractor saw */
    ptrdiff_t frame_stride;
    const uint8_t* background; /* the background estimate */
    ptrdiff_t background_stride;
    const uint8_t* row_set;    /* per row: the raw row may hold a set pixel (NULL: every row may) */
    const uint8_t* untested;   /* 1 where the shadow test left a small blob out (NULL: none) */
    ptrdiff_t untested_stride;
} kx_shadow_side_frame;

/* The shadow side's state for width x height frames; NULL for a refused
 * size ("Invalid params") or a failed allocation. */
KX_API kx_shadow_side* kx_shadow_side_create(int32_t width, int32_t height);
KX_API void kx_shadow_side_delete(kx_shadow_side* s);

/* Forgets the learnt direction (a new view). */
KX_API void kx_shadow_side_reset(kx_shadow_side* s);

/* Learns from the frame's blobs, then clears the flat candidates on the
 * learnt side in shadowless. Returns the pixels cleared, or -1 for refused
 * arguments ("Invalid params"). */
KX_API int64_t kx_shadow_side_apply(kx_shadow_side* s, const kx_shadow_side_frame* frame);

/* The learnt direction as a unit vector (x, y) and the mean offset in
 * pixels; false while no direction is trusted. */
KX_API uint8_t kx_shadow_side_direction(const kx_shadow_side* s, double* dx, double* dy, double* offset);

KX_EXTERN_C_END

#endif
