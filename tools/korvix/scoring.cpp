/*
 * Compares detection masks with ground truth pixel by pixel and turns the tallies into quality
 * measures. score_frame adds a frame to running Counts, metrics_of turns counts into ratios, and
 * mean_of averages such results field by field through the table in metric_fields. A measure
 * without a denominator travels as NaN, which mean_of leaves out.
 */
#include "scoring.h"

#include <cmath>
#include <limits>

namespace kxeval {

namespace {

double ratio(double numerator, double denominator) {
    // NaN marks a measure as undefined, as precision is when nothing was detected; 0 would look
    // like a bad score.
    return denominator > 0 ? numerator / denominator : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

Counts& Counts::operator+=(const Counts& other) {
    tp += other.tp;
    fp += other.fp;
    fn += other.fn;
    tn += other.tn;
    return *this;
}

Metrics metrics_of(const Counts& c) {
    const double tp = static_cast<double>(c.tp), fp = static_cast<double>(c.fp);
    const double fn = static_cast<double>(c.fn), tn = static_cast<double>(c.tn);
    Metrics m;
    m.recall = ratio(tp, tp + fn);
    m.specificity = ratio(tn, tn + fp);
    m.fpr = ratio(fp, fp + tn);
    m.fnr = ratio(fn, tp + fn);
    // A percentage, unlike the other measures: tp 30, fp 10, fn 10 and tn 50 give 20, and an
    // F-measure of 60 / 80 = 0.75.
    m.pwc = ratio(100.0 * (fn + fp), tp + fn + fp + tn);
    m.precision = ratio(tp, tp + fp);
    // Written without P and R so that a method that detects nothing on a scene
    // with motion scores 0 instead of undefined.
    m.f_measure = ratio(2.0 * tp, 2.0 * tp + fp + fn);
    return m;
}

const std::vector<MetricField>& metric_fields() {
    // Each entry pairs two names with a pointer to member. mean_of fills only the fields listed
    // here.
    static const std::vector<MetricField> fields = {
        {"Recall", "recall", &Metrics::recall},
        {"Specificity", "specificity", &Metrics::specificity},
        {"FPR", "fpr", &Metrics::fpr},
        {"FNR", "fnr", &Metrics::fnr},
        {"PWC", "pwc", &Metrics::pwc},
        {"Precision", "precision", &Metrics::precision},
        {"F-measure", "f_measure", &Metrics::f_measure},
    };
    return fields;
}

Metrics mean_of(const std::vector<Metrics>& metrics) {
    Metrics mean;
    for (const MetricField& field : metric_fields()) {
        double sum = 0;
        int defined = 0;
        for (const Metrics& m : metrics) {
            const double v = m.*field.member;
            // Undefined values shrink the divisor too: 0.8, NaN and 0.6 average to 0.7. If none is
            // defined, the mean is NaN.
            if (std::isnan(v)) continue;
            sum += v;
            ++defined;
        }
        mean.*field.member = defined ? sum / defined : std::numeric_limits<double>::quiet_NaN();
    }
    return mean;
}

bool score_frame(const cv::Mat& mask, const cv::Mat& ground_truth, const cv::Mat& roi,
                 Counts& counts, std::string& error) {
    if (mask.type() != CV_8UC1 || ground_truth.type() != CV_8UC1 ||
        (!roi.empty() && roi.type() != CV_8UC1)) {
        error = "mask, ground truth and ROI must be 8-bit single-channel images";
        return false;
    }
    if (mask.size() != ground_truth.size() || (!roi.empty() && roi.size() != mask.size())) {
        error = "mask, ground truth and ROI differ in size";
        return false;
    }
    // Tallied apart and added at the end; the checks above return before counts is touched.
    Counts frame;
    for (int y = 0; y < mask.rows; ++y) {
        const uint8_t* m = mask.ptr<uint8_t>(y);
        const uint8_t* g = ground_truth.ptr<uint8_t>(y);
        const uint8_t* r = roi.empty() ? nullptr : roi.ptr<uint8_t>(y);
        for (int x = 0; x < mask.cols; ++x) {
            // Zero in the ROI excludes the pixel; without an ROI all pixels take part.
            if (r && !r[x]) continue;
            const bool detected = m[x] != 0;
            if (g[x] == kLabelMotion) {
                ++(detected ? frame.tp : frame.fn);
            } else if (g[x] == kLabelStatic || g[x] == kLabelShadow) {
                // A detection on a hard shadow is a false positive.
                ++(detected ? frame.fp : frame.tn);
            }
        }
    }
    counts += frame;
    return true;
}

double frame_f_measure(const Counts& counts) { return metrics_of(counts).f_measure; }

}  // namespace kxeval
