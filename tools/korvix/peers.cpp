#include "peers.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

#include <opencv2/bgsegm.hpp>
#include <opencv2/core.hpp>
#include <opencv2/video.hpp>

namespace kxeval {

Frame::Frame(cv::Mat grey, int64_t number) : grey_(std::move(grey)), number_(number) {
    if (grey_.empty() || grey_.type() != CV_8UC1) return;
    // The library only reads frames, so the view may drop the const of the Mat.
    view_.reset(zv_image_wrap(grey_.data, static_cast<int>(grey_.step[0]), ZV_FORMAT_U8,
                              grey_.cols, grey_.rows));
    if (view_) zv_image_set_time(view_.get(), number_);
}

bool Subtractor::move(const Frame&, const zv_homography&, std::string& error) {
    error = "this method cannot follow camera motion";
    return false;
}

namespace {

class KorvixSubtractor final : public Subtractor {
public:
    KorvixSubtractor(KorvixHandle handle, kx::quality::Refiner refiner, int width, int height)
        : handle_(std::move(handle)), refiner_(std::move(refiner)), width_(width), height_(height) {}

    bool apply(const Frame& frame, cv::Mat* mask, std::string& error) override {
        if (!fits(frame, error)) return false;
        ZvImage fg(korvix_calc_foreground(handle_.get(), frame.view(), refiner_.index_image()));
        if (!fg) {
            error = "korvix_calc_foreground failed on frame " + std::to_string(frame.number());
            return false;
        }
        if (!refiner_.refine(fg.get())) {
            error = "cannot post-process the mask of frame " + std::to_string(frame.number());
            return false;
        }
        // After a change of the whole scene the models start afresh from this
        // frame; otherwise learn the frame except where it is foreground.
        if (refiner_.global_change()) korvix_reset(handle_.get());
        korvix_update(handle_.get(), frame.view(), refiner_.exclusion(fg.get()));
        if (mask) {
            int32_t stride = 0;
            const uint8_t* pixels = zv_image_read_pixels_c(fg.get(), 0, &stride);
            if (!pixels) {
                error = "cannot read the foreground mask";
                return false;
            }
            const cv::Mat view(height_, width_, CV_8UC1, const_cast<uint8_t*>(pixels),
                               static_cast<size_t>(stride));
            cv::compare(view, 0, *mask, cv::CMP_NE);
        }
        return true;
    }

    bool supports_move() const override { return true; }

    bool move(const Frame& frame, const zv_homography& h, std::string& error) override {
        if (!fits(frame, error)) return false;
        if (korvix_move(handle_.get(), frame.view(), &h) != 0) {
            error = "korvix_move failed on frame " + std::to_string(frame.number());
            return false;
        }
        return true;
    }

private:
    bool fits(const Frame& frame, std::string& error) const {
        if (!frame.valid() || frame.grey().cols != width_ || frame.grey().rows != height_) {
            std::ostringstream out;
            out << "frame " << frame.number() << " is not an 8-bit grey image of " << width_ << "x"
                << height_;
            error = out.str();
            return false;
        }
        return true;
    }

    KorvixHandle handle_;
    kx::quality::Refiner refiner_;
    int width_;
    int height_;
};

class OpenCvSubtractor final : public Subtractor {
public:
    explicit OpenCvSubtractor(cv::Ptr<cv::BackgroundSubtractor> impl) : impl_(std::move(impl)) {}

    bool apply(const Frame& frame, cv::Mat* mask, std::string& error) override {
        try {
            impl_->apply(frame.grey(), raw_);
        } catch (const cv::Exception& e) {
            error = e.what();
            return false;
        }
        // Shadow labels (127 in MOG2) count as background; foreground is 255.
        if (mask) cv::compare(raw_, 127, *mask, cv::CMP_GT);
        return true;
    }

private:
    cv::Ptr<cv::BackgroundSubtractor> impl_;
    cv::Mat raw_;
};

std::unique_ptr<Subtractor> make_korvix(int width, int height, const KorvixSettings& settings,
                                        std::string& error) {
    if (settings.thresh_index < 0 || settings.thresh_index > 255) {
        error = "the threshold index must lie in 0..255";
        return nullptr;
    }
    KorvixHandle handle(korvix_create(width, height, settings.threaded ? 1 : 0, &settings.params));
    if (!handle) {
        error = "korvix_create refused the size or the parameters";
        return nullptr;
    }
    kx::quality::Refiner refiner;
    std::string why;
    if (!refiner.init(width, height, settings.quality, &why)) {
        error = why;
        return nullptr;
    }
    return std::make_unique<KorvixSubtractor>(std::move(handle), std::move(refiner), width, height);
}

}  // namespace

const std::vector<std::string>& method_names() {
    static const std::vector<std::string> names = {"korvix", "mog2", "mog2-shadow", "knn",
                                                   "cnt",    "gsoc", "lsbp"};
    return names;
}

bool is_method_name(const std::string& name) {
    const auto& names = method_names();
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::unique_ptr<Subtractor> make_subtractor(const std::string& name, int width, int height,
                                            const KorvixSettings& settings, std::string& error) {
    if (width <= 0 || height <= 0) {
        error = "invalid frame size";
        return nullptr;
    }
    if (name == "korvix") return make_korvix(width, height, settings, error);
    cv::Ptr<cv::BackgroundSubtractor> impl;
    try {
        if (name == "mog2")
            impl = cv::createBackgroundSubtractorMOG2(500, 16, false);
        else if (name == "mog2-shadow")
            impl = cv::createBackgroundSubtractorMOG2(500, 16, true);
        else if (name == "knn")
            impl = cv::createBackgroundSubtractorKNN(500, 400, false);
        else if (name == "cnt")
            impl = cv::bgsegm::createBackgroundSubtractorCNT();
        else if (name == "gsoc")
            impl = cv::bgsegm::createBackgroundSubtractorGSOC();
        else if (name == "lsbp")
            impl = cv::bgsegm::createBackgroundSubtractorLSBP();
    } catch (const cv::Exception& e) {
        error = e.what();
        return nullptr;
    }
    if (!impl) {
        error = "unknown method \"" + name + "\"";
        return nullptr;
    }
    return std::make_unique<OpenCvSubtractor>(std::move(impl));
}

bool parse_method_list(const std::string& text, std::vector<std::string>& methods,
                       std::string& error) {
    methods.clear();
    std::istringstream in(text);
    std::string item;
    auto add = [&](const std::string& name) {
        if (std::find(methods.begin(), methods.end(), name) == methods.end())
            methods.push_back(name);
    };
    while (std::getline(in, item, ',')) {
        if (item == "all") {
            for (const auto& name : method_names()) add(name);
        } else if (is_method_name(item)) {
            add(item);
        } else {
            error = "unknown method \"" + item + "\" (known: all";
            for (const auto& name : method_names()) error += ", " + name;
            error += ")";
            return false;
        }
    }
    if (methods.empty()) {
        error = "no method given";
        return false;
    }
    return true;
}

bool parse_int(const std::string& text, int64_t min, int64_t max, int64_t& value) {
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return false;
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    if (errno == ERANGE || *end != '\0' || parsed < min || parsed > max) return false;
    value = parsed;
    return true;
}

bool parse_fraction(const std::string& text, float& value) {
    auto parse_double = [](const std::string& part, double& out) {
        if (part.empty() || std::isspace(static_cast<unsigned char>(part[0]))) return false;
        errno = 0;
        char* end = nullptr;
        out = std::strtod(part.c_str(), &end);
        return errno != ERANGE && *end == '\0' && std::isfinite(out);
    };
    double numerator = 0, denominator = 1;
    const size_t slash = text.find('/');
    if (slash == std::string::npos) {
        if (!parse_double(text, numerator)) return false;
    } else if (!parse_double(text.substr(0, slash), numerator) ||
               !parse_double(text.substr(slash + 1), denominator) || denominator == 0) {
        return false;
    }
    const double result = numerator / denominator;
    if (!std::isfinite(static_cast<float>(result))) return false;
    value = static_cast<float>(result);
    return true;
}

bool parse_on_off(const std::string& text, bool& value) {
    if (text == "on" || text == "true" || text == "1" || text == "yes") {
        value = true;
        return true;
    }
    if (text == "off" || text == "false" || text == "0" || text == "no") {
        value = false;
        return true;
    }
    return false;
}

ArgReader::ArgReader(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) args_.emplace_back(argv[i] ? argv[i] : "");
}

bool ArgReader::take(const std::string& name, std::string& value, std::string& error) {
    const std::string& arg = current();
    if (arg == name) {
        if (index_ + 1 >= args_.size()) {
            error = name + " needs a value";
            ++index_;
            return true;
        }
        value = args_[index_ + 1];
        index_ += 2;
        return true;
    }
    if (arg.size() > name.size() && arg.compare(0, name.size(), name) == 0 &&
        arg[name.size()] == '=') {
        value = arg.substr(name.size() + 1);
        ++index_;
        return true;
    }
    return false;
}

bool take_korvix_option(ArgReader& args, KorvixSettings& settings, std::string& error) {
    korvix_params& p = settings.params;
    struct IntOption {
        const char* name;
        int64_t min, max;
        int32_t* field;
    };
    const IntOption ints[] = {
        {"--min-matches", 0, INT32_MAX, &p.min_matches},
        {"--fast-update-interval", 1, INT32_MAX, &p.fast_update_interval},
        {"--fast-num-samples", 1, INT32_MAX, &p.fast_num_samples},
        {"--slow-update-interval", 2, INT32_MAX, &p.slow_update_interval},
        {"--slow-num-samples", 1, INT32_MAX, &p.slow_num_samples},
    };
    std::string value;
    for (const IntOption& option : ints) {
        if (!args.take(option.name, value, error)) continue;
        int64_t parsed = 0;
        if (error.empty() && !parse_int(value, option.min, option.max, parsed))
            error = std::string(option.name) + ": '" + value + "' is not an integer in " +
                    std::to_string(option.min) + ".." + std::to_string(option.max);
        if (error.empty()) *option.field = static_cast<int32_t>(parsed);
        return true;
    }
    const std::pair<const char*, float*> floats[] = {
        {"--thresh-min", &p.thresh_min},
        {"--thresh-range", &p.thresh_range},
        {"--volatility-thresh", &p.volatility_thresh},
    };
    for (const auto& [name, field] : floats) {
        if (!args.take(name, value, error)) continue;
        if (error.empty() && !parse_fraction(value, *field))
            error = std::string(name) + ": '" + value + "' is not a finite number";
        return true;
    }
    const std::pair<const char*, uint8_t*> flags[] = {
        {"--similarity-update", &p.similarity_update},
        {"--neighbor-difference", &p.neighbor_difference},
    };
    for (const auto& [name, field] : flags) {
        if (!args.take(name, value, error)) continue;
        bool on = false;
        if (error.empty() && !parse_on_off(value, on))
            error = std::string(name) + ": '" + value + "' is not on or off";
        if (error.empty()) *field = on ? 1 : 0;
        return true;
    }
    if (args.take("--thresh-index", value, error)) {
        int64_t parsed = 0;
        if (error.empty() && !parse_int(value, 0, 255, parsed))
            error = "--thresh-index: '" + value + "' is not an integer in 0..255";
        if (error.empty()) {
            settings.thresh_index = static_cast<int>(parsed);
            settings.quality.index.mode = kx::quality::IndexMode::Constant;
            settings.quality.index.constant = settings.thresh_index;
        }
        return true;
    }
    return take_quality_option(args, settings.quality, error);
}

bool take_quality_option(ArgReader& args, kx::quality::Options& quality, std::string& error) {
    std::string value;
    if (args.take("--index", value, error)) {
        if (error.empty() && !kx::quality::parse_index(value, quality.index, error))
            error = "--index: " + error;
        return true;
    }
    if (args.take("--post", value, error)) {
        if (error.empty() && !kx::quality::parse_post(value, quality.post, error))
            error = "--post: " + error;
        return true;
    }
    if (args.take("--global-change", value, error)) {
        float share = 0;
        if (!error.empty()) return true;
        if (value == "off")
            quality.global_change_share = 2.0;
        else if (parse_fraction(value, share) && share > 0.0f && share <= 1.0f)
            quality.global_change_share = share;
        else
            error = "--global-change: '" + value + "' is not off or a share in (0, 1]";
        return true;
    }
    if (args.take("--warmup", value, error)) {
        int64_t frames = 0;
        if (error.empty() && !parse_int(value, 0, 100000, frames))
            error = "--warmup: '" + value + "' is not an integer in 0..100000";
        if (error.empty()) quality.warmup_frames = static_cast<int>(frames);
        return true;
    }
    if (args.current() == "--raw") {
        args.take_positional();
        quality = kx::quality::Options::raw();
        return true;
    }
    return false;
}

std::string quality_options_usage() {
    const kx::quality::Options d = kx::quality::Options::tools_default();
    std::ostringstream out;
    out << "Threshold index and mask post-processing (the library's plain behaviour: --raw):\n"
        << "  --index adaptive|constant[:N]  per-pixel index from how much the pixel's background\n"
        << "                             blinks (rises where leaves or water move, decays over\n"
        << "                             ~8 calm frames), or N (0..255, 0 if left out) everywhere\n"
        << "                             (" << kx::quality::describe(d.index) << ")\n"
        << "  --post FILTER[,blobs:AREA] none, median3, median5 (majority of the window), fill3,\n"
        << "                             fill5 (more than 30% of the window: closes holes, grows\n"
        << "                             edges by a pixel), clean3, clean5 (speckle out, holes\n"
        << "                             closed, no growth), then drop 8-connected blobs under\n"
        << "                             AREA pixels ("
        << kx::quality::describe(d.post) << ")\n"
        << "  --global-change SHARE|off  when SHARE of the frame is foreground at once (light\n"
        << "                             switched, camera bumped), the models start afresh from\n"
        << "                             it and fill again over 14 frames ("
        << d.global_change_share << ")\n"
        << "  --warmup N                 learn the first N frames everywhere, so that objects in\n"
        << "                             view at the start leave no ghosts (" << d.warmup_frames << ")\n"
        << "  --raw                      index 0, no post-processing, no global-change rule, no\n"
        << "                             warm-up\n";
    return out.str();
}

std::string check_korvix_settings(const KorvixSettings& settings) {
    const korvix_params& p = settings.params;
    const auto fraction_ok = [](float f) { return f >= 0.0f && f <= 1.0f; };  // false for NaN
    const int64_t samples = static_cast<int64_t>(p.fast_num_samples) + p.slow_num_samples;
    if (p.min_matches < 0) return "--min-matches must not be negative";
    if (p.fast_num_samples <= 0) return "--fast-num-samples must be at least 1";
    if (p.slow_num_samples <= 0) return "--slow-num-samples must be at least 1";
    if (samples > INT32_MAX) return "--fast-num-samples + --slow-num-samples is too large";
    if (p.min_matches > samples)
        return "--min-matches " + std::to_string(p.min_matches) +
               " exceeds the samples of both models (" + std::to_string(samples) + ")";
    if (!fraction_ok(p.thresh_min)) return "--thresh-min must lie in 0..1";
    if (!fraction_ok(p.thresh_range)) return "--thresh-range must lie in 0..1";
    // The library keeps it with 16 fractional bits in 32 bits.
    if (!(std::fabs(static_cast<double>(p.volatility_thresh)) * 65536.0 < 2147483647.0))
        return "--volatility-thresh must be finite and of magnitude below 32768";
    if (p.fast_update_interval <= 0) return "--fast-update-interval must be at least 1";
    if (p.fast_update_interval >= p.slow_update_interval)
        return "--slow-update-interval must exceed --fast-update-interval";
    if (settings.thresh_index < 0 || settings.thresh_index > 255)
        return "--thresh-index must lie in 0..255";
    return {};
}

std::string korvix_options_usage() {
    const korvix_params& d = korvix_default_params;
    std::ostringstream out;
    out << "korvix parameters (as for korvix run; fractions of full scale may be written as 10/255):\n"
        << "  --min-matches N            samples that must match for background (" << d.min_matches << ")\n"
        << "  --thresh-min F             threshold at index 0, 0..1 (" << d.thresh_min << ")\n"
        << "  --thresh-range F           threshold added from index 0 to 255, 0..1 (" << d.thresh_range << ")\n"
        << "  --volatility-thresh F      threshold added at full illumination volatility (" << d.volatility_thresh << ")\n"
        << "  --fast-update-interval N   (" << d.fast_update_interval << ")\n"
        << "  --fast-num-samples N       (" << d.fast_num_samples << ")\n"
        << "  --slow-update-interval N   greater than the fast interval (" << d.slow_update_interval << ")\n"
        << "  --slow-num-samples N       (" << d.slow_num_samples << ")\n"
        << "  --similarity-update on|off (" << (d.similarity_update ? "on" : "off") << ")\n"
        << "  --neighbor-difference on|off (" << (d.neighbor_difference ? "on" : "off") << ")\n"
        << "  --thresh-index N           the same as --index constant:N\n"
        << quality_options_usage();
    return out.str();
}

}  // namespace kxeval
