// Writes the first frames of a video as a stream of grey PGM images (the
// form of `ffmpeg -i VIDEO -f image2pipe -vcodec pgm -`), for the Python
// example where OpenCV's Python module is not installed.
//
//   video_to_pgm VIDEO FRAMES OUTPUT.pgm
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: video_to_pgm VIDEO FRAMES OUTPUT.pgm\n");
        return 2;
    }
    cv::VideoCapture capture(argv[1]);
    if (!capture.isOpened()) {
        std::fprintf(stderr, "cannot open %s\n", argv[1]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[3], "wb");
    if (!out) {
        std::perror(argv[3]);
        return 1;
    }
    const int frames = std::atoi(argv[2]);
    cv::Mat frame, grey;
    int written = 0;
    for (; written < frames && capture.read(frame); ++written) {
        cv::cvtColor(frame, grey, cv::COLOR_BGR2GRAY);
        std::fprintf(out, "P5\n%d %d\n255\n", grey.cols, grey.rows);
        for (int y = 0; y < grey.rows; ++y) std::fwrite(grey.ptr(y), 1, grey.cols, out);
    }
    if (std::fclose(out) != 0 || written == 0) {
        std::fprintf(stderr, "no frames written\n");
        return 1;
    }
    return 0;
}
