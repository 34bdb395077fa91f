// Helpers of the eval tests: temporary directories, generated CDnet scenes,
// running a sub-command with its output captured, and a small JSON reader.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

namespace kxevaltest {

namespace fs = std::filesystem;

// A fresh directory, removed with everything in it at the end of its life.
class TempDir {
public:
    // mkdtemp replaces the six X characters in place, so it needs a writable string. If it fails,
    // path_ stays empty.
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korvix-eval-XXXXXX").string();
        if (::mkdtemp(pattern.data())) path_ = pattern;
    }
    // The error_code overload keeps a failed removal from throwing out of the destructor, and an
    // empty path_ means there is nothing to remove.
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    // A copy would own the same path and remove the directory while the other object may still be
    // using it.
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Pads the number with zeros to six digits: numbered("in", 7, ".png") gives "in000007.png".
// snprintf cuts off a name longer than 63 characters.
inline std::string numbered(const char* prefix, int number, const char* ext) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%06d%s", prefix, number, ext);
    return name;
}

// Writes a scene in the CDnet layout: frames 1..n, ground truth for the
// scored frames (truth(k) for k in first..last), temporalROI.txt, and an
// optional ROI.png and homographies.txt.
template <typename FrameFn, typename TruthFn>
void write_scene(const fs::path& dir, int frames, int first, int last, FrameFn frame,
                 TruthFn truth, const cv::Mat& roi = cv::Mat(),
                 const std::string& homographies = std::string()) {
    // imwrite creates no directories, so both have to exist before the loop starts.
    fs::create_directories(dir / "input");
    fs::create_directories(dir / "groundtruth");
    for (int k = 1; k <= frames; ++k) {
        // A failing ASSERT_TRUE returns from write_scene only. The calling test goes on unless it
        // checks for a fatal failure itself.
        ASSERT_TRUE(cv::imwrite((dir / "input" / numbered("in", k, ".png")).string(), frame(k)));
        // truth is called for scored frames only. With frames 3, first 2 and last 3, three inputs
        // are written but only gt000002.png and gt000003.png.
        if (k >= first && k <= last) {
            ASSERT_TRUE(
                cv::imwrite((dir / "groundtruth" / numbered("gt", k, ".png")).string(), truth(k)));
        }
    }
    // The temporary stream is closed at the end of the statement, so the text is written out
    // before a scene reader can open the file.
    std::ofstream(dir / "temporalROI.txt") << first << " " << last << "\n";
    if (!roi.empty()) {
        ASSERT_TRUE(cv::imwrite((dir / "ROI.png").string(), roi));
    }
    if (!homographies.empty()) std::ofstream(dir / "homographies.txt") << homographies;
}

// The status stays -1 until the command has returned its own.
struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Runs a sub-command (argv[0] is its name) with stdout and stderr captured.
template <typename Command>
CommandResult run_command(Command command, std::vector<std::string> args) {
    // The pointers refer to the strings in args, which is this function's own copy. A command may
    // edit its arguments in place, but args must not be changed while argv is in use.
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    // Ends the list with a null pointer, as main's argv does; the count passed below leaves it
    // out.
    argv.push_back(nullptr);
    CommandResult result;
    // GoogleTest allows one capture per stream at a time, so the command must not start a capture
    // of its own.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result.status = command(static_cast<int>(args.size()), argv.data());
    // Pushes out text still held in the stdio buffer while stdout is redirected, so that it ends
    // up in the result.
    std::fflush(stdout);
    result.out = testing::internal::GetCapturedStdout();
    result.err = testing::internal::GetCapturedStderr();
    return result;
}

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened yields an empty
// string, not an error.
inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A JSON value as far as the tests need it.
struct Json {
    // Tells which of the fields below holds the value; the others keep their defaults.
    enum class Kind { null, boolean, number, string, array, object } kind = Kind::null;
    bool boolean = false;
    double number = 0;
    std::string string;
    std::vector<Json> array;
    std::map<std::string, Json> object;

    // An absent key yields a shared null value, so a chain such as json["a"]["b"] neither throws
    // nor inserts anything. The same happens on a value that is not an object, because its map is
    // empty.
    const Json& operator[](const std::string& key) const {
        static const Json missing;
        auto it = object.find(key);
        return it == object.end() ? missing : it->second;
    }
    // Tells an absent key from one whose value is null, which operator[] returns alike.
    bool has(const std::string& key) const { return object.count(key) != 0; }
};

// A strict reader of one JSON document (RFC 8259 grammar; \u escapes are
// checked but kept as written). False when the text is not valid JSON.
class JsonReader {
public:
    // Keeps a reference only, so the text must outlive the reader.
    explicit JsonReader(const std::string& text) : text_(text) {}

    // Only white space may follow the value: "{} x" is refused. After a failure, value may be
    // partly filled.
    bool parse(Json& value) {
        if (!read_value(value, 0)) return false;
        skip_space();
        return pos_ == text_.size();
    }

private:
    void skip_space() {
        while (pos_ < text_.size() && std::strchr(" \t\r\n", text_[pos_])) ++pos_;
    }
    // Moves pos_ only on a match, so read_value can try one word after another from the same
    // place.
    bool literal(const char* word) {
        const size_t n = std::strlen(word);
        if (text_.compare(pos_, n, word) != 0) return false;
        pos_ += n;
        return true;
    }
    // Appends to out without clearing it, so callers pass an empty string. On success pos_ is just
    // past the closing quote.
    bool read_string(std::string& out) {
        if (pos_ >= text_.size() || text_[pos_] != '"') return false;
        ++pos_;
        while (pos_ < text_.size()) {
            const unsigned char c = static_cast<unsigned char>(text_[pos_++]);
            if (c == '"') return true;
            // JSON wants control characters escaped. The unsigned type matters here: bytes of 0x80
            // and above, as in UTF-8 text, must not compare as negative.
            if (c < 0x20) return false;
            if (c != '\\') {
                out += static_cast<char>(c);
                continue;
            }
            if (pos_ >= text_.size()) return false;
            const char e = text_[pos_++];
            switch (e) {
                case '"': out += '"'; break;
                case '\\': out += '\\'; break;
                case '/': out += '/'; break;
                case 'b': out += '\b'; break;
                case 'f': out += '\f'; break;
                case 'n': out += '\n'; break;
                case 'r': out += '\r'; break;
                case 't': out += '\t'; break;
                case 'u':
                    for (int i = 0; i < 4; ++i)
                        if (pos_ >= text_.size() || !std::isxdigit(static_cast<unsigned char>(text_[pos_++])))
                            return false;
                    out += "\\u" + text_.substr(pos_ - 4, 4);
                    break;
                default: return false;
            }
        }
        return false;
    }
    // Walks the JSON grammar first and converts afterwards, because strtod alone would also take
    // hexadecimal, "inf" or a leading plus.
    bool read_number(double& out) {
        const size_t start = pos_;
        if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
        if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_]))) return false;
        // A leading zero must stand alone: "0.5" passes, "012" does not.
        if (text_[pos_] == '0' && pos_ + 1 < text_.size() &&
            std::isdigit(static_cast<unsigned char>(text_[pos_ + 1])))
            return false;
        while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        if (pos_ < text_.size() && text_[pos_] == '.') {
            ++pos_;
            if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_]))) return false;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
            ++pos_;
            if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
            if (pos_ >= text_.size() || !std::isdigit(static_cast<unsigned char>(text_[pos_]))) return false;
            while (pos_ < text_.size() && std::isdigit(static_cast<unsigned char>(text_[pos_]))) ++pos_;
        }
        out = std::strtod(text_.substr(start, pos_ - start).c_str(), nullptr);
        return true;
    }
    bool read_value(Json& value, int depth) {
        // Bounds the recursion. The outermost value has depth 0, so a value inside more than 64
        // containers is refused.
        if (depth > 64) return false;
        skip_space();
        if (pos_ >= text_.size()) return false;
        const char c = text_[pos_];
        if (c == '{') {
            ++pos_;
            value.kind = Json::Kind::object;
            skip_space();
            // The empty object is handled before the loop, which demands a member each time round.
            // That is also why a trailing comma, as in {"a":1,}, fails.
            if (pos_ < text_.size() && text_[pos_] == '}') return ++pos_, true;
            while (true) {
                skip_space();
                std::string key;
                if (!read_string(key)) return false;
                skip_space();
                if (pos_ >= text_.size() || text_[pos_++] != ':') return false;
                Json member;
                if (!read_value(member, depth + 1)) return false;
                // emplace does not insert a key that is already there, so a duplicate key makes
                // the document invalid.
                if (!value.object.emplace(key, std::move(member)).second) return false;
                skip_space();
                if (pos_ >= text_.size()) return false;
                if (text_[pos_] == ',') { ++pos_; continue; }
                if (text_[pos_] == '}') return ++pos_, true;
                return false;
            }
        }
        if (c == '[') {
            ++pos_;
            value.kind = Json::Kind::array;
            skip_space();
            if (pos_ < text_.size() && text_[pos_] == ']') return ++pos_, true;
            while (true) {
                Json element;
                if (!read_value(element, depth + 1)) return false;
                value.array.push_back(std::move(element));
                skip_space();
                if (pos_ >= text_.size()) return false;
                if (text_[pos_] == ',') { ++pos_; continue; }
                if (text_[pos_] == ']') return ++pos_, true;
                return false;
            }
        }
        if (c == '"') {
            value.kind = Json::Kind::string;
            return read_string(value.string);
        }
        if (literal("true")) { value.kind = Json::Kind::boolean; value.boolean = true; return true; }
        if (literal("false")) { value.kind = Json::Kind::boolean; return true; }
        if (literal("null")) { value.kind = Json::Kind::null; return true; }
        // Anything else has to be a number; a stray character, or the "]" after a trailing comma,
        // fails in read_number.
        value.kind = Json::Kind::number;
        return read_number(value.number);
    }

    const std::string& text_;
    // Index of the next unread character, shared by all the read functions; it never passes the
    // end of the text.
    size_t pos_ = 0;
};

// Splits CSV text into rows of fields (quoted fields may hold separators).
inline std::vector<std::vector<std::string>> parse_csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> row;
    std::string field;
    // any records whether characters have come since the last row ended. It keeps a last row
    // without a newline and avoids an extra row after a final newline.
    bool quoted = false, any = false;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        any = true;
        if (quoted) {
            // A doubled quote inside a quoted field stands for one quote, so both are consumed: "a
            // ""b""" reads as a "b".
            if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
                field += '"';
                ++i;
            } else if (c == '"') {
                quoted = false;
            } else {
                // Commas and newlines land here while quoted is set, so they stay in the field and
                // do not end it or its row.
                field += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',') {
            row.push_back(field);
            field.clear();
        } else if (c == '\n') {
            row.push_back(field);
            rows.push_back(row);
            row.clear();
            field.clear();
            any = false;
        } else {
            field += c;
        }
    }
    if (any) {
        row.push_back(field);
        rows.push_back(row);
    }
    return rows;
}

}  // namespace kxevaltest
