// Camera motion estimation for --stabilize.
#include "stabilizer.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include <cmath>
#include <vector>

namespace kxcli {

// Narrows corner matches in stages, by tracking and then RANSAC, and gives up when fewer than 12
// remain. Use h only after true: a non-finite entry can stop the final copy partway.
bool estimate_camera_motion(const cv::Mat& previous, const cv::Mat& current, zv_homography& h) {
    constexpr int kMinPoints = 12;
    if (previous.empty() || previous.size() != current.size() || previous.cols < 16 ||
        previous.rows < 16)
        return false;
    std::vector<cv::Point2f> corners;
    // Spacing grows with the shorter side: 1920x1080 gives 27 pixels, while sides under 160 get
    // the floor of 4.
    double min_distance = std::max(4.0, std::min(previous.cols, previous.rows) / 40.0);
    cv::goodFeaturesToTrack(previous, corners, 500, 0.01, min_distance);
    if (static_cast<int>(corners.size()) < kMinPoints) return false;

    std::vector<cv::Point2f> tracked;
    std::vector<uchar> status;
    std::vector<float> errors;
    cv::calcOpticalFlowPyrLK(previous, current, corners, tracked, status, errors,
                             cv::Size(21, 21), 3);
    std::vector<cv::Point2f> from, to;
    for (size_t i = 0; i < corners.size(); ++i) {
        // Lost points are left out of both lists, so from[i] and to[i] stay a pair.
        if (!status[i]) continue;
        from.push_back(corners[i]);
        to.push_back(tracked[i]);
    }
    if (static_cast<int>(from.size()) < kMinPoints) return false;

    std::vector<uchar> inliers;
    cv::Mat fit = cv::findHomography(from, to, cv::RANSAC, 1.5, inliers);
    // RANSAC can return a fit that few points support, hence the second count.
    if (fit.empty() || cv::countNonZero(inliers) < kMinPoints) return false;
    fit.convertTo(fit, CV_64F);
    double scale = fit.at<double>(2, 2);
    // Dividing by this entry fixes the homography's free scale, making h.m[8] 1.
    if (!std::isfinite(scale) || std::fabs(scale) < 1e-12) return false;
    for (int i = 0; i < 9; ++i) {
        // Row-major order: i = 5 reads row 1, column 2.
        double v = fit.at<double>(i / 3, i % 3) / scale;
        if (!std::isfinite(v)) return false;
        h.m[i] = static_cast<float>(v);
    }
    return true;
}

}  // namespace kxcli
