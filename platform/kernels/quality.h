/* Row kernels of the quality stage (the mask filters, the restlessness
 * levels, the brightness compensation, the shadow candidates), one table
 * per instruction set beside the image kernels of kernels.h.
 *
 * Every kernel works on n consecutive pixels and touches nothing beyond
 * them. Masks are "set" where nonzero; outputs that are masks hold 0 or 255.
 * Sources and destinations do not overlap unless a kernel says so.
 *
 * kx_quality_kernels_get() follows the kernel path of zv_kernels_set_path:
 * the reference table on ZV_PATH_C, the SSE2 or AVX2 table on those paths.
 * Every table gives the reference's results bit for bit. */
#ifndef KORVIX_PLATFORM_KERNELS_QUALITY_H
#define KORVIX_PLATFORM_KERNELS_QUALITY_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One row of the restlessness levels and of the index image.
 *
 * state holds per pixel: bit 0 the last raw decision, bit 1 whether it
 * changed, bit 2 and bit 3 the exclusion of the last frame and of the frame
 * before. A pixel blinks when its raw decision (raw set or clear) reverses
 * the change of the frame before, count is set and the exclusion was clear
 * two frames before (bit 3 of state). A blink raises the level by the high
 * half of (65535 - level) x rise_factor; a counted frame without a blink
 * (count set, bit 3 clear) lowers it by the high half of level x
 * decay_factor; elsewhere it stays. index becomes base + the high half of
 * level x gain, cut at 255. state takes the new decision and change (bits 0
 * and 1; bits 2 and 3 stay). scratch is a row of scratch bytes.
 *
 * The kernel returns nonzero when a pixel of the row is still lively: its new
 * state bits 0 or 1 set, or its new level high enough to decay (the high half
 * of level x decay_factor not 0). A row that is not lively and whose next raw
 * row is clear stays as it is through the next blink row, which its caller
 * may then leave out. */
typedef struct kx_quality_blink_row {
    const uint8_t* raw;
    uint16_t* level;
    uint8_t* state;
    uint8_t* index;
    uint8_t* scratch;
    int width;
    int count;
    uint16_t rise_factor;
    uint16_t decay_factor;
    uint16_t base;
    uint16_t gain;
} kx_quality_blink_row;

/* One row of the exclusion and the final mask, and what is learnt from them.
 * mask holds the raw row and receives the final one; vote is the window
 * filter's output (or, without a filter, the raw row without shadows).
 *  - exclusion = 255 where mask or vote is set;
 *  - mask = the vote, with majority given (the clean filter) only where
 *    shadowless is set, or where majority is set; 0/255;
 *  - with frame given, the background estimate follows the frame where the
 *    exclusion is clear, by an eighth of the difference rounded up;
 *  - with state given, its bit 3 takes bit 2 and bit 2 takes the exclusion.
 * No two operands overlap. Returns nonzero when the final row has a set pixel. */
typedef struct kx_quality_finish_row {
    uint8_t* mask;
    const uint8_t* vote;
    const uint8_t* shadowless;
    const uint8_t* majority;  /* NULL: no majority (filters other than clean) */
    uint8_t* exclusion;
    const uint8_t* frame;     /* NULL: no background estimate */
    uint8_t* background;
    uint8_t* state;           /* NULL: no state */
    int width;
} kx_quality_finish_row;

/* The texture test of the cast shadows of one row: at each x where
 * candidates is set, the 3x3 window of the frame and of the background
 * estimate around x (rows above and below when not NULL, columns inside the
 * row) is compared; where the background's texture is marked enough to tell
 * (mean absolute deviation at least 2 grey levels) and the frame reproduces
 * it scaled by the window's ratio (sum of frame / sum of background, single
 * precision) within half of it plus 5 grey levels, raw[x] is cleared. The
 * arithmetic is that of plain single-precision code, step by step. */
typedef struct kx_quality_shadow_row {
    const uint8_t* frame[3];      /* rows above, at and below; above and below may be NULL */
    const uint8_t* background[3]; /* likewise */
    const uint8_t* candidates;
    uint8_t* raw;
    int width;
} kx_quality_shadow_row;

/* The absorber's planes (see kx_absorber.h): the bits of a pixel's flags
 * (frames clear in both masks in the low three bits, up to REST; at RIPE_SHIFT
 * whether the count had reached the absorption time at the pixel's last
 * check; learnt at LEARNT_SHIFT; checks in a ghost blob in a row from
 * GHOST_SHIFT, up to 7), of its activity (ACTIVE_NOW: the frame left the held
 * value at this check; ACTIVE_LAST: it did so at the pixel's last check) and
 * of its blob decisions (IN_BLOB with MOVING, GHOST, WHOLE). A check adds
 * CHECK_EVERY frames to a count; SETTLED clear checks in a row end one;
 * GHOST_FRAMES checks in a ghost blob learn a pixel. */
enum {
    KX_ABSORB_CLEAR_MASK = 0x07,
    KX_ABSORB_RIPE_SHIFT = 3,
    KX_ABSORB_LEARNT_SHIFT = 4,
    KX_ABSORB_GHOST_SHIFT = 5,
    KX_ABSORB_ACTIVE_NOW = 1,
    KX_ABSORB_ACTIVE_LAST = 2,
    KX_ABSORB_CHECK_EVERY = 2,
    KX_ABSORB_SETTLED = 4,
    KX_ABSORB_REST = KX_ABSORB_SETTLED + 1,
    KX_ABSORB_GHOST_FRAMES = 4,
    KX_ABSORB_MOVING = 1,
    KX_ABSORB_GHOST = 2,
    KX_ABSORB_WHOLE = 4,
    KX_ABSORB_IN_BLOB = 8
};

/* Whether the frame has left a pixel's held value, for pixels [x0, x1) of
 * a row (every pointer at the row's start): bit ACTIVE_NOW of out is set
 * where |frame - held| is above max(6, noise >> 2) (noise NULL: 8) plus,
 * inside the image (rows above and below given, columns 1 .. width - 2),
 * half the larger central difference of the frame, cut at 255, and cleared
 * elsewhere; bit ACTIVE_LAST of out stays, and every other bit is cleared. */
typedef struct kx_quality_active_row {
    const uint8_t* frame[3]; /* rows above, at and below; above and below NULL on the first and last row */
    const uint8_t* held;
    const uint8_t* noise;    /* 1/16 grey level, or NULL */
    uint8_t* out;
    int x0, x1, width;
} kx_quality_active_row;

/* One check of the absorber over width (at most 16384) pixels: each pixel's
 * count, clear checks, ghost checks and learning from its planes and its
 * blob's decisions (blob: IN_BLOB | decisions, or 0), as kx_absorber.h
 * describes; a change of the frame counts where both bits of active are set,
 * and active becomes ACTIVE_NOW | ACTIVE_LAST where ACTIVE_NOW was set, else
 * 0. flags receives at RIPE_SHIFT whether the new count is at least absorb
 * (cut at 65535; 0: everywhere). Learnt pixels are cleared in mask and
 * exclusion and, with background given, take the frame there. On return blob
 * holds 1 where a pixel is not at rest, plus 2 where it is learnt, and busy
 * whether any pixel is not at rest. Returns the pixels learnt anew. */
typedef struct kx_quality_absorb_row {
    const uint8_t* frame;
    const uint8_t* raw;
    uint8_t* mask;
    uint8_t* exclusion;
    uint8_t* background; /* NULL: no background estimate */
    uint8_t* active;
    uint8_t* blob;
    uint8_t* held;
    uint8_t* flags;
    uint16_t* still;
    int width;
    uint32_t absorb;     /* frames; 0: counts never learn */
    uint8_t busy;        /* out */
} kx_quality_absorb_row;

/* The gain measurement's samples of one stretch of a row: pixels 0, 4, 8, ...
 * below n. Sample i qualifies where excluded is clear, 4 < frame < 250,
 * background > 4 and |frame x gain / 256 (rounded) - background| is at most
 * max(6, 3 x noise / 16) (noise NULL: 6) + background / 20; its bin is then
 * background x 256 / frame as (background x reciprocal[frame] + 32768) >> 16
 * (32-bit arithmetic), cut to GAIN_LEAST .. GAIN_MOST, less GAIN_LEAST; a
 * sample that does not qualify gets the bin GAIN_NONE. bins receives one bin
 * per sample ((n + 3) / 4 of them); the kernel returns how many qualify. */
enum { KX_GAIN_LEAST = 64, KX_GAIN_MOST = 1024, KX_GAIN_NONE = KX_GAIN_MOST - KX_GAIN_LEAST + 1 };
typedef struct kx_quality_gain_row {
    const uint8_t* frame;
    const uint8_t* background;
    const uint8_t* excluded;
    const uint8_t* noise;        /* 1/16 grey level, or NULL */
    const uint32_t* reciprocal;  /* 256 entries: 256 x 65536 / v rounded, 0 for 0 */
    int32_t* bins;
    int n;
    uint32_t gain;               /* 1/256, at most 1024 */
} kx_quality_gain_row;

typedef struct kx_quality_kernels {
    int path; /* ZV_PATH_* */
    const char* name;

    /* Column counts of the vote window: counts[x] += (row[x] != 0),
     * counts[x] -= (row[x] != 0), and both at once for a row entering and
     * one leaving (8-bit arithmetic, wrapping). */
    void (*column_add)(uint8_t* counts, const uint8_t* row, int n);
    void (*column_sub)(uint8_t* counts, const uint8_t* row, int n);
    void (*column_add_sub)(uint8_t* counts, const uint8_t* in, const uint8_t* out, int n);

    /* Window votes of one row for radius 1 (vote3) and 2 (vote5): padded
     * holds the row's column counts (at most 2R + 1 each) after R zeros and
     * followed by R zeros; rows is the number of the window's rows inside the
     * image. out_a[x] = 255 where 256 x (set pixels of the window) > share_a x
     * (window pixels inside the image), else 0; out_b the same with share_b
     * when not NULL. Shares lie in 0..256. */
    void (*vote3)(const uint8_t* padded, int n, int rows, uint8_t* out_a, int share_a,
                  uint8_t* out_b, int share_b);
    void (*vote5)(const uint8_t* padded, int n, int rows, uint8_t* out_a, int share_a,
                  uint8_t* out_b, int share_b);

    /* out = base + the high half of level x gain, cut at 255. */
    void (*index_row)(const uint16_t* level, uint8_t* out, int n, uint16_t base, uint16_t gain);

    /* See kx_quality_blink_row. */
    int (*blink_row)(const kx_quality_blink_row* row);

    /* out = in x gain / 256 rounded to the nearest (halves up), cut at 255. */
    void (*scale_row)(const uint8_t* in, uint8_t* out, int n, uint16_t gain);

    /* The number of set pixels of the row; copy (when not NULL) receives the
     * row. */
    int (*count_row)(const uint8_t* row, uint8_t* copy, int n);

    /* out = 255 where raw is set and the frame is darker than the background
     * by a ratio within 140/256..240/256 (in 16-bit arithmetic: frame << 8
     * against 140 x and 240 x background) and by at least 6 grey levels, else 0.
     * Returns 1 when out holds a set pixel (the row's texture test has work),
     * else 0. */
    int (*shadow_candidates)(const uint8_t* raw, const uint8_t* frame, const uint8_t* background,
                             uint8_t* out, int n);

    /* See kx_quality_shadow_row. */
    void (*shadow_test)(const kx_quality_shadow_row* row);

    /* See kx_quality_finish_row. */
    uint8_t (*finish_row)(const kx_quality_finish_row* row);

    /* finish_row of a row whose raw mask and vote are clear, without the
     * mask and the exclusion (both clear): the background estimate steps
     * towards frame everywhere (when frame is not NULL), and state (when not
     * NULL) moves bit 2 to bit 3 and clears bit 2. */
    void (*clear_row)(const uint8_t* frame, uint8_t* background, uint8_t* state, int n);

    /* state: bit 3 takes bit 2 and bit 2 takes whether mask is set. */
    void (*state_row)(const uint8_t* mask, uint8_t* state, int n);

    /* One row of the noise tracker, noise in 1/16 grey level: where mask is
     * clear and clear is set, the change c = 16 x |frame - previous| (cut at
     * 255) moves the noise by a step of max(2, noise x 51 >> 8): up (to 255
     * at most) where c is above it, down (to 5 at least; a noise under 5
     * stays) where c is below it. Elsewhere the noise stays. */
    void (*noise_track_row)(uint8_t* noise, const uint8_t* frame, const uint8_t* previous, const uint8_t* clear,
                            const uint8_t* mask, int n);

    /* See kx_quality_active_row and kx_quality_absorb_row. */
    void (*absorb_active)(const kx_quality_active_row* row);
    int (*absorb_row)(kx_quality_absorb_row* row);

    /* See kx_quality_gain_row. */
    int (*gain_samples)(const kx_quality_gain_row* row);

    /* The noise index's thresholds of a row: out = max(floor, (multiplier x
     * noise + 32) >> 6), at most 255 (multiplier and floor at most 255). */
    void (*noise_threshold_row)(uint8_t* out, const uint8_t* noise, int n, uint16_t multiplier, uint16_t floor);

    /* A row of a mask as bits: bit x % 64 of bits[x / 64] set where row[x]
     * is nonzero, for the n pixels of the row; the last word's bits past n
     * are clear. Writes (n + 63) / 64 words. */
    void (*row_bits)(const uint8_t* row, int n, uint64_t* bits);
} kx_quality_kernels;

/* The table for the current kernel path. */
const kx_quality_kernels* kx_quality_kernels_get(void);

/* The table of one path, NULL when this build or CPU lacks it. */
const kx_quality_kernels* kx_quality_kernels_for_path(int path);

/* The tables themselves (quality_c.cpp, quality_sse2.cpp, quality_avx2.cpp). */
extern const kx_quality_kernels kx_quality_kernels_c;
#if defined(__x86_64__)
extern const kx_quality_kernels kx_quality_kernels_sse2;
extern const kx_quality_kernels kx_quality_kernels_avx2;
#endif

#ifdef __cplusplus
}
#endif

#endif
