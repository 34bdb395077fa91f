// The korvix program's messages on standard error. Everything they quote
// from files and arguments (names, numbers read from a file) passes through
// printable(), so that no byte of them can reach the terminal as a control
// sequence.
#pragma once

#include <string>
#include <string_view>

namespace kxcli {

// `text` with every byte that a terminal could take for a control (C0 and
// C1 controls, DEL) or that is not part of valid UTF-8 written as \xNN;
// printable ASCII and valid UTF-8 characters stay as they are.
std::string printable(std::string_view text);

// "korvix COMMAND: MESSAGE" ("korvix: MESSAGE" for an empty COMMAND) and a
// line feed on standard error in one write, the message made printable.
void print_error(const std::string& command, const std::string& message);

// "korvix COMMAND: warning: MESSAGE", the same way.
void print_warning(const std::string& command, const std::string& message);

// "korvix COMMAND: MESSAGE" for what is neither (progress of a long command).
void print_note(const std::string& command, const std::string& message);

// What the exception being handled says, for an error line: "out of memory"
// for std::bad_alloc and OpenCV's allocation failures. Call it inside a catch.
std::string current_exception_message();

}  // namespace kxcli
