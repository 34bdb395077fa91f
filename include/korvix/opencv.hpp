/* opencv.hpp: libkorvix as an OpenCV background subtractor (libkorvix_opencv).
 *
 *     cv::Ptr<kx::BackgroundSubtractorKorvix> bs =
 *         kx::createBackgroundSubtractorKorvix();
 *     cv::Mat frame, mask;
 *     while (capture.read(frame)) bs->apply(frame, mask);
 *
 * By default the masks are those of the korvix program (its quality
 * options, "defaults": thresholds from the noise, speckle cleaned, a still
 * object learnt after 250 frames); createBackgroundSubtractorKorvix("raw")
 * or quality::Options::raw() gives the library alone.
 *
 * The frame size is fixed by the first frame given to apply. Frames may be
 * grey (CV_8UC1, used in place without a copy, any row stride), BGR
 * (CV_8UC3) or BGRA (CV_8UC4, both converted to grey); other depths are
 * refused. Failures are thrown as cv::Exception, whose message carries the
 * library's own reports (nothing is printed). Every parameter has a getter
 * and a setter, as MOG2's have; write and read keep them in a
 * cv::FileStorage. One instance is used by one thread at a time. */
#ifndef KORVIX_OPENCV_HPP
#define KORVIX_OPENCV_HPP

#include <korvix/korvix.hpp>

#include <opencv2/core.hpp>
#include <opencv2/video/background_segm.hpp>

#include <string>

namespace kx {

/** cv::BackgroundSubtractor over a korvix subtractor. */
class KX_API BackgroundSubtractorKorvix : public cv::BackgroundSubtractor {
public:
    /** Classifies a frame and, unless learningRate is 0, learns it except at
     *  its foreground. fgmask becomes CV_8UC1 of the frame's size, 255 at
     *  foreground pixels, 0 elsewhere; it stays 0 everywhere while the
     *  subtractor fills (fast_num_samples + slow_num_samples learnt frames).
     *  learningRate: 0 classifies the frame without learning it (the
     *  background stays as it is, a stopped object stays foreground); any other value learns it on the
     *  library's own schedule (the fast model every fast_update_interval
     *  frames, the slow one every slow_update_interval) except at its
     *  foreground, and sets how soon still foreground is learnt: a rate r in
     *  (0, 1] absorbs an object that stays still for round(1/r) frames
     *  (0.01: 100 frames; 1 and above: 1 frame) into the background, and the
     *  default -1 (any negative rate) leaves it to the quality options'
     *  absorb: 250 frames with the default options, never (absorb 0) with
     *  the raw ones. A moving object is never absorbed. After a setter changed a
     *  parameter, this frame starts a new subtractor with it. A frame whose size differs
     *  from the first one's is refused with cv::Error::StsBadSize; a depth
     *  other than CV_8U or a channel count other than 1, 3 or 4 with
     *  cv::Error::StsUnsupportedFormat. A pending move (see move) is applied
     *  to this frame first. */
    void apply(cv::InputArray image, cv::OutputArray fgmask, double learningRate = -1) override = 0;

    /** The learnt background: per pixel the median of the slow model's
     *  samples, CV_8UC1. The samples are combined pixel by pixel because with
     *  similarity updating (the default) samples are rewritten in place, pixel
     *  by pixel, so that no single sample is the newest; their slots keep the
     *  order in which the model filled. Empty while the slow model holds no
     *  sample. */
    void getBackgroundImage(cv::OutputArray backgroundImage) const override = 0;

    /** Carries the learnt background along a camera move. H (3x3, CV_32F or
     *  CV_64F) maps positions of the previous view to the current one. With
     *  a frame of the current view the move happens now; without one it is
     *  kept and happens with the next frame given to apply, before that
     *  frame is classified. Before the first frame there is nothing to move
     *  and the call does nothing. */
    virtual void move(cv::InputArray H, cv::InputArray frame = cv::noArray()) = 0;

    /** Forgets what was learnt (also a pending move); the frame size and the
     *  parameters stay. */
    void clear() override = 0;

    /** True once the subtractor has learnt enough frames to classify. */
    virtual bool isInitialized() const = 0;

    /** The parameters in force (given at creation or by the setters). */
    virtual Params getParams() const = 0;
    /** Sets every parameter at once. Parameters the library refuses throw
     *  cv::Exception (cv::Error::StsBadArg) naming the parameter and its
     *  range, and change nothing. */
    virtual void setParams(const Params& params) = 0;

    /** @name Parameters one by one
     *  The fields of korvix_params (korvix/korvix.h gives each one's meaning
     *  and range) and the worker threads. A setter that changes a value makes
     *  the next frame start a new subtractor with it: what was learnt is
     *  forgotten, as with clear(). The values are checked together then, since
     *  they bound each other (min_matches <= fast_num_samples +
     *  slow_num_samples, fast_update_interval < slow_update_interval): a
     *  combination the library refuses makes that apply throw cv::Exception
     *  (cv::Error::StsBadArg) naming the parameter, and the subtractor in use
     *  stays until the values are mended. */
    ///@{
    virtual int getMinMatches() const = 0;
    virtual void setMinMatches(int value) = 0;
    virtual double getThreshMin() const = 0;
    virtual void setThreshMin(double value) = 0;
    virtual double getThreshRange() const = 0;
    virtual void setThreshRange(double value) = 0;
    virtual double getVolatilityThresh() const = 0;
    virtual void setVolatilityThresh(double value) = 0;
    virtual int getFastUpdateInterval() const = 0;
    virtual void setFastUpdateInterval(int value) = 0;
    virtual int getFastNumSamples() const = 0;
    virtual void setFastNumSamples(int value) = 0;
    virtual int getSlowUpdateInterval() const = 0;
    virtual void setSlowUpdateInterval(int value) = 0;
    virtual int getSlowNumSamples() const = 0;
    virtual void setSlowNumSamples(int value) = 0;
    virtual bool getSimilarityUpdate() const = 0;
    virtual void setSimilarityUpdate(bool value) = 0;
    virtual bool getNeighborDifference() const = 0;
    virtual void setNeighborDifference(bool value) = 0;
    /** Share each frame in bands of rows with two worker threads of the subtractor's own
     *  where the frame is large enough and more than one CPU is free (same masks). */
    virtual bool getThreaded() const = 0;
    virtual void setThreaded(bool value) = 0;
    ///@}

    /** Writes the parameters, the worker setting and the threshold index
     *  (each group by a function of its own) under their korvix names. */
    void write(cv::FileStorage& fs) const override = 0;
    /** Reads what write wrote; missing entries keep their values. Values the
     *  library refuses throw cv::Exception (cv::Error::StsBadArg) and change
     *  nothing; changed parameters start a new subtractor with the next
     *  frame, as the setters do. */
    void read(const cv::FileNode& fn) override = 0;
    using cv::Algorithm::write;

    /** The uniform threshold index, 0..255 (0: thresh_min, 255: thresh_min +
     *  thresh_range), of the options' constant index (0 in both the default
     *  and the raw options; the default options threshold from the noise,
     *  index=noise, and do not use it). setThresholdIndex(N) is
     *  setQualityOptions("index=constant:N"): a constant index replaces an
     *  adaptive or noise one. It takes effect with the next frame; leaving
     *  index=noise starts a new, empty subtractor (the noise index uses
     *  thresholds of its own), else what was learnt stays. Out of range:
     *  cv::Error::StsOutOfRange. */
    virtual int getThresholdIndex() const = 0;
    virtual void setThresholdIndex(int index) = 0;

    /** Applies the quality stage's options in their text form over the
     *  current ones (see korvix_quality_parse), e.g. "defaults" or
     *  "post=fill5,blobs=30"; what the subtractor learnt stays, the stage starts
     *  afresh. Refused text: cv::Error::StsBadArg with the parser's message,
     *  which names the key and its range, and nothing changed. */
    virtual void setQualityOptions(const std::string& text) = 0;
    /** Every option of the stage as text, which setQualityOptions reads back. */
    virtual std::string getQualityOptions() const = 0;

    /** The frame size fixed by the first frame (0x0 before it). */
    virtual cv::Size getFrameSize() const = 0;
};

/** New subtractor with the given parameters and the korvix program's
 *  quality options (quality::Options::tools_default()); threaded: share large
 *  frames in bands of rows with two worker threads. Parameters that the library refuses are
 *  thrown as cv::Exception (cv::Error::StsBadArg) naming the parameter and
 *  its range. */
KX_API cv::Ptr<BackgroundSubtractorKorvix> createBackgroundSubtractorKorvix(
    const Params& params = Params(), bool threaded = true);

/** As above, with the quality stage's options (for example
 *  quality::Options::raw(), the library alone). Options
 *  outside their ranges are thrown as cv::Exception (cv::Error::StsBadArg)
 *  naming the option. */
KX_API cv::Ptr<BackgroundSubtractorKorvix> createBackgroundSubtractorKorvix(
    const Params& params, const quality::Options& quality, bool threaded = true);

/** As above with the options as text over the defaults, e.g. "raw" or
 *  "post=fill5" (see setQualityOptions). */
KX_API cv::Ptr<BackgroundSubtractorKorvix> createBackgroundSubtractorKorvix(
    const std::string& quality, const Params& params = Params(), bool threaded = true);

// (params, "text") would otherwise take the text for threaded: the text comes first.
cv::Ptr<BackgroundSubtractorKorvix> createBackgroundSubtractorKorvix(const Params& params, const char* quality,
                                                                    bool threaded = true) = delete;

}  // namespace kx

#endif
