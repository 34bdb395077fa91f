// korvix_soak: runs the whole pipeline (foreground, update, an occasional
// camera move and reset) on generated frames for a given time, sampling the
// resident memory every few seconds, and fails when it grows after warm-up.
//
//   korvix_soak [--seconds N] [--frames N] [--width W] [--height H]
//               [--unthreaded] [--move-every N] [--sample-every S]
//               [--warmup S] [--tolerance-kib K]
#include <korvix/korvix.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Feeds generated frames to one subtractor until the time or frame limit is reached and judges the
// run by failed calls and by resident memory. Each pass of the loop in main may take a memory
// sample, checks the limits, pans and resets when due, then renders a frame, computes its mask and
// updates the model with it. Samples are split at the warm-up time, and the later ones are
// compared with the earlier ones at the end. The whole scene derives from the frame number and the
// accumulated pan, so no image history is kept.
struct Options {
    double seconds = 600;
    int64_t frames = 0;  // 0: no frame limit
    int64_t move_every = 300;
    int width = 640;
    int height = 480;
    bool threaded = true;
    double sample_every = 5;
    double warmup = 60;
    long tolerance_kib = 4096;
};

struct ImageDeleter {
    void operator()(zv_image* image) const { zv_image_delete(image); }
};
using Image = std::unique_ptr<zv_image, ImageDeleter>;
struct KorvixDeleter {
    void operator()(korvix* k) const { korvix_delete(k); }
};
using Korvix = std::unique_ptr<korvix, KorvixDeleter>;

// Status 2 marks a bad command line, while a run that fails ends with 1.
[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "korvix_soak: %s\nusage: korvix_soak [--seconds N] [--frames N] [--width W] "
                 "[--height H] [--unthreaded] [--move-every N] [--sample-every S] [--warmup S] "
                 "[--tolerance-kib K]\n",
                 why);
    std::exit(2);
}

// Advances the caller's i past the value, so the loop in parse goes on with the next option.
// Trailing text such as "10s" is refused, and the range test is written as a negation so that NaN,
// for which both comparisons are false, is refused too.
double number_arg(int argc, char** argv, int& i, double low, double high) {
    if (i + 1 >= argc) usage("missing value");
    char* end = nullptr;
    double v = std::strtod(argv[++i], &end);
    if (!end || *end || !(v >= low && v <= high)) usage("bad value");
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--seconds") o.seconds = number_arg(argc, argv, i, 1, 1e7);
        else if (a == "--frames") o.frames = static_cast<int64_t>(number_arg(argc, argv, i, 1, 1e12));
        else if (a == "--move-every") o.move_every = static_cast<int64_t>(number_arg(argc, argv, i, 1, 1e12));
        else if (a == "--width") o.width = static_cast<int>(number_arg(argc, argv, i, 1, 8192));
        else if (a == "--height") o.height = static_cast<int>(number_arg(argc, argv, i, 1, 8192));
        else if (a == "--unthreaded") o.threaded = false;
        else if (a == "--sample-every") o.sample_every = number_arg(argc, argv, i, 0.1, 3600);
        else if (a == "--warmup") o.warmup = number_arg(argc, argv, i, 0, 1e7);
        else if (a == "--tolerance-kib") o.tolerance_kib = static_cast<long>(number_arg(argc, argv, i, 0, 1e7));
        else usage(("unknown option " + a).c_str());
    }
    // The warm-up has to end before the run does, or no sample would count as taken after it. With
    // --seconds 30 the default of 60 becomes 6.
    if (o.warmup >= o.seconds) o.warmup = o.seconds / 5;
    return o;
}

// Resident set size in KiB, from /proc/self/statm.
long resident_kib() {
    FILE* f = std::fopen("/proc/self/statm", "r");
    if (!f) return -1;
    long total = 0, resident = 0;
    int got = std::fscanf(f, "%ld %ld", &total, &resident);
    std::fclose(f);
    if (got != 2) return -1;
    // The second field counts pages: with 4096-byte pages, 1000 resident pages give 4000 KiB.
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// A stateless integer hash: equal inputs give equal outputs, so a frame can be rendered again with
// identical noise.
uint32_t mix(uint32_t v) {
    v ^= v >> 16;
    v *= 0x7feb352du;
    v ^= v >> 15;
    v *= 0x846ca68bu;
    v ^= v >> 16;
    return v;
}

// Frame n of a scene panned by (pan_x, pan_y): a textured background, two
// moving blocks and noise, written into the caller's buffer.
void render(std::vector<uint8_t>& buf, int w, int h, int64_t n, int pan_x, int pan_y) {
    // Both blocks start just outside the view and wrap around after leaving it. At width 640 the
    // first runs from -80 in steps of 3 and repeats after 720 / 3 = 240 frames. Their positions
    // ignore the pan, so they move independently of the background.
    const int ax = static_cast<int>((n * 3) % (w + 80)) - 80, ay = h / 4;
    const int by = static_cast<int>((n * 2) % (h + 60)) - 60, bx = w / 2;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = buf.data() + static_cast<size_t>(y) * w;
        for (int x = 0; x < w; ++x) {
            int gx = x + pan_x, gy = y + pan_y;
            // The background depends only on panned coordinates, so it shifts with the camera. It
            // stays within 60 + 0..63 + 0..15, that is 60 to 138, clear of the blocks at 220 and
            // 20 even with noise of up to 3 either way.
            int v = 60 + ((gx * 3 + gy * 5) & 127) / 2 + static_cast<int>(mix(gx * 7919 + gy) & 15);
            if (x >= ax && x < ax + 80 && y >= ay && y < ay + 60) v = 220;
            if (x >= bx && x < bx + 50 && y >= by && y < by + 60) v = 20;
            v += static_cast<int>(mix(static_cast<uint32_t>(n) * 2654435761u + x * 31 + y) % 7) - 3;
            row[x] = static_cast<uint8_t>(std::clamp(v, 0, 255));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    const int w = o.width, h = o.height;
    Korvix k(korvix_create(w, h, o.threaded ? 1 : 0, nullptr));
    if (!k) {
        std::fprintf(stderr, "korvix_soak: cannot create the subtractor\n");
        return 1;
    }
    Image index(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, w, h, nullptr));
    if (!index || !zv_logic_single(index.get(), 0, ZV_LOGIC_CLEAR)) {
        std::fprintf(stderr, "korvix_soak: cannot create the index image\n");
        return 1;
    }
    // One buffer backs every view and frame. The images only wrap it, so it must outlive them, and
    // each is gone before the next render overwrites the pixels.
    std::vector<uint8_t> buf(static_cast<size_t>(w) * h);

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(clock::now() - start).count(); };
    double next_sample = 0;
    long warm_max = 0, after_max = 0, first_after = -1, last = 0;
    int64_t n = 0, failures = 0, foreground = 0;
    int pan_x = 0, pan_y = 0;
    std::printf("# seconds frames rss_kib\n");
    while (true) {
        double t = elapsed();
        // Sampling comes before the limit check, so a sample that is due is still taken on the
        // pass that ends the run.
        if (t >= next_sample) {
            last = resident_kib();
            std::printf("%.1f %" PRId64 " %ld\n", t, n, last);
            std::fflush(stdout);
            if (t < o.warmup) {
                warm_max = std::max(warm_max, last);
            } else {
                if (first_after < 0) first_after = last;
                after_max = std::max(after_max, last);
            }
            // Stepping from the planned time rather than from t keeps the schedule from drifting.
            // After a slow frame the overdue samples follow on the next passes.
            next_sample += o.sample_every;
        }
        if (t >= o.seconds || (o.frames > 0 && n >= o.frames)) break;

        // Now and then the camera pans by a few pixels; every 5000 frames
        // the subtractor starts over.
        if (n > 0 && n % o.move_every == 0) {
            // The step lies in -3..3 across and -2..2 down. The pan is updated before rendering,
            // so the view handed to korvix_move already shows the new position.
            int dx = static_cast<int>(mix(static_cast<uint32_t>(n)) % 7) - 3;
            int dy = static_cast<int>(mix(static_cast<uint32_t>(n) + 1) % 5) - 2;
            pan_x += dx;
            pan_y += dy;
            render(buf, w, h, n, pan_x, pan_y);
            Image view(zv_image_wrap(buf.data(), w, ZV_FORMAT_U8, w, h));
            if (view) zv_image_set_time(view.get(), n + 1);
            // The content moved by -d: positions of the old view go to x - dx.
            zv_homography hmove{{1, 0, static_cast<float>(-dx), 0, 1, static_cast<float>(-dy), 0, 0, 1}};
            if (!view || korvix_move(k.get(), view.get(), &hmove) != 0) ++failures;
        }
        // When both are due, as at frame 15000 with the default interval, the move runs first and
        // the reset follows.
        if (n > 0 && n % 5000 == 0) korvix_reset(k.get());

        // After a move this repeats the same n and pan and so gives the same pixels as the view.
        render(buf, w, h, n, pan_x, pan_y);
        Image frame(zv_image_wrap(buf.data(), w, ZV_FORMAT_U8, w, h));
        if (!frame) {
            ++failures;
            // The continue skips the increment at the bottom of the loop, so the frame must be
            // counted here for the frame limit to be reached.
            ++n;
            continue;
        }
        zv_image_set_time(frame.get(), n + 1);
        Image fg(korvix_calc_foreground(k.get(), frame.get(), index.get()));
        if (!fg) {
            ++failures;
        } else {
            korvix_update(k.get(), frame.get(), fg.get());
            // Every hundredth mask is counted row by row, since the stride may be wider than w.
            // The total is only printed and does not affect the verdict.
            if (n % 100 == 0) {
                int32_t stride = 0;
                const uint8_t* p = zv_image_read_pixels_c(fg.get(), 0, &stride);
                for (int y = 0; y < h; ++y)
                    foreground += std::count(p + static_cast<ptrdiff_t>(y) * stride,
                                             p + static_cast<ptrdiff_t>(y) * stride + w, 255);
            }
        }
        ++n;
    }
    // The handle and index go before the trim, so that buffers they release to the pool are
    // returned as well. The last memory sample is already taken by then.
    k.reset();
    index.reset();
    // Buffers kept for reuse go back to the system, so that a memory checker
    // sees everything returned.
    zv_pool_trim();
    const double t = elapsed();
    std::printf("# %" PRId64 " frames of %dx%d in %.0f s (%.1f frames/s), %s, %" PRId64
                " failures, %" PRId64 " foreground pixels sampled\n",
                n, w, h, t, n / t, o.threaded ? "threaded" : "unthreaded", failures, foreground);
    std::printf("# resident memory: warm-up max %ld KiB, after warm-up first %ld, max %ld, last %ld KiB\n",
                warm_max, first_after, after_max, last);
    // The baseline is the larger of the warm-up maximum and the first later sample. With 50000,
    // 51000 and a tolerance of 4096, a peak of 55096 KiB passes and 55097 fails. Without a sample
    // after warm-up, as when --frames ends the run early, growth is not judged.
    bool grew = first_after >= 0 && after_max > std::max(warm_max, first_after) + o.tolerance_kib;
    if (failures > 0) std::printf("FAIL: %" PRId64 " failed calls\n", failures);
    if (grew) std::printf("FAIL: resident memory grew by more than %ld KiB after warm-up\n", o.tolerance_kib);
    if (!grew && failures == 0) std::printf("PASS\n");
    return grew || failures > 0 ? 1 : 0;
}
