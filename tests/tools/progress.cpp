// The progress bar's text and where it goes.
#include "progress.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

std::string format(int64_t done, int64_t total, double seconds) {
    char buffer[160];
    kxcli::Progress::format(buffer, sizeof buffer, done, total, seconds);
    return buffer;
}

TEST(Progress, Text) {
    struct Case {
        int64_t done, total;
        double seconds;
        const char* text;
    };
    // In the first case 15 of 30 frames fill 15 of 30 cells, 15 / 1.5 s is 10 fps, and the 1.5 s
    // left show as 0:02. At 1 fps, 8999 frames left are 149:59. With no time elapsed there is no
    // rate, a count past the total keeps the bar full, and a total of -1 means no bar.
    const Case cases[] = {
        {15, 30, 1.5, "[###############...............] 15/30 frames  10.0 fps  0:02 left"},
        {0, 30, 0.0, "[..............................] 0/30 frames"},
        {30, 30, 2.0, "[##############################] 30/30 frames  15.0 fps  0:00 left"},
        {1, 9000, 1.0, "[..............................] 1/9000 frames  1.0 fps  149:59 left"},
        {40, 30, 1.0, "[##############################] 40/30 frames  40.0 fps  0:00 left"},
        {250, -1, 2.0, "250 frames  125.0 fps"},
    };
    for (const Case& c : cases) EXPECT_EQ(format(c.done, c.total, c.seconds), c.text);
}

std::string drawn(bool enabled) {
    char* data = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&data, &size);
    {
        // The inner block destroys the bar while the stream is still open, so the clearing
        // sequence is captured too.
        kxcli::Progress progress(enabled, 10, out);
        progress.update(1);
    }
    // open_memstream sets data and size on flush or close, so the text is read after this.
    std::fclose(out);
    std::string text(data, size);
    std::free(data);
    return text;
}

TEST(Progress, DrawsOnlyWhenEnabledAndClearsItsLine) {
    EXPECT_EQ(drawn(false), "");
    std::string text = drawn(true);
    // One of 10 frames fills 3 of 30 cells.
    EXPECT_EQ(text.rfind("\r[###", 0), 0u) << text;
    EXPECT_NE(text.find("1/10 frames"), std::string::npos) << text;
    const std::string clear = "\r\033[K";
    ASSERT_GE(text.size(), clear.size());
    EXPECT_EQ(text.substr(text.size() - clear.size()), clear) << "the line is cleared at the end";
}

}  // namespace
