// Every binding on one generated clip with the same quality options gives
// the same masks, bit for bit: the C handle (pixel-buffer form), the C++
// header, the OpenCV adapter, the korvix program, the Python module and the
// GStreamer element; and every binding made with no options at all gives
// the masks of `korvix run` with none. A binding that was not built is
// skipped, and says so.
#include <korvix/korvix.hpp>
#include <korvix/opencv.hpp>

#include "test_support.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <sys/wait.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kW = 41, kH = 29, kFrames = 70;  // odd sizes: GStreamer pads rows to 44 bytes

using Masks = std::vector<std::vector<uint8_t>>;  // per frame, kW x kH bytes, 0/255

// Frame t (1-based): texture and noise, an object in view at the start that
// leaves, movers, a shadow, slowly falling light and a switch at frame 58.
std::vector<uint8_t> frame_at(int t) {
    std::vector<uint8_t> f(static_cast<size_t>(kW) * kH);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            int v = 80 + (x * 13 + y * 7) % 70 + ((x / 6 + y / 4) % 2) * 20;
            if (t <= 17 && x >= 3 && x < 11 && y >= 18 && y < 25) v = 170;
            if (t > 20 && x >= t - 21 && x < t - 15 && y >= 6 && y < 11) v = 230;
            if (t > 28 && y >= (t - 28) / 2 && y < (t - 28) / 2 + 3 && x >= 24 && x < 31) v = 30;
            if (t >= 30 && t <= 48 && x >= (t - 30) * 2 - 6 && x < (t - 30) * 2 + 6 && y >= 14 && y < 20) v = v * 7 / 10;
            v = v * (256 - (t > 30 ? t - 30 : 0)) / 256;
            if (t >= 58) v = v * 3 / 5;
            v += static_cast<int>(kxtest::mix(static_cast<uint32_t>(x * 7919 + y * 104729 + t * 15485863)) % 5) - 2;
            f[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
        }
    return f;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// Runs a shell command line; its exit status (-1 when it did not exit).
int run(const std::string& command) {
    const int status = std::system(command.c_str());
    return status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Clip {
public:
    Clip() : dir_(fs::temp_directory_path() / ("korvix-cross-" + std::to_string(::getpid()))) {
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "frames");
        std::ofstream raw(dir_ / "frames.gray", std::ios::binary), padded(dir_ / "frames44.gray", std::ios::binary);
        const std::vector<uint8_t> pad(kPadded - kW, 0x77);
        for (int t = 1; t <= kFrames; ++t) {
            frames_.push_back(frame_at(t));
            const std::vector<uint8_t>& f = frames_.back();
            raw.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
            for (int y = 0; y < kH; ++y) {
                padded.write(reinterpret_cast<const char*>(f.data()) + y * kW, kW);
                padded.write(reinterpret_cast<const char*>(pad.data()), static_cast<std::streamsize>(pad.size()));
            }
            char name[32];
            std::snprintf(name, sizeof name, "in%06d.png", t);
            cv::Mat image(kH, kW, CV_8UC1, const_cast<uint8_t*>(f.data()));
            cv::imwrite((dir_ / "frames" / name).string(), image);
        }
    }
    ~Clip() { fs::remove_all(dir_); }
    const std::vector<std::vector<uint8_t>>& frames() const { return frames_; }
    const fs::path& dir() const { return dir_; }
    static constexpr int kPadded = 44;

private:
    fs::path dir_;
    std::vector<std::vector<uint8_t>> frames_;
};

Masks from_file(const fs::path& path, int stride) {
    Masks masks;
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> row(static_cast<size_t>(stride));
    for (int t = 0; t < kFrames && in; ++t) {
        std::vector<uint8_t> mask;
        for (int y = 0; y < kH && in.read(reinterpret_cast<char*>(row.data()), stride); ++y)
            mask.insert(mask.end(), row.begin(), row.begin() + kW);
        if (mask.size() == static_cast<size_t>(kW) * kH) masks.push_back(mask);
    }
    return masks;
}

// ---- the bindings -----------------------------------------------------------------
// Each with the options' text over the korvix program's defaults, or, for
// nullopt, made with no options at all (and the bindings' own threading).
using Text = std::optional<std::string>;

Masks c_handle(const Clip& clip, const Text& text) {
    korvix_quality_options o = korvix_quality_default_options;
    if (text) {
        EXPECT_EQ(korvix_quality_parse(&o, text->c_str(), nullptr, 0), 0);
    }
    std::unique_ptr<korvix_quality, void (*)(korvix_quality*)> q(
        korvix_quality_create(kW, kH, text ? 0 : 1, nullptr, text ? &o : nullptr), korvix_quality_delete);
    Masks masks;
    for (const auto& f : clip.frames()) {
        std::vector<uint8_t> mask(f.size());
        EXPECT_EQ(korvix_quality_process_pixels(q.get(), f.data(), kW, nullptr, 0, 0, mask.data(), kW), 0);
        masks.push_back(mask);
    }
    return masks;
}

Masks cpp_header(const Clip& clip, const Text& text) {
    // The options over the korvix program's defaults, as the C handle's.
    kx::Subtractor subtractor(kW, kH, text ? kx::quality::Options::tools_default().apply(*text) : kx::quality::Options());
    Masks masks;
    for (const auto& f : clip.frames()) {
        kx::Image mask = subtractor.apply(f.data(), kW);
        std::vector<uint8_t> bytes;
        for (int y = 0; y < kH; ++y) bytes.insert(bytes.end(), mask.row(y), mask.row(y) + kW);
        masks.push_back(bytes);
    }
    return masks;
}

Masks opencv_adapter(const Clip& clip, const Text& text) {
    auto adapter = text ? kx::createBackgroundSubtractorKorvix("defaults," + *text, kx::Params(), false)
                        : kx::createBackgroundSubtractorKorvix();
    Masks masks;
    cv::Mat mask;
    for (const auto& f : clip.frames()) {
        adapter->apply(cv::Mat(kH, kW, CV_8UC1, const_cast<uint8_t*>(f.data())), mask);
        masks.emplace_back(mask.datastart, mask.dataend);
    }
    return masks;
}

Masks cli(const Clip& clip, const Text& text, std::string& skipped) {
    const std::string program = KORVIX_CLI;
    if (program.empty() || !fs::exists(program)) {
        skipped = "the korvix program was not built";
        return {};
    }
    // A directory of its own per text: the program keeps masks of an earlier run.
    const fs::path out = clip.dir() / (text ? "cli-" + std::to_string(std::hash<std::string>()(*text)) : "cli");
    const std::string command = quoted(program) + " run " + quoted((clip.dir() / "frames" / "in%06d.png").string()) +
                                " --quiet" + (text ? " --quality " + quoted(*text) : "") + " --masks " +
                                quoted(out.string());
    EXPECT_EQ(run(command), 0) << command;
    Masks masks;
    for (int t = 1; t <= kFrames; ++t) {
        char name[32];
        std::snprintf(name, sizeof name, "bin%06d.png", t);
        const cv::Mat m = cv::imread((out / name).string(), cv::IMREAD_GRAYSCALE);
        if (m.empty()) break;
        masks.emplace_back(m.datastart, m.dataend);
    }
    return masks;
}

Masks python(const Clip& clip, const std::string& mode, const std::string& text, std::string& skipped) {
    const std::string interpreter = KORVIX_PYTHON, module_dir = KORVIX_PYTHON_MODULE_DIR;
    // The package korvix with its compiled part korvix._korvix.
    bool built = false;
    std::error_code ignored;
    const fs::path package = fs::path(module_dir) / "korvix";
    if (!interpreter.empty() && fs::exists(package / "__init__.py", ignored))
        for (const auto& entry : fs::directory_iterator(package, ignored))
            built |= entry.path().filename().string().rfind("_korvix", 0) == 0 && entry.path().extension() == ".so";
    if (!built) {
        skipped = "the Python module was not built";
        return {};
    }
    const fs::path out = clip.dir() / ("python-" + mode + ".gray");
    const std::string command = "PYTHONPATH=" + quoted(module_dir) + " PYTHONDONTWRITEBYTECODE=1 " + quoted(interpreter) +
                                " " + quoted(KORVIX_CROSS_SCRIPT) + " " + quoted((clip.dir() / "frames.gray").string()) +
                                " " + std::to_string(kW) + " " + std::to_string(kH) + " " + mode + " " + quoted(text) +
                                " " + quoted(out.string());
    EXPECT_EQ(run(command), 0) << command;
    return from_file(out, kW);
}

Masks gstreamer(const Clip& clip, const Text& text, std::string& skipped) {
    const std::string launch = KORVIX_GST_LAUNCH, plugins = KORVIX_GST_PLUGIN_DIR;
    if (launch.empty() || !fs::exists(fs::path(plugins) / "libgstkorvix.so")) {
        skipped = "the GStreamer element was not built";
        return {};
    }
    // Rows of 44 bytes as GStreamer lays GRAY8 out, the padding not zero.
    const fs::path out = clip.dir() / (text ? "gstreamer.gray" : "gstreamer-none.gray");
    const std::string command =
        "GST_PLUGIN_PATH=" + quoted(plugins) + " GST_REGISTRY=" + quoted((clip.dir() / "registry.bin").string()) +
        " " + quoted(launch) + " -q filesrc location=" + quoted((clip.dir() / "frames44.gray").string()) +
        " ! rawvideoparse format=gray8 width=" + std::to_string(kW) + " height=" + std::to_string(kH) +
        " framerate=25/1 ! korvixsubtract" + (text ? " threaded=false " + quoted("quality=defaults," + *text) : "") +
        " ! filesink location=" + quoted(out.string());
    EXPECT_EQ(run(command), 0) << command;
    return from_file(out, Clip::kPadded);
}

size_t foreground_of(const Masks& masks) {
    size_t n = 0;
    for (const auto& m : masks)
        for (uint8_t v : m) n += v != 0;
    return n;
}

// The masks of every binding but the C handle with the options (nullopt:
// none), by name; the bindings not built are in skipped.
std::map<std::string, Masks> every_binding(const Clip& clip, const Text& text, std::vector<std::string>& skipped) {
    std::map<std::string, Masks> results;
    results["C++ header"] = cpp_header(clip, text);
    results["OpenCV adapter"] = opencv_adapter(clip, text);
    auto add = [&](const std::string& name, Masks masks, const std::string& why) {
        if (!why.empty())
            skipped.push_back(name + ": " + why);
        else
            results[name] = std::move(masks);
    };
    std::string why;
    add("korvix run", cli(clip, text, why), why);
    why.clear();
    if (text) {
        add("Python quality=", python(clip, "text", *text, why), why);
        why.clear();
        add("Python keywords", python(clip, "keywords", *text, why), why);
    } else {
        add("Python", python(clip, "none", "", why), why);
    }
    why.clear();
    add("GStreamer", gstreamer(clip, text, why), why);
    for (const std::string& s : skipped) std::printf("[ SKIPPED  ] %s\n", s.c_str());
    return results;
}

void expect_same(const std::map<std::string, Masks>& results, const Masks& reference) {
    for (const auto& [name, masks] : results) {
        SCOPED_TRACE(name);
        ASSERT_EQ(masks.size(), reference.size());
        for (size_t t = 0; t < masks.size(); ++t) ASSERT_EQ(masks[t], reference[t]) << "frame " << t + 1;
    }
}

Clip& shared_clip() {
    static Clip* clip = new Clip();  // made once for every test, removed at exit
    static const std::unique_ptr<Clip> owner(clip);
    return *clip;
}

class CrossBinding : public testing::TestWithParam<const char*> {};

TEST_P(CrossBinding, EveryBindingGivesTheSameMasks) {
    const Clip& clip = shared_clip();
    const std::string text = GetParam();
    const Masks reference = c_handle(clip, text);
    ASSERT_EQ(reference.size(), static_cast<size_t>(kFrames));
    EXPECT_GT(foreground_of(reference), 200u) << "the clip shows too little foreground to compare";
    std::vector<std::string> skipped;
    const std::map<std::string, Masks> results = every_binding(clip, text, skipped);
    EXPECT_EQ(results.size() + skipped.size(), 6u);
    expect_same(results, reference);
}

// Made with no options at all, every binding gives the masks of `korvix run`
// with none: the korvix program's defaults, not the library alone.
TEST(CrossBindingDefaults, EveryBindingWithoutOptionsGivesTheMasksOfKorvixRun) {
    const Clip& clip = shared_clip();
    std::vector<std::string> skipped;
    std::map<std::string, Masks> results = every_binding(clip, std::nullopt, skipped);
    EXPECT_EQ(results.size() + skipped.size(), 5u);
    results["C handle"] = c_handle(clip, std::nullopt);
    const auto run = results.find("korvix run");
    const Masks reference = run != results.end() ? run->second : results["C handle"];
    ASSERT_EQ(reference.size(), static_cast<size_t>(kFrames));
    EXPECT_GT(foreground_of(reference), 200u) << "the clip shows too little foreground to compare";
    expect_same(results, reference);
    // Not the library alone: the defaults' masks differ from the raw ones.
    EXPECT_NE(reference, c_handle(clip, std::string("raw")));
}

// The korvix program's defaults, and options of every kind changed from them.
INSTANTIATE_TEST_SUITE_P(Options, CrossBinding,
                         testing::Values("defaults",
                                         "index=constant:40,post=fill3,blobs=30,warmup=5,global=off,light=off",
                                         "post=median5,blobs=3,global=0.375,global-frames=20,shadows=off,decay=5"));

}  // namespace
