// The absorber on hand-made frames and masks: a still blob is learnt when
// its count reaches absorb (checked in every other frame) and stays learnt
// while the frame holds (a change counts once it has lasted two checks); a
// blob whose outline keeps moving is not; a ghost (an outline in the
// background estimate, none in the frame) goes after four checks whatever
// absorb says; a real object in front of the same estimate stays; refused
// arguments.
#include "kx_absorber.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kernels/quality.h"
#include "test_support.h"

namespace {

constexpr int kW = 40, kH = 30;

struct Deleter {
    void operator()(kx_absorber* a) const { kx_absorber_delete(a); }
};
using Absorber = std::unique_ptr<kx_absorber, Deleter>;

struct Rect {
    int x0, y0, x1, y1;
    bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// One frame's planes, each kW x kH with stride kW.
struct Planes {
    std::vector<uint8_t> frame = std::vector<uint8_t>(kW * kH, 100);
    std::vector<uint8_t> raw = std::vector<uint8_t>(kW * kH, 0);
    std::vector<uint8_t> mask = std::vector<uint8_t>(kW * kH, 0);
    std::vector<uint8_t> exclusion = std::vector<uint8_t>(kW * kH, 0);
    std::vector<uint8_t> background = std::vector<uint8_t>(kW * kH, 100);

    // The object r of grey value in the frame, and set in every mask.
    void object(const Rect& r, int value) {
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                if (r.holds(x, y)) {
                    frame[y * kW + x] = static_cast<uint8_t>(value);
                    raw[y * kW + x] = mask[y * kW + x] = exclusion[y * kW + x] = 255;
                }
    }
    int set_in(const std::vector<uint8_t>& plane, const Rect& r) const {
        int n = 0;
        for (int y = r.y0; y < r.y1; ++y)
            for (int x = r.x0; x < r.x1; ++x) n += plane[y * kW + x] != 0;
        return n;
    }
    kx_absorber_frame view(int absorb, bool ghosts) {
        kx_absorber_frame f{};
        f.frame = frame.data();
        f.frame_stride = kW;
        f.raw = raw.data();
        f.raw_stride = kW;
        f.mask = mask.data();
        f.mask_stride = kW;
        f.exclusion = exclusion.data();
        f.exclusion_stride = kW;
        f.background = background.data();
        f.background_stride = kW;
        f.absorb = absorb;
        f.ghosts = ghosts ? 1 : 0;
        return f;
    }
};

TEST(KxAbsorber, StillBlobIsLearntAtAbsorbAndStaysLearntWhileTheFrameHolds) {
    Absorber a(kx_absorber_create(kW, kH));
    ASSERT_TRUE(a);
    const Rect box{10, 8, 22, 18};
    const int absorb = 25, area = (box.x1 - box.x0) * (box.y1 - box.y0);
    // Frame 1 brings the object (a move: every pixel newly covered); the
    // counts, checked in every other frame, reach absorb within two checks
    // of frame absorb, and it is learnt whole; then it stays learnt.
    int learnt_at = 0;
    for (int k = 0; k <= absorb + 20; ++k) {
        Planes p;
        if (k > 0) p.object(box, 30);
        kx_absorber_frame f = p.view(absorb, false);
        const int32_t learnt = kx_absorber_apply(a.get(), &f);
        if (k == 0) continue;  // frame 0: only the background
        if (learnt > 0) {
            EXPECT_EQ(learnt_at, 0) << "learnt twice";
            EXPECT_EQ(learnt, area);
            EXPECT_EQ(p.background[12 * kW + 15], 30);  // the estimate takes the new look
            learnt_at = k;
        }
        EXPECT_EQ(p.set_in(p.mask, box), learnt_at ? 0 : area) << "frame " << k;
        EXPECT_EQ(p.set_in(p.exclusion, box), learnt_at ? 0 : area) << "frame " << k;
    }
    EXPECT_GE(learnt_at, absorb);
    EXPECT_LE(learnt_at, absorb + 5);
    // The frame changes there (something else comes): a change counts once
    // it has lasted two checks, and the pixels are foreground again.
    int back_at = 0;
    for (int k = 1; k <= 6 && !back_at; ++k) {
        Planes p;
        p.object(box, 200);
        kx_absorber_frame f = p.view(absorb, false);
        ASSERT_GE(kx_absorber_apply(a.get(), &f), 0);
        if (p.set_in(p.mask, box) == area) back_at = k;
    }
    EXPECT_GE(back_at, 2);
    EXPECT_LE(back_at, 4);
}

TEST(KxAbsorber, BlobWhoseOutlineMovesIsNotLearnt) {
    // A flat object, 30 pixels long, sliding one pixel a frame back and forth
    // over 10 pixels: its inside looks the same from frame to frame, but the
    // frame changes at its front and back.
    Absorber a(kx_absorber_create(kW, kH));
    ASSERT_TRUE(a);
    for (int k = 1; k <= 200; ++k) {
        const int x0 = k % 20 < 10 ? k % 10 : 10 - k % 10;  // back and forth over 10 pixels
        const Rect body{x0, 10, x0 + 30, 16};
        Planes p;
        p.object(body, 60);
        kx_absorber_frame f = p.view(8, false);
        ASSERT_EQ(kx_absorber_apply(a.get(), &f), 0) << "frame " << k;
    }
}

TEST(KxAbsorber, ZeroAbsorbKeepsStillBlobs) {
    Absorber a(kx_absorber_create(kW, kH));
    ASSERT_TRUE(a);
    const Rect box{5, 5, 15, 15};
    for (int k = 1; k <= 300; ++k) {
        Planes p;
        p.object(box, 30);
        kx_absorber_frame f = p.view(0, true);
        ASSERT_EQ(kx_absorber_apply(a.get(), &f), 0);
        ASSERT_EQ(p.set_in(p.mask, box), 100);
    }
}

TEST(KxAbsorber, GhostGoesAfterFourChecksAndObjectsStay) {
    const Rect place{10, 8, 22, 18};
    struct Case {
        const char* name;
        int frame_inside, background_inside;  // grey values inside the blob
        bool learnt;
    };
    // Ghost: the frame is the plain background (100) inside the blob, the
    // estimate still holds the object (30). Object: the other way round.
    const Case cases[] = {{"ghost", 100, 30, true}, {"object", 30, 100, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Absorber a(kx_absorber_create(kW, kH));
        ASSERT_TRUE(a);
        int learnt_at = 0;
        for (int k = 1; k <= 30 && !learnt_at; ++k) {
            Planes p;
            p.object(place, c.frame_inside);
            for (int y = place.y0; y < place.y1; ++y)
                for (int x = place.x0; x < place.x1; ++x) p.background[y * kW + x] = static_cast<uint8_t>(c.background_inside);
            kx_absorber_frame f = p.view(10000, true);
            if (kx_absorber_apply(a.get(), &f) > 0) learnt_at = k;
        }
        if (c.learnt) {
            EXPECT_GE(learnt_at, 7);  // four checks, in every other frame
            EXPECT_LE(learnt_at, 9);
        } else
            EXPECT_EQ(learnt_at, 0);
    }
}

TEST(KxAbsorber, ShorterAbsorbBetweenChecksLearnsAHalfRipeBlobWhole) {
    // An object stands; later a second one joins it into one blob. When the
    // absorption time drops to where the first one's counts already are and
    // the second one's are not, the next check finds half of the blob ripe
    // and learns all of it, the second object too (the counts of the time
    // before must not be what the check compares).
    Absorber a(kx_absorber_create(kW, kH));
    ASSERT_TRUE(a);
    const Rect first{6, 8, 16, 18}, second{16, 8, 22, 18};
    const int area = 100 + 60;
    auto frame = [&](int k, int absorb) {
        Planes p;
        p.object(first, 30);
        if (k > 40) p.object(second, 60);
        kx_absorber_frame f = p.view(absorb, false);
        const int32_t learnt = kx_absorber_apply(a.get(), &f);
        EXPECT_GE(learnt, 0) << "frame " << k;
        return std::make_pair(learnt, p.set_in(p.mask, first) + p.set_in(p.mask, second));
    };
    int k = 1;
    for (; k <= 70; ++k) ASSERT_EQ(frame(k, 1000).first, 0) << "frame " << k;
    // The new time lies beyond what the next check brings the second
    // object's counts to, and at most half of the first one's (where the
    // two meet the counts started again) are short of it.
    int second_most = 0;
    for (int y = second.y0; y < second.y1; ++y)
        for (int x = second.x0; x < second.x1; ++x) second_most = std::max(second_most, kx_absorber_get_still(a.get(), x, y));
    const int absorb = second_most + 2 * KX_ABSORB_CHECK_EVERY;
    int ripe = 0;
    for (int y = first.y0; y < first.y1; ++y)
        for (int x = first.x0; x < first.x1; ++x) ripe += kx_absorber_get_still(a.get(), x, y) >= absorb;
    ASSERT_GE(2 * ripe, area);
    int learnt_at = 0;
    for (; k <= 74 && !learnt_at; ++k) {
        const auto [learnt, left] = frame(k, absorb);
        if (learnt > 0) {
            EXPECT_EQ(learnt, area) << "frame " << k;
            EXPECT_EQ(left, 0) << "frame " << k;
            learnt_at = k;
        }
    }
    EXPECT_GT(learnt_at, 0);
}

TEST(KxAbsorber, RefusesBadArguments) {
    kxtest::ReportRecorder reports;
    EXPECT_EQ(kx_absorber_create(0, 5), nullptr);
    Absorber a(kx_absorber_create(kW, kH));
    ASSERT_TRUE(a);
    EXPECT_EQ(kx_absorber_apply(a.get(), nullptr), -1);
    Planes p;
    kx_absorber_frame f = p.view(-1, false);
    EXPECT_EQ(kx_absorber_apply(a.get(), &f), -1);
    f = p.view(5, false);
    f.mask = nullptr;
    EXPECT_EQ(kx_absorber_apply(a.get(), &f), -1);
    const std::vector<std::string> messages = reports.messages();
    EXPECT_EQ(messages, std::vector<std::string>(4, "Invalid params"));
    kx_absorber_delete(nullptr);
}

}  // namespace
