// The logger: five symbols, per-thread sinks with a user pointer, and a
// default reporter that gives each report to its thread's sink or else writes
// one whole line to standard error, safe from several threads at once.
#include <korvix/logger.h>

#include <execinfo.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

int32_t logger_level = 0;
logger_reporter_fn logger_reporter = &logger_report_default;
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

namespace {

thread_local logger_sink t_sink = {nullptr, nullptr};

constexpr size_t kReportBytes = 1024;

// "korvix error: file:line function: " + the message, cut to fit with room
// for a newline; returns the length written.
size_t format_line(char (&buffer)[kReportBytes], const char* file, int32_t line,
                   const char* function, const char* message) {
    int used = std::snprintf(buffer, kReportBytes - 1, "korvix error: %s:%d %s: %s",
                             file ? file : "?", static_cast<int>(line),
                             function ? function : "?", message ? message : "");
    if (used < 0) return 0;
    return static_cast<size_t>(used) > kReportBytes - 2 ? kReportBytes - 2
                                                         : static_cast<size_t>(used);
}

// One write per line keeps concurrent reports from interleaving.
void write_line(const char* file, int32_t line, const char* function, const char* message) {
    char buffer[kReportBytes];
    size_t used = format_line(buffer, file, line, function, message);
    buffer[used++] = '\n';
    ssize_t ignored = write(STDERR_FILENO, buffer, used);
    (void)ignored;
}

void format_message(char (&message)[kReportBytes], const char* format, va_list args) {
    if (std::vsnprintf(message, sizeof message, format ? format : "", args) < 0) message[0] = 0;
}

}  // namespace

void logger_report_stderr(int32_t level, const char* file, const char* function, int32_t line,
                          const char* format, ...) {
    (void)level;
    char message[kReportBytes];
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);
    write_line(file, line, function, message);
}

void logger_report_default(int32_t level, const char* file, const char* function, int32_t line,
                           const char* format, ...) {
    char message[kReportBytes];
    va_list args;
    va_start(args, format);
    format_message(message, format, args);
    va_end(args);
    const logger_sink sink = t_sink;
    if (sink.fn)
        sink.fn(sink.user, level, file ? file : "", function ? function : "", line, message);
    else
        write_line(file, line, function, message);
}

logger_sink logger_set_thread_sink(logger_sink sink) {
    const logger_sink previous = t_sink;
    t_sink = sink.fn ? sink : logger_sink{nullptr, nullptr};
    return previous;
}

logger_sink logger_get_thread_sink(void) { return t_sink; }
