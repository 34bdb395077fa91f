/* quality.h: the quality stage of libkorvix, around the library's own
 * algorithm, and a one-call handle that owns its subtractor.
 *
 * Per frame the stage
 *  - hands the subtractor the frame as it is or, while the light drifts,
 *    scaled back to the learnt brightness (brightness compensation);
 *  - makes the threshold index image: one index for every pixel, or per
 *    pixel from how restless the pixel's background is (adaptive);
 *  - turns the raw mask of korvix_calc_foreground into the final one: cast
 *    shadows dropped, a 3x3 or 5x5 window filter, small blobs removed;
 *  - decides what korvix_update learns: everything but the foreground, or
 *    everything during a warm-up and after a change of the whole scene
 *    (which also empties the subtractor).
 *
 *     korvix_quality* q = korvix_quality_create(w, h, 1, NULL, &korvix_quality_default_options);
 *     for each frame:
 *         zv_image_set_time(frame, frame_number);       // every frame a stamp of its own
 *         zv_image* mask = korvix_quality_process(q, frame, NULL, 0);
 *         ... use mask (ZV_FORMAT_BINARY, 255 at foreground) ...
 *         zv_image_delete(mask);
 *     korvix_quality_delete(q);
 *
 * With korvix_quality_raw_options the handle's masks are those of
 * korvix_calc_foreground and korvix_update driven by hand (index 0, the
 * mask as the exclusion), bit for bit.
 *
 * Options are one record (korvix_quality_options) and one text form, e.g.
 *     "index=adaptive,post=clean5,blobs=20,light=on,shadows=on,global=0.5,warmup=20"
 * read by korvix_quality_parse and written by korvix_quality_format; every
 * binding of the library reads its quality settings through them.
 *
 * Failures return NULL / -1 and are reported once through the logger
 * (korvix/logger.h), except the refusals of korvix_quality_parse and
 * korvix_quality_check, which describe the caller's input and go to the
 * caller's error buffer only. A handle is used by one thread at a time;
 * separate handles share nothing; the option functions are thread-safe. */
#ifndef KORVIX_QUALITY_H
#define KORVIX_QUALITY_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/korvix.h>

KX_EXTERN_C_BEGIN

/* How the threshold index image is made (korvix_quality_options.index). */
#define KORVIX_INDEX_CONSTANT 0 /* index_constant at every pixel */
#define KORVIX_INDEX_ADAPTIVE 1 /* per pixel, from how much its background blinks */
#define KORVIX_INDEX_NOISE 2    /* per pixel, the threshold itself from the measured noise */

/* Window filters of the raw mask (korvix_quality_options.filter). */
#define KORVIX_FILTER_NONE 0
#define KORVIX_FILTER_MEDIAN3 1 /* majority of the 3x3 window */
#define KORVIX_FILTER_MEDIAN5 2 /* majority of the 5x5 window */
#define KORVIX_FILTER_FILL3 3   /* more than 30 % of the 3x3 window */
#define KORVIX_FILTER_FILL5 4   /* more than 30 % of the 5x5 window */
#define KORVIX_FILTER_CLEAN3 5  /* fill3 for set pixels, median3 for clear ones */
#define KORVIX_FILTER_CLEAN5 6  /* fill5 for set pixels, median5 for clear ones */

/* The stage's options. Start from korvix_quality_default_options or
 * korvix_quality_raw_options and change fields, or parse a text over one;
 * the text key of each field is given in brackets. korvix_quality_help
 * describes every key with its range. New fields are added at the end. */
typedef struct korvix_quality_options {
    /* [index] KORVIX_INDEX_CONSTANT, KORVIX_INDEX_ADAPTIVE or
     * KORVIX_INDEX_NOISE. Adaptive: every
     * pixel keeps a restlessness level L in 0..1 that its blinks raise (a
     * raw decision that reverses the change of the frame before, where the
     * pixel was not kept from learning two frames before) and calm frames
     * lower; its index is index_floor + index_gain x L, cut at 255. Objects
     * passing by hardly blink; leaves, water and flicker blink all the time.
     * Noise: see noise below. */
    int32_t index;
    /* [constant] The index of every pixel with KORVIX_INDEX_CONSTANT, 0..255. */
    int32_t index_constant;
    /* [floor] Adaptive: the index of a calm pixel; noise: the smallest
     * threshold, in grey levels; 0..255. */
    int32_t index_floor;
    /* [gain] Adaptive: the index added at L = 1, 0..4096. */
    int32_t index_gain;
    /* [rise] Adaptive: a blink adds (1 - L) / 2^index_rise, 1..15. */
    int32_t index_rise;
    /* [decay] Adaptive: a calm frame takes L / 2^index_decay, 1..15 (the
     * decay's time constant is 2^index_decay frames). */
    int32_t index_decay;
    /* [post] KORVIX_FILTER_*. What the filters leave out is still kept from
     * learning: the exclusion is the raw mask with the filter's output. */
    int32_t filter;
    /* [blobs] After the filter, 8-connected blobs of fewer pixels are
     * removed, 0..2^30 (0 and 1 keep every blob). */
    int32_t min_blob_area;
    /* [global] At or above this share of foreground pixels in the raw mask
     * the whole scene is taken to have changed (a light switched, the camera
     * bumped): the subtractor is emptied and learns that frame and the next
     * global_frames - 1 everywhere. (0, 1], or above 1 for never. */
    double global_share;
    /* [global-frames] Frames learnt everywhere after a change of the whole
     * scene, 1..1000. */
    int32_t global_frames;
    /* [warmup] The first frames learnt everywhere, so that objects in view
     * at the start leave no ghosts, 0..100000. */
    int32_t warmup_frames;
    /* [light] Brightness compensation, 0 or 1: while the light drifts slowly
     * the subtractor sees the frames scaled back to the learnt brightness. */
    uint8_t light;
    /* [shadows] Shadow suppression, 0 or 1: foreground that is the
     * background evenly darkened is dropped from the final mask. */
    uint8_t shadows;
    /* [noise] KORVIX_INDEX_NOISE: the threshold of a pixel is max(floor,
     * noise x its noise), its noise being the running median of |frame -
     * previous frame| where the final mask is clear (sensor noise gives
     * about its sigma; a road that vehicles cross stays as calm as its
     * asphalt: a median does not follow what happens in fewer than half of
     * the frames), 0..16. With this index the stage writes thresholds in
     * grey levels, so that korvix_quality_create gives its subtractor the
     * identity threshold table (thresh_min 0, thresh_range 1); floor is then
     * the smallest threshold in grey levels. */
    double noise;
    /* [edges] KORVIX_INDEX_NOISE: for 30 frames after a camera move the
     * threshold rises by edges x the frame's local gradient (grey levels per
     * pixel): a background carried along is off by a fraction of a pixel
     * and differs most at edges, 0..8. */
    double edges;
    /* [matches] The min_matches of the handle's subtractor, 1..255, or 0 for
     * the params' own (korvix_quality_create). */
    int32_t matches;
    /* [absorb] Frames after which a still foreground object (one whose
     * pixels keep their value) is learnt into the background: a parked car,
     * a bag put down, a door left open; 0: never (for who looks for
     * abandoned objects), 0..65535 (43 minutes at 25 frames a second). A blob
     * that moves loses its count. */
    int32_t absorb;
    /* [ghosts] 0 or 1: a blob whose outline the frame does not show while
     * the background estimate has one (background uncovered where something
     * stood while the model learnt) is learnt after 7 frames, whatever
     * absorb says. */
    uint8_t ghosts;
    /* [snap] 0 or 1: the handle tells its subtractor of camera moves in
     * whole pixels (exact in the warp, so that the samples stay sharp),
     * keeping the rest of the motion until it builds up; see
     * korvix_quality_move. */
    uint8_t snap;
    /* [edge-residue] 0 or 1, with snap and KORVIX_INDEX_NOISE: instead of
     * edges x the gradient for 30 frames after every move, the threshold
     * rises by edges x the difference the misregistration between the frame
     * and the last 4 frames learnt makes at the pixel (|gx| mx + |gy| my: the
     * frame's gradient in x and y times the largest disagreement, in pixels,
     * of the camera motion the samples have not been told of, half a pixel
     * more for samples resampled since), so that edges are allowed what the
     * motion explains and no more, and nothing once the camera has held
     * still for 4 frames. */
    uint8_t edge_residue;
    /* [exposed] 0 or 1: pixels that a camera move brings into view (their
     * samples are filled from the frame of the move alone, and hold whatever
     * passed there then) are learnt whatever the masks say for the next
     * warmup frames, as the whole view is at the start, so that a passer-by
     * at the edge of the view as it moved leaves no ghost in the samples. */
    uint8_t exposed;
    /* [shadow-area] With shadows: a raw blob (8-connected) of fewer pixels
     * that overlaps the last frame's final mask is not given to the shadow
     * test, 0..2^30 (0 and 1: every blob is tested). A cast shadow lies in
     * one raw blob with the object that casts it; a small blob that persists
     * from frame to frame is a small object, and a dark flat one over weak
     * texture would otherwise pass as its own shadow. The speckle of
     * restless background comes and goes, and is still tested. */
    int32_t shadow_area;
    /* [shadow-groups] 0 or 1, with shadows: the pixels the shadow test
     * clears are judged again by their 8-connected groups. A cast shadow
     * darkens the ground by one smooth factor, so the frame's fine detail
     * (each pixel less the mean of its 5x5 window) is the background
     * estimate's scaled by that factor; a flat dark object shows the noise
     * alone, and an object's own texture does not follow the background's.
     * A group whose detail follows the background's at less than 0.3 of
     * its darkening, by more than two standard errors of the frame's noise,
     * is kept as an object; over detail too weak to tell, it stays a shadow. */
    uint8_t shadow_groups;
    /* [light-tiles] With light: the brightness is also followed per tile of
     * this many pixels a side, 0..1024 (0: the frame's gain alone). Shade
     * that drifts over part of the view (clouds, a building's shadow as the
     * sun moves) darkens some tiles and not others, and pixels uncovered by
     * passers-by after it moved in no longer match what was learnt before.
     * Each tile measures the median ratio of background to frame (over the
     * frame's gain) where the last frame was learnt and the frame is within
     * max(3, 2 x noise) of the estimate; its factor steps, by at most 1/64 a
     * frame and within 1/2..2, towards the median of its own and its 8
     * neighbours' measurements (shade is broader than a tile, a slow object
     * is not), and the frame is scaled by the factors interpolated between
     * tile centres. */
    int32_t light_tiles;
    /* [shadow-side] 0 or 1, with shadows: cast shadows over ground too flat
     * for the shadow test are told by the side they fall on. In one view
     * the main light puts every object's shadow on the same side of it; the
     * side is learnt from the blobs that hold pixels the shadow test cleared
     * (from the centroid of their object pixels to that of the cleared ones,
     * where those reach beyond the object; trusted once the last blobs
     * agree within about 45 degrees), and a dark candidate over flat
     * ground is cleared when its own blob's sure shadow lies on that side,
     * an object pixel of the blob lies behind it against the side and the
     * blob's outline ahead of it, within twice the learnt offset. Where no
     * side is learnt (diffuse light, no shadows) nothing changes. */
    uint8_t shadow_side;
    /* [heal] 0..63, 0: off. Background uncovered inside a blob (a ghost, or
     * the place an object stood before it moved on by a little, which is
     * often one blob with the object) is learnt from the blob's outline
     * inward, a pixel a step: a pixel on the outline whose frame value lies
     * within 3/4 of its threshold of the background beside it (the
     * background estimate at three or more 8-neighbours clear outside the
     * blob, or healed, which carry the background they matched) for this
     * many frames in a row is cleared from the masks and learnt. Uncovered
     * background looks like the background beside it, an object generally
     * does not; a faint object that does can be eroded (1 heals fastest,
     * larger values are safer for faint and small objects). */
    int32_t heal;
} korvix_quality_options;

/* The defaults of the korvix program (text "defaults"). */
KX_API extern const korvix_quality_options korvix_quality_default_options;
/* The library's plain behaviour (text "raw"): index 0, no post-processing,
 * the raw mask is the exclusion. */
KX_API extern const korvix_quality_options korvix_quality_raw_options;

/* Applies text over *options: comma-separated items, each "key=value" or a
 * preset, "raw" or "defaults", that replaces the whole record; later items
 * win. Spaces around items, keys and values are ignored; an empty text
 * changes nothing. index also takes "constant:N" (index=constant with
 * constant=N); global takes "off". Returns 0, or -1 with *options unchanged
 * and, when error is not NULL, a message naming the item, the key and its
 * allowed values in error (truncated to error_size, always terminated).
 * NULL options or text: -1, reported ("Invalid params"). */
KX_API int32_t korvix_quality_parse(korvix_quality_options* options, const char* text, char* error,
                                    size_t error_size);

/* Writes every field of *options as "key=value,..." in the order of
 * korvix_quality_help, a text that korvix_quality_parse reads back to the
 * same record. Returns the text's length without the terminator, also when
 * text_size is too small (then text receives as much as fits, terminated;
 * text may be NULL with text_size 0 to measure). NULL options: 0, reported. */
KX_API size_t korvix_quality_format(const korvix_quality_options* options, char* text,
                                    size_t text_size);

/* 0 when every field of *options lies in its range, else -1 with the first
 * field outside named in error as korvix_quality_parse does. */
KX_API int32_t korvix_quality_check(const korvix_quality_options* options, char* error,
                                    size_t error_size);

/* What a key of the text form takes (korvix_quality_key.kind). */
#define KORVIX_QUALITY_CHOICE 0  /* one of the names in values */
#define KORVIX_QUALITY_INTEGER 1 /* a whole number in min..max */
#define KORVIX_QUALITY_SHARE 2   /* a share in (0, 1], or off */
#define KORVIX_QUALITY_SWITCH 3  /* on or off */
#define KORVIX_QUALITY_NUMBER 4  /* a decimal number in min..max */

/* One key of the text form, for bindings that offer each option on its own
 * (a keyword, a property). */
typedef struct korvix_quality_key {
    const char* name;    /* the key, e.g. "blobs" */
    int32_t kind;        /* KORVIX_QUALITY_* */
    int32_t min, max;    /* the range of an INTEGER or a NUMBER; 0 .. names - 1 of a CHOICE */
    const char* values;  /* the allowed values as the help writes them, e.g. "0..1073741824" */
    const char* meaning; /* what the option does, one sentence */
} korvix_quality_key;

/* The i-th key (0, 1, ...) in the order of korvix_quality_format, NULL past
 * the last. */
KX_API const korvix_quality_key* korvix_quality_get_key(size_t i);

/* Writes the description of every key (values, range, the defaults' and the
 * raw options' values, meaning), one per line. Returns its length as
 * korvix_quality_format does. */
KX_API size_t korvix_quality_help(char* text, size_t text_size);

/* The parameters of a subtractor that the stage with options works with:
 * *params (NULL: korvix_default_params) with min_matches set to matches when
 * that is above 0, and with index=noise the identity threshold table
 * (thresh_min 0, thresh_range 1). korvix_quality_create makes its
 * subtractor with them; a caller who drives the stage module by hand makes
 * its own with them too. Returns 0, or -1 for NULL options or out
 * (reported). */
KX_API int32_t korvix_quality_params(const korvix_params* params, const korvix_quality_options* options,
                                     korvix_params* out);

/* ---- the one-call handle -------------------------------------------------- */

typedef struct korvix_quality korvix_quality;

/* Flags of korvix_quality_process and korvix_quality_process_pixels. */
#define KORVIX_QUALITY_CLASSIFY 0x1u  /* classify only: the subtractor learns nothing and is
                                         not emptied on a change of the whole scene; the stage's
                                         own state (levels, brightness, warm-up) still advances */
#define KORVIX_QUALITY_LEARN_ALL 0x2u /* learn every pixel, the foreground too */

/* New handle for frames of width x height: a subtractor (korvix_create with
 * threaded and params; params NULL: the defaults) and the stage with options
 * (NULL: korvix_quality_default_options). The options adjust the
 * subtractor's parameters: matches > 0 sets its min_matches, and
 * index=noise gives it the identity threshold table (thresh_min 0,
 * thresh_range 1: the stage's index image is then the threshold in grey
 * levels). NULL for a refused size, refused parameters or options (reported
 * with the first field outside its range) or a failed allocation. */
KX_API korvix_quality* korvix_quality_create(int32_t width, int32_t height, uint8_t threaded,
                                             const korvix_params* params,
                                             const korvix_quality_options* options);

/* Frees the handle and its subtractor; accepts NULL. */
KX_API void korvix_quality_delete(korvix_quality* q);

/* Forgets what was learnt: the subtractor is emptied and the stage starts
 * afresh (warm-up included). The options and the time stamp counter stay. */
KX_API void korvix_quality_reset(korvix_quality* q);

/* Replaces the options; the subtractor keeps what it learnt, the stage
 * starts afresh but for the frames still to be learnt everywhere (the rest
 * of a warm-up, or after a change of the whole scene), which carry over: a
 * new warm-up applies only to a handle that has processed no frame since
 * create or reset. Options that change the subtractor's parameters (matches,
 * index=noise or not) start a new, empty subtractor. Returns 0, or -1
 * (refused options or a failed allocation, reported) with the handle
 * unchanged. */
KX_API int32_t korvix_quality_set_options(korvix_quality* q, const korvix_quality_options* options);

/* Changes only the absorption time (absorb, 0..65535 frames; 0: never)
 * and keeps everything learnt, e.g. for a learning rate that a caller sets
 * per frame. Returns 0, or -1 for NULL or a value out of range (reported). */
KX_API int32_t korvix_quality_set_absorb(korvix_quality* q, int32_t absorb);

/* The handle's options (valid while the handle lives), NULL for NULL. */
KX_API const korvix_quality_options* korvix_quality_get_options(const korvix_quality* q);

/* Classifies frame (ZV_FORMAT_U8, the handle's size, stamped: time stamps
 * are cache keys, see korvix.h) and, unless flags hold
 * KORVIX_QUALITY_CLASSIFY, lets the subtractor learn it; returns the final
 * mask, a new ZV_FORMAT_BINARY image of 0 and 255 that the caller deletes.
 * thresh_index_image (ZV_FORMAT_U8, frame size), when not NULL, replaces the
 * stage's threshold index for this frame. The next stamp of
 * korvix_quality_process_pixels becomes the frame's stamp + 1 (after
 * INT64_MAX: INT64_MIN). NULL for
 * refused arguments ("Invalid params": NULL, a size or format other than the
 * handle's, unknown or contradicting flags) or a failure of the library; the
 * handle stays usable. */
KX_API zv_image* korvix_quality_process(korvix_quality* q, const zv_image* frame,
                                        const zv_image* thresh_index_image, uint32_t flags);

/* As korvix_quality_process for grey pixels in caller memory, pixel (x, y)
 * at pixels[x + y * stride] (read only); the mask is written to mask[x + y
 * * mask_stride] as 0 and 255. thresh_index (may be NULL) is laid out like
 * the frame with thresh_index_stride. The frame is stamped with the handle's
 * counter: 1, 2, ... (64 bits: at 1000 frames a second it lasts 292 million
 * years), and after a frame of korvix_quality_process with stamp t, t + 1.
 * Strides must be at least the width; mask may be the frame's own buffer
 * (the mask then replaces the frame). Returns 0, or -1 (refused arguments,
 * reported, or a failure of the library) with the mask unchanged. */
KX_API int32_t korvix_quality_process_pixels(korvix_quality* q, const uint8_t* pixels,
                                             int32_t stride, const uint8_t* thresh_index,
                                             int32_t thresh_index_stride, uint32_t flags,
                                             uint8_t* mask, int32_t mask_stride);

/* Follows a camera move: h maps positions of the previous view to the view
 * shown by frame (ZV_FORMAT_U8 of the handle's size). With snap off,
 * korvix_move(subtractor, frame, h). With snap on the handle keeps what the
 * subtractor has not been told of the camera's motion and calls korvix_move
 * only with whole-pixel translations, for as long as the rest moves no
 * corner of the view by more than half a pixel, and with the accumulated
 * motion (its centre moved by whole pixels) once zoom, roll or perspective
 * have built up beyond that: the subtractor's samples are then not
 * resampled in every frame of a slow pan, and stay sharp. Either way the
 * stage forgets its background estimate of the old view and raises its
 * thresholds at edges (index=noise): for the next 30 frames, or with snap
 * and edge-residue as far as the motion kept back explains. Returns 0, or
 * -1 as korvix_move does, or for a refused h (the handle stays usable). */
KX_API int32_t korvix_quality_move(korvix_quality* q, const zv_image* frame, const zv_homography* h);

/* The handle's subtractor (still the handle's: do not delete it), for
 * korvix_get_sample, korvix_get_num_samples and korvix_is_initialized.
 * korvix_calc_foreground, korvix_update, korvix_move and korvix_reset on it
 * are the library's own calls, which the stage does not see. NULL for NULL. */
KX_API korvix* korvix_quality_subtractor(korvix_quality* q);

/* The stamp korvix_quality_process_pixels gives the next frame; 0 for NULL. */
KX_API int64_t korvix_quality_next_time(const korvix_quality* q);

KX_EXTERN_C_END

#endif
