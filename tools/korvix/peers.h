// The subtractors that eval and bench compare: korvix through its public C
// API, and the OpenCV background subtractors with their default settings.
#pragma once

#include <korvix/korvix.h>
#include <korvix/quality.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kxeval {

struct ZvImageDeleter {
    void operator()(zv_image* image) const { zv_image_delete(image); }
};
using ZvImage = std::unique_ptr<zv_image, ZvImageDeleter>;

struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
using KorvixHandle = std::unique_ptr<korvix, KorvixDeleter>;

// One grey frame, with a zv_image view of its pixels stamped with the frame
// number (korvix takes equal stamps for the same frame).
class Frame {
public:
    // grey must be CV_8UC1 and is shared, not copied. valid() is false when
    // the view could not be made.
    Frame(cv::Mat grey, int64_t number);
    Frame(Frame&&) = default;
    Frame& operator=(Frame&&) = default;

    const cv::Mat& grey() const { return grey_; }
    const zv_image* view() const { return view_.get(); }
    int64_t number() const { return number_; }
    bool valid() const { return view_ != nullptr; }

private:
    cv::Mat grey_;
    ZvImage view_;
    int64_t number_;
};

// Settings of the korvix method, as the run command takes them.
struct KorvixSettings {
    korvix_params params = korvix_default_params;
    bool threaded = true;
    int thresh_index = 0;  // the constant threshold index image
    // Threshold index strategy, mask post-processing and learning policy;
    // thresh_index is the constant of the constant strategy.
    kx::quality::Options quality = kx::quality::Options::tools_default();
};

class Subtractor {
public:
    virtual ~Subtractor() = default;
    // Classifies and learns one frame (all frames of one size). When mask is
    // given it receives the foreground as 0/255 CV_8UC1 (shadows counted as
    // background). False with a message on failure.
    virtual bool apply(const Frame& frame, cv::Mat* mask, std::string& error) = 0;
    // Follows a camera move from the previous frame's view to frame's, h
    // mapping previous positions to current ones. False when the method can't.
    virtual bool supports_move() const { return false; }
    virtual bool move(const Frame& frame, const zv_homography& h, std::string& error);
};

// The methods eval and bench know, in report order.
const std::vector<std::string>& method_names();
bool is_method_name(const std::string& name);

// A fresh subtractor for frames of width x height, or nullptr with a message.
// For "korvix" the settings apply; the OpenCV methods take their defaults.
std::unique_ptr<Subtractor> make_subtractor(const std::string& name, int width, int height,
                                            const KorvixSettings& settings, std::string& error);

// Parses a method list "a,b,c" (or "all") against method_names(); duplicates
// are dropped. False with a message for an unknown name.
bool parse_method_list(const std::string& text, std::vector<std::string>& methods,
                       std::string& error);

// Command-line options of the korvix method, named as for `korvix run`:
// --min-matches N, --thresh-min F, --thresh-range F, --volatility-thresh F,
// --fast-update-interval N, --fast-num-samples N, --slow-update-interval N,
// --slow-num-samples N, --similarity-update on|off, --neighbor-difference
// on|off, --thresh-index N. Fractions may be written as 10/255.
std::string korvix_options_usage();

// Reads the arguments of a sub-command: positionals, and options given as
// "--name VALUE" or "--name=VALUE".
class ArgReader {
public:
    ArgReader(int argc, char** argv);  // argv[0], the sub-command, is skipped
    bool done() const { return index_ >= args_.size(); }
    const std::string& current() const { return args_[index_]; }
    bool is_option() const { return current().size() > 1 && current()[0] == '-'; }
    // Takes the current argument and its value when it is option name; sets
    // error (and returns true) when the value is missing.
    bool take(const std::string& name, std::string& value, std::string& error);
    std::string take_positional() { return args_[index_++]; }

private:
    std::vector<std::string> args_;
    size_t index_ = 0;
};

// Takes the current argument when it is a korvix option (true), checking its
// value; error is set when the value is bad or missing.
bool take_korvix_option(ArgReader& args, KorvixSettings& settings, std::string& error);

// Takes the current argument when it is one of --index adaptive|constant[:N],
// --post FILTER[,blobs:AREA], --global-change SHARE|off, --warmup N or --raw
// (true);
// error is set when the value is bad or missing.
bool take_quality_option(ArgReader& args, kx::quality::Options& quality, std::string& error);

// Help text of those options, with the program's defaults.
std::string quality_options_usage();

// Empty when korvix_create accepts the parameters, else what is wrong, naming
// the options.
std::string check_korvix_settings(const KorvixSettings& settings);

// Strict number parsing: the whole text, finite, within range.
bool parse_int(const std::string& text, int64_t min, int64_t max, int64_t& value);
bool parse_fraction(const std::string& text, float& value);  // also "a/b"
bool parse_on_off(const std::string& text, bool& value);

}  // namespace kxeval
