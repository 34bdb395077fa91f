// cv::BackgroundSubtractor over a korvix subtractor (libkorvix_opencv).
#include <korvix/opencv.hpp>

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <cstring>
#include <optional>
#include <string>

namespace kx {
namespace {

// A homography as a 3x3 matrix of finite numbers, or a cv::Exception.
zv_homography to_homography(cv::InputArray H) {
    // Size, channel count and depth are tested before the conversion, so at<double> below reads a
    // matrix of known layout.
    cv::Mat m = H.getMat();
    if (m.rows != 3 || m.cols != 3 || m.channels() != 1 ||
        (m.depth() != CV_32F && m.depth() != CV_64F))
        CV_Error(cv::Error::StsBadArg,
                 "korvix: the homography must be a 3x3 CV_32F or CV_64F matrix");
    cv::Mat h;
    m.convertTo(h, CV_64F);
    // checkRange refuses NaN and infinity in any of the nine entries.
    if (!cv::checkRange(h)) CV_Error(cv::Error::StsBadArg, "korvix: the homography is not finite");
    zv_homography out;
    // Row-major order: row 1, column 2 lands in m[5].
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) out.m[r * 3 + c] = static_cast<float>(h.at<double>(r, c));
    return out;
}

// Parameters the library would refuse, as a cv::Exception naming the first.
void check_params(const Params& params) {
    const std::string why = describe_invalid(params);
    if (!why.empty()) CV_Error(cv::Error::StsBadArg, "korvix: " + why);
}

// The parameters under their korvix_params names.
void write_params(cv::FileStorage& fs, const Params& params) {
    // The param_fields() table drives both writing and reading, each entry naming a member through
    // a pointer for its kind. A field listed there is saved and restored without a change here.
    for (const ParamField& f : param_fields()) {
        switch (f.kind) {
        case ParamField::Int: fs << f.name << params.*f.int_field; break;
        case ParamField::Float: fs << f.name << static_cast<double>(params.*f.float_field); break;
        // Any nonzero flag is written as 1.
        case ParamField::Bool: fs << f.name << static_cast<int>(params.*f.bool_field != 0); break;
        }
    }
}

// Entries missing from fn keep the values of params.
Params read_params(const cv::FileNode& fn, Params params) {
    // params comes in by value and is returned changed, so an exception midway leaves the caller's
    // set untouched. Ranges are not tested here; read() does that with check_params().
    for (const ParamField& f : param_fields()) {
        const cv::FileNode node = fn[f.name];
        if (node.empty()) continue;
        if (!node.isInt() && !node.isReal())
            CV_Error(cv::Error::StsBadArg, std::string("korvix: ") + f.name + " must be a number");
        switch (f.kind) {
        case ParamField::Int: params.*f.int_field = static_cast<int32_t>(node); break;
        case ParamField::Float: params.*f.float_field = static_cast<float>(static_cast<double>(node)); break;
        case ParamField::Bool: params.*f.bool_field = static_cast<int>(node) != 0 ? 1 : 0; break;
        }
    }
    return params;
}

// Settings reach the subtractor in two ways. params_ and threaded_ are only stored, and the next
// apply() builds a new subtractor if they differ from the built_ pair, which drops what was
// learnt. The quality options go to the subtractor in use at once through setQualityOptions(). The
// subtractor itself exists only from the first apply() on, since its size comes from the frame.
class BackgroundSubtractorKorvixImpl final : public BackgroundSubtractorKorvix {
public:
    BackgroundSubtractorKorvixImpl(const Params& params, bool threaded, const quality::Options& quality)
        : params_(params), threaded_(threaded), quality_(quality) {}

    void apply(cv::InputArray image, cv::OutputArray fgmask, double learningRate) override {
        const cv::Mat grey = grey_frame(image, "frame");
        // Must precede ensure_subtractor(): this step only discards an outdated subtractor, and
        // the next one makes its replacement.
        renew_if_changed();
        ensure_subtractor(grey.size());
        Image view = wrap(grey);
        Image mask;
        try {
            if (pending_move_) {
                // Copied and cleared before the call, so a move that fails is not tried again with
                // the next frame.
                const zv_homography h = *pending_move_;
                pending_move_.reset();
                subtractor_->move(view, h);
            }
            // A rate r in (0, 1] learns still foreground after 1/r frames, 0
            // never (the stage, which classifies on, would otherwise take a
            // stopped object off the mask after absorb frames although
            // nothing is learnt), a negative one (the default -1) after the
            // options' absorb.
            const int absorb = learningRate > 0 ? static_cast<int>(std::lround(1.0 / std::min(1.0, learningRate)))
                               : learningRate == 0 ? 0
                                                   : quality_.absorb;
            // Small rates are capped: 0.00001 asks for 100000 frames and gets 65535.
            const int frames = std::min(absorb, 65535);
            // The stage is told only when the value differs from the last one set, so a constant
            // learning rate costs one call.
            if (frames != applied_absorb_) {
                subtractor_->set_absorb(frames);
                applied_absorb_ = frames;
            }
            mask = learningRate == 0 ? subtractor_->classify(view) : subtractor_->apply(view);
        } catch (const Error& e) {
            CV_Error(cv::Error::StsError, e.what());
        } catch (const std::bad_alloc&) {
            CV_Error(cv::Error::StsNoMem, "korvix: out of memory");
        }
        fgmask.create(grey.size(), CV_8UC1);
        cv::Mat out = fgmask.getMat();
        // Copied row by row because the two images may have different strides.
        for (int y = 0; y < out.rows; ++y)
            std::memcpy(out.ptr(y), mask.row(y), static_cast<size_t>(out.cols));
    }

    // The output is released, and so left empty, both before the first frame and when the
    // subtractor has no background to give.
    void getBackgroundImage(cv::OutputArray backgroundImage) const override {
        std::optional<Image> background;
        if (subtractor_) {
            try {
                background = subtractor_->background();
            } catch (const Error& e) {
                CV_Error(cv::Error::StsError, e.what());
            }
        }
        if (!background) {
            backgroundImage.release();
            return;
        }
        backgroundImage.create(size_, CV_8UC1);
        cv::Mat out = backgroundImage.getMat();
        for (int y = 0; y < out.rows; ++y)
            std::memcpy(out.ptr(y), background->row(y), static_cast<size_t>(out.cols));
    }

    void move(cv::InputArray H, cv::InputArray frame) override {
        // Checked before the early return, so a malformed matrix raises an exception even when
        // there is nothing to move yet.
        const zv_homography h = to_homography(H);
        if (!subtractor_) return;  // nothing learnt yet
        // The check needs the frame size, which is known once a subtractor exists.
        const std::string why = describe_invalid(h, size_.width, size_.height);
        if (!why.empty()) CV_Error(cv::Error::StsBadArg, "korvix: " + why);
        // The library's move needs a picture as well as the matrix. Without one the matrix waits,
        // and the next apply() carries it out with its own frame before classifying.
        if (frame.empty()) {
            pending_move_ = h;
            return;
        }
        const cv::Mat grey = grey_frame(frame, "frame of the move");
        check_size(grey.size());
        Image view = wrap(grey);
        // Reached only after the new frame passed its checks; a refused frame leaves a waiting
        // move in place.
        pending_move_.reset();
        try {
            subtractor_->move(view, h);
        } catch (const Error& e) {
            CV_Error(cv::Error::StsError, e.what());
        }
    }

    // The subtractor, the settings and the frame size stay, so a frame of another size is still
    // refused afterwards.
    void clear() override {
        pending_move_.reset();
        if (subtractor_) subtractor_->reset();
    }

    // False even before the first frame; isInitialized() is the call that tells whether a model
    // exists.
    bool empty() const override { return false; }
    cv::String getDefaultName() const override { return "korvix.BackgroundSubtractorKorvix"; }

    bool isInitialized() const override { return subtractor_ && subtractor_->initialized(); }
    Params getParams() const override { return params_; }
    // The whole set is checked before it is stored. It takes effect at the next apply(), through
    // renew_if_changed().
    void setParams(const Params& params) override {
        check_params(params);
        params_ = params;
    }

    int getMinMatches() const override { return params_.min_matches; }
    // Like the other single-value setters below, this stores without a range check. With a
    // subtractor in use, the next apply() checks the whole set before renewing it.
    void setMinMatches(int value) override {
        params_.min_matches = value;
        // The count is the caller's now, also under the quality stage (whose
        // matches would otherwise set it).
        quality_.matches = 0;
    }
    double getThreshMin() const override { return params_.thresh_min; }
    // Stored as float, so the getter may return a slightly different number: 0.1 comes back as
    // about 0.1000000015.
    void setThreshMin(double value) override { params_.thresh_min = static_cast<float>(value); }
    double getThreshRange() const override { return params_.thresh_range; }
    void setThreshRange(double value) override { params_.thresh_range = static_cast<float>(value); }
    double getVolatilityThresh() const override { return params_.volatility_thresh; }
    void setVolatilityThresh(double value) override {
        params_.volatility_thresh = static_cast<float>(value);
    }
    int getFastUpdateInterval() const override { return params_.fast_update_interval; }
    void setFastUpdateInterval(int value) override { params_.fast_update_interval = value; }
    int getFastNumSamples() const override { return params_.fast_num_samples; }
    void setFastNumSamples(int value) override { params_.fast_num_samples = value; }
    int getSlowUpdateInterval() const override { return params_.slow_update_interval; }
    void setSlowUpdateInterval(int value) override { params_.slow_update_interval = value; }
    int getSlowNumSamples() const override { return params_.slow_num_samples; }
    void setSlowNumSamples(int value) override { params_.slow_num_samples = value; }
    bool getSimilarityUpdate() const override { return params_.similarity_update != 0; }
    void setSimilarityUpdate(bool value) override { params_.similarity_update = value ? 1 : 0; }
    bool getNeighborDifference() const override { return params_.neighbor_difference != 0; }
    void setNeighborDifference(bool value) override { params_.neighbor_difference = value ? 1 : 0; }
    bool getThreaded() const override { return threaded_; }
    // A change here also renews the subtractor at the next apply(), as the worker setting is fixed
    // at creation.
    void setThreaded(bool value) override { threaded_ = value; }

    // One function per group of settings, so that each group reads and
    // writes its own entries.
    void write(cv::FileStorage& fs) const override {
        writeFormat(fs);
        fs << "name" << getDefaultName();
        write_params(fs, params_);
        write_binding(fs);
    }

    // Entries are parsed and checked into locals first, so a bad value raises an exception while
    // the members still hold the old settings. Parameters missing from the node keep their current
    // values.
    void read(const cv::FileNode& fn) override {
        const Params params = read_params(fn, params_);
        check_params(params);
        const Binding binding = read_binding(fn);
        params_ = params;
        threaded_ = binding.threaded;
        // Goes through the setter rather than assigning, so a subtractor already in use gets the
        // options too.
        setQualityOptions(binding.quality);
    }
    int getThresholdIndex() const override { return quality_.index_constant; }
    void setThresholdIndex(int index) override {
        if (index < 0 || index > 255)
            CV_Error(cv::Error::StsOutOfRange, "korvix: the threshold index must lie in 0..255");
        // Expressed as options text, so the index takes the same path as other options: 7 becomes
        // "index=constant:7".
        setQualityOptions("index=constant:" + std::to_string(index));
    }
    void setQualityOptions(const std::string& text) override {
        // The text is applied to a copy, then given to the subtractor, and stored only after both
        // succeed. A refusal therefore leaves quality_ matching what is in use.
        quality::Options options = quality_;
        std::string error;
        if (!options.try_apply(text, error)) CV_Error(cv::Error::StsBadArg, "korvix: " + error);
        try {
            if (subtractor_) subtractor_->set_options(options);
        } catch (const Error& e) {
            CV_Error(cv::Error::StsError, e.what());
        }
        quality_ = options;
        applied_absorb_ = -1;  // the new stage has the options' absorb until the next learning rate
    }
    std::string getQualityOptions() const override { return quality_.text(); }
    cv::Size getFrameSize() const override { return size_; }

private:
    // Settings of the adapter itself, beside the library's parameters: the
    // workers and the quality stage's options as their text, which holds the
    // threshold index (also written alone, for readers that know only it).
    struct Binding {
        bool threaded;
        std::string quality;  // a text of the options, applied over the current ones
    };

    void write_binding(cv::FileStorage& fs) const {
        fs << "threaded" << static_cast<int>(threaded_) << "thresh_index" << quality_.index_constant
           << "quality" << quality_.text();
    }

    Binding read_binding(const cv::FileNode& fn) const {
        // Starts from the current settings, so absent entries change nothing.
        Binding b{threaded_, quality_.text()};
        if (!fn["threaded"].empty()) b.threaded = static_cast<int>(fn["threaded"]) != 0;
        // The options text already holds the index, so thresh_index counts only when that text is
        // absent.
        if (!fn["quality"].empty()) {
            b.quality = static_cast<std::string>(fn["quality"]);
        } else if (!fn["thresh_index"].empty()) {
            const int index = static_cast<int>(fn["thresh_index"]);
            if (index < 0 || index > 255)
                CV_Error(cv::Error::StsOutOfRange, "korvix: thresh_index must lie in 0..255");
            // Appended behind the current options: a stored 12 adds ",index=constant:12" and
            // leaves the rest of the text as it was.
            b.quality += ",index=constant:" + std::to_string(index);
        }
        // Refused before anything changes.
        quality::Options check = quality_;
        std::string error;
        if (!check.try_apply(b.quality, error)) CV_Error(cv::Error::StsBadArg, "korvix: quality: " + error);
        return b;
    }

    // After a setter changed a creation setting, the subtractor is made anew
    // for the same frame size; refused values keep the one in use.
    void renew_if_changed() {
        if (!subtractor_) return;
        // Compared with the values used at creation, not with the previous call's, so a setting
        // changed and changed back between two frames keeps the learnt model.
        if (same_params(params_, built_params_) && threaded_ == built_threaded_) return;
        // Throws before the reset below. Until the settings are corrected, each apply() is refused
        // while the old subtractor survives.
        check_params(params_);
        subtractor_.reset();
        // Makes the next apply() set the absorb count again, as the new subtractor has not
        // received it.
        applied_absorb_ = -1;
        // A waiting move applied to the model just dropped; the new one has nothing to shift.
        // size_ is kept on purpose for ensure_subtractor().
        pending_move_.reset();
    }

    // The frame as 8-bit grey: the caller's own memory for CV_8UC1, else a
    // conversion into a buffer kept for the next frame.
    cv::Mat grey_frame(cv::InputArray image, const char* what) {
        cv::Mat frame = image.getMat();
        if (frame.empty()) CV_Error(cv::Error::StsBadArg, std::string("korvix: the ") + what + " is empty");
        if (frame.dims != 2)
            CV_Error(cv::Error::StsBadArg, std::string("korvix: the ") + what + " must be 2-D");
        if (frame.depth() != CV_8U)
            CV_Error(cv::Error::StsUnsupportedFormat,
                     std::string("korvix: the ") + what + " must have 8-bit depth (CV_8U)");
        switch (frame.channels()) {
        case 1:
            // Returns a header on the caller's pixels without copying, so the frame must not
            // change while apply() or move() runs.
            return frame;
        case 3:
            cv::cvtColor(frame, converted_, cv::COLOR_BGR2GRAY);
            return converted_;
        case 4:
            cv::cvtColor(frame, converted_, cv::COLOR_BGRA2GRAY);
            return converted_;
        default:
            CV_Error(cv::Error::StsUnsupportedFormat,
                     std::string("korvix: the ") + what + " must have 1, 3 (BGR) or 4 (BGRA) channels");
        }
    }

    // The first frame fixes the size; the subtractor is made for it.
    void ensure_subtractor(cv::Size size) {
        if (subtractor_) {
            check_size(size);
            return;
        }
        if (!size_.empty()) check_size(size);  // a renewed subtractor keeps the size
        try {
            subtractor_.emplace(size.width, size.height, quality_, threaded_, params_);
        } catch (const OutOfMemory& e) {
            // Both kinds of memory failure become StsNoMem, so callers can tell them from other
            // library errors.
            CV_Error(cv::Error::StsNoMem, e.what());
        } catch (const Error& e) {
            CV_Error(cv::Error::StsError, e.what());
        } catch (const std::bad_alloc&) {
            CV_Error(cv::Error::StsNoMem, "korvix: out of memory");
        }
        // Recorded only after creation succeeded; a failed first attempt leaves the size open for
        // the next frame.
        size_ = size;
        built_params_ = params_;
        built_threaded_ = threaded_;
    }

    void check_size(cv::Size size) const {
        if (size != size_)
            CV_Error(cv::Error::StsBadSize,
                     cv::format("korvix: frame of %dx%d given to a subtractor of %dx%d frames "
                                "(the first frame fixes the size; create another subtractor "
                                "for another size)",
                                size.width, size.height, size_.width, size_.height));
    }

    // The view is made from the pointer and stride of grey, so grey has to outlive it. Both
    // callers keep it as a local declared before the view.
    static Image wrap(const cv::Mat& grey) {
        // The stride is a size_t while Image::wrap takes an int; testing first prevents a silently
        // truncated value.
        if (grey.step[0] > static_cast<size_t>(INT_MAX))
            CV_Error(cv::Error::StsOutOfRange, "korvix: the frame's row stride is too large");
        try {
            return Image::wrap(const_cast<uint8_t*>(grey.ptr<uint8_t>()),
                               static_cast<int>(grey.step[0]), grey.cols, grey.rows);
        } catch (const Error& e) {
            CV_Error(cv::Error::StsError, e.what());
        }
    }

    // The settings asked for, which may run ahead of the subtractor in use until the next apply().
    Params params_;
    bool threaded_;
    Params built_params_;  // those the subtractor in use was made with
    bool built_threaded_ = true;
    quality::Options quality_;  // the stage's options, the threshold index among them
    // Empty until the first subtractor is made, then fixed for the life of the object.
    cv::Size size_;
    // Empty before the first frame, and briefly within apply() while a renewal is under way.
    std::optional<Subtractor> subtractor_;
    int applied_absorb_ = -1;  // what learningRate last set on subtractor_ (-1: nothing yet)
    // Set by move() without a frame and used up by the next apply().
    std::optional<zv_homography> pending_move_;
    // Reused between colour frames, so a steady frame size needs no new allocation.
    cv::Mat converted_;
};

}  // namespace

cv::Ptr<BackgroundSubtractorKorvix> createBackgroundSubtractorKorvix(const Params& params,
                                                                    bool threaded) {
    return createBackgroundSubtractorKorvix(params, quality::Options::tools_default(), threaded);
}

cv::Ptr<BackgroundSubtractorKorvix> createBackgroundSubtractorKorvix(const Params& params,
                                                                    const quality::Options& quality,
                                                                    bool threaded) {
    // Refused parameters and options fail here rather than at the first frame.
    const std::string why = quality.check();
    if (!why.empty()) CV_Error(cv::Error::StsBadArg, "korvix: " + why);
    check_params(params);
    return cv::makePtr<BackgroundSubtractorKorvixImpl>(params, threaded, quality);
}

cv::Ptr<BackgroundSubtractorKorvix> createBackgroundSubtractorKorvix(const std::string& quality,
                                                                    const Params& params, bool threaded) {
    // The text is applied over the tools' defaults, so it has to name only what differs. The
    // overload called at the end checks the result together with params.
    quality::Options options = quality::Options::tools_default();
    std::string error;
    if (!options.try_apply(quality, error)) CV_Error(cv::Error::StsBadArg, "korvix: " + error);
    return createBackgroundSubtractorKorvix(params, options, threaded);
}

}  // namespace kx
