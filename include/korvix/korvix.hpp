/* korvix.hpp: header-only C++17 interface over the C API of libkorvix.
 *
 *     kx::Subtractor bs(width, height);        // defaults, two workers
 *     kx::Image frame(width, height);          // or Image::wrap(pixels, stride, w, h)
 *     ... fill frame ...
 *     kx::Image mask = bs.apply(frame);        // ZV_FORMAT_BINARY, 255 = foreground
 *
 *     kx::Subtractor tuned(width, height, "defaults,post=fill5");  // with the quality stage
 *
 * Failures of the library and refused arguments throw kx::Error; nothing
 * is thrown across the C interface. The library's own failure reports still
 * go through its logger (korvix/logger.h); set_report_handler routes them to
 * a std::function.
 *
 * The namespace is kx: in C++ a namespace cannot share its name with the
 * C handle type korvix.
 *
 * Thread safety: as in C, one Subtractor is used by one thread at a time;
 * separate Subtractors share nothing. Images may be read by several threads
 * at once. */
#ifndef KORVIX_KORVIX_HPP
#define KORVIX_KORVIX_HPP

#if !defined(__cplusplus) || __cplusplus < 201703L
#error "korvix.hpp needs C++17 or newer"
#endif

#include <korvix/korvix.h>

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

/** @namespace kx
 *  C++ interface of libkorvix: RAII images and subtractors, exceptions for
 *  failures, routing of the library's reports. */
namespace kx {

/** Thrown for refused arguments and for failures reported by the library. */
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/** Pixel formats of kx::Image (those of zv_image.h). */
enum class Format : int {
    Grey = ZV_FORMAT_U8,       ///< 8-bit grey: frames, threshold index images
    Binary = ZV_FORMAT_BINARY  ///< one byte per pixel, 0 or 255: masks
};

/** A zv_image held by value: owning and move-only. It either owns its
 *  buffer (created, copied or returned by the library) or is a view of the
 *  caller's memory (wrap), which must then outlive it. */
class Image {
public:
    /** An empty image (no zv_image). */
    Image() noexcept = default;

    /** New owned image, cleared to 0. Throws Error for sizes <= 0 or when
     *  the image cannot be created. */
    Image(int width, int height, Format format = Format::Grey) {
        if (width <= 0 || height <= 0)
            throw Error("kx::Image: size " + std::to_string(width) + "x" +
                        std::to_string(height) + " is not positive");
        image_ = zv_image_create(nullptr, ZV_CREATE_DEFAULT, static_cast<int>(format), width,
                                 height, nullptr);
        if (!image_) throw Error("kx::Image: the image could not be created");
        fill(0);
    }

    /** Takes ownership of an image made by the library (may be NULL). */
    static Image adopt(zv_image* image) noexcept {
        Image out;
        out.image_ = image;
        return out;
    }

    /** A view of caller memory without a copy: pixel (x, y) at
     *  pixels[x + y * stride]. Throws Error for a NULL pointer, a size <= 0,
     *  stride < width or a failure of the library. */
    static Image wrap(uint8_t* pixels, int stride, int width, int height,
                      Format format = Format::Grey) {
        if (!pixels) throw Error("kx::Image::wrap: pixels is NULL");
        if (width <= 0 || height <= 0)
            throw Error("kx::Image::wrap: size " + std::to_string(width) + "x" +
                        std::to_string(height) + " is not positive");
        if (stride < width)
            throw Error("kx::Image::wrap: stride " + std::to_string(stride) +
                        " is below the width " + std::to_string(width));
        Image out;
        out.image_ = zv_image_wrap(pixels, stride, static_cast<int>(format), width, height);
        if (!out.image_) throw Error("kx::Image::wrap: the view could not be created");
        out.view_ = true;
        return out;
    }

    Image(Image&& other) noexcept
        : image_(std::exchange(other.image_, nullptr)), view_(std::exchange(other.view_, false)) {}
    Image& operator=(Image&& other) noexcept {
        if (this != &other) {
            zv_image_delete(image_);
            image_ = std::exchange(other.image_, nullptr);
            view_ = std::exchange(other.view_, false);
        }
        return *this;
    }
    Image(const Image&) = delete;
    Image& operator=(const Image&) = delete;
    ~Image() { zv_image_delete(image_); }

    /** An owned copy of the pixels and the time stamp (also of a view). */
    Image clone() const {
        if (!image_) return Image();
        Image out = adopt(zv_image_copy(image_, ZV_COPY_DATA, nullptr));
        if (!out) throw Error("kx::Image::clone: the copy could not be created");
        return out;
    }

    zv_image* get() noexcept { return image_; }
    const zv_image* get() const noexcept { return image_; }
    /** Gives up ownership; the caller deletes the result with zv_image_delete. */
    zv_image* release() noexcept {
        view_ = false;
        return std::exchange(image_, nullptr);
    }

    explicit operator bool() const noexcept { return image_ != nullptr; }
    bool empty() const noexcept { return image_ == nullptr; }
    /** True for an image made by wrap. */
    bool is_view() const noexcept { return view_; }

    int width() const noexcept { return image_ ? zv_image_get_width(image_) : 0; }
    int height() const noexcept { return image_ ? zv_image_get_height(image_) : 0; }
    /** Row stride in bytes (0 for an empty image). */
    int stride() const noexcept { return image_ ? zv_image_get_stride(image_) : 0; }
    Format format() const noexcept {
        return static_cast<Format>(image_ ? zv_image_get_format(image_) : ZV_FORMAT_U8);
    }
    /** Time stamp: the library's key for "the same frame" (see korvix.h). */
    int64_t time() const noexcept { return image_ ? zv_image_get_time(image_) : 0; }
    void set_time(int64_t time) noexcept {
        if (image_) zv_image_set_time(image_, time);
    }

    /** Address of pixel (0, 0), or nullptr for an empty image. */
    const uint8_t* data() const noexcept {
        int32_t stride = 0;
        return image_ ? zv_image_read_pixels_c(image_, 0, &stride) : nullptr;
    }
    uint8_t* data() noexcept {
        int32_t stride = 0;
        return image_ ? zv_image_write_pixels_c(image_, 0, &stride) : nullptr;
    }
    /** Address of the first pixel of row y (no bounds check). */
    const uint8_t* row(int y) const noexcept {
        return data() + static_cast<std::ptrdiff_t>(y) * stride();
    }
    uint8_t* row(int y) noexcept { return data() + static_cast<std::ptrdiff_t>(y) * stride(); }

    /** Sets every pixel to value. */
    void fill(uint8_t value) noexcept {
        uint8_t* pixels = data();
        if (!pixels) return;
        const int w = width(), h = height(), s = stride();
        for (int y = 0; y < h; ++y)
            std::memset(pixels + static_cast<std::ptrdiff_t>(y) * s, value,
                        static_cast<size_t>(w));
    }

private:
    zv_image* image_ = nullptr;
    bool view_ = false;
};

/** Parameters of a subtractor, initialised with the library's defaults
 *  (korvix_default_params); the fields are those of korvix_params. */
struct Params : korvix_params {
    Params() noexcept : korvix_params(korvix_default_params) {}
    explicit Params(const korvix_params& p) noexcept : korvix_params(p) {}
};

namespace quality {

/** The quality stage's options (korvix_quality_options, see korvix/quality.h),
 *  with their text form. Default-constructed: the library's plain behaviour. */
struct Options : korvix_quality_options {
    Options() noexcept : korvix_quality_options(korvix_quality_raw_options) {}
    explicit Options(const korvix_quality_options& o) noexcept : korvix_quality_options(o) {}
    /** The raw options applied with text (see korvix_quality_parse); throws Error. */
    explicit Options(const std::string& text) { apply(text); }

    /** The library's plain behaviour: index 0, no post-processing. */
    static Options raw() noexcept { return Options(korvix_quality_raw_options); }
    /** The defaults of the korvix program. */
    static Options tools_default() noexcept { return Options(korvix_quality_default_options); }

    /** Applies text over these options, e.g. "defaults,post=fill5"; false
     *  with the parser's message (naming the key and its range), nothing changed. */
    bool try_apply(const std::string& text, std::string& error) {
        char why[512];
        if (korvix_quality_parse(this, text.c_str(), why, sizeof why) == 0) return true;
        error = why;
        return false;
    }
    /** As try_apply; throws Error with the message. */
    Options& apply(const std::string& text) {
        std::string error;
        if (!try_apply(text, error)) throw Error("kx::quality::Options: " + error);
        return *this;
    }
    /** Every option as text, which apply reads back to the same options. */
    std::string text() const {
        std::string out(korvix_quality_format(this, nullptr, 0), '\0');
        korvix_quality_format(this, &out[0], out.size() + 1);
        return out;
    }
    /** Empty when every option lies in its range, else what is wrong. */
    std::string check() const {
        char why[512];
        return korvix_quality_check(this, why, sizeof why) == 0 ? std::string() : std::string(why);
    }
};

/** Every key of the text form with its range and meaning, one per line. */
inline std::string help() {
    std::string out(korvix_quality_help(nullptr, 0), '\0');
    korvix_quality_help(&out[0], out.size() + 1);
    return out;
}

}  // namespace quality

/** The two sample models of a subtractor. */
enum class Model : int32_t { Fast = 0, Slow = 1 };

/** A background subtractor for frames of one size with the quality stage
 *  around it (RAII over korvix_quality_create and korvix_quality_delete).
 *  Movable, not copyable. */
class Subtractor {
public:
    /** New subtractor for width x height frames with the library's plain
     *  behaviour (quality::Options::raw(), the uniform threshold index of
     *  set_thresh_index). threaded: match the two models on two worker
     *  threads of the subtractor's own. Throws Error for a size <= 0 or
     *  refused parameters (the library reports why). */
    Subtractor(int width, int height, bool threaded = true, const Params& params = Params())
        : Subtractor(width, height, quality::Options::raw(), threaded, params) {
        plain_ = true;
    }
    Subtractor(int width, int height, const Params& params, bool threaded = true)
        : Subtractor(width, height, threaded, params) {}
    /** As above, with the quality stage's options (e.g.
     *  quality::Options::tools_default(), the korvix program's defaults), which
     *  apply() and classify() follow; an index image given to apply() replaces
     *  the stage's own. Throws Error for refused options, naming the option. */
    Subtractor(int width, int height, const quality::Options& quality, bool threaded = true,
               const Params& params = Params())
        : params_(params) {
        if (width <= 0 || height <= 0)
            throw Error("kx::Subtractor: size " + std::to_string(width) + "x" +
                        std::to_string(height) + " is not positive");
        const std::string why = quality.check();
        if (!why.empty()) throw Error("kx::Subtractor: " + why);
        handle_.reset(korvix_quality_create(width, height, threaded ? 1 : 0, &params_, &quality));
        if (!handle_)
            throw Error("kx::Subtractor: the subtractor could not be created "
                        "(invalid parameters or out of memory)");
        width_ = width;
        height_ = height;
    }
    /** As above with the options as text (see quality::Options::apply). */
    Subtractor(int width, int height, const std::string& quality, bool threaded = true,
               const Params& params = Params())
        : Subtractor(width, height, quality::Options(quality), threaded, params) {}
    // A string literal would otherwise convert to the bool of threaded.
    Subtractor(int width, int height, const char* quality, bool threaded = true,
               const Params& params = Params())
        : Subtractor(width, height, std::string(quality ? quality : ""), threaded, params) {}

    Subtractor(Subtractor&&) noexcept = default;
    Subtractor& operator=(Subtractor&&) noexcept = default;
    Subtractor(const Subtractor&) = delete;
    Subtractor& operator=(const Subtractor&) = delete;

    /** Classifies a frame and learns it through the quality stage (with the
     *  raw options: calc_foreground, then update with the mask as the
     *  exclusion). The frame is stamped with time, or else with a running
     *  counter (1, 2, ...; after an explicit time t the counter goes on at
     *  t + 1); the caller's image is not changed. Returns the final mask. */
    Image apply(const Image& frame, std::optional<int64_t> time = std::nullopt) {
        return run(frame, nullptr, time, 0);
    }
    /** As apply(frame, time), with a per-pixel threshold index image
     *  (Format::Grey, frame size) in place of the stage's. */
    Image apply(const Image& frame, const Image& thresh_index,
                std::optional<int64_t> time = std::nullopt) {
        check(thresh_index, Format::Grey, "threshold index image");
        return run(frame, &thresh_index, time, 0);
    }
    /** As apply(frame, time), for grey pixels in caller memory:
     *  pixel (x, y) at pixels[x + y * stride]; read only. */
    Image apply(const uint8_t* pixels, int stride, std::optional<int64_t> time = std::nullopt) {
        Image view = Image::wrap(const_cast<uint8_t*>(pixels), stride, width_, height_);
        return run(view, nullptr, time, 0);
    }
    /** Classifies a frame without the subtractor learning it (stamped like
     *  apply; the stage's own state advances, see KORVIX_QUALITY_CLASSIFY). */
    Image classify(const Image& frame, std::optional<int64_t> time = std::nullopt) {
        return run(frame, nullptr, time, KORVIX_QUALITY_CLASSIFY);
    }
    /** As classify(frame, time) with a threshold index image. */
    Image classify(const Image& frame, const Image& thresh_index,
                   std::optional<int64_t> time = std::nullopt) {
        check(thresh_index, Format::Grey, "threshold index image");
        return run(frame, &thresh_index, time, KORVIX_QUALITY_CLASSIFY);
    }

    /** korvix_calc_foreground with the frame's own time stamp and the
     *  uniform threshold index (the library alone, without the stage). A
     *  filling subtractor returns an all-clear mask. */
    Image calc_foreground(const Image& frame) {
        check(frame, Format::Grey, "frame");
        return foreground(frame.get(), uniform_index());
    }
    Image calc_foreground(const Image& frame, const Image& thresh_index) {
        check(frame, Format::Grey, "frame");
        check(thresh_index, Format::Grey, "threshold index image");
        return foreground(frame.get(), thresh_index.get());
    }

    /** korvix_update with the frame's own time stamp (the library alone):
     *  learns the frame everywhere, or except where exclusion_mask
     *  (Format::Binary) is set. */
    void update(const Image& frame) {
        check(frame, Format::Grey, "frame");
        korvix_update(subtractor(), frame.get(), empty_mask());
    }
    void update(const Image& frame, const Image& exclusion_mask) {
        check(frame, Format::Grey, "frame");
        check(exclusion_mask, Format::Binary, "exclusion mask");
        korvix_update(subtractor(), frame.get(), exclusion_mask.get());
    }

    /** Carries the background along a camera move: h maps positions of the
     *  previous view to the view shown by frame. Throws Error on failure; the
     *  subtractor may then be partly moved and stays usable. */
    void move(const Image& frame, const zv_homography& h) {
        check(frame, Format::Grey, "frame");
        if (korvix_quality_move(handle_.get(), frame.get(), &h) != 0)
            throw Error("kx::Subtractor::move: the background could not be moved");
    }
    /** As move, with the 3x3 matrix in row-major order. */
    void move(const Image& frame, const std::array<float, 9>& h) {
        zv_homography hom;
        std::copy(h.begin(), h.end(), hom.m);
        move(frame, hom);
    }

    /** Forgets what was learnt; parameters, options and size stay. The time
     *  stamp counter goes on, so no later frame repeats an earlier stamp. */
    void reset() {
        require_handle();
        korvix_quality_reset(handle_.get());
    }
    /** True once both models hold all their samples. */
    bool initialized() const {
        return handle_ && korvix_is_initialized(subtractor()) != 0;
    }

    /** The quality stage's options. */
    quality::Options options() const {
        require_handle();
        return quality::Options(*korvix_quality_get_options(handle_.get()));
    }
    /** Replaces the stage's options; what the subtractor learnt stays, the
     *  stage starts afresh. Throws Error for refused options. */
    void set_options(const quality::Options& options) {
        require_handle();
        const std::string why = options.check();
        if (!why.empty()) throw Error("kx::Subtractor: " + why);
        if (korvix_quality_set_options(handle_.get(), &options) != 0)
            throw Error("kx::Subtractor: the options could not be applied (out of memory)");
    }

    /** Threshold index used by calc_foreground without an index image, the
     *  same for every pixel: 0 selects thresh_min, 255 selects thresh_min +
     *  thresh_range. Default 0. A subtractor made without quality options
     *  also applies it in apply and classify (its options' constant index). */
    void set_thresh_index(uint8_t index) {
        if (index != thresh_index_value_) index_image_ = Image();
        thresh_index_value_ = index;
        if (plain_) {
            quality::Options o = options();
            o.index_constant = index;
            set_options(o);
        }
    }
    uint8_t thresh_index() const noexcept { return thresh_index_value_; }

    /** Number of samples present in a model. */
    int num_samples(Model model) const {
        require_handle();
        return korvix_get_num_samples(subtractor(), static_cast<int32_t>(model));
    }
    /** A copy of one learnt sample, or nullopt when it is not present. */
    std::optional<Image> sample(Model model, int index) const {
        require_handle();
        const zv_image* s = korvix_get_sample(subtractor(), static_cast<int32_t>(model), index);
        if (!s) return std::nullopt;
        Image out = Image::adopt(zv_image_copy(s, ZV_COPY_DATA, nullptr));
        if (!out) throw Error("kx::Subtractor::sample: the copy could not be created");
        return out;
    }
    /** A picture of the learnt background: per pixel the median of the slow
     *  model's samples (the lower median for an even count). Samples are
     *  combined pixel by pixel because in similarity mode no single sample
     *  is the newest. nullopt while the slow model holds no sample. */
    std::optional<Image> background() const {
        require_handle();
        const korvix* k = subtractor();
        const int32_t count = korvix_get_num_samples(k, 1);
        if (count <= 0) return std::nullopt;
        const size_t n = static_cast<size_t>(count);
        std::vector<const uint8_t*> bases(n);
        std::vector<int32_t> strides(n);
        for (size_t i = 0; i < n; ++i) {
            const zv_image* s = korvix_get_sample(k, 1, static_cast<int32_t>(i));
            if (!s) return std::nullopt;
            bases[i] = zv_image_read_pixels_c(s, 0, &strides[i]);
        }
        Image out(width_, height_);
        std::vector<uint8_t> values(n);
        const auto mid = static_cast<std::ptrdiff_t>((n - 1) / 2);
        for (int y = 0; y < height_; ++y) {
            uint8_t* dst = out.row(y);
            for (int x = 0; x < width_; ++x) {
                for (size_t i = 0; i < n; ++i)
                    values[i] = bases[i][x + static_cast<std::ptrdiff_t>(y) * strides[i]];
                std::nth_element(values.begin(), values.begin() + mid, values.end());
                dst[x] = values[static_cast<size_t>(mid)];
            }
        }
        return out;
    }

    int width() const noexcept { return width_; }
    int height() const noexcept { return height_; }
    /** The parameters given at creation. */
    const Params& params() const noexcept { return params_; }
    /** The time stamp apply gives the next frame it stamps itself. */
    int64_t next_time() const noexcept { return handle_ ? korvix_quality_next_time(handle_.get()) : 1; }

    /** The library's subtractor, for calls this header does not wrap (still owned). */
    korvix* get() noexcept { return handle_ ? korvix_quality_subtractor(handle_.get()) : nullptr; }
    const korvix* get() const noexcept { return handle_ ? subtractor() : nullptr; }
    /** The C handle of the stage and the subtractor (still owned). */
    korvix_quality* handle() noexcept { return handle_.get(); }
    /** False after the subtractor was moved from. */
    explicit operator bool() const noexcept { return handle_ != nullptr; }

private:
    struct Deleter {
        void operator()(korvix_quality* q) const noexcept { korvix_quality_delete(q); }
    };

    void require_handle() const {
        if (!handle_) throw Error("kx::Subtractor: used after being moved from");
    }

    // The handle's subtractor: reading it does not change the handle.
    korvix* subtractor() const { return korvix_quality_subtractor(handle_.get()); }

    void check(const Image& image, Format format, const char* what) const {
        require_handle();
        if (!image) throw Error(std::string("kx::Subtractor: the ") + what + " is empty");
        if (image.format() != format)
            throw Error(std::string("kx::Subtractor: the ") + what + " must be " +
                        (format == Format::Grey ? "Format::Grey" : "Format::Binary"));
        if (image.width() != width_ || image.height() != height_)
            throw Error(std::string("kx::Subtractor: the ") + what + " is " +
                        std::to_string(image.width()) + "x" + std::to_string(image.height()) +
                        ", the subtractor's frames are " + std::to_string(width_) + "x" +
                        std::to_string(height_));
    }

    Image run(const Image& frame, const Image* thresh_index, std::optional<int64_t> time, uint32_t flags) {
        check(frame, Format::Grey, "frame");
        // Stamp a view of the caller's pixels so the caller's image stays as it was.
        Image stamped = Image::wrap(const_cast<uint8_t*>(frame.data()), frame.stride(), width_,
                                    height_);
        stamped.set_time(time ? *time : next_time());
        Image mask = Image::adopt(korvix_quality_process(handle_.get(), stamped.get(),
                                                         thresh_index ? thresh_index->get() : nullptr, flags));
        if (!mask) throw Error("kx::Subtractor: the foreground computation failed");
        return mask;
    }

    Image foreground(const zv_image* frame, const zv_image* thresh_index) {
        Image mask = Image::adopt(korvix_calc_foreground(subtractor(), frame, thresh_index));
        if (!mask) throw Error("kx::Subtractor: the foreground computation failed");
        return mask;
    }

    const zv_image* uniform_index() {
        if (!index_image_) {
            Image index(width_, height_);
            index.fill(thresh_index_value_);
            index_image_ = std::move(index);
        }
        return index_image_.get();
    }

    const zv_image* empty_mask() {
        if (!empty_mask_) empty_mask_ = Image(width_, height_, Format::Binary);
        return empty_mask_.get();
    }

    std::unique_ptr<korvix_quality, Deleter> handle_;
    Params params_;
    int width_ = 0;
    int height_ = 0;
    bool plain_ = false;  // made without quality options: set_thresh_index drives the stage's index
    uint8_t thresh_index_value_ = 0;
    Image index_image_;
    Image empty_mask_;
};

/** One failure report of the library. */
struct Report {
    int level;             ///< always -2, the error level
    std::string file;      ///< source file, as given by logger_strip
    std::string function;  ///< reporting function
    int line;              ///< source line
    std::string message;   ///< formatted message
};

/** Receives the library's reports; may be called from the library's worker
 *  threads, several at once, and must not throw (exceptions are dropped). */
using ReportHandler = std::function<void(const Report&)>;

namespace detail {

struct ReportRouting {
    std::mutex mutex;
    std::shared_ptr<const ReportHandler> handler;
    logger_reporter_fn previous = nullptr;
};

// Never destroyed, so that a report made during static destruction still
// finds its lock.
inline ReportRouting& report_routing() {
    static ReportRouting* routing = new ReportRouting;
    return *routing;
}

inline void route_report(int32_t level, const char* file, const char* function, int32_t line,
                         const char* format, ...) {
    char buffer[512];
    std::string message;
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(buffer, sizeof buffer, format ? format : "", args);
    va_end(args);
    if (needed >= static_cast<int>(sizeof buffer)) {
        message.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(&message[0], message.size(), format, again);
        message.resize(static_cast<size_t>(needed));
    } else if (needed > 0) {
        message.assign(buffer, static_cast<size_t>(needed));
    }
    va_end(again);

    ReportRouting& routing = report_routing();
    std::shared_ptr<const ReportHandler> handler;
    logger_reporter_fn previous = nullptr;
    {
        std::lock_guard<std::mutex> lock(routing.mutex);
        handler = routing.handler;
        previous = routing.previous;
    }
    if (handler && *handler) {
        try {
            (*handler)(Report{level, file ? file : "", function ? function : "", line, message});
        } catch (...) {
            // The library is C: nothing may unwind into it.
        }
    } else if (previous) {
        previous(level, file, function, line, "%s", message.c_str());
    }
}

}  // namespace detail

/** Routes the library's reports to handler, process-wide (every subtractor,
 *  every thread); returns the handler set before. An empty handler restores
 *  the reporter that was installed before the first call (by default the
 *  one that writes to standard error). Changing the handler is thread-safe;
 *  the first call installs the routing in logger_reporter and should happen
 *  before other threads use the library. */
inline ReportHandler set_report_handler(ReportHandler handler) {
    detail::ReportRouting& routing = detail::report_routing();
    std::lock_guard<std::mutex> lock(routing.mutex);
    if (logger_reporter != &detail::route_report) {
        routing.previous = logger_reporter;
        logger_reporter = &detail::route_report;
    }
    ReportHandler old = routing.handler ? *routing.handler : ReportHandler();
    routing.handler = handler ? std::make_shared<const ReportHandler>(std::move(handler)) : nullptr;
    return old;
}

/** Sets a report handler for its lifetime and then restores the previous one. */
class ScopedReportHandler {
public:
    explicit ScopedReportHandler(ReportHandler handler)
        : previous_(set_report_handler(std::move(handler))) {}
    ~ScopedReportHandler() { set_report_handler(std::move(previous_)); }
    ScopedReportHandler(const ScopedReportHandler&) = delete;
    ScopedReportHandler& operator=(const ScopedReportHandler&) = delete;

private:
    ReportHandler previous_;
};

}  // namespace kx

#endif
