// Whether two names mean one file: the same path, a symbolic link to it, a
// path through ".." or a link to a directory, or a hard link (the same
// device and inode). Commands check their outputs against their inputs and
// against each other with this before they open anything for writing.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kxcli {

struct FileIdentity {
    bool exists = false;  // then dev and ino are the file's (links followed)
    dev_t dev = 0;
    ino_t ino = 0;
    std::string resolved;  // absolute, with "..", "." and the links that exist resolved
};

FileIdentity identify(const std::string& path);
bool same_file(const FileIdentity& a, const FileIdentity& b);

// A file a command reads or writes, with how the command line named it
// ("--overlay", "the input").
struct NamedPath {
    std::string what;
    std::string path;
};

// False with one line ("--overlay o.avi is the same file as the input
// in.avi") when an output is an input or another output.
bool check_outputs_apart(const std::vector<NamedPath>& inputs,
                         const std::vector<NamedPath>& outputs, std::string& error);

// "WHAT PATH" as messages name a file.
std::string describe(const NamedPath& file);

}  // namespace kxcli
