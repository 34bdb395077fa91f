// The files of one `korvix run`, checked before anything is opened for
// writing: no output may be an input or another output, and masks go only
// where no earlier run left its own (unless --overwrite).
#pragma once

#include "outputs.h"
#include "run_options.h"

#include <string>

namespace kxcli {

// False with one line when an output would write over an input or another
// output, or when `masks` (may be NULL) names a place that holds masks
// already and --overwrite was not given.
bool check_run_files(const RunOptions& options, const MaskFiles* masks, std::string& error);

// After a run with --overwrite: removes the masks of the earlier run that
// this run did not replace (numbers outside first..last; none when last <
// first), so that the place holds this run's masks only. False with a
// message when one cannot be removed.
bool remove_stale_masks(const MaskFiles& masks, int64_t first, int64_t last, std::string& error);

}  // namespace kxcli
