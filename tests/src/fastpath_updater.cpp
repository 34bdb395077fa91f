// The one-pass similarity update against the updater's sequence of
// whole-image operations: random samples, masks and exclusions (also with
// byte values other than 0 and 255, which the mask operations treat bit by
// bit), every rotation, forced updates, sample counts around the one-pass
// limit, and the refusals, which both forms report alike.
#include "fastpath_fixture.h"
#include "kernels/fused.h"
#include "kx_similarity_updater.h"

using namespace kxtest;

namespace {

// unique_ptr does not call a deleter for a null pointer, so a failed create needs no test here.
struct UpdaterDeleter {
    void operator()(kx_similarity_updater* u) const { kx_similarity_updater_delete(u); }
};
using Updater = std::unique_ptr<kx_similarity_updater, UpdaterDeleter>;

// A quarter of the pixels 0 (binary: 255), the rest any byte (binary, unless
// odd values are asked for: 0).
Image random_bytes(int w, int h, int format, std::minstd_rand& rng, bool odd_values) {
    return make_image(w, h, format, [&](int, int) {
        // One draw serves a pixel: the low two bits choose the quarter, bits 8 to 15 give the
        // value. A draw of 0x1235 has low bits 01, so a U8 pixel becomes 0x12 = 18; 0x1234 has low
        // bits 00 and gives 0.
        const unsigned r = static_cast<unsigned>(rng());
        const bool quarter = (r & 3) == 0;
        if (format == ZV_FORMAT_U8 || odd_values) return quarter ? 0 : static_cast<int>((r >> 8) & 255);
        return quarter ? 255 : 0;
    });
}

// What two runs must agree on: the final bytes of the samples in slot order, four counters after
// each update, and the report texts in order.
struct Outcome {
    std::vector<std::vector<uint8_t>> samples;
    std::vector<int64_t> counters;
    std::vector<std::string> reports;
    bool operator==(const Outcome& o) const {
        return samples == o.samples && counters == o.counters && reports == o.reports;
    }
};

// n updates that fill, then 22 updates of the full samples with force rate `rate`; one_pass chooses
// the entry point.
Outcome run(int w, int h, int n, int rate, bool odd_values, bool one_pass, unsigned seed) {
    // Both entry points are run with the same seed, so they see the same frames, exclusions and
    // masks.
    std::minstd_rand rng(seed + 1);
    Updater u(kx_similarity_updater_create(w, h, n, 2570));
    EXPECT_TRUE(u);
    kx_similarity_updater_set_force_update_rate(u.get(), rate);
    // The slots belong to this function, not to the updater: they start null, are filled by the
    // updates and are deleted below.
    std::vector<zv_image*> samples(static_cast<size_t>(n), nullptr);
    int32_t filled = 0;
    Outcome out;
    ReportRecorder rec;
    for (int i = 0; i < n + 22; ++i) {
        Image frame = random_bytes(w, h, ZV_FORMAT_U8, rng, false);
        Image exclusion = random_bytes(w, h, ZV_FORMAT_BINARY, rng, odd_values);
        std::vector<Image> masks;
        std::vector<zv_image*> raw;
        // Masks are drawn even while the samples fill and they are not passed. The random sequence
        // therefore never depends on the updater's state.
        for (int j = 0; j < n; ++j) {
            masks.push_back(random_bytes(w, h, ZV_FORMAT_BINARY, rng, odd_values));
            raw.push_back(masks.back().get());
        }
        // filled is written by the update, so this is decided afresh in each round: no masks until
        // the n slots are full.
        zv_image* const* similar = filled < n ? nullptr : raw.data();
        if (one_pass)
            kx_similarity_updater_update_fused(u.get(), samples.data(), frame.get(), similar,
                                               exclusion.get(), &filled);
        else
            kx_similarity_updater_update(u.get(), samples.data(), frame.get(), similar,
                                         exclusion.get(), &filled);
        // Recording after each update catches a counter that differs for a while and then agrees
        // again.
        out.counters.insert(out.counters.end(), {filled, u->next_index, u->forced_index,
                                                 u->updates_since_forced});
    }
    for (zv_image* s : samples) {
        out.samples.push_back(pixels_of(s));
        zv_image_delete(s);
    }
    out.reports = rec.trace();
    return out;
}

TEST(FastPathUpdater, OnePassEqualsTheWholeImageSequence) {
    struct Size {
        int w, h;
    };
    const Size sizes[] = {{1, 1}, {31, 2}, {33, 3}, {100, 4}, {2050, 1}};
    for (int path : fused_paths()) {
        for (const Size& s : sizes) {
            for (int n : {1, 2, 7, KX_FUSED_MAX_SAMPLES, KX_FUSED_MAX_SAMPLES + 1}) {
                for (int rate : {0, 1, 20}) {
                    for (bool odd : {false, true}) {
                        SCOPED_TRACE(testing::Message() << "path " << path << " " << s.w << "x" << s.h
                                                        << " n " << n << " rate " << rate << " odd " << odd);
                        // Path and odd values are not part of the seed; 31x2 with n 7 and rate 20
                        // gives 4061 + 49 + 20 = 4130.
                        const unsigned seed = static_cast<unsigned>(s.w * 131 + n * 7 + rate);
                        Outcome reference;
                        {
                            // The inner block ends the C path's scope before the path under test
                            // is chosen. The reference is the whole-image sequence on C kernels.
                            KernelPath c(ZV_PATH_C);
                            reference = run(s.w, s.h, n, rate, odd, false, seed);
                        }
                        KernelPath fused(path);
                        ASSERT_EQ(run(s.w, s.h, n, rate, odd, true, seed), reference);
                    }
                }
            }
        }
    }
}

// Refusals and the missing masks go through the updater's own checks.
TEST(FastPathUpdater, RefusalsAreReportedAsByTheSequence) {
    const int w = 9, h = 4, n = 3;
    Image frame = make_uniform_frame(w, h, 5, 100);
    Image wrong = make_uniform_frame(w + 1, h, 5, 100);
    Image exclusion = make_clear_mask(w, h);
    // Variants: 0 passes no masks, 1 a frame one pixel too wide, 2 a second mask of the wrong
    // image, 3 a null updater. Updater and samples are built anew for each call, so no attempt
    // sees another's changes.
    auto attempt = [&](bool one_pass, int variant) {
        Updater u(kx_similarity_updater_create(w, h, n, 2570));
        std::vector<Image> owned;
        std::vector<zv_image*> samples;
        std::vector<zv_image*> masks;
        for (int i = 0; i < n; ++i) {
            owned.push_back(make_uniform_frame(w, h, i, 10 * i));
            samples.push_back(owned.back().get());
            owned.push_back(make_uniform(w, h, ZV_FORMAT_BINARY, 255));
            masks.push_back(owned.back().get());
        }
        // The slots count as full, so missing masks in variant 0 cannot pass for the filling
        // phase.
        int32_t filled = n;
        zv_image* const* similar = variant == 0 ? nullptr : masks.data();
        const zv_image* f = variant == 1 ? wrong.get() : frame.get();
        if (variant == 2) masks[1] = wrong.get();
        kx_similarity_updater* up = variant == 3 ? nullptr : u.get();
        ReportRecorder rec;
        if (one_pass)
            kx_similarity_updater_update_fused(up, samples.data(), f, similar, exclusion.get(), &filled);
        else
            kx_similarity_updater_update(up, samples.data(), f, similar, exclusion.get(), &filled);
        std::vector<std::string> trace = rec.trace();
        // The samples start at 0, 10 and 20 and the frame is 100, so a sample written in spite of
        // the refusal shows in its first pixel.
        for (zv_image* s : samples) trace.push_back(std::to_string(pixels_of(s)[0]));
        // Read through u, as up is null in variant 3.
        trace.push_back(std::to_string(u->updates_since_forced));
        return trace;
    };
    for (int variant = 0; variant < 4; ++variant) {
        SCOPED_TRACE(variant);
        const std::vector<std::string> reference = attempt(false, variant);
        ASSERT_GE(reference.size(), 1u + n);
        // Without a report, entry 0 would be the first sample's pixel value, such as "0", and this
        // search would fail.
        EXPECT_NE(reference[0].find("kx_similarity_updater_update: "), std::string::npos);
        EXPECT_EQ(attempt(true, variant), reference);
    }
}

}  // namespace
