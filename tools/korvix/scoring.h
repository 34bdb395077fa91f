// Change-detection scoring in the CDnet 2014 convention: ground-truth labels,
// per-pixel confusion counts and the derived metrics.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opencv2/core.hpp>

namespace kxeval {

// Ground-truth labels of CDnet 2014.
enum GroundTruthLabel : uint8_t {
    kLabelStatic = 0,
    kLabelShadow = 50,
    kLabelOutsideRoi = 85,
    kLabelUnknown = 170,
    kLabelMotion = 255,
};

struct Counts {
    uint64_t tp = 0;
    uint64_t fp = 0;
    uint64_t fn = 0;
    uint64_t tn = 0;

    Counts& operator+=(const Counts& other);
    uint64_t scored() const { return tp + fp + fn + tn; }
};

// Metrics of a set of counts. A metric whose denominator is zero is NaN
// (undefined), e.g. Recall on a scene without motion.
struct Metrics {
    double recall = 0;       // TP / (TP + FN)
    double specificity = 0;  // TN / (TN + FP)
    double fpr = 0;          // FP / (FP + TN)
    double fnr = 0;          // FN / (TP + FN)
    double pwc = 0;          // 100 (FN + FP) / (TP + FN + FP + TN)
    double precision = 0;    // TP / (TP + FP)
    double f_measure = 0;    // 2 TP / (2 TP + FP + FN), i.e. 2 P R / (P + R)
};

Metrics metrics_of(const Counts& counts);

// The mean over a set of metrics, per metric, of the defined (non-NaN) values;
// NaN where no value is defined. This is how CDnet ranks over scenes.
Metrics mean_of(const std::vector<Metrics>& metrics);

// Names and accessors of the metrics, in report order.
struct MetricField {
    const char* name;  // as CDnet prints it
    const char* key;   // in files: lower case, no spaces
    double Metrics::*member;
};
const std::vector<MetricField>& metric_fields();

// Scores one frame: mask nonzero = detected foreground; ground_truth holds
// CDnet labels (255 positive, 0 and 50 negative, every other value ignored);
// roi (optional, empty = everything) nonzero = scored. All CV_8UC1 of one
// size; returns false (and leaves counts alone) otherwise.
bool score_frame(const cv::Mat& mask, const cv::Mat& ground_truth, const cv::Mat& roi,
                 Counts& counts, std::string& error);

// F-measure of one frame's counts (NaN when TP + FP + FN = 0).
double frame_f_measure(const Counts& counts);

}  // namespace kxeval
