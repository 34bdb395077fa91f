// Messages on standard error, quoted.
#include "messages.h"

#include <opencv2/core.hpp>

#include <unistd.h>

#include <exception>
#include <new>

#include <cstdio>

namespace kxcli {
namespace {

// Length of the valid UTF-8 sequence at text[i] that encodes a character a
// terminal prints (no C1 control, no surrogate, no overlong form), or 0.
size_t printable_sequence(std::string_view text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length = 0;
    uint32_t code = 0;
    // The lead byte gives the length and the top bits of the code. 0xc0 and 0xc1 could start only
    // overlong forms and bytes above 0xf4 only codes past 0x10ffff; they end in the last branch,
    // as do stray continuation bytes.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
        code = lead & 0x1fu;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        code = lead & 0x0fu;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // Must come before the loop, which reads length - 1 bytes after the lead.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xc0u) != 0x80u) return 0;
        // A continuation byte adds six bits: c3 a9 gives 3, then 3 * 64 + 0x29 = 0xe9.
        code = (code << 6) | (byte(i + k) & 0x3fu);
    }
    // Indexed by length, the least code that needs so many bytes; e0 80 80 decodes to 0, below
    // 0x800, and is refused as overlong.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10ffff) return 0;
    if (code >= 0xd800 && code <= 0xdfff) return 0;  // surrogates
    if (code >= 0x80 && code <= 0x9f) return 0;      // C1 controls (CSI is 0x9b)
    return length;
}

void write_line(const std::string& line) {
    // One write keeps the line whole beside reports of other threads.
    const char* data = line.data();
    size_t left = line.size();
    // write may take only part of the line, so the rest is offered again; on failure the line is
    // dropped, as there is nowhere left to report it.
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, data, left);
        if (n <= 0) return;
        data += n;
        left -= static_cast<size_t>(n);
    }
}

std::string prefix(const std::string& command) {
    return command.empty() ? "korvix: " : "korvix " + command + ": ";
}

}  // namespace

std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7f) {
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // When no valid sequence starts here, just this one byte is escaped and the scan goes on
        // at the next, so a broken sequence cannot swallow good text after it.
        const size_t length = c >= 0x80 ? printable_sequence(text, i) : 0;
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
            continue;
        }
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02x", c);
        out += escaped;
        ++i;
    }
    return out;
}

void print_error(const std::string& command, const std::string& message) {
    // The line feed is added after printable, which would turn it into \x0a; line feeds inside the
    // message are escaped that way, so a message stays on one line.
    write_line(prefix(command) + printable(message) + "\n");
}

void print_warning(const std::string& command, const std::string& message) {
    write_line(prefix(command) + "warning: " + printable(message) + "\n");
}

std::string current_exception_message() {
    try {
        // Rethrows the exception being handled to sort it by type; with none in flight this would
        // end the program. The two specific types derive from std::exception, so their handlers
        // must stand before its own.
        throw;
    } catch (const std::bad_alloc&) {
        return "out of memory";
    } catch (const cv::Exception& e) {
        return e.code == cv::Error::StsNoMem ? "out of memory" : "OpenCV: " + e.msg;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unexpected failure";
    }
}

void print_note(const std::string& command, const std::string& message) {
    write_line(prefix(command) + printable(message) + "\n");
}

}  // namespace kxcli
