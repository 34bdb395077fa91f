// Progress bar on standard error, for terminals only.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>

namespace kxcli {

class Progress {
public:
    // Draws on `out` only when `enabled`; `total` frames, or -1 when unknown.
    Progress(bool enabled, int64_t total, std::FILE* out = stderr);
    ~Progress();
    Progress(const Progress&) = delete;
    Progress& operator=(const Progress&) = delete;

    // Frames done so far; redraws at most ten times a second.
    void update(int64_t done);
    // Removes the bar, so that what follows starts on a clean line.
    void finish();

    // The bar's text for a state, without control characters (for tests).
    static void format(char* buffer, size_t size, int64_t done, int64_t total, double seconds);

private:
    using Clock = std::chrono::steady_clock;
    bool enabled_;
    bool drawn_ = false;
    int64_t total_;
    std::FILE* out_;
    Clock::time_point start_;
    Clock::time_point last_draw_;
};

// Routes the library's failure reports to standard error like its default
// reporter does, but first clears a progress bar that is on the line.
void install_library_reporter();

// True when the bar should be shown: stderr is a terminal and not --quiet.
bool progress_wanted(bool quiet);

}  // namespace kxcli
