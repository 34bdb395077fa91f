// Failure injection: counts failable steps per kind and makes exactly one
// chosen step (the n-th of the kinds in a mask) fail.
#include <korvix/zv_faults.h>
#include <korvix/zv_system.h>

#include <atomic>
#include <cstdint>

#include "image_internal.h"

namespace {

constexpr int kKinds = 5;  // bits of ZV_FAULT_ALL

std::atomic<int64_t> g_counts[kKinds];  // steps seen per kind
std::atomic<int> g_mask{0};             // kinds taking part in injection
std::atomic<int64_t> g_target{0};       // which step fails, 0: none
std::atomic<int64_t> g_injected{0};     // steps of the mask's kinds seen
std::atomic<int> g_triggered{0};

void reset_counts() {
    for (auto& c : g_counts) c.store(0);
}

}  // namespace

void zv_fault_fail_nth(int64_t n, int mask) {
    // Injection is off while the setting changes, so no step sees half of it.
    g_mask.store(0);
    g_target.store(n > 0 ? n : 0);
    g_injected.store(0);
    g_triggered.store(0);
    reset_counts();
    g_mask.store(n > 0 ? (mask & ZV_FAULT_ALL) : 0);
}

int64_t zv_fault_count(int mask) {
    int64_t total = 0;
    for (int k = 0; k < kKinds; ++k)
        if (mask & (1 << k)) total += g_counts[k].load();
    return total;
}

int zv_fault_triggered(void) { return g_triggered.load(); }

// The injection's own position is kept: only the visible counters restart.
void zv_fault_reset_counts(void) { reset_counts(); }

int zv_fault_step(int kind) {
    for (int k = 0; k < kKinds; ++k)
        if (kind & (1 << k)) g_counts[k].fetch_add(1);
    if (!(kind & g_mask.load())) return 0;
    int64_t target = g_target.load();
    if (target <= 0) return 0;
    // Each step takes a unique number, so exactly one step fails even when
    // several threads step at once.
    if (g_injected.fetch_add(1) + 1 != target) return 0;
    g_triggered.store(1);
    return 1;
}
