// Shared helpers of the tests: RAII image handles, generated images and a
// reporter that records what the library reports.
#pragma once

#include <korvix/korvix.h>
#include <korvix/zv_faults.h>
#include <korvix/zv_system.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace kxtest {

// Builds test images through the library's C calls, reads their pixels back, and records what the
// library sends to its global logger_reporter hook. Image owns what zv_image_create returns and
// hands it to zv_image_delete. Pixel access takes the stride the library reports, with one byte
// per pixel. ReportRecorder replaces the hook while it lives; its static callback finds the object
// through one shared pointer, so only one recorder can receive reports at a time.
struct ImageDeleter {
    void operator()(zv_image* image) const { zv_image_delete(image); }
};
using Image = std::unique_ptr<zv_image, ImageDeleter>;

// A 32-bit integer hash, for noise that every machine makes alike.
inline uint32_t mix(uint32_t v) {
    v ^= v >> 16;
    // Unsigned multiplication wraps modulo 2^32. The multipliers are odd and the shifts
    // reversible, so different inputs never collide; mix(0) stays 0.
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

// A new owned image filled by fn(x, y).
template <typename Fn>
Image make_image(int width, int height, int format, Fn fn) {
    Image image(zv_image_create(nullptr, ZV_CREATE_DEFAULT, format, width, height, nullptr));
    // A failed creation comes back as an empty handle, before any pixel is touched.
    if (!image) return image;
    int32_t stride = 0;
    uint8_t* pixels = zv_image_write_pixels_c(image.get(), 0, &stride);
    // Raster order fixes which draw of make_random lands on which pixel. The cast keeps the low
    // eight bits, so 256 is stored as 0.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels[x + y * stride] = static_cast<uint8_t>(fn(x, y));
    return image;
}

inline Image make_uniform(int width, int height, int format, int value) {
    return make_image(width, height, format, [value](int, int) { return value; });
}

inline Image make_random(int width, int height, int format, std::mt19937& rng) {
    std::uniform_int_distribution<int> dist(0, 255);
    return make_image(width, height, format, [&](int, int) {
        int v = dist(rng);
        // A binary image takes the lowest bit of the draw: 7 gives 255, 6 gives 0.
        return format == ZV_FORMAT_BINARY ? (v & 1 ? 255 : 0) : v;
    });
}

// Does no range check: x and y have to lie inside the image.
inline int pixel(const zv_image* image, int x, int y) {
    int32_t stride = 0;
    const uint8_t* pixels = zv_image_read_pixels_c(image, 0, &stride);
    return pixels[x + y * stride];
}

inline void set_pixel(zv_image* image, int x, int y, int value) {
    int32_t stride = 0;
    uint8_t* pixels = zv_image_write_pixels_c(image, 0, &stride);
    pixels[x + y * stride] = static_cast<uint8_t>(value);
}

// Pixels of the image's area, row by row (padding left out).
inline std::vector<uint8_t> pixels_of(const zv_image* image) {
    int32_t stride = 0;
    const uint8_t* pixels = zv_image_read_pixels_c(image, 0, &stride);
    int w = zv_image_get_width(image), h = zv_image_get_height(image);
    std::vector<uint8_t> out(static_cast<size_t>(w) * h);
    // Source rows are stride apart, output rows w apart: with w 3 and stride 32, pixel (1, 2)
    // moves from 65 to 7.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) out[static_cast<size_t>(y) * w + x] = pixels[x + y * stride];
    return out;
}

struct Report {
    int32_t level;
    std::string file;
    std::string function;
    int32_t line;
    std::string message;
};

// Installs a recording reporter for its lifetime (thread-safe).
class ReportRecorder {
public:
    ReportRecorder() : previous_(logger_reporter) {
        // Set before the hook, so that the first report already finds its recorder; the destructor
        // undoes both in the opposite order.
        instance() = this;
        logger_reporter = &ReportRecorder::record;
    }
    ~ReportRecorder() {
        logger_reporter = previous_;
        instance() = nullptr;
    }
    ReportRecorder(const ReportRecorder&) = delete;
    ReportRecorder& operator=(const ReportRecorder&) = delete;

    std::vector<Report> reports() const {
        // Readers copy under the lock, so the result stays valid while other threads go on
        // reporting.
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_;
    }
    std::vector<std::string> messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : reports_) out.push_back(r.message);
        return out;
    }
    // "function: message" of every report, in order.
    std::vector<std::string> trace() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> out;
        for (const auto& r : reports_) out.push_back(r.function + ": " + r.message);
        return out;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return reports_.size();
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        reports_.clear();
    }

private:
    static ReportRecorder*& instance() {
        static ReportRecorder* current = nullptr;
        return current;
    }
    static void record(int32_t level, const char* file, const char* function, int32_t line,
                       const char* format, ...) {
        char buffer[1024];
        va_list args;
        va_start(args, format);
        // Cuts messages after 1023 characters. Formatting uses a local buffer, so the lock is
        // needed only for the append.
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        ReportRecorder* self = instance();
        if (!self) return;
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->reports_.push_back({level, file ? file : "", function ? function : "", line, buffer});
    }

    logger_reporter_fn previous_;
    mutable std::mutex mutex_;
    std::vector<Report> reports_;
};

}  // namespace kxtest
