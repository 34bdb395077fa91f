// Homography file parser.
#include "homography_file.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

namespace kxcli {
namespace {

// The largest frame number a row may name (far beyond any input, far below overflow).
constexpr int64_t kMaxFrame = int64_t{1} << 40;

// Carriage return counts as a separator because getline removes only the line feed; in a file with
// CRLF line ends it would otherwise stick to the last number and make it unreadable.
bool is_separator(char c) { return c == ' ' || c == '\t' || c == ',' || c == '\r'; }

// The fields of one line, up to a '#' comment.
std::vector<std::string> fields_of(const std::string& line) {
    std::vector<std::string> fields;
    std::string field;
    for (char c : line) {
        if (c == '#') break;
        if (is_separator(c)) {
            // Pushing only non-empty fields makes a run of separators count as one: "1, 2" and
            // "1,,2" both give two fields.
            if (!field.empty()) fields.push_back(field);
            field.clear();
        } else {
            field += c;
        }
    }
    if (!field.empty()) fields.push_back(field);
    return fields;
}

bool parse_value(const std::string& text, float& value, std::string& why) {
    errno = 0;
    char* end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    // Both tests are needed: end at the start means no digits were read, and a character left at
    // end means trailing text, as in "1.5x".
    if (end == text.c_str() || *end != '\0') {
        why = "'" + text.substr(0, 20) + "' is not a number";
        return false;
    }
    // The number is read as a double but stored as a float, so it is tested in both: 1e39 is
    // finite as a double and becomes infinite as a float.
    if (!std::isfinite(parsed) || errno == ERANGE || !std::isfinite(static_cast<float>(parsed))) {
        why = "'" + text.substr(0, 20) + "' is not a finite number";
        return false;
    }
    value = static_cast<float>(parsed);
    return true;
}

bool parse_frame(const std::string& text, int64_t& frame, std::string& why) {
    errno = 0;
    char* end = nullptr;
    const long long parsed = std::strtoll(text.c_str(), &end, 10);
    // Frame 1 is refused because a row holds the move from the frame before it, and frame 1 has
    // none.
    if (end == text.c_str() || *end != '\0' || errno == ERANGE || parsed < 2 ||
        parsed > kMaxFrame) {
        why = "'" + text.substr(0, 20) +
              "' is not a frame number >= 2 (a row of 10 numbers starts with its frame)";
        return false;
    }
    frame = parsed;
    return true;
}

// Works in double to limit rounding. With rows (1,0,1000), (0,1,1000), (0,0,1) the determinant is
// 1 and the bound about 1e6, so the limit is about 1e-6 and the matrix passes. A zero row makes
// both sides 0, and the negated comparison then reports singular, as it would for NaN.
bool singular(const zv_homography& h) {
    double m[9];
    for (int i = 0; i < 9; ++i) m[i] = h.m[i];
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    // Relative to Hadamard's bound, so that large translations do not count as singular.
    double bound = 1;
    for (int r = 0; r < 3; ++r)
        bound *= std::sqrt(m[3 * r] * m[3 * r] + m[3 * r + 1] * m[3 * r + 1] +
                           m[3 * r + 2] * m[3 * r + 2]);
    return !(std::fabs(det) > 1e-12 * bound);
}

}  // namespace

// The pointer leads into the map, so it is good only while that entry stays there.
const zv_homography* Homographies::before(int64_t frame) const {
    const auto found = moves.find(frame);
    return found == moves.end() ? nullptr : &found->second;
}

bool load_homographies(const std::string& path, Homographies& out, std::string& error) {
    std::error_code ignored;
    std::ifstream in(path);
    // Opening a directory as a stream can succeed on POSIX systems, hence the separate test; the
    // error_code overload keeps it from throwing.
    if (!in || std::filesystem::is_directory(path, ignored)) {
        error = "cannot read homography file " + path;
        return false;
    }
    // Rows gather in a local object that is moved to out at the very end, so a failed load leaves
    // the caller's moves as they were.
    Homographies result;
    std::string line;
    // The first nine-number row is the move to frame 2. A nine-number row, a row naming 10 and
    // another nine-number row thus give frames 2, 10 and 11.
    int64_t next_frame = 2;
    for (int64_t number = 1; std::getline(in, line); ++number) {
        const std::vector<std::string> fields = fields_of(line);
        if (fields.empty()) continue;
        const std::string where = path + ":" + std::to_string(number) + ": ";
        if (fields.size() != 9 && fields.size() != 10) {
            error = where + "expected 9 numbers (or a frame number and 9 numbers), found " +
                    std::to_string(fields.size());
            return false;
        }
        std::string why;
        int64_t frame = next_frame;
        // 0 for a plain row, 1 when a frame number comes first; the matrix starts at this field.
        const size_t offset = fields.size() - 9;
        if (offset == 1 && !parse_frame(fields[0], frame, why)) {
            error = where + why;
            return false;
        }
        zv_homography h{};
        for (size_t i = 0; i < 9; ++i)
            if (!parse_value(fields[offset + i], h.m[i], why)) {
                error = where + why;
                return false;
            }
        if (singular(h)) {
            error = where + "the matrix is singular";
            return false;
        }
        // parse_frame limits only frames named in the file. A plain row after one naming kMaxFrame
        // gets its number by counting on, and is caught here.
        if (frame > kMaxFrame) {
            error = where + "frame " + std::to_string(frame) + " is beyond any input";
            return false;
        }
        // emplace leaves an existing entry alone and reports it. Named frames may come in any
        // order, so counting on from a lower one can also run into a frame already set.
        if (!result.moves.emplace(frame, h).second) {
            error = where + "a second row for frame " + std::to_string(frame);
            return false;
        }
        next_frame = frame + 1;
    }
    // getline stops at the end of the file and on a read error alike; bad() tells the error apart,
    // so that a partly read file is not taken for a whole one.
    if (in.bad()) {
        error = "cannot read homography file " + path;
        return false;
    }
    out = std::move(result);
    return true;
}

bool is_identity(const zv_homography& h) {
    static const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    // Homographies that differ by a factor are the same move, so the entries are compared with the
    // identity times h.m[8]: a diagonal of 2, 2, 2 counts as well. The comparison is exact, and
    // the all-zero matrix, which would pass it, fails the last test.
    for (int i = 0; i < 9; ++i)
        if (h.m[i] != identity[i] * h.m[8]) return false;
    return h.m[8] != 0;
}

}  // namespace kxcli
