// Absorption of stopped objects and ghosts into the background (see
// kx_absorber.h). The work is in two passes over the rows that hold
// foreground or pixels not at rest: the blobs of the final mask as runs
// (union-find, with each blob's sums), then every pixel's count and what is
// learnt.
#include "kx_absorber.h"

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "kernels/quality.h"
#include "kernels/quality_scalar.h"

namespace {

// The planes' bits and the counts' steps are shared with the absorb kernels
// (kernels/quality.h), which do the per-pixel work of a check.
constexpr uint8_t kClearMask = KX_ABSORB_CLEAR_MASK;  // checks clear in both masks (bits 0-2), up to kRest
constexpr uint8_t kRipeBit = 1u << KX_ABSORB_RIPE_SHIFT;  // bit 3 of flags: the count had reached absorb
constexpr int kLearntShift = KX_ABSORB_LEARNT_SHIFT;  // bit 4 of flags: the pixel is learnt
// Bits 5-7 of flags: checks in a ghost blob in a row, up to 7.

// Stillness is slow: the counts are checked in every other frame, and each
// check adds the two frames since the last one. Between checks only what is
// learnt is kept off the masks.
constexpr uint16_t kCheckEvery = KX_ABSORB_CHECK_EVERY;
// A pixel whose masks have been clear at KX_ABSORB_SETTLED checks in a row
// (8 frames) has left the foreground: its count starts again, a learnt pixel
// is the subtractor's. The count of clear checks stops one past that: the
// pixel is at rest.
constexpr uint8_t kRest = KX_ABSORB_REST;
// A blob must look like a ghost at KX_ABSORB_GHOST_FRAMES checks in a row
// (8 frames) before it is learnt.
//
// A pixel whose blob moved loses twice what a check adds to its count, so
// that an object that keeps sliding over the same pixels, always covering
// some with one flat colour, gains nothing in the odd check its outline
// keeps still, while a still object that noise makes look moved now and
// then loses little; else the count grows while the pixel is or has just
// been foreground.

// The absorb value of the flags' ripe bits when every count is 0 (all
// clear: the bits of any absorb from 1 on).
constexpr int32_t kEveryCountZero = -1;

constexpr uint8_t kMoving = KX_ABSORB_MOVING, kGhost = KX_ABSORB_GHOST, kWhole = KX_ABSORB_WHOLE;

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

// Whether the frame has left a pixel's held value, for pixels [x0, x1) of
// row y: by more than four times the pixel's noise (at least 6 grey levels)
// plus the local gradient (half the larger central difference, grey levels
// per pixel; none on the image's border): at an edge a tiny shift or the
// compression's flicker changes a pixel by about that much.
void active_span(const kx_quality_kernels* k, const kx_absorber* a, const kx_absorber_frame* in, int32_t y,
                 int32_t x0, int32_t x1) {
    const size_t at = static_cast<size_t>(y) * a->width;
    const uint8_t* f = in->frame + y * in->frame_stride;
    const bool inner = y > 0 && y + 1 < a->height;
    const kx_quality_active_row row = {{inner ? f - in->frame_stride : nullptr, f, inner ? f + in->frame_stride : nullptr},
                                       a->held + at,
                                       in->noise ? in->noise + at : nullptr,
                                       a->active + at,
                                       x0,
                                       x1,
                                       a->width};
    k->absorb_active(&row);
}

// Pixels are looked at in blocks of this many: a block with foreground in
// either mask or a pixel not at rest, and the blocks between such blocks.
constexpr int32_t kBlock = 32;

// The bytes of [x0, x0 + n) of row m ORed together.
uint8_t block_bits(const uint8_t* m, int32_t x0, int32_t n) {
    uint64_t all = 0;
    int32_t x = x0;
    for (; x + 8 <= x0 + n; x += 8) {
        uint64_t word;
        std::memcpy(&word, m + x, 8);
        all |= word;
    }
    all |= all >> 32;
    all |= all >> 16;
    all |= all >> 8;
    uint8_t bits = static_cast<uint8_t>(all);
    for (; x < x0 + n; ++x) bits = static_cast<uint8_t>(bits | m[x]);
    return bits;
}

// Between checks: the learnt pixels of the blocks that hold any are kept off
// the final mask and the exclusion.
void keep_learnt(kx_absorber* a, const kx_absorber_frame* in) {
    for (int32_t y = 0; y < a->height; ++y) {
        if (!a->row_learnt[y]) continue;
        const uint8_t* learnt_blocks = a->block_learnt + static_cast<size_t>(y) * a->blocks_per_row;
        const uint8_t* __restrict fl = a->flags + static_cast<size_t>(y) * a->width;
        uint8_t* __restrict m = in->mask + y * in->mask_stride;
        uint8_t* __restrict e = in->exclusion + y * in->exclusion_stride;
        for (int32_t b = 0; b < a->blocks_per_row; ++b) {
            if (!learnt_blocks[b]) continue;
            const int32_t x1 = std::min(a->width, (b + 1) * kBlock);
            for (int32_t x = b * kBlock; x < x1; ++x) {
                const uint8_t keep = static_cast<uint8_t>(((fl[x] >> kLearntShift) & 1u) - 1u);  // 0xff unless learnt
                m[x] = static_cast<uint8_t>(m[x] & keep);
                e[x] = static_cast<uint8_t>(e[x] & keep);
            }
        }
    }
}

// The spans of row y to look at, appended to a->spans; their count. bits
// holds the final mask's row (NULL: the row is clear).
int32_t find_spans(kx_absorber* a, const uint64_t* bits, int32_t y) {
    const int32_t w = a->width;
    const uint8_t* awake = a->block_awake + static_cast<size_t>(y) * a->blocks_per_row;
    int32_t count = 0, open = -1;
    // A block is looked at when it was not at rest after the last frame
    // (the raw mask alone does not wake one: its speckle is everywhere, and
    // what matters of it is where the final mask is) or the final mask is
    // set in it now.
    for (int32_t x0 = 0; x0 < w; x0 += kBlock) {
        const int32_t n = w - x0 < kBlock ? w - x0 : kBlock;
        static_assert(64 % kBlock == 0, "a block lies in one word of the mask's bits");
        const bool clear = !bits || !((bits[x0 / 64] >> (x0 % 64)) & ((2ull << (n - 1)) - 1));
        const bool rest = !awake[x0 / kBlock] && clear;
        if (!rest && open < 0) open = x0;
        if (rest && open >= 0) {
            a->spans[a->span_count++] = open;
            a->spans[a->span_count++] = x0;
            open = -1;
            ++count;
        }
    }
    if (open >= 0) {
        a->spans[a->span_count++] = open;
        a->spans[a->span_count++] = w;
        ++count;
    }
    return count;
}

// The pixels of [x0, x1) covered anew (clear in both masks at the last
// check) where the frame changed, and those whose count had reached absorb
// (the flags' bit, which the check wrote for the absorb of this one), in
// one pass over the flags.
void covered_and_ripe(const uint8_t* __restrict flags, const uint8_t* __restrict active, int32_t x0, int32_t x1,
                      int32_t& newly, int32_t& ripe) {
    int32_t n = 0, r = 0;
    for (int32_t i = x0; i < x1; ++i) {
        n += ((flags[i] & kClearMask) != 0) & (active[i] & KX_ABSORB_ACTIVE_NOW);
        r += (flags[i] >> KX_ABSORB_RIPE_SHIFT) & 1;
    }
    newly = n;
    ripe = r;
}

// The flags' ripe bits of every pixel for the count absorb (as a check
// writes them), for an absorption time other than the one they were
// written for.
void rewrite_ripe(kx_absorber* a, uint16_t absorb) {
    const size_t n = static_cast<size_t>(a->width) * static_cast<size_t>(a->height);
    uint8_t* __restrict flags = a->flags;
    const uint16_t* __restrict still = a->still;
    for (size_t i = 0; i < n; ++i)
        flags[i] = static_cast<uint8_t>((flags[i] & ~kRipeBit) | ((still[i] >= absorb) << KX_ABSORB_RIPE_SHIFT));
}

// The pairs across the outline of run r's pixels [x0, x1) towards the
// neighbouring row (mask row m, frame row fn, background row bn): one at
// each pixel whose neighbour is clear.
void add_outline(kx_absorber_run& r, const uint8_t* __restrict m, const uint8_t* __restrict f,
                 const uint8_t* __restrict fn, const uint8_t* __restrict b, const uint8_t* __restrict bn, int32_t x0,
                 int32_t x1) {
    // In 32-bit sums over stretches of at most 65536 pixels (255 each fits
    // them), which vectorise far better than the run's 64-bit ones.
    for (int32_t s = x0; s < x1; s += 65536) {
        const int32_t end = x1 - s < 65536 ? x1 : s + 65536;
        int32_t frame_edge = 0, background_edge = 0, outline = 0;
        for (int32_t i = s; i < end; ++i) {
            const int32_t open = m[i] == 0;
            frame_edge += open * abs_diff(f[i], fn[i]);
            background_edge += open * abs_diff(b[i], bn[i]);
            outline += open;
        }
        r.frame_edge += frame_edge;
        r.background_edge += background_edge;
        r.outline += outline;
    }
}

// The first pixel of [x0, x1) clear in bits (a mask row's; NULL: a clear
// row), or x1.
int32_t first_clear(const uint64_t* bits, int32_t x0, int32_t x1) {
    if (!bits || x0 >= x1) return x0;
    for (int32_t i = x0 >> 6; i << 6 < x1; ++i) {
        uint64_t open = ~bits[i];
        if (i == x0 >> 6) open &= ~0ull << (x0 & 63);
        if (open) {
            const int32_t at = (i << 6) + __builtin_ctzll(open);
            return at < x1 ? at : x1;
        }
    }
    return x1;
}

// One past the last pixel of [x0, x1) clear in bits (NULL: a clear row), or
// x0.
int32_t last_clear_end(const uint64_t* bits, int32_t x0, int32_t x1) {
    if (!bits || x0 >= x1) return x1;
    for (int32_t i = (x1 - 1) >> 6; i >= x0 >> 6; --i) {
        uint64_t open = ~bits[i];
        if (i == (x1 - 1) >> 6 && (x1 & 63)) open &= (1ull << (x1 & 63)) - 1;
        if (open) {
            const int32_t at = (i << 6) + 64 - __builtin_clzll(open);
            return at > x0 ? at : x0;
        }
    }
    return x0;
}

// The blobs of the final mask as runs, with the sums of each blob at its
// root; false when the runs cannot grow.
//
// Each row is first marked for the check or not (foreground in the final
// mask, or pixels not at rest), and within a marked row the spans of blocks
// not at rest get their activity, which the row's runs then read while it
// is at hand.
bool label(const kx_quality_kernels* k, kx_absorber* a, const kx_absorber_frame* in, uint16_t absorb) {
    const int32_t w = a->width, h = a->height;
    a->run_count = 0;
    a->span_count = 0;
    size_t above_begin = 0, above_end = 0;
    // The final mask's rows as bits, for their spans and runs, and the rows
    // above and below for the runs' outlines (NULL: a clear row), each made
    // once, as the row below.
    const size_t words = (static_cast<size_t>(w) + 63) / 64;
    uint64_t* row_bits[3] = {a->row_bits, a->row_bits + words, a->row_bits + 2 * words};
    auto has_mask_at = [&](int32_t y) { return !in->mask_rows || in->mask_rows[y]; };
    auto bits_of = [&](int32_t y, uint64_t* bits) -> const uint64_t* {
        if (y >= h || !has_mask_at(y)) return nullptr;
        k->row_bits(in->mask + y * in->mask_stride, w, bits);
        return bits;
    };
    const uint64_t* bits_above = nullptr;
    const uint64_t* bits = bits_of(0, row_bits[1]);
    for (int32_t y = 0; y < h; ++y) {
        const uint64_t* bits_below = bits_of(y + 1, row_bits[(y + 2) % 3]);
        a->row_spans[y] = static_cast<int32_t>(a->span_count);
        const bool has_mask = bits != nullptr;
        const bool look = has_mask || a->row_busy[y];
        a->row_look[y] = look ? 1 : 0;
        const uint8_t* m = in->mask + y * in->mask_stride;
        if (look) {
            find_spans(a, bits, y);
            for (size_t i = a->row_spans[y]; i < a->span_count; i += 2)
                active_span(k, a, in, y, a->spans[i], a->spans[i + 1]);
        }
        a->row_first[y] = static_cast<int32_t>(a->run_count);
        const uint8_t* up = y > 0 ? m - in->mask_stride : nullptr;
        const uint8_t* down = y + 1 < h ? m + in->mask_stride : nullptr;
        const uint8_t* f = in->frame + y * in->frame_stride;
        const uint8_t* b = in->background ? in->background + y * in->background_stride : nullptr;
        const size_t begin = a->run_count;
        size_t joined = above_begin;
        // A new run [x0, x) of the row, with its sums, joined to the runs
        // above that touch it.
        auto add_run = [&](const int32_t x0, const int32_t x) -> bool {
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
            // Counted without a branch, in locals (the stores through the
            // byte planes would otherwise send each sum through memory).
            // Pixels whose count has reached the absorption time are
            // counted with them (the merges below sum both per blob).
            int32_t ripe = 0;
            covered_and_ripe(a->flags + at, a->active + at, x0, x, r.newly, ripe);
            if (absorb > 0) r.ripe = ripe;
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
                // Only the stretch from the first to the last pixel with a
                // clear neighbour is summed (the pixels beside it add
                // nothing); none where the neighbouring run covers this one.
                if (up) {
                    const int32_t from = first_clear(bits_above, x0, x);
                    if (from < x)
                        add_outline(r, up, f, f - in->frame_stride, b, b - in->background_stride, from,
                                    last_clear_end(bits_above, from, x));
                }
                if (down) {
                    const int32_t from = first_clear(bits_below, x0, x);
                    if (from < x)
                        add_outline(r, down, f, f + in->frame_stride, b, b + in->background_stride, from,
                                    last_clear_end(bits_below, from, x));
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
            return true;
        };
        if (has_mask && !for_each_run_in_bits(bits, w, add_run)) return false;
        above_begin = begin;
        above_end = a->run_count;
        bits_above = bits;
        bits = bits_below;
    }
    a->row_first[h] = static_cast<int32_t>(a->run_count);
    a->row_spans[h] = static_cast<int32_t>(a->span_count);
    return true;
}

constexpr uint8_t kInBlob = KX_ABSORB_IN_BLOB;  // row_blob: the pixel is in a blob of the final mask

// One check of pixels [x0, x1) of a row (every pointer of row at the row's
// start): each pixel's count and what is learnt. Returns the pixels learnt
// anew; busy becomes nonzero when a pixel is not at rest, and row.blob holds,
// instead of the decisions it brought, each pixel's rest (bit 0) and
// learning (bit 1).
int32_t update_row(const kx_quality_kernels* k, const kx_quality_absorb_row& row, int32_t x0, int32_t x1,
                   uint8_t& busy) {
    // In stretches of at most 16384 pixels, whose counts fit the 16-bit lanes.
    int32_t learnt = 0;
    busy = 0;
    for (int32_t s = x0; s < x1; s += 16384) {
        const int32_t n = x1 - s < 16384 ? x1 - s : 16384;
        kx_quality_absorb_row r = {row.frame + s,   row.raw + s,    row.mask + s,
                                   row.exclusion + s, row.background ? row.background + s : nullptr,
                                   row.active + s,  row.blob + s,   row.held + s,
                                   row.flags + s,   row.still + s,  n,
                                   row.absorb,      0};
        learnt += k->absorb_row(&r);
        busy |= r.busy;
    }
    return learnt;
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
    a->row_look = static_cast<uint8_t*>(zv_calloc(static_cast<size_t>(height), 1));
    a->row_blob = static_cast<uint8_t*>(zv_calloc(static_cast<size_t>(width), 1));
    a->row_bits = static_cast<uint64_t*>(zv_calloc(3 * ((static_cast<size_t>(width) + 63) / 64), sizeof(uint64_t)));
    // At most one span in two blocks, and one more, per row.
    a->span_capacity = static_cast<size_t>(height) * 2 * (static_cast<size_t>(width) / kBlock / 2 + 1);
    a->spans = static_cast<int32_t*>(zv_calloc(a->span_capacity, sizeof(int32_t)));
    a->row_spans = static_cast<int32_t*>(zv_calloc(static_cast<size_t>(height) + 1, sizeof(int32_t)));
    a->blocks_per_row = (width + kBlock - 1) / kBlock;
    a->block_awake = static_cast<uint8_t*>(zv_calloc(static_cast<size_t>(height) * a->blocks_per_row, 1));
    a->block_learnt = static_cast<uint8_t*>(zv_calloc(static_cast<size_t>(height) * a->blocks_per_row, 1));
    a->row_learnt = static_cast<uint8_t*>(zv_calloc(static_cast<size_t>(height), 1));
    a->row_first = static_cast<int32_t*>(zv_calloc(static_cast<size_t>(height) + 1, sizeof(int32_t)));
    if (!a->still || !a->held || !a->flags || !a->row_busy || !a->row_first || !a->active || !a->row_look ||
        !a->row_blob || !a->row_bits || !a->spans || !a->row_spans || !a->block_awake || !a->block_learnt ||
        !a->row_learnt) {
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
    zv_free(a->row_look);
    zv_free(a->row_blob);
    zv_free(a->row_bits);
    zv_free(a->spans);
    zv_free(a->row_spans);
    zv_free(a->block_awake);
    zv_free(a->block_learnt);
    zv_free(a->row_learnt);
    zv_free(a->row_first);
    zv_free(a->runs);
    zv_free(a);
}

void kx_absorber_reset(kx_absorber* a) {
    if (!a) return;
    const size_t n = static_cast<size_t>(a->width) * static_cast<size_t>(a->height);
    std::memset(a->still, 0, n * sizeof(uint16_t));
    std::memset(a->flags, kRest, n);  // long clear: at rest
    std::memset(a->active, 0, n);
    a->ripe_for = kEveryCountZero;
    std::memset(a->row_busy, 0, static_cast<size_t>(a->height));
    std::memset(a->block_awake, 0, static_cast<size_t>(a->height) * a->blocks_per_row);
    std::memset(a->block_learnt, 0, static_cast<size_t>(a->height) * a->blocks_per_row);
    std::memset(a->row_learnt, 0, static_cast<size_t>(a->height));
    a->frames = 0;
}

int32_t kx_absorber_apply(kx_absorber* a, const kx_absorber_frame* in) {
    if (!a || !in || !in->frame || !in->raw || !in->mask || !in->exclusion || in->absorb < 0) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (in->absorb == 0 && !in->ghosts) return 0;
    if (a->frames++ % kCheckEvery != 0) {
        keep_learnt(a, in);
        return 0;
    }
    const kx_quality_kernels* k = kx_quality_kernels_get();
    const uint32_t absorb = static_cast<uint32_t>(in->absorb);
    // A count saturates at 65535: a longer absorption time ripens no pixel.
    const uint16_t ripe_at = absorb > 0xffff ? 0 : static_cast<uint16_t>(absorb);
    // The ripe bits were written by the checks for the absorb of their time
    // (cut at 65535, as the check counts): after a change of it they are
    // written again from the counts, unless every count is 0 (they are clear
    // then, as for any absorb from 1 on).
    const int32_t counted = absorb > 0xffff ? 0xffff : static_cast<int32_t>(absorb);
    if (a->ripe_for != counted) {
        if (a->ripe_for != kEveryCountZero || counted == 0) rewrite_ripe(a, static_cast<uint16_t>(counted));
        a->ripe_for = counted;
    }
    if (!label(k, a, in, ripe_at)) {
        LOGGER_ERROR("Labelling the blobs failed");
        return -1;
    }
    const int32_t w = a->width, h = a->height;
    const bool ghosts = in->ghosts && in->background;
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
        if (!a->row_look[y]) continue;
        const size_t at = static_cast<size_t>(y) * w;
        // Each pixel's blob decisions, from the runs of the row (which lie
        // in its spans: only the spans' pixels are read).
        uint8_t* blob = a->row_blob;
        for (int32_t i = a->row_spans[y]; i < a->row_spans[y + 1]; i += 2)
            std::memset(blob + a->spans[i], 0, static_cast<size_t>(a->spans[i + 1] - a->spans[i]));
        for (int32_t r = a->row_first[y]; r < a->row_first[y + 1]; ++r)
            std::memset(blob + a->runs[r].x0, kInBlob | a->runs[root(a->runs, r)].learn,
                        static_cast<size_t>(a->runs[r].x1 - a->runs[r].x0));
        const kx_quality_absorb_row row = {in->frame + y * in->frame_stride,
                                           in->raw + y * in->raw_stride,
                                           in->mask + y * in->mask_stride,
                                           in->exclusion + y * in->exclusion_stride,
                                           in->background ? in->background + y * in->background_stride : nullptr,
                                           a->active + at,
                                           blob,
                                           a->held + at,
                                           a->flags + at,
                                           a->still + at,
                                           w,
                                           absorb,
                                           0};
        uint8_t busy = 0;
        uint8_t* awake = a->block_awake + static_cast<size_t>(y) * a->blocks_per_row;
        uint8_t* learnt_blocks = a->block_learnt + static_cast<size_t>(y) * a->blocks_per_row;
        std::memset(learnt_blocks, 0, static_cast<size_t>(a->blocks_per_row));
        uint8_t row_learnt = 0;
        for (int32_t i = a->row_spans[y]; i < a->row_spans[y + 1]; i += 2) {
            uint8_t span_busy = 0;
            learnt_now += update_row(k, row, a->spans[i], a->spans[i + 1], span_busy);
            busy |= span_busy;
            // update_row left in the blob row each pixel's rest and learning:
            // each block of the span knows whether it is at rest now and
            // whether it holds learnt pixels.
            for (int32_t x0 = a->spans[i]; x0 < a->spans[i + 1]; x0 += kBlock) {
                const int32_t n = std::min(kBlock, a->spans[i + 1] - x0);
                const uint8_t bits = block_bits(blob, x0, n);
                awake[x0 / kBlock] = bits & 1;
                learnt_blocks[x0 / kBlock] = (bits >> 1) & 1;
                row_learnt |= learnt_blocks[x0 / kBlock];
            }
        }
        a->row_busy[y] = busy;
        a->row_learnt[y] = row_learnt;
    }
    return learnt_now;
}

int32_t kx_absorber_get_still(const kx_absorber* a, int32_t x, int32_t y) {
    if (!a || x < 0 || y < 0 || x >= a->width || y >= a->height) return 0;
    return a->still[static_cast<size_t>(y) * a->width + x];
}
