/* quality.hpp: the quality stage for C++ (kx::quality::Options and
 * kx::Subtractor live in korvix.hpp, over korvix/quality.h), and the older
 * text forms of the korvix program's --index and --post options, which the
 * program and the Python module's index= and post= keywords still take. */
#ifndef KORVIX_QUALITY_HPP
#define KORVIX_QUALITY_HPP

#include <korvix/korvix.hpp>

#include <string>

namespace kx {
namespace quality {

/** The value of one key in the options' text, e.g. value_of(o, "post") == "clean5". */
inline std::string value_of(const Options& o, const std::string& key) {
    const std::string text = "," + o.text() + ",";
    const size_t at = text.find("," + key + "=");
    if (at == std::string::npos) return "";
    const size_t from = at + key.size() + 2;
    return text.substr(from, text.find(',', from) - from);
}

/** --index V as the text form: "adaptive", "constant" (index 0) or "constant:N". */
inline std::string index_text(const std::string& value) {
    return value == "constant" ? "index=constant:0" : "index=" + value;
}

/** --post V as the text form: V is "FILTER[,blobs:AREA]" or "blobs:AREA"
 *  (AREA >= 1) and sets both the filter and the blob removal, e.g.
 *  "clean5" -> "post=clean5,blobs=0", "blobs:7" -> "post=none,blobs=7".
 *  False for a value of another shape (the filter's name is the parser's). */
inline bool post_text(const std::string& value, std::string& text) {
    const size_t comma = value.find(',');
    const std::string first = value.substr(0, comma), rest = comma == std::string::npos ? "" : value.substr(comma + 1);
    auto area = [](const std::string& item, std::string& out) {
        const std::string blobs = "blobs:";
        if (item.compare(0, blobs.size(), blobs) != 0 || item.size() == blobs.size() || item[blobs.size()] == '0' ||
            item.find_first_not_of("0123456789", blobs.size()) != std::string::npos || item.size() > blobs.size() + 10)
            return false;
        out = item.substr(blobs.size());
        return true;
    };
    const bool named = !first.empty() && first.find_first_of("=: ") == std::string::npos;
    std::string blobs;
    if (comma == std::string::npos && area(first, blobs))
        text = "post=none,blobs=" + blobs;
    else if (comma == std::string::npos && named)
        text = "post=" + first + ",blobs=0";
    else if (comma != std::string::npos && named && area(rest, blobs))
        text = "post=" + first + ",blobs=" + blobs;
    else
        return false;
    return true;
}

/** The options' threshold index as --index writes it: "adaptive" or "constant:N". */
inline std::string index_description(const Options& o) {
    return o.index == KORVIX_INDEX_ADAPTIVE ? "adaptive" : "constant:" + std::to_string(o.index_constant);
}

/** The options' post-processing as --post writes it: "FILTER", "FILTER,blobs:AREA" or "blobs:AREA". */
inline std::string post_description(const Options& o) {
    const std::string filter = value_of(o, "post");
    if (o.min_blob_area <= 0) return filter;
    return (filter == "none" ? "" : filter + ",") + "blobs:" + std::to_string(o.min_blob_area);
}

}  // namespace quality
}  // namespace kx

#endif
