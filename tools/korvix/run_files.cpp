// Checks on the files of one run.
#include "run_files.h"

#include "file_identity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kxcli {
namespace fs = std::filesystem;
namespace {

// The directory part of a pattern's prefix, as the pattern spells it.
std::string prefix_dir(const SequencePattern& pattern) {
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the result is empty. With one,
    // the slash is kept: prefix "m/f" gives "m/".
    return pattern.prefix.substr(0, pattern.prefix.rfind('/') + 1);
}

// Whether the mask pattern would name `path`: its directory is the masks'
// (however spelt) and its file name one that the pattern gives.
bool is_mask_path(const MaskFiles& masks, const FileIdentity& masks_dir, const std::string& path) {
    // The name and the directory are tested apart. The file name is put behind the pattern's own
    // spelling of its directory, so for masks "out/%06d.png" the path "./out/000012.png" is tried
    // as "out/000012.png"; whether "./out" is that directory is then settled by file identity.
    const fs::path file(path);
    int64_t number = 0;
    if (!masks.pattern.number_of(prefix_dir(masks.pattern) + file.filename().string(), number))
        return false;
    // A bare file name has an empty parent, which means the current directory.
    const std::string parent = file.parent_path().empty() ? "." : file.parent_path().string();
    return same_file(identify(parent), masks_dir);
}

}  // namespace

bool check_run_files(const RunOptions& options, const MaskFiles* masks, std::string& error) {
    std::vector<NamedPath> inputs, outputs;
    std::string sequence_text;
    SequencePattern sequence;
    std::error_code code;
    // A '%' alone does not make a sequence: an existing regular file of that name is taken as a
    // single file. The parser's message is dropped here because a failed parse just means "not a
    // sequence".
    const bool is_sequence = options.input.find('%') != std::string::npos &&
                             !fs::is_regular_file(options.input, code) &&
                             parse_sequence_pattern(options.input, sequence, sequence_text);
    // Standard input has no path that an output could hit, and a sequence is many files, which are
    // compared with the masks further down.
    if (!is_sequence && options.input != "-") inputs.push_back({"the input", options.input});
    if (!options.homographies.empty()) inputs.push_back({"--homographies", options.homographies});
    if (!options.thresh_index_image.empty())
        inputs.push_back({"--thresh-index-image", options.thresh_index_image});
    if (!options.overlay.empty()) outputs.push_back({"--overlay", options.overlay});
    if (!options.mask_video.empty()) outputs.push_back({"--mask-video", options.mask_video});
    if (!options.events.empty()) outputs.push_back({"--events", options.events});
    if (!options.summary.empty()) outputs.push_back({"--summary", options.summary});
    if (!check_outputs_apart(inputs, outputs, error)) return false;
    if (!masks) return true;

    const NamedPath named_masks{"--masks", options.masks};
    const FileIdentity masks_dir = identify(masks->dir);
    for (const NamedPath& file : inputs)
        if (is_mask_path(*masks, masks_dir, file.path)) {
            error = describe(named_masks) + " would write over " + describe(file);
            return false;
        }
    for (const NamedPath& file : outputs)
        if (is_mask_path(*masks, masks_dir, file.path)) {
            error = describe(file) + " is one of the files of " + describe(named_masks);
            return false;
        }
    // These are the mask files already on disk. They serve twice: to find input frames among them,
    // and to refuse a place in use.
    const std::vector<std::string> earlier = existing_masks(*masks);
    if (is_sequence && !sequence.directory().empty()) {
        // Frames of the input that lie where masks go and carry mask names.
        const FileIdentity sequence_dir = identify(sequence.directory());
        // With input and masks both "in/%06d.png", the first frame found there ends the check.
        // This comes before the test of --overwrite, so that option cannot give leave to replace
        // the input.
        for (const std::string& path : earlier) {
            int64_t number = 0;
            if (same_file(sequence_dir, masks_dir) &&
                sequence.number_of(prefix_dir(sequence) + fs::path(path).filename().string(),
                                   number)) {
                error = describe(named_masks) + " would write over the input frames " +
                        options.input + " (" + path + ")";
                return false;
            }
        }
    }
    if (!earlier.empty() && !options.overwrite) {
        error = describe(named_masks) + " already holds " + std::to_string(earlier.size()) +
                " masks of an earlier run (" + earlier.front() +
                (earlier.size() > 1 ? " ... " + earlier.back() : std::string()) +
                "); add --overwrite to replace them, or choose another place";
        return false;
    }
    return true;
}

bool remove_stale_masks(const MaskFiles& masks, int64_t first, int64_t last, std::string& error) {
    for (const std::string& path : existing_masks(masks)) {
        int64_t number = 0;
        // Keeps the numbers this run wrote: after an earlier run of 1..100 and a new one of 1..60,
        // 61..100 go. With last < first no number lies in the range, so every earlier mask is
        // removed.
        if (!masks.pattern.number_of(path, number) || (number >= first && number <= last)) continue;
        // A file that has vanished in the meantime is as good as removed, so ENOENT is no failure.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            error = "cannot remove " + path + ", a mask of an earlier run: " + std::strerror(errno);
            return false;
        }
    }
    return true;
}

}  // namespace kxcli
