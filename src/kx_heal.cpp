// Ghosts learnt from their outline inward (see kx_heal.h): the clear runs of
// the rows with foreground joined to the border, each pixel's matches from
// the masks as they came, then the healed pixels cleared and learnt.
#include "kx_heal.h"

#include <korvix/logger.h>
#include <korvix/zv_system.h>

#include <cstdint>
#include <cstring>

namespace {

constexpr uint8_t kCount = 0x3f;       // frames in a row on the outline matching
constexpr uint8_t kHealedNow = 0x40;   // healed in this frame
constexpr uint8_t kHealedLast = 0x80;  // healed in the last frame: open for its neighbours
static_assert(kCount == KX_HEAL_MAX_FRAMES, "the count holds every run of frames asked for");

// The slots of the open and reference rows: three rows around the current
// one, and a closed row standing for the rows beyond the image.
constexpr int kSlots = 4, kClosed = 3;

// The values of one clear run.
constexpr int kX0 = 0, kX1 = 1, kParent = 2, kOutside = 3, kRun = 4;

size_t padded(const kx_heal* heal) { return static_cast<size_t>(heal->width) + 2; }

int32_t magnitude(int32_t v) { return v < 0 ? -v : v; }

int32_t run_root(int32_t* runs, int32_t r) {
    while (runs[kRun * r + kParent] != r) {
        const int32_t up = runs[kRun * runs[kRun * r + kParent] + kParent];  // path halving
        runs[kRun * r + kParent] = up;
        r = up;
    }
    return r;
}

bool push_run(kx_heal* heal, int32_t x0, int32_t x1, bool outside) {
    if (heal->run_count == heal->run_capacity) {
        const size_t capacity = heal->run_capacity ? 2 * heal->run_capacity : 1024;
        int32_t* runs = static_cast<int32_t*>(zv_malloc(capacity * kRun * sizeof(int32_t)));
        if (!runs) {
            LOGGER_ERROR("Failed to allocate the clear runs of the healer");
            return false;
        }
        if (heal->run_count) std::memcpy(runs, heal->runs, heal->run_count * kRun * sizeof(int32_t));
        zv_free(heal->runs);
        heal->runs = runs;
        heal->run_capacity = capacity;
    }
    int32_t* r = heal->runs + kRun * heal->run_count;
    r[kX0] = x0;
    r[kX1] = x1;
    r[kParent] = static_cast<int32_t>(heal->run_count);
    r[kOutside] = outside ? 1 : 0;
    ++heal->run_count;
    return true;
}

// The first x from `from` on where the mask row m is set (set: true) or
// clear (set: false), or w; eight pixels at a time over stretches alike.
int32_t skip(const uint8_t* m, int32_t from, int32_t w, bool set) {
    int32_t x = from;
    for (; x + 8 <= w; x += 8) {
        uint64_t word;
        std::memcpy(&word, m + x, 8);
        if (set ? word != 0 : word != ~0ull) break;
    }
    while (x < w && (m[x] != 0) != set) ++x;
    return x;
}

bool row_has(const kx_heal_frame* in, int32_t y) { return !in->mask_rows || in->mask_rows[y]; }

// The clear runs of the rows holding foreground, each joined (4-connected,
// as clear pixels around 8-connected blobs are) to those of the row above;
// a run on the image's border or next to a row without foreground is
// outside. False when the runs cannot grow.
bool find_outside(kx_heal* heal, const kx_heal_frame* in) {
    const int32_t w = heal->width, h = heal->height;
    heal->run_count = 0;
    size_t above_begin = 0, above_end = 0;
    for (int32_t y = 0; y < h; ++y) {
        heal->row_runs[y] = static_cast<int32_t>(heal->run_count);
        if (!row_has(in, y)) {
            above_begin = above_end = heal->run_count;
            continue;
        }
        const uint8_t* m = in->mask + y * in->mask_stride;
        const bool edge = y == 0 || y + 1 == h || !row_has(in, y - 1) || !row_has(in, y + 1);
        const size_t begin = heal->run_count;
        size_t joined = above_begin;
        for (int32_t x = skip(m, 0, w, false); x < w; x = skip(m, x, w, false)) {
            const int32_t x1 = skip(m, x, w, true);
            if (!push_run(heal, x, x1, edge || x == 0 || x1 == w)) return false;
            const int32_t self = static_cast<int32_t>(heal->run_count - 1);
            // Runs above overlapping [x, x1).
            while (joined < above_end && heal->runs[kRun * joined + kX1] <= x) ++joined;
            for (size_t a = joined; a < above_end && heal->runs[kRun * a + kX0] < x1; ++a) {
                const int32_t ra = run_root(heal->runs, static_cast<int32_t>(a)), rb = run_root(heal->runs, self);
                if (ra == rb) continue;
                const int32_t keep = ra < rb ? ra : rb, gone = ra < rb ? rb : ra;
                heal->runs[kRun * gone + kParent] = keep;
                heal->runs[kRun * keep + kOutside] |= heal->runs[kRun * gone + kOutside];
            }
            x = x1;
        }
        above_begin = begin;
        above_end = heal->run_count;
    }
    heal->row_runs[h] = static_cast<int32_t>(heal->run_count);
    return true;
}

// The slot holding row y of the open and reference rows, filled when it
// holds another row: open where the pixel was healed in the last frame, or
// is clear outside every blob; the reference is the background estimate, or
// at a pixel healed in the last frame the reference it carries.
int slot_of(kx_heal* heal, const kx_heal_frame* in, int32_t y) {
    if (y < 0 || y >= heal->height) return kClosed;
    const int slot = y % 3;
    if (heal->open_row[slot] == y) return slot;
    heal->open_row[slot] = y;
    const size_t p = padded(heal), w = static_cast<size_t>(heal->width);
    uint8_t* __restrict open = heal->open + slot * p + 1;
    uint8_t* __restrict reference = heal->reference + slot * p + 1;
    std::memcpy(reference, in->background + y * in->background_stride, w);
    if (!row_has(in, y)) {
        // A row without foreground is clear, and its pixels hold no healing.
        std::memset(open, 1, w);
        return slot;
    }
    if (heal->row_state[y]) {
        const uint8_t* __restrict m = in->mask + y * in->mask_stride;
        const uint8_t* __restrict s = heal->state + y * w;
        const uint8_t* __restrict c = heal->carried + y * w;
        for (size_t x = 0; x < w; ++x) {
            const bool healed = (s[x] & kHealedLast) != 0;
            open[x] = healed ? 1 : 0;
            reference[x] = m[x] && healed ? c[x] : reference[x];
        }
    } else {
        // No pixel of the row was healed in the last frame.
        std::memset(open, 0, w);
    }
    for (int32_t r = heal->row_runs[y]; r < heal->row_runs[y + 1]; ++r)
        if (heal->runs[kRun * run_root(heal->runs, r) + kOutside])
            std::memset(open + heal->runs[kRun * r + kX0], 1,
                        static_cast<size_t>(heal->runs[kRun * r + kX1] - heal->runs[kRun * r + kX0]));
    return slot;
}

// Pass one over row y: each pixel's matching frames and whether it heals now.
void judge_row(kx_heal* heal, const kx_heal_frame* in, int32_t y) {
    const size_t p = padded(heal), w = static_cast<size_t>(heal->width);
    const int slots[3] = {slot_of(heal, in, y - 1), slot_of(heal, in, y), slot_of(heal, in, y + 1)};
    const uint8_t* o[3];
    const uint8_t* r[3];
    for (int i = 0; i < 3; ++i) {
        o[i] = heal->open + slots[i] * p;
        r[i] = heal->reference + slots[i] * p;
    }
    const uint8_t* __restrict m = in->mask + y * in->mask_stride;
    const uint8_t* __restrict f = in->frame + y * in->frame_stride;
    const uint8_t* __restrict t = in->threshold ? in->threshold + y * in->threshold_stride : nullptr;
    uint8_t* __restrict s = heal->state + y * w;
    uint8_t* __restrict c = heal->carried + y * w;
    // Whether each pixel has an open neighbour, for the whole row at once:
    // the pixels of the final mask without one (most of a blob) and the
    // clear pixels match nothing.
    uint8_t* __restrict near = heal->near;
    for (size_t x = 0; x < w; ++x) {
        near[x] = static_cast<uint8_t>((o[0][x] | o[0][x + 1] | o[0][x + 2] | o[1][x] | o[1][x + 2] | o[2][x] |
                                        o[2][x + 1] | o[2][x + 2]) &
                                       (m[x] != 0));
        s[x] = near[x] ? s[x] : static_cast<uint8_t>(s[x] & kHealedLast);
    }
    for (size_t x = 0; x < w; ++x) {
        if (!near[x]) continue;
        // The open neighbours (x + dx of the padded rows, dx 0..2 for x - 1
        // .. x + 1) whose reference lies within the limit of this pixel's
        // frame value; the closest one's reference.
        const int32_t value = f[x], limit = (t ? t[x] : in->threshold_fixed) * 3 / 4;
        int32_t matches = 0, best = 256, best_reference = value;
        for (int i = 0; i < 3; ++i)
            for (size_t dx = 0; dx < 3; ++dx) {
                if (i == 1 && dx == 1) continue;
                const int32_t d = magnitude(value - r[i][x + dx]);
                const bool match = o[i][x + dx] && d <= limit;
                matches += match;
                if (match && d < best) {
                    best = d;
                    best_reference = r[i][x + dx];
                }
            }
        if (s[x] & kHealedLast) {
            // Healed: it stays so while the frame shows the background it was matched with.
            if (magnitude(value - c[x]) > limit) matches = 0;
        } else {
            c[x] = static_cast<uint8_t>(best_reference);
        }
        int32_t count = s[x] & kCount;
        count = matches >= KX_HEAL_NEIGHBOURS ? (count < kCount ? count + 1 : kCount) : 0;
        s[x] = static_cast<uint8_t>((s[x] & kHealedLast) | count | (count >= in->frames ? kHealedNow : 0));
    }
}

// Pass two over row y: healed pixels cleared from the masks and learnt,
// this frame's healing becoming the last frame's. Returns the pixels healed.
int32_t finish_row(kx_heal* heal, const kx_heal_frame* in, int32_t y) {
    const size_t w = static_cast<size_t>(heal->width);
    uint8_t* __restrict s = heal->state + y * w;
    if (!row_has(in, y)) {
        // A row clear of foreground: nothing matches, nothing is healed.
        std::memset(s, 0, w);
        heal->row_state[y] = 0;
        return 0;
    }
    uint8_t* __restrict m = in->mask + y * in->mask_stride;
    uint8_t* __restrict e = in->exclusion + y * in->exclusion_stride;
    uint8_t* __restrict b = in->background + y * in->background_stride;
    const uint8_t* __restrict f = in->frame + y * in->frame_stride;
    int32_t healed = 0;
    uint8_t any = 0;
    // Without branches, so that the row goes through in vectors.
    for (size_t x = 0; x < w; ++x) {
        const uint8_t now = s[x] & kHealedNow;
        const uint8_t keep = now ? 0 : 0xff;
        m[x] &= keep;
        e[x] &= keep;
        b[x] = now ? f[x] : b[x];
        healed += now >> 6;
        s[x] = static_cast<uint8_t>((s[x] & kCount) | (now << 1));
        any |= s[x];
    }
    heal->row_state[y] = any ? 1 : 0;
    return healed;
}

}  // namespace

kx_heal* kx_heal_create(int32_t width, int32_t height) {
    if (width <= 0 || height <= 0) {
        LOGGER_ERROR("Invalid params");
        return nullptr;
    }
    kx_heal* heal = static_cast<kx_heal*>(zv_calloc(1, sizeof(kx_heal)));
    if (!heal) {
        LOGGER_ERROR("Failed to allocate the healer");
        return nullptr;
    }
    heal->width = width;
    heal->height = height;
    const size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
    heal->state = static_cast<uint8_t*>(zv_calloc(n, 1));
    heal->carried = static_cast<uint8_t*>(zv_calloc(n, 1));
    heal->row_state = static_cast<uint8_t*>(zv_calloc(static_cast<size_t>(height), 1));
    // Every slot's end columns, and the whole closed slot, stay 0 (closed).
    heal->open = static_cast<uint8_t*>(zv_calloc(kSlots * padded(heal), 1));
    heal->reference = static_cast<uint8_t*>(zv_calloc(kSlots * padded(heal), 1));
    heal->open_row = static_cast<int32_t*>(zv_calloc(kSlots, sizeof(int32_t)));
    heal->near = static_cast<uint8_t*>(zv_calloc(static_cast<size_t>(width), 1));
    heal->row_runs = static_cast<int32_t*>(zv_calloc(static_cast<size_t>(height) + 1, sizeof(int32_t)));
    if (!heal->state || !heal->carried || !heal->row_state || !heal->open || !heal->reference || !heal->open_row ||
        !heal->row_runs || !heal->near) {
        LOGGER_ERROR("Failed to allocate the healer's planes");
        kx_heal_delete(heal);
        return nullptr;
    }
    kx_heal_reset(heal);
    return heal;
}

void kx_heal_delete(kx_heal* heal) {
    if (!heal) return;
    zv_free(heal->state);
    zv_free(heal->carried);
    zv_free(heal->row_state);
    zv_free(heal->open);
    zv_free(heal->reference);
    zv_free(heal->open_row);
    zv_free(heal->near);
    zv_free(heal->runs);
    zv_free(heal->row_runs);
    zv_free(heal);
}

void kx_heal_reset(kx_heal* heal) {
    if (!heal) return;
    std::memset(heal->state, 0, static_cast<size_t>(heal->width) * static_cast<size_t>(heal->height));
    std::memset(heal->row_state, 0, static_cast<size_t>(heal->height));
}

int32_t kx_heal_apply(kx_heal* heal, const kx_heal_frame* in) {
    if (!heal || !in || !in->frame || !in->mask || !in->exclusion || !in->background || in->frames < 1 ||
        in->frames > KX_HEAL_MAX_FRAMES || in->threshold_fixed < 0) {
        LOGGER_ERROR("Invalid params");
        return -1;
    }
    if (!find_outside(heal, in)) {
        LOGGER_ERROR("Finding the blobs' outsides failed");
        return -1;
    }
    // The open and reference rows are of this frame's masks.
    for (int i = 0; i < kClosed; ++i) heal->open_row[i] = -1;
    const int32_t h = heal->height;
    for (int32_t y = 0; y < h; ++y)
        if (row_has(in, y)) judge_row(heal, in, y);
    int32_t healed = 0;
    for (int32_t y = 0; y < h; ++y)
        if (row_has(in, y) || heal->row_state[y]) healed += finish_row(heal, in, y);
    return healed;
}
