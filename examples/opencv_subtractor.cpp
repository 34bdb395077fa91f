// The OpenCV adapter on a video, used as any cv::BackgroundSubtractor.
//
//   opencv_subtractor [VIDEO [FRAMES [BACKGROUND.png]]]
#include <korvix/opencv.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

// Feeds the clip to one subtractor in decoding order, because its background model builds up from
// frame to frame. Returns 1 when the video cannot be opened or OpenCV throws, otherwise 0, even if
// no frame was read.
int main(int argc, char** argv) {
    const std::string video =
        argc > 1 ? argv[1] : "/usr/share/doc/opencv-doc/examples/data/vtest.avi";
    const int frames = argc > 2 ? std::atoi(argv[2]) : 50;
    cv::VideoCapture capture(video);
    if (!capture.isOpened()) {
        std::fprintf(stderr, "cannot open %s\n", video.c_str());
        return 1;
    }
    try {
        cv::Ptr<cv::BackgroundSubtractor> subtractor = kx::createBackgroundSubtractorKorvix();
        cv::Mat frame, mask;
        // The count is tested before the read, so no frame past the limit is decoded; non-numeric
        // FRAMES becomes 0 and skips the loop.
        for (int n = 1; n <= frames && capture.read(frame); ++n) {
            subtractor->apply(frame, mask);  // colour frames are converted to grey
            // 885 nonzero pixels in a 768x576 mask print as 0.20%.
            std::printf("frame %3d: %5.2f%% foreground\n", n,
                        100.0 * cv::countNonZero(mask) / static_cast<double>(mask.total()));
        }
        cv::Mat background;
        subtractor->getBackgroundImage(background);
        // imwrite throws on an empty image.
        if (argc > 3 && !background.empty()) cv::imwrite(argv[3], background);
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
