// Kernel dispatch: the table of the best instruction set the CPU has,
// chosen on first use, or the one forced by zv_kernels_set_path.
#include <korvix/logger.h>
#include <korvix/zv_image.h>

#include <atomic>

#include "kernels/kernels.h"

namespace {

// Null until the first zv_kernels_get or a successful zv_kernels_set_path, and never reset to null
// after that.
std::atomic<const zv_kernels*> g_current{nullptr};

const zv_kernels* best_available() {
    // Tried in this order, the first table found wins: a CPU with SSE2 but no AVX2 skips the first
    // entry and gets the SSE2 table.
    static const int order[] = {ZV_PATH_AVX2, ZV_PATH_SSE2, ZV_PATH_C};
    for (int path : order) {
        const zv_kernels* k = zv_kernels_for_path(path);
        if (k) return k;
    }
    return &zv_kernels_c;
}

}  // namespace

const zv_kernels* zv_kernels_for_path(int path) {
    switch (path) {
        case ZV_PATH_C:
            return &zv_kernels_c;
#if defined(__x86_64__)
        case ZV_PATH_SSE2:
            return __builtin_cpu_supports("sse2") ? &zv_kernels_sse2 : nullptr;
        case ZV_PATH_AVX2:
            return __builtin_cpu_supports("avx2") ? &zv_kernels_avx2 : nullptr;
#endif
        // Builds for other targets than x86-64 also end here for the SSE2 and AVX2 paths, so
        // best_available falls through to the C table.
        default:
            return nullptr;
    }
}

const zv_kernels* zv_kernels_get(void) {
    const zv_kernels* k = g_current.load(std::memory_order_acquire);
    if (k) return k;
    // Racing first callers all store the same table.
    k = best_available();
    g_current.store(k, std::memory_order_release);
    return k;
}

int zv_kernels_set_path(int path) {
    const zv_kernels* k = path == ZV_PATH_AUTO ? best_available() : zv_kernels_for_path(path);
    // Returning before the store leaves the table in use unchanged when the path is refused.
    if (!k) {
        LOGGER_ERROR("Kernel path %d not available", path);
        return -1;
    }
    g_current.store(k, std::memory_order_release);
    return 0;
}

// Goes through zv_kernels_get, so asking for the path before any kernel has run already makes the
// choice.
int zv_kernels_get_path(void) { return zv_kernels_get()->path; }

int zv_kernels_path_available(int path) {
    // ZV_PATH_AUTO needs no lookup because best_available always has the C table to fall back on.
    return path == ZV_PATH_AUTO || zv_kernels_for_path(path) != nullptr;
}
