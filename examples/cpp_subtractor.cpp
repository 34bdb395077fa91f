// The C++ interface on a video: OpenCV decodes the clip, kx::Subtractor
// finds the moving foreground of each grey frame.
//
//   cpp_subtractor [VIDEO [FRAMES [MASK.png]]]
#include <korvix/korvix.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>
#include <string>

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
        cv::Mat colour, grey;
        if (!capture.read(colour)) return 1;
        // One subtractor per stream, for the stream's frame size.
        kx::Subtractor subtractor(colour.cols, colour.rows);
        kx::Image mask;
        for (int n = 1; n <= frames && !colour.empty(); ++n, capture.read(colour)) {
            cv::cvtColor(colour, grey, cv::COLOR_BGR2GRAY);
            // apply() reads the pixels in place and stamps the frame itself.
            mask = subtractor.apply(grey.ptr(), static_cast<int>(grey.step[0]));
            int foreground = 0;
            for (int y = 0; y < mask.height(); ++y)
                for (int x = 0; x < mask.width(); ++x) foreground += mask.row(y)[x] != 0;
            std::printf("frame %3d: %5.2f%% foreground%s\n", n,
                        100.0 * foreground / (mask.width() * mask.height()),
                        subtractor.initialized() ? "" : " (learning)");
        }
        if (argc > 3 && mask) {
            cv::Mat out(mask.height(), mask.width(), CV_8UC1, mask.data(),
                        static_cast<size_t>(mask.stride()));
            cv::imwrite(argv[3], out);
        }
    } catch (const kx::Error& e) {
        std::fprintf(stderr, "korvix: %s\n", e.what());
        return 1;
    }
    return 0;
}
