// Every vector path of the quality kernels against the reference table, bit
// for bit, on random rows of odd widths, with guard bytes around each
// operand to catch reads and writes outside it (operands end exactly at
// their last pixel, so a sanitizer build also catches reads past the end).
#include <gtest/gtest.h>

#include <korvix/zv_image.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/quality.h"

namespace {

constexpr uint8_t kGuard = 0xA7;
constexpr int kLead = 64;

// One operand row of n elements of T after a lead-in of guard bytes.
template <typename T>
struct Row {
    std::vector<uint8_t> bytes;
    int n = 0;
    Row() = default;
    explicit Row(int count) : bytes(kLead + count * sizeof(T) + kLead, kGuard), n(count) {}
    T* data() { return reinterpret_cast<T*>(bytes.data() + kLead); }
    const T* data() const { return reinterpret_cast<const T*>(bytes.data() + kLead); }
    T& operator[](int i) { return data()[i]; }
    bool guards_intact() const {
        for (int i = 0; i < kLead; ++i)
            if (bytes[i] != kGuard || bytes[bytes.size() - 1 - i] != kGuard) return false;
        return true;
    }
    bool operator==(const Row& o) const { return bytes == o.bytes; }
};
using Bytes = Row<uint8_t>;
using Words = Row<uint16_t>;

// Random bytes of a kind: any value, a mask (0, 255 or another nonzero
// value), state bits 0..15.
enum class Fill { Any, Mask, State };

Bytes random_bytes(int n, std::mt19937& rng, Fill fill) {
    Bytes r(n);
    for (int i = 0; i < n; ++i) {
        const uint32_t v = rng();
        switch (fill) {
            case Fill::Any: r[i] = static_cast<uint8_t>(v); break;
            case Fill::Mask: r[i] = (v & 3) == 0 ? 0 : (v & 3) == 1 ? 255 : (v & 4) ? 0 : static_cast<uint8_t>(v >> 8 | 1); break;
            case Fill::State: r[i] = static_cast<uint8_t>(v & 15); break;
        }
    }
    return r;
}

// A frame row near background x ratio (ratios about the shadow test's and
// the gain measurement's limits), with some far-off pixels.
Bytes near(const Bytes& background, std::mt19937& rng, double ratio) {
    Bytes r(background.n);
    std::uniform_int_distribution<int> noise(-3, 3);
    for (int i = 0; i < background.n; ++i) {
        int v = static_cast<int>(background.data()[i] * ratio) + noise(rng);
        if (rng() % 10 == 0) v = static_cast<int>(rng() % 256);
        r[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
    }
    return r;
}

Bytes textured(int n, std::mt19937& rng) {
    Bytes r(n);
    for (int i = 0; i < n; ++i) r[i] = static_cast<uint8_t>(60 + (i * 37 % 90) + rng() % 40);
    return r;
}

// Runs call on the reference and on table k with the same operands
// (prepared fresh for each by make), and compares everything they hold.
template <typename Operands>
void compare(const kx_quality_kernels* k, const std::function<Operands()>& make,
             const std::function<uint64_t(const kx_quality_kernels*, Operands&)>& call, const std::string& what) {
    Operands expected = make(), got = make();
    const uint64_t want = call(&kx_quality_kernels_c, expected);
    const uint64_t have = call(k, got);
    EXPECT_EQ(have, want) << what;
    EXPECT_TRUE(got == expected) << what;
    EXPECT_TRUE(got.guards_intact()) << what;
}

// Widths: 1 to 3, around every vector length, and odd ones.
const int kWidths[] = {1, 2, 3, 5, 7, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 257, 769};

std::vector<const kx_quality_kernels*> vector_tables() {
    std::vector<const kx_quality_kernels*> tables;
    for (int path : {ZV_PATH_SSE2, ZV_PATH_AVX2})
        if (const kx_quality_kernels* k = kx_quality_kernels_for_path(path)) tables.push_back(k);
    return tables;
}

// ---- operand sets -------------------------------------------------------------

struct Three {
    Bytes a, b, c;
    bool operator==(const Three& o) const { return a == o.a && b == o.b && c == o.c; }
    bool guards_intact() const { return a.guards_intact() && b.guards_intact() && c.guards_intact(); }
};

struct Vote {
    Bytes padded, out_a, out_b;
    int rows = 1, share_a = 0, share_b = 0;
    bool with_b = false;
    bool operator==(const Vote& o) const { return out_a == o.out_a && out_b == o.out_b && padded == o.padded; }
    bool guards_intact() const { return padded.guards_intact() && out_a.guards_intact() && out_b.guards_intact(); }
};

struct Levels {
    Words level;
    Bytes raw, state, index, scratch;
    kx_quality_blink_row row{};
    bool operator==(const Levels& o) const {
        return level == o.level && state == o.state && index == o.index && raw == o.raw;
    }
    bool guards_intact() const {
        return level.guards_intact() && raw.guards_intact() && state.guards_intact() && index.guards_intact() &&
               scratch.guards_intact();
    }
};

struct Finish {
    Bytes mask, vote, shadowless, majority, exclusion, frame, background, state;
    bool clean = false, with_frame = false, with_state = false;
    bool operator==(const Finish& o) const {
        return mask == o.mask && exclusion == o.exclusion && background == o.background && state == o.state;
    }
    bool guards_intact() const {
        for (const Bytes* b : {&mask, &vote, &shadowless, &majority, &exclusion, &frame, &background, &state})
            if (!b->guards_intact()) return false;
        return true;
    }
};

struct Shadow {
    Bytes frame[3], background[3], candidates, raw;
    bool above = true, below = true;
    bool operator==(const Shadow& o) const { return raw == o.raw; }
    bool guards_intact() const {
        for (int i = 0; i < 3; ++i)
            if (!frame[i].guards_intact() || !background[i].guards_intact()) return false;
        return candidates.guards_intact() && raw.guards_intact();
    }
};

struct Noise {
    Bytes noise, frame, previous, clear, mask;
    bool operator==(const Noise& o) const { return noise == o.noise; }
    bool guards_intact() const {
        for (const Bytes* b : {&noise, &frame, &previous, &clear, &mask})
            if (!b->guards_intact()) return false;
        return true;
    }
};

struct Absorb {
    Bytes frame, raw, mask, exclusion, background, active, blob, held, flags;
    Words still;
    uint8_t busy = 0;
    bool operator==(const Absorb& o) const {
        return mask == o.mask && exclusion == o.exclusion && background == o.background && active == o.active &&
               blob == o.blob && held == o.held && flags == o.flags && still == o.still && busy == o.busy;
    }
    bool guards_intact() const {
        for (const Bytes* b : {&frame, &raw, &mask, &exclusion, &background, &active, &blob, &held, &flags})
            if (!b->guards_intact()) return false;
        return still.guards_intact();
    }
};

struct Gain {
    Bytes frame, background, excluded, noise;
    Row<int32_t> bins;
    bool with_noise = true;
    bool operator==(const Gain& o) const { return bins == o.bins; }
    bool guards_intact() const {
        for (const Bytes* b : {&frame, &background, &excluded, &noise})
            if (!b->guards_intact()) return false;
        return bins.guards_intact();
    }
};

class QualityKernels : public testing::Test {
protected:
    void SetUp() override {
        if (vector_tables().empty()) GTEST_SKIP() << "no vector path on this build or CPU";
    }
    std::mt19937 rng{20240611};
};

TEST_F(QualityKernels, ColumnCounts) {
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (int op = 0; op < 3; ++op) {
                const std::string what = std::string(k->name) + " op " + std::to_string(op) + " n " + std::to_string(n);
                const unsigned seed = rng();
                compare<Three>(
                    k,
                    [&] {
                        std::mt19937 r(seed);
                        return Three{random_bytes(n, r, Fill::Any), random_bytes(n, r, Fill::Mask),
                                     random_bytes(n, r, Fill::Mask)};
                    },
                    [op, n](const kx_quality_kernels* t, Three& o) {
                        if (op == 0) t->column_add(o.a.data(), o.b.data(), n);
                        if (op == 1) t->column_sub(o.a.data(), o.b.data(), n);
                        if (op == 2) t->column_add_sub(o.a.data(), o.b.data(), o.c.data(), n);
                        return uint64_t(0);
                    },
                    what);
            }
}

TEST_F(QualityKernels, Votes) {
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (int radius : {1, 2})
                for (int share : {0, 77, 128, 200, 256})
                    for (int rows = 1; rows <= 2 * radius + 1; ++rows) {
                        const std::string what = std::string(k->name) + " R " + std::to_string(radius) + " n " +
                                                 std::to_string(n) + " share " + std::to_string(share) + " rows " +
                                                 std::to_string(rows);
                        const unsigned seed = rng();
                        const bool with_b = seed & 1;
                        compare<Vote>(
                            k,
                            [&] {
                                std::mt19937 r(seed);
                                Vote v;
                                // Column counts of at most rows each, radius zeros on each side.
                                v.padded = Bytes(n + 2 * radius);
                                for (int i = 0; i < n + 2 * radius; ++i)
                                    v.padded[i] = i < radius || i >= n + radius ? 0 : static_cast<uint8_t>(r() % (rows + 1));
                                v.out_a = random_bytes(n, r, Fill::Any);
                                v.out_b = random_bytes(n, r, Fill::Any);
                                v.rows = rows;
                                v.share_a = share;
                                v.share_b = 128;
                                v.with_b = with_b;
                                return v;
                            },
                            [radius, n](const kx_quality_kernels* t, Vote& v) {
                                (radius == 1 ? t->vote3 : t->vote5)(v.padded.data(), n, v.rows, v.out_a.data(), v.share_a,
                                                                    v.with_b ? v.out_b.data() : nullptr, v.share_b);
                                return uint64_t(0);
                            },
                            what);
                    }
}

TEST_F(QualityKernels, IndexAndBlinkRows) {
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (int trial = 0; trial < 12; ++trial) {
                const std::string what = std::string(k->name) + " n " + std::to_string(n) + " trial " + std::to_string(trial);
                const unsigned seed = rng();
                auto make = [&] {
                    std::mt19937 r(seed);
                    Levels l;
                    l.level = Words(n);
                    // Levels of every size, with the extremes often.
                    for (int i = 0; i < n; ++i) {
                        const uint32_t v = r();
                        l.level[i] = static_cast<uint16_t>((v & 7) == 0 ? 0 : (v & 7) == 1 ? 65535 : v >> 8);
                    }
                    l.raw = random_bytes(n, r, Fill::Mask);
                    l.state = random_bytes(n, r, Fill::State);
                    l.index = random_bytes(n, r, Fill::Any);
                    l.scratch = random_bytes(n, r, Fill::Any);
                    l.row.width = n;
                    l.row.count = static_cast<int>(r() & 1);
                    l.row.rise_factor = static_cast<uint16_t>(1u << (16 - (1 + r() % 15)));
                    l.row.decay_factor = static_cast<uint16_t>(1u << (16 - (1 + r() % 15)));
                    l.row.base = static_cast<uint16_t>(r() % 256);
                    l.row.gain = static_cast<uint16_t>(r() % 4097);
                    return l;
                };
                compare<Levels>(
                    k, make,
                    [](const kx_quality_kernels* t, Levels& l) {
                        kx_quality_blink_row row = l.row;
                        row.raw = l.raw.data();
                        row.level = l.level.data();
                        row.state = l.state.data();
                        row.index = l.index.data();
                        row.scratch = l.scratch.data();
                        return static_cast<uint64_t>(t->blink_row(&row) != 0);
                    },
                    "blink_row " + what);
                compare<Levels>(
                    k, make,
                    [n](const kx_quality_kernels* t, Levels& l) {
                        t->index_row(l.level.data(), l.index.data(), n, l.row.base, l.row.gain);
                        return uint64_t(0);
                    },
                    "index_row " + what);
            }
}

TEST_F(QualityKernels, BrightnessRows) {
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (uint16_t gain : {64, 200, 255, 256, 257, 300, 511, 1024}) {
                const std::string what = std::string(k->name) + " n " + std::to_string(n) + " gain " + std::to_string(gain);
                const unsigned seed = rng();
                auto make = [&] {
                    std::mt19937 r(seed);
                    Three t;
                    t.b = textured(n, r);  // background
                    t.a = near(t.b, r, 256.0 / gain);  // frame
                    t.c = random_bytes(n, r, Fill::Mask);  // excluded, or output
                    return t;
                };
                compare<Three>(
                    k, make,
                    [n, gain](const kx_quality_kernels* t, Three& o) {
                        t->scale_row(o.a.data(), o.c.data(), n, gain);
                        return uint64_t(0);
                    },
                    "scale_row " + what);
            }
}

TEST_F(QualityKernels, NoiseTrackRows) {
    // Noise from calm (under the floor) to saturated, changes from none to
    // many times the noise, masks of every kind.
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (int spread : {0, 2, 12, 255}) {
                const std::string what = std::string(k->name) + " n " + std::to_string(n) + " spread " + std::to_string(spread);
                const unsigned seed = rng();
                auto make = [&] {
                    std::mt19937 r(seed);
                    Noise o;
                    o.noise = random_bytes(n, r, Fill::Any);
                    for (int i = 0; i < n; i += 3) o.noise[i] = static_cast<uint8_t>(r() % 40);
                    o.previous = textured(n, r);
                    o.frame = Bytes(n);
                    for (int i = 0; i < n; ++i) {
                        const int v = o.previous[i] + static_cast<int>(r() % (2 * spread + 1)) - spread;
                        o.frame[i] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
                    }
                    o.clear = random_bytes(n, r, Fill::Mask);
                    o.mask = random_bytes(n, r, Fill::Mask);
                    return o;
                };
                compare<Noise>(
                    k, make,
                    [n](const kx_quality_kernels* t, Noise& o) {
                        t->noise_track_row(o.noise.data(), o.frame.data(), o.previous.data(), o.clear.data(),
                                           o.mask.data(), n);
                        return uint64_t(0);
                    },
                    "noise_track_row " + what);
            }
    // The thresholds from the noise: multipliers and floors from none to
    // the largest, so that both cuts (the floor, 255) are reached.
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (uint16_t multiplier : {0, 7, 12, 40, 255})
                for (uint16_t floor : {0, 3, 40, 255}) {
                    const std::string what = std::string(k->name) + " n " + std::to_string(n) + " multiplier " +
                                             std::to_string(multiplier) + " floor " + std::to_string(floor);
                    const unsigned seed = rng();
                    compare<Three>(
                        k,
                        [&] {
                            std::mt19937 r(seed);
                            return Three{random_bytes(n, r, Fill::Any), Bytes(n), Bytes(n)};
                        },
                        [n, multiplier, floor](const kx_quality_kernels* t, Three& o) {
                            t->noise_threshold_row(o.b.data(), o.a.data(), n, multiplier, floor);
                            return uint64_t(0);
                        },
                        "noise_threshold_row " + what);
                }
}

TEST_F(QualityKernels, GainSamples) {
    // Frames near the background by ratios about the measurement's range
    // and its tolerance, at gains below, at and above 1, near black and
    // white too, with and without noise.
    static uint32_t reciprocal[256];
    for (uint32_t v = 1; v < 256; ++v) reciprocal[v] = (256u * 65536u + v / 2) / v;
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (uint32_t gain : {64u, 230u, 256u, 300u, 1024u})
                for (double ratio : {0.3, 0.9, 1.0, 1.2, 3.5}) {
                    const std::string what = std::string(k->name) + " n " + std::to_string(n) + " gain " +
                                             std::to_string(gain) + " ratio " + std::to_string(ratio);
                    const unsigned seed = rng();
                    const int samples = (n + 3) / 4;
                    auto make = [&] {
                        std::mt19937 r(seed);
                        Gain g;
                        g.background = random_bytes(n, r, Fill::Any);
                        for (int i = 0; i < n; i += 2) g.background[i] = static_cast<uint8_t>(r() % 12);
                        g.frame = near(g.background, r, ratio * 256.0 / gain);
                        g.excluded = random_bytes(n, r, Fill::Mask);
                        for (int i = 0; i < n; i += 3) g.excluded[i] = 0;
                        g.noise = random_bytes(n, r, Fill::Any);
                        g.bins = Row<int32_t>(samples);
                        g.with_noise = (seed & 1) != 0;
                        return g;
                    };
                    compare<Gain>(
                        k, make,
                        [n, gain](const kx_quality_kernels* t, Gain& g) {
                            const kx_quality_gain_row row = {g.frame.data(), g.background.data(), g.excluded.data(),
                                                             g.with_noise ? g.noise.data() : nullptr, reciprocal,
                                                             g.bins.data(), n, gain};
                            return uint64_t(t->gain_samples(&row));
                        },
                        "gain_samples " + what);
                }
}

TEST_F(QualityKernels, AbsorberRows) {
    // Planes in every state a check meets: counts from none to saturated,
    // clear checks from foreground to at rest, learnt or not, ghost checks,
    // blobs with every decision; absorption off, short, long and beyond a count.
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (uint32_t absorb : {0u, 1u, 6u, 250u, 70000u})
                for (bool with_background : {false, true}) {
                    const std::string what = std::string(k->name) + " n " + std::to_string(n) + " absorb " +
                                             std::to_string(absorb) + (with_background ? " background" : "");
                    const unsigned seed = rng();
                    auto make = [&] {
                        std::mt19937 r(seed);
                        Absorb o;
                        o.frame = textured(n, r);
                        o.raw = random_bytes(n, r, Fill::Mask);
                        o.mask = random_bytes(n, r, Fill::Mask);
                        o.exclusion = random_bytes(n, r, Fill::Mask);
                        o.background = random_bytes(n, r, Fill::Any);
                        o.held = near(o.frame, r, 1.0);
                        o.active = random_bytes(n, r, Fill::State);
                        o.blob = Bytes(n);
                        o.flags = Bytes(n);
                        o.still = Words(n);
                        const uint16_t counts[] = {0, 1, 2, 5, 248, 249, 250, 251, 65533, 65534, 65535};
                        for (int i = 0; i < n; ++i) {
                            o.blob[i] = r() % 3 == 0 ? 0 : static_cast<uint8_t>(KX_ABSORB_IN_BLOB | (r() & 7));
                            o.flags[i] = static_cast<uint8_t>(r() % (KX_ABSORB_REST + 1) | (r() & 3) << 3 | (r() & 7) << 5);
                            o.still[i] = r() % 2 ? counts[r() % (sizeof counts / sizeof counts[0])] : static_cast<uint16_t>(r());
                        }
                        return o;
                    };
                    compare<Absorb>(
                        k, make,
                        [n, absorb, with_background](const kx_quality_kernels* t, Absorb& o) {
                            kx_quality_absorb_row row = {o.frame.data(),   o.raw.data(),
                                                         o.mask.data(),    o.exclusion.data(),
                                                         with_background ? o.background.data() : nullptr,
                                                         o.active.data(),  o.blob.data(),
                                                         o.held.data(),    o.flags.data(),
                                                         o.still.data(),   n,
                                                         absorb,           0};
                            const int learnt = t->absorb_row(&row);
                            o.busy = row.busy;
                            return uint64_t(learnt);
                        },
                        "absorb_row " + what);
                }
    // Activity: rows inside the image and on its border, spans anywhere in
    // the row, with the noise plane and without.
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (int form = 0; form < 8; ++form) {
                const bool inner = form & 1, with_noise = form & 2, middle = form & 4;
                const unsigned seed = rng();
                // Spans from near the row's ends, or from its middle (as the absorber's spans of blocks).
                int x0 = n > 4 ? static_cast<int>(seed % 3) : 0, x1 = n > 4 ? n - static_cast<int>(seed / 3 % 3) : n;
                if (middle) {
                    x0 = static_cast<int>(seed % static_cast<unsigned>(n));
                    x1 = x0 + static_cast<int>(seed / 7 % static_cast<unsigned>(n - x0 + 1));
                }
                const std::string what = std::string(k->name) + " n " + std::to_string(n) + " form " + std::to_string(form) +
                                         " span " + std::to_string(x0) + ".." + std::to_string(x1);
                auto make = [&] {
                    std::mt19937 r(seed);
                    Shadow o;  // frame rows, and held (background[1]), noise (background[0]) and the output (raw)
                    for (int i = 0; i < 3; ++i) o.frame[i] = textured(n, r);
                    o.background[1] = near(o.frame[1], r, 1.0);
                    o.background[0] = random_bytes(n, r, Fill::Any);
                    o.background[2] = Bytes(n);
                    o.candidates = Bytes(n);
                    o.raw = random_bytes(n, r, Fill::State);
                    return o;
                };
                compare<Shadow>(
                    k, make,
                    [=](const kx_quality_kernels* t, Shadow& o) {
                        const kx_quality_active_row row = {
                            {inner ? o.frame[0].data() : nullptr, o.frame[1].data(), inner ? o.frame[2].data() : nullptr},
                            o.background[1].data(),
                            with_noise ? o.background[0].data() : nullptr,
                            o.raw.data(),
                            x0,
                            x1,
                            n};
                        t->absorb_active(&row);
                        return uint64_t(0);
                    },
                    "absorb_active " + what);
            }
}

TEST_F(QualityKernels, CountRowsAndShadowCandidates) {
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (int trial = 0; trial < 6; ++trial) {
                const std::string what = std::string(k->name) + " n " + std::to_string(n) + " trial " + std::to_string(trial);
                const unsigned seed = rng();
                auto make = [&] {
                    std::mt19937 r(seed);
                    Three t;
                    t.a = random_bytes(n, r, Fill::Mask);
                    t.b = textured(n, r);
                    t.c = random_bytes(n, r, Fill::Any);
                    return t;
                };
                for (bool copy : {false, true})
                    compare<Three>(
                        k, make,
                        [n, copy](const kx_quality_kernels* t, Three& o) {
                            return static_cast<uint64_t>(t->count_row(o.a.data(), copy ? o.c.data() : nullptr, n));
                        },
                        "count_row " + what);
                // Frames darker than the background by ratios about 140/256 and 240/256.
                for (double ratio : {0.5, 0.547, 0.7, 0.9375, 0.95}) {
                    const unsigned frame_seed = rng();
                    compare<Three>(
                        k,
                        [&] {
                            Three t = make();
                            std::mt19937 r(frame_seed);
                            Bytes frame = near(t.b, r, ratio);
                            std::memcpy(t.c.data(), frame.data(), static_cast<size_t>(n));
                            return t;
                        },
                        [n](const kx_quality_kernels* t, Three& o) {
                            Bytes out(n);
                            const int any = t->shadow_candidates(o.a.data(), o.c.data(), o.b.data(), out.data(), n);
                            std::memcpy(o.a.data(), out.data(), static_cast<size_t>(n));
                            // The flag that a candidate exists, beside the guards.
                            return uint64_t(out.guards_intact() ? 0 : 1) | uint64_t(any) << 1;
                        },
                        "shadow_candidates " + what);
                }
            }
}

struct MaskBits {
    Bytes row;
    Row<uint64_t> bits;
    bool operator==(const MaskBits& o) const { return bits == o.bits && row == o.row; }
    bool guards_intact() const { return row.guards_intact() && bits.guards_intact(); }
};

TEST_F(QualityKernels, RowBits) {
    // Masks of every kind of byte, and sparse ones whose 64-pixel words are
    // mostly clear; the words end exactly at the row's last one.
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (int sparse : {0, 1}) {
                const std::string what = std::string(k->name) + " n " + std::to_string(n) + " sparse " + std::to_string(sparse);
                const unsigned seed = rng();
                compare<MaskBits>(
                    k,
                    [&] {
                        std::mt19937 r(seed);
                        MaskBits m{random_bytes(n, r, Fill::Mask), Row<uint64_t>((n + 63) / 64)};
                        if (sparse)
                            for (int i = 0; i < n; ++i)
                                if (r() % 16) m.row[i] = 0;
                        return m;
                    },
                    [n](const kx_quality_kernels* t, MaskBits& o) {
                        t->row_bits(o.row.data(), n, o.bits.data());
                        return uint64_t(0);
                    },
                    "row_bits " + what);
            }
    // The reference itself: each bit is its byte's.
    for (int n : kWidths) {
        Bytes row = random_bytes(n, rng, Fill::Mask);
        std::vector<uint64_t> bits(static_cast<size_t>((n + 63) / 64), ~0ull);
        kx_quality_kernels_c.row_bits(row.data(), n, bits.data());
        for (int x = 0; x < (n + 63) / 64 * 64; ++x)
            ASSERT_EQ((bits[x / 64] >> (x % 64)) & 1, x < n && row[x] != 0 ? 1u : 0u) << "n " << n << " x " << x;
    }
}

TEST_F(QualityKernels, ShadowTests) {
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (int edges = 0; edges < 4; ++edges)
                for (double ratio : {0.6, 0.75, 0.9}) {
                    const std::string what = std::string(k->name) + " n " + std::to_string(n) + " edges " +
                                             std::to_string(edges) + " ratio " + std::to_string(ratio);
                    const unsigned seed = rng();
                    compare<Shadow>(
                        k,
                        [&] {
                            std::mt19937 r(seed);
                            Shadow s;
                            for (int i = 0; i < 3; ++i) {
                                s.background[i] = textured(n, r);
                                // Flat stretches too, where the texture is too weak to tell.
                                if (i == 1)
                                    for (int x = 0; x < n / 3; ++x) s.background[i][x] = 150;
                                s.frame[i] = near(s.background[i], r, ratio);
                            }
                            s.candidates = random_bytes(n, r, Fill::Mask);
                            s.raw = random_bytes(n, r, Fill::Mask);
                            s.above = !(edges & 1);
                            s.below = !(edges & 2);
                            return s;
                        },
                        [n](const kx_quality_kernels* t, Shadow& s) {
                            const kx_quality_shadow_row row = {
                                {s.above ? s.frame[0].data() : nullptr, s.frame[1].data(),
                                 s.below ? s.frame[2].data() : nullptr},
                                {s.above ? s.background[0].data() : nullptr, s.background[1].data(),
                                 s.below ? s.background[2].data() : nullptr},
                                s.candidates.data(),
                                s.raw.data(),
                                n};
                            t->shadow_test(&row);
                            return uint64_t(0);
                        },
                        what);
                }
}

TEST_F(QualityKernels, FinishAndStateRows) {
    for (const kx_quality_kernels* k : vector_tables())
        for (int n : kWidths)
            for (int form = 0; form < 8; ++form) {
                const std::string what = std::string(k->name) + " n " + std::to_string(n) + " form " + std::to_string(form);
                const unsigned seed = rng();
                auto make = [&] {
                    std::mt19937 r(seed);
                    Finish f;
                    f.mask = random_bytes(n, r, Fill::Mask);
                    f.vote = random_bytes(n, r, Fill::Mask);
                    f.shadowless = random_bytes(n, r, Fill::Mask);
                    f.majority = random_bytes(n, r, Fill::Mask);
                    f.exclusion = random_bytes(n, r, Fill::Any);
                    f.background = random_bytes(n, r, Fill::Any);
                    f.frame = near(f.background, r, 1.0 + static_cast<double>(r() % 5) / 20.0 - 0.1);
                    f.state = random_bytes(n, r, Fill::State);
                    f.clean = form & 1;
                    f.with_frame = form & 2;
                    f.with_state = form & 4;
                    return f;
                };
                compare<Finish>(
                    k, make,
                    [n](const kx_quality_kernels* t, Finish& f) {
                        const kx_quality_finish_row row = {f.mask.data(),
                                                           f.vote.data(),
                                                           f.shadowless.data(),
                                                           f.clean ? f.majority.data() : nullptr,
                                                           f.exclusion.data(),
                                                           f.with_frame ? f.frame.data() : nullptr,
                                                           f.with_frame ? f.background.data() : nullptr,
                                                           f.with_state ? f.state.data() : nullptr,
                                                           n};
                        return static_cast<uint64_t>(t->finish_row(&row) != 0);
                    },
                    "finish_row " + what);
                compare<Finish>(
                    k, make,
                    [n](const kx_quality_kernels* t, Finish& f) {
                        t->state_row(f.mask.data(), f.state.data(), n);
                        return uint64_t(0);
                    },
                    "state_row " + what);
                compare<Finish>(
                    k, make,
                    [n](const kx_quality_kernels* t, Finish& f) {
                        t->clear_row(f.with_frame ? f.frame.data() : nullptr, f.background.data(),
                                     f.with_state ? f.state.data() : nullptr, n);
                        return uint64_t(0);
                    },
                    "clear_row " + what);
            }
}

// Each path's table names its path, every entry is filled, and the table
// in use follows zv_kernels_set_path.
TEST(QualityKernelTables, CompleteAndFollowTheKernelPath) {
    for (int path : {ZV_PATH_C, ZV_PATH_SSE2, ZV_PATH_AVX2}) {
        const kx_quality_kernels* k = kx_quality_kernels_for_path(path);
        if (!k) continue;
        EXPECT_EQ(k->path, path);
        const void* const entries[] = {
            reinterpret_cast<const void*>(k->column_add),  reinterpret_cast<const void*>(k->column_sub),
            reinterpret_cast<const void*>(k->column_add_sub), reinterpret_cast<const void*>(k->vote3),
            reinterpret_cast<const void*>(k->vote5),       reinterpret_cast<const void*>(k->index_row),
            reinterpret_cast<const void*>(k->blink_row),   reinterpret_cast<const void*>(k->scale_row),
            reinterpret_cast<const void*>(k->count_row),
            reinterpret_cast<const void*>(k->shadow_candidates), reinterpret_cast<const void*>(k->shadow_test),
            reinterpret_cast<const void*>(k->finish_row),  reinterpret_cast<const void*>(k->clear_row),
            reinterpret_cast<const void*>(k->state_row),   reinterpret_cast<const void*>(k->noise_track_row),
            reinterpret_cast<const void*>(k->absorb_active), reinterpret_cast<const void*>(k->absorb_row),
            reinterpret_cast<const void*>(k->gain_samples), reinterpret_cast<const void*>(k->noise_threshold_row),
            reinterpret_cast<const void*>(k->row_bits)};
        for (const void* e : entries) EXPECT_NE(e, nullptr) << k->name;
        ASSERT_EQ(zv_kernels_set_path(path), 0);
        EXPECT_EQ(kx_quality_kernels_get(), k);
    }
    ASSERT_EQ(zv_kernels_set_path(ZV_PATH_AUTO), 0);
    EXPECT_EQ(kx_quality_kernels_get()->path, zv_kernels_get_path());
}

}  // namespace
