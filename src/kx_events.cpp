/* kx_events: motion events from a stream of foreground masks.
 *
 * Each mask is reduced to its objects (connected cells that hold enough
 * foreground) and one number, the object share. The frames then run through
 * three spans: `run`, the moving frames in a row that may start or continue
 * an event; `gap`, the frames after the open event's last moving frame; and
 * `event` itself. A run that reaches min_frames takes the gap and itself into
 * the event; a run that breaks off becomes part of the gap (or, with no event
 * open, is forgotten). Every allocation a frame can need is made before the
 * frame changes anything, so a failed push leaves the detector as it was. */
#include "kx_events.h"

#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <korvix/logger.h>
#include <korvix/zv_system.h>

namespace {

/* Pixel extent, inclusive; empty while x1 < x0. */
struct Extent {
    int32_t x0, y0, x1, y1;
};

// Starts both minima at the largest value and both maxima at -1, so the first pixel or extent
// joined in replaces all four. Since x1 < x0, it also counts as empty.
const Extent kNoExtent = {INT32_MAX, INT32_MAX, -1, -1};

// Looks at x alone: the code fills an extent's x and y limits together, so both are set or neither
// is.
bool extent_empty(const Extent& e) { return e.x1 < e.x0; }

void extent_join(Extent& to, const Extent& e) {
    if (extent_empty(e)) return;
    if (e.x0 < to.x0) to.x0 = e.x0;
    if (e.y0 < to.y0) to.y0 = e.y0;
    if (e.x1 > to.x1) to.x1 = e.x1;
    if (e.y1 > to.y1) to.y1 = e.y1;
}

// Turns inclusive limits into a position and a size: x0 = 2, x1 = 5 gives x = 2, width = 4. An
// empty extent becomes the all-zero box, which extent_of turns back into kNoExtent, so a round
// trip through a box keeps emptiness.
korvix_box box_of(const Extent& e) {
    korvix_box b = {0, 0, 0, 0};
    if (extent_empty(e)) return b;
    b.x = e.x0;
    b.y = e.y0;
    b.width = e.x1 - e.x0 + 1;
    b.height = e.y1 - e.y0 + 1;
    return b;
}

Extent extent_of(const korvix_box& b) {
    if (b.width <= 0 || b.height <= 0) return kNoExtent;
    return Extent{b.x, b.y, b.x + b.width - 1, b.y + b.height - 1};
}

/* What one mask holds. */
struct FrameObjects {
    int64_t frame;
    double time;
    double share;
    Extent extent; /* around all objects, also those beyond the kept boxes */
    // At most KORVIX_EVENTS_MAX_BOXES, largest object first. find_objects zeroes the entries
    // beyond it, because take_peak copies the whole array.
    int32_t num_boxes;
    korvix_box boxes[KORVIX_EVENTS_MAX_BOXES];
};

/* Consecutive frames taken together. The track array is the span's own. */
struct Span {
    // Frames added, which is not last_frame - first_frame + 1 when frame numbers skip. While it is
    // 0 the first and last fields are stale and must not be read.
    int64_t frames;
    int64_t first_frame, last_frame;
    double first_time, last_time;
    // Sum over the span's frames; korvix_events_next divides it by `frames` for the mean. Sums can
    // be added when spans are joined, means could not.
    double share_sum;
    double peak_share;
    int64_t peak_frame;
    int32_t num_peak_boxes;
    korvix_box peak_boxes[KORVIX_EVENTS_MAX_BOXES];
    Extent extent;
    // One entry per whole second that has frames, in ascending order. Whoever holds the span frees
    // it, so a plain struct copy must be followed by span_init on the source, as close_event does.
    korvix_event_second* track;
    int64_t num_track, track_capacity;
};

// Empties the span but keeps the track buffer and its capacity for reuse. The first and last
// fields stay as they were; span_add and span_append set them anew when `frames` is 0.
void span_clear(Span& s) {
    s.frames = 0;
    s.share_sum = 0;
    // Below any real share, so even a frame with share 0, common in the gap, becomes the peak of
    // an empty span.
    s.peak_share = -1;
    s.peak_frame = 0;
    s.num_peak_boxes = 0;
    s.extent = kNoExtent;
    s.num_track = 0;
}

// Drops the track pointer without freeing it. Use it on raw memory or on a span whose track has
// just been handed to another owner; elsewhere span_free is the one to call.
void span_init(Span& s) {
    memset(&s, 0, sizeof s);
    span_clear(s);
}

// Leaves a valid empty span, so the same span can be freed again or filled again afterwards.
void span_free(Span& s) {
    zv_free(s.track);
    span_init(s);
}

/* Makes room for `count` track entries. */
bool span_reserve(Span& s, int64_t count) {
    if (count <= s.track_capacity) return true;
    // Doubles from 4 until the count fits: a request for 9 entries with capacity 4 goes 8, then
    // 16. The new array is filled before the old one is freed, so a failed allocation leaves the
    // span unchanged.
    int64_t capacity = s.track_capacity > 0 ? s.track_capacity : 4;
    while (capacity < count) capacity *= 2;
    korvix_event_second* track = static_cast<korvix_event_second*>(
        zv_malloc(static_cast<size_t>(capacity) * sizeof(korvix_event_second)));
    if (!track) {
        LOGGER_ERROR("Allocating the track of %lld seconds failed.", static_cast<long long>(capacity));
        return false;
    }
    if (s.num_track > 0) memcpy(track, s.track, static_cast<size_t>(s.num_track) * sizeof *track);
    zv_free(s.track);
    s.track = track;
    s.track_capacity = capacity;
    return true;
}

/* Adds one second's entry, merging it into the last one of the same second.
 * The room is reserved. */
void track_add(Span& s, const korvix_event_second& e) {
    // Comparing with the last entry is enough because times never go down. A second can be split
    // between two spans: if the gap ends and the run begins within second 7, appending the run
    // widens the entry for 7 instead of adding another.
    if (s.num_track > 0 && s.track[s.num_track - 1].second == e.second) {
        korvix_event_second& last = s.track[s.num_track - 1];
        last.last_frame = e.last_frame;
        Extent x = extent_of(last.box);
        extent_join(x, extent_of(e.box));
        last.box = box_of(x);
        return;
    }
    s.track[s.num_track++] = e;
}

/* A higher share becomes the span's peak; among equal ones the earlier stays. */
void take_peak(Span& s, double share, int64_t frame, int32_t num_boxes, const korvix_box* boxes) {
    // Strictly higher wins. With spans appended in time order this keeps the earliest frame of the
    // highest share, for example frame 10 when frames 10 and 14 both have 0.05.
    if (share <= s.peak_share) return;
    s.peak_share = share;
    s.peak_frame = frame;
    s.num_peak_boxes = num_boxes;
    memcpy(s.peak_boxes, boxes, sizeof s.peak_boxes);
}

// Needs room for one more track entry, which reserve_for_frame provides. Frames must arrive in
// ascending order, since the last fields are overwritten without a comparison.
void span_add(Span& s, const FrameObjects& f) {
    if (s.frames == 0) {
        s.first_frame = f.frame;
        s.first_time = f.time;
    }
    ++s.frames;
    s.last_frame = f.frame;
    s.last_time = f.time;
    s.share_sum += f.share;
    take_peak(s, f.share, f.frame, f.num_boxes, f.boxes);
    extent_join(s.extent, f.extent);
    korvix_event_second e;
    // floor, not a plain cast, so that negative times fall into the second below: -0.5 belongs to
    // second -1, not to second 0 together with 0.5. The limit on |time| in korvix_events_push
    // keeps the result within int64_t.
    e.second = static_cast<int64_t>(floor(f.time));
    e.first_frame = e.last_frame = f.frame;
    e.box = box_of(f.extent);
    track_add(s, e);
}

/* Appends `from` (frames after those of `to`) to `to` and empties `from`.
 * The room is reserved. */
void span_append(Span& to, Span& from) {
    // Nothing to take over. Going on would copy stale last fields from the empty span into `to`.
    if (from.frames == 0) return;
    if (to.frames == 0) {
        to.first_frame = from.first_frame;
        to.first_time = from.first_time;
    }
    to.frames += from.frames;
    to.last_frame = from.last_frame;
    to.last_time = from.last_time;
    to.share_sum += from.share_sum;
    take_peak(to, from.peak_share, from.peak_frame, from.num_peak_boxes, from.peak_boxes);
    extent_join(to.extent, from.extent);
    for (int64_t i = 0; i < from.num_track; ++i) track_add(to, from.track[i]);
    // Keeps the buffer of `from`; its entries were copied into the track of `to`, so the two spans
    // never share an array.
    span_clear(from);
}

/* A finished event: the span it covered, handed over with its track. */
struct Finished {
    Span span;
    int64_t index;
    // Seconds from the first frame to the start of the frame after the last one, so the last
    // frame's own time counts. Ten frames 0.04 s apart that start at 0 last 0.40 s, not 0.36 s.
    double duration;
};

/* ---- options ------------------------------------------------------------ */

enum KeyKind { kShare, kInteger };

struct Key {
    const char* name;
    KeyKind kind;
    // Inclusive limits for kInteger keys. A kShare key is checked by share_ok instead and leaves
    // both at 0.
    int32_t min, max;
    const char* values;
    const char* meaning;
};

// The position in this table is the key index that field_in_range, format_field and set_field
// switch on: 0 share, 1 min-frames, 2 gap, and the remaining case cell. Adding or reordering a key
// means changing all three.
const Key kKeys[] = {
    {"share", kShare, 0, 0, "a number in (0, 1]",
     "object share (foreground of the objects / frame pixels) at which a frame counts as moving"},
    {"min-frames", kInteger, 1, 10000, "1..10000", "moving frames in a row that start an event"},
    {"gap", kInteger, 1, 100000, "1..100000",
     "frames without a new run of moving frames that end an event"},
    {"cell", kInteger, 1, 64, "1..64",
     "side in pixels of the cells objects are made of; an object grows from a cell with an eighth "
     "of its pixels foreground over the neighbouring cells with any"},
};
const size_t kNumKeys = sizeof kKeys / sizeof kKeys[0];

/* Text written piece by piece into a caller's buffer, counting what did not fit. */
struct Writer {
    // May be NULL to measure a text without writing it.
    char* text;
    size_t size;
    // Length of the whole text so far, even past `size`; it is what the formatting functions
    // return.
    size_t length;
};

// Once the buffer is full, or without one, vsnprintf gets no room and merely counts. With size 8,
// putting "share=" and then "0.002" stores "share=0" and a terminator, while length goes on to 11.
void put(Writer& w, const char* format, ...) __attribute__((format(printf, 2, 3)));
void put(Writer& w, const char* format, ...) {
    char* at = w.text && w.length < w.size ? w.text + w.length : NULL;
    const size_t room = at ? w.size - w.length : 0;
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(at, room, format, args);
    va_end(args);
    if (n > 0) w.length += static_cast<size_t>(n);
}

/* Terminates what fits. */
size_t finish_text(Writer& w) {
    // vsnprintf terminates what it writes, but a text to which nothing was put, as after a NULL
    // argument, still needs its terminator here. A cut text gets it in the buffer's last byte.
    if (w.text && w.size > 0) w.text[w.length < w.size ? w.length : w.size - 1] = '\0';
    return w.length;
}

void set_error(char* error, size_t error_size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void set_error(char* error, size_t error_size, const char* format, ...) {
    // Callers may pass no buffer: korvix_events_create checks its options that way, where the
    // verdict alone matters.
    if (!error || error_size == 0) return;
    va_list args;
    va_start(args, format);
    vsnprintf(error, error_size, format, args);
    va_end(args);
}

// NaN fails both comparisons and is refused along with 0 and values above 1.
bool share_ok(double v) { return v > 0 && v <= 1; }

/* Field by key index. */
bool field_in_range(const korvix_events_options& o, size_t key) {
    switch (key) {
        case 0: return share_ok(o.share);
        case 1: return o.min_frames >= kKeys[1].min && o.min_frames <= kKeys[1].max;
        case 2: return o.gap_frames >= kKeys[2].min && o.gap_frames <= kKeys[2].max;
        default: return o.cell >= kKeys[3].min && o.cell <= kKeys[3].max;
    }
}

void format_field(Writer& w, const korvix_events_options& o, size_t key) {
    switch (key) {
        case 0: {
            /* The shortest form that reads back to the same number. */
            char shortest[32];
            // 15 digits print 0.1 as "0.1", where 17 would give 0.10000000000000001. A value such
            // as 1/3 does not survive 15 digits, so it gets the 17 that identify any double.
            snprintf(shortest, sizeof shortest, "%.15g", o.share);
            if (strtod(shortest, NULL) == o.share)
                put(w, "%s", shortest);
            else
                put(w, "%.17g", o.share);
            break;
        }
        case 1: put(w, "%d", o.min_frames); break;
        case 2: put(w, "%d", o.gap_frames); break;
        default: put(w, "%d", o.cell); break;
    }
}

/* Sets field `key` from the whole of `value`; false when it is not a value
 * the key takes. */
bool set_field(korvix_events_options& o, size_t key, const char* value) {
    // An empty text would parse as 0 with nothing left over, so it is refused before the test on
    // `end`.
    if (*value == '\0') return false;
    char* end = NULL;
    if (kKeys[key].kind == kShare) {
        const double v = strtod(value, &end);
        if (*end != '\0' || !share_ok(v)) return false;
        o.share = v;
        return true;
    }
    // A number too large for long long comes back as the nearest limit of that type, which the
    // range test below refuses, so the cast to int32_t cannot cut anything off.
    const long long v = strtoll(value, &end, 10);
    if (*end != '\0' || v < kKeys[key].min || v > kKeys[key].max) return false;
    const int32_t i = static_cast<int32_t>(v);
    if (key == 1) o.min_frames = i;
    else if (key == 2) o.gap_frames = i;
    else o.cell = i;
    return true;
}

/* Copies text[begin, end) without the spaces around it into buffer. */
void trimmed(const char* begin, const char* end, char* buffer, size_t size) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    size_t n = static_cast<size_t>(end - begin);
    // Text that does not fit is cut to size - 1 bytes, so the result is terminated whatever its
    // length.
    if (n >= size) n = size - 1;
    memcpy(buffer, begin, n);
    buffer[n] = '\0';
}

}  // namespace

struct korvix_events {
    int32_t width, height;
    korvix_events_options options;
    // Cells per row and column, rounded up, so the last ones may cover fewer than `cell` pixels.
    int32_t grid_width, grid_height;
    /* Per cell: foreground pixels and their extent; work of the flood fill. */
    int32_t* cell_count;
    Extent* cell_extent;
    // Cell indices waiting to be visited. One slot per cell is enough because a cell is marked in
    // `seen` when it is pushed and so enters once at most.
    int32_t* stack;
    uint8_t* seen;
    int32_t* cell_of_column;

    bool have_last;
    FrameObjects last;
    // Time between the two latest frames, 0 until there are two. korvix_events_finish uses it as
    // the length of a final frame that has no successor.
    double last_step;

    bool open;
    // Moving frames in a row up to now. It differs from run.frames: once the run has been moved
    // into the event, `run` is empty while this goes on counting.
    int64_t run_length;
    Span run, gap, event;
    int64_t next_index;

    Finished* finished; /* waiting, oldest first */
    int32_t num_finished, finished_capacity;
    Finished handed; /* the one korvix_events_next gave out last */
    // What korvix_events_next returns. Its box and track pointers lead into `handed`, so they end
    // with that span.
    korvix_event view;
};

namespace {

// One doubling suffices without a loop, since the caller asks for a single entry beyond
// num_finished. Finished entries are moved as bytes, and the track pointers in them go along to
// the new list.
bool reserve_finished(korvix_events* d, int32_t count) {
    if (count <= d->finished_capacity) return true;
    const int32_t capacity = d->finished_capacity > 0 ? d->finished_capacity * 2 : 4;
    Finished* finished =
        static_cast<Finished*>(zv_malloc(static_cast<size_t>(capacity) * sizeof(Finished)));
    if (!finished) {
        LOGGER_ERROR("Allocating the list of finished events failed.");
        return false;
    }
    if (d->num_finished > 0)
        memcpy(finished, d->finished, static_cast<size_t>(d->num_finished) * sizeof(Finished));
    zv_free(d->finished);
    d->finished = finished;
    d->finished_capacity = capacity;
    return true;
}

/* Everything the next frame may need, allocated beforehand. */
bool reserve_for_frame(korvix_events* d) {
    // Worst cases for one frame: the run grows by one entry; a broken run and the frame go to the
    // gap; gap, run and frame go to the event. With 3 run and 2 gap entries the gap needs 2 + 3 +
    // 1 = 6. A failure part way leaves bigger buffers but the same contents.
    const int64_t run = d->run.num_track, gap = d->gap.num_track;
    if (!span_reserve(d->run, run + 1) || !span_reserve(d->gap, gap + run + 1) ||
        !span_reserve(d->event, d->event.num_track + gap + run + 1) ||
        !reserve_finished(d, d->num_finished + 1)) {
        LOGGER_ERROR("Making room for a frame failed.");
        return false;
    }
    return true;
}

/* Whether a cell has foreground in at least an eighth of its pixels (cells
 * at the right and bottom edges may be smaller). */
bool holds_object(const korvix_events* d, size_t c) {
    const int32_t cell = d->options.cell;
    const int32_t cx = static_cast<int32_t>(c % static_cast<size_t>(d->grid_width));
    const int32_t cy = static_cast<int32_t>(c / static_cast<size_t>(d->grid_width));
    const int32_t cw = (cx + 1) * cell <= d->width ? cell : d->width - cx * cell;
    const int32_t ch = (cy + 1) * cell <= d->height ? cell : d->height - cy * cell;
    // A full 8 x 8 cell needs 64 / 8 = 8 pixels. A corner cell of 3 x 2 gives 6 / 8 = 0, so the
    // minimum of 1 below keeps an empty cell from passing.
    const int32_t need = cw * ch / 8;
    return d->cell_count[c] >= (need > 1 ? need : 1);
}

/* Reduces a mask to its objects. */
void find_objects(korvix_events* d, const uint8_t* mask, int32_t stride, FrameObjects& f) {
    const int32_t w = d->width, h = d->height, cell = d->options.cell;
    const int32_t gw = d->grid_width, gh = d->grid_height;
    const size_t cells = static_cast<size_t>(gw) * static_cast<size_t>(gh);
    memset(d->cell_count, 0, cells * sizeof *d->cell_count);
    for (size_t c = 0; c < cells; ++c) d->cell_extent[c] = kNoExtent;
    for (int32_t y = 0; y < h; ++y) {
        const uint8_t* row = mask + static_cast<ptrdiff_t>(y) * stride;
        int32_t* counts = d->cell_count + static_cast<size_t>(y / cell) * gw;
        Extent* extents = d->cell_extent + static_cast<size_t>(y / cell) * gw;
        int32_t x = 0;
        while (x < w) {
            /* Masks are mostly empty: skip eight clear pixels at a time. */
            if (x + 8 <= w) {
                uint64_t word;
                // memcpy because row + x need not be aligned for a 64-bit read. The test asks
                // whether all eight bytes are zero, so byte order does not matter.
                memcpy(&word, row + x, sizeof word);
                if (word == 0) {
                    x += 8;
                    continue;
                }
            }
            const int32_t end = x + 8 <= w ? x + 8 : w;
            for (; x < end; ++x) {
                if (!row[x]) continue;
                const int32_t c = d->cell_of_column[x];
                ++counts[c];
                Extent& e = extents[c];
                if (x < e.x0) e.x0 = x;
                if (x > e.x1) e.x1 = x;
                if (y < e.y0) e.y0 = y;
                // Rows are visited from top to bottom, so the current row is the lowest so far and
                // needs no comparison.
                e.y1 = y;
            }
        }
    }

    /* Empty cells are never part of an object. */
    for (size_t c = 0; c < cells; ++c) d->seen[c] = d->cell_count[c] == 0;
    f.extent = kNoExtent;
    f.num_boxes = 0;
    int64_t box_pixels[KORVIX_EVENTS_MAX_BOXES];
    int64_t object_pixels = 0;
    for (size_t start = 0; start < cells; ++start) {
        // A weak cell is passed over without being marked, so a stronger neighbour found later can
        // still take it in. With 8 x 8 cells, 5 pixels beside a cell with 20 make an object of 25;
        // the same 5 alone count for nothing.
        if (d->seen[start] || !holds_object(d, start)) continue;
        /* Flood fill of one object from a cell that holds one over the
         * 8-connected cells with any foreground: the object's edges that
         * reach into neighbouring cells belong to it. */
        int64_t pixels = 0;
        Extent extent = kNoExtent;
        int32_t top = 0;
        d->stack[top++] = static_cast<int32_t>(start);
        d->seen[start] = 1;
        while (top > 0) {
            const int32_t c = d->stack[--top];
            pixels += d->cell_count[c];
            extent_join(extent, d->cell_extent[c]);
            const int32_t cx = c % gw, cy = c / gw;
            for (int32_t ny = cy - 1; ny <= cy + 1; ++ny) {
                if (ny < 0 || ny >= gh) continue;
                for (int32_t nx = cx - 1; nx <= cx + 1; ++nx) {
                    if (nx < 0 || nx >= gw) continue;
                    const int32_t n = ny * gw + nx;
                    if (d->seen[n]) continue;
                    // Marked on pushing, not on popping; otherwise two neighbours could both push
                    // the cell, its pixels would count twice and the stack could overrun.
                    d->seen[n] = 1;
                    d->stack[top++] = n;
                }
            }
        }
        object_pixels += pixels;
        extent_join(f.extent, extent);
        /* Keep the largest boxes, the earlier found first among equals. */
        int32_t at = f.num_boxes;
        while (at > 0 && box_pixels[at - 1] < pixels) --at;
        // Smaller than every kept box while the list is full: the object gets no box, but its
        // pixels and extent are already in the totals above.
        if (at >= KORVIX_EVENTS_MAX_BOXES) continue;
        // With a full list the last box drops out, otherwise the list grows by one. Entries from
        // `at` on move back one place: pixel counts 90, 40 and a new 60 become 90, 60, 40.
        const int32_t kept = f.num_boxes < KORVIX_EVENTS_MAX_BOXES ? f.num_boxes : f.num_boxes - 1;
        for (int32_t i = kept; i > at; --i) {
            box_pixels[i] = box_pixels[i - 1];
            f.boxes[i] = f.boxes[i - 1];
        }
        box_pixels[at] = pixels;
        f.boxes[at] = box_of(extent);
        if (f.num_boxes < KORVIX_EVENTS_MAX_BOXES) ++f.num_boxes;
    }
    for (int32_t i = f.num_boxes; i < KORVIX_EVENTS_MAX_BOXES; ++i) f.boxes[i] = box_of(kNoExtent);
    // Foreground that belongs to no object is left out, so scattered noise does not raise the
    // share.
    f.share = static_cast<double>(object_pixels) / (static_cast<double>(w) * h);
}

/* Hands the open event over to the waiting list (room reserved). `after`:
 * the time of the frame after its last one. */
void close_event(korvix_events* d, double after) {
    Finished& f = d->finished[d->num_finished++];
    // The copy takes over the event's track. span_init below must forget the pointer without
    // freeing it, or the waiting event would lose its track.
    f.span = d->event;
    f.index = d->next_index++;
    f.duration = after - d->event.first_time;
    span_init(d->event);
    // The run is left alone: its frames lie after the closed event and may begin the next one.
    span_clear(d->gap);
    d->open = false;
}

bool frame_after_last(const korvix_events* d, int64_t frame) {
    // The first frame may have any number. Later ones must be strictly higher, though they may
    // skip.
    return !d->have_last || frame > d->last.frame;
}

}  // namespace

extern "C" {

const korvix_events_options korvix_events_default_options = {0.002, 3, 25, 8};

// Stops at the first field out of range, in table order, and names it as the parser would: a cell
// of 65 gives "cell=65: cell takes 1..64".
KX_API int32_t korvix_events_check(const korvix_events_options* options, char* error,
                                   size_t error_size) {
    if (!options) {
        LOGGER_ERROR("Invalid param");
        return -1;
    }
    for (size_t k = 0; k < kNumKeys; ++k)
        if (!field_in_range(*options, k)) {
            char value[64];
            Writer w = {value, sizeof value, 0};
            format_field(w, *options, k);
            finish_text(w);
            set_error(error, error_size, "%s=%s: %s takes %s", kKeys[k].name, value, kKeys[k].name,
                      kKeys[k].values);
            return -1;
        }
    return 0;
}

KX_API int32_t korvix_events_parse(korvix_events_options* options, const char* text, char* error,
                                   size_t error_size) {
    if (!options || !text) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    // Items change this copy, which is stored after the last one has parsed, so a failed call
    // leaves the caller's options untouched.
    korvix_events_options o = *options;
    const char* p = text;
    for (;;) {
        const char* end = strchr(p, ',');
        if (!end) end = p + strlen(p);
        char item[256];
        trimmed(p, end, item, sizeof item);
        // Empty items are skipped, so an empty text or a trailing comma is accepted.
        if (item[0] != '\0') {
            char* eq = strchr(item, '=');
            if (!eq) {
                if (strcmp(item, "defaults") == 0) {
                    // Replaces what earlier items and the caller had set: "gap=5,defaults,cell=4"
                    // ends with the default gap and a cell of 4. For a repeated key the last value
                    // counts.
                    o = korvix_events_default_options;
                } else {
                    set_error(error, error_size,
                              "'%s': items are key=value (keys share, min-frames, gap, cell) or "
                              "defaults",
                              item);
                    return -1;
                }
            } else {
                *eq = '\0';
                char key[64], value[192];
                trimmed(item, eq, key, sizeof key);
                trimmed(eq + 1, eq + 1 + strlen(eq + 1), value, sizeof value);
                size_t k = 0;
                while (k < kNumKeys && strcmp(kKeys[k].name, key) != 0) ++k;
                if (k == kNumKeys) {
                    set_error(error, error_size,
                              "'%s': unknown key (keys share, min-frames, gap, cell)", key);
                    return -1;
                }
                if (!set_field(o, k, value)) {
                    set_error(error, error_size, "%s=%s: %s takes %s", key, value, key,
                              kKeys[k].values);
                    return -1;
                }
            }
        }
        if (*end == '\0') break;
        p = end + 1;
    }
    *options = o;
    return 0;
}

// Writes the key=value list that korvix_events_parse reads. The return value is the length without
// terminator even if the buffer was too small, so a result of text_size or more means the text was
// cut.
KX_API size_t korvix_events_format(const korvix_events_options* options, char* text,
                                   size_t text_size) {
    Writer w = {text, text_size, 0};
    if (!options) {
        LOGGER_ERROR("Invalid param");
        return finish_text(w);
    }
    for (size_t k = 0; k < kNumKeys; ++k) {
        put(w, "%s%s=", k ? "," : "", kKeys[k].name);
        format_field(w, *options, k);
    }
    return finish_text(w);
}

KX_API size_t korvix_events_help(char* text, size_t text_size) {
    Writer w = {text, text_size, 0};
    for (size_t k = 0; k < kNumKeys; ++k) {
        put(w, "%s=%s (default ", kKeys[k].name, kKeys[k].values);
        format_field(w, korvix_events_default_options, k);
        put(w, "): %s\n", kKeys[k].meaning);
    }
    return finish_text(w);
}

KX_API korvix_events* korvix_events_create(int32_t width, int32_t height,
                                           const korvix_events_options* options) {
    const korvix_events_options& o = options ? *options : korvix_events_default_options;
    if (width <= 0 || height <= 0 || korvix_events_check(&o, NULL, 0) != 0) {
        LOGGER_ERROR("Invalid params");
        return NULL;
    }
    korvix_events* d = static_cast<korvix_events*>(zv_calloc(1, sizeof(korvix_events)));
    if (!d) {
        LOGGER_ERROR("Allocating the detector failed.");
        return NULL;
    }
    d->width = width;
    d->height = height;
    d->options = o;
    // Rounds up: a width of 321 with cells of 8 gives 328 / 8 = 41, the last cell one pixel wide.
    // The sum is taken in 64 bits because width + cell - 1 can exceed int32_t.
    d->grid_width = static_cast<int32_t>((static_cast<int64_t>(width) + o.cell - 1) / o.cell);
    d->grid_height = static_cast<int32_t>((static_cast<int64_t>(height) + o.cell - 1) / o.cell);
    const size_t cells = static_cast<size_t>(d->grid_width) * static_cast<size_t>(d->grid_height);
    d->cell_count = static_cast<int32_t*>(zv_calloc(cells, sizeof(int32_t)));
    d->cell_extent = static_cast<Extent*>(zv_calloc(cells, sizeof(Extent)));
    d->stack = static_cast<int32_t*>(zv_calloc(cells, sizeof(int32_t)));
    d->seen = static_cast<uint8_t*>(zv_calloc(cells, 1));
    d->cell_of_column = static_cast<int32_t*>(zv_calloc(static_cast<size_t>(width), sizeof(int32_t)));
    span_init(d->run);
    span_init(d->gap);
    span_init(d->event);
    span_init(d->handed.span);
    d->next_index = 1;
    if (!d->cell_count || !d->cell_extent || !d->stack || !d->seen || !d->cell_of_column) {
        LOGGER_ERROR("Allocating the cells of %dx%d masks failed.", width, height);
        // The struct was zeroed and its spans set up before this test, so the delete meets null
        // pointers, not garbage, for whatever could not be allocated.
        korvix_events_delete(d);
        return NULL;
    }
    // Looked up for each foreground pixel in find_objects, which spares a division there.
    for (int32_t x = 0; x < width; ++x) d->cell_of_column[x] = x / o.cell;
    return d;
}

// Also frees events still waiting and the one handed out last, so an event from korvix_events_next
// must not be used afterwards.
KX_API void korvix_events_delete(korvix_events* d) {
    if (!d) return;
    for (int32_t i = 0; i < d->num_finished; ++i) span_free(d->finished[i].span);
    zv_free(d->finished);
    span_free(d->handed.span);
    span_free(d->run);
    span_free(d->gap);
    span_free(d->event);
    zv_free(d->cell_count);
    zv_free(d->cell_extent);
    zv_free(d->stack);
    zv_free(d->seen);
    zv_free(d->cell_of_column);
    zv_free(d);
}

KX_API int32_t korvix_events_push(korvix_events* d, const uint8_t* mask, int32_t stride,
                                  int64_t frame, double time) {
    // Equal times are accepted, falling ones are not: the merging of track seconds relies on their
    // order. A stride below the width, negative ones included, is refused.
    if (!d || !mask || stride < d->width || !isfinite(time) || fabs(time) > 1e12 ||
        !frame_after_last(d, frame) || (d->have_last && time < d->last.time)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (!reserve_for_frame(d)) {
        LOGGER_ERROR("Taking frame %lld failed.", static_cast<long long>(frame));
        return -1;
    }
    FrameObjects f;
    f.frame = frame;
    f.time = time;
    find_objects(d, mask, stride, f);
    // Must come before `last` is overwritten, as it needs the previous frame's time.
    if (d->have_last) d->last_step = time - d->last.time;
    d->last = f;
    d->have_last = true;

    const uint64_t gap = static_cast<uint64_t>(d->options.gap_frames);
    if (f.share >= d->options.share) {
        span_add(d->run, f);
        ++d->run_length;
    } else {
        if (d->open) {
            // The run goes first because its frames precede this one; the gap has to stay in time
            // order for its first and last fields and its track.
            span_append(d->gap, d->run); /* a run that broke off is part of the gap */
            span_add(d->gap, f);
        } else {
            span_clear(d->run);
        }
        d->run_length = 0;
    }
    // With min_frames 3 and frames 10, 11 and 12 moving, the event opens at 12 and covers all
    // three. Frame 13 makes the length 4 and joins at once, as every further frame of that run
    // does.
    if (d->run_length >= d->options.min_frames) {
        d->open = true;
        span_append(d->event, d->gap);
        span_append(d->event, d->run);
    }
    /* Differences of increasing frame numbers, taken without overflow. */
    const int64_t last = d->event.last_frame;
    // A run that began in time holds the event open until it is decided. With gap 25 and last
    // frame 100, a quiet frame 126 closes the event (26 > 25). A run begun at 124 may still reach
    // min_frames and join, while one begun at 126 is too late and stays for a new event.
    // run_length is tested first because run.first_frame is stale without a run.
    if (d->open && static_cast<uint64_t>(frame) - static_cast<uint64_t>(last) > gap &&
        (d->run_length == 0 ||
         static_cast<uint64_t>(d->run.first_frame) - static_cast<uint64_t>(last) > gap))
        close_event(d, d->gap.frames > 0 ? d->gap.first_time : d->run.first_time);
    return d->num_finished;
}

KX_API int32_t korvix_events_push_image(korvix_events* d, const zv_image* mask, int64_t frame,
                                        double time) {
    if (!d || !mask || zv_image_get_width(mask) != d->width ||
        zv_image_get_height(mask) != d->height ||
        (zv_image_get_format(mask) != ZV_FORMAT_BINARY && zv_image_get_format(mask) != ZV_FORMAT_U8)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    int32_t stride = 0;
    // The stride is the image's own, so rows with padding work; size and format were checked
    // above, and the remaining conditions are those of korvix_events_push.
    const uint8_t* pixels = zv_image_read_pixels_c(mask, 0, &stride);
    if (!pixels) {
        LOGGER_ERROR("Reading the mask failed.");
        return -1;
    }
    return korvix_events_push(d, pixels, stride, frame, time);
}

KX_API int32_t korvix_events_finish(korvix_events* d) {
    if (!d) {
        LOGGER_ERROR("Invalid param");
        return -1;
    }
    if (d->open) {
        /* Room for one more was reserved by the last push. */
        const double after = d->gap.frames > 0  ? d->gap.first_time
                             : d->run.frames > 0 ? d->run.first_time
                                                 : d->event.last_time + d->last_step;
        close_event(d, after);
    }
    // An unfinished run is dropped even if it was one frame short. `last` stays, so frames pushed
    // later must still have higher numbers and times that do not go back.
    span_clear(d->run);
    span_clear(d->gap);
    d->run_length = 0;
    return d->num_finished;
}

KX_API const korvix_event* korvix_events_next(korvix_events* d) {
    if (!d) {
        LOGGER_ERROR("Invalid param");
        return NULL;
    }
    // Ends the event returned by the previous call, its boxes and track included, even when
    // nothing is waiting now.
    span_free(d->handed.span);
    if (d->num_finished == 0) return NULL;
    d->handed = d->finished[0];
    --d->num_finished;
    // Closes the hole at the front so the oldest stays first. The struct copied to `handed` now
    // owns its track, and its old slot is overwritten or lies beyond num_finished, so no track has
    // two owners.
    memmove(d->finished, d->finished + 1, static_cast<size_t>(d->num_finished) * sizeof(Finished));
    const Span& s = d->handed.span;
    korvix_event& e = d->view;
    e.index = d->handed.index;
    e.first_frame = s.first_frame;
    e.last_frame = s.last_frame;
    e.frames = s.frames;
    e.start_time = s.first_time;
    e.end_time = s.last_time;
    e.duration = d->handed.duration;
    e.peak_frame = s.peak_frame;
    e.peak_share = s.peak_share;
    e.mean_share = s.frames > 0 ? s.share_sum / static_cast<double>(s.frames) : 0;
    e.box = box_of(s.extent);
    e.num_peak_boxes = s.num_peak_boxes;
    e.peak_boxes = s.peak_boxes;
    e.num_track = s.num_track;
    e.track = s.track;
    return &e;
}

// The boxes point into the detector and change with the next accepted push. Before the first frame
// the result is -1, which no real share can be.
KX_API double korvix_events_last_frame(const korvix_events* d, const korvix_box** boxes,
                                       int32_t* count) {
    if (!d || !d->have_last) {
        if (!d) LOGGER_ERROR("Invalid param");
        if (count) *count = 0;
        if (boxes) *boxes = NULL;
        return -1;
    }
    if (boxes) *boxes = d->last.boxes;
    if (count) *count = d->last.num_boxes;
    return d->last.share;
}

// Lists the frames that can still become the peak of the open event or of one the present run
// starts, in ascending order. A caller that keeps images can drop other past frames, except the
// peaks of events already finished.
KX_API int32_t korvix_events_peak_candidates(const korvix_events* d,
                                             int64_t frames[KORVIX_EVENTS_MAX_CANDIDATES]) {
    if (!d || !frames) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    int32_t n = 0;
    if (d->open) frames[n++] = d->event.peak_frame;
    if (d->gap.frames > 0) frames[n++] = d->gap.peak_frame;
    if (d->run.frames > 0) frames[n++] = d->run.peak_frame;
    return n;
}

// Writes one JSON object without a line break, boxes as [x,y,width,height]. Calling it with no
// buffer first gives the length; the text then needs one byte more for the terminator.
KX_API size_t korvix_events_format_event(const korvix_event* e, char* text, size_t text_size) {
    Writer w = {text, text_size, 0};
    if (!e) {
        LOGGER_ERROR("Invalid param");
        return finish_text(w);
    }
    auto box = [&w](const korvix_box& b) {
        put(w, "[%d,%d,%d,%d]", b.x, b.y, b.width, b.height);
    };
    put(w,
        "{\"event\":%lld,\"first_frame\":%lld,\"last_frame\":%lld,\"frames\":%lld,"
        "\"start_time\":%.3f,\"end_time\":%.3f,\"duration\":%.3f,\"peak_frame\":%lld,"
        "\"peak_share\":%.6f,\"mean_share\":%.6f,\"box\":",
        static_cast<long long>(e->index), static_cast<long long>(e->first_frame),
        static_cast<long long>(e->last_frame), static_cast<long long>(e->frames), e->start_time,
        e->end_time, e->duration, static_cast<long long>(e->peak_frame), e->peak_share,
        e->mean_share);
    box(e->box);
    put(w, ",\"peak_boxes\":[");
    for (int32_t i = 0; i < e->num_peak_boxes; ++i) {
        if (i) put(w, ",");
        box(e->peak_boxes[i]);
    }
    put(w, "],\"track\":[");
    for (int64_t i = 0; i < e->num_track; ++i) {
        const korvix_event_second& s = e->track[i];
        put(w, "%s{\"second\":%lld,\"first_frame\":%lld,\"last_frame\":%lld,\"box\":", i ? "," : "",
            static_cast<long long>(s.second), static_cast<long long>(s.first_frame),
            static_cast<long long>(s.last_frame));
        box(s.box);
        put(w, "}");
    }
    put(w, "]}");
    return finish_text(w);
}

}  // extern "C"
