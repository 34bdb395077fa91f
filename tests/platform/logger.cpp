// Logger: what a reporter receives, the level switch, path stripping, the
// default reporter's one line per report on standard error, and per-thread
// sinks with their user pointers (also on threads the library starts).
#include <gtest/gtest.h>

#include <unistd.h>

#include <korvix/zv_system.h>

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "stderr_capture.h"
#include "test_support.h"

namespace {

// Restores the logger's variables on scope exit.
struct LoggerState {
    int32_t level = logger_level;
    logger_reporter_fn reporter = logger_reporter;
    int32_t backtrace = logger_backtrace;
    ~LoggerState() {
        logger_level = level;
        logger_reporter = reporter;
        logger_backtrace = backtrace;
    }
};

using kxtest::lines_of;
using kxtest::StderrCapture;

// Stores in *line the source line of the LOGGER_ERROR below. __LINE__ is read on the assignment's
// own line and the macro sits on the next one, hence the + 1. Keep the two statements adjacent, or
// the tests that compare line numbers fail.
void report_sync_error(int code, int* line) {
    *line = __LINE__ + 1;
    LOGGER_ERROR("Sync error %d", code);
}

// Checks each field of one report raised by a helper. The level passed on is that of the error
// itself, -2, and not the value of logger_level, which is 0 here.
TEST(Logger, ReporterReceivesTheReport) {
    LoggerState state;
    logger_level = 0;
    kxtest::ReportRecorder recorder;
    int line = 0;
    report_sync_error(42, &line);
    std::vector<kxtest::Report> reports = recorder.reports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].level, -2);
    EXPECT_EQ(reports[0].file, "logger.cpp");
    EXPECT_EQ(reports[0].function, "report_sync_error");
    EXPECT_EQ(reports[0].line, line);
    EXPECT_EQ(reports[0].message, "Sync error 42");
}

TEST(Logger, PointerArgumentsAreFormatted) {
    kxtest::ReportRecorder recorder;
    void* fast = nullptr;
    int slow_target = 0;
    void* slow = &slow_target;
    LOGGER_ERROR("Threads return null pointer(s): fast = %p, slow = %p.", fast, slow);
    char expected[128];
    // How %p prints a pointer, a null one above all, is left to the C library, so the expected
    // text is formatted at run time by snprintf rather than written out.
    std::snprintf(expected, sizeof expected, "Threads return null pointer(s): fast = %p, slow = %p.",
                  fast, slow);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.messages()[0], expected);
}

// An error has level -2 and is reported when logger_level is at least that: -2, 0 and 5 let it
// through, while -3 and INT32_MIN hold it back.
TEST(Logger, LevelSwitch) {
    LoggerState state;
    struct Case {
        int32_t level;
        bool reported;
    } cases[] = {{-3, false}, {INT32_MIN, false}, {-2, true}, {0, true}, {5, true}};
    for (const Case& c : cases) {
        logger_level = c.level;
        // Built anew for each case, so that the count covers just the one LOGGER_ERROR below it.
        kxtest::ReportRecorder recorder;
        LOGGER_ERROR("Invalid param");
        EXPECT_EQ(recorder.count(), c.reported ? 1u : 0u) << c.level;
    }
}

TEST(Logger, NullReporterSilences) {
    LoggerState state;
    logger_reporter = nullptr;
    StderrCapture capture;
    // Checked first, because an empty text proves silence only if the capture was really running.
    ASSERT_TRUE(capture.ok());
    LOGGER_ERROR("Invalid param");
    EXPECT_EQ(capture.text(), "");
}

TEST(Logger, StripKeepsTheLastComponent) {
    struct Case {
        const char* path;
        const char* stripped;
    } cases[] = {{"/work/main/src/korvix.cpp", "korvix.cpp"}, {"korvix.cpp", "korvix.cpp"},
                 {"a/b", "b"}, {"dir/", ""}, {"", ""}, {nullptr, ""}};
    // EXPECT_STREQ tells a null pointer from an empty string, so a null path must come back as "".
    // The failure text names that case "NULL" instead of streaming a null pointer.
    for (const Case& c : cases) EXPECT_STREQ(logger_strip(c.path), c.stripped) << (c.path ? c.path : "NULL");
}

TEST(Logger, LibraryReportsNameTheirFunction) {
    kxtest::ReportRecorder recorder;
    // A null image makes the getter return 0 and raise one report from inside the library, which
    // carries the getter's own name as its function.
    EXPECT_EQ(zv_image_get_width(nullptr), 0);
    ASSERT_EQ(recorder.count(), 1u);
    kxtest::Report r = recorder.reports()[0];
    EXPECT_EQ(r.level, -2);
    EXPECT_EQ(r.function, "zv_image_get_width");
    // No slash in the name shows that the directory part was stripped before the reporter was
    // called.
    EXPECT_EQ(r.file.find('/'), std::string::npos);
    EXPECT_GT(r.line, 0);
    EXPECT_EQ(r.message, "Invalid param");
}

TEST(Logger, DefaultReporterWritesOneLine) {
    LoggerState state;
    logger_level = 0;
    logger_reporter = &logger_report_stderr;
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    int line = 0;
    report_sync_error(7, &line);
    std::string text = capture.text();
    // The whole text is compared, up to the newline at its end, so an extra line or a missing
    // prefix fails as well.
    EXPECT_EQ(text, "korvix error: logger.cpp:" + std::to_string(line) +
                        " report_sync_error: Sync error 7\n");
}

TEST(Logger, DefaultReporterTruncatesLongMessagesToOneLine) {
    LoggerState state;
    logger_reporter = &logger_report_stderr;
    std::string long_text(5000, 'z');
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    LOGGER_ERROR("%s", long_text.c_str());
    std::vector<std::string> lines = lines_of(capture.text());
    // A message of 5000 characters must still end up as one line with its usual prefix. The length
    // at which it is cut is not pinned here.
    ASSERT_EQ(lines.size(), 1u);
    // rfind with position 0 can match only at the start, which makes it a "starts with" test.
    EXPECT_EQ(lines[0].rfind("korvix error: logger.cpp:", 0), 0u);
}

TEST(Logger, ConcurrentReportsDoNotInterleave) {
    LoggerState state;
    logger_reporter = &logger_report_stderr;
    constexpr int kThreads = 8, kReports = 200;
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([t] {
            // Codes are unique over all threads because i stays below 1000: thread 3, report 7
            // sends 3007.
            for (int i = 0; i < kReports; ++i) LOGGER_ERROR("Sync error %d", t * 1000 + i);
        });
    // The threads are joined before the text is read, so that all 1600 reports have been made by
    // then.
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kReports));
    std::vector<int> seen(kThreads * 1000, 0);
    for (const std::string& l : lines) {
        size_t at = l.find(": Sync error ");
        ASSERT_NE(at, std::string::npos) << l;
        ASSERT_EQ(l.rfind("korvix error: logger.cpp:", 0), 0u) << l;
        // 13 is the length of ": Sync error ", so atoi starts at the first digit of the code.
        int code = std::atoi(l.c_str() + at + 13);
        // The range is checked before the code is used as an index, since a garbled line could
        // give a number outside seen.
        ASSERT_TRUE(code >= 0 && code < kThreads * 1000) << l;
        ++seen[code];
    }
    // With exactly 1600 lines and each of the 1600 codes seen once, none is lost, doubled or mixed
    // with another.
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kReports; ++i) EXPECT_EQ(seen[t * 1000 + i], 1);
}

TEST(Logger, BacktraceFollowsTheReport) {
    LoggerState state;
    kxtest::ReportRecorder recorder;
    logger_backtrace = 1;
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    LOGGER_ERROR("Invalid param");
    logger_backtrace = 0;
    std::string text = capture.text();
    EXPECT_EQ(recorder.count(), 1u);
    // Just the presence of text is checked, as the frames of a backtrace depend on the build and
    // the platform.
    EXPECT_FALSE(text.empty());
}

// A sink's user data: the reports it received, "function: message", and
// the threads they came from.
struct SinkLog {
    // Guards both vectors in receive. The tests read them without it, once the reporting threads
    // are joined or when the reports came from the reading thread itself.
    std::mutex mutex;
    std::vector<std::string> reports;
    std::vector<pthread_t> threads;

    // Static, because a sink holds a plain function pointer; the object comes back through user.
    static void receive(void* user, int32_t level, const char* file, const char* function,
                        int32_t line, const char* message) {
        auto* self = static_cast<SinkLog*>(user);
        EXPECT_EQ(level, -2);
        // A name that stripping leaves as it is has already lost its directories.
        EXPECT_STREQ(file, logger_strip(file));
        EXPECT_GT(line, 0);
        std::lock_guard<std::mutex> lock(self->mutex);
        self->reports.push_back(std::string(function) + ": " + message);
        self->threads.push_back(pthread_self());
    }
    // The sink holds a bare pointer to this log, so the log must stay in place and outlive every
    // thread that may still report to it.
    logger_sink sink() { return logger_sink{&SinkLog::receive, this}; }
};

// Installs a sink on the calling thread for its lifetime.
class ThreadSink {
public:
    explicit ThreadSink(logger_sink sink) : previous_(logger_set_thread_sink(sink)) {}
    // Puts back the sink that was replaced. The setting belongs to the calling thread, so the
    // object must be destroyed on the thread that made it, and nested ones in reverse order.
    ~ThreadSink() { logger_set_thread_sink(previous_); }

private:
    logger_sink previous_;
};

void report_code(int code) { LOGGER_ERROR("Sync error %d", code); }

// Two users on two threads, each with a sink of its own: each receives
// exactly its own reports, nothing reaches standard error, and the threads
// without a sink (here the main thread) still write their line.
TEST(LoggerSinks, TwoThreadsRouteTheirReportsSeparately) {
    LoggerState state;
    logger_reporter = &logger_report_default;
    SinkLog logs[2];
    StderrCapture capture;
    ASSERT_TRUE(capture.ok());
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&logs, t] {
            // Installed inside the thread, because a sink set by the main thread would apply to
            // the main thread.
            ThreadSink sink(logs[t].sink());
            for (int i = 0; i < 300; ++i) report_code(t * 1000 + i);
        });
    for (auto& th : threads) th.join();
    report_code(9999);
    const std::vector<std::string> lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("report_code: Sync error 9999"), std::string::npos) << lines[0];
    for (int t = 0; t < 2; ++t) {
        ASSERT_EQ(logs[t].reports.size(), 300u);
        // One thread feeds each log, so the order is fixed: entry 5 of the second log is
        // "report_code: Sync error 1005".
        for (int i = 0; i < 300; ++i)
            EXPECT_EQ(logs[t].reports[i], "report_code: Sync error " + std::to_string(t * 1000 + i));
    }
}

// Installing returns the sink replaced, so that scopes nest; {NULL, user}
// removes the sink; a reporter installed in logger_reporter takes over from
// the sinks (the process-wide choice wins).
TEST(LoggerSinks, InstallRemoveAndOverride) {
    LoggerState state;
    logger_reporter = &logger_report_default;
    SinkLog outer, inner;
    const logger_sink none = logger_get_thread_sink();
    EXPECT_EQ(none.fn, nullptr);
    {
        ThreadSink a(outer.sink());
        {
            ThreadSink b(inner.sink());
            EXPECT_EQ(logger_get_thread_sink().user, &inner);
            report_code(1);
        }
        EXPECT_EQ(logger_get_thread_sink().user, &outer);
        report_code(2);
        {
            ThreadSink removed(logger_sink{nullptr, &inner});
            // Without a function the user pointer is dropped too: &inner was passed in, yet null
            // is read back.
            EXPECT_EQ(logger_get_thread_sink().user, nullptr);
            StderrCapture capture;
            report_code(3);
            EXPECT_NE(capture.text().find("Sync error 3"), std::string::npos);
        }
        // The outer sink is still installed here. Report 4 goes to the recorder, and the check of
        // outer.reports at the end shows that the sink did not get it as well.
        kxtest::ReportRecorder recorder;
        report_code(4);
        EXPECT_EQ(recorder.messages(), std::vector<std::string>{"Sync error 4"});
    }
    EXPECT_EQ(inner.reports, std::vector<std::string>{"report_code: Sync error 1"});
    EXPECT_EQ(outer.reports, std::vector<std::string>{"report_code: Sync error 2"});
    EXPECT_EQ(logger_get_thread_sink().fn, nullptr);
}

void* report_from_thread(void* arg) {
    report_code(*static_cast<int*>(arg));
    return nullptr;
}

// A thread the library starts reports to the sink its starter had then,
// even after the starter has moved on to another sink.
TEST(LoggerSinks, AStartedThreadTakesItsStartersSink) {
    LoggerState state;
    logger_reporter = &logger_report_default;
    SinkLog first, second;
    pthread_t thread;
    // The new thread reads this variable through a pointer, so it must live until pthread_join
    // returns.
    int code = 77;
    {
        ThreadSink sink(first.sink());
        // The block may end before the new thread gets to report, so the starter's sink has to be
        // taken over at creation and not looked up later.
        ASSERT_EQ(zv_thread_create(&thread, report_from_thread, &code), 0);
    }
    ThreadSink sink(second.sink());
    pthread_join(thread, nullptr);
    EXPECT_EQ(first.reports, std::vector<std::string>{"report_code: Sync error 77"});
    EXPECT_TRUE(second.reports.empty());
}

}  // namespace
