// The text form of the quality options: presets and keys applied in order,
// refusals that name the key and its range and leave the record as it was,
// the formatted text reading back to the same record, the range check of a
// record filled by hand, and the help naming every key.
#include <korvix/korvix.h>

#include "test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// Renders a record as text in two calls: the first, without a buffer, only asks for the length,
// which leaves the terminator out; the second fills the string. An empty result would make the
// comparisons below fail rather than crash, as &text[0] is valid for an empty string too.
std::string format(const korvix_quality_options& o) {
    const size_t n = korvix_quality_format(&o, nullptr, 0);
    std::string text(n, '\0');
    // The capacity is n + 1 because the terminator needs a place: it lands on text[n], where the
    // string keeps its own. With a capacity of n the last character would be cut off.
    EXPECT_EQ(korvix_quality_format(&o, &text[0], n + 1), n);
    return text;
}

// Compares field by field and not with memcmp, which would also compare any padding bytes. The
// doubles must be equal to the last bit of their value, so a record holding NaN would not even
// equal itself. A field added to the record has to be added here as well, or the tests for
// unchanged and reread records will not notice it.
bool same(const korvix_quality_options& a, const korvix_quality_options& b) {
    return a.index == b.index && a.index_constant == b.index_constant && a.index_floor == b.index_floor &&
           a.index_gain == b.index_gain && a.index_rise == b.index_rise && a.index_decay == b.index_decay &&
           a.filter == b.filter && a.min_blob_area == b.min_blob_area && a.global_share == b.global_share &&
           a.global_frames == b.global_frames && a.warmup_frames == b.warmup_frames && a.light == b.light &&
           a.shadows == b.shadows && a.noise == b.noise && a.edges == b.edges && a.matches == b.matches &&
           a.absorb == b.absorb && a.ghosts == b.ghosts && a.snap == b.snap &&
           a.edge_residue == b.edge_residue && a.exposed == b.exposed && a.shadow_area == b.shadow_area &&
           a.shadow_groups == b.shadow_groups && a.light_tiles == b.light_tiles &&
           a.shadow_side == b.shadow_side && a.heal == b.heal;
}

// The complete formatted text of the raw preset. The comparisons are of whole strings, so the
// order of the keys and the spelling of the numbers are fixed here too. The help test also takes
// each key's raw value from it.
const char* const kRawText =
    "index=constant,constant=0,floor=0,gain=200,rise=2,decay=3,post=none,blobs=0,global=off,"
    "global-frames=14,warmup=0,light=off,shadows=off,noise=2.5,edges=0,matches=0,absorb=0,ghosts=off,snap=off,"
    "edge-residue=off,exposed=off,shadow-area=0,shadow-groups=off,light-tiles=0,shadow-side=off,heal=0";
// The same keys in the same order for the default preset. The help test walks this string item by
// item, so a key left out here would not be looked up in the help either.
const char* const kDefaultsText =
    "index=noise,constant=0,floor=5,gain=200,rise=2,decay=3,post=clean5,blobs=0,global=0.5,"
    "global-frames=14,warmup=20,light=on,shadows=on,noise=2.5,edges=0.75,matches=2,absorb=250,ghosts=on,snap=on,"
    "edge-residue=on,exposed=on,shadow-area=32,shadow-groups=off,light-tiles=0,shadow-side=off,heal=0";

TEST(QualityOptionsText, PresetsAndKeysApplyInOrder) {
    EXPECT_EQ(format(korvix_quality_raw_options), kRawText);
    EXPECT_EQ(format(korvix_quality_default_options), kDefaultsText);
    // The long case that spells out the defaults lists just the keys whose values differ between
    // the presets; gain, rise, decay, global-frames and noise, for instance, are equal in both.
    // The case " index = constant:17 " shows that blanks around keys and values are skipped and
    // that one item can set two fields, the kind of index and its constant.
    const struct {
        const char* text;
        const char* expected;  // the record parsed over the raw options, formatted
    } cases[] = {
        {"", kRawText},
        {"  ", kRawText},
        {"defaults", kDefaultsText},
        {"index=noise,floor=5,post=clean5,light=on,shadows=on,global=0.5,warmup=20,edges=0.75,matches=2,"
         "absorb=250,ghosts=on,snap=on,edge-residue=on,exposed=on,shadow-area=32",
         kDefaultsText},
        {"defaults,raw", kRawText},
        {"post=fill3,defaults", kDefaultsText},
        {" index = constant:17 , post=median5 ",
         "index=constant,constant=17,floor=0,gain=200,rise=2,decay=3,post=median5,blobs=0,global=off,"
         "global-frames=14,warmup=0,light=off,shadows=off,noise=2.5,edges=0,matches=0,absorb=0,ghosts=off,snap=off,"
         "edge-residue=off,exposed=off,shadow-area=0,shadow-groups=off,light-tiles=0,shadow-side=off,heal=0"},
        {"defaults,index=constant,global=off,light=off,absorb=0",
         "index=constant,constant=0,floor=5,gain=200,rise=2,decay=3,post=clean5,blobs=0,global=off,"
         "global-frames=14,warmup=20,light=off,shadows=on,noise=2.5,edges=0.75,matches=2,absorb=0,ghosts=on,snap=on,"
         "edge-residue=on,exposed=on,shadow-area=32,shadow-groups=off,light-tiles=0,shadow-side=off,heal=0"},
        {"floor=255,gain=4096,rise=15,decay=1,blobs=1073741824,global=1,global-frames=1000,warmup=100000,"
         "noise=16,edges=8,matches=255,absorb=65535,ghosts=on,snap=on",
         "index=constant,constant=0,floor=255,gain=4096,rise=15,decay=1,post=none,blobs=1073741824,global=1,"
         "global-frames=1000,warmup=100000,light=off,shadows=off,noise=16,edges=8,matches=255,absorb=65535,"
         "ghosts=on,snap=on,edge-residue=off,exposed=off,shadow-area=0,shadow-groups=off,light-tiles=0,shadow-side=off,heal=0"},
        {"global=0.3,global=0.25,constant=+7,noise=0,edges=0.125",
         "index=constant,constant=7,floor=0,gain=200,rise=2,decay=3,post=none,blobs=0,global=0.25,"
         "global-frames=14,warmup=0,light=off,shadows=off,noise=0,edges=0.125,matches=0,absorb=0,ghosts=off,"
         "snap=off,edge-residue=off,exposed=off,shadow-area=0,shadow-groups=off,light-tiles=0,shadow-side=off,heal=0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        korvix_quality_options o = korvix_quality_raw_options;
        // Filled beforehand, so that the empty string expected below proves that a successful
        // parse clears the buffer rather than leaving it alone.
        char error[256] = "untouched";
        ASSERT_EQ(korvix_quality_parse(&o, c.text, error, sizeof error), 0) << error;
        EXPECT_STREQ(error, "");
        EXPECT_EQ(format(o), c.expected);
    }
}

// Items are split at commas before they are read, so "noise=2,5" is a valid noise=2 followed by an
// item "5" that has no value, and the message names the "5". An empty text is accepted as a whole,
// but an empty item between or after commas is refused.
TEST(QualityOptionsText, RefusalsNameTheKeyAndItsRangeAndChangeNothing) {
    const struct {
        const char* text;
        std::vector<const char*> named;  // every one appears in the message
    } cases[] = {
        {"index=sometimes", {"index", "constant|adaptive|noise[:N]"}},
        {"index=constant:256", {"index", "0..255"}},
        {"index=constant:", {"index"}},
        {"index=adaptive:3", {"index"}},
        {"constant=-1", {"constant", "0..255"}},
        {"floor=256", {"floor", "0..255"}},
        {"gain=4097", {"gain", "0..4096"}},
        {"rise=0", {"rise", "1..15"}},
        {"decay=16", {"decay", "1..15"}},
        {"post=median4", {"post", "none|median3|median5|fill3|fill5|clean3|clean5"}},
        {"blobs=-3", {"blobs", "0..1073741824"}},
        {"blobs=x", {"blobs"}},
        {"blobs=99999999999999999999", {"blobs"}},
        {"blobs=", {"blobs"}},
        {"global=0", {"global", "(0, 1] or off"}},
        {"global=1.5", {"global"}},
        {"global=nan", {"global"}},
        {"global=0.5x", {"global"}},
        {"global-frames=0", {"global-frames", "1..1000"}},
        {"warmup=100001", {"warmup", "0..100000"}},
        {"light=yes", {"light", "on|off"}},
        {"shadows=1", {"shadows", "on|off"}},
        {"noise=-0.5", {"noise", "0..16"}},
        {"noise=16.5", {"noise", "0..16"}},
        {"noise=nan", {"noise"}},
        {"noise=2,5", {"5"}},
        {"edges=9", {"edges", "0..8"}},
        {"edges=x", {"edges"}},
        {"matches=256", {"matches", "0..255"}},
        {"absorb=-1", {"absorb", "0..65535"}},
        {"absorb=65536", {"absorb"}},
        {"ghosts=maybe", {"ghosts", "on|off"}},
        {"snap=2", {"snap", "on|off"}},
        {"edge-residue=yes", {"edge-residue", "on|off"}},
        {"heal=64", {"heal", "0..63"}},
        {"heal=-1", {"heal", "0..63"}},
        {"colour=red", {"colour", "index", "shadows", "raw", "defaults"}},
        {"=5", {"=5"}},
        {"post=fill3,,blobs=2", {"empty item"}},
        {"post=fill3,", {"empty item"}},
        {"clean5", {"clean5", "raw", "defaults"}},
        {"defaults,blobs:20", {"blobs:20"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        korvix_quality_options o = korvix_quality_default_options;
        // With 42 here the record equals neither preset. In "defaults,blobs:20" the first item is
        // valid and would set the constant back to 0; if the parser wrote into the caller's record
        // as it went, the comparison with the copy would show it.
        o.index_constant = 42;
        const korvix_quality_options before = o;
        char error[512] = "";
        EXPECT_EQ(korvix_quality_parse(&o, c.text, error, sizeof error), -1);
        EXPECT_TRUE(same(o, before));
        for (const char* word : c.named) EXPECT_NE(std::strstr(error, word), nullptr) << error;
        // Without a buffer, or a tiny one, the refusal stays the same.
        EXPECT_EQ(korvix_quality_parse(&o, c.text, nullptr, 0), -1);
        char tiny[4] = "xyz";
        EXPECT_EQ(korvix_quality_parse(&o, c.text, tiny, sizeof tiny), -1);
        // Four bytes hold three characters of the message and the terminator.
        EXPECT_EQ(std::strlen(tiny), 3u);
        EXPECT_TRUE(same(o, before));
    }
    // NULL arguments are the caller's mistake: refused and reported.
    kxtest::ReportRecorder reports;
    korvix_quality_options o = korvix_quality_raw_options;
    EXPECT_EQ(korvix_quality_parse(nullptr, "raw", nullptr, 0), -1);
    EXPECT_EQ(korvix_quality_parse(&o, nullptr, nullptr, 0), -1);
    // The return value is a length, so a refusal is 0 here and not -1 as in the other calls.
    EXPECT_EQ(korvix_quality_format(nullptr, nullptr, 0), 0u);
    EXPECT_EQ(korvix_quality_check(nullptr, nullptr, 0), -1);
    // The recorder is created after the loop, so the count covers just the four calls above, one
    // report for each.
    EXPECT_EQ(reports.count(), 4u);
}

// Draws valid records at random, formats them and parses the text. The seed is fixed, so a failing
// trial comes up again on the next run with the same standard library.
TEST(QualityOptionsText, FormattedTextReadsBackToTheSameRecord) {
    std::mt19937 rng(3);
    // Both ends are included, so the limits of each range can be drawn as well.
    auto pick = [&rng](int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng); };
    for (int trial = 0; trial < 500; ++trial) {
        // Nothing is initialised here: every field that same() compares must be assigned below
        // before the record is checked.
        korvix_quality_options o;
        o.index = pick(0, 2);
        o.index_constant = pick(0, 255);
        o.index_floor = pick(0, 255);
        o.index_gain = pick(0, 4096);
        o.index_rise = pick(1, 15);
        o.index_decay = pick(1, 15);
        o.filter = pick(0, 6);
        o.min_blob_area = pick(0, 1 << 30);
        // Shares of every kind: round, long fractions, tiny, 1, off.
        const double shares[] = {0.5, 1.0, 2.0, std::ldexp(1.0, -40), 1.0 / 3.0,
                                 std::uniform_real_distribution<double>(1e-9, 1.0)(rng)};
        // Zero is not among the shares because the range is open there. 1/3 and the random share
        // read back equal only if the text carries enough digits, up to 17 significant ones for a
        // double; 2 to the power of -40 is far too small for a fixed handful of decimals.
        o.global_share = shares[pick(0, 5)];
        o.global_frames = pick(1, 1000);
        o.warmup_frames = pick(0, 100000);
        o.light = static_cast<uint8_t>(pick(0, 1));
        o.shadows = static_cast<uint8_t>(pick(0, 1));
        // Numbers of every kind: round, quarters, long fractions, the ends.
        const double numbers[] = {0.0, 2.5, 0.75, 1.0 / 3.0, std::uniform_real_distribution<double>(0.0, 8.0)(rng)};
        // The numbers run from 0 to 8, the range of edges; doubled, they cover the 0 to 16 of
        // noise.
        o.noise = numbers[pick(0, 4)] * 2;
        o.edges = numbers[pick(0, 4)];
        o.matches = pick(0, 255);
        o.absorb = pick(0, 65535);
        o.ghosts = static_cast<uint8_t>(pick(0, 1));
        o.snap = static_cast<uint8_t>(pick(0, 1));
        o.edge_residue = static_cast<uint8_t>(pick(0, 1));
        o.exposed = static_cast<uint8_t>(pick(0, 1));
        o.shadow_area = pick(0, 1 << 30);
        o.shadow_groups = static_cast<uint8_t>(pick(0, 1));
        o.shadow_side = static_cast<uint8_t>(pick(0, 1));
        o.light_tiles = pick(0, 1024);
        o.heal = pick(0, 63);
        // Makes sure that the record drawn is a valid one, so that a failure further down points
        // to the text and not to the ranges used above.
        ASSERT_EQ(korvix_quality_check(&o, nullptr, 0), 0);
        const std::string text = format(o);
        // Parsing starts from the defaults and not from a copy of o: a key missing from the text
        // would leave the default value in place, and the comparison would show it unless the draw
        // happened to match.
        korvix_quality_options back = korvix_quality_default_options;
        char error[256];
        ASSERT_EQ(korvix_quality_parse(&back, text.c_str(), error, sizeof error), 0) << text << ": " << error;
        // The text keeps only "off" for such a share, and that reads back as 2.0, so the original
        // is brought to the same value before comparing.
        if (o.global_share > 1.0) o.global_share = 2.0;  // every share above 1 is off
        EXPECT_TRUE(same(o, back)) << text;
    }
    // A short buffer receives what fits, terminated; the length is the whole.
    char shortened[10];
    // Ten bytes take nine characters, "index=con", and the terminator, while the return value
    // still tells the caller how much room the whole text needs.
    EXPECT_EQ(korvix_quality_format(&korvix_quality_raw_options, shortened, sizeof shortened),
              std::strlen(kRawText));
    EXPECT_EQ(std::string(shortened), std::string(kRawText).substr(0, 9));
}

// Each case spoils one field of a valid record, so the first field outside its range is known. The
// message uses the key of the text form and not the field's name: min_blob_area is reported as
// blobs, filter as post.
TEST(QualityOptionsText, CheckNamesTheFirstFieldOutsideItsRange) {
    // NaN has cases of its own because it compares false with both ends of a range: a check
    // written as "below the low end or above the high end" would let it pass.
    const struct {
        const char* key;
        void (*spoil)(korvix_quality_options&);
    } cases[] = {
        {"index", [](korvix_quality_options& o) { o.index = 3; }},
        {"constant", [](korvix_quality_options& o) { o.index_constant = 256; }},
        {"floor", [](korvix_quality_options& o) { o.index_floor = -1; }},
        {"gain", [](korvix_quality_options& o) { o.index_gain = 5000; }},
        {"rise", [](korvix_quality_options& o) { o.index_rise = 0; }},
        {"decay", [](korvix_quality_options& o) { o.index_decay = 16; }},
        {"post", [](korvix_quality_options& o) { o.filter = 7; }},
        {"blobs", [](korvix_quality_options& o) { o.min_blob_area = -1; }},
        {"global", [](korvix_quality_options& o) { o.global_share = 0.0; }},
        {"global", [](korvix_quality_options& o) { o.global_share = std::numeric_limits<double>::quiet_NaN(); }},
        {"global-frames", [](korvix_quality_options& o) { o.global_frames = 0; }},
        {"warmup", [](korvix_quality_options& o) { o.warmup_frames = -5; }},
        {"light", [](korvix_quality_options& o) { o.light = 2; }},
        {"shadows", [](korvix_quality_options& o) { o.shadows = 255; }},
        {"noise", [](korvix_quality_options& o) { o.noise = std::numeric_limits<double>::quiet_NaN(); }},
        {"noise", [](korvix_quality_options& o) { o.noise = 17; }},
        {"edges", [](korvix_quality_options& o) { o.edges = -0.5; }},
        {"matches", [](korvix_quality_options& o) { o.matches = -1; }},
        {"absorb", [](korvix_quality_options& o) { o.absorb = 65536; }},
        {"ghosts", [](korvix_quality_options& o) { o.ghosts = 2; }},
        {"snap", [](korvix_quality_options& o) { o.snap = 3; }},
        {"edge-residue", [](korvix_quality_options& o) { o.edge_residue = 2; }},
        {"exposed", [](korvix_quality_options& o) { o.exposed = 9; }},
        {"shadow-area", [](korvix_quality_options& o) { o.shadow_area = -1; }},
        {"shadow-groups", [](korvix_quality_options& o) { o.shadow_groups = 2; }},
        {"shadow-side", [](korvix_quality_options& o) { o.shadow_side = 2; }},
        {"light-tiles", [](korvix_quality_options& o) { o.light_tiles = 1025; }},
    };
    kxtest::ReportRecorder reports;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        korvix_quality_options o = korvix_quality_default_options;
        c.spoil(o);
        char error[256] = "";
        EXPECT_EQ(korvix_quality_check(&o, error, sizeof error), -1);
        // rfind with position 0 can match only at the very start, so this asks whether the message
        // begins with the key and a colon.
        EXPECT_EQ(std::string(error).rfind(std::string(c.key) + ":", 0), 0u) << error;
        // The handle refuses them, with a report that names the field too.
        reports.clear();
        // The size is a plain valid one, which leaves the options as the reason for the refusal.
        // The reports were cleared just before, so the one counted next comes from this call.
        EXPECT_EQ(korvix_quality_create(8, 8, 0, nullptr, &o), nullptr);
        ASSERT_EQ(reports.count(), 1u);
        // The report has to contain the whole message that the check gave, not just the key.
        EXPECT_NE(reports.messages()[0].find(error), std::string::npos) << reports.messages()[0];
    }
    char error[64] = "untouched";
    EXPECT_EQ(korvix_quality_check(&korvix_quality_default_options, error, sizeof error), 0);
    EXPECT_STREQ(error, "");
    // Every share above 1 means never; infinity too.
    korvix_quality_options never = korvix_quality_raw_options;
    never.global_share = std::numeric_limits<double>::infinity();
    EXPECT_EQ(korvix_quality_check(&never, nullptr, 0), 0);
}

TEST(QualityOptionsText, HelpDescribesEveryKeyWithBothPresets) {
    const size_t n = korvix_quality_help(nullptr, 0);
    std::string help(n, '\0');
    ASSERT_EQ(korvix_quality_help(&help[0], n + 1), n);
    // Every key of the formatted text starts a line of the help, with its
    // values in the defaults and the raw options.
    const std::string defaults = kDefaultsText, raw = kRawText;
    size_t start = 0;
    // The values contain no commas, so each comma ends an item. The last item has none after it:
    // its end is the size of the string, start then becomes one more than that, and the loop
    // stops.
    while (start < defaults.size()) {
        const size_t comma = defaults.find(',', start), end = comma == std::string::npos ? defaults.size() : comma;
        const std::string item = defaults.substr(start, end - start);
        const std::string key = item.substr(0, item.find('='));
        SCOPED_TRACE(key);
        // The newline ties the key to the start of a line and the "=" to its full length, so
        // "global" does not find "global-frames". The first line of the help has no newline before
        // it, hence the second test below.
        const size_t line = help.find("\n" + key + "=");
        ASSERT_TRUE(line != std::string::npos || help.rfind(key + "=", 0) == 0);
        const size_t from = line == std::string::npos ? 0 : line + 1;
        // On a last line without a newline, find gives npos and the length becomes huge; substr
        // cuts it at the end of the string.
        const std::string text = help.substr(from, help.find('\n', from) - from);
        EXPECT_NE(text.find("[defaults " + item.substr(key.size() + 1)), std::string::npos) << text;
        // A plain search is enough because no key is the tail of another; a new key named "frames"
        // would be found inside "global-frames=".
        const size_t at = raw.find(key + "=");
        // For "gain=200," the comma is 8 characters after the start of the key; less 4 for the key
        // and 1 for the "=" that leaves 3, the "200". For heal, the last key, there is no comma
        // and substr again stops at the end.
        const std::string raw_value = raw.substr(at + key.size() + 1, raw.find(',', at) - at - key.size() - 1);
        EXPECT_NE(text.find("raw " + raw_value + "]"), std::string::npos) << text;
        start = end + 1;
    }
}

}  // namespace
