// `korvix batch`: runs the Python module korvix.batch (korvix run over many
// inputs on a Dask cluster) with this program as the korvix it drives.
#include "commands.h"
#include "messages.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Where the package korvix (with korvix/batch.py) is: the build tree's
// python/ directory, or an installed prefix's lib/python3.X/site-packages
// beside this program's bin/. Empty when neither holds it (then the
// interpreter's own path must).
std::string package_dir(const fs::path& self) {
    std::error_code ignored;
    std::vector<fs::path> candidates = {KORVIX_BATCH_BUILD_PACKAGE_DIR};
    const fs::path lib = self.parent_path().parent_path() / "lib";
    for (fs::directory_iterator it(lib, ignored), end; !ignored && it != end; it.increment(ignored))
        if (it->path().filename().string().rfind("python3", 0) == 0) {
            candidates.push_back(it->path() / "site-packages");
            candidates.push_back(it->path() / "dist-packages");
        }
    for (const fs::path& dir : candidates)
        if (fs::is_regular_file(dir / "korvix" / "batch.py", ignored)) return dir.string();
    return {};
}

}  // namespace

int korvix_batch_command(int argc, char** argv) {
    std::error_code code;
    const fs::path self = fs::read_symlink("/proc/self/exe", code);
    const char* chosen = std::getenv("KORVIX_PYTHON");
    const std::string python = chosen && *chosen ? chosen : KORVIX_BATCH_PYTHON;
    std::vector<std::string> args = {python, "-m", "korvix.batch"};
    bool korvix_given = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        korvix_given = korvix_given || arg == "--korvix" || arg.rfind("--korvix=", 0) == 0;
    }
    if (!korvix_given && !code) {
        args.push_back("--korvix");
        args.push_back(self.string());
    }
    for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
    if (!code) {
        const std::string dir = package_dir(self);
        if (!dir.empty()) {
            const char* old = std::getenv("PYTHONPATH");
            const std::string path = old && *old ? dir + ":" + old : dir;
            ::setenv("PYTHONPATH", path.c_str(), 1);
        }
    }
    std::vector<char*> exec_args;
    for (std::string& arg : args) exec_args.push_back(arg.data());
    exec_args.push_back(nullptr);
    std::fflush(stdout);
    ::execvp(exec_args[0], exec_args.data());
    kxcli::print_error("batch", "cannot start " + python + " (" + std::strerror(errno) +
                                    "): korvix batch needs Python 3 with the korvix package and "
                                    "Dask's distributed (Debian: python3-distributed); "
                                    "KORVIX_PYTHON names another interpreter");
    return 1;
}
