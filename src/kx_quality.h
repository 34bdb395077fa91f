/* kx_quality: the quality stage of one stream, step by step, around a
 * subtractor that its caller drives (the one-call handle korvix_quality does
 * it for every binding). Per frame:
 *
 *     const zv_image* seen = kx_quality_prepare(q, frame);   // frame, or it scaled
 *     zv_image* mask = korvix_calc_foreground(k, seen, kx_quality_get_index_image(q));
 *     kx_quality_refine(q, mask, seen);                      // raw mask -> final mask
 *     if (kx_quality_is_global_change(q)) korvix_reset(k);  // the whole scene changed
 *     korvix_update(k, seen, kx_quality_get_exclusion(q, mask));
 *     // and after korvix_move(k, ...): kx_quality_moved(q); with snap also
 *     // kx_quality_camera_residue(q, ...) with the motion kept back.
 *
 * The options are those of korvix_quality_options (korvix/quality.h). */
#ifndef KORVIX_KX_QUALITY_H
#define KORVIX_KX_QUALITY_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/export.h>
#include <korvix/quality.h>
#include <korvix/zv_image.h>

#include "kx_absorber.h"
#include "kx_gain.h"
#include "kx_heal.h"
#include "kx_noise_map.h"
#include "kx_shadow_side.h"

KX_EXTERN_C_BEGIN

/* Runs of set pixels of a mask, the scratch of the blob removal: per run its
 * row, first and end column, parent run and area (five values). */
typedef struct kx_quality_runs {
    int32_t* values;
    size_t size;     /* values in use */
    size_t capacity; /* values allocated */
} kx_quality_runs;

/* Frames of the camera's residual motion remembered: the frames learnt
 * last, which the samples a frame matches mostly come from (the matching
 * samples are the ones refreshed); 3 to 8 do about as well on panning
 * scenes, fewer miss the spread, more allow too much. */
#define KX_QUALITY_RESIDUE_FRAMES 4

typedef struct kx_quality {
    korvix_quality_options options;
    int32_t width;
    int32_t height;
    zv_image* index;      /* threshold index image of the next frame */
    zv_image* learn_all;  /* empty exclusion: frames learnt everywhere */
    zv_image* filtered;   /* the exclusion: raw mask and filter output (NULL: the final mask) */
    zv_image* corrected;  /* the frame scaled back to the learnt brightness */
    kx_gain_tiles* light_tiles; /* the brightness per tile (light-tiles), or NULL */
    int32_t quiet_frames;     /* frames that feed no blinks */
    int32_t learn_all_frames; /* frames still to be learnt everywhere */
    uint8_t learn_all_now;    /* the last refined frame is learnt everywhere */
    uint8_t global_change;    /* the last refined frame changed the whole scene */
    uint8_t background_ready; /* background holds an estimate of this view */
    double gain;              /* what kx_quality_prepare scales the frames by */
    uint16_t* level;      /* restlessness, 0..65535 per pixel (adaptive index) */
    uint8_t* state;       /* per pixel: last raw decision, its change, the last two exclusions */
    uint8_t* raw;         /* copy of the raw mask, without cast shadows */
    uint8_t* raw_clear;   /* per row of raw: known to be clear (0: unknown) */
    uint8_t* fill;        /* one row: the filter's vote */
    uint8_t* majority;    /* one row: the clean filter's majority vote */
    uint8_t* background;  /* running estimate of the background, where learnt */
    uint8_t* row_set;     /* per row of the raw mask: may hold a set pixel */
    uint8_t* scratch;     /* one row: blinks */
    uint8_t* candidates;  /* one row: shadow candidates */
    uint8_t* untested;       /* 1 where the shadow test leaves a small blob that persists out (see shadow_area) */
    uint8_t* untested_rows;  /* per row of untested: holds a mark */
    int32_t* untested_fill;  /* the runs of the blob being filled, (y, x0, x1) */
    uint8_t* group_seen;     /* 1 where a pixel the shadow test cleared has been given a group (see shadow_groups) */
    int32_t* group_members;  /* the pixels (indices) of the group being judged */
    kx_shadow_side* side;    /* flat shadows told by the side they fall on (see shadow_side), or NULL */
    uint64_t* last_final;    /* the last frame's final mask as bits (bit x % 64 of word x / 64 of a row's
                                bit_words), in the rows last_final_set marks */
    uint64_t* raw_bits;      /* the raw mask as bits, in the rows raw_bits_ready marks (shadow_area's fills) */
    uint8_t* raw_bits_ready; /* per row of raw_bits: holds this frame's row */
    int32_t bit_words;       /* 64-bit words per row of last_final and raw_bits */
    uint8_t* last_final_set; /* per row of last_final: holds a set pixel */
    uint8_t* final_set;   /* per row of the final mask: holds a set pixel */
    uint8_t* lively;      /* per row: levels or states that change without raw foreground */
    uint8_t* excluded;    /* per row of the exclusion: may hold a set pixel */
    uint8_t* counts;      /* the vote window's column counts, with two zeros each side */
    kx_quality_runs runs;
    kx_noise_map* noise;     /* per-pixel noise and the thresholds from it (index=noise) */
    kx_absorber* absorber;   /* stopped objects and ghosts into the background (absorb, ghosts) */
    kx_heal* heal;           /* ghosts healed from their outline inward (heal), or NULL */
    int32_t since_move;      /* frames refined since the last camera move (saturating) */
    uint8_t edges_written;   /* the index image holds the edge term of a recent move */
    /* The camera's motion not yet applied to the samples (edge-residue): the
     * displacement of the view's corners now (x, y per corner) and for each
     * of the last KX_QUALITY_RESIDUE_FRAMES frames learnt, with the blur a
     * resampling of the samples since then adds, in pixels. */
    float residue[8];
    float residue_history[KX_QUALITY_RESIDUE_FRAMES][8];
    float residue_blur[KX_QUALITY_RESIDUE_FRAMES];
    int32_t residue_frames;  /* entries of the history in use */
    int32_t residue_next;    /* the entry the next learnt frame takes */
    uint8_t residue_known;   /* the caller tells the residue (the handle with snap) */
    zv_image* fresh;         /* exposed: frames each pixel is still learnt for since a move brought it into view */
    zv_image* fresh_spare;   /* the next fresh plane, made by a move */
    uint8_t* fresh_rows;     /* per row of fresh: may hold a nonzero count */
} kx_quality;

/* New stage for width x height frames, with checked options; NULL for a
 * refused size or option ("Invalid params") or a failed allocation. */
KX_API kx_quality* kx_quality_create(int32_t width, int32_t height, const korvix_quality_options* options);
KX_API void kx_quality_delete(kx_quality* q);

/* Forgets what was learnt about the scene: every pixel calm again, the
 * background estimate and the gain gone, the warm-up ahead. */
KX_API void kx_quality_reset(kx_quality* q);

/* The threshold index image (ZV_FORMAT_U8) for the next frame's
 * korvix_calc_foreground; stays the stage's. NULL for NULL. */
KX_API const zv_image* kx_quality_get_index_image(const kx_quality* q);

/* The frame to give korvix_calc_foreground, korvix_update and
 * kx_quality_refine for this frame: the frame itself or, with brightness
 * compensation once the light has drifted, the stage's copy scaled back to
 * the learnt brightness with the frame's time stamp (valid until the next
 * call). NULL for a NULL or misfitting frame ("Invalid params"). */
KX_API const zv_image* kx_quality_prepare(kx_quality* q, const zv_image* frame);

/* Turns the raw mask (as korvix_calc_foreground returned it) into the final
 * one in place, 0 and 255, and learns from it for the next frame. frame,
 * what kx_quality_prepare returned for this frame, feeds the background
 * estimate and the shadow test; without it (NULL) neither runs. Returns 0,
 * or -1 for a NULL or misfitting mask or frame ("Invalid params", nothing
 * changed) or a failed allocation of the blob removal. */
KX_API int32_t kx_quality_refine(kx_quality* q, zv_image* mask, const zv_image* frame);

/* The exclusion mask for korvix_update after kx_quality_refine(final_mask):
 * the raw mask with the filter's output before blob removal, final_mask
 * itself when the options need no other, or an empty mask for the warm-up
 * frames and those learnt after a change of the whole scene. */
KX_API const zv_image* kx_quality_get_exclusion(const kx_quality* q, const zv_image* final_mask);

/* True when the last refined frame changed the whole scene: the caller
 * empties the subtractor (korvix_reset) before it learns the frame. */
KX_API uint8_t kx_quality_is_global_change(const kx_quality* q);

/* The camera's view changed (after korvix_move, or a move the caller keeps
 * back for now): the background estimate is learnt again from the next
 * frame, the absorption counts start again, the noise is not measured
 * against the old view, and with index=noise the thresholds rise at edges
 * for the next 30 frames; the gain stays. */
KX_API void kx_quality_moved(kx_quality* q);

/* With snap: what of the camera's motion the subtractor has not been told of
 * after this move, as the displacement of the view's corners (x, y of the
 * top left, top right, bottom left, bottom right corner, in pixels), and
 * whether the move applied resampled the samples (not whole pixels). With
 * edge-residue the thresholds at edges then follow the misregistration
 * between the frame and the samples learnt recently, instead of a fixed
 * term for 30 frames after a move. Call after kx_quality_moved. */
KX_API void kx_quality_camera_residue(kx_quality* q, const double corners[8], uint8_t resampled);

/* The subtractor's samples were warped by h (korvix_move): with exposed,
 * the pixels h brings into view (the samples filled from the frame there)
 * are learnt whatever the masks say for the next warmup frames. Returns 0,
 * or -1 for NULL or a refused h (reported). */
KX_API int32_t kx_quality_exposed(kx_quality* q, const zv_homography* h);

/* Changes the absorption time only (absorb, 0..65535), keeping everything
 * learnt (absorption on a stage made without it brings the planes it needs).
 * Returns 0, or -1 for NULL, a value out of range or a failed
 * allocation (reported). */
KX_API int32_t kx_quality_set_absorb(kx_quality* q, int32_t absorb);

/* The gain kx_quality_prepare applies, in 1/256 (256: none). */
KX_API int32_t kx_quality_get_gain(const kx_quality* q);

/* Restlessness level of a pixel, 0..65535 (0 outside adaptive mode or the image). */
KX_API int32_t kx_quality_get_level(const kx_quality* q, int32_t x, int32_t y);

/* Clears every 8-connected blob of set (nonzero) pixels smaller than
 * min_area, in place; set pixels become 255. runs is scratch that grows as
 * needed (kx_quality_runs_free releases it). Returns the number of blobs
 * removed, or -1 for refused arguments or a failed allocation (reported). */
KX_API int32_t kx_quality_remove_small_blobs(kx_quality_runs* runs, uint8_t* mask, int32_t stride,
                                             int32_t width, int32_t height, int32_t min_area);
KX_API void kx_quality_runs_free(kx_quality_runs* runs);

KX_EXTERN_C_END

#endif
