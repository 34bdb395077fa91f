/* libkorvix: background subtraction for 8-bit grey video.
 *
 * One subtractor per video stream of a fixed frame size. Per frame:
 *
 *     zv_image* fg = korvix_calc_foreground(k, frame, thresh_index_image);
 *     korvix_update(k, frame, fg);   // learn the frame, except at the foreground
 *     zv_image_delete(fg);
 *
 * TIME STAMPS ARE CACHE KEYS. Every frame must carry a time stamp of its own
 * (zv_image_set_time); two images with equal time stamps are taken to be the
 * same frame. Stamp frames by their number:
 *
 *     zv_image* frame = zv_image_wrap(pixels, stride, ZV_FORMAT_U8, w, h);
 *     zv_image_set_time(frame, frame_number);
 *
 * The threshold index image (ZV_FORMAT_U8, frame size) selects per pixel how
 * tolerant matching is: index 0 gives thresh_min, 255 gives thresh_min +
 * thresh_range, linearly in between.
 *
 * Failures return NULL / -1 / false and are reported once through the logger
 * (korvix/logger.h). A handle is used by one thread at a time; separate
 * handles share nothing.
 *
 * THREADS. A handle created threaded has two worker threads of its own. The
 * work on a frame (matching it in korvix_calc_foreground, learning it in
 * korvix_update) is then divided into bands of rows between the caller's
 * thread and the workers, one thread per CPU the process may run on
 * (sched_getaffinity, counted again from time to time), when the frame has at
 * least about 100 000 pixels per thread; smaller frames, or a process bound
 * to one CPU, are worked on by the caller's thread alone, as without
 * workers. So threaded = 1 is a safe default at every frame size. Masks and
 * samples are the same either way, bit for bit. A thread that waits for the
 * next frame spins for a while before it blocks, for at most about a quarter
 * of the time it worked (after a longer pause, such as a live camera's frame
 * interval, it blocks at once); a worker that is slow to wake loses its bands
 * to the other threads instead of holding up the frame. In a child process
 * made by fork(), where the parent's threads do not exist, the handle starts
 * workers of its own on first use; if they cannot be started ("pthread_create
 * failed") the child's handle works on the child's thread alone. */
#ifndef KORVIX_KORVIX_H
#define KORVIX_KORVIX_H

#include <stdint.h>

#include <korvix/export.h>
#include <korvix/fixmath.h>
#include <korvix/logger.h>
#include <korvix/zv_image.h>

KX_EXTERN_C_BEGIN

#define KORVIX_VERSION_MAJOR 0
#define KORVIX_VERSION_MINOR 1
#define KORVIX_VERSION_PATCH 0

/* The most samples a model holds and the largest min_matches: a model's
 * samples and a pixel's match count are 8-bit. */
#define KORVIX_MAX_NUM_SAMPLES 255
#define KORVIX_MAX_MIN_MATCHES 255

/* Parameters of a subtractor; korvix_default_params holds the defaults. */
typedef struct korvix_params {
    /* Samples of both models together that must match a pixel for it to be
     * background; 0..fast_num_samples + slow_num_samples, and at most 255
     * (KORVIX_MAX_MIN_MATCHES). Default 1 (which also selects the faster mask
     * form of the match results). */
    int32_t min_matches;
    /* Matching threshold at index 0, fraction of full scale, 0..1. Default 10/255. */
    float thresh_min;
    /* Threshold added from index 0 to index 255, 0..1. Default 40/255. */
    float thresh_range;
    /* Threshold added at full illumination volatility, fraction of full scale;
     * finite with |value| x 65536 below 2^31. A value <= 0 adds nothing.
     * Default 30/255. */
    float volatility_thresh;
    /* Update interval of the fast model, >= 1. Default 1. */
    int32_t fast_update_interval;
    /* Samples of the fast model, 1..255 (KORVIX_MAX_NUM_SAMPLES). Default 7. */
    int32_t fast_num_samples;
    /* Update interval of the slow model, > fast_update_interval. Default 2. */
    int32_t slow_update_interval;
    /* Samples of the slow model, 1..255 (KORVIX_MAX_NUM_SAMPLES). Default 7. */
    int32_t slow_num_samples;
    /* Learn through the similarity updater instead of first in, first out. Default true. */
    uint8_t similarity_update;
    /* Compare each frame pixel with the 3x3 neighbourhood of the sample. Default false. */
    uint8_t neighbor_difference;
} korvix_params;

typedef struct korvix korvix;

/* The default parameters. */
KX_API extern const korvix_params korvix_default_params;

/* New subtractor for frames of width x height, or NULL ("Invalid params" for
 * sizes <= 0 or refused parameters; a failed allocation is reported too).
 * Parameters that pass every rule above but exceed the 8-bit limits are
 * refused with a message that names the parameter and its limit ("Invalid
 * params: fast_num_samples above 255, ..."; likewise slow_num_samples and
 * min_matches).
 * params NULL: the defaults. When the two threshold levels add up to more
 * than 255 (e.g. thresh_min = thresh_range = 0.5) the parameters are
 * accepted and the table rises from the level of thresh_min to 255 at index
 * 255. A NaN float parameter, or a volatility_thresh whose fixed-point value
 * does not fit 32 bits, is refused. threaded: if a worker thread cannot be
 * started ("pthread_create failed") the subtractor still comes up, without
 * workers (a worker already started is stopped again), and works on the
 * caller's thread alone. */
KX_API korvix* korvix_create(int32_t width, int32_t height, uint8_t threaded,
                             const korvix_params* params);

/* Stops the workers and frees everything; accepts NULL. */
KX_API void korvix_delete(korvix* k);

/* Empties both models and the illumination tracker; parameters stay. */
KX_API void korvix_reset(korvix* k);

/* True once both models hold all their samples (after fast_num_samples +
 * slow_num_samples updates). */
KX_API uint8_t korvix_is_initialized(const korvix* k);

/* New ZV_FORMAT_BINARY mask of the frame's size, set at foreground pixels
 * (all clear while the subtractor fills), or NULL. frame and
 * thresh_index_image are ZV_FORMAT_U8 images of the subtractor's size; other
 * sizes or formats are refused ("Invalid params", nothing changed). After a
 * failed frame the subtractor stays usable. The caller deletes the mask. */
KX_API zv_image* korvix_calc_foreground(korvix* k, const zv_image* frame,
                                        const zv_image* thresh_index_image);

/* Learns the frame except where exclusion_mask (ZV_FORMAT_BINARY, frame size)
 * is set. A NULL argument, or a frame or mask of another size or format than
 * the subtractor's, is refused ("Invalid params") and changes nothing. */
KX_API void korvix_update(korvix* k, const zv_image* frame, const zv_image* exclusion_mask);

/* Carries the learnt background along a camera move: h maps positions of the
 * previous view to the view shown by frame (at the frame's size). Returns 0,
 * or -1 (the subtractor may then be partly moved, and stays usable). A NULL
 * argument or a frame of another size or format is refused ("Invalid params",
 * -1) and moves nothing. */
KX_API int32_t korvix_move(korvix* k, const zv_image* frame, const zv_homography* h);

/* Read-only view of one learnt sample, for display (for example a background
 * image): model 0 is the fast model, 1 the slow one; index from 0 to
 * korvix_get_num_samples minus one. NULL when the sample is not present yet
 * (not reported) or the arguments are out of range ("Invalid params"). The
 * image stays the subtractor's and is valid until the next korvix_update,
 * korvix_move, korvix_reset or korvix_delete. */
KX_API const zv_image* korvix_get_sample(const korvix* k, int32_t model, int32_t index);

/* Number of samples present in a model (0 fast, 1 slow), or -1 ("Invalid params"). */
KX_API int32_t korvix_get_num_samples(const korvix* k, int32_t model);

KX_EXTERN_C_END

/* The quality stage around the subtractor, and its one-call handle. */
#include <korvix/quality.h>

/* Motion events from the stream of final masks. */
#include <korvix/events.h>

#endif
