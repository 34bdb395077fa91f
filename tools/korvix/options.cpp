// The shared option table and the parser of the korvix sub-commands.
#include "options.h"

#include "messages.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace kxcli {
namespace {

// Builds the option tables of the sub-commands and runs the command line through them. An option
// carries its help, its default as text and a function that parses a value and writes it straight
// into the caller's KorvixSettings, so the settings must outlive the tables. parse_options finds
// the options and calls these functions in command-line order; finish_parse turns the outcome into
// an exit code, and format_options prints the same tables as help. Quality options are rewritten
// as KEY=VALUE text and handed to one parser, kx::quality::Options::try_apply. Rules that join
// several parameters are left to check_params, which makes sense only once all options are in.
template <typename T>
std::function<bool(const std::string&, std::string&)> integer_into(T& field, int64_t min,
                                                                   int64_t max) {
    return [&field, min, max](const std::string& value, std::string& why) {
        int64_t parsed = 0;
        if (!parse_integer(value, min, max, parsed, why)) return false;
        // The cast loses nothing as long as the caller's min and max fit T; a refused value leaves
        // the field as it was.
        field = static_cast<T>(parsed);
        return true;
    };
}

std::function<bool(const std::string&, std::string&)> float_into(float& field) {
    return [&field](const std::string& value, std::string& why) {
        return parse_float(value, field, why);
    };
}

std::function<bool(const std::string&, std::string&)> on_off_into(uint8_t& field) {
    return [&field](const std::string& value, std::string& why) {
        bool on = false;
        if (!parse_on_off(value, on, why)) return false;
        field = on ? 1 : 0;
        return true;
    };
}

// Fractions of full scale are shown in both forms: 0.0392157 (10/255).
std::string show_fraction(float value) {
    char buffer[64];
    const double levels = static_cast<double>(value) * 255.0;
    // The tolerance absorbs float rounding: 10/255 stored as a float times 255 is not exactly 10
    // but within 1e-3 of it. 0.3 gives 76.5 levels and is shown as the plain fraction.
    if (std::fabs(levels - std::round(levels)) < 1e-3)
        std::snprintf(buffer, sizeof buffer, "%.6g (%d/255)", static_cast<double>(value),
                      static_cast<int>(std::lround(levels)));
    else
        std::snprintf(buffer, sizeof buffer, "%.6g", static_cast<double>(value));
    return buffer;
}

std::string show_on_off(bool value) { return value ? "on" : "off"; }

// Words of `text` in lines of at most `width` columns, the lines after the
// first indented by `indent` (where the first line's text starts).
std::string wrap(const std::string& text, size_t indent, size_t width) {
    std::string out, word;
    // column counts from the left edge of the screen, not from the start of the text; column ==
    // indent means that nothing is on the line yet. With indent 32 and width 96 a line holds up to
    // 64 columns of text.
    size_t column = indent;
    auto flush = [&]() {
        // Makes a run of spaces count as one, since the second space finds no word to place.
        if (word.empty()) return;
        // The 1 is the space before the word. A word too long for any line is still placed whole
        // on a line of its own, because the break is made only when the line already holds
        // something.
        if (column > indent && column + 1 + word.size() > width) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        word.clear();
    };
    for (char c : text) {
        if (c == ' ')
            flush();
        else
            word += c;
    }
    // The last word has no space after it to set it off.
    flush();
    return out;
}

// The result points into groups, which must stay unchanged while it is used. The first match wins,
// so a name or alias in an earlier group hides the same one later on.
const Option* find_option(const std::vector<OptionGroup>& groups, std::string_view name) {
    for (const OptionGroup& group : groups)
        for (const Option& option : group.options)
            if (name == option.name || (!option.alias.empty() && name == option.alias))
                return &option;
    return nullptr;
}

}  // namespace

bool parse_integer(const std::string& text, int64_t min, int64_t max, int64_t& out,
                   std::string& why) {
    // strtoll sets errno on overflow but does not clear it on success, so a value left by an
    // earlier call would look like a failure.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    // strtoll skips leading white space by itself, so " 5" has to be refused by hand; the empty
    // test comes first to guard the look at text[0].
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])) || end == text.c_str() ||
        *end != '\0' || errno == ERANGE) {
        why = "'" + text + "' is not an integer";
        return false;
    }
    if (value < min || value > max) {
        why = std::to_string(value) + " is out of range (" + std::to_string(min) + ".." +
              std::to_string(max) + ")";
        return false;
    }
    out = value;
    return true;
}

// Takes a plain number or a quotient of two, so that grey levels can be given as 10/255. The
// division is done in double and narrowed once at the end; out is written only on success.
bool parse_float(const std::string& text, float& out, std::string& why) {
    auto number = [](const std::string& part, double& value) {
        if (part.empty() || std::isspace(static_cast<unsigned char>(part[0]))) return false;
        errno = 0;
        char* end = nullptr;
        value = std::strtod(part.c_str(), &end);
        return end != part.c_str() && *end == '\0' && errno != ERANGE && std::isfinite(value);
    };
    const size_t slash = text.find('/');
    double value = 0;
    // Without a slash, substr(0, npos) is the whole text. With several, the part after the first
    // still holds one, so "1/2/3" fails on "2/3".
    bool ok = number(text.substr(0, slash), value);
    if (ok && slash != std::string::npos) {
        double divisor = 0;
        ok = number(text.substr(slash + 1), divisor) && divisor != 0;
        if (ok) value /= divisor;
    }
    // Tested after the division, since two finite numbers can have a quotient too large for a
    // float, such as 1e30/1e-30.
    if (!ok || !std::isfinite(static_cast<float>(value))) {
        why = "'" + text + "' is not a finite number";
        return false;
    }
    out = static_cast<float>(value);
    return true;
}

bool parse_on_off(const std::string& text, bool& out, std::string& why) {
    if (text == "on" || text == "off") {
        out = text == "on";
        return true;
    }
    why = "'" + text + "' is neither on nor off";
    return false;
}

// The default texts are taken from settings when the table is built, so build it before parsing if
// the help is to show defaults. The functions keep references to the fields of settings, not
// copies.
OptionGroup parameter_options(KorvixSettings& settings) {
    korvix_params& p = settings.params;
    constexpr int64_t kInt32Max = INT32_MAX;
    return {
        "Subtractor parameters (defaults are the library's):",
        {
            {"--min-matches", "N",
             "samples that must match for background, 0..fast+slow samples, at most 255 (also the "
             "quality stage's matches, which otherwise sets it: 2 by default)",
             [&settings](const std::string& v, std::string& why) {
                 // integer_into returns a parser that is called on the spot. The quality stage is
                 // touched only after the value has passed, so a refused count changes neither
                 // place.
                 if (!integer_into(settings.params.min_matches, 0, KORVIX_MAX_MIN_MATCHES)(v, why)) return false;
                 // Given on the command line, the count is the user's, also under the
                 // quality stage (matches=0: the parameters' own, this one).
                 return settings.quality.try_apply("matches=0", why);
             },
             std::to_string(p.min_matches)},
            {"--thresh-min", "F",
             "threshold at index 0, fraction of full scale, 0..1 (with --index noise, the default, the "
             "thresholds come from the measured noise instead: see --quality floor=, noise=)",
             float_into(p.thresh_min), show_fraction(p.thresh_min)},
            {"--thresh-range", "F", "threshold added from index 0 to 255, 0..1 (not with --index noise)",
             float_into(p.thresh_range), show_fraction(p.thresh_range)},
            {"--volatility-thresh", "F", "threshold added at full illumination volatility",
             float_into(p.volatility_thresh), show_fraction(p.volatility_thresh)},
            {"--fast-update-interval", "N", "update interval of the fast model, >= 1",
             integer_into(p.fast_update_interval, 1, kInt32Max),
             std::to_string(p.fast_update_interval)},
            {"--fast-num-samples", "N", "samples of the fast model, 1..255",
             integer_into(p.fast_num_samples, 1, KORVIX_MAX_NUM_SAMPLES),
             std::to_string(p.fast_num_samples)},
            {"--slow-update-interval", "N", "update interval of the slow model, > fast interval",
             integer_into(p.slow_update_interval, 2, kInt32Max),
             std::to_string(p.slow_update_interval)},
            {"--slow-num-samples", "N", "samples of the slow model, 1..255",
             integer_into(p.slow_num_samples, 1, KORVIX_MAX_NUM_SAMPLES),
             std::to_string(p.slow_num_samples)},
            {"--similarity-update", "on|off", "learn through the similarity updater (else FIFO)",
             on_off_into(p.similarity_update), show_on_off(p.similarity_update)},
            {"--neighbor-difference", "on|off",
             "compare with the 3x3 neighbourhood of each sample",
             on_off_into(p.neighbor_difference), show_on_off(p.neighbor_difference)},
        },
    };
}

namespace {

// Applies the quality stage's text form over q; false with the parser's reason.
std::function<bool(const std::string&, std::string&)> quality_text(
    kx::quality::Options& q, std::function<bool(const std::string&, std::string&, std::string&)> to_text) {
    // to_text is copied because the returned function outlives this call, while q is held by
    // reference. to_text may refuse the value with its own reason; otherwise try_apply judges the
    // text it made.
    return [&q, to_text](const std::string& value, std::string& why) {
        std::string text;
        return to_text(value, text, why) && q.try_apply(text, why);
    };
}

// value as the text of one key.
std::function<bool(const std::string&, std::string&)> quality_key(kx::quality::Options& q, const char* key) {
    // The lambda keeps the pointer, not a copy of the key, so key must outlive the table; the
    // callers pass string literals. Key "warmup" with value 100 becomes "warmup=100".
    return quality_text(q, [key](const std::string& value, std::string& text, std::string&) {
        text = std::string(key) + "=" + value;
        return true;
    });
}

// The allowed values of a key of the text form.
std::string quality_values(const std::string& key) {
    // The library's key table has no count here: the loop runs until korvix_quality_get_key
    // returns NULL for an index past the end.
    for (size_t i = 0; const korvix_quality_key* k = korvix_quality_get_key(i); ++i)
        if (key == k->name) return k->values;
    return "";
}

// The keys of the text form, "index, constant, ...".
std::string quality_keys() {
    std::string keys;
    for (size_t i = 0; const korvix_quality_key* k = korvix_quality_get_key(i); ++i)
        keys += (i ? ", " : "") + std::string(k->name);
    return keys;
}

}  // namespace

// These options all write to the same q at once, so their order on the command line matters: what
// comes later replaces what an earlier option set for the same key, also when one of them is
// --quality.
OptionGroup quality_options(KorvixSettings& settings) {
    kx::quality::Options& q = settings.quality;
    return {
        "Threshold index and mask post-processing:",
        {
            {"--quality", "TEXT",
             "the quality stage's options as KEY=VALUE,... over those given so far (keys " + quality_keys() +
                 "; the presets raw and defaults; see Quality keys below); the options below are "
                 "short forms of it",
             quality_text(q, [](const std::string& value, std::string& text, std::string&) {
                 text = value;
                 return true;
             }),
             q.text()},
            {"--thresh-index", "N", "constant threshold index of every pixel, 0..255 (the same as "
             "--index constant:N)",
             [&settings](const std::string& v, std::string& why) {
                 int64_t index = 0;
                 if (!parse_integer(v, 0, 255, index, why)) return false;
                 // The index is kept in two places, settings.thresh_index and the quality stage's
                 // own text form; a change to one needs the other.
                 settings.thresh_index = static_cast<int32_t>(index);
                 return settings.quality.try_apply("index=constant:" + v, why);
             },
             ""},
            {"--index", "noise|adaptive|constant[:N]",
             "noise: each pixel's threshold from how much its background changes between "
             "frames (2.5 x that, at least 5 grey levels; --quality noise=, floor=); adaptive: "
             "an index per pixel from how much its background blinks (rises where leaves or "
             "water move, decays over ~8 calm frames); N: that index (0..255, 0 if left out) "
             "everywhere",
             quality_text(q, [](const std::string& value, std::string& text, std::string&) {
                 // index_text only rewrites the value and cannot refuse it here; a bad one is
                 // turned down by try_apply.
                 text = kx::quality::index_text(value);
                 return true;
             }),
             kx::quality::index_description(q)},
            {"--post", "FILTER[,blobs:AREA]",
             "mask filter none, median3, median5 (majority of the window), fill3, fill5 (more "
             "than 30% of the window: closes holes, grows edges by a pixel), clean3, clean5 "
             "(speckle out, holes closed, no growth), then drop 8-connected blobs under AREA "
             "pixels",
             quality_text(q, [](const std::string& value, std::string& text, std::string& why) {
                 // A refusal needs a message of its own here, because post_text gives none; the
                 // filter names in it come from the library's key table, so they follow that
                 // table.
                 if (kx::quality::post_text(value, text)) return true;
                 why = "'" + value + "' is not FILTER, FILTER,blobs:AREA or blobs:AREA (FILTER one of " +
                       quality_values("post") + ", AREA >= 1)";
                 return false;
             }),
             kx::quality::post_description(q)},
            {"--global-change", "SHARE|off",
             "when SHARE (0..1] of a frame is foreground at once (light switched, camera "
             "bumped), the models start afresh from it and fill again over 14 frames",
             quality_text(q, [](const std::string& value, std::string& text, std::string& why) {
                 // Tested first, since "off" would fail as a number.
                 if (value == "off") {
                     text = "global=off";
                     return true;
                 }
                 // Fractions as for every value of the program (1/2).
                 float share = 0;
                 // The text form is given a plain decimal, so 1/2 is worked out here and passed on
                 // as global=0.5. Seventeen significant digits are enough to get the same double
                 // back. The range of the share is left to try_apply.
                 if (!parse_float(value, share, why)) return false;
                 char number[40];
                 std::snprintf(number, sizeof number, "%.17g", static_cast<double>(share));
                 text = std::string("global=") + number;
                 return true;
             }),
             kx::quality::value_of(q, "global")},
            {"--warmup", "N",
             "learn the first N frames everywhere, so that objects in view at the start leave "
             "no ghosts",
             quality_key(q, "warmup"), std::to_string(q.warmup_frames)},
            {"--light", "on|off",
             "brightness compensation: frames are scaled back to the learnt brightness while "
             "the light drifts slowly",
             quality_key(q, "light"), kx::quality::value_of(q, "light")},
            {"--shadows", "on|off",
             "drop foreground that is the background evenly darkened (cast shadows) from the "
             "masks",
             quality_key(q, "shadows"), kx::quality::value_of(q, "shadows")},
            {"--absorb", "N",
             "frames after which a still foreground object (a parked car, a bag put down) is "
             "learnt into the background, 0..65535; 0: never (to look for abandoned objects)",
             quality_key(q, "absorb"), kx::quality::value_of(q, "absorb")},
            {"--ghosts", "on|off",
             "background uncovered where something stood while the model learnt is learnt "
             "within 7 frames",
             quality_key(q, "ghosts"), kx::quality::value_of(q, "ghosts")},
            {"--raw", nullptr,
             "the library's plain behaviour: index 0, the library's own parameters, no "
             "post-processing, no global-change rule, no warm-up, no brightness compensation, "
             "no shadow test, no absorption",
             [&q](const std::string&, std::string& why) { return q.try_apply("raw", why); },
             ""},
        },
    };
}

std::string quality_keys_help() {
    // The first call, without a buffer, serves to get the length; the second fills the string and
    // is told of one byte more, the terminator that std::string keeps after its characters.
    std::string help(korvix_quality_help(nullptr, 0), '\0');
    korvix_quality_help(&help[0], help.size() + 1);
    std::string out = "\nQuality keys (--quality KEY=VALUE,...):\n";
    size_t start = 0;
    while (start < help.size()) {
        const size_t end = help.find('\n', start);
        // On a last line without a line feed, end is npos and the count is huge; substr cuts it to
        // what is left, and the break below ends the loop.
        const std::string line = help.substr(start, end - start);
        const size_t colon = line.find(": ");
        // A line without ": " has colon at npos, so all of it goes to the left column and the
        // right one stays empty.
        std::string left = "  " + line.substr(0, colon);
        // Text starts in column 32. A left part of 32 characters or more leaves no gap before it,
        // so its text moves to the next line, indented alike. format_options uses the same layout
        // and must keep step with it.
        if (left.size() < 32)
            left.resize(32, ' ');
        else
            left += "\n" + std::string(32, ' ');
        out += left + wrap(colon == std::string::npos ? "" : line.substr(colon + 2), 32, 96) + "\n";
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return out;
}

Option threads_option(KorvixSettings& settings) {
    return {"--threads", "on|off", "on: the subtractor's two workers share each frame in bands of rows where the frame is large enough (about 100 000 pixels per thread) and more than one CPU is free; off: the calling thread alone; masks are the same",
            [&settings](const std::string& v, std::string& why) {
                return parse_on_off(v, settings.threads, why);
            },
            show_on_off(settings.threads)};
}

// Options take effect as they are met, so the last of several for one field wins, and after an
// error those before it remain applied. Help ends the loop at once: a mistake before it is
// reported instead, one after it goes unseen.
ParseStatus parse_options(int argc, char** argv, const std::vector<OptionGroup>& groups,
                          const std::string& command,
                          const std::function<bool(const std::string&, std::string&)>& positional,
                          std::set<std::string>* given, std::string& error) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg(argv[i] ? argv[i] : "");
        if (arg == "-h" || arg == "--help") return ParseStatus::help;
        // A lone "-" is an argument, not an option, so that it can name standard input; an empty
        // argument goes the same way.
        if (arg.size() < 2 || arg[0] != '-') {
            if (!positional(arg, error)) return ParseStatus::error;
            continue;
        }
        // Splits at the first '=' only, so --quality=index=noise gives the value "index=noise".
        const size_t equals = arg.find('=');
        const std::string name = arg.substr(0, equals);
        const Option* option = find_option(groups, name);
        if (!option) {
            error = "unknown option '" + name + "' (see korvix " + command + " --help)";
            return ParseStatus::error;
        }
        std::string value;
        // An option without a metavar is a switch, such as --raw, and its function is called with
        // an empty value.
        if (option->metavar) {
            // A value after '=' wins over the next argument. Otherwise the next argument is taken
            // as it is, even if it starts with '-', so negative numbers work; ++i keeps it from
            // being read again as an option. "--post=" counts as a missing value and does not
            // reach for the next argument.
            if (equals != std::string::npos)
                value = arg.substr(equals + 1);
            else if (i + 1 < argc && argv[i + 1])
                value = argv[++i];
            if (value.empty()) {
                error = name + " needs a value " + option->metavar;
                return ParseStatus::error;
            }
        } else if (equals != std::string::npos) {
            error = name + " takes no value";
            return ParseStatus::error;
        }
        std::string why;
        if (!option->apply(value, why)) {
            error = name + ": " + why;
            return ParseStatus::error;
        }
        // Records the main name even when the alias was typed, so callers need to look for one
        // spelling only.
        if (given) given->insert(option->name);
    }
    return ParseStatus::ok;
}

std::function<bool(const std::string&, std::string&)> single_input(std::string& input,
                                                                   bool& taken) {
    // Both variables are held by reference and must outlive the returned function. A separate flag
    // is used because an empty argument is taken as INPUT too, and an empty input would then look
    // like none.
    return [&input, &taken](const std::string& arg, std::string& why) {
        if (taken) {
            why = "unexpected argument '" + arg + "' (INPUT is already '" + input + "')";
            return false;
        }
        input = arg;
        taken = true;
        return true;
    };
}

// Returns the exit code to leave with, 0 after help and 2 after an error, or -1 when the command
// should go on. Help goes to standard output and errors to standard error; usage is a function, so
// its text is built only when asked for.
int finish_parse(ParseStatus status, const std::string& command,
                 const std::function<std::string()>& usage, const std::string& error) {
    switch (status) {
        case ParseStatus::help:
            std::fputs(usage().c_str(), stdout);
            return 0;
        case ParseStatus::error:
            print_error(command, error);
            return 2;
        case ParseStatus::ok:
            break;
    }
    return -1;
}

std::string format_options(const std::vector<OptionGroup>& groups) {
    std::string text;
    for (const OptionGroup& group : groups) {
        text += "\n" + group.heading + "\n";
        for (const Option& option : group.options) {
            std::string left = "  " + option.name;
            if (option.metavar) left += " " + std::string(option.metavar);
            if (left.size() < 32)
                left.resize(32, ' ');
            else
                left += "\n" + std::string(32, ' ');
            std::string help = option.help;
            // The default is joined on before wrapping, so it counts towards the line width like
            // any other words.
            if (!option.default_text.empty()) help += " [" + option.default_text + "]";
            text += left + wrap(help, 32, 96) + "\n";
        }
    }
    return text;
}

// Returns the message of the first rule broken, or an empty string when all hold. The parsers
// above check values one at a time; the rules between two options, such as fast interval below
// slow interval, can be judged only after the last option, since they may come in any order.
std::string check_params(const korvix_params& p) {
    auto fraction_ok = [](float f) { return f >= 0.0f && f <= 1.0f; };  // false for NaN
    // Added in 64 bits because this happens before the two counts are checked, when they may still
    // be large enough to overflow 32 bits.
    const int64_t samples = static_cast<int64_t>(p.fast_num_samples) + p.slow_num_samples;
    if (p.min_matches < 0) return "--min-matches must not be negative";
    if (p.fast_num_samples <= 0) return "--fast-num-samples must be at least 1";
    if (p.slow_num_samples <= 0) return "--slow-num-samples must be at least 1";
    if (p.fast_num_samples > KORVIX_MAX_NUM_SAMPLES) return "--fast-num-samples must not exceed 255";
    if (p.slow_num_samples > KORVIX_MAX_NUM_SAMPLES) return "--slow-num-samples must not exceed 255";
    if (p.min_matches > KORVIX_MAX_MIN_MATCHES) return "--min-matches must not exceed 255";
    if (p.min_matches > samples)
        return "--min-matches " + std::to_string(p.min_matches) +
               " exceeds the samples of both models (--fast-num-samples + --slow-num-samples = " +
               std::to_string(samples) + ")";
    if (!fraction_ok(p.thresh_min)) return "--thresh-min must lie in 0..1";
    if (!fraction_ok(p.thresh_range)) return "--thresh-range must lie in 0..1";
    // The library keeps it with 16 fractional bits in 32 bits.
    if (!(std::fabs(static_cast<double>(p.volatility_thresh)) * 65536.0 < 2147483647.0))
        return "--volatility-thresh must be a finite number of magnitude below 32768";
    // Together with the next test this also puts the slow interval at 2 or more, so it needs no
    // lower limit of its own.
    if (p.fast_update_interval <= 0) return "--fast-update-interval must be at least 1";
    if (p.fast_update_interval >= p.slow_update_interval)
        return "--slow-update-interval (" + std::to_string(p.slow_update_interval) +
               ") must exceed --fast-update-interval (" +
               std::to_string(p.fast_update_interval) + ")";
    return {};
}

// Index and post-processing are named in any case, the other parts only when they are on. A global
// share of 1.0 counts as off, here and in is_plain.
std::string describe_quality(const kx::quality::Options& q) {
    return "threshold index " + kx::quality::index_description(q) + ", post-processing " +
           kx::quality::post_description(q) + (q.global_share < 1.0 ? ", global-change rule" : "") +
           (q.light ? ", brightness compensation" : "") + (q.shadows ? ", shadow test" : "") +
           (q.matches > 0 ? ", " + std::to_string(q.matches) + " samples to match" : "") +
           (q.absorb > 0 ? ", absorption after " + std::to_string(q.absorb) + " frames" : "") +
           (q.ghosts ? ", ghosts learnt" : "") + (q.snap ? ", camera moves in whole pixels" : "");
}

// Looks at whether the index is constant, not at its value, so index 12 with everything else off
// is still plain.
bool is_plain(const kx::quality::Options& q) {
    return q.index == KORVIX_INDEX_CONSTANT && q.filter == KORVIX_FILTER_NONE && q.min_blob_area == 0 &&
           q.global_share >= 1.0 && !q.light && !q.shadows && q.matches == 0 && q.absorb == 0 && !q.ghosts &&
           !q.snap && !q.edge_residue && !q.exposed;
}

}  // namespace kxcli
