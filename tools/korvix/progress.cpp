// Progress bar: frames done/total, speed and time left, on one line.
#include "progress.h"

#include <unistd.h>

#include <cmath>

namespace kxcli {

Progress::Progress(bool enabled, int64_t total, std::FILE* out)
    : enabled_(enabled), total_(total), out_(out), start_(Clock::now()), last_draw_() {}

Progress::~Progress() { finish(); }

void Progress::format(char* buffer, size_t size, int64_t done, int64_t total, double seconds) {
    double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    if (total > 0) {
        constexpr int kWidth = 30;
        int64_t shown = done < total ? done : total;
        int filled = static_cast<int>(kWidth * shown / total);
        char bar[kWidth + 1];
        for (int i = 0; i < kWidth; ++i) bar[i] = i < filled ? '#' : '.';
        bar[kWidth] = '\0';
        long left = fps > 0 ? std::lround(static_cast<double>(total - shown) / fps) : -1;
        if (left >= 0)
            std::snprintf(buffer, size, "[%s] %lld/%lld frames  %.1f fps  %ld:%02ld left", bar,
                          static_cast<long long>(done), static_cast<long long>(total), fps,
                          left / 60, left % 60);
        else
            std::snprintf(buffer, size, "[%s] %lld/%lld frames", bar,
                          static_cast<long long>(done), static_cast<long long>(total));
    } else {
        std::snprintf(buffer, size, "%lld frames  %.1f fps", static_cast<long long>(done), fps);
    }
}

void Progress::update(int64_t done) {
    if (!enabled_) return;
    Clock::time_point now = Clock::now();
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    char line[160];
    format(line, sizeof line, done, total_, std::chrono::duration<double>(now - start_).count());
    // Carriage return and erase-to-end keep the bar on one line.
    std::fprintf(out_, "\r%s\033[K", line);
    std::fflush(out_);
    drawn_ = true;
}

void Progress::finish() {
    if (!enabled_ || !drawn_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = false;
}

bool progress_wanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

}  // namespace kxcli
