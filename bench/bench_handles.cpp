// Creating and deleting a subtractor while many others are alive: a server
// that opens and closes streams all day needs both to cost the same whatever
// the number of live handles. BM_CreateDelete/N times one create and one
// delete of a default 16x16 handle with N - 1 others alive (their watches
// registered, watching off); the per-live-handle cost must stay flat.
#include <benchmark/benchmark.h>

#include <korvix/korvix.h>

#include <vector>

namespace {

struct Live {
    std::vector<korvix*> handles;
    explicit Live(int count) {
        handles.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) handles.push_back(korvix_create(16, 16, 0, nullptr));
    }
    ~Live() {
        // Deleted in creation order, the order a long-running server sees.
        for (korvix* k : handles) korvix_delete(k);
    }
    Live(const Live&) = delete;
    Live& operator=(const Live&) = delete;
    bool ok() const {
        for (korvix* k : handles)
            if (!k) return false;
        return true;
    }
};

void BM_CreateDelete(benchmark::State& state) {
    const Live others(static_cast<int>(state.range(0)) - 1);
    if (!others.ok()) {
        state.SkipWithError("korvix_create failed");
        return;
    }
    for (auto _ : state) {
        korvix* k = korvix_create(16, 16, 0, nullptr);
        benchmark::DoNotOptimize(k);
        korvix_delete(k);
    }
}
BENCHMARK(BM_CreateDelete)->RangeMultiplier(10)->Range(1, 10000);

// The whole life of N handles: create them all, then delete them all; per
// handle, so that a cost growing with N shows as a rising time.
void BM_CreateAllThenDeleteAll(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        const Live all(count);
        if (!all.ok()) {
            state.SkipWithError("korvix_create failed");
            return;
        }
    }
    state.counters["per_handle"] = benchmark::Counter(
        static_cast<double>(count), benchmark::Counter::kIsIterationInvariantRate |
                                        benchmark::Counter::kInvert);
}
BENCHMARK(BM_CreateAllThenDeleteAll)->RangeMultiplier(10)->Range(1, 10000)->Unit(benchmark::kMillisecond);

}  // namespace
