// Helpers shared by the sample model's tests.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "kx_model.h"
#include "test_support.h"

namespace kxmodel {

struct ModelDeleter {
    void operator()(kx_model* model) const { kx_model_delete(model); }
};
using Model = std::unique_ptr<kx_model, ModelDeleter>;

inline Model make_model(int w, int h, int n, int interval, bool binary, bool similarity) {
    return Model(kx_model_create(w, h, n, interval, binary, similarity));
}

inline int model_width(const kx_model* model) { return zv_image_get_width(model->difference); }
inline int model_height(const kx_model* model) { return zv_image_get_height(model->difference); }

// Learns frame through the model's own kind of update, with nothing excluded.
inline void learn(kx_model* model, const zv_image* frame) {
    kxtest::Image mask =
        kxtest::make_uniform(model_width(model), model_height(model), ZV_FORMAT_BINARY, 0);
    if (model->similarity_update)
        kx_model_update_similarity(model, frame, mask.get());
    else
        kx_model_update(model, frame, mask.get());
}

// Learns a uniform frame with the given time stamp.
inline void learn_uniform(kx_model* model, int value, int64_t time) {
    kxtest::Image frame =
        kxtest::make_uniform(model_width(model), model_height(model), ZV_FORMAT_U8, value);
    zv_image_set_time(frame.get(), time);
    learn(model, frame.get());
}

// An image over caller memory of exactly stride * height bytes, so that any
// read past the last row's end is outside the allocation.
struct WrappedImage {
    std::vector<uint8_t> bytes;
    kxtest::Image image;
    WrappedImage(const zv_image* source, int extra_stride = 0) {
        int w = zv_image_get_width(source), h = zv_image_get_height(source);
        int stride = w + extra_stride;
        bytes.assign(static_cast<size_t>(stride) * h, 0xA5);
        std::vector<uint8_t> px = kxtest::pixels_of(source);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                bytes[static_cast<size_t>(y) * stride + x] = px[static_cast<size_t>(y) * w + x];
        image.reset(zv_image_wrap(bytes.data(), stride, zv_image_get_format(source), w, h));
        zv_image_set_time(image.get(), zv_image_get_time(source));
    }
    zv_image* get() const { return image.get(); }
};

}  // namespace kxmodel
