// Healing uncovered background from the blobs' outlines inward (`heal`),
// through the one-call handle on generated clips, with the absorber's own
// ghost test off so that what heals is the healer: the place an object
// stood while the model learnt heals once it has left, a stopped object
// stays with absorb=0, a moving object 20 grey levels off a flat
// background keeps its pixels; and kx_heal's refusals.
#include <korvix/korvix.h>

#include "kx_heal.h"
#include "stage_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kW = 96, kH = 72;
constexpr int kBodyW = 20, kBodyH = 14;

// The defaults with stopped objects kept and the blob ghost test off, and text over them.
kxtest::Handle make_handle(const std::string& text) {
    const korvix_quality_options o = kxtest::quality_options("defaults,absorb=0,ghosts=off," + text);
    return kxtest::Handle(korvix_quality_create(kW, kH, 0, nullptr, &o));
}

// A scene: its background's grey at (x, y), the body's grey at (u, v) of
// the body over background grey g, and where the body is at frame k (top
// left corner; x < -1000 when absent).
struct Scene {
    std::function<int(int x, int y)> background;
    std::function<int(int u, int v, int g)> body;
    std::function<void(int k, int& x, int& y)> path;
};

int textured(int x, int y) {
    return static_cast<int>(115 + 40 * std::sin(0.21 * x) * std::cos(0.17 * y) + 14 * std::sin(0.9 * x + 1.3 * y));
}
// Asphalt or paving: shading that changes by under a grey level a pixel.
int smooth(int x, int y) { return static_cast<int>(120 + 12 * std::sin(0.07 * x) * std::cos(0.05 * y)); }
int dark_body(int u, int v, int) { return static_cast<int>(55 + 25 * std::sin(0.8 * u) * std::cos(0.6 * v)); }

// Runs frames 1..last (noise of sigma 2) through the handle; after each,
// look(k, share of the body's pixels set, share of the box at (bx, by) set).
void run(korvix_quality* q, const Scene& scene, int last, int bx, int by,
         const std::function<void(int, double, double)>& look) {
    std::vector<uint8_t> frame(kW * kH), mask(kW * kH);
    std::mt19937 rng(11);
    std::normal_distribution<double> noise(0.0, 2.0);
    for (int k = 1; k <= last; ++k) {
        int x0 = 0, y0 = 0;
        scene.path(k, x0, y0);
        int covered = 0, covered_set = 0, box_set = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const bool in = x >= x0 && x < x0 + kBodyW && y >= y0 && y < y0 + kBodyH;
                const int g = scene.background(x, y);
                const double v = (in ? scene.body(x - x0, y - y0, g) : g) + noise(rng);
                frame[y * kW + x] = static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
            }
        ASSERT_EQ(korvix_quality_process_pixels(q, frame.data(), kW, nullptr, 0, 0, mask.data(), kW), 0) << k;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const bool set = mask[y * kW + x] != 0;
                if (x >= x0 && x < x0 + kBodyW && y >= y0 && y < y0 + kBodyH) {
                    ++covered;
                    covered_set += set;
                }
                if (x >= bx && x < bx + kBodyW && y >= by && y < by + kBodyH) box_set += set;
            }
        look(k, covered ? static_cast<double>(covered_set) / covered : 1.0,
             static_cast<double>(box_set) / (kBodyW * kBodyH));
    }
}

constexpr int kAtX = 40, kAtY = 30;

TEST(Healing, GhostOfAStandingStartHealsFromItsOutline) {
    // In view from the first frame (the warm-up learns it), it drives off
    // to the right at one pixel a frame from frame 100: for 20 frames the
    // ghost and the object are one blob; its place is clear of it from frame
    // 120 on. Without healing (and without the blob ghost test) the ghost
    // stays; with it, it goes from its outline inward, a pixel a step.
    const int leave = 100, left = leave + kBodyW;
    const Scene scene{smooth, dark_body, [=](int k, int& x, int& y) {
                          y = kAtY;
                          x = k < leave ? kAtX : kAtX + (k - leave);
                      }};
    const struct {
        const char* text;
        int within;  // frames after `left` by which at most 10 % of the place is set; 0: never
    } cases[] = {{"heal=0", 0}, {"heal=1", 15}, {"heal=2", 45}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        kxtest::Handle q = make_handle(c.text);
        ASSERT_TRUE(q);
        int gone = -1;
        // The smallest share of the object set once it is off its place and
        // before it reaches the image's edge (while it still overlaps its
        // place, the part of the place it covers is in the model as it is
        // now, and the object beside that part may heal).
        double object = 1.0;
        run(q.get(), scene, left + 120, kAtX, kAtY, [&](int k, double body, double place) {
            if (k >= left && k <= left + 15) object = std::min(object, body);
            if (k >= left && gone < 0 && place <= 0.1) gone = k;
        });
        EXPECT_GE(object, 0.8) << "the object that drove off is healed too";
        if (c.within == 0) {
            EXPECT_LT(gone, 0) << "the ghost went without healing: the test shows nothing";
        } else {
            ASSERT_GT(gone, 0) << "the ghost stays";
            EXPECT_LE(gone - left, c.within);
        }
    }
}

TEST(Healing, KeepsStoppedAndCamouflagedMovingObjects) {
    // A dark textured object that stops for good (absorb=0 keeps it), and a
    // flat object 20 grey levels brighter than a flat background sliding to
    // and fro at a pixel a frame: neither is background beside it.
    auto fold = [](int p, int span) {
        const int m = p % (2 * span);
        return m <= span ? m : 2 * span - m;
    };
    const struct {
        const char* name;
        Scene scene;
        double least;  // the smallest share of the object set from frame 80 on
    } cases[] = {
        {"stopped", {textured, dark_body, [](int k, int& x, int& y) {
                         y = kAtY;
                         x = k < 30 ? -2000 : std::min(kAtX, kAtX - 60 + 2 * k - 60);
                     }},
         0.9},
        {"camouflaged, moving",
         {[](int, int) { return 120; }, [](int, int, int g) { return g + 20; },
          [fold](int k, int& x, int& y) {
              y = kAtY;
              x = k < 30 ? -2000 : fold(k, kW - kBodyW);
          }},
         0.8},
    };
    for (const auto& c : cases)
        for (const char* text : {"heal=1", "heal=4"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + text);
            kxtest::Handle q = make_handle(text);
            ASSERT_TRUE(q);
            double least = 1.0;
            int worst = 0;
            run(q.get(), c.scene, 900, kAtX, kAtY, [&](int k, double body, double) {
                if (k >= 80 && body < least) {
                    least = body;
                    worst = k;
                }
            });
            EXPECT_GE(least, c.least) << "at frame " << worst;
        }
}

TEST(Healing, RefusesBadArguments) {
    EXPECT_EQ(kx_heal_create(0, 5), nullptr);
    EXPECT_EQ(kx_heal_create(5, -1), nullptr);
    kx_heal_delete(nullptr);
    kx_heal_reset(nullptr);
    std::unique_ptr<kx_heal, void (*)(kx_heal*)> heal(kx_heal_create(8, 6), kx_heal_delete);
    ASSERT_TRUE(heal);
    std::vector<uint8_t> frame(48, 100), mask(48, 255), exclusion(48, 255), background(48, 100);
    const kx_heal_frame good = {frame.data(), 8, mask.data(), 8, nullptr, exclusion.data(), 8,
                                background.data(), 8, nullptr, 0, 8, 1};
    struct Case {
        const char* name;
        std::function<void(kx_heal_frame&)> spoil;
    };
    const Case cases[] = {
        {"no frame", [](kx_heal_frame& f) { f.frame = nullptr; }},
        {"no mask", [](kx_heal_frame& f) { f.mask = nullptr; }},
        {"no exclusion", [](kx_heal_frame& f) { f.exclusion = nullptr; }},
        {"no background", [](kx_heal_frame& f) { f.background = nullptr; }},
        {"frames 0", [](kx_heal_frame& f) { f.frames = 0; }},
        {"frames past the count", [](kx_heal_frame& f) { f.frames = KX_HEAL_MAX_FRAMES + 1; }},
        {"negative threshold", [](kx_heal_frame& f) { f.threshold_fixed = -1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kx_heal_frame in = good;
        c.spoil(in);
        EXPECT_EQ(kx_heal_apply(heal.get(), &in), -1);
        EXPECT_EQ(mask, std::vector<uint8_t>(48, 255)) << "changed the mask";
    }
    EXPECT_EQ(kx_heal_apply(nullptr, &good), -1);
    EXPECT_EQ(kx_heal_apply(heal.get(), nullptr), -1);
    // A mask set everywhere has no outline: nothing heals.
    EXPECT_EQ(kx_heal_apply(heal.get(), &good), 0);
    // A clear border: the ring inside it (16 pixels, each with three or
    // more open neighbours) matches the background there, the pixels inside
    // the ring have no open neighbour yet.
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            if (x == 0 || y == 0 || x == 7 || y == 5) mask[y * 8 + x] = 0;
    EXPECT_EQ(kx_heal_apply(heal.get(), &good), 16);
}

}  // namespace
