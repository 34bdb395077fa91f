/*
 * Turns evaluation and benchmark results into aligned text tables, CSV, JSON, gnuplot charts and a
 * contact sheet of image tiles. The table, CSV and JSON writers take their metric columns from
 * metric_fields(), so these stay in the same order everywhere, and each format has its own way to
 * write an undefined number. Totals over scenes are computed afresh by overall_of() wherever they
 * are needed. Charts go through data files and a generated script that an external gnuplot runs in
 * a private directory; its pictures reach the report directory only after all of them have been
 * read back.
 */
#include "report.h"

#include "checked_file.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

// POSIX leaves this declaration to the program; run_program passes it on so that the child gets
// this process's environment.
extern char** environ;

namespace kxeval {

namespace fs = std::filesystem;
using kxcli::PrivateDir;
using kxcli::disk_full;
using kxcli::write_file;

// NaN stands for an undefined value and prints as a dash, so callers can pass NAN on purpose to
// get an empty-looking cell.
std::string format_number(double value, int decimals) {
    if (std::isnan(value)) return "-";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, value);
    return buffer;
}

namespace {

// Chosen by comparing the pointer to member, not the field's name, so renaming a column does not
// change its precision.
int decimals_of(const MetricField& field) { return field.member == &Metrics::pwc ? 3 : 4; }

std::string pad_left(const std::string& text, size_t width) {
    return text.size() >= width ? text : std::string(width - text.size(), ' ') + text;
}

std::string pad_right(const std::string& text, size_t width) {
    return text.size() >= width ? text : text + std::string(width - text.size(), ' ');
}

// A table with a left-aligned first column and right-aligned others.
std::string render_table(const std::vector<std::vector<std::string>>& rows) {
    // Widths need a full pass before any row is written, because a later row can widen an earlier
    // column. The list grows as needed, so rows may differ in length.
    std::vector<size_t> widths;
    for (const auto& row : rows)
        for (size_t i = 0; i < row.size(); ++i) {
            if (widths.size() <= i) widths.push_back(0);
            widths[i] = std::max(widths[i], row[i].size());
        }
    std::string out;
    for (const auto& row : rows) {
        std::string line;
        for (size_t i = 0; i < row.size(); ++i) {
            if (i) line += "  ";
            line += i == 0 ? pad_right(row[i], widths[i]) : pad_left(row[i], widths[i]);
        }
        while (!line.empty() && line.back() == ' ') line.pop_back();
        out += line + "\n";
    }
    return out;
}

// The column order here must match append_counts_and_metrics: four counts, then metric_fields() in
// its own order. Callers add their last column to both the header and the rows.
std::vector<std::string> metric_header(const char* first) {
    std::vector<std::string> header = {first, "TP", "FP", "FN", "TN"};
    for (const auto& field : metric_fields()) header.push_back(field.name);
    return header;
}

void append_counts_and_metrics(std::vector<std::string>& row, const Counts& c, const Metrics& m) {
    row.push_back(std::to_string(c.tp));
    row.push_back(std::to_string(c.fp));
    row.push_back(std::to_string(c.fn));
    row.push_back(std::to_string(c.tn));
    for (const auto& field : metric_fields())
        row.push_back(format_number(m.*field.member, decimals_of(field)));
}

// The loop variable is unsigned so that bytes of 0x80 and above, as in UTF-8 text, compare as
// large values and pass through unchanged; as negative chars they would fall under the control
// character test.
std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buffer[8];
                    std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

// JSON has no NaN or infinity, so both become null. Seventeen significant digits are enough to
// read back the same double.
std::string json_number(double value) {
    if (!std::isfinite(value)) return "null";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Returns bare members without braces, so that callers can place them after other members of an
// object they have opened; the caller supplies the separating comma.
std::string json_counts_and_metrics(const Counts& c, const Metrics& m) {
    std::ostringstream out;
    out << "\"tp\": " << c.tp << ", \"fp\": " << c.fp << ", \"fn\": " << c.fn
        << ", \"tn\": " << c.tn;
    for (const auto& field : metric_fields())
        out << ", " << json_string(field.key) << ": " << json_number(m.*field.member);
    return out.str();
}

// A CSV field: quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string& text) {
    if (text.find_first_of(",\"\n\r") == std::string::npos) return text;
    std::string out = "\"";
    for (char c : text) {
        // A quote inside a quoted field is doubled, so a"b is written as "a""b".
        if (c == '"') out += '"';
        out += c;
    }
    return out + "\"";
}

// An undefined value leaves the field empty, which keeps the column in place without putting a
// word into a numeric column.
std::string csv_number(double value) {
    if (!std::isfinite(value)) return "";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.17g", value);
    return buffer;
}

// Must follow the header line built in write_results_csv: tp, fp, fn, tn, then the metrics.
std::string csv_counts_and_metrics(const Counts& c, const Metrics& m) {
    std::string out = std::to_string(c.tp) + "," + std::to_string(c.fp) + "," +
                      std::to_string(c.fn) + "," + std::to_string(c.tn);
    for (const auto& field : metric_fields()) out += "," + csv_number(m.*field.member);
    return out;
}


// A name usable in a file name.
std::string file_stem(const std::string& name) {
    std::string out;
    // Each other byte becomes an underscore, so "night/cam 1" gives "night_cam_1" and a slash
    // cannot lead into another directory. The cast is needed because isalnum is undefined for
    // negative values.
    for (char c : name) out += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' ? c : '_';
    return out.empty() ? "scene" : out;
}

// A gnuplot single-quoted string (a quote is written twice).
std::string gp_string(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') out += '\'';
        out += c;
    }
    return out + "'";
}

// A data-file column label for gnuplot (double quotes, which gnuplot keeps as one column).
std::string gp_label(const std::string& text) {
    std::string out = "\"";
    // The label is delimited by double quotes, so one inside it is turned into a single quote
    // rather than ending the label early.
    for (char c : text) out += c == '"' ? '\'' : c;
    return out + "\"";
}

// The spelling must stay "NaN": the script in write_eval_plots declares that word as the mark of a
// missing value.
std::string gp_number(double value) {
    if (!std::isfinite(value)) return "NaN";
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.6g", value);
    return buffer;
}

// Returns the first executable match in PATH order, or an empty string when there is none.
std::string find_on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        // An empty PATH entry means the current directory, as it does for a shell.
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return {};
}

// Runs program with args, its output going to log_path; the exit status, or -1.
int run_program(const std::string& program, const std::vector<std::string>& args,
                const std::string& log_path) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    // The log is opened as descriptor 1 first and then copied to 2. The actions run in this order
    // in the child, so both streams share one file and one write position.
    posix_spawn_file_actions_addopen(&actions, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // By convention the first argument is the program itself. The pointers refer to strings owned
    // by the caller, which outlive the spawn, and the null at the end marks the end of the list.
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    // A signal can interrupt the wait while the child is still running, so EINTR means wait again;
    // other errors give up.
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    // A child ended by a signal has no exit status and is reported as -1, the same as one that
    // could not be started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pointer refers into scene and is valid only as long as its methods list is unchanged. Null
// means the scene has no entry for that method.
const MethodResult* find_method(const SceneResult& scene, const std::string& method) {
    for (const auto& m : scene.methods)
        if (m.method == method) return &m;
    return nullptr;
}

}  // namespace

// Gives one entry per name in result.methods, in that order, even when no scene succeeded; scenes
// is then 0. Counts are summed, but metrics come from mean_of over the scenes' own metrics rather
// than from the summed counts, so a scene with many pixels does not outweigh a small one.
std::vector<OverallResult> overall_of(const EvalResult& result) {
    std::vector<OverallResult> overall;
    for (const auto& method : result.methods) {
        OverallResult o;
        o.method = method;
        std::vector<Metrics> per_scene;
        for (const auto& scene : result.scenes) {
            const MethodResult* m = find_method(scene, method);
            // Missing and failed results are left out of the sum, the mean and the scene count
            // alike, so methods may be averaged over different numbers of scenes.
            if (!m || !m->ok) continue;
            per_scene.push_back(m->metrics);
            o.counts += m->counts;
            ++o.scenes;
        }
        o.metrics = mean_of(per_scene);
        overall.push_back(o);
    }
    return overall;
}

std::string eval_table(const EvalResult& result) {
    std::string out;
    if (!result.korvix_setup.empty()) out += "korvix: " + result.korvix_setup + "\n\n";
    for (const auto& scene : result.scenes) {
        std::ostringstream title;
        title << "Scene " << scene.name << " (" << scene.width << "x" << scene.height
              << ", frames " << scene.first << "-" << scene.last << " scored of " << scene.frames
              << (scene.has_roi ? ", ROI" : "")
              << (scene.homographies ? ", " + std::to_string(scene.homographies) + " homographies"
                                     : std::string())
              << ")\n";
        out += title.str();
        std::vector<std::vector<std::string>> rows;
        std::string failures;
        auto header = metric_header("Method");
        header.push_back("fps");
        rows.push_back(header);
        for (const auto& m : scene.methods) {
            if (!m.ok) {
                // Failures are gathered apart and printed below the table, because a long error
                // text as a cell would widen a column for all rows.
                failures += m.method + "  failed: " + m.error + "\n";
                continue;
            }
            std::vector<std::string> row = {m.method};
            append_counts_and_metrics(row, m.counts, m.metrics);
            // Speed counts all frames of the scene, not just the scored range, so 300 frames in 6
            // seconds give 50.0 even if only 100 were scored.
            row.push_back(m.seconds > 0 ? format_number(scene.frames / m.seconds, 1) : "-");
            rows.push_back(row);
        }
        out += render_table(rows) + failures;
        out += "\n";
    }
    const auto overall = overall_of(result);
    out += "Overall: metrics are the mean over scenes (as CDnet ranks), counts the sum\n";
    std::vector<std::vector<std::string>> rows;
    auto header = metric_header("Method");
    header.push_back("Scenes");
    rows.push_back(header);
    for (const auto& o : overall) {
        std::vector<std::string> row = {o.method};
        append_counts_and_metrics(row, o.counts, o.metrics);
        row.push_back(std::to_string(o.scenes));
        rows.push_back(row);
    }
    out += render_table(rows);
    return out;
}

// Writes one row per scene and method, then one overall row per method. Each kind of row has to
// yield the same number of fields as the header, so a new column must be added in the header, the
// failed row, the ok row and the overall row.
bool write_results_csv(const std::string& path, const EvalResult& result, std::string& error) {
    std::string text = "kind,scene,method,status,tp,fp,fn,tn";
    for (const auto& field : metric_fields()) text += std::string(",") + field.key;
    text += ",seconds,fps\n";
    for (const auto& scene : result.scenes)
        for (const auto& m : scene.methods) {
            text += "scene," + csv_field(scene.name) + "," + csv_field(m.method) + ",";
            if (!m.ok) {
                // Empty counts, metrics, seconds and fps.
                text += csv_field("failed: " + m.error);
                // One comma stands before each empty field: four counts, the metrics, then seconds
                // and fps. With 7 metrics that makes 13 commas after the status.
                for (size_t i = 0; i < 4 + metric_fields().size() + 2; ++i) text += ",";
                text += "\n";
                continue;
            }
            text += "ok," + csv_counts_and_metrics(m.counts, m.metrics) + "," +
                    csv_number(m.seconds) + "," +
                    csv_number(m.seconds > 0 ? scene.frames / m.seconds : NAN) + "\n";
        }
    // Overall rows have no scene name, and the two trailing commas leave seconds and fps empty.
    for (const auto& o : overall_of(result))
        text += "overall,," + csv_field(o.method) + "," + (o.scenes ? "ok" : "no scene") + "," +
                csv_counts_and_metrics(o.counts, o.metrics) + ",,\n";
    return write_file(path, text, error);
}

// The document is assembled by hand: each list writes its comma before an element except the
// first, and names, paths and messages go through json_string. Results are objects keyed by method
// name.
bool write_results_json(const std::string& path, const EvalResult& result, std::string& error) {
    std::ostringstream out;
    out << "{\n  \"methods\": [";
    for (size_t i = 0; i < result.methods.size(); ++i)
        out << (i ? ", " : "") << json_string(result.methods[i]);
    out << "],\n  \"settings\": {";
    for (size_t i = 0; i < result.settings.size(); ++i)
        out << (i ? ", " : "") << json_string(result.settings[i].first) << ": "
            << json_string(result.settings[i].second);
    out << "},\n  \"scenes\": [";
    for (size_t s = 0; s < result.scenes.size(); ++s) {
        const auto& scene = result.scenes[s];
        out << (s ? "," : "") << "\n    {\"name\": " << json_string(scene.name)
            << ", \"path\": " << json_string(scene.path) << ", \"width\": " << scene.width
            << ", \"height\": " << scene.height << ", \"frames\": " << scene.frames
            << ", \"temporal_roi\": [" << scene.first << ", " << scene.last << "]"
            << ", \"roi\": " << (scene.has_roi ? "true" : "false")
            << ", \"homographies\": " << scene.homographies << ",\n     \"results\": {";
        for (size_t i = 0; i < scene.methods.size(); ++i) {
            const auto& m = scene.methods[i];
            out << (i ? "," : "") << "\n       " << json_string(m.method) << ": {\"ok\": "
                << (m.ok ? "true" : "false");
            // A failed method has an error member in place of counts, metrics and seconds, so a
            // reader must look at ok first.
            if (m.ok)
                out << ", " << json_counts_and_metrics(m.counts, m.metrics)
                    << ", \"seconds\": " << json_number(m.seconds);
            else
                out << ", \"error\": " << json_string(m.error);
            out << "}";
        }
        out << "}}";
    }
    out << "\n  ],\n  \"overall\": {";
    const auto overall = overall_of(result);
    for (size_t i = 0; i < overall.size(); ++i) {
        const auto& o = overall[i];
        out << (i ? "," : "") << "\n    " << json_string(o.method) << ": {\"scenes\": " << o.scenes
            << ", " << json_counts_and_metrics(o.counts, o.metrics) << "}";
    }
    out << "\n  }\n}\n";
    return write_file(path, out.str(), error);
}

// Writes the data files and the script, runs gnuplot, checks its pictures and then places them. A
// missing gnuplot, or one that rejects the data, counts as skipped; a file that cannot be written
// or a chart that is incomplete counts as failed. In both cases message says why and written stays
// empty.
ChartStatus write_eval_plots(const std::string& dir, const EvalResult& result,
                             std::vector<std::string>& written, std::string& message) {
    written.clear();
    const std::string gnuplot = find_on_path("gnuplot");
    if (gnuplot.empty()) {
        message = "gnuplot not found on PATH: charts skipped";
        return ChartStatus::skipped;
    }
    std::error_code ec;
    // Paths in the script are made absolute so that it finds its data from whatever directory it
    // is run in.
    const fs::path base = fs::absolute(dir, ec);
    if (ec) {
        message = "cannot resolve " + dir + ": " + ec.message();
        return ChartStatus::failed;
    }
    auto at = [&](const std::string& name) { return (base / name).string(); };
    // The charts' paths in the script name this placeholder for their
    // directory: the report's in the script kept there, a private one
    // beside it in the script gnuplot runs now (see below).
    const std::string chart_dir = "\x01charts\x01";
    // Filled by chart() as the script is built, so the later checks cover exactly the pictures
    // that the script is told to draw.
    std::vector<std::string> charts;  // file names
    auto chart = [&](const std::string& name) {
        charts.push_back(name);
        return chart_dir + "/" + name;
    };
    std::string error;

    // F-measure per scene (rows) and method (columns) as grouped bars.
    std::string bars = "Scene";
    for (const auto& method : result.methods) bars += " " + gp_label(method);
    bars += "\n";
    for (const auto& scene : result.scenes) {
        bars += gp_label(scene.name);
        for (const auto& method : result.methods) {
            const MethodResult* m = find_method(scene, method);
            // A method without a valid result still gets a value, because leaving it out would
            // shift the columns of the methods after it.
            bars += " " + gp_number(m && m->ok ? m->metrics.f_measure : NAN);
        }
        bars += "\n";
    }
    if (!write_file(at("fmeasure.dat"), bars, error)) {
        message = error;
        return ChartStatus::failed;
    }

    std::ostringstream gp;
    gp << "# Charts of korvix eval; run: gnuplot plots.gp\n"
       << "if (strstrt(GPVAL_TERMINALS, 'pngcairo') > 0) {\n"
       << "  set terminal pngcairo size 1000,560 font ',10'\n"
       << "} else {\n"
       << "  set terminal png size 1000,560\n"
       << "}\n"
       << "set datafile missing 'NaN'\n"
       << "set grid ytics\n"
       << "set key outside right top\n";
    // Column 1 of the data holds the scene name, so methods start at column 2; three methods make
    // the loop below run over [i=2:4].
    const int columns = static_cast<int>(result.methods.size());
    gp << "set output " << gp_string(chart("fmeasure.png")) << "\n"
       << "set title 'F-measure per scene and method'\n"
       << "set style data histogram\n"
       << "set style histogram cluster gap 1\n"
       << "set style fill solid 0.8 border -1\n"
       << "set boxwidth 0.9\n"
       << "set yrange [0:1]\n"
       << "set ylabel 'F-measure'\n"
       << "set xtics rotate by -30\n"
       << "plot for [i=2:" << columns + 1 << "] " << gp_string(at("fmeasure.dat"))
       << " using i:xtic(1) title columnheader(i)\n"
       << "set style data lines\n"
       << "set xtics norotate\n"
       << "set xlabel 'frame'\n";

    for (const auto& scene : result.scenes) {
        // One row per frame: frame, truth share, then share and F of each method.
        std::map<int64_t, std::vector<double>> rows;
        // Slot 0 is the truth share; method i has its share in slot 1 + 2i and its F-measure in
        // slot 2 + 2i. gnuplot counts from 1 and sees the frame number first, so each slot is two
        // columns further on: method 1 uses slots 3 and 4, which are columns 5 and 6.
        const size_t width = 1 + 2 * result.methods.size();
        // Creates a row full of NaN on first use, since truth and methods need not cover the same
        // frames. The map keeps rows sorted by frame, so lines are drawn from left to right, and
        // its references stay valid as rows are added.
        auto row_of = [&](int64_t frame) -> std::vector<double>& {
            auto it = rows.find(frame);
            if (it == rows.end()) it = rows.emplace(frame, std::vector<double>(width, NAN)).first;
            return it->second;
        };
        for (const auto& [frame, share] : scene.truth_share) row_of(frame)[0] = share;
        for (size_t i = 0; i < result.methods.size(); ++i) {
            const MethodResult* m = find_method(scene, result.methods[i]);
            if (!m) continue;
            for (const auto& f : m->frames) {
                auto& row = row_of(f.number);
                row[1 + 2 * i] = f.foreground_share;
                // Frames that are not scored get NaN, so they add no point to the F-measure chart
                // while their share is still plotted.
                row[2 + 2 * i] = f.scored ? frame_f_measure(f.counts) : NAN;
            }
        }
        // These labels must come in the slot order above, since columnheader() takes the legend
        // from this line.
        std::string data = "frame truth";
        for (const auto& method : result.methods)
            data += " " + gp_label(method + " share") + " " + gp_label(method + " F");
        data += "\n";
        for (const auto& [frame, values] : rows) {
            data += std::to_string(frame);
            for (double v : values) data += " " + gp_number(v);
            data += "\n";
        }
        const std::string stem = file_stem(scene.name);
        const std::string data_path = at("frames_" + stem + ".dat");
        if (!write_file(data_path, data, error)) {
            message = error;
            return ChartStatus::failed;
        }
        gp << "set output " << gp_string(chart("share_" + stem + ".png")) << "\n"
           << "set title " << gp_string("Foreground share per frame: " + scene.name) << "\n"
           << "set yrange [0:*]\n"
           << "set ylabel 'share of the frame''s pixels'\n"
           << "plot " << gp_string(data_path)
           << " using 1:2 title 'ground truth (motion)' lw 2 lc rgb 'black' dt 2";
        // The empty file name makes gnuplot reuse the data file named earlier in the same plot
        // command.
        for (int i = 0; i < columns; ++i)
            gp << ", '' using 1:" << 3 + 2 * i << " title columnheader(" << 3 + 2 * i << ")";
        gp << "\n"
           << "set output " << gp_string(chart("fmeasure_" + stem + ".png")) << "\n"
           << "set title " << gp_string("F-measure per scored frame: " + scene.name) << "\n"
           << "set yrange [0:1]\n"
           << "set ylabel 'F-measure'\n"
           << "set xrange [" << scene.first << ":" << scene.last << "]\n"
           << "plot " << gp_string(data_path) << " using 1:" << 4 << " title columnheader(4)";
        // Starts at 1 because method 0, in column 4, is already part of the plot command above.
        for (int i = 1; i < columns; ++i)
            gp << ", '' using 1:" << 4 + 2 * i << " title columnheader(" << 4 + 2 * i << ")";
        // gnuplot keeps its settings between plots, so the frame range is released here; otherwise
        // the next scene's share chart would be cut to this scene's scored range.
        gp << "\n"
           << "set xrange [*:*]\n";
    }
    // An empty output setting closes the last picture, which could otherwise remain unfinished.
    gp << "set output\n";
    const std::string text = gp.str();
    // Makes a copy of the script with each placeholder replaced by the given directory. Only chart
    // outputs carry the placeholder; data files are read from the report directory in either copy.
    auto script_for = [&](const std::string& charts_in) {
        std::string out = text;
        // The placeholder stands inside a string that is already quoted, so the path needs its
        // quotes doubled but not the outer pair: /tmp/it's goes in as /tmp/it''s.
        const std::string quoted = gp_string(charts_in);
        const std::string dir_text = quoted.substr(1, quoted.size() - 2);
        // The search resumes behind the inserted text, so the replacement itself is never searched
        // again.
        for (size_t at = out.find(chart_dir); at != std::string::npos;
             at = out.find(chart_dir, at + dir_text.size()))
            out.replace(at, chart_dir.size(), dir_text);
        return out;
    };
    // The script kept in the report draws into the report; gnuplot, which
    // writes its charts by name and cannot say that a write failed, draws
    // into a private directory from which each chart is placed once it
    // has been read back whole.
    if (!write_file(at("plots.gp"), script_for(base.string()), error)) {
        message = error;
        return ChartStatus::failed;
    }
    PrivateDir scratch;
    if (!scratch.create(at("plots.gp"), error)) {
        message = error;
        return ChartStatus::failed;
    }
    const std::string script = scratch.file("plots.gp");
    if (!write_file(script, script_for(scratch.path()), error)) {
        message = error;
        return ChartStatus::failed;
    }
    const std::string log = at("gnuplot.log");
    const int status = run_program(gnuplot, {script}, scratch.file("gnuplot.log"));
    // Placed before the status is examined, so that a failure message can point to the log; the
    // messages name it only if this succeeded.
    const bool log_placed = scratch.place("gnuplot.log", log, error);
    int why = 0;
    if (status != 0) {
        // gnuplot refuses some data (a scene whose F-measure is never
        // defined): no charts then, and nothing lost, unless the disk is full.
        const bool full = disk_full(base.string(), why);
        message = "gnuplot failed (status " + std::to_string(status) + ")" +
                  (full ? std::string(": ") + std::strerror(why) : std::string()) +
                  (log_placed ? ", see " + log : std::string()) + (full ? "" : ": charts skipped");
        return full ? ChartStatus::failed : ChartStatus::skipped;
    }
    // All charts are checked before the first is placed, so one bad picture keeps the whole new
    // set out of the report. An exception from the decoder is treated like the empty image that
    // imread returns for an unreadable file.
    for (const std::string& name : charts) {
        cv::Mat picture;
        try {
            picture = cv::imread(scratch.file(name), cv::IMREAD_UNCHANGED);
        } catch (const cv::Exception&) {
            picture.release();
        }
        if (picture.empty()) {
            message = "gnuplot did not write a whole " + at(name) +
                      (disk_full(base.string(), why) ? std::string(": ") + std::strerror(why)
                                                     : std::string()) +
                      (log_placed ? ", see " + log : std::string());
            written.clear();
            return ChartStatus::failed;
        }
    }
    // If placing fails part way, written is emptied although earlier charts may already be in the
    // report; callers see either the full list or none.
    for (const std::string& name : charts) {
        if (!scratch.place(name, at(name), message)) {
            written.clear();
            return ChartStatus::failed;
        }
        written.push_back(at(name));
    }
    return ChartStatus::done;
}

// Lays out one line per row and one labelled cell per column, all in 8-bit grey. The first tile of
// the first row sets the tile size for the whole sheet, and without a usable one the result is an
// empty image.
cv::Mat contact_sheet(const std::vector<std::string>& columns, const std::vector<SheetRow>& rows,
                      int max_tile_width) {
    if (rows.empty() || columns.empty() || rows.front().tiles.empty()) return {};
    const cv::Size source = rows.front().tiles.front().size();
    if (source.width <= 0 || source.height <= 0) return {};
    // Tiles are shrunk but never enlarged, and a width limit below 16 is raised to 16. A 640x480
    // source with a limit of 320 gives a scale of 0.5 and tiles of 320x240.
    const double scale = std::min(1.0, static_cast<double>(std::max(max_tile_width, 16)) / source.width);
    const cv::Size tile(std::max(1, static_cast<int>(std::lround(source.width * scale))),
                        std::max(1, static_cast<int>(std::lround(source.height * scale))));
    const int band = 20, gap = 4;
    const cv::Scalar background(32);
    // Each cell is a label band over its tile; cells and rows are joined with gaps.
    std::vector<cv::Mat> lines = {cv::Mat(gap, 1, CV_8UC1, background)};
    for (const SheetRow& row : rows) {
        // hconcat needs equal heights and types, so the spacers are as tall as a label band and a
        // tile together.
        std::vector<cv::Mat> cells = {cv::Mat(band + tile.height, gap, CV_8UC1, background)};
        for (size_t c = 0; c < columns.size(); ++c) {
            cv::Mat label(band, tile.width, CV_8UC1, background);
            cv::putText(label, columns[c] + " #" + std::to_string(row.frame), cv::Point(2, band - 6),
                        cv::FONT_HERSHEY_SIMPLEX, 0.42, cv::Scalar(255), 1, cv::LINE_AA);
            // Starts as plain background, so a tile that is absent, empty or not 8-bit grey leaves
            // a blank cell and the columns stay aligned.
            cv::Mat picture(tile, CV_8UC1, background);
            if (c < row.tiles.size() && !row.tiles[c].empty() && row.tiles[c].type() == CV_8UC1)
                cv::resize(row.tiles[c], picture, tile, 0, 0, cv::INTER_AREA);
            cv::Mat cell;
            cv::vconcat(label, picture, cell);
            cells.push_back(cell);
            cells.push_back(cv::Mat(band + tile.height, gap, CV_8UC1, background));
        }
        cv::Mat line;
        cv::hconcat(cells, line);
        lines.push_back(line);
        lines.push_back(cv::Mat(gap, line.cols, CV_8UC1, background));
    }
    lines.front() = cv::Mat(gap, lines[1].cols, CV_8UC1, background);
    cv::Mat sheet;
    cv::vconcat(lines, sheet);
    return sheet;
}

namespace {

// Takes its argument by value because it sorts it, leaving the caller's rounds in measured order.
// An even count averages the two middle values, so 1, 2, 3, 10 gives 2.5; an empty list gives NaN.
double median_of(std::vector<double> values) {
    if (values.empty()) return NAN;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

double BenchItem::median_seconds() const { return median_of(round_seconds); }

double BenchItem::median_cpu_seconds() const { return median_of(round_cpu_seconds); }

std::string bench_table(const BenchResult& result) {
    std::ostringstream out;
    out << "korvix bench: " << result.input << ", " << result.frames << " frames of "
        << result.width << "x" << result.height << ", median of " << result.rounds
        << " round" << (result.rounds == 1 ? "" : "s") << ", OpenCV threads: "
        << result.opencv_threads << "\n";
    if (!result.korvix_setup.empty()) out << "korvix: " << result.korvix_setup << "\n";
    // Both references are looked up before any row is built, since each row is divided by the
    // baseline wherever that stands in the list. They stay NaN if the item failed or is absent,
    // and the ratio column then shows dashes.
    double baseline = NAN, floor = NAN;
    for (const auto& item : result.items) {
        if (!item.ok) continue;
        if (item.name == result.baseline) baseline = item.median_seconds();
        // rfind with position 0 tests whether the name starts with "absdiff".
        if (item.is_floor && item.name.rfind("absdiff", 0) == 0) floor = item.median_seconds();
    }
    // Converted to double before multiplying, so that long or large inputs cannot overflow an
    // integer.
    const double pixels =
        static_cast<double>(result.frames) * result.width * static_cast<double>(result.height);
    std::vector<std::vector<std::string>> rows;
    rows.push_back({"Method", "ms/frame", "fps", "ns/pixel", "x " + result.baseline, "spread", "cpu ms/frame"});
    for (const auto& item : result.items) {
        if (!item.ok) continue;
        const double t = item.median_seconds();
        // With no rounds both iterators equal end() and must not be read; t is NaN then, so the t
        // > 0 test below skips the dereference.
        const auto [lo, hi] = std::minmax_element(item.round_seconds.begin(), item.round_seconds.end());
        // For example, a median of 2 s over 100 frames of 1000x1000 gives 20 ms/frame, 50 fps and
        // 20 ns/pixel; against a baseline of 1 s the ratio is 2.00, and rounds from 1.9 to 2.2 s
        // give a spread of 15%.
        rows.push_back({item.name, format_number(t * 1e3 / result.frames, 3),
                        format_number(result.frames / t, 1), format_number(t * 1e9 / pixels, 3),
                        format_number(t / baseline, 2),
                        format_number(t > 0 ? 100.0 * (*hi - *lo) / t : NAN, 1) + "%",
                        format_number(item.median_cpu_seconds() * 1e3 / result.frames, 3)});
    }
    out << render_table(rows);
    for (const auto& item : result.items)
        if (!item.ok) out << item.name << "  failed: " << item.error << "\n";
    out << "Ratios are time / time of " << result.baseline
        << " (above 1: slower than korvix); spread = (max - min) / median over rounds;\n"
        << "cpu ms/frame = the process's CPU time per frame, every thread together (above ms/frame\n"
        << "where threads work in parallel or spin while they wait).\n";
    // Printed only when both times were measured and the floor is above zero, so the sentence
    // never shows a ratio without a meaning.
    if (std::isfinite(baseline) && std::isfinite(floor) && floor > 0)
        out << result.baseline << " takes " << format_number(baseline / floor, 2)
            << "x the memory floor (absdiff against the previous frame).\n";
    return out.str();
}

}  // namespace kxeval
