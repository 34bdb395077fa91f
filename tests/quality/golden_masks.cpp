// Whole-sequence hashes of the quality stage's final masks and exclusions on
// generated clips (odd sizes and 1xN, light drift, a cast shadow, a sudden
// light switch, movers, a camera move) for a table of option sets and ways
// of driving it. Any change of a single pixel of any mask changes a hash, so
// a rework of the stage that keeps these hashes keeps its masks bit for bit.
//
// KX_GOLDEN_PRINT=1 prints the table of hashes instead of checking it.
#include <korvix/korvix.h>

#include "kx_quality.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using kxtest::Image;

// ---- generated clips --------------------------------------------------------

enum Feature : unsigned {
    kDrift = 1,     // the light falls slowly from frame 24 on
    kShadow = 2,    // a cast shadow crosses from frame 28 to 50
    kSwitch = 4,    // the light drops to 60 % at frame 56
    kMovers = 8,    // a bright block and a dark bar move through
    kCameraMove = 16,  // the view shifts by (2, 1) before frame 44
    kGhost = 32,    // an object in view at the start leaves at frame 18
};

struct Clip {
    const char* name;
    int width, height;
    unsigned features;
    int frames;
};

const Clip kClips[] = {
    {"64x48 all", 64, 48, kDrift | kShadow | kSwitch | kMovers | kCameraMove | kGhost, 72},
    {"37x29 drift shadow movers ghost", 37, 29, kDrift | kShadow | kMovers | kGhost, 64},
    {"41x23 switch movers", 41, 23, kSwitch | kMovers, 70},
    {"33x31 camera move", 33, 31, kMovers | kCameraMove | kDrift, 60},
    {"1x23", 1, 23, kMovers | kSwitch, 66},
    {"23x1", 23, 1, kMovers | kDrift, 50},
    {"1x1", 1, 1, kSwitch, 62},
};

constexpr int kMoveFrame = 44;  // first frame of the new view
constexpr int kMoveX = 2, kMoveY = 1;

// Grey value of scene point (x, y) at frame t (frames count from 1), in
// integer arithmetic so that every machine makes the same clip.
int scene_value(const Clip& c, int x, int y, int t) {
    // A textured background with a few flat patches.
    int v = 70 + ((x * 7 + y * 13) % 23) * 3 + ((x / 5 + y / 3) % 2) * 24;
    if ((x / 9 + y / 7) % 4 == 3) v = 120;
    if (c.features & kMovers) {
        const int bx = t - 22;  // a bright block moving right one pixel a frame
        if (t >= 22 && x >= bx && x < bx + 6 && y >= c.height / 4 && y < c.height / 4 + 5) v = 225;
        const int by = (t - 30) / 2;  // a dark bar moving down every other frame
        if (t >= 30 && y >= by && y < by + 3 && x >= c.width / 2 && x < c.width / 2 + 7) v = 35;
    }
    if ((c.features & kGhost) && t <= 17 && x >= c.width / 6 && x < c.width / 6 + 7 &&
        y >= c.height / 2 && y < c.height / 2 + 6)
        v = 160;
    if ((c.features & kShadow) && t >= 28 && t <= 50) {
        const int sx = (t - 28) * 2 - 8;
        if (x >= sx && x < sx + 12 && y >= c.height / 2 && y < c.height / 2 + 8) v = v * 3 / 4;
    }
    // Light in 1/256: a slow drift of 0.4 % a frame, a switch to 60 %.
    int light = 256;
    if ((c.features & kDrift) && t > 24) light -= (t - 24);
    if ((c.features & kSwitch) && t >= 56) light = light * 154 / 256;
    v = v * light / 256;
    v += static_cast<int>(kxtest::mix(static_cast<uint32_t>(x * 7919 + y * 104729 + t * 15485863)) % 5) - 2;
    return v < 0 ? 0 : v > 255 ? 255 : v;
}

// Frame t of the clip, stamped t: the scene as the camera sees it, shifted
// by the camera move from kMoveFrame on.
Image clip_frame(const Clip& c, int t) {
    const bool moved = (c.features & kCameraMove) && t >= kMoveFrame;
    Image frame = kxtest::make_image(c.width, c.height, ZV_FORMAT_U8, [&](int x, int y) {
        return moved ? scene_value(c, x - kMoveX, y - kMoveY, t) : scene_value(c, x, y, t);
    });
    zv_image_set_time(frame.get(), t);
    return frame;
}

// ---- option sets ------------------------------------------------------------

struct OptionSet {
    const char* name;
    const char* text;  // the stage's options as text, applied over the raw options
};

const OptionSet kOptionSets[] = {
    {"raw", "raw"},
    {"defaults", "defaults"},
    {"median3", "post=median3"},
    {"median5", "post=median5"},
    {"fill3", "post=fill3"},
    {"fill5", "post=fill5"},
    {"clean3", "post=clean3"},
    {"clean5", "post=clean5"},
    {"blobs", "blobs=6"},
    {"fill3 blobs", "post=fill3,blobs=40"},
    {"adaptive", "index=adaptive"},
    {"adaptive tuned", "index=adaptive,floor=30,gain=120,rise=3,decay=5"},
    {"constant 90", "index=constant:90"},
    {"light", "light=on"},
    {"shadows", "shadows=on"},
    {"light shadows", "light=on,shadows=on"},
    {"global", "global=0.5"},
    {"global long", "global=0.25,global-frames=20"},
    {"warmup", "warmup=20"},
    {"defaults constant", "defaults,index=constant"},
    {"defaults no light", "defaults,light=off"},
    {"defaults no shadows", "defaults,shadows=off"},
    {"defaults median5 global off", "defaults,post=median5,global=off,warmup=5"},
    // The defaults before the noise index: the blinking index, blob removal, no absorption.
    {"blink defaults", "defaults,index=adaptive,floor=0,blobs=20,matches=0,absorb=0,ghosts=off,snap=off"},
    {"noise", "index=noise"},
    {"noise tuned", "index=noise,noise=4,floor=8,edges=1.5"},
    {"matches 2", "matches=2"},
    {"absorb", "absorb=12"},
    {"ghosts", "ghosts=on"},
    {"absorb ghosts clean5", "post=clean5,absorb=20,ghosts=on"},
    {"defaults absorb off", "defaults,absorb=0,ghosts=off"},
    {"defaults snap off", "defaults,snap=off"},
    // Edge thresholds for 30 frames after a move instead of from the motion kept back.
    {"defaults edge-residue off", "defaults,edge-residue=off"},
    // Pixels a move brings into view masked as any others.
    {"defaults exposed off", "defaults,exposed=off"},
    // Small blobs that persist given to the shadow test like any others.
    {"defaults shadow-area off", "defaults,shadow-area=0"},
    {"shadows area", "shadows=on,shadow-area=40"},
    // The cleared pixels judged again by their groups (dark flat objects kept).
    {"defaults shadow-groups", "defaults,shadow-groups=on"},
    {"shadows groups", "shadows=on,shadow-groups=on"},
    // The brightness followed per tile as well as by the frame's gain.
    {"defaults light-tiles", "defaults,light-tiles=8"},
    {"light tiles", "light=on,light-tiles=5"},
    // Shadows over flat ground told by the side they fall on as well.
    {"defaults shadow-side", "defaults,shadow-side=on"},
    {"shadows side", "shadows=on,shadow-side=on"},
    // Uncovered background healed from the blobs' outlines inward.
    {"defaults heal", "defaults,heal=1"},
    {"heal clean3", "post=clean3,heal=2"},
};

// ---- ways of driving the stage ------------------------------------------------

enum class Drive {
    Normal,       // every frame classified and learnt
    ClassifyEvery7th,  // every 7th frame classified only
    LearnAll,     // every frame learnt everywhere
    IndexImage,   // a caller's threshold index image replaces the stage's
};

const struct {
    const char* name;
    Drive drive;
} kDrives[] = {
    {"normal", Drive::Normal},
    {"classify every 7th", Drive::ClassifyEvery7th},
    {"learn all", Drive::LearnAll},
    {"index image", Drive::IndexImage},
};

// The drives other than Normal run over these option sets only.
bool drives_with(const OptionSet& set) {
    return std::strcmp(set.name, "raw") == 0 || std::strcmp(set.name, "defaults") == 0 ||
           std::strcmp(set.name, "adaptive") == 0 || std::strcmp(set.name, "noise") == 0;
}

// ---- the stage driven by hand and through the handle --------------------------

struct Hashes {
    uint64_t masks = 1469598103934665603ull;  // FNV-1a offset basis
    uint64_t exclusions = 1469598103934665603ull;
};

void hash_image(uint64_t& h, const zv_image* image) {
    int32_t stride = 0;
    const uint8_t* pixels = zv_image_read_pixels_c(image, 0, &stride);
    const int w = zv_image_get_width(image), hgt = zv_image_get_height(image);
    for (int y = 0; y < hgt; ++y)
        for (int x = 0; x < w; ++x) {
            h ^= pixels[static_cast<ptrdiff_t>(y) * stride + x];
            h *= 1099511628211ull;
        }
}

struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
struct StageDeleter {
    void operator()(kx_quality* q) const { kx_quality_delete(q); }
};
struct HandleDeleter {
    void operator()(korvix_quality* q) const { korvix_quality_delete(q); }
};

Image index_ramp(int w, int h) {
    return kxtest::make_image(w, h, ZV_FORMAT_U8, [](int x, int y) { return (x * 37 + y * 11) % 256; });
}

const zv_homography kShift{{1, 0, kMoveX, 0, 1, kMoveY, 0, 0, 1}};

bool options_of(const OptionSet& set, korvix_quality_options& options, std::string& error) {
    options = korvix_quality_raw_options;
    char why[256];
    if (korvix_quality_parse(&options, set.text, why, sizeof why) == 0) return true;
    error = why;
    return false;
}

// The clip through the stage module and a subtractor driven by hand, step
// by step as the korvix program did: the hashes of every final mask and of
// every exclusion (what the frame is or would be learnt with).
bool run_by_hand(const Clip& clip, const OptionSet& set, Drive drive, Hashes& out, std::string& error) {
    korvix_quality_options options;
    if (!options_of(set, options, error)) return false;
    // The subtractor the options ask for (a caller's index image goes
    // through its table too), and then a caller's index image replaces the
    // stage's: its own index is not needed.
    korvix_params params;
    if (korvix_quality_params(nullptr, &options, &params) != 0) return false;
    if (drive == Drive::IndexImage) options.index = KORVIX_INDEX_CONSTANT;
    const int w = clip.width, h = clip.height;
    std::unique_ptr<korvix, KorvixDeleter> k(korvix_create(w, h, 0, &params));
    std::unique_ptr<kx_quality, StageDeleter> stage(kx_quality_create(w, h, &options));
    if (!k || !stage) return false;
    Image ramp = index_ramp(w, h);
    Image nothing = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    const zv_image* index = drive == Drive::IndexImage ? ramp.get() : kx_quality_get_index_image(stage.get());
    for (int t = 1; t <= clip.frames; ++t) {
        Image frame = clip_frame(clip, t);
        if ((clip.features & kCameraMove) && t == kMoveFrame) {
            if (korvix_move(k.get(), frame.get(), &kShift) != 0) return false;
            if (kx_quality_exposed(stage.get(), &kShift) != 0) return false;
            kx_quality_moved(stage.get());
            // A whole-pixel shift leaves none of the camera's motion pending.
            const double none[8] = {0, 0, 0, 0, 0, 0, 0, 0};
            if (options.snap) kx_quality_camera_residue(stage.get(), none, 0);
        }
        const zv_image* seen = kx_quality_prepare(stage.get(), frame.get());
        Image mask(seen ? korvix_calc_foreground(k.get(), seen, index) : nullptr);
        if (!mask || kx_quality_refine(stage.get(), mask.get(), seen) != 0) {
            error = "frame " + std::to_string(t) + " failed";
            return false;
        }
        const bool learn = !(drive == Drive::ClassifyEvery7th && t % 7 == 0);
        const zv_image* exclusion =
            drive == Drive::LearnAll ? nothing.get() : kx_quality_get_exclusion(stage.get(), mask.get());
        if (learn) {
            if (kx_quality_is_global_change(stage.get())) korvix_reset(k.get());
            korvix_update(k.get(), seen, exclusion);
        }
        hash_image(out.masks, mask.get());
        hash_image(out.exclusions, exclusion);
    }
    return true;
}

// The clip through the one-call handle: the hash of every final mask.
bool run_handle(const Clip& clip, const OptionSet& set, Drive drive, uint64_t& masks, std::string& error) {
    korvix_quality_options options;
    if (!options_of(set, options, error)) return false;
    const int w = clip.width, h = clip.height;
    std::unique_ptr<korvix_quality, HandleDeleter> q(korvix_quality_create(w, h, 0, nullptr, &options));
    if (!q) return false;
    Image ramp = index_ramp(w, h);
    for (int t = 1; t <= clip.frames; ++t) {
        Image frame = clip_frame(clip, t);
        if ((clip.features & kCameraMove) && t == kMoveFrame &&
            korvix_quality_move(q.get(), frame.get(), &kShift) != 0)
            return false;
        uint32_t flags = 0;
        if (drive == Drive::ClassifyEvery7th && t % 7 == 0) flags = KORVIX_QUALITY_CLASSIFY;
        if (drive == Drive::LearnAll) flags = KORVIX_QUALITY_LEARN_ALL;
        Image mask(korvix_quality_process(q.get(), frame.get(), drive == Drive::IndexImage ? ramp.get() : nullptr,
                                          flags));
        if (!mask) {
            error = "frame " + std::to_string(t) + " failed";
            return false;
        }
        hash_image(masks, mask.get());
    }
    return true;
}

// ---- the expected hashes --------------------------------------------------------

struct Expected {
    const char* key;  // clip / option set / drive
    uint64_t masks, exclusions;
};

const Expected kExpected[] = {
#include "golden_masks.inc"
    {"64x48 all / defaults shadow-groups / normal", 0xaba9a16de75b97d0ull, 0x07c34ef67947f3a7ull},
    {"64x48 all / shadows groups / normal", 0x781758934883cc95ull, 0x5f9f3a161059cf67ull},
    {"37x29 drift shadow movers ghost / defaults shadow-groups / normal", 0x630e0cf1051ab59cull, 0xbad290714d96c4afull},
    {"37x29 drift shadow movers ghost / shadows groups / normal", 0x4cf99ff28435d249ull, 0x19bae47a46fbeccbull},
    {"41x23 switch movers / defaults shadow-groups / normal", 0x0727ae3c1d9b0944ull, 0x60fae30a2c862ba1ull},
    {"41x23 switch movers / shadows groups / normal", 0x57762dc85f438cebull, 0x87546b1b48bc2496ull},
    {"33x31 camera move / defaults shadow-groups / normal", 0x3c20d25c143439a0ull, 0x6912b111615e1644ull},
    {"33x31 camera move / shadows groups / normal", 0x1d6751b6262ad5dfull, 0x1d6751b6262ad5dfull},
    {"1x23 / defaults shadow-groups / normal", 0xe0ac71fbcda3f037ull, 0x7906d2c2901e7edeull},
    {"1x23 / shadows groups / normal", 0xcfdc2e57f7390b1eull, 0xec287e97ff31da0bull},
    {"23x1 / defaults shadow-groups / normal", 0x34e6c9fa9b11af8full, 0xbf28c51f4fc6d467ull},
    {"23x1 / shadows groups / normal", 0xe9b0d02feda86695ull, 0xe9b0d02feda86695ull},
    {"1x1 / defaults shadow-groups / normal", 0x6c3da759b2915cfcull, 0x038f3e8bbed91dcbull},
    {"1x1 / shadows groups / normal", 0x038f3e8bbed91dcbull, 0x038f3e8bbed91dcbull},
    {"64x48 all / defaults light-tiles / normal", 0xc0388551b144b1f5ull, 0xc7dde25339b0ac9full},
    {"64x48 all / light tiles / normal", 0x398e90bbe8b5aea8ull, 0x398e90bbe8b5aea8ull},
    {"37x29 drift shadow movers ghost / defaults light-tiles / normal", 0x528cc12854e4fe63ull, 0xfba70f5aa93d3d45ull},
    {"37x29 drift shadow movers ghost / light tiles / normal", 0x19bae47a46fbeccbull, 0x19bae47a46fbeccbull},
    {"41x23 switch movers / defaults light-tiles / normal", 0x0727ae3c1d9b0944ull, 0x60fae30a2c862ba1ull},
    {"41x23 switch movers / light tiles / normal", 0xd92d8a4c71be80f9ull, 0xd92d8a4c71be80f9ull},
    {"33x31 camera move / defaults light-tiles / normal", 0xe2368307ad7a6adeull, 0x1e5f3fc075786c60ull},
    {"33x31 camera move / light tiles / normal", 0x1d6751b6262ad5dfull, 0x1d6751b6262ad5dfull},
    {"1x23 / defaults light-tiles / normal", 0x91512d54d51d8d36ull, 0x7906d2c2901e7edeull},
    {"1x23 / light tiles / normal", 0xec287e97ff31da0bull, 0xec287e97ff31da0bull},
    {"23x1 / defaults light-tiles / normal", 0x34e6c9fa9b11af8full, 0xbf28c51f4fc6d467ull},
    {"23x1 / light tiles / normal", 0xe9b0d02feda86695ull, 0xe9b0d02feda86695ull},
    {"1x1 / defaults light-tiles / normal", 0x6c3da759b2915cfcull, 0x038f3e8bbed91dcbull},
    {"1x1 / light tiles / normal", 0x038f3e8bbed91dcbull, 0x038f3e8bbed91dcbull},
    {"64x48 all / defaults shadow-side / normal", 0x5bdc2ba896a984a1ull, 0x7f758708e33e56b2ull},
    {"64x48 all / shadows side / normal", 0x98a786256aaf8cf5ull, 0x5f9f3a161059cf67ull},
    {"37x29 drift shadow movers ghost / defaults shadow-side / normal", 0x630e0cf1051ab59cull, 0xbad290714d96c4afull},
    {"37x29 drift shadow movers ghost / shadows side / normal", 0xddb58de6b1229732ull, 0x19bae47a46fbeccbull},
    {"41x23 switch movers / defaults shadow-side / normal", 0x0727ae3c1d9b0944ull, 0x60fae30a2c862ba1ull},
    {"41x23 switch movers / shadows side / normal", 0x57762dc85f438cebull, 0x87546b1b48bc2496ull},
    {"33x31 camera move / defaults shadow-side / normal", 0x3c20d25c143439a0ull, 0x6912b111615e1644ull},
    {"33x31 camera move / shadows side / normal", 0x1d6751b6262ad5dfull, 0x1d6751b6262ad5dfull},
    {"1x23 / defaults shadow-side / normal", 0xe0ac71fbcda3f037ull, 0x7906d2c2901e7edeull},
    {"1x23 / shadows side / normal", 0xcfdc2e57f7390b1eull, 0xec287e97ff31da0bull},
    {"23x1 / defaults shadow-side / normal", 0x34e6c9fa9b11af8full, 0xbf28c51f4fc6d467ull},
    {"23x1 / shadows side / normal", 0xe9b0d02feda86695ull, 0xe9b0d02feda86695ull},
    {"1x1 / defaults shadow-side / normal", 0x6c3da759b2915cfcull, 0x038f3e8bbed91dcbull},
    {"1x1 / shadows side / normal", 0x038f3e8bbed91dcbull, 0x038f3e8bbed91dcbull},
    {"64x48 all / defaults heal / normal", 0x35e4f66bd1df9d29ull, 0xc968b785317228cbull},
    {"64x48 all / heal clean3 / normal", 0x6e079ca30ff6e46cull, 0xbe0f06e9935f6f6aull},
    {"37x29 drift shadow movers ghost / defaults heal / normal", 0x49df84c29928cfa5ull, 0x203641ad81ef9d52ull},
    {"37x29 drift shadow movers ghost / heal clean3 / normal", 0x1728f9ddb53c6f1aull, 0xf9d6d3eb1b35c3d2ull},
    {"41x23 switch movers / defaults heal / normal", 0x17c9a6f3d2c89aedull, 0xaf5740549d35dbf4ull},
    {"41x23 switch movers / heal clean3 / normal", 0xf23c16ff2f775086ull, 0x8ce33f31d57d8de5ull},
    {"33x31 camera move / defaults heal / normal", 0x59b6ca207472519full, 0x3ae51ad87c5d4463ull},
    {"33x31 camera move / heal clean3 / normal", 0x61e1d0b3609ad20bull, 0x4ec86599ba15c10eull},
    {"1x23 / defaults heal / normal", 0xe0ac71fbcda3f037ull, 0x7906d2c2901e7edeull},
    {"1x23 / heal clean3 / normal", 0x354a727de97389bcull, 0x0cb00c30ff6fe9d5ull},
    {"23x1 / defaults heal / normal", 0x34e6c9fa9b11af8full, 0xbf28c51f4fc6d467ull},
    {"23x1 / heal clean3 / normal", 0xe9b0d02feda86695ull, 0xdbc9d89401ee53b6ull},
    {"1x1 / defaults heal / normal", 0x6c3da759b2915cfcull, 0x038f3e8bbed91dcbull},
    {"1x1 / heal clean3 / normal", 0x038f3e8bbed91dcbull, 0x038f3e8bbed91dcbull},
};

TEST(GoldenMasks, EveryCaseKeepsItsHashes) {
    const bool print = std::getenv("KX_GOLDEN_PRINT") != nullptr;
    std::map<std::string, Expected> expected;
    for (const Expected& e : kExpected) expected[e.key] = e;
    size_t cases = 0;
    for (const Clip& clip : kClips)
        for (const OptionSet& set : kOptionSets)
            for (const auto& d : kDrives) {
                if (d.drive != Drive::Normal && !drives_with(set)) continue;
                const std::string key = std::string(clip.name) + " / " + set.name + " / " + d.name;
                SCOPED_TRACE(key);
                Hashes got;
                uint64_t handle_masks = Hashes().masks;
                std::string error;
                ASSERT_TRUE(run_by_hand(clip, set, d.drive, got, error)) << error;
                ASSERT_TRUE(run_handle(clip, set, d.drive, handle_masks, error)) << error;
                EXPECT_EQ(handle_masks, got.masks) << "the handle's masks differ from the stage's driven by hand";
                ++cases;
                if (print) {
                    std::printf("    {\"%s\", 0x%016llxull, 0x%016llxull},\n", key.c_str(),
                                static_cast<unsigned long long>(got.masks),
                                static_cast<unsigned long long>(got.exclusions));
                    continue;
                }
                const auto it = expected.find(key);
                ASSERT_NE(it, expected.end()) << "no expected hashes";
                EXPECT_EQ(got.masks, it->second.masks) << "final masks differ";
                EXPECT_EQ(got.exclusions, it->second.exclusions) << "exclusions differ";
            }
    if (!print) {
        EXPECT_EQ(cases, expected.size()) << "expected hashes of cases that no longer run";
    }
}

// Every instruction-set path of the kernels (the library's and the stage's)
// gives the same hashes as the path in use.
TEST(GoldenMasks, EveryKernelPathKeepsTheHashes) {
    std::map<std::string, Expected> expected;
    for (const Expected& e : kExpected) expected[e.key] = e;
    for (int path : {ZV_PATH_C, ZV_PATH_SSE2, ZV_PATH_AVX2}) {
        if (!zv_kernels_path_available(path)) continue;
        ASSERT_EQ(zv_kernels_set_path(path), 0);
        for (const Clip& clip : kClips)
            for (const OptionSet& set : kOptionSets) {
                const std::string key = std::string(clip.name) + " / " + set.name + " / normal";
                SCOPED_TRACE("path " + std::to_string(path) + ": " + key);
                Hashes got;
                std::string error;
                ASSERT_TRUE(run_by_hand(clip, set, Drive::Normal, got, error)) << error;
                EXPECT_EQ(got.masks, expected[key].masks);
                EXPECT_EQ(got.exclusions, expected[key].exclusions);
            }
    }
    ASSERT_EQ(zv_kernels_set_path(ZV_PATH_AUTO), 0);
}

// The clips are what the cases claim: movers, drift, the switch and the
// move show as foreground of the raw library at some frame, so that every
// stage step has something to work on.
TEST(GoldenMasks, ClipsHaveForegroundToWorkOn) {
    const Clip& clip = kClips[0];
    std::unique_ptr<korvix, KorvixDeleter> k(korvix_create(clip.width, clip.height, 0, nullptr));
    Image index = kxtest::make_uniform(clip.width, clip.height, ZV_FORMAT_U8, 0);
    std::vector<double> share;
    for (int t = 1; t <= clip.frames; ++t) {
        Image frame = clip_frame(clip, t);
        Image mask(korvix_calc_foreground(k.get(), frame.get(), index.get()));
        ASSERT_TRUE(mask);
        size_t set = 0;
        for (uint8_t v : kxtest::pixels_of(mask.get())) set += v != 0;
        share.push_back(static_cast<double>(set) / (clip.width * clip.height));
        korvix_update(k.get(), frame.get(), mask.get());
    }
    EXPECT_GT(share[30], 0.02);  // movers
    EXPECT_GT(share[57], 0.5);   // the light switch
}

}  // namespace
