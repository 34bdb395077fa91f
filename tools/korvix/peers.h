// The subtractors that eval and bench compare: korvix through its public C
// API, and the OpenCV background subtractors with their default settings.
#pragma once

#include <korvix/korvix.h>

#include "kx_handles.h"
#include "options.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kxeval {

using ZvImage = kxcli::Image;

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

// Settings of the korvix method, the same as for the run command.
using KorvixSettings = kxcli::KorvixSettings;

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

// The library alone by hand (calc_foreground, update), without the quality
// stage: a method of make_subtractor that bench times on request.
constexpr const char* kLibraryMethod = "korvix-raw";

// The methods eval and bench know, in report order.
const std::vector<std::string>& method_names();
bool is_method_name(const std::string& name);

// A fresh subtractor for frames of width x height, or nullptr with a message.
// For "korvix" the settings apply, for kLibraryMethod the parameters, the
// workers and the constant threshold index; the OpenCV methods take their
// defaults.
std::unique_ptr<Subtractor> make_subtractor(const std::string& name, int width, int height,
                                            const KorvixSettings& settings, std::string& error);

// Parses a method list "a,b,c" (or "all") against method_names(); duplicates
// are dropped. False with a message for an unknown name.
bool parse_method_list(const std::string& text, std::vector<std::string>& methods,
                       std::string& error);

}  // namespace kxeval
