/* events.h: motion events from a stream of foreground masks.
 *
 * A detector is fed the final mask of every frame, in order, with the
 * frame's number and time, and tells when something moved:
 *
 *     korvix_events* d = korvix_events_create(w, h, NULL);   // NULL: the defaults
 *     for each frame:
 *         korvix_events_push(d, mask_pixels, mask_stride, frame_number, seconds);
 *         for (const korvix_event* e; (e = korvix_events_next(d)) != NULL;)
 *             ... use e ...
 *     korvix_events_finish(d);                // the end of the stream closes an open event
 *     for (const korvix_event* e; (e = korvix_events_next(d)) != NULL;) ...
 *     korvix_events_delete(d);
 *
 * Objects. Each mask is cut into square cells (`cell` pixels a side). An
 * object grows from a cell with foreground in at least an eighth of its
 * pixels over the neighbouring cells (8-connected) that have any foreground,
 * so that the edges of an object belong to it while scattered pixels of
 * noise, away from such cells, count for nothing. An object's box is the
 * extent of the foreground pixels in its cells; a frame's object share is
 * its objects' foreground pixels over all the frame's pixels.
 *
 * Events. An event starts at the first of `min_frames` frames in a row whose
 * object share is at least `share` (so a single noisy frame starts nothing)
 * and ends at the last such frame that is followed by more than `gap` frames
 * without such a run; a run that begins within the gap continues the event.
 * An event covers every frame from its first to its last frame.
 *
 * Times are the caller's, in seconds (the container's time stamps, or the
 * frame number / fps); the detector only needs them finite and never going
 * back. The per-second track groups an event's frames by the whole second of
 * the stream they lie in (floor of the time).
 *
 * Options are one record and one text form ("share=0.002,min-frames=3,
 * gap=25,cell=8"), read by korvix_events_parse as the quality options are.
 *
 * Failures return NULL / -1 and are reported once through the logger,
 * except the refusals of korvix_events_parse and korvix_events_check, which
 * go to the caller's error buffer only. A detector is used by one thread at
 * a time; separate detectors share nothing. */
#ifndef KORVIX_EVENTS_H
#define KORVIX_EVENTS_H

#include <stddef.h>
#include <stdint.h>

#include <korvix/export.h>
#include <korvix/zv_image.h>

KX_EXTERN_C_BEGIN

/* The options of a detector; the text key of each field is in brackets. */
typedef struct korvix_events_options {
    /* [share] The object share at which a frame counts as moving, (0, 1].
     * Default 0.002 (0.2 % of the frame: 885 pixels at 768x576). */
    double share;
    /* [min-frames] Moving frames in a row that start an event, 1..10000.
     * Default 3. */
    int32_t min_frames;
    /* [gap] Frames after an event's last moving frame that end it when no
     * run of moving frames begins among them, 1..100000. Default 25. */
    int32_t gap_frames;
    /* [cell] Side of the cells objects are made of, in pixels, 1..64.
     * Default 8. */
    int32_t cell;
} korvix_events_options;

KX_API extern const korvix_events_options korvix_events_default_options;

/* A rectangle of pixels; width and height 0 when there is none. */
typedef struct korvix_box {
    int32_t x, y, width, height;
} korvix_box;

/* Boxes kept per frame: the largest objects first. */
#define KORVIX_EVENTS_MAX_BOXES 16

/* One second of an event: its frames in second `second` of the stream
 * (floor of their time) and the box around their objects. */
typedef struct korvix_event_second {
    int64_t second;
    int64_t first_frame, last_frame;
    korvix_box box;
} korvix_event_second;

/* A finished event. Its arrays belong to the detector. */
typedef struct korvix_event {
    int64_t index;                 /* 1, 2, ... in the order of the stream */
    int64_t first_frame, last_frame;
    int64_t frames;                /* frames pushed from first to last frame */
    double start_time, end_time;   /* times of the first and of the last frame */
    /* From the start to the time of the frame after the last one; at the end
     * of the stream, end - start plus the last interval between frames. */
    double duration;
    int64_t peak_frame;            /* the first frame of the highest object share */
    double peak_share, mean_share; /* over the frames of the event */
    korvix_box box;                /* around every object of the event */
    int32_t num_peak_boxes;        /* the objects of the peak frame */
    const korvix_box* peak_boxes;
    int64_t num_track;             /* one entry per second, in order */
    const korvix_event_second* track;
} korvix_event;

typedef struct korvix_events korvix_events;

/* New detector for masks of width x height, or NULL (refused size or
 * options, reported with the first field outside its range; a failed
 * allocation). options NULL: korvix_events_default_options. */
KX_API korvix_events* korvix_events_create(int32_t width, int32_t height,
                                           const korvix_events_options* options);

/* Frees the detector and every event it holds; accepts NULL. */
KX_API void korvix_events_delete(korvix_events* d);

/* Takes the mask of one frame: width x height bytes, rows `stride` bytes
 * apart, nonzero at the foreground (a korvix mask: 0 and 255). Frame numbers
 * must increase from push to push and times must be finite and never go
 * back. Returns how many finished events are waiting for korvix_events_next,
 * or -1 (invalid arguments or a failed allocation, reported) with the
 * detector unchanged. */
KX_API int32_t korvix_events_push(korvix_events* d, const uint8_t* mask, int32_t stride,
                                  int64_t frame, double time);

/* The same with a mask image (ZV_FORMAT_BINARY or ZV_FORMAT_U8, the
 * detector's size). */
KX_API int32_t korvix_events_push_image(korvix_events* d, const zv_image* mask, int64_t frame,
                                        double time);

/* The end of the stream: an open event ends at its last moving frame.
 * Returns the number of waiting events, or -1 for NULL (reported). Later
 * pushes start afresh (frame numbers still increasing). */
KX_API int32_t korvix_events_finish(korvix_events* d);

/* The oldest waiting event, or NULL when none waits. It stays valid until
 * the next call of korvix_events_next, _push, _finish or _delete. */
KX_API const korvix_event* korvix_events_next(korvix_events* d);

/* The last pushed frame: its object share, and its boxes (largest first;
 * *count of them, at most KORVIX_EVENTS_MAX_BOXES) when boxes and count are
 * not NULL. -1 before the first push or for NULL. */
KX_API double korvix_events_last_frame(const korvix_events* d, const korvix_box** boxes,
                                       int32_t* count);

/* The frames that may still become the peak frame of an event (of the open
 * event, of the frames after its last moving frame, of a run that has not
 * started one yet): up to KORVIX_EVENTS_MAX_CANDIDATES numbers in frames,
 * returned count. A program that draws each event's peak frame keeps the
 * pictures of these frames only. */
#define KORVIX_EVENTS_MAX_CANDIDATES 3
KX_API int32_t korvix_events_peak_candidates(const korvix_events* d,
                                             int64_t frames[KORVIX_EVENTS_MAX_CANDIDATES]);

/* Writes the event as one JSON object on one line (no line feed): the keys
 * event, first_frame, last_frame, frames, start_time, end_time, duration,
 * peak_frame, peak_share, mean_share, box, peak_boxes, track; boxes as
 * [x, y, width, height]. Returns the length without the terminator, also
 * when text_size is too small (text then gets what fits, terminated; text
 * may be NULL with text_size 0 to measure). NULL event: 0, reported. */
KX_API size_t korvix_events_format_event(const korvix_event* event, char* text, size_t text_size);

/* ---- options --------------------------------------------------------------- */

/* Applies text over *options: comma-separated "key=value" items or the
 * preset "defaults"; later items win, spaces around items are ignored, an
 * empty text changes nothing. Returns 0, or -1 with *options unchanged and
 * a message naming the item and what the key allows in error (truncated to
 * error_size, always terminated; error may be NULL). NULL options or text:
 * -1, reported. */
KX_API int32_t korvix_events_parse(korvix_events_options* options, const char* text, char* error,
                                   size_t error_size);

/* Writes every field as "key=value,..." that korvix_events_parse reads back
 * to the same record; returns the length as korvix_events_format_event. */
KX_API size_t korvix_events_format(const korvix_events_options* options, char* text,
                                   size_t text_size);

/* 0 when every field lies in its range, else -1 with the first field outside
 * named in error as korvix_events_parse does. */
KX_API int32_t korvix_events_check(const korvix_events_options* options, char* error,
                                   size_t error_size);

/* One line per key: its name, range, default and meaning. Returns the length
 * as korvix_events_format_event. */
KX_API size_t korvix_events_help(char* text, size_t text_size);

KX_EXTERN_C_END

#endif
