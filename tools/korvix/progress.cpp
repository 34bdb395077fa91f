// Progress bar: frames done/total, speed and time left, on one line.
#include "progress.h"

#include <korvix/logger.h>

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>

namespace kxcli {
namespace {

// Set while a bar is on stderr's current line; read by library reports,
// which may come from the library's worker threads.
std::atomic<bool> g_bar_on_line{false};

// Builds the whole report in a stack buffer, the source position first and the caller's formatted
// text after it, so nothing is allocated on this path. Null strings are replaced, since the
// library passes plain C pointers.
extern "C" void report_library_failure(int32_t level, const char* file, const char* function,
                                       int32_t line, const char* format, ...) {
    (void)level;
    char buffer[1024];
    int used = std::snprintf(buffer, sizeof buffer, "%skorvix error: %s:%d %s: ",
                             g_bar_on_line.load() ? "\r\033[K" : "", file ? file : "?",
                             static_cast<int>(line), function ? function : "?");
    if (used < 0) return;
    // snprintf returns the length the text would have had, so a long prefix can give more than the
    // buffer holds. The cap of 1022 keeps the size passed to vsnprintf at 1 or more and leaves
    // room for the newline.
    if (used > static_cast<int>(sizeof buffer) - 2) used = static_cast<int>(sizeof buffer) - 2;
    va_list args;
    va_start(args, format);
    int more = std::vsnprintf(buffer + used, sizeof buffer - 1 - static_cast<size_t>(used),
                              format ? format : "", args);
    va_end(args);
    if (more > 0) used += more;
    if (used > static_cast<int>(sizeof buffer) - 2) used = static_cast<int>(sizeof buffer) - 2;
    buffer[used++] = '\n';
    // One write per report keeps reports of several threads apart.
    ssize_t ignored = ::write(STDERR_FILENO, buffer, static_cast<size_t>(used));
    (void)ignored;
}

}  // namespace

void install_library_reporter() { logger_reporter = &report_library_failure; }

Progress::Progress(bool enabled, int64_t total, std::FILE* out)
    : enabled_(enabled), total_(total), out_(out), start_(Clock::now()), last_draw_() {}

Progress::~Progress() { finish(); }

// For example, 50 of 200 frames in 10 seconds give 5.0 fps, 30 * 50 / 200 = 7 filled cells and 150
// / 5 = "0:30 left".
void Progress::format(char* buffer, size_t size, int64_t done, int64_t total, double seconds) {
    double fps = seconds > 0 ? static_cast<double>(done) / seconds : 0;
    if (total > 0) {
        constexpr int kWidth = 30;
        // Capped so that a count beyond the expected total neither overfills the bar nor gives a
        // negative time left; the printed count stays as it is.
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
    // The drawn_ test lets the first call draw at once, whatever last_draw_ holds.
    if (drawn_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
    last_draw_ = now;
    char line[160];
    format(line, sizeof line, done, total_, std::chrono::duration<double>(now - start_).count());
    // Carriage return and erase-to-end keep the bar on one line.
    std::fprintf(out_, "\r%s\033[K", line);
    std::fflush(out_);
    drawn_ = true;
    // Library reports go to standard error, so a bar on another stream must not make them clear
    // the line.
    if (out_ == stderr) g_bar_on_line = true;
}

void Progress::finish() {
    // Clearing drawn_ below makes a second call harmless, as when the destructor follows an
    // explicit finish().
    if (!enabled_ || !drawn_) return;
    std::fputs("\r\033[K", out_);
    std::fflush(out_);
    drawn_ = false;
    if (out_ == stderr) g_bar_on_line = false;
}

bool progress_wanted(bool quiet) { return !quiet && ::isatty(STDERR_FILENO) == 1; }

}  // namespace kxcli
