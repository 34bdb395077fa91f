// Row kernels on every instruction-set path at three frame sizes, against a
// memcpy of the same frame; and image create+delete with the pool on and off.
// Bytes processed count every byte read and written (memcpy: 2 per pixel,
// sub_abs: 3), so the figures compare directly with the memcpy baseline.
#include <benchmark/benchmark.h>

#include <korvix/zv_image.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "kernels/kernels.h"

namespace {

// Builds its list of benchmarks at run time, since which instruction-set paths exist depends on
// the machine. During static initialization register_all combines the frame sizes, the kernel
// table and the available paths, and adds the memcpy and create/delete runs. A kernel run then
// allocates its own Buffers and applies one table entry to the rows from top to bottom, so one
// iteration is one whole frame. The table entry also supplies the byte count that turns time into
// throughput.
struct Frame {
    int width, height;
};
const Frame kFrames[] = {{320, 240}, {768, 576}, {1920, 1080}};

// Owned images of one size: padded rows, aligned buffers.
struct Buffers {
    int width, height;
    // Scratch for the constructor's fill loop, overwritten for each image; row() asks for the
    // stride of the image it addresses instead.
    int32_t stride = 0;
    std::vector<zv_image*> images;
    std::vector<uint8_t> table;
    Buffers(int w, int h) : width(w), height(h), table(256) {
        std::mt19937 rng(1);
        for (int i = 0; i < 4; ++i) {
            zv_image* im = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, w, h, nullptr);
            uint8_t* p = zv_image_write_pixels_c(im, 0, &stride);
            // Image 3 becomes a mask of 0 or 255 per pixel; the other images get arbitrary bytes.
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x) p[x + y * stride] = uint8_t(i == 3 ? (rng() & 1) * 255 : rng());
            images.push_back(im);
        }
        for (auto& t : table) t = uint8_t(rng());
    }
    // The pointers are owned, so pass Buffers by reference: a copy would delete the same images
    // twice.
    ~Buffers() {
        for (zv_image* im : images) zv_image_delete(im);
    }
    // Looks up the pixels on each call, inside the timed loops, so the memcpy baseline bears this
    // cost for its two rows as well.
    uint8_t* row(int i, int y) {
        int32_t s = 0;
        return zv_image_write_pixels_c(images[size_t(i)], 0, &s) + ptrdiff_t(y) * s;
    }
};

// A kernel applied to row y: d = image 0, sources 1 and 2, mask 3.
using RowCall = std::function<void(const zv_kernels*, Buffers&, int y, uint64_t* sink)>;

struct Kernel {
    const char* name;
    // A destination that is also read counts twice: cond_copy is given three rows but counts 4.
    // Table bytes of lut are not counted.
    int streams;  // bytes per pixel read plus written
    RowCall call;
};

// Entries that need a mask must take image 3. Only row_sum uses the sink, as it writes no row.
const Kernel kKernels[] = {
    {"sub_abs", 3, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->sub_abs(b.row(0, y), b.row(1, y), b.row(2, y), b.width); }},
    {"min_abs3", 3, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->min_abs3(b.row(0, y), b.row(1, y), b.row(2, y), b.width, 1); }},
    {"logic_or", 3, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->logic_or(b.row(0, y), b.row(1, y), b.row(2, y), b.width); }},
    {"logic_not", 2, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->logic_not(b.row(0, y), b.row(1, y), b.width); }},
    {"set", 1, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->set(b.row(0, y), 7, b.width); }},
    {"copy", 2, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->copy(b.row(0, y), b.row(1, y), b.width); }},
    {"add_sat", 3, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->add_sat(b.row(0, y), b.row(1, y), b.row(2, y), b.width); }},
    {"sub_sat_value", 2, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->sub_sat_value(b.row(0, y), b.row(1, y), 9, b.width); }},
    {"cond_add_value", 3, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->cond_add_value(b.row(0, y), b.row(3, y), 1, b.width); }},
    {"cond_copy", 4, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->cond_copy(b.row(0, y), b.row(1, y), b.row(3, y), b.width); }},
    {"thresh_below_value", 2, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->thresh_below_value(b.row(0, y), b.row(1, y), 100, b.width); }},
    {"thresh_below", 3, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->thresh_below(b.row(0, y), b.row(1, y), b.row(2, y), b.width); }},
    {"row_sum", 1, [](const zv_kernels* k, Buffers& b, int y, uint64_t* sink) { *sink += k->row_sum(b.row(1, y), b.width); }},
    {"lut", 2, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->lut(b.row(0, y), b.row(1, y), b.table.data(), b.width); }},
    {"lut_linear", 2, [](const zv_kernels* k, Buffers& b, int y, uint64_t*) { k->lut_linear(b.row(0, y), b.row(1, y), 10, 50, b.width); }},
};

void run_kernel(benchmark::State& state, const Kernel* kernel, const zv_kernels* k, Frame f) {
    Buffers b(f.width, f.height);
    uint64_t sink = 0;
    for (auto _ : state) {
        for (int y = 0; y < f.height; ++y) kernel->call(k, b, y, &sink);
        // Keeps the sums in use, while the clobber below makes the row writes count as observed,
        // so neither can be optimized away.
        benchmark::DoNotOptimize(sink);
        benchmark::ClobberMemory();
    }
    // For sub_abs at 320x240 this is 76,800 pixels * 3 = 230,400 bytes per iteration.
    state.SetBytesProcessed(int64_t(state.iterations()) * f.width * f.height * kernel->streams);
}

void run_memcpy(benchmark::State& state, Frame f) {
    Buffers b(f.width, f.height);
    for (auto _ : state) {
        for (int y = 0; y < f.height; ++y) std::memcpy(b.row(0, y), b.row(1, y), size_t(f.width));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * f.width * f.height * 2);
}

void run_create_delete(benchmark::State& state, bool pool) {
    // The switch belongs to the pool, not to this run, so it is set on entry and turned back on at
    // the end for the benchmarks that follow.
    zv_pool_set_enabled(pool ? 1 : 0);
    for (auto _ : state) {
        zv_image* im = zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, 768, 576, nullptr);
        benchmark::DoNotOptimize(im);
        zv_image_delete(im);
    }
    zv_pool_set_enabled(1);
}

std::string size_name(Frame f) { return std::to_string(f.width) + "x" + std::to_string(f.height); }

bool register_all() {
    const struct {
        int path;
        const char* name;
    } paths[] = {{ZV_PATH_C, "ref"}, {ZV_PATH_SSE2, "sse2"}, {ZV_PATH_AVX2, "avx2"}, {ZV_PATH_NEON, "neon"}};
    for (Frame f : kFrames) {
        benchmark::RegisterBenchmark(("BM_Kernel/memcpy/" + size_name(f)).c_str(), run_memcpy, f);
        for (const Kernel& kernel : kKernels)
            for (const auto& p : paths) {
                const zv_kernels* k = zv_kernels_for_path(p.path);
                // A path without a kernel table gets no benchmark at all.
                if (!k) continue;
                std::string name = std::string("BM_Kernel/") + kernel.name + "/" + p.name + "/" + size_name(f);
                // Passes the address of the entry in kKernels, which outlives the run; the loop
                // must therefore bind by reference, not copy. Names come out like
                // BM_Kernel/sub_abs/avx2/1920x1080.
                benchmark::RegisterBenchmark(name.c_str(), run_kernel, &kernel, k, f);
            }
    }
    benchmark::RegisterBenchmark("BM_ImageCreateDelete/768x576/pool_on", run_create_delete, true);
    benchmark::RegisterBenchmark("BM_ImageCreateDelete/768x576/pool_off", run_create_delete, false);
    return true;
}

// Runs the registration before main. It must stay below kFrames and kKernels, because globals in
// one source file are initialized in order of definition.
const bool registered = register_all();

}  // namespace
