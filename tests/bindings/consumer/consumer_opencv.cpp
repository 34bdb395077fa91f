// OpenCV user of the installed adapter.
#include <korvix/opencv.hpp>

#include <cstdio>

// Applies 19 uniform three-channel frames, brightens an 8x8 block from 100 to 220 and returns 0
// only when the last mask has exactly 64 non-zero pixels.
int main() {
    cv::Ptr<kx::BackgroundSubtractorKorvix> bs = kx::createBackgroundSubtractorKorvix();
    cv::Mat frame(24, 32, CV_8UC3, cv::Scalar(100, 100, 100)), mask;
    for (int t = 0; t < 19; ++t) bs->apply(frame, mask);
    frame(cv::Rect(4, 4, 8, 8)).setTo(cv::Scalar(220, 220, 220));
    bs->apply(frame, mask);
    const int n = cv::countNonZero(mask);
    std::printf("consumer_opencv: %d foreground pixels\n", n);
    return n == 64 ? 0 : 1;
}
