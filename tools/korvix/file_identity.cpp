// File identities and the check that outputs stay apart from inputs.
#include "file_identity.h"

#include <sys/stat.h>

#include <filesystem>

namespace kxcli {
namespace fs = std::filesystem;

// Tells whether path names mean the same file, so that a command can refuse to write over what it
// reads. check_outputs_apart() turns each name into a FileIdentity with identify() and compares
// them in pairs with same_file(). Existing files are known by device and inode, which stat() finds
// through symbolic links; for a file not created yet the resolved path has to do.
FileIdentity identify(const std::string& path) {
    FileIdentity id;
    struct stat info;
    if (::stat(path.c_str(), &info) == 0) {
        id.exists = true;
        id.dev = info.st_dev;
        id.ino = info.st_ino;
    }
    std::error_code code;
    const fs::path absolute = fs::absolute(path, code).lexically_normal();
    const fs::path resolved = fs::weakly_canonical(absolute, code);
    id.resolved = code ? absolute.string() : resolved.string();
    return id;
}

bool same_file(const FileIdentity& a, const FileIdentity& b) {
    // Hard links differ in path, so the inode decides when both exist.
    if (a.exists && b.exists) return a.dev == b.dev && a.ino == b.ino;
    return a.resolved == b.resolved;
}

std::string describe(const NamedPath& file) { return file.what + " " + file.path; }

bool check_outputs_apart(const std::vector<NamedPath>& inputs,
                         const std::vector<NamedPath>& outputs, std::string& error) {
    std::vector<FileIdentity> input_ids, output_ids;
    for (const NamedPath& input : inputs) input_ids.push_back(identify(input.path));
    for (const NamedPath& output : outputs) output_ids.push_back(identify(output.path));
    for (size_t o = 0; o < outputs.size(); ++o) {
        for (size_t i = 0; i < inputs.size(); ++i)
            if (same_file(output_ids[o], input_ids[i])) {
                error = describe(outputs[o]) + " is the same file as " + describe(inputs[i]) +
                        ": writing it would destroy what is read";
                return false;
            }
        // Looks only at earlier outputs, so each pair is compared once and no output meets itself.
        for (size_t other = 0; other < o; ++other)
            if (same_file(output_ids[o], output_ids[other])) {
                error = describe(outputs[o]) + " is the same file as " + describe(outputs[other]);
                return false;
            }
    }
    return true;
}

}  // namespace kxcli
