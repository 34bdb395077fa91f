// The quality stage: brightness compensation, the adaptive threshold index,
// the shadow test, the window filters, blob removal and the learning policy
// of one stream. The row work goes through the quality kernels
// (platform/kernels/quality.h); what is left here walks the rows.
#include "kx_quality.h"

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include <cmath>
#include <cstdint>
#include <cstring>

#include "kernels/quality.h"
#include "kernels/quality_scalar.h"
#include "kx_gain.h"

namespace {

template <typename T>
T* allocate(size_t count) {
    return static_cast<T*>(zv_calloc(count, sizeof(T)));
}

bool fits(const kx_quality* q, const zv_image* image, int format) {
    return image && zv_image_get_width(image) == q->width && zv_image_get_height(image) == q->height &&
           zv_image_get_format(image) == format;
}

uint16_t applied_gain(const kx_quality* q) { return static_cast<uint16_t>(std::lround(q->gain * 256.0)); }

bool is_clean(int32_t filter) { return filter == KORVIX_FILTER_CLEAN3 || filter == KORVIX_FILTER_CLEAN5; }

zv_image* cleared_mask(int32_t width, int32_t height) {
    zv_image* image = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_BINARY, width, height, nullptr);
    if (image && !zv_logic_single(image, 0, ZV_LOGIC_CLEAR)) {
        zv_image_delete(image);
        return nullptr;
    }
    return image;
}

// Frames after a camera move for which the thresholds rise at edges: the
// samples carried along are off by up to a pixel until the models have
// learnt the new view's frames into them.
constexpr int32_t kEdgeFrames = 30;

// The healer's threshold in grey levels where the index image does not hold
// thresholds (index other than noise): about the noise index's at a pixel
// of ordinary sensor noise.
constexpr int32_t kHealThreshold = 8;

// Every pixel of a U8 plane to value.
void fill_plane(zv_image* plane, uint8_t value) {
    int32_t stride = 0;
    uint8_t* pixels = zv_image_write_pixels_c(plane, 0, &stride);
    if (!pixels) return;
    const int32_t w = zv_image_get_width(plane), h = zv_image_get_height(plane);
    for (int32_t y = 0; y < h; ++y) std::memset(pixels + static_cast<ptrdiff_t>(y) * stride, value, static_cast<size_t>(w));
}

void clear_plane(zv_image* plane) { fill_plane(plane, 0); }

// Pixels a move brought into view are learnt for a while: their exclusion
// cleared, their counts one frame down.
void learn_fresh(kx_quality* q, uint8_t* excl, ptrdiff_t excl_stride) {
    int32_t fs = 0;
    uint8_t* fresh = zv_image_write_pixels_c(q->fresh, 0, &fs);
    if (!fresh) return;
    for (int32_t y = 0; y < q->height; ++y) {
        if (!q->fresh_rows[y]) continue;
        uint8_t* f = fresh + static_cast<ptrdiff_t>(y) * fs;
        uint8_t* e = excl + y * excl_stride;
        uint8_t left = 0;
        for (int32_t x = 0; x < q->width; ++x) {
            if (!f[x]) continue;
            e[x] = 0;
            left |= --f[x];
        }
        q->fresh_rows[y] = left ? 1 : 0;
    }
}

// The thresholds at edges follow the camera's residual motion.
bool follows_residue(const kx_quality* q) {
    return q->options.edge_residue && q->residue_known;
}

// The largest misregistration, per corner and direction, between the frame
// and the frames learnt recently (what the samples hold); false when there
// is none worth an edge term.
bool misregistration(const kx_quality* q, float bound[8]) {
    bool any = false;
    for (int i = 0; i < 8; ++i) {
        float worst = 0.0f;
        for (int32_t e = 0; e < q->residue_frames; ++e) {
            const float d = std::fabs(q->residue[i] - q->residue_history[e][i]) + q->residue_blur[e];
            if (d > worst) worst = d;
        }
        bound[i] = worst;
        any = any || worst >= 1.0f / 64.0f;
    }
    return any;
}

// The noise index's thresholds of every row, with the edge term of frame
// (NULL: none): edges x the gradient, or, given the misregistration bound
// (see misregistration), edges x what that bound makes at the gradient.
void write_noise_index(kx_quality* q, const uint8_t* frame, ptrdiff_t frame_stride, const float* bound = nullptr) {
    int32_t stride = 0;
    uint8_t* pixels = zv_image_write_pixels_c(q->index, 0, &stride);
    if (!pixels) return;
    const int32_t multiplier = static_cast<int32_t>(std::lround(q->options.noise * 4.0));
    const int32_t edge_gain = frame ? static_cast<int32_t>(std::lround(q->options.edges * 4.0)) : 0;
    if (frame && bound)
        kx_noise_map_thresholds_misaligned(q->noise, pixels, stride, multiplier, q->options.index_floor, frame,
                                           frame_stride, edge_gain, bound);
    else
        kx_noise_map_thresholds(q->noise, pixels, stride, multiplier, q->options.index_floor, frame, frame_stride,
                                edge_gain, 1);
    q->edges_written = frame ? 1 : 0;
}

void write_index(kx_quality* q) {
    if (q->options.index == KORVIX_INDEX_NOISE) {
        write_noise_index(q, nullptr, 0);
        return;
    }
    if (q->options.index == KORVIX_INDEX_CONSTANT) {
        fill_plane(q->index, static_cast<uint8_t>(q->options.index_constant));
        return;
    }
    int32_t stride = 0;
    uint8_t* pixels = zv_image_write_pixels_c(q->index, 0, &stride);
    if (!pixels) return;
    const size_t w = static_cast<size_t>(q->width);
    const kx_quality_kernels* k = kx_quality_kernels_get();
    const uint16_t base = static_cast<uint16_t>(q->options.index_floor);
    const uint16_t gain = static_cast<uint16_t>(q->options.index_gain);
    for (int32_t y = 0; y < q->height; ++y)
        k->index_row(&q->level[y * w], pixels + static_cast<ptrdiff_t>(y) * stride, q->width, base, gain);
}

// ---- the vote window --------------------------------------------------------

// The window moving down the raw mask row by row: the column counts of the
// rows around the current one, kept up to date as rows enter and leave.
// Rows that row_set marks clear are neither added nor removed, and a window
// of clear rows gives a clear row at once.
struct VoteWindow {
    const kx_quality_kernels* k = nullptr;
    const uint8_t* src = nullptr;
    ptrdiff_t stride = 0;
    int width = 0, height = 0, radius = 1, window_set = 0;
    const uint8_t* row_set = nullptr;
    uint8_t* padded = nullptr;  // counts[radius + x]: set pixels of column x in rows y - radius .. y + radius

    void start(const kx_quality_kernels* kernels, const uint8_t* mask, ptrdiff_t mask_stride, int w, int h,
               int r, uint8_t* counts, const uint8_t* rows_set) {
        k = kernels;
        src = mask;
        stride = mask_stride;
        width = w;
        height = h;
        radius = r <= 1 ? 1 : 2;
        row_set = rows_set;
        padded = counts;
        std::memset(padded, 0, static_cast<size_t>(w + 2 * radius));
        window_set = 0;
        for (int y = 0; y < (radius < h ? radius : h); ++y) {
            add(y);
            window_set += set_in(y);
        }
    }

    int set_in(int y) const { return row_set[y] != 0 ? 1 : 0; }

    void add(int y) {
        if (set_in(y)) k->column_add(padded + radius, src + y * stride, width);
    }
    void remove(int y) {
        if (set_in(y)) k->column_sub(padded + radius, src + y * stride, width);
    }

    // The votes of row y (called for y = 0, 1, ... in turn); false when the
    // window holds no set row (the votes are all clear).
    bool row(int y, uint8_t* out_a, int share_a, uint8_t* out_b, int share_b) {
        const int in = y + radius, out = y - radius - 1;
        if (in < height && out >= 0 && set_in(in) && set_in(out)) {
            k->column_add_sub(padded + radius, src + in * stride, src + out * stride, width);
        } else {
            if (in < height) add(in);
            if (out >= 0) remove(out);
        }
        if (in < height) window_set += set_in(in);
        if (out >= 0) window_set -= set_in(out);
        if (window_set == 0) {
            std::memset(out_a, 0, static_cast<size_t>(width));
            if (out_b) std::memset(out_b, 0, static_cast<size_t>(width));
            return false;
        }
        const int last = height - 1 < y + radius ? height - 1 : y + radius;
        const int first = y - radius > 0 ? y - radius : 0;
        (radius == 1 ? k->vote3 : k->vote5)(padded, width, last - first + 1, out_a, share_a, out_b, share_b);
        return true;
    }
};

// The flags of untested_rows: the row holds marks; some of them are 1.
constexpr uint8_t kMarked = 1, kUntested = 2;

// ---- cast shadows -----------------------------------------------------------

// Clears the cast shadows from row y of the copy of the raw mask: the
// candidates of the row, then the texture test at each of them (a dark
// object over the background brings its own texture, or none).
void drop_shadows(kx_quality* q, const kx_quality_kernels* k, int y, const uint8_t* frame, ptrdiff_t frame_stride) {
    if (!q->row_set[y]) return;
    const size_t w = static_cast<size_t>(q->width);
    uint8_t* raw = &q->raw[y * w];
    const uint8_t* f = frame + y * frame_stride;
    const uint8_t* b = &q->background[y * w];
    // A row without candidates has no shadow to test.
    if (!k->shadow_candidates(raw, f, b, q->candidates, q->width)) return;
    if (q->untested_rows && (q->untested_rows[y] & kUntested)) {
        // Small blobs that were foreground last frame too are not tested.
        const uint8_t* untested = &q->untested[y * w];
        uint8_t* candidates = q->candidates;
        const int32_t n = q->width;
        uint8_t any = 0;
        for (int32_t x = 0; x < n; ++x) {
            candidates[x] &= static_cast<uint8_t>(untested[x] == 1 ? 0 : 0xff);
            any |= candidates[x];
        }
        if (!any) return;
    }
    const bool above = y > 0, below = y + 1 < q->height;
    const kx_quality_shadow_row row = {{above ? f - frame_stride : nullptr, f, below ? f + frame_stride : nullptr},
                                       {above ? b - w : nullptr, b, below ? b + w : nullptr},
                                       q->candidates,
                                       raw,
                                       q->width};
    k->shadow_test(&row);
}

// ---- shadows judged by groups -----------------------------------------------

// The fine detail of a pixel: the pixel less the mean of the 5x5 window
// around it (inside the image), in the frame and in the background estimate.
struct Detail {
    double frame, background;
};

Detail detail_at(const kx_quality* q, const uint8_t* frame, ptrdiff_t frame_stride, int32_t x, int32_t y) {
    const size_t w = static_cast<size_t>(q->width);
    const int32_t x0 = x > 2 ? x - 2 : 0, x1 = x + 2 < q->width ? x + 2 : q->width - 1;
    const int32_t y0 = y > 2 ? y - 2 : 0, y1 = y + 2 < q->height ? y + 2 : q->height - 1;
    int32_t sum_f = 0, sum_b = 0;
    for (int32_t yy = y0; yy <= y1; ++yy) {
        const uint8_t* f = frame + yy * frame_stride;
        const uint8_t* b = &q->background[yy * w];
        for (int32_t xx = x0; xx <= x1; ++xx) {
            sum_f += f[xx];
            sum_b += b[xx];
        }
    }
    const double count = static_cast<double>((x1 - x0 + 1) * (y1 - y0 + 1));
    return {frame[y * frame_stride + x] - sum_f / count, q->background[y * w + x] - sum_b / count};
}

// The pixels the shadow test cleared, judged again by their 8-connected
// groups (the test looks at a 3x3 window, too little to tell a dark flat
// object over weakly textured ground from a shadow there): a cast shadow
// darkens the ground by one smooth factor r, so the frame's fine detail
// is the background's scaled by r; a flat object's detail is the noise
// alone, an object's own texture does not follow the background's. The
// slope of the frame's detail regressed on the background's, over the
// group, is r for a shadow and near 0 for an object. A group whose slope
// is below 0.3 r by more than two of its standard errors (the frame's noise
// over the background's detail) is an object, and is set again in the copy
// of the raw mask; a group over detail too weak to measure stays a shadow.
// Runs after the shadow test has seen every row.
void judge_shadow_groups(kx_quality* q, const uint8_t* pixels, ptrdiff_t stride, const uint8_t* frame,
                         ptrdiff_t frame_stride) {
    const int32_t width = q->width, height = q->height;
    const size_t w = static_cast<size_t>(width);
    uint8_t* seen = q->group_seen;
    int32_t* members = q->group_members;
    for (int32_t y = 0; y < height; ++y)
        if (q->row_set[y]) std::memset(&seen[y * w], 0, w);
    auto cleared = [&](int32_t x, int32_t y) { return pixels[y * stride + x] && !q->raw[y * w + x]; };
    for (int32_t sy = 0; sy < height; ++sy) {
        if (!q->row_set[sy]) continue;
        for (int32_t sx = 0; sx < width; ++sx) {
            if (seen[sy * w + sx] || !cleared(sx, sy)) continue;
            // The group, breadth first: members doubles as the queue.
            int32_t count = 0;
            members[count++] = sy * width + sx;
            seen[sy * w + sx] = 1;
            double sum_f = 0, sum_b = 0, fb = 0, bb = 0, noise = 0;
            for (int32_t next = 0; next < count; ++next) {
                const int32_t x = members[next] % width, y = members[next] / width;
                sum_f += frame[y * frame_stride + x];
                sum_b += q->background[y * w + x];
                noise += q->noise ? q->noise->noise[y * w + x] / 16.0 : 2.0;
                const Detail d = detail_at(q, frame, frame_stride, x, y);
                fb += d.frame * d.background;
                bb += d.background * d.background;
                for (int32_t ny = y > 0 ? y - 1 : 0; ny <= y + 1 && ny < height; ++ny)
                    for (int32_t nx = x > 0 ? x - 1 : 0; nx <= x + 1 && nx < width; ++nx)
                        if (!seen[ny * w + nx] && cleared(nx, ny)) {
                            seen[ny * w + nx] = 1;
                            members[count++] = ny * width + nx;
                        }
            }
            if (sum_b <= 0 || bb <= 0) continue;
            const double ratio = sum_f / sum_b;
            const double slope = fb / bb / ratio;
            const double error = noise / count / (ratio * std::sqrt(bb));
            if (slope + 2.0 * error < 0.3)
                for (int32_t i = 0; i < count; ++i) {
                    const int32_t x = members[i] % width, y = members[i] / width;
                    q->raw[y * w + x] = pixels[y * stride + x];
                }
        }
    }
}

// ---- small blobs that persist ----------------------------------------------

// Clears the marks of the last frame's fills (only the rows they touched).
void clear_untested(kx_quality* q) {
    const size_t w = static_cast<size_t>(q->width);
    for (int32_t y = 0; y < q->height; ++y)
        if (q->untested_rows[y]) std::memset(&q->untested[y * w], 0, w);
    std::memset(q->untested_rows, 0, static_cast<size_t>(q->height));
}

// Walks over rows of a mask as bits (the row_bits kernel's: bit x % 64 of
// word x / 64, bits past the row's end clear), which the fills below make
// instead of stepping pixel by pixel.

// The bits of the words from x / 64 on, those below x cleared.
uint64_t bits_from(const uint64_t* bits, int32_t x) { return bits[x >> 6] & (~0ull << (x & 63)); }

// The first set pixel in [x, to), or to.
int32_t next_set(const uint64_t* bits, int32_t x, int32_t to) {
    if (x >= to) return to;
    uint64_t word = bits_from(bits, x);
    int32_t base = x & ~63;
    while (!word) {
        base += 64;
        if (base >= to) return to;
        word = bits[base >> 6];
    }
    const int32_t at = base + __builtin_ctzll(word);
    return at < to ? at : to;
}

// The end of the run of set pixels through x: the first clear pixel after x,
// or width (the bits past the row's end are clear).
int32_t run_end(const uint64_t* bits, int32_t x, int32_t width) {
    uint64_t word = ~bits[x >> 6] & (~0ull << (x & 63));
    int32_t base = x & ~63;
    while (!word) {
        base += 64;
        if (base >= width) return width;
        word = ~bits[base >> 6];
    }
    const int32_t at = base + __builtin_ctzll(word);
    return at < width ? at : width;
}

// The start of the run of set pixels through x.
int32_t run_start(const uint64_t* bits, int32_t x) {
    int32_t i = x >> 6;
    // The clear pixels of x's word below x.
    uint64_t word = (x & 63) ? ~bits[i] & ((1ull << (x & 63)) - 1) : 0;
    while (!word) {
        if (i == 0) return 0;
        word = ~bits[--i];
    }
    return i * 64 + 64 - __builtin_clzll(word);
}

// The shadow test is not for the small blobs (under shadow_area pixels,
// 8-connected) of the raw mask that were foreground in the last final mask
// too: a cast shadow lies in one blob with the object that casts it, and a
// small object that persists from frame to frame, dark and flat over weak
// texture, would pass as its own shadow. The speckle of restless background
// comes and goes and is still tested. Marks those blobs' pixels 1 in
// untested (2: a larger blob reached from the last final mask), before the
// rows are walked, as the test reaches two rows ahead of the filter. Each
// blob is filled from a pixel of the last final mask and given up once it
// reaches shadow_area pixels or a larger blob, so that the work grows with
// the last final mask, not with the raw mask's speckle. A fill marks whole
// runs of the raw mask, so each run's pixels carry one mark; the fills walk
// the raw rows' bits (made for the rows they reach) run by run.
void mark_untested(kx_quality* q, const kx_quality_kernels* k, const uint8_t* raw, ptrdiff_t stride) {
    const int32_t width = q->width, height = q->height;
    if (width <= 0 || height <= 0) return;
    const size_t w = static_cast<size_t>(width), words = static_cast<size_t>(q->bit_words);
    uint8_t* marks = q->untested;
    clear_untested(q);
    std::memset(q->raw_bits_ready, 0, static_cast<size_t>(height));
    // The raw row y as bits.
    auto raw_row = [&](int32_t y) -> const uint64_t* {
        uint64_t* bits = &q->raw_bits[y * words];
        if (!q->raw_bits_ready[y]) {
            if (q->row_set[y])
                k->row_bits(raw + y * stride, width, bits);
            else
                std::memset(bits, 0, words * sizeof(uint64_t));
            q->raw_bits_ready[y] = 1;
        }
        return bits;
    };
    const int32_t limit = q->options.shadow_area;
    int32_t* runs = q->untested_fill;  // the runs (y, x0, x1) of the blob being filled, in threes
    // The blob of the seed at (x, y), run by run: marked 1, or 2 once it
    // proves large. A run holds at least one pixel, so a blob given up at
    // `limit` pixels has at most `limit` runs.
    auto fill = [&](int32_t x, int32_t y) {
        int32_t count = 0, next = 0, area = 0, top = y, bottom = y;
        bool large = false;
        // The run of raw pixels through (rx, ry), unmarked, taken into the blob.
        auto take = [&](int32_t rx, int32_t ry, const uint64_t* bits) {
            const int32_t x0 = run_start(bits, rx), x1 = run_end(bits, rx, width);
            std::memset(&marks[ry * w + x0], 1, static_cast<size_t>(x1 - x0));
            runs[3 * count] = ry;
            runs[3 * count + 1] = x0;
            runs[3 * count + 2] = x1;
            ++count;
            area += x1 - x0;
            top = ry < top ? ry : top;
            bottom = ry > bottom ? ry : bottom;
            if (area >= limit) large = true;
            return x1;
        };
        take(x, y, raw_row(y));
        while (next < count && !large) {
            const int32_t ry = runs[3 * next], x0 = runs[3 * next + 1], x1 = runs[3 * next + 2];
            ++next;
            // 8-connected: the rows above and below, one pixel beyond each end.
            const int32_t from = x0 > 0 ? x0 - 1 : 0, to = x1 < width ? x1 + 1 : width;
            for (int32_t ny = ry > 0 ? ry - 1 : 0; ny <= ry + 1 && ny < height && !large; ny += ny == ry - 1 ? 2 : 1) {
                if (ny == ry) continue;
                const uint64_t* bits = raw_row(ny);
                const uint8_t* mark = &marks[ny * w];
                // The runs of the row that reach into [from, to): a run of
                // this blob is passed over, one of a larger blob ends the
                // fill, any other is taken.
                for (int32_t nx = next_set(bits, from, to); nx < to && !large; nx = next_set(bits, nx, to)) {
                    if (mark[nx] == 2) {
                        large = true;
                        break;
                    }
                    nx = mark[nx] == 1 ? run_end(bits, nx, width) : take(nx, ny, bits);
                }
            }
        }
        // A blob is connected: every row from its top to its bottom holds some of it.
        const uint8_t flags = large ? kMarked : kMarked | kUntested;
        if (large)
            for (int32_t i = 0; i < count; ++i)
                std::memset(&marks[runs[3 * i] * w + runs[3 * i + 1]], 2, static_cast<size_t>(runs[3 * i + 2] - runs[3 * i + 1]));
        for (int32_t r = top; r <= bottom; ++r) q->untested_rows[r] |= flags;
    };
    for (int32_t y = 0; y < height; ++y) {
        if (!q->last_final_set[y] || !q->row_set[y]) continue;
        const uint64_t* last = &q->last_final[y * words];
        const uint64_t* bits = raw_row(y);
        // The seeds, 64 pixels at a time: set in both masks. A seed's run is
        // marked once it is seen (filled now or by an earlier fill), so the
        // rest of its seeds are passed over.
        int32_t past = 0;  // the end of the last seed's run
        // The seeds of the word at base from past on.
        auto after_past = [&past](uint64_t seeds, int32_t base) {
            return past <= base ? seeds : past - base >= 64 ? 0 : seeds & (~0ull << (past - base));
        };
        for (int32_t base = 0, i = 0; base < width; base += 64, ++i) {
            uint64_t seeds = after_past(last[i] & bits[i], base);
            while (seeds) {
                const int32_t x = base + __builtin_ctzll(seeds);
                if (!marks[y * w + x]) fill(x, y);
                past = run_end(bits, x, width);
                seeds = after_past(seeds, base);
            }
        }
    }
}

// ---- blob removal -----------------------------------------------------------

constexpr size_t kY = 0, kX0 = 1, kX1 = 2, kParent = 3, kArea = 4, kRun = 5;

bool push_run(kx_quality_runs* runs, int32_t y, int32_t x0, int32_t x1, int32_t self) {
    if (runs->size + kRun > runs->capacity) {
        const size_t capacity = runs->capacity ? 2 * runs->capacity : 1024 * kRun;
        int32_t* values = static_cast<int32_t*>(zv_malloc(capacity * sizeof(int32_t)));
        if (!values) {
            LOGGER_ERROR("Failed to allocate the runs of the blob removal");
            return false;
        }
        if (runs->size) std::memcpy(values, runs->values, runs->size * sizeof(int32_t));
        zv_free(runs->values);
        runs->values = values;
        runs->capacity = capacity;
    }
    int32_t* r = runs->values + runs->size;
    r[kY] = y;
    r[kX0] = x0;
    r[kX1] = x1;
    r[kParent] = self;
    r[kArea] = x1 - x0;
    runs->size += kRun;
    return true;
}

int32_t root(int32_t* v, int32_t r) {
    while (v[r * kRun + kParent] != r) {
        // Path halving.
        const int32_t up = v[v[r * kRun + kParent] * kRun + kParent];
        v[r * kRun + kParent] = up;
        r = up;
    }
    return r;
}

// Blob removal on a mask whose set pixels are 255, over runs: each row's
// stretches of set pixels are found 64 pixels at a time from their bits,
// joined to the runs of the row above that touch them (8-connected) in a
// union-find that sums the areas, and the runs of small blobs are cleared at
// the end. The work grows with the runs, not with the pixels. row_set (may
// be NULL) tells per row whether it may hold a set pixel. Returns the blobs
// removed, or -1 when the runs cannot grow.
int32_t remove_small_blobs_255(kx_quality_runs* runs, uint8_t* mask, ptrdiff_t stride, int width, int height,
                               int min_area, const uint8_t* row_set) {
    runs->size = 0;
    size_t above_begin = 0, above_end = 0;  // runs of the row above
    int above_y = -2;
    for (int y = 0; y < height; ++y) {
        if (row_set && !row_set[y]) continue;
        const uint8_t* row = mask + y * stride;
        const size_t begin = runs->size / kRun;
        if (above_y != y - 1) above_begin = above_end = begin;
        size_t joined = above_begin;  // first run above that may touch the next run
        // A new run [x0, x1), joined to the runs above that touch it: x0' <= x1 and x1' >= x0.
        auto add = [&](int x0, int x1) {
            const int32_t self = static_cast<int32_t>(runs->size / kRun);
            if (!push_run(runs, y, x0, x1, self)) return false;
            int32_t* v = runs->values;
            while (joined < above_end && v[joined * kRun + kX1] < x0) ++joined;
            for (size_t a = joined; a < above_end && v[a * kRun + kX0] <= x1; ++a) {
                const int32_t ra = root(v, static_cast<int32_t>(a)), rb = root(v, self);
                if (ra == rb) continue;
                // The older root stays, so that roots keep pointing backwards.
                const int32_t keep = ra < rb ? ra : rb, gone = ra < rb ? rb : ra;
                v[gone * kRun + kParent] = keep;
                v[keep * kRun + kArea] += v[gone * kRun + kArea];
            }
            return true;
        };
        if (!for_each_run(row, width, add)) return -1;
        above_begin = begin;
        above_end = runs->size / kRun;
        above_y = y;
    }
    int32_t removed = 0;
    int32_t* v = runs->values;
    const size_t count = runs->size / kRun;
    for (size_t r = 0; r < count; ++r) {
        const int32_t top = root(v, static_cast<int32_t>(r));
        if (v[top * kRun + kArea] >= min_area) continue;
        removed += top == static_cast<int32_t>(r);
        std::memset(mask + v[r * kRun + kY] * stride + v[r * kRun + kX0], 0,
                    static_cast<size_t>(v[r * kRun + kX1] - v[r * kRun + kX0]));
    }
    return removed;
}

// ---- the refinement's steps ---------------------------------------------------

// What blink_row needs for this frame's rows: whether the frame counts, and
// the index image for the next frame, rewritten row by row.
struct Blink {
    uint8_t* index = nullptr;
    ptrdiff_t stride = 0;
    int count = 0;
};

Blink start_blink(kx_quality* q) {
    Blink b;
    if (q->global_change) q->quiet_frames = 2;
    b.count = q->quiet_frames == 0;
    if (q->quiet_frames > 0) --q->quiet_frames;
    int32_t stride = 0;
    b.index = zv_image_write_pixels_c(q->index, 0, &stride);
    b.stride = stride;
    return b;
}

}  // namespace

kx_quality* kx_quality_create(int32_t width, int32_t height, const korvix_quality_options* options) {
    char why[160];
    if (width <= 0 || height <= 0 || !options || korvix_quality_check(options, why, sizeof why) != 0) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    kx_quality* q = allocate<kx_quality>(1);
    if (!q) {
        LOGGER_ERROR("Failed to allocate the quality stage");
        return nullptr;
    }
    q->options = *options;
    q->width = width;
    q->height = height;
    const size_t w = static_cast<size_t>(width), h = static_cast<size_t>(height);
    const size_t n = w * h;
    const bool adaptive = options->index == KORVIX_INDEX_ADAPTIVE;
    const bool absorbs = options->absorb > 0 || options->ghosts;
    const bool heals = options->heal > 0;
    // The absorber and the healer learn into the background estimate, and
    // the ghost test and the healer read it.
    const bool frames = options->light || options->shadows || absorbs || heals;
    const bool filter = options->filter != KORVIX_FILTER_NONE;
    // Learning pixels a move brought into view needs an exclusion of the stage's own.
    const bool exclusion = options->min_blob_area > 1 || filter || frames || options->exposed;
    q->index = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, width, height, nullptr);
    q->learn_all = q->index ? cleared_mask(width, height) : nullptr;
    bool ok = q->learn_all != nullptr;
    if (ok && options->light) {
        q->corrected = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, width, height, nullptr);
        ok = q->corrected != nullptr;
    }
    if (ok && options->light && options->light_tiles > 0)
        ok = (q->light_tiles = kx_gain_tiles_create(width, height, options->light_tiles)) != nullptr;
    if (ok && exclusion) {
        q->filtered = cleared_mask(width, height);
        ok = q->filtered != nullptr;
    }
    if (ok && adaptive) ok = (q->level = allocate<uint16_t>(n)) && (q->state = allocate<uint8_t>(n));
    if (ok && exclusion) ok = (q->raw = allocate<uint8_t>(n)) && (q->raw_clear = allocate<uint8_t>(h));
    if (ok && filter) ok = (q->fill = allocate<uint8_t>(w)) && (q->counts = allocate<uint8_t>(w + 4));
    if (ok && is_clean(options->filter)) ok = (q->majority = allocate<uint8_t>(w)) != nullptr;
    if (ok && frames) ok = (q->background = allocate<uint8_t>(n)) != nullptr;
    if (ok && options->shadows && options->shadow_area > 1) {
        // A blob is given up at shadow_area pixels: its fill holds as many runs at most, each as (y, x0, x1).
        const size_t fill = 3 * (static_cast<size_t>(options->shadow_area) < n ? static_cast<size_t>(options->shadow_area) : n);
        q->bit_words = (width + 63) / 64;
        const size_t words = static_cast<size_t>(q->bit_words) * h;
        ok = (q->last_final = allocate<uint64_t>(words)) && (q->last_final_set = allocate<uint8_t>(h)) &&
             (q->raw_bits = allocate<uint64_t>(words)) && (q->raw_bits_ready = allocate<uint8_t>(h)) &&
             (q->untested = allocate<uint8_t>(n)) && (q->untested_rows = allocate<uint8_t>(h)) &&
             (q->untested_fill = allocate<int32_t>(fill));
    }
    if (ok && options->shadows && options->shadow_groups)
        ok = (q->group_seen = allocate<uint8_t>(n)) && (q->group_members = allocate<int32_t>(n));
    if (ok && options->shadows && options->shadow_side)
        ok = (q->side = kx_shadow_side_create(width, height)) != nullptr;
    if (ok) ok = (q->scratch = allocate<uint8_t>(w)) && (q->candidates = allocate<uint8_t>(w)) &&
                 (q->row_set = allocate<uint8_t>(h)) && (q->final_set = allocate<uint8_t>(h)) &&
                 (q->lively = allocate<uint8_t>(h)) && (q->excluded = allocate<uint8_t>(h));
    if (ok && options->index == KORVIX_INDEX_NOISE) ok = (q->noise = kx_noise_map_create(width, height)) != nullptr;
    if (ok && absorbs) ok = (q->absorber = kx_absorber_create(width, height)) != nullptr;
    if (ok && heals) ok = (q->heal = kx_heal_create(width, height)) != nullptr;
    if (ok && options->exposed) {
        q->fresh = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, width, height, nullptr);
        q->fresh_spare = q->fresh ? zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, width, height, nullptr)
                                  : nullptr;
        ok = q->fresh_spare && (q->fresh_rows = allocate<uint8_t>(h));
    }
    if (!ok) {
        LOGGER_ERROR("Failed to create the images and rows of the quality stage");
        kx_quality_delete(q);
        return nullptr;
    }
    kx_quality_reset(q);
    return q;
}

void kx_quality_delete(kx_quality* q) {
    if (!q) return;
    zv_image_delete(q->index);
    zv_image_delete(q->learn_all);
    zv_image_delete(q->fresh);
    zv_image_delete(q->fresh_spare);
    zv_free(q->fresh_rows);
    zv_image_delete(q->filtered);
    zv_image_delete(q->corrected);
    kx_gain_tiles_delete(q->light_tiles);
    zv_free(q->level);
    zv_free(q->state);
    zv_free(q->raw);
    zv_free(q->raw_clear);
    zv_free(q->fill);
    zv_free(q->majority);
    zv_free(q->background);
    zv_free(q->last_final);
    zv_free(q->last_final_set);
    zv_free(q->raw_bits);
    zv_free(q->raw_bits_ready);
    zv_free(q->untested);
    zv_free(q->untested_rows);
    zv_free(q->untested_fill);
    zv_free(q->group_seen);
    zv_free(q->group_members);
    zv_free(q->row_set);
    zv_free(q->scratch);
    zv_free(q->candidates);
    zv_free(q->final_set);
    zv_free(q->lively);
    zv_free(q->excluded);
    zv_free(q->counts);
    kx_quality_runs_free(&q->runs);
    kx_noise_map_delete(q->noise);
    kx_absorber_delete(q->absorber);
    kx_shadow_side_delete(q->side);
    kx_heal_delete(q->heal);
    zv_free(q);
}

void kx_quality_reset(kx_quality* q) {
    if (!q) return;
    const size_t n = static_cast<size_t>(q->width) * static_cast<size_t>(q->height);
    if (q->level) std::memset(q->level, 0, n * sizeof(uint16_t));
    if (q->state) std::memset(q->state, 0, n);
    // Calm levels and clear states: no row is lively.
    std::memset(q->lively, 0, static_cast<size_t>(q->height));
    q->quiet_frames = 2;
    q->learn_all_frames = q->options.warmup_frames;
    q->learn_all_now = 0;
    q->global_change = 0;
    q->background_ready = 0;
    q->gain = 1.0;
    q->since_move = INT32_MAX;
    std::memset(q->residue, 0, sizeof q->residue);
    q->residue_frames = 0;
    q->residue_next = 0;
    q->residue_known = 0;
    if (q->last_final_set) std::memset(q->last_final_set, 0, static_cast<size_t>(q->height));
    if (q->fresh) {
        clear_plane(q->fresh);
        std::memset(q->fresh_rows, 0, static_cast<size_t>(q->height));
    }
    kx_noise_map_reset(q->noise);
    kx_absorber_reset(q->absorber);
    kx_shadow_side_reset(q->side);
    kx_heal_reset(q->heal);
    write_index(q);
}

const zv_image* kx_quality_get_index_image(const kx_quality* q) { return q ? q->index : nullptr; }

namespace {

// The frame scaled back to the learnt brightness, or the frame itself.
const zv_image* compensate_light(kx_quality* q, const zv_image* frame) {
    // The tiles' factors are of the estimate they were measured against.
    if (q->light_tiles && !q->background_ready) kx_gain_tiles_reset(q->light_tiles);
    if (!q->options.light || !q->background_ready) return frame;
    int32_t fs = 0, es = 0;
    const uint8_t* pixels = zv_image_read_pixels_c(frame, 0, &fs);
    const uint8_t* excluded = zv_image_read_pixels_c(q->filtered, 0, &es);
    if (!pixels || !excluded) return frame;
    const kx_quality_kernels* k = kx_quality_kernels_get();
    // The median of background / frame over every fourth row (plenty for one
    // number per frame) of the pixels learnt last frame that still look alike;
    // none when too few do (most of the view covered or changed): the gain stays.
    const kx_gain_input in = {pixels, fs, q->background, q->width, excluded, es,
                              q->noise ? q->noise->noise : nullptr, q->width, q->height, 4, applied_gain(q)};
    const int32_t measured = kx_gain_measure(&in);
    if (measured > 0) {
        const double target = measured / 256.0;
        const double step = q->gain / 64.0;
        const double low = q->gain - step > target ? q->gain - step : target;
        const double stepped = q->gain + step < low ? q->gain + step : low;
        q->gain = stepped < 0.25 ? 0.25 : stepped > 4.0 ? 4.0 : stepped;
    }
    const uint16_t gain = applied_gain(q);
    if (gain == 256 && !q->light_tiles) return frame;
    int32_t cs = 0;
    uint8_t* out = zv_image_write_pixels_c(q->corrected, 0, &cs);
    if (!out) return frame;
    if (q->light_tiles) {
        // The shade of parts of the view, on top of the frame's gain.
        const kx_gain_input tiles = {pixels, fs, q->background, q->width, excluded, es,
                                     q->noise ? q->noise->noise : nullptr, q->width, q->height, 1, gain};
        if (kx_gain_tiles_apply(q->light_tiles, &tiles, out, cs) != 0) return frame;
    } else {
        for (int32_t y = 0; y < q->height; ++y)
            k->scale_row(pixels + static_cast<ptrdiff_t>(y) * fs, out + static_cast<ptrdiff_t>(y) * cs, q->width, gain);
    }
    zv_image_set_time(q->corrected, zv_image_get_time(frame));
    return q->corrected;
}

}  // namespace

const zv_image* kx_quality_prepare(kx_quality* q, const zv_image* frame) {
    if (!q || !fits(q, frame, ZV_FORMAT_U8)) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    const zv_image* seen = compensate_light(q, frame);
    if (q->noise && follows_residue(q)) {
        // The thresholds at edges allow what the misregistration between
        // this frame and the samples learnt recently makes there.
        float bound[8];
        if (misregistration(q, bound)) {
            int32_t ss = 0;
            const uint8_t* pixels = zv_image_read_pixels_c(seen, 0, &ss);
            if (pixels) write_noise_index(q, pixels, ss, bound);
        } else if (q->edges_written) {
            write_noise_index(q, nullptr, 0);
        }
    } else if (q->noise && (q->since_move < kEdgeFrames || q->edges_written)) {
        // After a move the thresholds follow this frame's edges; when that
        // ends, the plain thresholds come back in every row.
        int32_t ss = 0;
        const uint8_t* pixels = q->since_move < kEdgeFrames ? zv_image_read_pixels_c(seen, 0, &ss) : nullptr;
        write_noise_index(q, pixels, ss);
    }
    return seen;
}

int32_t kx_quality_refine(kx_quality* q, zv_image* mask, const zv_image* frame) {
    if (!q || !fits(q, mask, ZV_FORMAT_BINARY) || (frame && !fits(q, frame, ZV_FORMAT_U8))) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    int32_t stride32 = 0, frame_stride32 = 0, es32 = 0;
    uint8_t* pixels = zv_image_write_pixels_c(mask, 0, &stride32);
    const uint8_t* frame_pixels = frame ? zv_image_read_pixels_c(frame, 0, &frame_stride32) : nullptr;
    uint8_t* excl = q->filtered ? zv_image_write_pixels_c(q->filtered, 0, &es32) : nullptr;
    if (!pixels || (frame && !frame_pixels) || (q->filtered && !excl)) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    const uint8_t* seen_pixels = frame_pixels;  // the frame whatever the options (noise, absorption)
    if (!q->background) frame_pixels = nullptr;
    const kx_quality_kernels* k = kx_quality_kernels_get();
    const ptrdiff_t stride = stride32, frame_stride = frame_stride32, excl_stride = es32;
    const size_t w = static_cast<size_t>(q->width);
    const int32_t width = q->width, height = q->height;
    const korvix_quality_options& o = q->options;

    // One pass over the raw mask: its set pixels counted and rows with any
    // marked. (The copy that the shadow test and the filter read is made
    // row by row just ahead of them, below, while each row is at hand.)
    size_t set = 0;
    for (int32_t y = 0; y < height; ++y) {
        const int in_row = k->count_row(pixels + y * stride, nullptr, width);
        set += static_cast<size_t>(in_row);
        q->row_set[y] = in_row ? 1 : 0;
    }
    q->global_change = static_cast<double>(set) >= o.global_share * static_cast<double>(w * static_cast<size_t>(height));
    if (q->global_change && frame_pixels && q->background_ready) {
        // A change of the whole scene is one the light explains (a lamp
        // switched, the exposure stepped: what was there, scaled); a person
        // close to the camera filling half of the view is not, and must not
        // empty the models.
        const kx_gain_input in = {frame_pixels, frame_stride, q->background, q->width,
                                  pixels, stride,
                                  q->noise ? q->noise->noise : nullptr, width, height, 1, 256};
        q->global_change = kx_gain_explained(&in) >= 128;
    }
    if (q->global_change && q->learn_all_frames < o.global_frames) q->learn_all_frames = o.global_frames;
    q->learn_all_now = q->learn_all_frames > 0;
    if (q->learn_all_frames > 0) --q->learn_all_frames;
    bool shadows = o.shadows && frame_pixels && q->background_ready;
    if (q->global_change) {
        // The new look is learnt afresh, from the next frame on.
        q->background_ready = 0;
        q->gain = 1.0;
        shadows = false;
        kx_absorber_reset(q->absorber);
        kx_heal_reset(q->heal);
        kx_noise_map_moved(q->noise);
    }

    if (q->untested) {
        if (shadows)
            mark_untested(q, k, pixels, stride);
        else
            clear_untested(q);
    }

    // Row by row from here on, each row's work while its data are at hand:
    // the index learns the raw row, the shadow test clears the rows that the
    // window reaches next, the window votes, and the row is finished
    // (exclusion, final mask, background estimate).
    const int32_t f = o.filter;
    const bool clean = is_clean(f);
    Blink blink;
    if (q->level) blink = start_blink(q);
    kx_quality_blink_row blink_row = {nullptr, nullptr, nullptr, nullptr, q->scratch, width, blink.count,
                                      static_cast<uint16_t>(1u << (16 - o.index_rise)),
                                      static_cast<uint16_t>(1u << (16 - o.index_decay)),
                                      static_cast<uint16_t>(o.index_floor), static_cast<uint16_t>(o.index_gain)};
    // The copy of the raw mask, with its shadows cleared, through row last:
    // the window reaches two rows ahead of the row it votes for.
    int32_t ready = 0;  // rows of raw copied (and free of shadows)
    auto ready_through = [&](int32_t last) {
        if (!q->raw) return;
        for (; ready <= (height - 1 < last ? height - 1 : last); ++ready) {
            // A clear row over a copy already clear stays as it is (the
            // shadow test and the groups change set rows only).
            if (q->row_set[ready] || !q->raw_clear || !q->raw_clear[ready]) {
                std::memcpy(&q->raw[ready * w], pixels + ready * stride, w);
                if (q->raw_clear) q->raw_clear[ready] = q->row_set[ready] ? 0 : 1;
            }
            if (shadows && ready + 1 < height) {
                // The candidates read the frame and the background only
                // where the raw row is set, too sparsely for the hardware's
                // prefetcher, and wait for memory at each such stretch; the
                // next row's lines are asked for ahead (the row is finished
                // from them two rows later anyway).
                prefetch_bytes(frame_pixels + (ready + 1) * frame_stride, w);
                prefetch_bytes(&q->background[(ready + 1) * w], w);
            }
            if (shadows) drop_shadows(q, k, ready, frame_pixels, frame_stride);
        }
    };
    if (shadows && q->group_seen && q->raw) {
        // The groups are judged once the shadow test has seen every row.
        ready_through(height - 1);
        judge_shadow_groups(q, pixels, stride, frame_pixels, frame_stride);
    }
    if (shadows && q->side && q->raw) {
        // The flat candidates are judged by their side once every row was tested.
        ready_through(height - 1);
        const kx_shadow_side_frame in = {pixels, stride, q->raw, static_cast<ptrdiff_t>(w), frame_pixels, frame_stride,
                                         q->background, static_cast<ptrdiff_t>(w), q->row_set,
                                         q->untested, static_cast<ptrdiff_t>(w)};
        if (kx_shadow_side_apply(q->side, &in) < 0) {
            LOGGER_ERROR("Judging shadows by their side failed");
            return -1;
        }
    }
    // The window starts with the first rows (unless every row is ready).
    ready_through(2);
    VoteWindow window;
    const int share = f == KORVIX_FILTER_MEDIAN3 || f == KORVIX_FILTER_MEDIAN5 ? 128 : 77;
    if (f != KORVIX_FILTER_NONE) {
        const int radius = f == KORVIX_FILTER_MEDIAN3 || f == KORVIX_FILTER_FILL3 || f == KORVIX_FILTER_CLEAN3 ? 1 : 2;
        window.start(k, q->raw, static_cast<ptrdiff_t>(w), width, height, radius, q->counts, q->row_set);
    }
    const bool background = frame_pixels && q->background_ready;
    for (int32_t y = 0; y < height; ++y) {
        const size_t at = y * w;
        uint8_t* m = pixels + y * stride;
        // A row that is not lively and clear of raw foreground would stay as it is.
        if (blink.index && (q->row_set[y] || q->lively[y])) {
            blink_row.raw = m;
            blink_row.level = &q->level[at];
            blink_row.state = &q->state[at];
            blink_row.index = blink.index + y * blink.stride;
            q->lively[y] = k->blink_row(&blink_row) ? 1 : 0;
        }
        ready_through(y + 2);
        const uint8_t* vote = q->raw ? &q->raw[at] : nullptr;
        bool vote_clear = !q->row_set[y];
        if (f != KORVIX_FILTER_NONE) vote_clear = !window.row(y, q->fill, share, clean ? q->majority : nullptr, 128);
        if (f != KORVIX_FILTER_NONE) vote = q->fill;
        if (!excl) {
            if (q->state) k->state_row(m, &q->state[at], width);
            continue;
        }
        if (vote_clear && !q->row_set[y]) {
            // Raw mask and vote clear: the final row and the exclusion are clear.
            if (q->excluded[y]) std::memset(excl + y * excl_stride, 0, w);
            q->excluded[y] = 0;
            q->final_set[y] = 0;
            k->clear_row(background ? frame_pixels + y * frame_stride : nullptr, background ? &q->background[at] : nullptr,
                         q->state ? &q->state[at] : nullptr, width);
            continue;
        }
        q->excluded[y] = 1;
        const kx_quality_finish_row row = {m,
                                           vote,
                                           &q->raw[at],
                                           clean ? q->majority : nullptr,
                                           excl + y * excl_stride,
                                           background ? frame_pixels + y * frame_stride : nullptr,
                                           background ? &q->background[at] : nullptr,
                                           q->state ? &q->state[at] : nullptr,
                                           width};
        q->final_set[y] = k->finish_row(&row);
    }
    if (excl && o.min_blob_area > 1 &&
        remove_small_blobs_255(&q->runs, pixels, stride, width, height, o.min_blob_area, q->final_set) < 0) {
        LOGGER_ERROR("Removing small blobs failed");
        return -1;
    }
    // Stopped objects and ghosts into the background (not while every pixel is learnt anyway).
    if (q->absorber && excl && seen_pixels && !q->learn_all_now) {
        const kx_absorber_frame in = {seen_pixels,
                                      frame_stride,
                                      q->raw,
                                      static_cast<ptrdiff_t>(w),
                                      pixels,
                                      stride,
                                      q->final_set,
                                      excl,
                                      excl_stride,
                                      background ? q->background : nullptr,
                                      static_cast<ptrdiff_t>(w),
                                      q->noise ? q->noise->noise : nullptr,
                                      o.absorb,
                                      o.ghosts};
        if (kx_absorber_apply(q->absorber, &in) < 0) {
            LOGGER_ERROR("Absorbing still foreground failed");
            return -1;
        }
    }
    if (q->heal && excl && seen_pixels && background && !q->learn_all_now) {
        // Uncovered background inside the blobs the absorber left, from their
        // outlines inward, matched within the thresholds of this frame.
        int32_t ts = 0;
        const uint8_t* thresholds = o.index == KORVIX_INDEX_NOISE ? zv_image_read_pixels_c(q->index, 0, &ts) : nullptr;
        const kx_heal_frame in = {seen_pixels,   frame_stride, pixels,     stride,     q->final_set,
                                  excl,          excl_stride,  q->background, static_cast<ptrdiff_t>(w),
                                  thresholds,    ts,           kHealThreshold, o.heal};
        if (kx_heal_apply(q->heal, &in) < 0) {
            LOGGER_ERROR("Healing uncovered background failed");
            return -1;
        }
    }
    if (q->last_final) {
        // This frame's final mask, for the shadow test of the next.
        for (int32_t y = 0; y < height; ++y) {
            q->last_final_set[y] = q->final_set[y];
            if (q->final_set[y]) k->row_bits(pixels + y * stride, width, &q->last_final[y * static_cast<size_t>(q->bit_words)]);
        }
    }
    if (q->noise && seen_pixels) {
        // The rows measured get their thresholds in the same pass; after a
        // move kx_quality_prepare writes every row with the edge term.
        int32_t is = 0;
        uint8_t* index = (follows_residue(q) || q->since_move >= kEdgeFrames) && !q->edges_written
                             ? zv_image_write_pixels_c(q->index, 0, &is)
                             : nullptr;
        if (index)
            kx_noise_map_learn_thresholds(q->noise, seen_pixels, frame_stride, pixels, stride, index, is,
                                          static_cast<int32_t>(std::lround(o.noise * 4.0)), o.index_floor);
        else
            kx_noise_map_learn(q->noise, seen_pixels, frame_stride, pixels, stride);
    }
    if (q->fresh && excl && !q->learn_all_now) learn_fresh(q, excl, excl_stride);
    if (q->since_move < INT32_MAX) ++q->since_move;
    if (q->residue_known) {
        // The samples learn this frame as the residue places it.
        float* entry = q->residue_history[q->residue_next];
        std::memcpy(entry, q->residue, sizeof q->residue);
        q->residue_blur[q->residue_next] = 0.0f;
        q->residue_next = (q->residue_next + 1) % KX_QUALITY_RESIDUE_FRAMES;
        if (q->residue_frames < KX_QUALITY_RESIDUE_FRAMES) ++q->residue_frames;
    }
    if (frame_pixels && !q->background_ready && !q->global_change) {
        for (int32_t y = 0; y < height; ++y) std::memcpy(&q->background[y * w], frame_pixels + y * frame_stride, w);
        q->background_ready = 1;
    }
    return 0;
}

const zv_image* kx_quality_get_exclusion(const kx_quality* q, const zv_image* final_mask) {
    if (!q) return nullptr;
    if (q->learn_all_now) return q->learn_all;
    return q->filtered ? q->filtered : final_mask;
}

uint8_t kx_quality_is_global_change(const kx_quality* q) { return q && q->global_change ? 1 : 0; }

void kx_quality_moved(kx_quality* q) {
    if (!q) return;
    q->background_ready = 0;
    q->since_move = 0;
    // The last final mask is of the old view.
    if (q->last_final_set) std::memset(q->last_final_set, 0, static_cast<size_t>(q->height));
    kx_noise_map_moved(q->noise);
    kx_absorber_reset(q->absorber);
    kx_heal_reset(q->heal);
}

int32_t kx_quality_exposed(kx_quality* q, const zv_homography* h) {
    if (!q || !h) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (!q->fresh || q->options.warmup_frames <= 0) return 0;
    // As the samples: the new plane starts fresh everywhere and the warp
    // carries the old counts to where the view now shows them.
    const int32_t frames = q->options.warmup_frames > 255 ? 255 : q->options.warmup_frames;
    fill_plane(q->fresh_spare, static_cast<uint8_t>(frames));
    if (!zv_warp_perspective(q->fresh, 0, h, 0, 0, q->fresh_spare)) {
        LOGGER_ERROR("Warping the exposed pixels failed");
        return -1;
    }
    zv_image* spare = q->fresh;
    q->fresh = q->fresh_spare;
    q->fresh_spare = spare;
    std::memset(q->fresh_rows, 1, static_cast<size_t>(q->height));
    return 0;
}

void kx_quality_camera_residue(kx_quality* q, const double corners[8], uint8_t resampled) {
    if (!q || !corners) {
        LOGGER_ERROR("Invalid params");
        return;
    }
    for (int i = 0; i < 8; ++i) q->residue[i] = static_cast<float>(corners[i]);
    q->residue_known = 1;
    // Resampled samples are blurred: up to half a pixel's worth of an edge.
    if (resampled)
        for (int32_t e = 0; e < q->residue_frames; ++e) q->residue_blur[e] = 0.5f;
}

int32_t kx_quality_set_absorb(kx_quality* q, int32_t absorb) {
    if (!q || absorb < 0 || absorb > 65535) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (absorb > 0 && !q->absorber) {
        // Absorption needs an exclusion of its own (the raw mask with the
        // filter's output: with no filter the raw mask, as without it) and
        // the background estimate it learns into.
        const size_t n = static_cast<size_t>(q->width) * static_cast<size_t>(q->height);
        if (!q->filtered) q->filtered = cleared_mask(q->width, q->height);
        if (!q->raw) q->raw = allocate<uint8_t>(n);
        if (!q->raw_clear) q->raw_clear = allocate<uint8_t>(static_cast<size_t>(q->height));
        if (!q->background) {
            q->background = allocate<uint8_t>(n);
            q->background_ready = 0;
        }
        if (q->filtered && q->raw && q->raw_clear && q->background) q->absorber = kx_absorber_create(q->width, q->height);
        if (!q->absorber) {
            LOGGER_ERROR("Creating the absorber failed");
            return -1;
        }
    }
    q->options.absorb = absorb;
    return 0;
}

int32_t kx_quality_get_gain(const kx_quality* q) { return q ? applied_gain(q) : 256; }

int32_t kx_quality_get_level(const kx_quality* q, int32_t x, int32_t y) {
    if (!q || !q->level || x < 0 || y < 0 || x >= q->width || y >= q->height) return 0;
    return q->level[static_cast<size_t>(y) * static_cast<size_t>(q->width) + static_cast<size_t>(x)];
}

int32_t kx_quality_remove_small_blobs(kx_quality_runs* runs, uint8_t* mask, int32_t stride, int32_t width,
                                      int32_t height, int32_t min_area) {
    if (!runs || !mask || width <= 0 || height <= 0 || stride < width) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (min_area <= 1) return 0;
    for (int32_t y = 0; y < height; ++y) {
        uint8_t* row = mask + static_cast<ptrdiff_t>(y) * stride;
        for (int32_t x = 0; x < width; ++x) row[x] = row[x] ? 255 : 0;
    }
    const int32_t removed = remove_small_blobs_255(runs, mask, stride, width, height, min_area, nullptr);
    if (removed < 0) LOGGER_ERROR("Removing small blobs failed");
    return removed;
}

void kx_quality_runs_free(kx_quality_runs* runs) {
    if (!runs) return;
    zv_free(runs->values);
    runs->values = nullptr;
    runs->size = runs->capacity = 0;
}
