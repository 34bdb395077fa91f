/*
 * Puts several background subtractors behind one interface, so that the same frames can go to each
 * and the masks compare directly. make_subtractor turns a name into an adapter: one for korvix's
 * quality handle, one for the bare library calls, one shared by the OpenCV methods. An adapter's
 * apply classifies and learns a frame in one step and fills a 0/255 mask only when the caller
 * passes one. The model lives in the adapter from frame to frame, so a sequence goes through one
 * adapter in order. Failures come back as false or nullptr with a message.
 */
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

// The view borrows the pixels of grey_, which the Mat member keeps alive; view_ is declared after
// grey_ and so is destroyed before it. An empty or wrongly typed picture leaves view_ null, and
// valid() reports that.
Frame::Frame(cv::Mat grey, int64_t number) : grey_(std::move(grey)), number_(number) {
    if (grey_.empty() || grey_.type() != CV_8UC1) return;
    // The library only reads frames, so the view may drop the const of the Mat.
    view_.reset(zv_image_wrap(grey_.data, static_cast<int>(grey_.step[0]), ZV_FORMAT_U8,
                              grey_.cols, grey_.rows));
    // move() and apply() on one Frame hand over this same view, so korvix sees one stamp for both
    // calls.
    if (view_) zv_image_set_time(view_.get(), number_);
}

// Fallback for methods that leave supports_move() at false: a caller that asks anyway gets a
// message and the model stays as it was.
bool Subtractor::move(const Frame&, const zv_homography&, std::string& error) {
    error = "this method cannot follow camera motion";
    return false;
}

namespace {

// korvix through the quality stage's one-call handle, as the run command
// uses it.
class KorvixSubtractor final : public Subtractor {
public:
    KorvixSubtractor(kxcli::QualityHandle handle, int width, int height)
        : handle_(std::move(handle)), width_(width), height_(height) {}

    bool apply(const Frame& frame, cv::Mat* mask, std::string& error) override {
        if (!fits(frame, error)) return false;
        // The null index leaves the stage to its own threshold index. The call also learns the
        // frame, so no separate update follows as in LibrarySubtractor.
        ZvImage fg(korvix_quality_process(handle_.get(), frame.view(), nullptr, 0));
        if (!fg) {
            error = "korvix could not process frame " + std::to_string(frame.number());
            return false;
        }
        if (mask) {
            int32_t stride = 0;
            const uint8_t* pixels = zv_image_read_pixels_c(fg.get(), 0, &stride);
            if (!pixels) {
                error = "cannot read the foreground mask";
                return false;
            }
            // Only a window on fg's pixels, with the library's row stride; fg is freed on return,
            // so the result has to go into the caller's own matrix.
            const cv::Mat view(height_, width_, CV_8UC1, const_cast<uint8_t*>(pixels),
                               static_cast<size_t>(stride));
            cv::compare(view, 0, *mask, cv::CMP_NE);
        }
        return true;
    }

    bool supports_move() const override { return true; }

    bool move(const Frame& frame, const zv_homography& h, std::string& error) override {
        if (!fits(frame, error)) return false;
        if (korvix_quality_move(handle_.get(), frame.view(), &h) != 0) {
            error = "korvix_move failed on frame " + std::to_string(frame.number());
            return false;
        }
        return true;
    }

private:
    // Runs before the view reaches the library: an invalid frame has a null view, and the handle
    // was created for exactly this width and height.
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

    kxcli::QualityHandle handle_;
    int width_;
    int height_;
};

// The library alone, driven by hand as its own header describes:
// korvix_calc_foreground with a uniform index, then korvix_update with the
// mask as the exclusion; no quality stage around it.
class LibrarySubtractor final : public Subtractor {
public:
    LibrarySubtractor(kxcli::Subtractor handle, ZvImage index) : handle_(std::move(handle)), index_(std::move(index)) {}

    bool apply(const Frame& frame, cv::Mat* mask, std::string& error) override {
        // The order matters: the mask is computed from the model as earlier frames left it, and
        // the update then needs that mask to know which pixels to leave out.
        ZvImage fg(korvix_calc_foreground(handle_.get(), frame.view(), index_.get()));
        if (!fg) {
            error = "korvix_calc_foreground failed on frame " + std::to_string(frame.number());
            return false;
        }
        korvix_update(handle_.get(), frame.view(), fg.get());
        if (mask) {
            int32_t stride = 0;
            const uint8_t* pixels = zv_image_read_pixels_c(fg.get(), 0, &stride);
            const cv::Mat view(zv_image_get_height(fg.get()), zv_image_get_width(fg.get()), CV_8UC1,
                               const_cast<uint8_t*>(pixels), static_cast<size_t>(stride));
            cv::compare(view, 0, *mask, cv::CMP_NE);
        }
        return true;
    }

private:
    kxcli::Subtractor handle_;
    ZvImage index_;
};

class OpenCvSubtractor final : public Subtractor {
public:
    explicit OpenCvSubtractor(cv::Ptr<cv::BackgroundSubtractor> impl) : impl_(std::move(impl)) {}

    bool apply(const Frame& frame, cv::Mat* mask, std::string& error) override {
        try {
            // Without a learning rate argument OpenCV picks the rate itself. raw_ is a member so
            // that its buffer can be reused for the next frame.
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
    // check() returns the reason as text, empty when the options are fine; asking first gives a
    // more exact message than a null handle could.
    const std::string why = settings.quality.check();
    if (!why.empty()) {
        error = why;
        return nullptr;
    }
    kxcli::QualityHandle handle(
        korvix_quality_create(width, height, settings.threads ? 1 : 0, &settings.params, &settings.quality));
    if (!handle) {
        error = "korvix_create refused the size or the parameters";
        return nullptr;
    }
    return std::make_unique<KorvixSubtractor>(std::move(handle), width, height);
}

}  // namespace

// The order here is also the order in which "all" expands. kLibraryMethod is absent on purpose of
// the lookup: is_method_name and parse_method_list refuse it, while make_subtractor accepts it.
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
    if (name == kLibraryMethod) {
        kxcli::Subtractor handle(korvix_create(width, height, settings.threads ? 1 : 0, &settings.params));
        ZvImage index(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, width, height, nullptr));
        // Maps 0..255 to 0..65536, where adding 127 rounds to the nearest: 0 gives 0, 128 gives
        // 8388735 / 255 = 32897, and 255 gives 65536.
        const int32_t level = (settings.thresh_index * 65536 + 127) / 255;  // the value convention
        if (!handle || !index || !zv_pixop_single(index.get(), 0, ZV_PIX_SET, &level)) {
            error = "korvix_create refused the size or the parameters";
            return nullptr;
        }
        return std::make_unique<LibrarySubtractor>(std::move(handle), std::move(index));
    }
    // Stays empty when no name below matches, which is how an unknown method is told apart from
    // one whose creation threw.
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
    // Keeps the first position of a name: "knn,all" gives knn, korvix, mog2, mog2-shadow, cnt,
    // gsoc, lsbp.
    auto add = [&](const std::string& name) {
        if (std::find(methods.begin(), methods.end(), name) == methods.end())
            methods.push_back(name);
    };
    // Items are compared as they stand, so a space or an empty item as in "knn,,cnt" is an unknown
    // method; a trailing comma yields no item and passes.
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
    // Reached only for empty text, since each item above either adds a name, repeats one or
    // returns.
    if (methods.empty()) {
        error = "no method given";
        return false;
    }
    return true;
}

}  // namespace kxeval
