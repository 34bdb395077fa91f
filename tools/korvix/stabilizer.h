// Camera motion between consecutive frames, estimated from tracked corners.
#pragma once

#include <korvix/zv_image.h>

#include <opencv2/core.hpp>

namespace kxcli {

// Homography from the view of `previous` to the view of `current` (both 8-bit
// grey, same size): corners of `previous` (goodFeaturesToTrack) followed by
// pyramidal Lucas-Kanade, then a RANSAC fit. False when too few corners could
// be tracked for a trustworthy fit.
bool estimate_camera_motion(const cv::Mat& previous, const cv::Mat& current, zv_homography& h);

}  // namespace kxcli
