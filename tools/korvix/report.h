// What eval and bench measure, and how it is written out: tables for the
// terminal, CSV and JSON files, gnuplot charts and contact sheets.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>

#include "scoring.h"

namespace kxeval {

// One frame of one method: the share of the frame's pixels found foreground,
// and (for scored frames) the frame's counts.
struct FrameRecord {
    int64_t number = 0;
    double foreground_share = 0;
    bool scored = false;
    Counts counts;
};

struct MethodResult {
    std::string method;
    bool ok = true;
    std::string error;  // why the method stopped, when !ok
    Counts counts;      // over the scored frames
    Metrics metrics;
    double seconds = 0;  // time spent in the method's calls
    std::vector<FrameRecord> frames;
};

struct SceneResult {
    std::string name;  // unique among the scenes of one run
    std::string path;
    int width = 0;
    int height = 0;
    int frames = 0;  // frames read (1 .. last)
    int first = 0;   // temporal ROI, 1-based, inclusive
    int last = 0;
    bool has_roi = false;
    int homographies = 0;  // frames for which a homography was given
    // Per scored frame: share of scored pixels that are labelled motion.
    std::vector<std::pair<int64_t, double>> truth_share;
    std::vector<MethodResult> methods;
};

struct EvalResult {
    std::vector<std::string> methods;
    std::vector<SceneResult> scenes;
    std::vector<std::pair<std::string, std::string>> settings;  // name, value
    std::string korvix_setup;  // how korvix was run, one line (may be empty)
};

// Mean metrics over the scenes in which the method ran to the end, and the
// sum of their counts; scenes = how many of them there were.
struct OverallResult {
    std::string method;
    int scenes = 0;
    Counts counts;
    Metrics metrics;
};
std::vector<OverallResult> overall_of(const EvalResult& result);

std::string eval_table(const EvalResult& result);
bool write_results_csv(const std::string& path, const EvalResult& result, std::string& error);
bool write_results_json(const std::string& path, const EvalResult& result, std::string& error);

// Writes the data files and gnuplot script of the charts into dir and runs
// gnuplot on it; every chart is read back before it is put in place.
// skipped (with a message) when gnuplot is not installed or refuses the
// data, failed (with a message) when a file cannot be written or a chart
// comes out incomplete; written lists the PNG files made.
enum class ChartStatus { done, skipped, failed };
ChartStatus write_eval_plots(const std::string& dir, const EvalResult& result,
                             std::vector<std::string>& written, std::string& message);

// A contact sheet: one row per frame, one tile per column, each column headed
// by its name and each row labelled by its frame number. Tiles are CV_8UC1 of
// one size; they are scaled to at most max_tile_width pixels across.
struct SheetRow {
    int64_t frame = 0;
    std::vector<cv::Mat> tiles;
};
cv::Mat contact_sheet(const std::vector<std::string>& columns, const std::vector<SheetRow>& rows,
                      int max_tile_width = 320);

// Bench: each timed item's time over its rounds.
struct BenchItem {
    std::string name;
    bool is_floor = false;  // a memory-floor reference, not a subtractor
    bool ok = true;
    std::string error;
    std::vector<double> round_seconds;
    // CPU time of the whole process (every thread) over each round, where it
    // was taken: with workers it includes their time and their spinning.
    std::vector<double> round_cpu_seconds;
    double median_seconds() const;
    double median_cpu_seconds() const;
};

struct BenchResult {
    std::string input;
    int frames = 0;
    int width = 0;
    int height = 0;
    int rounds = 0;
    std::string opencv_threads;  // "1" or "all (n)"
    std::string baseline;        // the korvix item the ratios refer to
    std::string korvix_setup;    // how korvix was run, one line (may be empty)
    std::vector<BenchItem> items;
};

std::string bench_table(const BenchResult& result);

// Number formatting shared by the tables: NaN as "-", fixed decimals.
std::string format_number(double value, int decimals);

}  // namespace kxeval
