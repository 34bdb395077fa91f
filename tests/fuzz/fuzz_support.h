// Pieces shared by the fuzz harnesses: a check that aborts (so libFuzzer
// records the input), a reporter that formats and discards every report (a
// bad format argument is caught too), and an owning image handle.
#pragma once

#include <korvix/korvix.h>
#include <korvix/zv_faults.h>
#include <korvix/zv_system.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#define FUZZ_CHECK(cond)                                                          \
    do {                                                                          \
        if (!(cond)) {                                                            \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                         \
        }                                                                         \
    } while (0)

namespace kxfuzz {

inline void quiet_reporter(int32_t, const char* file, const char* function, int32_t,
                           const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    FUZZ_CHECK(file && function);
}

struct ImageDeleter {
    void operator()(zv_image* image) const { zv_image_delete(image); }
};
using Image = std::unique_ptr<zv_image, ImageDeleter>;

}  // namespace kxfuzz
