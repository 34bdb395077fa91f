// Absorption through the one-call handle on generated clips: an object
// that stops is learnt after `absorb` frames (and kept with absorb=0), the
// ghost an object leaves where it stood while the model learnt goes within
// 30 frames whatever `absorb` says, and objects that keep moving are never
// learnt, however long they move; korvix_quality_set_absorb changes the time
// alone, and korvix_quality_params gives the subtractor's parameters.
#include <korvix/korvix.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int kW = 96, kH = 72;

struct HandleDeleter {
    void operator()(korvix_quality* q) const { korvix_quality_delete(q); }
};
using Handle = std::unique_ptr<korvix_quality, HandleDeleter>;

Handle make_handle(const std::string& text) {
    korvix_quality_options o = korvix_quality_default_options;
    char error[256] = "";
    EXPECT_EQ(korvix_quality_parse(&o, text.c_str(), error, sizeof error), 0) << error;
    return Handle(korvix_quality_create(kW, kH, 0, nullptr, &o));
}

int background_at(int x, int y) {
    return static_cast<int>(115 + 40 * std::sin(0.21 * x) * std::cos(0.17 * y) + 14 * std::sin(0.9 * x + 1.3 * y));
}

// An object of 20 x 14 pixels with a texture of its own, dark against the background.
struct Body {
    int width = 20, height = 14;
    bool textured = true;
    int grey = 40;  // the untextured body's grey
    int at(int u, int v) const {
        return textured ? static_cast<int>(55 + 25 * std::sin(0.8 * u) * std::cos(0.6 * v)) : grey;
    }
};

// Where the body is at frame k (top-left corner), or x < -1000 when absent.
using Path = std::function<void(int k, int& x, int& y)>;

// Renders frame k (background, the body on its path, noise of sigma 2) and
// tells which pixels the body covers.
class Clip {
public:
    Clip(Body body, Path path) : body_(body), path_(std::move(path)), frame_(kW * kH), covered_(kW * kH) {}

    const uint8_t* render(int k) {
        int bx = 0, by = 0;
        path_(k, bx, by);
        std::normal_distribution<double> noise(0.0, 2.0);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                const bool in = x >= bx && x < bx + body_.width && y >= by && y < by + body_.height;
                covered_[y * kW + x] = in;
                const double v = (in ? body_.at(x - bx, y - by) : background_at(x, y)) + noise(rng_);
                frame_[y * kW + x] = static_cast<uint8_t>(std::lround(std::min(255.0, std::max(0.0, v))));
            }
        return frame_.data();
    }
    bool covered(int x, int y) const { return covered_[y * kW + x] != 0; }

private:
    Body body_;
    Path path_;
    std::vector<uint8_t> frame_;
    std::vector<uint8_t> covered_;
    std::mt19937 rng_{7};
};

// Share of the pixels of [x0, x0 + w) x [y0, y0 + h) that mask sets.
double share_set(const std::vector<uint8_t>& mask, int x0, int y0, int w, int h) {
    int set = 0;
    for (int y = y0; y < y0 + h; ++y)
        for (int x = x0; x < x0 + w; ++x) set += mask[y * kW + x] != 0;
    return static_cast<double>(set) / (w * h);
}

// Runs frames 1..last through the handle and calls look(k, mask) after each.
void run(korvix_quality* q, Clip& clip, int last, const std::function<void(int, const std::vector<uint8_t>&)>& look) {
    std::vector<uint8_t> mask(kW * kH);
    for (int k = 1; k <= last; ++k) {
        const uint8_t* frame = clip.render(k);
        ASSERT_EQ(korvix_quality_process_pixels(q, frame, kW, nullptr, 0, 0, mask.data(), kW), 0) << "frame " << k;
        look(k, mask);
    }
}

constexpr int kStopX = 40, kStopY = 30;

// In from the left at 2 pixels a frame from frame 30, stopped at kStopX from frame `stop` on.
Path stopping_at(int stop) {
    return [stop](int k, int& x, int& y) {
        y = kStopY;
        x = k < 30 ? -2000 : k >= stop ? kStopX : kStopX - 2 * (stop - k);
    };
}

TEST(Absorption, StoppedObjectIsLearntAfterAbsorbFrames) {
    const int stop = 60;
    for (int absorb : {60, 200}) {
        SCOPED_TRACE("absorb " + std::to_string(absorb));
        Handle q = make_handle("absorb=" + std::to_string(absorb));
        ASSERT_TRUE(q);
        Clip clip(Body{}, stopping_at(stop));
        int gone = -1;  // first frame after the stop with at most 10 % of the object set
        double before = 1.0;  // the smallest share while it should still show
        run(q.get(), clip, stop + 2 * absorb, [&](int k, const std::vector<uint8_t>& mask) {
            const double s = share_set(mask, kStopX, kStopY, 20, 14);
            if (k >= stop && k < stop + absorb * 9 / 10) before = std::min(before, s);
            if (k > stop && gone < 0 && s <= 0.1) gone = k;
        });
        EXPECT_GE(before, 0.9);
        ASSERT_GT(gone, 0) << "never absorbed";
        EXPECT_GE(gone - stop, absorb * 9 / 10);
        EXPECT_LE(gone - stop, absorb * 11 / 10);
    }
}

TEST(Absorption, AbsorbZeroKeepsStoppedObject) {
    Handle q = make_handle("absorb=0");
    ASSERT_TRUE(q);
    const int stop = 60;
    Clip clip(Body{}, stopping_at(stop));
    double smallest = 1.0;
    run(q.get(), clip, stop + 800, [&](int k, const std::vector<uint8_t>& mask) {
        if (k >= stop) smallest = std::min(smallest, share_set(mask, kStopX, kStopY, 20, 14));
    });
    EXPECT_GE(smallest, 0.9);
}

TEST(Absorption, GhostGoesWithinThirtyFramesWhateverAbsorb) {
    // Present from the first frame (the model learns it), it leaves at frame
    // 100 to the right at 3 pixels a frame: its place is clear of it from
    // frame 107 on.
    const int leave = 100, left = leave + 7;
    for (const char* text : {"absorb=0", "absorb=5000", ""}) {
        SCOPED_TRACE(text);
        Handle q = make_handle(text);
        ASSERT_TRUE(q);
        Clip clip(Body{}, [=](int k, int& x, int& y) {
            y = kStopY;
            x = k < leave ? kStopX : kStopX + 3 * (k - leave);
        });
        int gone = -1;
        run(q.get(), clip, left + 60, [&](int k, const std::vector<uint8_t>& mask) {
            if (k >= left && gone < 0 && share_set(mask, kStopX, kStopY, 20, 14) <= 0.1) gone = k;
        });
        ASSERT_GT(gone, 0) << "the ghost stays";
        EXPECT_LE(gone - left, 30);
    }
}

TEST(Absorption, MovingObjectsAreNeverLearnt) {
    struct Case {
        const char* name;
        Body body;
        Path path;
    };
    // Back and forth along a row at 2 pixels a frame; a flat grey body at 1
    // pixel a frame (its inside looks the same from frame to frame, only its
    // front and back change); round and round a loop at 1.5 pixels a frame.
    Body flat;
    flat.textured = false;
    flat.width = 60;
    auto fold = [](int p, int span) {
        const int q = ((p % (2 * span)) + 2 * span) % (2 * span);
        return q <= span ? q : 2 * span - q;
    };
    const Case cases[] = {
        {"back and forth", Body{}, [fold](int k, int& x, int& y) { x = fold(2 * k, kW - 20); y = 10; }},
        {"flat, slow", flat, [fold](int k, int& x, int& y) { x = fold(k, kW - 60); y = 40; }},
        {"loop", Body{},
         [](int k, int& x, int& y) {
             x = static_cast<int>(std::lround(38 + 30 * std::cos(k * 0.05)));
             y = static_cast<int>(std::lround(29 + 22 * std::sin(k * 0.05)));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Handle q = make_handle("absorb=40");
        ASSERT_TRUE(q);
        // The object comes at frame 40, after the empty scene was learnt.
        Clip clip(c.body, [&c](int k, int& x, int& y) {
            c.path(k, x, y);
            if (k < 40) x = -2000;
        });
        double smallest = 1.0;
        int worst = 0;
        run(q.get(), clip, 1500, [&](int k, const std::vector<uint8_t>& mask) {
            if (k < 60) return;
            int covered = 0, set = 0;
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    if (clip.covered(x, y)) {
                        ++covered;
                        set += mask[y * kW + x] != 0;
                    }
            const double s = covered ? static_cast<double>(set) / covered : 1.0;
            if (s < smallest) {
                smallest = s;
                worst = k;
            }
        });
        EXPECT_GE(smallest, 0.8) << "at frame " << worst;
    }
}

}  // namespace

namespace {

TEST(Absorption, SetAbsorbChangesOnlyTheTime) {
    // Kept with absorb=0, then asked to absorb after 40 frames at frame 150:
    // the object has been still for 90 frames by then, and goes at once.
    Handle q = make_handle("absorb=0");
    ASSERT_TRUE(q);
    const int stop = 60, ask = 150;
    Clip clip(Body{}, stopping_at(stop));
    int gone = 0;
    std::vector<uint8_t> mask(kW * kH);
    for (int k = 1; k <= ask + 20; ++k) {
        if (k == ask) {
            ASSERT_EQ(korvix_quality_set_absorb(q.get(), 40), 0);
        }
        ASSERT_EQ(korvix_quality_process_pixels(q.get(), clip.render(k), kW, nullptr, 0, 0, mask.data(), kW), 0);
        if (k > stop && !gone && share_set(mask, kStopX, kStopY, 20, 14) <= 0.1) gone = k;
    }
    EXPECT_GE(gone, ask);
    EXPECT_LE(gone, ask + 4);
    EXPECT_EQ(korvix_quality_get_options(q.get())->absorb, 40);
    kxtest::ReportRecorder reports;
    EXPECT_EQ(korvix_quality_set_absorb(q.get(), 65536), -1);
    EXPECT_EQ(korvix_quality_set_absorb(q.get(), -1), -1);
    EXPECT_EQ(korvix_quality_set_absorb(nullptr, 10), -1);
    EXPECT_EQ(korvix_quality_get_options(q.get())->absorb, 40);
    EXPECT_GE(reports.count(), 3u);
}

TEST(Absorption, TheOptionsSetTheSubtractorsParameters) {
    korvix_params p;
    ASSERT_EQ(korvix_quality_params(nullptr, &korvix_quality_default_options, &p), 0);
    EXPECT_EQ(p.min_matches, 2);  // matches=2
    EXPECT_EQ(p.thresh_min, 0.0f);  // index=noise: the identity table
    EXPECT_EQ(p.thresh_range, 1.0f);
    EXPECT_EQ(p.fast_num_samples, korvix_default_params.fast_num_samples);
    ASSERT_EQ(korvix_quality_params(nullptr, &korvix_quality_raw_options, &p), 0);
    // The library's own.
    EXPECT_EQ(p.min_matches, korvix_default_params.min_matches);
    EXPECT_EQ(p.thresh_min, korvix_default_params.thresh_min);
    EXPECT_EQ(p.thresh_range, korvix_default_params.thresh_range);
    korvix_params mine = korvix_default_params;
    mine.min_matches = 3;
    korvix_quality_options o = korvix_quality_default_options;
    o.matches = 0;  // the parameters' own count
    ASSERT_EQ(korvix_quality_params(&mine, &o, &p), 0);
    EXPECT_EQ(p.min_matches, 3);
    kxtest::ReportRecorder reports;
    EXPECT_EQ(korvix_quality_params(nullptr, nullptr, &p), -1);
    EXPECT_EQ(korvix_quality_params(nullptr, &o, nullptr), -1);
    EXPECT_EQ(reports.count(), 2u);
}

}  // namespace
