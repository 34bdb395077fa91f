// Absorption of stopped objects and ghosts into the background (see
// kx_absorber.h). The work is in two passes over the rows that hold
// foreground or pixels not at rest: the blobs of the final mask as runs
// (union-find, with each blob's sums), then every pixel's count and what is
// learnt.
#include "kx_absorber.h"

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr uint8_t kClearMask = 0x0f;  // frames clear in both masks, saturating at 15
constexpr uint8_t kLearnt = 0x10;
constexpr int kGhostShift = 5;
constexpr uint8_t kGhostMask = 0xe0;  // frames in a ghost blob in a row, up to 7

// A pixel whose masks have been clear this many frames has left the
// foreground: its count starts again, a learnt pixel is the subtractor's.
constexpr int kSettled = 8;
// Frames in a row a blob must look like a ghost before it is learnt.
constexpr int kGhostFrames = 7;

constexpr uint8_t kMoving = 1, kGhost = 2, kWhole = 4;

int clear_frames(uint8_t f) { return f & kClearMask; }
int ghost_frames(uint8_t f) { return (f & kGhostMask) >> kGhostShift; }

int32_t root(kx_absorber_run* runs, int32_t r) {
    while (runs[r].parent != r) {
        const int32_t up = runs[runs[r].parent].parent;  // path halving
        runs[r].parent = up;
        r = up;
    }
    return r;
}

bool grow_runs(kx_absorber* a) {
    if (a->run_count < a->run_capacity) return true;
    const size_t capacity = a->run_capacity ? 2 * a->run_capacity : 1024;
    kx_absorber_run* runs = static_cast<kx_absorber_run*>(zv_malloc(capacity * sizeof(kx_absorber_run)));
    if (!runs) {
        LOGGER_ERROR("Failed to allocate the runs of the absorber");
        return false;
    }
    if (a->run_count) std::memcpy(runs, a->runs, a->run_count * sizeof(kx_absorber_run));
    zv_free(a->runs);
    a->runs = runs;
    a->run_capacity = capacity;
    return true;
}

int abs_diff(int a, int b) { return a > b ? a - b : b - a; }

// The tolerance of "the frame still shows what it showed" at (x, y): four
// times the pixel's noise, at least 6 grey levels, plus the local gradient
// (grey levels per pixel): at an edge a tiny shift or the compression's
// flicker changes a pixel by about that much.
int tolerance(const kx_absorber* a, const kx_absorber_frame* in, int x, int y) {
    const int noise = in->noise ? in->noise[static_cast<size_t>(y) * a->width + x] : 32;
    int tol = noise / 4;  // 4 x noise / 16
    if (tol < 6) tol = 6;
    if (x > 0 && y > 0 && x + 1 < a->width && y + 1 < a->height) {
        const uint8_t* f = in->frame + y * in->frame_stride + x;
        const int gx = abs_diff(f[1], f[-1]), gy = abs_diff(f[in->frame_stride], f[-in->frame_stride]);
        tol += (gx > gy ? gx : gy) / 2;
    }
    return tol;
}

// The blobs of the final mask as runs, with the sums of each blob at its
// root; false when the runs cannot grow.
bool label(kx_absorber* a, const kx_absorber_frame* in) {
    const int32_t w = a->width, h = a->height;
    a->run_count = 0;
    size_t above_begin = 0, above_end = 0;
    for (int32_t y = 0; y < h; ++y) {
        a->row_first[y] = static_cast<int32_t>(a->run_count);
        const uint8_t* m = in->mask + y * in->mask_stride;
        const uint8_t* up = y > 0 ? m - in->mask_stride : nullptr;
        const uint8_t* down = y + 1 < h ? m + in->mask_stride : nullptr;
        const uint8_t* f = in->frame + y * in->frame_stride;
        const uint8_t* b = in->background ? in->background + y * in->background_stride : nullptr;
        const size_t begin = a->run_count;
        size_t joined = above_begin;
        int32_t x = in->mask_rows && !in->mask_rows[y] ? w : 0;
        while (x < w) {
            uint64_t word = 0;
            while (x + 8 <= w && (std::memcpy(&word, m + x, 8), word == 0)) x += 8;
            while (x < w && !m[x]) ++x;
            if (x >= w) break;
            const int32_t x0 = x;
            while (x < w && m[x]) ++x;
            if (!grow_runs(a)) return false;
            const int32_t self = static_cast<int32_t>(a->run_count++);
            kx_absorber_run& r = a->runs[self];
            r.y = y;
            r.x0 = x0;
            r.x1 = x;
            r.parent = self;
            r.area = x - x0;
            r.newly = r.ripe = r.outline = 0;
            r.frame_edge = r.background_edge = 0;
            r.learn = 0;
            const size_t at = static_cast<size_t>(y) * w;
            // Pixels covered anew, with the frame changed there: the
            // blob's outline moves. (A still object's rim comes and goes in
            // the mask with the noise, but the frame there does not change.)
            for (int32_t i = x0; i < x; ++i) {
                const uint8_t active = abs_diff(f[i], a->held[at + i]) > tolerance(a, in, i, y) ? 1 : 0;
                a->active[at + i] = active;
                r.newly += clear_frames(a->flags[at + i]) >= 1 && active;
            }
            if (b) {
                // Pairs across the outline: the run's ends, and the pixels
                // with a clear pixel above or below.
                auto pair = [&](int pf, int qf, int pb, int qb) {
                    r.frame_edge += abs_diff(pf, qf);
                    r.background_edge += abs_diff(pb, qb);
                    ++r.outline;
                };
                if (x0 > 0) pair(f[x0], f[x0 - 1], b[x0], b[x0 - 1]);
                if (x < w) pair(f[x - 1], f[x], b[x - 1], b[x]);
                for (int32_t i = x0; i < x; ++i) {
                    if (up && !up[i])
                        pair(f[i], f[i - in->frame_stride], b[i], b[i - in->background_stride]);
                    if (down && !down[i])
                        pair(f[i], f[i + in->frame_stride], b[i], b[i + in->background_stride]);
                }
            }
            // Runs of the row above touching [x0, x) (8-connected).
            while (joined < above_end && a->runs[joined].x1 < x0) ++joined;
            for (size_t k = joined; k < above_end && a->runs[k].x0 <= x; ++k) {
                const int32_t ra = root(a->runs, static_cast<int32_t>(k)), rb = root(a->runs, self);
                if (ra == rb) continue;
                const int32_t keep = ra < rb ? ra : rb, gone = ra < rb ? rb : ra;
                kx_absorber_run& K = a->runs[keep];
                const kx_absorber_run& G = a->runs[gone];
                a->runs[gone].parent = keep;
                K.area += G.area;
                K.newly += G.newly;
                K.ripe += G.ripe;
                K.outline += G.outline;
                K.frame_edge += G.frame_edge;
                K.background_edge += G.background_edge;
            }
        }
        above_begin = begin;
        above_end = a->run_count;
    }
    a->row_first[h] = static_cast<int32_t>(a->run_count);
    return true;
}

}  // namespace

kx_absorber* kx_absorber_create(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    kx_absorber* a = static_cast<kx_absorber*>(zv_calloc(1, sizeof(kx_absorber)));
    if (!a) {
        LOGGER_ERROR("Failed to allocate the absorber");
        return nullptr;
    }
    a->width = width;
    a->height = height;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    a->still = static_cast<uint16_t*>(zv_calloc(n, sizeof(uint16_t)));
    a->held = static_cast<uint8_t*>(zv_calloc(n, 1));
    a->flags = static_cast<uint8_t*>(zv_calloc(n, 1));
    a->row_busy = static_cast<uint8_t*>(zv_calloc(static_cast<size_t>(height), 1));
    a->active = static_cast<uint8_t*>(zv_calloc(n, 1));
    a->row_first = static_cast<int32_t*>(zv_calloc(static_cast<size_t>(height) + 1, sizeof(int32_t)));
    if (!a->still || !a->held || !a->flags || !a->row_busy || !a->row_first || !a->active) {
        LOGGER_ERROR("Failed to allocate the absorber's planes");
        kx_absorber_delete(a);
        return nullptr;
    }
    kx_absorber_reset(a);
    return a;
}

void kx_absorber_delete(kx_absorber* a) {
    if (!a) return;
    zv_free(a->still);
    zv_free(a->held);
    zv_free(a->flags);
    zv_free(a->row_busy);
    zv_free(a->active);
    zv_free(a->row_first);
    zv_free(a->runs);
    zv_free(a);
}

void kx_absorber_reset(kx_absorber* a) {
    if (!a) return;
    const size_t n = static_cast<size_t>(a->width) * static_cast<size_t>(a->height);
    std::memset(a->still, 0, n * sizeof(uint16_t));
    std::memset(a->flags, kClearMask, n);  // long clear: at rest
    std::memset(a->row_busy, 0, static_cast<size_t>(a->height));
}

int32_t kx_absorber_apply(kx_absorber* a, const kx_absorber_frame* in) {
    if (!a || !in || !in->frame || !in->raw || !in->mask || !in->exclusion || in->absorb < 0) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (in->absorb == 0 && !in->ghosts) return 0;
    if (!label(a, in)) {
        LOGGER_ERROR("Labelling the blobs failed");
        return -1;
    }
    const int32_t w = a->width, h = a->height;
    const uint32_t absorb = static_cast<uint32_t>(in->absorb);
    const bool ghosts = in->ghosts && in->background;

    // The ripe pixels of each blob.
    if (absorb > 0)
        for (size_t r = 0; r < a->run_count; ++r) {
            const kx_absorber_run& run = a->runs[r];
            const uint16_t* s = a->still + static_cast<size_t>(run.y) * w;
            int32_t ripe = 0;
            for (int32_t x = run.x0; x < run.x1; ++x) ripe += s[x] >= absorb;
            a->runs[root(a->runs, static_cast<int32_t>(r))].ripe += ripe;
        }
    // Each blob's decisions, at its root.
    for (size_t r = 0; r < a->run_count; ++r) {
        kx_absorber_run& run = a->runs[r];
        if (run.parent != static_cast<int32_t>(r)) continue;
        uint8_t learn = 0;
        const int32_t moving_floor = run.area / 200 > 2 ? run.area / 200 : 2;
        if (run.newly >= moving_floor) learn |= kMoving;
        // A ghost: the frame's outline under 0.7 of the estimate's, which
        // must be a real edge (over 6 grey levels a pair on average).
        if (ghosts && run.outline > 0 && run.frame_edge * 10 < run.background_edge * 7 &&
            run.background_edge > 6 * static_cast<int64_t>(run.outline))
            learn |= kGhost;
        if (absorb > 0 && !(learn & kMoving) && 2 * run.ripe >= run.area) learn |= kWhole;
        run.learn = learn;
    }

    int32_t learnt_now = 0;
    for (int32_t y = 0; y < h; ++y) {
        const int32_t first = a->row_first[y], last = a->row_first[y + 1];
        if (first == last && !a->row_busy[y] && in->raw_rows && !in->raw_rows[y]) continue;
        const size_t at = static_cast<size_t>(y) * w;
        const uint8_t* f = in->frame + y * in->frame_stride;
        const uint8_t* raw = in->raw + y * in->raw_stride;
        uint8_t* m = in->mask + y * in->mask_stride;
        uint8_t* e = in->exclusion + y * in->exclusion_stride;
        uint8_t* b = in->background ? in->background + y * in->background_stride : nullptr;
        uint8_t busy = 0;
        int32_t next = first;  // the next run of this row
        uint8_t blob = 0;      // decisions of the blob of the current run
        int32_t run_end = -1;
        const uint8_t* fls = a->flags + at;
        const uint16_t* sts = a->still + at;
        for (int32_t x = 0; x < w; ++x) {
            // Eight pixels at a time, blocks at rest are passed over: clear in
            // both masks for long, no count, nothing learnt (what they hold
            // stays as it is).
            if ((x & 7) == 0 && x + 8 <= w) {
                uint64_t mw = 0, rw = 0, fw = 0, s0 = 0, s1 = 0;
                std::memcpy(&mw, m + x, 8);
                std::memcpy(&rw, raw + x, 8);
                std::memcpy(&fw, fls + x, 8);
                std::memcpy(&s0, sts + x, 8);
                std::memcpy(&s1, sts + x + 4, 8);
                if ((mw | rw | s0 | s1) == 0 && fw == 0x0f0f0f0f0f0f0f0fULL) {
                    x += 7;
                    continue;
                }
            }
            if (next < last && x == a->runs[next].x0) {
                blob = a->runs[root(a->runs, next)].learn;
                run_end = a->runs[next].x1;
                ++next;
            }
            const bool in_blob = x < run_end;
            const bool fin = m[x] != 0, fg = fin || raw[x] != 0;
            uint8_t fl = a->flags[at + x];
            int clear = clear_frames(fl);
            clear = fg ? 0 : (clear < 15 ? clear + 1 : 15);
            uint16_t still = a->still[at + x];
            // Blob pixels had theirs computed while labelling.
            const bool active = in_blob ? a->active[at + x] != 0
                                        : abs_diff(f[x], a->held[at + x]) > tolerance(a, in, x, y);
            if (active) {
                a->held[at + x] = f[x];
                still = 0;
            }
            if (clear > kSettled) {
                still = 0;
            } else if (in_blob && (blob & kMoving)) {
                // The blob moved: its stillness starts again. (Only holding the
                // count would let an object that keeps sliding over the same
                // pixels, always covering some of them with the same flat
                // colour, gather counts in the odd frame its outline keeps.)
                still = 0;
            } else if (fg || still > 0) {
                still = static_cast<uint16_t>(still < 0xffff ? still + 1 : still);
            }
            int ghost = ghost_frames(fl);
            ghost = in_blob && (blob & kGhost) ? (ghost < 7 ? ghost + 1 : 7) : 0;
            bool learnt = (fl & kLearnt) != 0;
            if ((absorb > 0 && fin && still >= absorb) || (in_blob && (blob & kWhole)) || ghost >= kGhostFrames) {
                learnt_now += !learnt;
                learnt = true;
            }
            if (learnt && (active || clear > kSettled)) learnt = false;
            if (learnt) {
                m[x] = 0;
                e[x] = 0;
                if (b) b[x] = f[x];
            }
            fl = static_cast<uint8_t>(clear | (learnt ? kLearnt : 0) | (ghost << kGhostShift));
            a->flags[at + x] = fl;
            a->still[at + x] = still;
            busy |= static_cast<uint8_t>(clear != 15 || still != 0 || learnt || ghost != 0);
        }
        a->row_busy[y] = busy;
    }
    return learnt_now;
}

int32_t kx_absorber_get_still(const kx_absorber* a, int32_t x, int32_t y) {
    if (!a || x < 0 || y < 0 || x >= a->width || y >= a->height) return 0;
    return a->still[static_cast<size_t>(y) * a->width + x];
}
