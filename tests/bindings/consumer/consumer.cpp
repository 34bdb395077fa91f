// C++ user of the installed library through the header-only interface.
#include <korvix/korvix.hpp>

#include <cstdio>

// Learns 19 uniform frames of grey 100, then expects exactly 64 foreground pixels where an 8x8
// block rises to 220, and a kx::Error for a frame of 8x8 given to the 32x24 subtractor.
int main() {
    kx::Subtractor subtractor(32, 24);
    kx::Image frame(32, 24);
    frame.fill(100);
    for (int t = 0; t < 19; ++t) subtractor.apply(frame);
    for (int y = 4; y < 12; ++y)
        for (int x = 4; x < 12; ++x) frame.row(y)[x] = 220;
    kx::Image mask = subtractor.apply(frame);
    int n = 0;
    for (int y = 0; y < mask.height(); ++y)
        for (int x = 0; x < mask.width(); ++x) n += mask.row(y)[x] != 0;
    try {
        subtractor.apply(kx::Image(8, 8));
        return 1;
    } catch (const kx::Error&) {
    }
    std::printf("consumer_cpp: %d foreground pixels\n", n);
    return n == 64 ? 0 : 1;
}
