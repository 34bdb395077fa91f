// Homography file parser.
#include "homography_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace kxcli {
namespace {

bool parse_row(const std::string& line, zv_homography& h, std::string& why) {
    const char* p = line.c_str();
    int count = 0;
    while (true) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == '\r') ++p;
        if (*p == '\0') break;
        errno = 0;
        char* end = nullptr;
        double value = std::strtod(p, &end);
        if (end == p) {
            why = "'" + std::string(p).substr(0, 20) + "' is not a number";
            return false;
        }
        if (*end != '\0' && *end != ' ' && *end != '\t' && *end != ',' && *end != '\r') {
            why = "'" + std::string(p, static_cast<size_t>(end - p) + 1) + "' is not a number";
            return false;
        }
        if (!std::isfinite(value) || errno == ERANGE || !std::isfinite(static_cast<float>(value))) {
            why = "a value is not a finite number";
            return false;
        }
        if (count < 9) h.m[count] = static_cast<float>(value);
        ++count;
        p = end;
    }
    if (count != 9) {
        why = "expected 9 numbers, found " + std::to_string(count);
        return false;
    }
    double m[9];
    for (int i = 0; i < 9; ++i) m[i] = h.m[i];
    double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                 m[2] * (m[3] * m[7] - m[4] * m[6]);
    // Relative to Hadamard's bound, so that large translations do not count as singular.
    double bound = 1;
    for (int r = 0; r < 3; ++r)
        bound *= std::sqrt(m[3 * r] * m[3 * r] + m[3 * r + 1] * m[3 * r + 1] +
                           m[3 * r + 2] * m[3 * r + 2]);
    if (!(std::fabs(det) > 1e-12 * bound)) {
        why = "the matrix is singular";
        return false;
    }
    return true;
}

}  // namespace

bool load_homographies(const std::string& path, std::vector<zv_homography>& rows,
                       std::string& error) {
    std::error_code ignored;
    std::ifstream in(path);
    if (!in || std::filesystem::is_directory(path, ignored)) {
        error = "cannot read homography file " + path;
        return false;
    }
    rows.clear();
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || line[first] == '#') continue;
        zv_homography h{};
        std::string why;
        if (!parse_row(line, h, why)) {
            error = path + ":" + std::to_string(number) + ": " + why;
            return false;
        }
        rows.push_back(h);
    }
    if (in.bad()) {
        error = "cannot read homography file " + path;
        return false;
    }
    return true;
}

bool is_identity(const zv_homography& h) {
    static const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    for (int i = 0; i < 9; ++i)
        if (h.m[i] != identity[i] * h.m[8]) return false;
    return h.m[8] != 0;
}

}  // namespace kxcli
