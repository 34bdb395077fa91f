/* logger: how libkorvix reports failures.
 *
 * Every failure is reported once, at level -2 (the only level the library
 * uses), with the source file (as given by logger_strip), the reporting
 * function's name, the line and a printf-style message.
 *
 * Two ways to route reports:
 *  - per thread, with a pointer of your own: logger_set_thread_sink installs
 *    a sink for the reports made on the calling thread (and on the worker
 *    threads the library starts from it), so that two users of the library in
 *    one process (a Python module and a GStreamer element, two subtractors on
 *    two threads) each receive their own reports;
 *  - process-wide: replace logger_reporter. The default, logger_report_default,
 *    gives each report to its thread's sink, and where there is none writes
 *    one whole line to standard error:
 *        korvix error: FILE:LINE FUNCTION: MESSAGE
 * Reporters and sinks are called from the caller's thread and from the
 * library's worker threads, possibly at the same time. */
#ifndef KORVIX_LOGGER_H
#define KORVIX_LOGGER_H

#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

typedef void (*logger_reporter_fn)(int32_t level, const char* file, const char* function,
                                   int32_t line, const char* format, ...);

/* A report of level L is made only when logger_level >= L. Default 0. */
KX_API extern int32_t logger_level;

/* The reporting function; NULL silences reports. Default: logger_report_default. */
KX_API extern logger_reporter_fn logger_reporter;

/* Above 0: every report is followed by a backtrace on standard error. Default 0. */
KX_API extern int32_t logger_backtrace;

/* The form of a source path handed to the reporter: its last component. */
KX_API const char* logger_strip(const char* path);

/* Writes the call stack of the calling thread to standard error. */
KX_API void logger_backtrace_stderr(void);

#if defined(__GNUC__)
#define LOGGER_PRINTF_FORMAT __attribute__((format(printf, 5, 6)))
#else
#define LOGGER_PRINTF_FORMAT
#endif

/* Writes the report as one line to standard error (a single write, so that
 * reports of several threads do not interleave; cut at 1023 bytes). */
KX_API void logger_report_stderr(int32_t level, const char* file, const char* function,
                                 int32_t line, const char* format, ...) LOGGER_PRINTF_FORMAT;

/* The default reporter: formats the report (cut at 1023 bytes) and hands it
 * to the calling thread's sink; without one, writes it as logger_report_stderr. */
KX_API void logger_report_default(int32_t level, const char* file, const char* function,
                                  int32_t line, const char* format, ...) LOGGER_PRINTF_FORMAT;

/* Receives one report, already formatted, with the user pointer it was
 * installed with. Must not call logger_set_thread_sink. */
typedef void (*logger_sink_fn)(void* user, int32_t level, const char* file, const char* function,
                               int32_t line, const char* message);

/* A sink: fn NULL means none. */
typedef struct logger_sink {
    logger_sink_fn fn;
    void* user;
} logger_sink;

/* Installs sink for the reports made on the calling thread while
 * logger_reporter is logger_report_default, and returns the sink it replaces
 * (restore it when done). A thread the library starts (the workers of a
 * subtractor created threaded) takes the sink of the thread that starts it,
 * as it is at that moment, for its whole life: keep such a sink's user data
 * valid until those subtractors are deleted. {NULL, NULL} removes the sink. */
KX_API logger_sink logger_set_thread_sink(logger_sink sink);

/* The calling thread's sink ({NULL, NULL} when it has none). */
KX_API logger_sink logger_get_thread_sink(void);

KX_EXTERN_C_END

/* Reports a failure at level -2 from the current function, following the
 * logger's steps in order: level test, reporter read, path strip, call,
 * optional backtrace. */
#define LOGGER_ERROR(...)                                                        \
    do {                                                                         \
        if (logger_level >= -2) {                                                \
            logger_reporter_fn logger_fn_ = logger_reporter;                     \
            const char* logger_file_ = logger_strip(__FILE__);                   \
            if (logger_fn_) logger_fn_(-2, logger_file_, __func__, __LINE__, __VA_ARGS__); \
            if (logger_backtrace > 0) logger_backtrace_stderr();                 \
        }                                                                        \
    } while (0)

#endif
