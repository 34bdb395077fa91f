// The quality stage module (kx_quality) held by a small RAII class for the
// tests, and options made from their text form.
#pragma once

#include <korvix/korvix.h>

#include "kx_quality.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kxtest {

// The options of text applied over the raw ones; a refused text fails the test.
inline korvix_quality_options quality_options(const std::string& text) {
    korvix_quality_options o = korvix_quality_raw_options;
    char error[256];
    EXPECT_EQ(korvix_quality_parse(&o, text.c_str(), error, sizeof error), 0) << error;
    return o;
}

// The one-call handle, deleted with the object.
struct HandleDeleter {
    void operator()(korvix_quality* q) const { korvix_quality_delete(q); }
};
using Handle = std::unique_ptr<korvix_quality, HandleDeleter>;

class Stage {
public:
    // A new stage for width x height frames; false when it is refused.
    bool init(int width, int height, const korvix_quality_options& options) {
        stage_.reset(kx_quality_create(width, height, &options));
        return stage_ != nullptr;
    }
    bool valid() const { return stage_ != nullptr; }
    bool refine(zv_image* mask, const zv_image* frame = nullptr) {
        return kx_quality_refine(stage_.get(), mask, frame) == 0;
    }
    const zv_image* prepare(const zv_image* frame) { return kx_quality_prepare(stage_.get(), frame); }
    const zv_image* exclusion(const zv_image* final_mask) const {
        return kx_quality_get_exclusion(stage_.get(), final_mask);
    }
    const zv_image* index_image() const { return kx_quality_get_index_image(stage_.get()); }
    bool global_change() const { return kx_quality_is_global_change(stage_.get()) != 0; }
    void moved() { kx_quality_moved(stage_.get()); }
    void camera_residue(const double corners[8], uint8_t resampled) {
        kx_quality_camera_residue(stage_.get(), corners, resampled);
    }
    void reset() { kx_quality_reset(stage_.get()); }
    int gain() const { return kx_quality_get_gain(stage_.get()); }
    int level(int x, int y) const { return kx_quality_get_level(stage_.get(), x, y); }
    const korvix_quality_options& options() const { return stage_->options; }
    kx_quality* get() { return stage_.get(); }

private:
    struct Deleter {
        void operator()(kx_quality* q) const { kx_quality_delete(q); }
    };
    std::unique_ptr<kx_quality, Deleter> stage_;
};

}  // namespace kxtest
