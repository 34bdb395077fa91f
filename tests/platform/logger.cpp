// Logger: what a reporter receives, the level switch, path stripping, and
// the default reporter's one line per report on standard error.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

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

// Sends standard error to a temporary file while alive; text() reads it.
class StderrCapture {
public:
    StderrCapture() {
        std::fflush(stderr);
        file_ = std::tmpfile();
        saved_ = dup(STDERR_FILENO);
        if (file_ && saved_ >= 0) dup2(fileno(file_), STDERR_FILENO);
    }
    ~StderrCapture() {
        restore();
        if (file_) std::fclose(file_);
    }
    bool ok() const { return file_ && saved_ >= 0; }
    std::string text() {
        restore();
        std::string out;
        if (!file_) return out;
        std::rewind(file_);
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file_)) > 0) out.append(buffer, n);
        return out;
    }

private:
    void restore() {
        if (saved_ < 0) return;
        std::fflush(stderr);
        dup2(saved_, STDERR_FILENO);
        close(saved_);
        saved_ = -1;
    }
    std::FILE* file_ = nullptr;
    int saved_ = -1;
};

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i)
        if (text[i] == '\n') {
            lines.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

void report_sync_error(int code, int* line) {
    *line = __LINE__ + 1;
    LOGGER_ERROR("Sync error %d", code);
}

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
    std::snprintf(expected, sizeof expected, "Threads return null pointer(s): fast = %p, slow = %p.",
                  fast, slow);
    ASSERT_EQ(recorder.count(), 1u);
    EXPECT_EQ(recorder.messages()[0], expected);
}

TEST(Logger, LevelSwitch) {
    LoggerState state;
    struct Case {
        int32_t level;
        bool reported;
    } cases[] = {{-3, false}, {INT32_MIN, false}, {-2, true}, {0, true}, {5, true}};
    for (const Case& c : cases) {
        logger_level = c.level;
        kxtest::ReportRecorder recorder;
        LOGGER_ERROR("Invalid param");
        EXPECT_EQ(recorder.count(), c.reported ? 1u : 0u) << c.level;
    }
}

TEST(Logger, NullReporterSilences) {
    LoggerState state;
    logger_reporter = nullptr;
    StderrCapture capture;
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
    for (const Case& c : cases) EXPECT_STREQ(logger_strip(c.path), c.stripped) << (c.path ? c.path : "NULL");
}

TEST(Logger, LibraryReportsNameTheirFunction) {
    kxtest::ReportRecorder recorder;
    EXPECT_EQ(zv_image_get_width(nullptr), 0);
    ASSERT_EQ(recorder.count(), 1u);
    kxtest::Report r = recorder.reports()[0];
    EXPECT_EQ(r.level, -2);
    EXPECT_EQ(r.function, "zv_image_get_width");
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
    ASSERT_EQ(lines.size(), 1u);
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
            for (int i = 0; i < kReports; ++i) LOGGER_ERROR("Sync error %d", t * 1000 + i);
        });
    for (auto& th : threads) th.join();
    std::vector<std::string> lines = lines_of(capture.text());
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kReports));
    std::vector<int> seen(kThreads * 1000, 0);
    for (const std::string& l : lines) {
        size_t at = l.find(": Sync error ");
        ASSERT_NE(at, std::string::npos) << l;
        ASSERT_EQ(l.rfind("korvix error: logger.cpp:", 0), 0u) << l;
        int code = std::atoi(l.c_str() + at + 13);
        ASSERT_TRUE(code >= 0 && code < kThreads * 1000) << l;
        ++seen[code];
    }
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
    EXPECT_FALSE(text.empty());
}

}  // namespace
