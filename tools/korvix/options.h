// The command-line options of korvix run, eval and bench: one table of the
// subtractor's settings that all three share, and the parser and help
// formatter that every sub-command uses for its own options too.
#pragma once

#include <korvix/korvix.h>
#include <korvix/quality.hpp>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace kxcli {

// How korvix is set up: the library's parameters, its workers and the
// program's threshold index and mask post-processing.
struct KorvixSettings {
    korvix_params params = korvix_default_params;
    bool threads = true;       // workers share frames in bands where that pays
    int32_t thresh_index = 0;  // constant threshold index, 0..255
    kx::quality::Options quality = kx::quality::Options::tools_default();
};

// One option: "--name VALUE", "--name=VALUE" or, without a metavar, a flag.
struct Option {
    std::string name;
    const char* metavar;  // nullptr: a flag without value
    std::string help;
    // Applies the value (empty for a flag); false with the reason.
    std::function<bool(const std::string& value, std::string& why)> apply;
    std::string default_text;  // shown as [default_text] when not empty
    std::string alias = {};    // a second name that is accepted but not listed
};

struct OptionGroup {
    std::string heading;
    std::vector<Option> options;
};

// The library's parameters (--min-matches ... --neighbor-difference), bound
// to `settings`; the defaults shown are its current values.
OptionGroup parameter_options(KorvixSettings& settings);

// --quality and its short forms --thresh-index, --index, --post,
// --global-change, --warmup, --light, --shadows and --raw, applied in the
// order given over settings.quality.
OptionGroup quality_options(KorvixSettings& settings);

// Every key of --quality with its values and meaning, for the help texts.
std::string quality_keys_help();

// --threads on|off: whether the subtractor's workers may share frames.
Option threads_option(KorvixSettings& settings);

enum class ParseStatus { ok, help, error };

// Parses argv[1..] (argv[0] is the sub-command's name) against `groups`.
// Arguments that are not options go to `positional`, which may refuse them.
// `given` (may be NULL) receives the names of the options that were given.
// On error, `error` is one line naming the offending argument.
ParseStatus parse_options(int argc, char** argv, const std::vector<OptionGroup>& groups,
                          const std::string& command,
                          const std::function<bool(const std::string&, std::string&)>& positional,
                          std::set<std::string>* given, std::string& error);

// A positional handler for commands of one INPUT: the first goes into
// `input` (and sets `taken`), a second is refused.
std::function<bool(const std::string&, std::string&)> single_input(std::string& input,
                                                                   bool& taken);

// What a sub-command does with a parse that did not end in ok: prints the
// help to stdout (returns 0) or "korvix COMMAND: ERROR" to stderr (returns 2).
// Returns -1 when the parse succeeded and the command goes on.
int finish_parse(ParseStatus status, const std::string& command,
                 const std::function<std::string()>& usage, const std::string& error);

// The groups as help text: a heading per group, one entry per option with
// its help wrapped beside it.
std::string format_options(const std::vector<OptionGroup>& groups);

// Checks the rules korvix_create applies to its parameters, naming the
// options. Empty when the parameters are accepted.
std::string check_params(const korvix_params& params);

// Strict value parsers: the whole text, finite, within range.
bool parse_integer(const std::string& text, int64_t min, int64_t max, int64_t& out,
                   std::string& why);
bool parse_float(const std::string& text, float& out, std::string& why);  // also "10/255"
bool parse_on_off(const std::string& text, bool& out, std::string& why);

// "threshold index I, post-processing P[, global-change rule]" of `quality`,
// and whether it is the library's plain behaviour (nothing added).
std::string describe_quality(const kx::quality::Options& quality);
bool is_plain(const kx::quality::Options& quality);

}  // namespace kxcli
