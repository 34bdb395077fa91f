// Helpers of the robustness tests: owning subtractor handles, a scope for
// failure injection and deterministic generated frames.
#pragma once

#include "korvix.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <korvix/korvix.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// ROBUST_TSAN: built with the thread sanitizer, which looks for races (only
// sessions with workers have any).
#if defined(__SANITIZE_THREAD__)
#define ROBUST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ROBUST_TSAN 1
#endif
#endif

namespace kxrobust {

using kxtest::Image;

struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
using Korvix = std::unique_ptr<korvix, KorvixDeleter>;

// korvix_create; a threaded handle's workers then take part in every frame,
// whatever its size, so that the small frames of these tests reach them.
inline korvix* create_handle(int32_t w, int32_t h, bool threaded, const korvix_params* p) {
    korvix* k = korvix_create(w, h, threaded ? 1 : 0, p);
    if (k && k->workers) kx_workers_fix_plan(k->workers, 3, 1);
    return k;
}

// Turns injection off and restarts the counters when the scope ends.
struct FaultScope {
    FaultScope(int64_t n, int mask) { zv_fault_fail_nth(n, mask); }
    ~FaultScope() { zv_fault_fail_nth(0, 0); }
    FaultScope(const FaultScope&) = delete;
    FaultScope& operator=(const FaultScope&) = delete;
};

using kxtest::mix;

// Frame i of a small scene: a smooth textured background, a bright block
// moving right and some noise. Stamped i + 1.
inline Image scene_frame(int w, int h, int i, uint32_t seed) {
    Image image = kxtest::make_image(w, h, ZV_FORMAT_U8, [&](int x, int y) {
        int v = 70 + ((x * 5 + y * 3) & 63) + static_cast<int>(mix(seed ^ (x * 131 + y)) % 16);
        int bx = (i * 2) % (w + 6) - 6, by = h / 3;
        if (x >= bx && x < bx + 6 && y >= by && y < by + std::max(1, h / 3)) v = 230;
        v += static_cast<int>(mix(seed * 977u + i * 7919u + x * 31u + y) % 5) - 2;
        return std::clamp(v, 0, 255);
    });
    if (image) zv_image_set_time(image.get(), i + 1);
    return image;
}

// Threshold index image: a horizontal ramp over the whole index range.
inline Image ramp_index(int w, int h) {
    return kxtest::make_image(w, h, ZV_FORMAT_U8,
                              [w](int x, int) { return w > 1 ? x * 255 / (w - 1) : 0; });
}

// True when the image is a binary mask of the given size holding only 0 and 255.
inline bool is_mask_of(const zv_image* image, int w, int h) {
    if (!image || zv_image_get_format(image) != ZV_FORMAT_BINARY ||
        zv_image_get_width(image) != w || zv_image_get_height(image) != h)
        return false;
    for (uint8_t v : kxtest::pixels_of(image))
        if (v != 0 && v != 255) return false;
    return true;
}

inline int watch_count() { return zv_watch_list(nullptr, nullptr); }

// Watches one public call: whether the injected failure happened inside it
// and whether anything was reported meanwhile. Broken rules go to problems,
// each named after the call; injected is set when the failure happened here.
class CallCheck {
public:
    CallCheck(const kxtest::ReportRecorder& rec, bool& injected, std::vector<std::string>& problems, std::string what)
        : rec_(rec), injected_(injected), problems_(problems), what_(std::move(what)), reports_(rec.count()),
          before_(zv_fault_triggered() != 0) {}
    bool injected_here() const { return !before_ && zv_fault_triggered() != 0; }
    bool reported() const { return rec_.count() > reports_; }
    // A failed call must have been caused by the injection and reported; a
    // call that the injection missed must report nothing.
    void finish(bool ok) {
        const bool here = injected_here();
        if (here) injected_ = true;
        if (!ok && !here) problem("failed without an injected failure");
        if (!ok && !reported()) problem("failed without a report");
        if (here && !reported()) problem("injected failure not reported");
        if (!here && reported()) problem("reported without an injected failure");
    }
    void problem(const std::string& text) { problems_.push_back(what_ + ": " + text); }

private:
    const kxtest::ReportRecorder& rec_;
    bool& injected_;
    std::vector<std::string>& problems_;
    std::string what_;
    size_t reports_;
    bool before_;
};

// The failable steps of a session run without failures, which must create
// its handle, break no rule and report nothing (0 when it does not).
template <typename Session, typename Run>
int64_t clean_session_steps(const Run& run) {
    kxtest::ReportRecorder rec;
    zv_fault_fail_nth(0, 0);
    const Session clean = run(rec);
    const int64_t steps = zv_fault_count(ZV_FAULT_ALL);
    EXPECT_TRUE(clean.created);
    for (const std::string& p : clean.problems) ADD_FAILURE() << "without failures: " << p;
    EXPECT_EQ(rec.count(), 0u);
    return clean.created && clean.problems.empty() && rec.count() == 0 ? steps : 0;
}

// Runs a session with the n-th failable step failing, for n = 1, 2, ... until
// a session no longer reaches the injected failure (steps: the failable
// steps of a clean session; watches: the debug watches before it). Each
// session must leave the watches as they were, and every problem it noted
// fails the test. judge(session, reports, where, last) adds the session's
// own checks; last is true for the session the injection did not reach.
template <typename Session, typename Run, typename Judge>
void sweep_failures(int64_t steps, int watches, const Run& run, const Judge& judge) {
    for (int64_t n = 1;; ++n) {
        kxtest::ReportRecorder rec;
        Session s;
        {
            FaultScope fault(n, ZV_FAULT_ALL);
            s = run(rec);
        }
        const std::string where = "failing step " + std::to_string(n) + " of " + std::to_string(steps);
        EXPECT_EQ(watch_count(), watches) << where;
        for (const std::string& p : s.problems) ADD_FAILURE() << where << ": " << p;
        if (!s.injected) {
            // Threads may order their steps differently, never count more.
            EXPECT_GT(n, steps) << where << ": the injection was not reached";
            judge(s, rec, where, true);
            return;
        }
        judge(s, rec, where, false);
        if (n >= 10 * steps + 100) {
            ADD_FAILURE() << "the sweep does not end";
            return;
        }
        if (testing::Test::HasFailure()) return;
    }
}

}  // namespace kxrobust
