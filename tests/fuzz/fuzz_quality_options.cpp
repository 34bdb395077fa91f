// libFuzzer harness of the quality options' text form. The input chooses a
// starting record (a preset, or fields of any value, in range or not), a
// text and the size of the error buffer. A text is either refused, with the
// record untouched and a terminated message within the buffer, or applied,
// and then a record that started in range stays in range and its formatted
// text reads back to the same record.
#include <korvix/korvix.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"

namespace {

using kxfuzz::quiet_reporter;

bool same(const korvix_quality_options& a, const korvix_quality_options& b) {
    const bool shares = a.global_share == b.global_share || (a.global_share > 1.0 && b.global_share > 1.0);
    return a.index == b.index && a.index_constant == b.index_constant && a.index_floor == b.index_floor &&
           a.index_gain == b.index_gain && a.index_rise == b.index_rise && a.index_decay == b.index_decay &&
           a.filter == b.filter && a.min_blob_area == b.min_blob_area && shares &&
           a.global_frames == b.global_frames && a.warmup_frames == b.warmup_frames && a.light == b.light &&
           a.shadows == b.shadows;
}

korvix_quality_options pick_record(FuzzedDataProvider& in) {
    switch (in.ConsumeIntegralInRange(0, 3)) {
        case 0: return korvix_quality_raw_options;
        case 1: return korvix_quality_default_options;
        default: break;
    }
    korvix_quality_options o = korvix_quality_raw_options;
    int32_t* ints[] = {&o.index, &o.index_constant, &o.index_floor, &o.index_gain, &o.index_rise,
                       &o.index_decay, &o.filter, &o.min_blob_area, &o.global_frames, &o.warmup_frames};
    for (int32_t* field : ints)
        if (in.ConsumeBool()) *field = in.ConsumeIntegralInRange<int32_t>(-3, 5000);
    if (in.ConsumeBool()) o.global_share = in.ConsumeFloatingPoint<double>();
    if (in.ConsumeBool()) o.light = in.ConsumeIntegral<uint8_t>();
    if (in.ConsumeBool()) o.shadows = in.ConsumeIntegral<uint8_t>();
    return o;
}

std::string format(const korvix_quality_options& o) {
    const size_t n = korvix_quality_format(&o, nullptr, 0);
    std::string text(n + 1, '\0');
    FUZZ_CHECK(korvix_quality_format(&o, &text[0], text.size()) == n);
    FUZZ_CHECK(text[n] == '\0' && std::strlen(text.c_str()) == n);
    text.resize(n);
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    logger_reporter = quiet_reporter;
    FuzzedDataProvider in(data, size);
    korvix_quality_options o = pick_record(in);
    const korvix_quality_options before = o;
    const bool in_range = korvix_quality_check(&before, nullptr, 0) == 0;
    const size_t error_size = in.ConsumeIntegralInRange<size_t>(0, 300);
    const std::string text = in.ConsumeRemainingBytesAsString();
    // The buffer is larger than error_size, the rest guarded.
    std::vector<char> error(error_size + 16, '\x7e');
    const int32_t result = korvix_quality_parse(&o, text.c_str(), error_size ? error.data() : nullptr, error_size);
    FUZZ_CHECK(result == 0 || result == -1);
    for (size_t i = error_size; i < error.size(); ++i) FUZZ_CHECK(error[i] == '\x7e');
    if (error_size) FUZZ_CHECK(std::memchr(error.data(), '\0', error_size) != nullptr);
    if (result != 0) {
        FUZZ_CHECK(same(o, before));
        if (error_size > 1) FUZZ_CHECK(error[0] != '\0');
        return 0;
    }
    if (error_size) FUZZ_CHECK(error[0] == '\0');
    // A record out of range may stay so where the text left it alone.
    if (!in_range) return 0;
    FUZZ_CHECK(korvix_quality_check(&o, nullptr, 0) == 0);
    const std::string formatted = format(o);
    korvix_quality_options back = pick_record(in);
    FUZZ_CHECK(korvix_quality_parse(&back, formatted.c_str(), nullptr, 0) == 0);
    FUZZ_CHECK(same(back, o));
    FUZZ_CHECK(format(back) == formatted);
    return 0;
}
