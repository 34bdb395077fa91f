// The logger: five symbols and a default reporter that writes one whole line
// per report to standard error, safe from several threads at once.
#include <korvix/logger.h>

#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

int32_t logger_level = 0;
logger_reporter_fn logger_reporter = &logger_report_stderr;
int32_t logger_backtrace = 0;

const char* logger_strip(const char* path) {
    if (!path) return "";
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

void logger_backtrace_stderr(void) {
    void* frames[64];
    int n = backtrace(frames, 64);
    backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// The line is formatted into one buffer and written with a single write(),
// which keeps concurrent reports from interleaving.
void logger_report_stderr(int32_t level, const char* file, const char* function, int32_t line,
                          const char* format, ...) {
    (void)level;
    char buffer[1024];
    int used = std::snprintf(buffer, sizeof buffer, "korvix error: %s:%d %s: ", file ? file : "?",
                             static_cast<int>(line), function ? function : "?");
    if (used < 0) return;
    if (static_cast<size_t>(used) >= sizeof buffer - 2) used = sizeof buffer - 2;
    va_list args;
    va_start(args, format);
    int more = std::vsnprintf(buffer + used, sizeof buffer - 1 - used, format ? format : "", args);
    va_end(args);
    if (more > 0) used += more;
    if (static_cast<size_t>(used) > sizeof buffer - 2) used = sizeof buffer - 2;
    buffer[used++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, buffer, static_cast<size_t>(used));
    (void)ignored;
}
