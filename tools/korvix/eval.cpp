// korvix eval: scores korvix and the OpenCV subtractors on scenes in the
// CDnet 2014 layout and writes a report.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "checked_file.h"
#include "commands.h"
#include "frame_source.h"
#include "homography_file.h"
#include "messages.h"
#include "peers.h"
#include "report.h"
#include "scoring.h"

namespace fs = std::filesystem;

namespace kxeval {
namespace {

// Runs the chosen background subtractors over scene directories, scores their masks against the
// ground truth and prints a table, with a report on request. korvix_eval_command() parses the
// arguments into EvalOptions; then, for each path, load_scene() checks the layout and fills a
// Scene, and evaluate_scene() feeds its frames to one Runner per method. A Runner writes to its
// own MethodResult inside the SceneResult, so one method can fail while the others go on. Scenes
// that could be evaluated gather in an EvalResult, from which the table, the result files and the
// charts are made.
constexpr int kSheetFrames = 4;

struct EvalOptions {
    std::vector<std::string> scenes;
    std::vector<std::string> methods = {"korvix"};
    KorvixSettings korvix;
    std::string report_dir;
};

// The setters hold a reference to `o` and write into it while the arguments are parsed, so `o`
// must outlive the returned groups.
std::vector<kxcli::OptionGroup> eval_groups(EvalOptions& o) {
    kxcli::OptionGroup own{
        "Evaluation:",
        {
            {"--method", "LIST", "korvix, mog2, mog2-shadow, knn, cnt, gsoc, lsbp or all",
             [&o](const std::string& v, std::string& why) {
                 return parse_method_list(v, o.methods, why);
             },
             "korvix", "--methods"},
            kxcli::threads_option(o.korvix),
            {"--report", "DIR",
             "write results.csv, results.json, charts (gnuplot) and contact sheets into DIR; "
             "without it only the table is printed",
             [&o](const std::string& v, std::string&) {
                 o.report_dir = v;
                 return true;
             },
             ""},
        },
    };
    return {own, kxcli::parameter_options(o.korvix), kxcli::quality_options(o.korvix)};
}

// Builds the option groups on a throwaway EvalOptions, so the help text comes from the same table
// as the parser and the two cannot drift apart.
std::string usage() {
    EvalOptions defaults;
    return "usage: korvix eval SCENE_DIR... [--method NAME[,NAME...]|all] [korvix parameters]\n"
           "                   [--threads on|off] [--report DIR]\n"
           "\n"
           "Scores background subtraction on scenes in the CDnet 2014 layout: input/in%06d.jpg\n"
           "(or .png), groundtruth/gt%06d.png, temporalROI.txt (FIRST LAST, the frames scored;\n"
           "earlier frames are only learnt), optional ROI.png and homographies.txt (row i of\n"
           "9 numbers: the row-major 3x3 homography from frame i to frame i+1; a row of 10\n"
           "numbers K h00..h22 is the one from frame K-1 to K; korvix follows them, the\n"
           "other methods cannot).\n"
           "\n"
           "Ground truth 255 counts as motion, 0 and 50 (hard shadow) as static, 85 and 170\n"
           "are not scored. Overall metrics are the mean over scenes, as CDnet ranks.\n" +
           kxcli::format_options(eval_groups(defaults)) + kxcli::quality_keys_help();
}

// Fills `options` in place; arguments that are not options are collected as scene directories, in
// the order given.
kxcli::ParseStatus parse_eval_options(int argc, char** argv, EvalOptions& options,
                                      std::string& error) {
    auto scene = [&](const std::string& arg, std::string&) {
        options.scenes.push_back(arg);
        return true;
    };
    const kxcli::ParseStatus status =
        kxcli::parse_options(argc, argv, eval_groups(options), "eval", scene, nullptr, error);
    // Any status but ok goes back first, so a missing SCENE_DIR is reported only when the
    // arguments themselves could be parsed.
    if (status != kxcli::ParseStatus::ok) return status;
    if (options.scenes.empty()) {
        error = "no SCENE_DIR given";
        return kxcli::ParseStatus::error;
    }
    // The parameters are checked together after the last option is set; an empty text means they
    // are accepted.
    error = kxcli::check_params(options.korvix.params);
    return error.empty() ? kxcli::ParseStatus::ok : kxcli::ParseStatus::error;
}

// One scene as load_scene() leaves it; the name is set by the caller beforehand. After a
// successful load 1 <= first <= last <= frames holds, and evaluate_scene() relies on it.
struct Scene {
    std::string name;
    fs::path dir;
    kxcli::SequencePattern input, truth;  // in%06d.jpg or .png, gt%06d.png
    // Input images numbered from 1 without a gap: if in000005 is missing, this is 4, whatever
    // follows.
    int frames = 0;
    int first = 0, last = 0;
    // Taken from frame 1; the other images of the scene must have the same size.
    cv::Size size;
    cv::Mat roi;  // empty: every pixel
    kxcli::Homographies homographies;
};

// A `size` of width 0 turns the size check off, which is how the first frame is read before the
// scene's size is known. An image that is missing or cannot be decoded comes back empty from
// imread and is an error here.
bool read_grey(const std::string& path, const cv::Size& size, cv::Mat& image, std::string& error) {
    image = cv::imread(path, cv::IMREAD_GRAYSCALE);
    if (image.empty()) {
        error = "cannot read " + path;
        return false;
    }
    if (size.width > 0 && image.size() != size) {
        error = path + " is " + std::to_string(image.cols) + "x" + std::to_string(image.rows) +
                ", not " + std::to_string(size.width) + "x" + std::to_string(size.height);
        return false;
    }
    return true;
}

// Checks what it can before a long run starts: the directory, the scored range against the images
// present, the size of frame 1, and the two optional files. Ground truth images are not opened
// here, so a missing one shows only when evaluate_scene() reaches its frame.
bool load_scene(const std::string& path, Scene& scene, std::string& error) {
    scene.dir = fs::path(path);
    std::error_code ec;
    if (!fs::is_directory(scene.dir, ec)) {
        error = path + " is not a directory";
        return false;
    }
    if (!kxcli::scene_input_pattern(path, scene.input, error)) return false;
    // Copying the input pattern keeps its six-digit, zero-padded numbering; only prefix and suffix
    // change, so frame 7 pairs input/in000007.jpg with groundtruth/gt000007.png.
    scene.truth = scene.input;
    scene.truth.prefix = (scene.dir / "groundtruth" / "gt").string();
    scene.truth.suffix = ".png";
    while (fs::exists(scene.input.path(scene.frames + 1), ec)) ++scene.frames;

    const fs::path roi_file = scene.dir / "temporalROI.txt";
    std::ifstream roi_text(roi_file);
    long long first = 0, last = 0;
    std::string rest;
    // The third read has to fail: "1 100" followed by blanks or a newline passes, while "1 100 x"
    // is refused.
    if (!roi_text || !(roi_text >> first >> last) || (roi_text >> rest && !rest.empty())) {
        error = roi_file.string() + ": expected two frame numbers, FIRST LAST";
        return false;
    }
    if (first < 1 || last < first) {
        error = roi_file.string() + ": frames " + std::to_string(first) + "-" +
                std::to_string(last) + " are not a range of frames from 1";
        return false;
    }
    // This bound also makes the casts to int below lossless, since both numbers are now between 1
    // and an int.
    if (last > scene.frames) {
        error = roi_file.string() + ": scores frames up to " + std::to_string(last) +
                " but input/ holds only " + std::to_string(scene.frames);
        return false;
    }
    scene.first = static_cast<int>(first);
    scene.last = static_cast<int>(last);

    cv::Mat probe;
    // Frame 1 is known to exist here, because 1 <= last <= frames has been checked.
    if (!read_grey(scene.input.path(1), {}, probe, error)) return false;
    scene.size = probe.size();

    const fs::path roi_image = scene.dir / "ROI.png";
    if (fs::exists(roi_image, ec)) {
        cv::Mat roi;
        if (!read_grey(roi_image.string(), scene.size, roi, error)) return false;
        // Turns the grey image into a mask of 0 and 255: a pixel of 127 is outside the region, one
        // of 128 inside.
        scene.roi = roi > 127;
    }
    const fs::path homographies = scene.dir / "homographies.txt";
    if (fs::exists(homographies, ec)) {
        if (!kxcli::load_homographies(homographies.string(), scene.homographies, error))
            return false;
        // Rows may reach past the last scored frame, but not past the last image.
        if (scene.homographies.last_frame() > scene.frames) {
            error = homographies.string() + ": a row for frame " +
                    std::to_string(scene.homographies.last_frame()) +
                    ", past the last frame (" + std::to_string(scene.frames) + ")";
            return false;
        }
    }
    return true;
}

// Scene names: the directory's name, made unique within the run.
std::string scene_name(const std::string& path, std::set<std::string>& taken) {
    std::error_code ec;
    // Made absolute and normal first, so that "." or "a/.." yields the name of a real directory
    // instead of dots.
    fs::path p = fs::absolute(fs::path(path), ec).lexically_normal();
    // "dir/" and "dir/." name dir.
    while (p.has_relative_path() && p.filename().empty()) p = p.parent_path();
    std::string base = p.filename().string();
    // The root directory has no file name, so it gets a fixed one.
    if (base.empty()) base = "scene";
    std::string name = base;
    // insert() reports false for a name already taken, so three directories called "night" become
    // "night", "night-2" and "night-3".
    for (int i = 2; !taken.insert(name).second; ++i) name = base + "-" + std::to_string(i);
    return name;
}

// The frames shown on the contact sheet, evenly spread over the scored range.
std::vector<int64_t> sheet_frames(const Scene& scene) {
    std::vector<int64_t> frames;
    const int64_t span = scene.last - scene.first;
    for (int i = 1; i <= kSheetFrames; ++i) {
        // Dividing the span by one more than the number of frames keeps the picks off the end of
        // the range: for frames 1 to 101 they are 21, 41, 61 and 81. In a short range the division
        // repeats numbers, and the repeats are dropped: 10 to 12 gives 10 and 11.
        const int64_t f = scene.first + span * i / (kSheetFrames + 1);
        if (frames.empty() || frames.back() != f) frames.push_back(f);
    }
    return frames;
}

// One method at work on one scene. `result` points into SceneResult::methods and owns nothing;
// `subtractor` is null once the method has failed.
struct Runner {
    std::string name;
    std::unique_ptr<Subtractor> subtractor;
    MethodResult* result;
};

// False with `error` when the scene cannot be scored; a contact sheet that
// cannot be written leaves the scores and sets `sheet_error`.
bool evaluate_scene(const Scene& scene, const EvalOptions& options, SceneResult& out,
                    const std::string& report_dir, std::string& error, std::string& sheet_error) {
    out.name = scene.name;
    out.path = scene.dir.string();
    out.width = scene.size.width;
    out.height = scene.size.height;
    // The number of frames run, not of images present: nothing after the last scored frame is
    // read.
    out.frames = scene.last;
    out.first = scene.first;
    out.last = scene.last;
    out.has_roi = !scene.roi.empty();
    out.homographies = static_cast<int>(scene.homographies.rows());
    // Sized once before the runners take pointers to the elements; growing it later would leave
    // those pointers dangling.
    out.methods.resize(options.methods.size());

    std::vector<Runner> runners;
    for (size_t i = 0; i < options.methods.size(); ++i) {
        MethodResult& result = out.methods[i];
        result.method = options.methods[i];
        std::string why;
        auto subtractor = make_subtractor(result.method, scene.size.width, scene.size.height,
                                          options.korvix, why);
        // The runner is added even without a subtractor, so the method keeps its place in the
        // results; the frame loop tests result.ok before it touches the pointer.
        if (!subtractor) {
            result.ok = false;
            result.error = why;
        }
        runners.push_back({result.method, std::move(subtractor), &result});
    }

    const std::vector<int64_t> sheet = sheet_frames(scene);
    std::vector<SheetRow> sheet_rows;
    const double pixels = static_cast<double>(scene.size.area());
    cv::Mat mask, ground_truth;
    // Starts at 1 and not at the first scored frame, because the subtractors learn the background
    // from the earlier frames.
    for (int64_t k = 1; k <= scene.last; ++k) {
        cv::Mat grey;
        if (!read_grey(scene.input.path(k), scene.size, grey, error))
            return false;
        const bool scored = k >= scene.first;
        if (scored) {
            if (!read_grey(scene.truth.path(k), scene.size, ground_truth, error))
                return false;
            // A share of the whole frame, without regard to the region of interest;
            // foreground_share below is measured the same way, so the two can be compared.
            const double motion = static_cast<double>(cv::countNonZero(ground_truth == kLabelMotion));
            out.truth_share.emplace_back(k, motion / pixels);
        }
        const Frame frame(grey, k);
        if (!frame.valid()) {
            error = "cannot wrap frame " + std::to_string(k);
            return false;
        }
        const bool on_sheet = std::find(sheet.begin(), sheet.end(), k) != sheet.end();
        if (on_sheet) {
            // Sheet frames lie inside the scored range, so ground_truth has just been read for
            // this very frame. The methods' tiles are added behind these two.
            sheet_rows.push_back({k, {grey.clone(), ground_truth.clone()}});
        }
        const zv_homography* homography = scene.homographies.before(k);
        for (auto& runner : runners) {
            MethodResult& result = *runner.result;
            if (!result.ok) {
                // An empty tile holds the place of a failed method, so that the later tiles stay
                // under their own column headings.
                if (on_sheet) sheet_rows.back().tiles.push_back(cv::Mat());
                continue;
            }
            std::string why;
            // Only move() and apply() are timed; reading images and scoring masks stay out of the
            // figure. The frames before the scored range do count.
            const auto start = std::chrono::steady_clock::now();
            bool ok = true;
            // The move comes before apply(), as the homography leads from the previous frame to
            // this one. Methods without support for it simply get the frame.
            if (homography && runner.subtractor->supports_move())
                ok = runner.subtractor->move(frame, *homography, why);
            // A failed move skips apply(), and `why` keeps its reason.
            ok = ok && runner.subtractor->apply(frame, &mask, why);
            result.seconds +=
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // A failure ends this method for the rest of the scene and frees its subtractor, while
            // the others continue. A failed read or a failed scoring ends the whole scene instead.
            if (!ok) {
                result.ok = false;
                result.error = "frame " + std::to_string(k) + ": " + why;
                runner.subtractor.reset();
                if (on_sheet) sheet_rows.back().tiles.push_back(cv::Mat());
                continue;
            }
            FrameRecord record;
            record.number = k;
            record.foreground_share = cv::countNonZero(mask) / pixels;
            record.scored = scored;
            // Frames that are only learnt keep their counts as constructed, but are still recorded
            // with their foreground share.
            if (scored && !score_frame(mask, ground_truth, scene.roi, record.counts, why)) {
                error = "frame " + std::to_string(k) + ": " + why;
                return false;
            }
            result.counts += record.counts;
            result.frames.push_back(record);
            // `mask` is one variable shared by all runners, so the sheet needs its own copy before
            // the next one writes there.
            if (on_sheet) sheet_rows.back().tiles.push_back(mask.clone());
        }
    }
    for (auto& result : out.methods)
        if (result.ok) result.metrics = metrics_of(result.counts);

    if (!report_dir.empty()) {
        // The order must match that of the tiles: input, truth, then the methods as listed in the
        // options.
        std::vector<std::string> columns = {"input", "truth"};
        for (const auto& method : options.methods) columns.push_back(method);
        const cv::Mat contact = contact_sheet(columns, sheet_rows);
        std::string stem;
        // Letters, digits, '-' and '.' stay and anything else becomes '_', so the scene "my scene"
        // is written to contact_my_scene.png.
        for (char c : scene.name) stem += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
        const std::string path = (fs::path(report_dir) / ("contact_" + stem + ".png")).string();
        if (!contact.empty()) kxcli::write_image(path, contact, sheet_error);
    }
    return true;
}

}  // namespace
}  // namespace kxeval

// Returns 0 only when all scenes, methods and requested outputs succeeded. A problem with one
// scene is printed and remembered in all_ok while the run goes on; bad arguments, an unusable
// report directory, no scene at all or unwritable result files end it.
int korvix_eval_command(int argc, char** argv) {
    using namespace kxeval;
    EvalOptions options;
    std::string error;
    const int parsed = kxcli::finish_parse(parse_eval_options(argc, argv, options, error), "eval", usage, error);
    // A negative value means go on; any other is the exit code.
    if (parsed >= 0) return parsed;
    // Prepared before the scoring, since evaluate_scene() already writes contact sheets there and
    // a bad directory should not surface after a long run.
    if (!options.report_dir.empty() && !kxcli::prepare_output_dir(options.report_dir, error)) {
        kxcli::print_error("eval", error);
        return 1;
    }

    EvalResult result;
    result.methods = options.methods;
    const korvix_params& p = options.korvix.params;
    // Stream formatting drops trailing zeros: 0.5 gives "0.5", where std::to_string would give
    // "0.500000".
    auto text = [](double v) {
        std::ostringstream out;
        out << v;
        return out.str();
    };
    result.settings = {
        {"threads", options.korvix.threads ? "on" : "off"},
        {"min_matches", std::to_string(p.min_matches)},
        {"thresh_min", text(p.thresh_min)},
        {"thresh_range", text(p.thresh_range)},
        {"volatility_thresh", text(p.volatility_thresh)},
        {"fast_update_interval", std::to_string(p.fast_update_interval)},
        {"fast_num_samples", std::to_string(p.fast_num_samples)},
        {"slow_update_interval", std::to_string(p.slow_update_interval)},
        {"slow_num_samples", std::to_string(p.slow_num_samples)},
        {"similarity_update", p.similarity_update ? "on" : "off"},
        {"neighbor_difference", p.neighbor_difference ? "on" : "off"},
        {"thresh_index", std::to_string(options.korvix.thresh_index)},
        {"index", kx::quality::index_description(options.korvix.quality)},
        {"post", kx::quality::post_description(options.korvix.quality)},
        {"quality", options.korvix.quality.text()},
    };

    if (std::find(options.methods.begin(), options.methods.end(), "korvix") != options.methods.end()) {
        const kx::quality::Options& q = options.korvix.quality;
        result.korvix_setup = kxcli::describe_quality(q) +
                              (kxcli::is_plain(q) ? " (the library alone)" : " (--raw: the library alone)");
    }

    bool all_ok = true;
    std::set<std::string> names;
    for (const auto& path : options.scenes) {
        Scene scene;
        // The name is taken before the scene is loaded, so a scene that fails still uses it up.
        scene.name = scene_name(path, names);
        if (!load_scene(path, scene, error)) {
            kxcli::print_error("eval", error);
            all_ok = false;
            continue;
        }
        if (scene.homographies.rows() > 0 && options.methods.size() > 1)
            kxcli::print_note("eval", scene.name + ": homographies are followed by korvix only");
        kxcli::print_note("eval", scene.name + ": " + std::to_string(scene.last) + " frames of " +
                                      std::to_string(scene.size.width) + "x" +
                                      std::to_string(scene.size.height) + "...");
        SceneResult scene_result;
        std::string sheet_error;
        if (!evaluate_scene(scene, options, scene_result, options.report_dir, error,
                            sheet_error)) {
            kxcli::print_error("eval", scene.name + ": " + error);
            all_ok = false;
            continue;
        }
        if (!sheet_error.empty()) {
            kxcli::print_error("eval", sheet_error);
            all_ok = false;
        }
        // A scene with failed methods still enters the results, but the exit code tells of it.
        for (const auto& m : scene_result.methods)
            if (!m.ok) {
                kxcli::print_error("eval", scene.name + ": " + m.method + " failed: " + m.error);
                all_ok = false;
            }
        result.scenes.push_back(std::move(scene_result));
    }
    if (result.scenes.empty()) {
        kxcli::print_error("eval", "no scene could be evaluated");
        return 1;
    }
    std::cout << eval_table(result);

    if (!options.report_dir.empty()) {
        const std::string dir = options.report_dir;
        if (!write_results_csv((fs::path(dir) / "results.csv").string(), result, error) ||
            !write_results_json((fs::path(dir) / "results.json").string(), result, error)) {
            kxcli::print_error("eval", error);
            return 1;
        }
        std::vector<std::string> charts;
        std::string message;
        // Skipped charts are only a note and leave the exit code alone; failed ones make it 1,
        // with the result files already written.
        const ChartStatus drawn = write_eval_plots(dir, result, charts, message);
        if (drawn == ChartStatus::skipped) kxcli::print_note("eval", message);
        if (drawn == ChartStatus::failed) {
            kxcli::print_error("eval", message);
            all_ok = false;
        }
        std::cout << "\nReport in " << dir << ": results.csv, results.json, contact sheets"
                  << (charts.empty() ? "" : ", charts") << "\n";
    }
    return all_ok ? 0 : 1;
}
