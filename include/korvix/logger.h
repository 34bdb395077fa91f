/* logger: how libkorvix reports failures.
 *
 * Every failure is reported once, at level -2 (the only level the library
 * uses), with the source file (as given by logger_strip), the reporting
 * function's name, the line and a printf-style message. Install your own
 * reporter in logger_reporter to route reports; the default writes one whole
 * line per report to standard error:
 *     korvix error: <file>:<line> <function>: <message>
 * Reporters are called from the caller's thread and from the library's
 * worker threads, possibly at the same time. */
#ifndef KORVIX_LOGGER_H
#define KORVIX_LOGGER_H

#include <stdint.h>

#include <korvix/export.h>

KX_EXTERN_C_BEGIN

typedef void (*logger_reporter_fn)(int32_t level, const char* file, const char* function,
                                   int32_t line, const char* format, ...);

/* A report of level L is made only when logger_level >= L. Default 0. */
KX_API extern int32_t logger_level;

/* The reporting function; NULL silences reports. Default: logger_report_stderr. */
KX_API extern logger_reporter_fn logger_reporter;

/* Above 0: every report is followed by a backtrace on standard error. Default 0. */
KX_API extern int32_t logger_backtrace;

/* The form of a source path handed to the reporter: its last component. */
KX_API const char* logger_strip(const char* path);

/* Writes the call stack of the calling thread to standard error. */
KX_API void logger_backtrace_stderr(void);

/* The default reporter. */
KX_API void logger_report_stderr(int32_t level, const char* file, const char* function,
                                 int32_t line, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 5, 6)))
#endif
    ;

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
