/* korvix.hpp: header-only C++17 interface over the C API of libkorvix.
 *
 *     kx::Subtractor bs(width, height);        // the library alone, two workers
 *     kx::Image frame(width, height);          // or Image::wrap(pixels, stride, w, h)
 *     ... fill frame ...
 *     kx::Image mask = bs.apply(frame);        // ZV_FORMAT_BINARY, 255 = foreground
 *
 *     // With the quality stage: the korvix program's defaults (as the other
 *     // bindings' default), and a text applied over them.
 *     kx::Subtractor tuned(width, height, kx::quality::Options());
 *     kx::Subtractor filled(width, height, "post=fill5");
 *
 * Failures of the library and refused arguments throw kx::Error; nothing
 * is thrown across the C interface. The library's reports of a failure
 * made in a Subtractor's call (its workers' included) become part of the
 * kx::Error's message instead of a line on standard error; reports of calls
 * that go on anyway, and of calls to the C API, go through the logger
 * (korvix/logger.h), which set_report_handler routes to a std::function.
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
#include <cmath>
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

/** The Error of a subtractor that accepted parameters could not be created
 *  for: the memory it needs is not there. */
class OutOfMemory : public Error {
public:
    using Error::Error;
};

/** Why a camera move by h between views of width x height pixels cannot be
 *  followed, or an empty string when it can: an entry that is not finite, a
 *  singular matrix (|det| below 1e-9 of its scale), or a horizon inside the
 *  view (h or its inverse sends part of the view to infinity, where its
 *  projective denominator changes sign or vanishes). The library itself
 *  refuses only what it cannot invert; bindings refuse all three at once. */
inline std::string describe_invalid(const zv_homography& h, int width, int height) {
    const float* m = h.m;
    double scale = 0;
    for (int i = 0; i < 9; ++i) {
        if (!std::isfinite(m[i])) return "H has an entry that is not finite";
        scale = std::max(scale, std::fabs(static_cast<double>(m[i])));
    }
    const double c0 = static_cast<double>(m[4]) * m[8] - static_cast<double>(m[5]) * m[7];
    const double c1 = static_cast<double>(m[5]) * m[6] - static_cast<double>(m[3]) * m[8];
    const double c2 = static_cast<double>(m[3]) * m[7] - static_cast<double>(m[4]) * m[6];
    const double det = m[0] * c0 + m[1] * c1 + m[2] * c2;
    if (!(std::fabs(det) > 1e-9 * scale * scale * scale) || !zv_homography_is_invertible(&h)) {
        char text[96];
        std::snprintf(text, sizeof text, "H is singular (determinant %g)", det);
        return text;
    }
    // Third rows of h and of its inverse (the cofactors over det).
    const double rows[2][3] = {{m[6], m[7], m[8]}, {c2 / det, (m[1] * static_cast<double>(m[6]) - m[0] * static_cast<double>(m[7])) / det,
                                                    (m[0] * static_cast<double>(m[4]) - m[1] * static_cast<double>(m[3])) / det}};
    const double xs[2] = {0.0, static_cast<double>(width)};
    const double ys[2] = {0.0, static_cast<double>(height)};
    for (const auto& r : rows) {
        // Linear over the view: no sign change at the corners means none inside.
        double low = HUGE_VAL, high = -HUGE_VAL;
        for (double x : xs)
            for (double y : ys) {
                const double d = r[0] * x + r[1] * y + r[2];
                low = std::min(low, d);
                high = std::max(high, d);
            }
        const double bound = 1e-9 * std::max(std::fabs(low), std::fabs(high));
        if (!(low > bound || high < -bound))
            return "H is degenerate: it sends part of the " + std::to_string(width) + "x" +
                   std::to_string(height) + " view to infinity (its horizon crosses the view)";
    }
    return std::string();
}

/** Collects the library's reports for a binding that hands them to its user
 *  in its own form (an exception, an element error) instead of standard
 *  error. Install it with CollectReports around calls into the library;
 *  workers of a subtractor created under it keep reporting to it, so it must
 *  outlive such subtractors. Thread-safe. */
class ReportCollector {
public:
    /** One report of the library. */
    struct Entry {
        std::string file;      ///< source file, as given by logger_strip
        std::string function;  ///< reporting function
        int line;              ///< source line
        std::string message;   ///< formatted message
    };

    /** The sink that feeds this collector (korvix/logger.h). */
    logger_sink sink() noexcept { return logger_sink{&ReportCollector::receive, this}; }

    /** Takes the reports collected so far, oldest first. */
    std::vector<Entry> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::exchange(entries_, {});
    }

    /** Reports as one text, "function: message; function: message". */
    static std::string text_of(const std::vector<Entry>& entries) {
        std::string out;
        for (const Entry& e : entries) out += (out.empty() ? "" : "; ") + e.function + ": " + e.message;
        return out;
    }

    /** Takes the reports collected so far as one text (text_of). */
    std::string take_text() { return text_of(take()); }

private:
    static void receive(void* user, int32_t, const char* file, const char* function, int32_t line,
                        const char* message) {
        auto* self = static_cast<ReportCollector*>(user);
        try {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->entries_.push_back(Entry{file, function, line, message});
        } catch (...) {
            // Out of memory while reporting: the report is lost, the library goes on.
        }
    }

    std::mutex mutex_;
    std::vector<Entry> entries_;
};

/** Makes a ReportCollector the calling thread's sink for its lifetime. What
 *  is still collected when it ends (reports of calls that went on anyway,
 *  such as a worker that could not start) goes on to where it would have
 *  gone without the collector: the sink replaced, or logger_reporter; with
 *  Keep it stays in the collector for the caller to hand on. */
class CollectReports {
public:
    enum Leftovers { PassOn, Keep };

    explicit CollectReports(ReportCollector& collector, Leftovers leftovers = PassOn)
        : collector_(collector),
          previous_(logger_set_thread_sink(collector.sink())),
          pass_on_(leftovers == PassOn) {}
    ~CollectReports() {
        logger_set_thread_sink(previous_);
        if (pass_on_) pass_on(collector_.take(), previous_);
    }
    CollectReports(const CollectReports&) = delete;
    CollectReports& operator=(const CollectReports&) = delete;

    /** what, followed by the reports collected so far (which are taken). */
    std::string failure(const std::string& what) {
        const std::string reports = collector_.take_text();
        return reports.empty() ? what : what + " (" + reports + ")";
    }

    /** Hands reports on to a sink, or without one to logger_reporter. */
    static void pass_on(const std::vector<ReportCollector::Entry>& entries, logger_sink to) {
        for (const ReportCollector::Entry& e : entries) {
            if (to.fn) {
                to.fn(to.user, -2, e.file.c_str(), e.function.c_str(), e.line, e.message.c_str());
            } else if (logger_reporter_fn reporter = logger_reporter) {
                reporter(-2, e.file.c_str(), e.function.c_str(), e.line, "%s", e.message.c_str());
            }
        }
    }

private:
    ReportCollector& collector_;
    logger_sink previous_;
    bool pass_on_;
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
        ReportCollector collector;
        CollectReports reports(collector);
        image_ = zv_image_create(nullptr, ZV_CREATE_DEFAULT, static_cast<int>(format), width,
                                 height, nullptr);
        if (!image_) throw Error(reports.failure("kx::Image: the image could not be created"));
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
        ReportCollector collector;
        CollectReports reports(collector);
        out.image_ = zv_image_wrap(pixels, stride, static_cast<int>(format), width, height);
        if (!out.image_) throw Error(reports.failure("kx::Image::wrap: the view could not be created"));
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
        return copy_of(image_, "kx::Image::clone: the copy could not be created");
    }

    /** An owned copy of a library image (pixels and time stamp); throws Error
     *  with what and the library's reports when it cannot be made. */
    static Image copy_of(const zv_image* image, const char* what) {
        ReportCollector collector;
        CollectReports reports(collector);
        Image out = adopt(zv_image_copy(image, ZV_COPY_DATA, nullptr));
        if (!out) throw Error(reports.failure(what));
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

/** One field of korvix_params, for bindings that list, read or write them
 *  by name (Python keywords, cv::FileStorage, property tables). */
struct ParamField {
    const char* name;                    ///< the field's name in korvix_params
    enum Kind { Int, Float, Bool } kind;  ///< int32_t, float or uint8_t (0/1)
    int32_t korvix_params::*int_field;   ///< Int fields
    float korvix_params::*float_field;   ///< Float fields
    uint8_t korvix_params::*bool_field;  ///< Bool fields

    /** The value as a double (Bool: 0 or 1). */
    double get(const korvix_params& p) const {
        switch (kind) {
        case Int: return p.*int_field;
        case Float: return p.*float_field;
        default: return p.*bool_field != 0 ? 1 : 0;
        }
    }
};

/** Every field of korvix_params, in the record's order. */
inline const std::array<ParamField, 10>& param_fields() {
    static const std::array<ParamField, 10> fields = {{
        {"min_matches", ParamField::Int, &korvix_params::min_matches, nullptr, nullptr},
        {"thresh_min", ParamField::Float, nullptr, &korvix_params::thresh_min, nullptr},
        {"thresh_range", ParamField::Float, nullptr, &korvix_params::thresh_range, nullptr},
        {"volatility_thresh", ParamField::Float, nullptr, &korvix_params::volatility_thresh, nullptr},
        {"fast_update_interval", ParamField::Int, &korvix_params::fast_update_interval, nullptr, nullptr},
        {"fast_num_samples", ParamField::Int, &korvix_params::fast_num_samples, nullptr, nullptr},
        {"slow_update_interval", ParamField::Int, &korvix_params::slow_update_interval, nullptr, nullptr},
        {"slow_num_samples", ParamField::Int, &korvix_params::slow_num_samples, nullptr, nullptr},
        {"similarity_update", ParamField::Bool, nullptr, nullptr, &korvix_params::similarity_update},
        {"neighbor_difference", ParamField::Bool, nullptr, nullptr, &korvix_params::neighbor_difference},
    }};
    return fields;
}

/** True when both records hold the same parameters (booleans compared as
 *  true or false). */
inline bool same_params(const korvix_params& a, const korvix_params& b) {
    for (const ParamField& f : param_fields())
        if (f.get(a) != f.get(b)) return false;
    return true;
}

/** Why korvix_create would refuse these parameters, naming the parameter and
 *  what it allows ("min_matches is 20; it must lie in 0..14 (fast_num_samples
 *  + slow_num_samples)"), or an empty string when it accepts them. */
inline std::string describe_invalid(const korvix_params& p) {
    char text[200];
    const auto say = [&text](const char* format, auto... values) {
        std::snprintf(text, sizeof text, format, values...);
        return std::string(text);
    };
    const long long total = static_cast<long long>(p.fast_num_samples) + p.slow_num_samples;
    if (p.min_matches < 0 || p.min_matches > total)
        return say("min_matches is %d; it must lie in 0..%lld (fast_num_samples + slow_num_samples)",
                   p.min_matches, total < 0 ? 0LL : total);
    // Written so that NaN fails too.
    if (!(p.thresh_min >= 0.0f && p.thresh_min <= 1.0f))
        return say("thresh_min is %g; it must lie in 0..1", static_cast<double>(p.thresh_min));
    if (!(p.thresh_range >= 0.0f && p.thresh_range <= 1.0f))
        return say("thresh_range is %g; it must lie in 0..1", static_cast<double>(p.thresh_range));
    if (p.fast_update_interval <= 0)
        return say("fast_update_interval is %d; it must be at least 1", p.fast_update_interval);
    if (p.fast_num_samples <= 0)
        return say("fast_num_samples is %d; it must be at least 1", p.fast_num_samples);
    if (p.fast_update_interval >= p.slow_update_interval)
        return say("slow_update_interval is %d; it must be above fast_update_interval (%d)",
                   p.slow_update_interval, p.fast_update_interval);
    if (p.slow_num_samples <= 0)
        return say("slow_num_samples is %d; it must be at least 1", p.slow_num_samples);
    // Its fixed-point value (x 65536) must fit 32 bits.
    const double v = static_cast<double>(p.volatility_thresh);
    if (!(v * 65536.0 < 2147483648.0 && v * 65536.0 > -2147483648.0))
        return say("volatility_thresh is %g; it must be finite and lie strictly between -32768 "
                   "and 32768", v);
    // The 8-bit limits, which the library tests after the rules above.
    if (p.fast_num_samples > KORVIX_MAX_NUM_SAMPLES)
        return say("fast_num_samples is %d; it must lie in 1..%d", p.fast_num_samples,
                   KORVIX_MAX_NUM_SAMPLES);
    if (p.slow_num_samples > KORVIX_MAX_NUM_SAMPLES)
        return say("slow_num_samples is %d; it must lie in 1..%d", p.slow_num_samples,
                   KORVIX_MAX_NUM_SAMPLES);
    if (p.min_matches > KORVIX_MAX_MIN_MATCHES)
        return say("min_matches is %d; it must lie in 0..%d", p.min_matches,
                   KORVIX_MAX_MIN_MATCHES);
    return std::string();
}

namespace quality {

/** The quality stage's options (korvix_quality_options, see korvix/quality.h),
 *  with their text form. Default-constructed: the korvix program's defaults,
 *  as korvix_quality_create with NULL options; raw() is the library alone. */
struct Options : korvix_quality_options {
    Options() noexcept : korvix_quality_options(korvix_quality_default_options) {}
    explicit Options(const korvix_quality_options& o) noexcept : korvix_quality_options(o) {}
    /** The defaults applied with text (see korvix_quality_parse), e.g. "raw"
     *  or "post=fill5"; throws Error. */
    explicit Options(const std::string& text) : Options() { apply(text); }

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
     *  set_thresh_index). threaded: share each frame in bands of rows
     *  with two worker threads of the subtractor's own where the frame is large
     *  enough and more than one CPU is free (the masks are the same). Throws Error for a size <= 0 or
     *  refused parameters (the library reports why), and OutOfMemory when
     *  accepted parameters cannot get their memory. */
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
        CollectReports reports(*reports_);
        handle_.reset(korvix_quality_create(width, height, threaded ? 1 : 0, &params_, &quality));
        if (!handle_) {
            // Parameters that pass every rule leave the memory as the reason.
            const std::string invalid = describe_invalid(params_);
            if (invalid.empty())
                throw OutOfMemory(reports.failure("kx::Subtractor: out of memory for a " +
                                                  std::to_string(width) + "x" +
                                                  std::to_string(height) + " subtractor"));
            throw Error(reports.failure("kx::Subtractor: " + invalid));
        }
        width_ = width;
        height_ = height;
    }
    /** As above with the options as text applied over the korvix program's
     *  defaults, e.g. "post=fill5" or "raw" (see quality::Options::apply). */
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
        learn_frame(frame.get(), empty_mask());
    }
    void update(const Image& frame, const Image& exclusion_mask) {
        check(frame, Format::Grey, "frame");
        check(exclusion_mask, Format::Binary, "exclusion mask");
        learn_frame(frame.get(), exclusion_mask.get());
    }

    /** Carries the background along a camera move: h maps positions of the
     *  previous view to the view shown by frame. Throws Error on failure; the
     *  subtractor may then be partly moved and stays usable. */
    void move(const Image& frame, const zv_homography& h) {
        check(frame, Format::Grey, "frame");
        CollectReports reports(*reports_);
        if (korvix_quality_move(handle_.get(), frame.get(), &h) != 0)
            throw Error(reports.failure("kx::Subtractor::move: the background could not be moved"));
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
        CollectReports reports(*reports_);
        if (korvix_quality_set_options(handle_.get(), &options) != 0)
            throw Error(reports.failure("kx::Subtractor: the options could not be applied"));
    }

    /** Changes only how long still foreground waits before it is learnt
     *  (the options' absorb, 0..65535 frames; 0: never), keeping everything
     *  learnt: what a learning rate set per frame needs. Throws Error for a
     *  value out of range. */
    void set_absorb(int frames) {
        require_handle();
        CollectReports reports(*reports_);
        if (korvix_quality_set_absorb(handle_.get(), frames) != 0)
            throw Error(reports.failure("kx::Subtractor: absorb " + std::to_string(frames) + " was refused (0..65535)"));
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
        return Image::copy_of(s, "kx::Subtractor::sample: the copy could not be created");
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
        CollectReports reports(*reports_);
        Image mask = Image::adopt(korvix_quality_process(handle_.get(), stamped.get(),
                                                         thresh_index ? thresh_index->get() : nullptr, flags));
        if (!mask) throw Error(reports.failure("kx::Subtractor: the foreground computation failed"));
        // The mask came out, but learning the frame reported a failure.
        const std::string failure = reports.failure("");
        if (!failure.empty()) throw Error("kx::Subtractor: the frame could not be learnt " + failure);
        return mask;
    }

    Image foreground(const zv_image* frame, const zv_image* thresh_index) {
        CollectReports reports(*reports_);
        Image mask = Image::adopt(korvix_calc_foreground(subtractor(), frame, thresh_index));
        if (!mask) throw Error(reports.failure("kx::Subtractor: the foreground computation failed"));
        return mask;
    }

    // korvix_update tells of a failure only by its reports.
    void learn_frame(const zv_image* frame, const zv_image* exclusion_mask) {
        CollectReports reports(*reports_);
        korvix_update(subtractor(), frame, exclusion_mask);
        const std::string failure = reports.failure("");
        if (!failure.empty()) throw Error("kx::Subtractor: the frame could not be learnt " + failure);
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

    // Before the handle, so that it outlives the workers that report to it.
    std::unique_ptr<ReportCollector> reports_ = std::make_unique<ReportCollector>();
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
