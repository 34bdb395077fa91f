// Option parsing of `korvix run`, without a video.
#include "run_options.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

namespace {

using kxcli::ParseStatus;
using kxcli::RunOptions;

// What one parse leaves behind. The status has no initialiser and is only meaningful once parse()
// has assigned it; options and error start out default-constructed, so a field no argument touches
// still shows its default to the test.
struct Parsed {
    ParseStatus status;
    RunOptions options;
    std::string error;
};

// Puts "run" in front of the arguments, so {"in.avi"} reaches the parser as two entries with the
// command name at index 0. The list is taken by value because it is changed here and the parser
// gets writable pointers into it.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "run");
    // Built only after the insert above, which may move the strings and leave earlier pointers
    // dangling. The pointers live as long as args, so nothing in the result may still point into
    // them after the return.
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    Parsed parsed;
    parsed.status = kxcli::parse_run_options(static_cast<int>(argv.size()), argv.data(),
                                             parsed.options, parsed.error);
    return parsed;
}

TEST(RunOptions, DefaultsAreTheLibrarys) {
    Parsed p = parse({"in.avi"});
    ASSERT_EQ(p.status, ParseStatus::ok) << p.error;
    // Compared field by field with the library's own struct, so a changed library default needs no
    // edit here, while a default typed a second time in the tool would show up.
    const korvix_params& d = korvix_default_params;
    const korvix_params& o = p.options.params;
    EXPECT_EQ(o.min_matches, d.min_matches);
    EXPECT_EQ(o.thresh_min, d.thresh_min);
    EXPECT_EQ(o.thresh_range, d.thresh_range);
    EXPECT_EQ(o.volatility_thresh, d.volatility_thresh);
    EXPECT_EQ(o.fast_update_interval, d.fast_update_interval);
    EXPECT_EQ(o.fast_num_samples, d.fast_num_samples);
    EXPECT_EQ(o.slow_update_interval, d.slow_update_interval);
    EXPECT_EQ(o.slow_num_samples, d.slow_num_samples);
    EXPECT_EQ(o.similarity_update, d.similarity_update);
    EXPECT_EQ(o.neighbor_difference, d.neighbor_difference);
    EXPECT_EQ(p.options.input, "in.avi");
    EXPECT_TRUE(p.options.threads);
    EXPECT_FALSE(p.options.learn_foreground);
    EXPECT_FALSE(p.options.stabilize);
    EXPECT_FALSE(p.options.quiet);
    EXPECT_EQ(p.options.thresh_index, 0);
    // Frames count from 1, and --start 0 is refused further down. A max_frames of 0 can only mean
    // that the option was not given, because --max-frames 0 is refused too.
    EXPECT_EQ(p.options.start, 1);
    EXPECT_EQ(p.options.max_frames, 0);
}

// One accepted command line. The arguments leave out INPUT, which the loop adds; holds looks only
// at the fields its case is about, and what labels the case in a failure.
struct Accepted {
    std::vector<std::string> args;
    std::function<bool(const RunOptions&)> holds;
    const char* what;
};

TEST(RunOptions, EveryOptionReachesItsField) {
    // Floats are compared exactly. 0.25, 1 and -0.5 have exact binary forms; 20/255 has not, so
    // the expected value is divided in double and then narrowed to float, and a parser rounding in
    // another way would miss it.
    const std::vector<Accepted> cases = {
        {{"--min-matches", "3"}, [](const RunOptions& o) { return o.params.min_matches == 3; }, "min"},
        {{"--min-matches=0"}, [](const RunOptions& o) { return o.params.min_matches == 0; }, "min="},
        {{"--thresh-min", "0.25"}, [](const RunOptions& o) { return o.params.thresh_min == 0.25f; }, "tmin"},
        {{"--thresh-min", "20/255"},
         [](const RunOptions& o) { return o.params.thresh_min == static_cast<float>(20.0 / 255.0); },
         "fraction"},
        {{"--thresh-range=1"}, [](const RunOptions& o) { return o.params.thresh_range == 1.0f; }, "range"},
        {{"--volatility-thresh", "-0.5"},
         [](const RunOptions& o) { return o.params.volatility_thresh == -0.5f; }, "vol"},
        {{"--fast-update-interval", "2", "--slow-update-interval", "5"},
         [](const RunOptions& o) {
             // Set in one case because the two are checked against each other: 2 and 5 pass, while
             // 2 and 2 are refused in the next table.
             return o.params.fast_update_interval == 2 && o.params.slow_update_interval == 5;
         },
         "intervals"},
        {{"--fast-num-samples", "3", "--slow-num-samples", "9"},
         [](const RunOptions& o) {
             // The sample counts also bound min_matches, which keeps its default here, so their
             // sum of 12 must not fall below that default.
             return o.params.fast_num_samples == 3 && o.params.slow_num_samples == 9;
         },
         "samples"},
        {{"--similarity-update", "off"},
         [](const RunOptions& o) { return o.params.similarity_update == 0; }, "sim"},
        {{"--neighbor-difference", "on"},
         [](const RunOptions& o) { return o.params.neighbor_difference == 1; }, "nd"},
        {{"--threads", "off"}, [](const RunOptions& o) { return !o.threads; }, "threads"},
        {{"--learn-foreground"}, [](const RunOptions& o) { return o.learn_foreground; }, "learn"},
        {{"--thresh-index", "255"}, [](const RunOptions& o) { return o.thresh_index == 255; }, "index"},
        {{"--thresh-index-image", "t.png"},
         [](const RunOptions& o) { return o.thresh_index_image == "t.png"; }, "index image"},
        {{"--homographies", "h.txt"}, [](const RunOptions& o) { return o.homographies == "h.txt"; }, "h"},
        {{"--stabilize"}, [](const RunOptions& o) { return o.stabilize; }, "stab"},
        {{"--masks", "out"}, [](const RunOptions& o) { return o.masks == "out"; }, "masks"},
        {{"--mask-video", "m.avi"}, [](const RunOptions& o) { return o.mask_video == "m.avi"; }, "mv"},
        {{"--overlay", "o.avi"}, [](const RunOptions& o) { return o.overlay == "o.avi"; }, "ov"},
        {{"--max-frames", "12", "--start", "7"},
         [](const RunOptions& o) { return o.max_frames == 12 && o.start == 7; }, "range"},
        {{"--quiet"}, [](const RunOptions& o) { return o.quiet; }, "quiet"},
        {{"--min-matches", "2", "--min-matches", "4"},
         [](const RunOptions& o) { return o.params.min_matches == 4; }, "last wins"},
        {{"--fast-num-samples", "255", "--slow-num-samples", "255", "--min-matches", "255"},
         [](const RunOptions& o) { return o.params.min_matches == 255; }, "at the limits"},
        {{"--masks", "out/%06d.png", "--overwrite"},
         [](const RunOptions& o) { return o.masks == "out/%06d.png" && o.overwrite; }, "pattern"},
        {{"--overlay", "o.mkv", "--fourcc", "FFV1"},
         [](const RunOptions& o) { return o.fourcc == "FFV1"; }, "fourcc"},
    };
    // Flips with each case: even rows get INPUT first, odd rows last. Adding a row in the middle
    // therefore swaps the position for all rows after it.
    bool input_first = true;
    for (const Accepted& c : cases) {
        // INPUT may stand before or after the options.
        std::vector<std::string> args = c.args;
        // With INPUT last, a flag stands directly before it, as in "--learn-foreground
        // input/in%06d.jpg", which shows that the flag does not swallow the next argument as its
        // value.
        args.insert(input_first ? args.begin() : args.end(), "input/in%06d.jpg");
        input_first = !input_first;
        Parsed p = parse(args);
        // Stops the whole test at the first refused case, since the options of a failed parse say
        // nothing; the checks below let the loop go on.
        ASSERT_EQ(p.status, ParseStatus::ok) << c.what << ": " << p.error;
        EXPECT_TRUE(c.holds(p.options)) << c.what;
        EXPECT_EQ(p.options.input, "input/in%06d.jpg") << c.what;
    }
}

// One refused command line. Unlike in Accepted, the arguments are complete, INPUT included,
// because its absence or repetition is itself a case.
struct Refused {
    std::vector<std::string> args;
    const char* named;  // the message must name this
};

TEST(RunOptions, RefusalsNameTheOption) {
    // Many rows are built so that a single rule can refuse them. With 200 + 200 samples, 256
    // matches stay under the sum of 400, so only the 255 limit applies; with 2 + 2 samples, 5
    // matches exceed the sum of 4. A slow interval of 1 can never pass, as it must exceed a fast
    // interval of at least 1.
    const std::vector<Refused> cases = {
        {{}, "INPUT"},
        {{"a.avi", "b.avi"}, "b.avi"},
        {{"a.avi", "--bogus"}, "--bogus"},
        {{"a.avi", "-x"}, "-x"},
        {{"a.avi", "--min-matches"}, "--min-matches"},
        {{"a.avi", "--min-matches="}, "--min-matches"},
        {{"a.avi", "--min-matches", "two"}, "--min-matches"},
        {{"a.avi", "--min-matches", "3x"}, "--min-matches"},
        {{"a.avi", "--min-matches", "-1"}, "--min-matches"},
        {{"a.avi", "--min-matches", "15"}, "--min-matches"},  // 7 + 7 samples
        {{"a.avi", "--min-matches", "99999999999"}, "--min-matches"},
        {{"a.avi", "--fast-num-samples", "2", "--slow-num-samples", "2", "--min-matches", "5"},
         "--min-matches"},
        {{"a.avi", "--thresh-min", "1.01"}, "--thresh-min"},
        {{"a.avi", "--thresh-min", "-0.01"}, "--thresh-min"},
        {{"a.avi", "--thresh-min", "nan"}, "--thresh-min"},
        {{"a.avi", "--thresh-min", "1/0"}, "--thresh-min"},
        {{"a.avi", "--thresh-range", "2"}, "--thresh-range"},
        {{"a.avi", "--volatility-thresh", "inf"}, "--volatility-thresh"},
        {{"a.avi", "--volatility-thresh", "40000"}, "--volatility-thresh"},
        {{"a.avi", "--fast-update-interval", "0"}, "--fast-update-interval"},
        {{"a.avi", "--fast-update-interval", "2", "--slow-update-interval", "2"},
         "--slow-update-interval"},
        {{"a.avi", "--slow-update-interval", "1"}, "--slow-update-interval"},
        {{"a.avi", "--fast-num-samples", "0"}, "--fast-num-samples"},
        {{"a.avi", "--slow-num-samples", "0"}, "--slow-num-samples"},
        // The library's 8-bit limits, shown as the options' ranges.
        {{"a.avi", "--fast-num-samples", "256"}, "--fast-num-samples: 256 is out of range (1..255)"},
        {{"a.avi", "--slow-num-samples", "100000"}, "--slow-num-samples: 100000 is out of range (1..255)"},
        {{"a.avi", "--fast-num-samples", "200", "--slow-num-samples", "200", "--min-matches", "256"},
         "--min-matches: 256 is out of range (0..255)"},
        {{"a.avi", "--fast-num-samples", "2", "--slow-num-samples", "4", "--overwrite"}, "--overwrite needs --masks"},
        {{"a.avi", "--fourcc", "MJPG"}, "--fourcc needs --overlay or --mask-video"},
        {{"a.avi", "--overlay", "o.avi", "--fourcc", "MJPEG"}, "--fourcc: 'MJPEG' is not four characters"},
        {{"a.avi", "--masks", "m/%d%d.png"}, "--masks: 'm/%d%d.png'"},
        {{"a.avi", "--similarity-update", "yes"}, "--similarity-update"},
        {{"a.avi", "--neighbor-difference", "1"}, "--neighbor-difference"},
        {{"a.avi", "--threads", "maybe"}, "--threads"},
        {{"a.avi", "--thresh-index", "256"}, "--thresh-index"},
        {{"a.avi", "--thresh-index", "1", "--thresh-index-image", "t.png"}, "--thresh-index-image"},
        {{"a.avi", "--stabilize", "--homographies", "h.txt"}, "--stabilize"},
        {{"a.avi", "--start", "0"}, "--start"},
        {{"a.avi", "--max-frames", "0"}, "--max-frames"},
        {{"a.avi", "--quiet=yes"}, "--quiet"},
        {{"in%s.png"}, "in%s.png"},
        {{"in%d_%d.png"}, "in%d_%d.png"},
    };
    for (const Refused& c : cases) {
        Parsed p = parse(c.args);
        std::string joined;
        for (const std::string& a : c.args) joined += a + " ";
        EXPECT_EQ(p.status, ParseStatus::error) << joined;
        // A substring search, so a row may give just the option's name or pin the wording of the
        // message, such as its range.
        EXPECT_NE(p.error.find(c.named), std::string::npos) << joined << "-> " << p.error;
        // Even a newline at the end of the message fails this.
        EXPECT_EQ(p.error.find('\n'), std::string::npos) << "one line: " << p.error;
    }
}

TEST(RunOptions, HelpWinsAndListsEveryOptionWithTheLibrarysDefaults) {
    // Help needs no INPUT, although an empty command line is an error.
    EXPECT_EQ(parse({"--help"}).status, ParseStatus::help);
    // The unknown option after -h would be an error by itself; help has to win over it.
    EXPECT_EQ(parse({"a.avi", "-h", "--bogus"}).status, ParseStatus::help);

    std::string usage = kxcli::run_usage();
    for (const char* name :
         {"--min-matches", "--thresh-min", "--thresh-range", "--volatility-thresh",
          "--fast-update-interval", "--fast-num-samples", "--slow-update-interval",
          "--slow-num-samples", "--similarity-update", "--neighbor-difference", "--threads",
          "--thresh-index", "--thresh-index-image", "--homographies", "--masks", "--mask-video",
          "--overlay", "--max-frames", "--start", "--quiet", "--stabilize", "--learn-foreground"})
        EXPECT_NE(usage.find(name), std::string::npos) << name;
    const korvix_params& d = korvix_default_params;
    // Cuts one option's entry out of the usage text. The two spaces before and the one after the
    // name keep "--thresh-index" from matching "--thresh-index-image".
    auto line_of = [&](const std::string& name) {
        size_t at = usage.find("  " + name + " ");
        // The entry ends where the next line starts with two spaces and a dash. For the last entry
        // end is npos, and substr then clamps the oversized length to the end of the text. If the
        // name is missing, at + 1 wraps to 0, but the return tests at first.
        size_t end = usage.find("\n  -", at + 1);  // help may wrap onto further lines
        return at == std::string::npos ? std::string() : usage.substr(at, end - at);
    };
    EXPECT_NE(line_of("--min-matches").find("[" + std::to_string(d.min_matches) + "]"),
              std::string::npos);
    EXPECT_NE(line_of("--slow-num-samples").find("[" + std::to_string(d.slow_num_samples) + "]"),
              std::string::npos);
    // The default is shown in 255ths. Rounding matters because a float holding 20/255 may give
    // slightly less than 20 when multiplied back, and truncation would then print 19.
    EXPECT_NE(line_of("--thresh-min")
                  .find("(" + std::to_string(std::lround(d.thresh_min * 255)) + "/255)"),
              std::string::npos);
    EXPECT_NE(line_of("--similarity-update").find(d.similarity_update ? "[on]" : "[off]"),
              std::string::npos);
}

TEST(RunOptions, CheckParamsAgreesWithTheLibrary) {
    // Every parameter set either passes both the check and korvix_create, or neither.
    std::vector<korvix_params> sets;
    // Each set below starts from a copy of these defaults, so a disagreement points to the few
    // fields that were changed.
    korvix_params d = korvix_default_params;
    sets.push_back(d);
    // Values on both sides of each limit: -1 and 0 at the bottom, 14 and 15 around the default 7 +
    // 7 samples.
    for (int32_t m : {-1, 0, 14, 15}) {
        korvix_params p = d;
        p.min_matches = m;
        sets.push_back(p);
    }
    // NaN is included because it compares false with everything, so a check written as "below 0 or
    // above 1" would let it through.
    for (float f : {-0.01f, 0.0f, 1.0f, 1.01f, std::nanf("")}) {
        korvix_params p = d;
        p.thresh_min = f;
        sets.push_back(p);
        p = d;
        p.thresh_range = f;
        sets.push_back(p);
    }
    // The element type is deduced from the first pair, which is why only that one is spelled out.
    for (auto [fast, slow] : {std::pair{1, 2}, {2, 2}, {0, 2}, {3, 4}, {1, 1}}) {
        korvix_params p = d;
        p.fast_update_interval = fast;
        p.slow_update_interval = slow;
        sets.push_back(p);
    }
    for (auto [fast, slow] : {std::pair{0, 7}, {7, 0}, {1, 1}}) {
        korvix_params p = d;
        p.fast_num_samples = fast;
        p.slow_num_samples = slow;
        // Lowered so that the sums 7, 7 and 2 all cover it; a refusal can then only come from a
        // sample count of 0.
        p.min_matches = 1;
        sets.push_back(p);
    }
    // The reporter is a global, so it is put back after the loop. The loop uses only EXPECT
    // checks: a failing ASSERT would return early and leave it null for later tests.
    logger_reporter_fn previous = logger_reporter;
    logger_reporter = nullptr;  // the refusals are expected
    for (const korvix_params& p : sets) {
        korvix* k = korvix_create(8, 8, 0, &p);
        std::string why = kxcli::check_params(p);
        // An empty text from check_params means accepted and must go with a non-null handle; the
        // test fails in either direction, whichever side is stricter.
        EXPECT_EQ(k != nullptr, why.empty())
            << "min_matches " << p.min_matches << " thresh " << p.thresh_min << "/"
            << p.thresh_range << " intervals " << p.fast_update_interval << "/"
            << p.slow_update_interval << " samples " << p.fast_num_samples << "/"
            << p.slow_num_samples << ": " << why;
        // Also reached with a null k, for each set the library refused.
        korvix_delete(k);
    }
    logger_reporter = previous;
}

}  // namespace
