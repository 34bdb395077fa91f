// Helpers of the korvix program's tests: temporary directories, running the
// program as a subprocess (with pipes or on a pseudo-terminal), generated
// scenes written as MJPG videos and PNG sequences, and mask statistics.
#pragma once

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

extern char** environ;

namespace kxtest {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with its
// contents at the end of the scope.
class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "korvix-test-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data())) path_ = buffer.data();
    }
    ~TempDir() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string operator/(const std::string& name) const { return (path_ / name).string(); }

private:
    fs::path path_;
};

struct ProgramResult {
    int status = -1;  // exit status, or -1 when the program did not exit normally
    int signal = 0;   // the signal that ended it, if one did
    std::string out, err;
    bool exited() const { return status >= 0; }
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// How the program is started: what its standard input and output are, extra
// environment variables, resource limits, and which program it is.
struct ProgramSetup {
    std::string stdin_path = "/dev/null";
    std::string stdout_path;  // empty: scratch/program.out
    std::vector<std::string> environment;  // NAME=VALUE, added to the test's own
    rlim_t address_space = RLIM_INFINITY;  // RLIMIT_AS of the program
    rlim_t file_size = RLIM_INFINITY;      // RLIMIT_FSIZE (SIGXFSZ then ignored)
    std::string program = KORVIX_PROGRAM;
};

// Starts the korvix program with `args` (without the program name); stdout
// and stderr go to files in `scratch`. Returns the process id, or -1.
inline pid_t start_program(const std::vector<std::string>& args, const fs::path& scratch,
                           const ProgramSetup& setup = ProgramSetup()) {
    std::vector<std::string> all{setup.program};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> variables;
    for (char** e = environ; *e; ++e) variables.push_back(*e);
    variables.insert(variables.end(), setup.environment.begin(), setup.environment.end());
    std::vector<char*> envp;
    for (std::string& variable : variables) envp.push_back(variable.data());
    envp.push_back(nullptr);
    const std::string out_path =
        setup.stdout_path.empty() ? (scratch / "program.out").string() : setup.stdout_path;
    const std::string err_path = (scratch / "program.err").string();
    // Everything is prepared before the fork: the child only makes system calls.
    const pid_t pid = fork();
    if (pid != 0) return pid;
    const int in = open(setup.stdin_path.c_str(), O_RDONLY);
    const int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || dup2(in, STDIN_FILENO) < 0 ||
        dup2(out, STDOUT_FILENO) < 0 || dup2(err, STDERR_FILENO) < 0)
        _exit(127);
    if (setup.address_space != RLIM_INFINITY) {
        const rlimit limit{setup.address_space, setup.address_space};
        if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(127);
    }
    if (setup.file_size != RLIM_INFINITY) {
        const rlimit limit{setup.file_size, setup.file_size};
        signal(SIGXFSZ, SIG_IGN);  // a write past the limit then fails with EFBIG
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(127);
    }
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
}

// Waits for a program started by start_program and collects its output.
inline ProgramResult finish_program(pid_t pid, const fs::path& scratch) {
    ProgramResult result;
    if (pid < 0) return result;
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) result.signal = WTERMSIG(wstatus);
    result.out = read_file((scratch / "program.out").string());
    result.err = read_file((scratch / "program.err").string());
    return result;
}

// Runs the korvix program to its end.
inline ProgramResult run_program(const std::vector<std::string>& args, const fs::path& scratch,
                                 const ProgramSetup& setup = ProgramSetup()) {
    return finish_program(start_program(args, scratch, setup), scratch);
}

// Runs the program with stdout and stderr on a pseudo-terminal; `out` holds
// everything written there.
inline ProgramResult run_program_on_terminal(const std::vector<std::string>& args) {
    std::vector<std::string> all{KORVIX_PROGRAM};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ProgramResult result;
    int master = -1;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) return result;
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(master, buffer, sizeof buffer);
        if (n > 0) {
            result.out.append(buffer, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;  // EIO once the child has closed its side
    }
    close(master);
    int wstatus = 0;
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
    return result;
}

// A smooth grey texture with some detail, the same for a given seed.
inline cv::Mat make_texture(int width, int height, unsigned seed, double blur = 2.0) {
    std::mt19937 rng(seed);
    cv::Mat texture(height, width, CV_8UC1, cv::Scalar(120));
    std::uniform_int_distribution<int> x(0, width - 1), y(0, height - 1), size(4, 24),
        grey(60, 190);
    for (int i = 0; i < width * height / 150; ++i)
        cv::rectangle(texture, cv::Rect(x(rng), y(rng), size(rng), size(rng)),
                      cv::Scalar(grey(rng)), cv::FILLED);
    if (blur > 0) cv::GaussianBlur(texture, texture, cv::Size(0, 0), blur);
    return texture;
}

// A scene: frame t (0-based) of `count` frames.
using Scene = std::function<cv::Mat(int t)>;

// Square of `side` pixels of grey 250 on a textured background, moving
// diagonally without returning to where it has been.
struct MovingSquare {
    int width = 176, height = 120, side = 20;
    cv::Mat background = make_texture(176, 120, 7);
    cv::Rect at(int t) const { return cv::Rect(4 + 3 * t, 8 + t, side, side); }
    cv::Mat frame(int t) const {
        cv::Mat out = background.clone();
        cv::rectangle(out, at(t), cv::Scalar(250), cv::FILLED);
        return out;
    }
};

// Writes frames 0 .. count-1 as an MJPG AVI (colour, as cameras give them).
inline bool write_avi(const std::string& path, const Scene& scene, int count, double fps = 25) {
    cv::Mat first = scene(0);
    cv::VideoWriter writer(path, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps, first.size(),
                           true);
    if (!writer.isOpened()) return false;
    for (int t = 0; t < count; ++t) {
        cv::Mat grey = scene(t), colour;
        cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
        writer.write(colour);
    }
    return true;
}

// Writes frames as dir/in%06d.png numbered from `first`; returns the pattern.
inline std::string write_sequence(const fs::path& dir, const Scene& scene, int count,
                                  int first = 1) {
    fs::create_directories(dir);
    char name[32];
    for (int t = 0; t < count; ++t) {
        std::snprintf(name, sizeof name, "in%06d.png", first + t);
        cv::imwrite((dir / name).string(), scene(t));
    }
    return (dir / "in%06d.png").string();
}

// Frames 0 .. count-1 of a MovingSquare as dir/in%06d.png; returns the pattern.
inline std::string write_square_sequence(const fs::path& dir, int count) {
    const MovingSquare scene;
    return write_sequence(dir, [&](int t) { return scene.frame(t); }, count);
}

// The names in a directory, sorted.
inline std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

inline int line_count(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

inline std::string mask_path(const fs::path& dir, int number) {
    char name[32];
    std::snprintf(name, sizeof name, "bin%06d.png", number);
    return (dir / name).string();
}

// Share of the set pixels of `mask` inside `region` (clipped to the mask).
inline double share_set(const cv::Mat& mask, cv::Rect region) {
    region &= cv::Rect(0, 0, mask.cols, mask.rows);
    if (region.area() == 0) return 0;
    return cv::countNonZero(mask(region)) / static_cast<double>(region.area());
}

// Share of the set pixels outside `region`.
inline double share_set_outside(const cv::Mat& mask, cv::Rect region) {
    region &= cv::Rect(0, 0, mask.cols, mask.rows);
    double outside = static_cast<double>(mask.total()) - region.area();
    int inside_set = region.area() ? cv::countNonZero(mask(region)) : 0;
    return (cv::countNonZero(mask) - inside_set) / outside;
}

}  // namespace kxtest
