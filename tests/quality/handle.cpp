// The one-call handle korvix_quality: with the raw options its masks are
// those of korvix_calc_foreground and korvix_update driven by hand; the
// pixel-buffer form equals the image form and stamps frames itself; flags,
// a caller's index image, moves, resets and new options do what they say;
// refused arguments are reported and change nothing.
#include <korvix/korvix.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using kxtest::Image;

// Ends a handle's life with its owning pointer, so a test that leaves early at a failed ASSERT
// still frees it. unique_ptr skips the deleter for a null pointer, so a refused creation leaves
// nothing to free.
struct HandleDeleter {
    void operator()(korvix_quality* q) const { korvix_quality_delete(q); }
};
using Handle = std::unique_ptr<korvix_quality, HandleDeleter>;
// The same ownership for a subtractor a test creates itself. The pointer that
// korvix_quality_subtractor gives is held raw instead, because it belongs to the handle.
struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};

// Frame t of a small scene: texture, noise, a block moving right and one
// moving down, a light switch at frame 45.
Image scene(int w, int h, int t) {
    // The value depends on x, y and t alone, so each call with the same arguments makes the same
    // frame and two handles can be fed separately made copies.
    Image frame = kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
        // Texture gives 60 to 149 and noise adds 0 to 6, so the background stays within 60 to 155.
        // With the blocks at 230 and 20, and the later dimming, no value leaves 0 to 255 and no
        // clamp is needed.
        int v = 60 + (x * 11 + y * 7) % 90 + static_cast<int>(kxtest::mix(static_cast<uint32_t>(x * 31 + y * 977 + t * 7919)) % 7);
        // The left edge wraps at the width: at w = 40 the block starts at x = 1 in frame 19 and is
        // back at x = 0 in frame 58. It is cut off at the right edge rather than split. In a
        // one-pixel-wide scene the remainder is always 0, so the block stands still.
        if (t > 18 && x >= (t - 18) % w && x < (t - 18) % w + 5 && y >= h / 3 && y < h / 3 + 4) v = 230;
        // The division comes before the remainder, so the top row moves every other frame: 0 at t
        // = 26, 1 at 27 and 28, 2 at 29. Set after the bright block, the dark one wins where they
        // overlap.
        if (t > 25 && y >= (t - 25) / 2 % h && y < (t - 25) / 2 % h + 3 && x >= w / 2 && x < w / 2 + 6) v = 20;
        // Dims everything at once, blocks included: 230 becomes 138 and 20 becomes 12.
        if (t >= 45) v = v * 3 / 5;
        return v;
    });
    // Images carry their own time, and korvix_quality_process goes by it, so the stamp has to be
    // set before the frame is handed over.
    zv_image_set_time(frame.get(), t);
    return frame;
}

// Copies the pixels out row after row without padding, so row y starts at y * w and whole masks
// compare with ==, whatever stride the image has.
std::vector<uint8_t> bytes(const zv_image* image) { return kxtest::pixels_of(image); }

// Runs a handle and a bare subtractor with equal parameters side by side and compares each mask. A
// difference in any frame also shows up later, since the mask decides what is learnt.
TEST(QualityHandle, RawOptionsGiveTheLibrarysMasksByHand) {
    const struct {
        const char* name;
        int w, h;
        uint8_t threaded;
        bool similarity, neighbor;
        int32_t min_matches;
    } cases[] = {
        {"defaults", 40, 30, 0, true, false, 1},
        {"threaded", 40, 30, 1, true, false, 1},
        {"fifo, two matches", 37, 23, 0, false, false, 2},
        {"neighbours", 33, 17, 1, true, true, 3},
        {"1x19", 1, 19, 0, true, false, 1},
        {"19x1", 19, 1, 0, false, true, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        korvix_params p = korvix_default_params;
        p.similarity_update = c.similarity;
        p.neighbor_difference = c.neighbor;
        p.min_matches = c.min_matches;
        Handle q(korvix_quality_create(c.w, c.h, c.threaded, &p, &korvix_quality_raw_options));
        std::unique_ptr<korvix, KorvixDeleter> k(korvix_create(c.w, c.h, c.threaded, &p));
        ASSERT_TRUE(q && k);
        // Zero everywhere is the threshold index that the handle must match when it is given no
        // index image under the raw options.
        Image index = kxtest::make_uniform(c.w, c.h, ZV_FORMAT_U8, 0);
        // Counts foreground over all frames, because two sides that both stayed blank would pass
        // the comparison without proving anything.
        size_t foreground = 0;
        for (int t = 1; t <= 60; ++t) {
            Image frame = scene(c.w, c.h, t);
            // The order matters: the frame is classified against what was learnt before it, and
            // then learnt with its own mask as the exclusion, so foreground pixels stay out of the
            // model.
            Image by_hand(korvix_calc_foreground(k.get(), frame.get(), index.get()));
            ASSERT_TRUE(by_hand);
            korvix_update(k.get(), frame.get(), by_hand.get());
            Image handled(korvix_quality_process(q.get(), frame.get(), nullptr, 0));
            ASSERT_TRUE(handled);
            ASSERT_EQ(bytes(handled.get()), bytes(by_hand.get())) << "frame " << t;
            for (uint8_t v : bytes(handled.get())) foreground += v != 0;
        }
        EXPECT_GT(foreground, 0u);
    }
}

// Feeds the same 60 frames to two handles, one as images stamped by the scene and one as plain
// buffers that carry no time. Equal masks need the second handle to count 1, 2, 3 and so on by
// itself.
TEST(QualityHandle, PixelBuffersEqualImagesAndAreStampedByTheHandle) {
    const int w = 29, h = 21;
    for (const char* text : {"raw", "defaults", "defaults,post=median5,blobs=4,global=off"}) {
        SCOPED_TRACE(text);
        korvix_quality_options o = korvix_quality_raw_options;
        ASSERT_EQ(korvix_quality_parse(&o, text, nullptr, 0), 0);
        Handle images(korvix_quality_create(w, h, 0, nullptr, &o)), pixels(korvix_quality_create(w, h, 0, nullptr, &o));
        ASSERT_TRUE(images && pixels);
        EXPECT_EQ(korvix_quality_next_time(pixels.get()), 1);
        // Frames at a stride of their own, masks written at another.
        const int stride = w + 7, mask_stride = w + 3;
        // Rows are 36 bytes apart in the frame buffer and 32 in the mask buffer, for 29 pixels.
        // The fill value 0x5a marks bytes 29 to 31 of each mask row, so a write past the width is
        // noticed.
        std::vector<uint8_t> buffer(static_cast<size_t>(stride) * h), mask(static_cast<size_t>(mask_stride) * h, 0x5a);
        for (int t = 1; t <= 60; ++t) {
            Image frame = scene(w, h, t);
            // Copies row by row because the packed rows of 29 bytes have to land 36 bytes apart.
            for (int y = 0; y < h; ++y)
                std::memcpy(&buffer[static_cast<size_t>(y) * stride], bytes(frame.get()).data() + y * w, w);
            Image expected(korvix_quality_process(images.get(), frame.get(), nullptr, 0));
            ASSERT_TRUE(expected);
            ASSERT_EQ(korvix_quality_process_pixels(pixels.get(), buffer.data(), stride, nullptr, 0, 0, mask.data(),
                                                    mask_stride),
                      0);
            // A successful call uses up exactly one stamp, which keeps this handle in step with
            // the images stamped t.
            EXPECT_EQ(korvix_quality_next_time(pixels.get()), t + 1);
            const std::vector<uint8_t> want = bytes(expected.get());
            for (int y = 0; y < h; ++y) {
                ASSERT_EQ(std::memcmp(&mask[static_cast<size_t>(y) * mask_stride], want.data() + y * w, w), 0)
                    << "frame " << t << " row " << y;
                // Nothing beyond the row's pixels is written.
                for (int x = w; x < mask_stride; ++x) ASSERT_EQ(mask[static_cast<size_t>(y) * mask_stride + x], 0x5a);
            }
        }
    }
    // After a frame stamped t by the caller, the handle's own stamps go on at t + 1.
    Handle q(korvix_quality_create(w, h, 0, nullptr, nullptr));
    // The jump from a new handle's first stamp to 1000 shows that the count follows the caller's
    // image, not the number of frames processed.
    Image frame = scene(w, h, 1000);
    Image mask(korvix_quality_process(q.get(), frame.get(), nullptr, 0));
    EXPECT_EQ(korvix_quality_next_time(q.get()), 1001);
    // After the largest stamp comes the smallest, without overflowing.
    zv_image_set_time(frame.get(), INT64_MAX);
    // Adding one to INT64_MAX as a signed number is undefined in C++, so the wrap to INT64_MIN has
    // to be made deliberately.
    Image last(korvix_quality_process(q.get(), frame.get(), nullptr, 0));
    EXPECT_EQ(korvix_quality_next_time(q.get()), INT64_MIN);
}

// Handle b gets one pointer as both input and output. Its masks match those of handle a, which
// writes elsewhere, only if no frame pixel is overwritten while it is still needed.
TEST(QualityHandle, TheMaskMayReplaceTheFrameInItsBuffer) {
    const int w = 24, h = 18;
    Handle a(korvix_quality_create(w, h, 0, nullptr, nullptr)), b(korvix_quality_create(w, h, 0, nullptr, nullptr));
    std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
    for (int t = 1; t <= 50; ++t) {
        std::vector<uint8_t> frame = bytes(scene(w, h, t).get()), in_place = frame;
        ASSERT_EQ(korvix_quality_process_pixels(a.get(), frame.data(), w, nullptr, 0, 0, mask.data(), w), 0);
        ASSERT_EQ(korvix_quality_process_pixels(b.get(), in_place.data(), w, nullptr, 0, 0, in_place.data(), w), 0);
        ASSERT_EQ(in_place, mask) << "frame " << t;
    }
}

// Flags and a caller's index image against the stage's steps driven by hand.
TEST(QualityHandle, FlagsAndIndexImagesDoWhatTheySay) {
    const int w = 32, h = 24;
    // With w = 32 the ramp runs from 0 to 248 in steps of 8, so it fits in a byte and gives each
    // column its own threshold index.
    Image ramp = kxtest::make_image(w, h, ZV_FORMAT_U8, [](int x, int) { return x * 8; });
    // Classify-only frames: the subtractor learns nothing, so a subtractor
    // that never learns them gives the same masks.
    Handle classify(korvix_quality_create(w, h, 0, nullptr, &korvix_quality_raw_options));
    // This handle never sees the frames that the other one only classifies. The scene's stamps
    // still agree, as both learn frames 1, 2, 4, 5 and so on under the same times.
    Handle learn(korvix_quality_create(w, h, 0, nullptr, &korvix_quality_raw_options));
    for (int t = 1; t <= 40; ++t) {
        Image frame = scene(w, h, t);
        const bool only_classify = t % 3 == 0;
        Image a(korvix_quality_process(classify.get(), frame.get(), nullptr, only_classify ? KORVIX_QUALITY_CLASSIFY : 0));
        ASSERT_TRUE(a);
        if (!only_classify) {
            Image b(korvix_quality_process(learn.get(), frame.get(), nullptr, 0));
            ASSERT_EQ(bytes(a.get()), bytes(b.get())) << "frame " << t;
        }
    }
    // Equal masks could hide an extra sample, so the sample counts are compared as well.
    EXPECT_EQ(korvix_get_num_samples(korvix_quality_subtractor(classify.get()), 1),
              korvix_get_num_samples(korvix_quality_subtractor(learn.get()), 1));

    // Learn-everything frames: foreground is learnt too, so what stays still
    // is not foreground for long; and the index image's thresholds apply.
    std::unique_ptr<korvix, KorvixDeleter> k(korvix_create(w, h, 0, nullptr));
    Handle all(korvix_quality_create(w, h, 0, nullptr, &korvix_quality_raw_options));
    // An empty exclusion holds no pixel back, so the update learns the whole frame, which is what
    // KORVIX_QUALITY_LEARN_ALL has to equal.
    Image nothing = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    for (int t = 1; t <= 40; ++t) {
        Image frame = scene(w, h, t);
        Image by_hand(korvix_calc_foreground(k.get(), frame.get(), ramp.get()));
        korvix_update(k.get(), frame.get(), nothing.get());
        Image handled(korvix_quality_process(all.get(), frame.get(), ramp.get(), KORVIX_QUALITY_LEARN_ALL));
        ASSERT_TRUE(by_hand && handled);
        ASSERT_EQ(bytes(handled.get()), bytes(by_hand.get())) << "frame " << t;
    }
}

TEST(QualityHandle, MovesResetsAndNewOptions) {
    const int w = 30, h = 20;
    Handle q(korvix_quality_create(w, h, 0, nullptr, &korvix_quality_default_options));
    ASSERT_TRUE(q);
    // Borrowed from the handle and kept through the option change and the reset below, to check
    // that the same subtractor lives on. It must not be deleted here.
    korvix* k = korvix_quality_subtractor(q.get());
    // The masks are dropped at once; these frames only fill the model. The temporary scene image
    // lives until the end of the full expression, so its pointer stays valid during the call.
    for (int t = 1; t <= 30; ++t) Image(korvix_quality_process(q.get(), scene(w, h, t).get(), nullptr, 0));
    EXPECT_TRUE(korvix_is_initialized(k));
    // A row-major 3x3 matrix for a plain shift by (2, 1).
    const zv_homography shift{{1, 0, 2, 0, 1, 1, 0, 0, 1}};
    EXPECT_EQ(korvix_quality_move(q.get(), scene(w, h, 31).get(), &shift), 0);

    // New options: the subtractor keeps what it learnt, the stage follows them.
    korvix_quality_options o = *korvix_quality_get_options(q.get());
    // Parsing over a copy of the current options changes only the filter and the blob size and
    // keeps the rest.
    ASSERT_EQ(korvix_quality_parse(&o, "post=fill3,blobs=0", nullptr, 0), 0);
    ASSERT_EQ(korvix_quality_set_options(q.get(), &o), 0);
    EXPECT_EQ(korvix_quality_get_options(q.get())->filter, KORVIX_FILTER_FILL3);
    EXPECT_TRUE(korvix_is_initialized(korvix_quality_subtractor(q.get())));
    EXPECT_EQ(korvix_quality_subtractor(q.get()), k);

    // Under way, new options do not start a new warm-up: the moving block is
    // not learnt everywhere for another 20 frames. (Options whose stage keeps
    // no other state, so that the masks tell.)
    korvix_quality_options warm = korvix_quality_raw_options;
    warm.warmup_frames = 20;
    Handle fresh(korvix_quality_create(w, h, 0, nullptr, &warm));
    Handle changed(korvix_quality_create(w, h, 0, nullptr, &warm));
    for (int t = 1; t <= 30; ++t) {
        Image(korvix_quality_process(fresh.get(), scene(w, h, t).get(), nullptr, 0));
        Image(korvix_quality_process(changed.get(), scene(w, h, t).get(), nullptr, 0));
    }
    // The options are the same as before, so only the call itself could make the two handles
    // differ. Both are past their 20 warm-up frames by frame 30, and a restarted warm-up would
    // cover all of frames 31 to 40.
    ASSERT_EQ(korvix_quality_set_options(changed.get(), &warm), 0);
    for (int t = 31; t <= 40; ++t) {
        Image a(korvix_quality_process(fresh.get(), scene(w, h, t).get(), nullptr, 0));
        Image b(korvix_quality_process(changed.get(), scene(w, h, t).get(), nullptr, 0));
        ASSERT_EQ(bytes(a.get()), bytes(b.get())) << "frame " << t;
    }

    // Refused options leave the handle as it was.
    kxtest::ReportRecorder reports;
    korvix_quality_options bad = o;
    // A single bad field in otherwise accepted options, so the refusal can only come from the
    // gain.
    bad.index_gain = -1;
    EXPECT_EQ(korvix_quality_set_options(q.get(), &bad), -1);
    EXPECT_EQ(korvix_quality_get_options(q.get())->index_gain, o.index_gain);
    EXPECT_EQ(reports.count(), 1u);

    // Reset: the subtractor fills again (all clear), the stamps go on.
    const int64_t next = korvix_quality_next_time(q.get());
    korvix_quality_reset(q.get());
    // Read through the old pointer: the reset empties the subtractor in place.
    EXPECT_FALSE(korvix_is_initialized(k));
    EXPECT_EQ(korvix_quality_next_time(q.get()), next);
    Image mask(korvix_quality_process(q.get(), scene(w, h, 40).get(), nullptr, 0));
    ASSERT_TRUE(mask);
    EXPECT_EQ(bytes(mask.get()), std::vector<uint8_t>(static_cast<size_t>(w) * h, 0));
}

TEST(QualityHandle, RefusedArgumentsAreReportedAndChangeNothing) {
    const int w = 16, h = 12;
    kxtest::ReportRecorder reports;
    korvix_params refused = korvix_default_params;
    // More matches than the library accepts, which makes the parameters invalid while the size is
    // fine.
    refused.min_matches = 99;
    EXPECT_EQ(korvix_quality_create(0, h, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(korvix_quality_create(w, -1, 0, nullptr, nullptr), nullptr);
    EXPECT_EQ(korvix_quality_create(w, h, 0, &refused, nullptr), nullptr);
    // Only a lower bound, since a refused creation may report more than once on its way out.
    EXPECT_GE(reports.count(), 3u);

    Handle q(korvix_quality_create(w, h, 0, nullptr, nullptr));
    ASSERT_TRUE(q);
    // One column too wide, and used below as a frame, as an index image and as the first frame of
    // a move.
    Image frame = scene(w, h, 1), wrong_size = scene(w + 1, h, 1);
    Image wrong_format = kxtest::make_uniform(w, h, ZV_FORMAT_BINARY, 0);
    std::vector<uint8_t> pixels(static_cast<size_t>(w) * h, 100), mask(static_cast<size_t>(w) * h, 7);
    // The identity is a valid move, so the refusal below is down to the frame's size alone.
    const zv_homography h_id{{1, 0, 0, 0, 1, 0, 0, 0, 1}};
    reports.clear();
    const int64_t next = korvix_quality_next_time(q.get());
    EXPECT_EQ(korvix_quality_process(nullptr, frame.get(), nullptr, 0), nullptr);
    EXPECT_EQ(korvix_quality_process(q.get(), nullptr, nullptr, 0), nullptr);
    EXPECT_EQ(korvix_quality_process(q.get(), wrong_size.get(), nullptr, 0), nullptr);
    EXPECT_EQ(korvix_quality_process(q.get(), wrong_format.get(), nullptr, 0), nullptr);
    EXPECT_EQ(korvix_quality_process(q.get(), frame.get(), wrong_size.get(), 0), nullptr);
    // A flag bit the call does not know is refused, not ignored.
    EXPECT_EQ(korvix_quality_process(q.get(), frame.get(), nullptr, 0x4), nullptr);
    // The two flags contradict each other: one learns nothing, the other everything.
    EXPECT_EQ(korvix_quality_process(q.get(), frame.get(), nullptr,
                                     KORVIX_QUALITY_CLASSIFY | KORVIX_QUALITY_LEARN_ALL),
              nullptr);
    EXPECT_EQ(korvix_quality_process_pixels(q.get(), nullptr, w, nullptr, 0, 0, mask.data(), w), -1);
    EXPECT_EQ(korvix_quality_process_pixels(q.get(), pixels.data(), w - 1, nullptr, 0, 0, mask.data(), w), -1);
    // The index buffer is there but its stride of 0 is shorter than a row. With a null index, as
    // in the other calls, a stride of 0 is accepted.
    EXPECT_EQ(korvix_quality_process_pixels(q.get(), pixels.data(), w, pixels.data(), 0, 0, mask.data(), w), -1);
    EXPECT_EQ(korvix_quality_process_pixels(q.get(), pixels.data(), w, nullptr, 0, 0, nullptr, w), -1);
    EXPECT_EQ(korvix_quality_process_pixels(q.get(), pixels.data(), w, nullptr, 0, 0, mask.data(), w - 1), -1);
    EXPECT_EQ(korvix_quality_move(q.get(), wrong_size.get(), &h_id), -1);
    EXPECT_EQ(korvix_quality_move(q.get(), frame.get(), nullptr), -1);
    EXPECT_EQ(korvix_quality_set_options(q.get(), nullptr), -1);
    // Returns nothing, so its refusal shows only in the report count.
    korvix_quality_reset(nullptr);
    // One report per refused call: seven process calls, five with pixel buffers, two moves, one
    // option change and one reset. Adding a call above means raising this number.
    EXPECT_EQ(reports.count(), 16u);
    for (const std::string& m : reports.messages()) EXPECT_EQ(m, "Invalid params");
    // The mask buffer still holds its fill value of 7, so no refused call wrote to it, and the
    // next stamp shows that none was used up.
    EXPECT_EQ(mask, std::vector<uint8_t>(mask.size(), 7));
    EXPECT_EQ(korvix_quality_next_time(q.get()), next);
    // The NULL handle's queries answer without a report.
    reports.clear();
    EXPECT_EQ(korvix_quality_get_options(nullptr), nullptr);
    EXPECT_EQ(korvix_quality_subtractor(nullptr), nullptr);
    // Zero sets the null handle apart from a new one, whose next stamp is 1.
    EXPECT_EQ(korvix_quality_next_time(nullptr), 0);
    korvix_quality_delete(nullptr);
    EXPECT_EQ(reports.count(), 0u);
    // The handle still works.
    EXPECT_EQ(korvix_quality_process_pixels(q.get(), pixels.data(), w, nullptr, 0, 0, mask.data(), w), 0);
}

}  // namespace
