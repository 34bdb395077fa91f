// Files that the korvix program writes: complete or absent, never cut short,
// never written through a link someone planted, and every failure reported.
//
// Every file goes the same way: a temporary is created exclusively beside
// the target (O_CREAT | O_EXCL | O_NOFOLLOW, a random name), the bytes are
// written to that descriptor with every write checked, then fsync and close
// are checked, and only then is the temporary renamed over the target. A
// failure removes the temporary, leaves the target as it was and gives one
// message "cannot write PATH: REASON" (REASON from strerror).
//
//     std::string error;
//     if (!kxcli::write_file("out/summary.txt", text, error)) return fail(error);
//     if (!kxcli::write_image("out/sheet.png", sheet, error)) return fail(error);
//
//     kxcli::CheckedFile events;              // written piece by piece
//     if (!events.open("out/events.csv", error)) ...
//     if (!events.write(line, error)) ...     // any number of times
//     if (!events.commit(error)) ...          // in place only now
//
// Programs that write a file by name themselves (video encoders, gnuplot)
// write into a PrivateDir beside the target and the result is placed with
// PrivateDir::place once it has been checked.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace kxcli {

// Creates the directory (and its parents) if needed; false with a message
// when it cannot be created or is not writable.
bool prepare_output_dir(const std::string& dir, std::string& error);

// Writes `bytes` to `path` whole or not at all (see above).
bool write_file(const std::string& path, std::string_view bytes, std::string& error);

// Encodes `image` in the format of the extension of `path` (.png, .pgm, .jpg,
// ...) in memory and writes it with write_file.
bool write_image(const std::string& path, const cv::Mat& image, std::string& error);

// A file written piece by piece and put in place by commit(). Until then the
// target is untouched; a CheckedFile destroyed before commit() removes its
// temporary. Movable, not copyable; one thread at a time.
class CheckedFile {
public:
    CheckedFile() = default;
    ~CheckedFile();
    CheckedFile(CheckedFile&& other) noexcept;
    CheckedFile& operator=(CheckedFile&& other) noexcept;
    CheckedFile(const CheckedFile&) = delete;
    CheckedFile& operator=(const CheckedFile&) = delete;

    // Creates the temporary beside `path`.
    bool open(const std::string& path, std::string& error);
    // Appends bytes; after a failure every later call fails too.
    bool write(std::string_view bytes, std::string& error);
    // fsync, close, rename over the target.
    bool commit(std::string& error);
    // Removes the temporary; the target stays as it was.
    void discard();

    bool is_open() const { return fd_ >= 0; }
    const std::string& path() const { return path_; }

private:
    bool fail(int error_number, std::string& error);

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

// A directory of our own (mode 0700, created exclusively) beside a target,
// for files that another library writes by name: nobody else can plant a
// link in it. Removed with whatever it still holds at the end of its scope.
class PrivateDir {
public:
    PrivateDir() = default;
    ~PrivateDir();
    PrivateDir(const PrivateDir&) = delete;
    PrivateDir& operator=(const PrivateDir&) = delete;

    // Creates the directory in the directory of `target`. Messages say
    // "cannot write KIND TARGET: REASON" (KIND: "video ", or empty).
    bool create(const std::string& target, std::string& error, const std::string& kind = {});
    // Where a file called `name` goes inside it.
    std::string file(const std::string& name) const;
    const std::string& path() const { return dir_; }
    // Makes sure that the file's bytes are on the disk (fsync) and renames
    // it over `target`; messages name `target`.
    bool place(const std::string& name, const std::string& target, std::string& error,
               const std::string& kind = {});
    bool created() const { return !dir_.empty(); }

private:
    std::string dir_;
};

// The message of a failed write: "cannot write PATH: REASON".
std::string write_error(const std::string& path, int error_number);

// True, with ENOSPC in `error_number`, when the file system of `dir` has no
// block or no file left for an ordinary user: the likely reason why a file
// that another library wrote came out incomplete.
bool disk_full(const std::string& dir, int& error_number);

// ---- test hook ------------------------------------------------------------

// Makes the file system look full to the writers above: once `budget` more
// bytes have been written, writes fail with `error_number` (ENOSPC: "No
// space left on device"), after a short write as a real disk gives.
// PrivateDir::place counts the file it places and cuts it to what the budget
// leaves, as a disk that filled while the file was written. A negative
// budget turns the hook off (the default).
void inject_write_failure(int64_t budget, int error_number);

// Charges a file written by another library against the budget: when the
// budget does not cover it, cuts it to what is left and returns false with
// the hook's errno in `error_number`. True without a budget.
bool charge_written_file(const std::string& path, int& error_number);

}  // namespace kxcli
