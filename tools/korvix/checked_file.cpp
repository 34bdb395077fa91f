// The checked file writer: exclusive temporaries, checked writes, fsync,
// rename into place.
#include "checked_file.h"

#include <opencv2/imgcodecs.hpp>

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kxcli {
namespace fs = std::filesystem;

namespace {

// The test hook's state: bytes left before writes fail, or -1 when off.
std::atomic<int64_t> g_write_budget{-1};
// The errno reported once the budget is used up. It has no effect while the budget is -1.
std::atomic<int> g_write_errno{ENOSPC};

// How many of `wanted` bytes the budget lets through; 0 with errno set when
// nothing is left.
size_t allowed_by_budget(size_t wanted) {
    // Takes the bytes out of the budget by compare-and-swap, so concurrent writers cannot spend
    // the same bytes twice; a failed swap reloads `left` and the loop works the share out again.
    // With 10 left and 16 wanted it returns 10 and leaves 0, and the next call returns 0 with
    // errno set.
    int64_t left = g_write_budget.load();
    while (left >= 0) {
        const int64_t take = std::min<int64_t>(left, static_cast<int64_t>(wanted));
        if (g_write_budget.compare_exchange_weak(left, left - take)) {
            if (take == 0) errno = g_write_errno.load();
            return static_cast<size_t>(take);
        }
    }
    // A negative budget skips the loop: the hook is off and the full amount passes.
    return wanted;
}

// Eight random bytes as hex, for names nobody can guess in advance.
std::string random_suffix() {
    uint64_t value = 0;
    if (::getrandom(&value, sizeof value, 0) != static_cast<ssize_t>(sizeof value)) {
        // Without random bytes the name only has to differ from others: the process id separates
        // processes, and the counter separates two calls that read the same clock value.
        static std::atomic<uint64_t> counter{0};
        value = static_cast<uint64_t>(
                    std::chrono::steady_clock::now().time_since_epoch().count()) ^
                (static_cast<uint64_t>(::getpid()) << 32) ^ ++counter;
    }
    // Sixteen hex digits and the terminating zero.
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
    return text;
}

// The directory a path's file lies in ("." for a bare name).
std::string directory_of(const std::string& path) {
    const fs::path parent = fs::path(path).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

// A hidden name beside `path` from its own file name, short enough for any
// file system's limit on names.
std::string temporary_name_for(const std::string& path, const char* kind) {
    std::string name = fs::path(path).filename().string();
    // The dots, the 16 hex digits and the longest `kind` used here (7 characters) add 25, so a
    // name stays within 225 bytes, under the usual limit of 255.
    if (name.size() > 200) name.resize(200);
    return (fs::path(directory_of(path)) / ("." + name + "." + random_suffix() + kind)).string();
}

// Loops because write() may take fewer bytes than it was offered. On false, errno holds the
// reason, and callers must read it before any other system call.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const size_t allowed = allowed_by_budget(bytes.size());
        if (allowed == 0) return false;
        const ssize_t n = ::write(fd, bytes.data(), allowed);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // Only the budget can make `allowed` smaller than what remains. With 10 of 16 bytes
        // allowed and written, the write itself succeeded and set no errno, so the hook's own is
        // put there.
        if (allowed < bytes.size() && static_cast<size_t>(n) == allowed) {
            // The budget ran out inside this write: a short write, then the error.
            errno = g_write_errno.load();
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

}  // namespace

std::string write_error(const std::string& path, int error_number) {
    return "cannot write " + path + ": " + std::strerror(error_number);
}

bool disk_full(const std::string& dir, int& error_number) {
    struct statvfs info;
    // An unanswered query is not taken for a full disk: `error_number` keeps what the caller had
    // in it.
    if (::statvfs(dir.c_str(), &info) != 0) return false;
    if (info.f_bavail > 0 && info.f_favail > 0) return false;
    error_number = ENOSPC;
    return true;
}

bool prepare_output_dir(const std::string& dir, std::string& error) {
    std::error_code code;
    fs::create_directories(dir, code);
    if (code || !fs::is_directory(dir)) {
        error = "cannot create output directory " + dir +
                (code ? ": " + code.message() : ": not a directory");
        return false;
    }
    // Adding an entry to a directory needs both write and search permission, hence the two flags.
    if (::access(dir.c_str(), W_OK | X_OK) != 0) {
        error = "output directory " + dir + " is not writable: " + std::strerror(errno);
        return false;
    }
    return true;
}

// ---- CheckedFile ------------------------------------------------------------

CheckedFile::~CheckedFile() { discard(); }

CheckedFile::CheckedFile(CheckedFile&& other) noexcept
    : path_(std::move(other.path_)), temporary_(std::move(other.temporary_)), fd_(other.fd_) {
    // The descriptor and the temporary now have one owner. Without this reset the destructor of
    // `other` would close the descriptor and unlink the file in use here; the string is cleared
    // explicitly because a moved-from string has no guaranteed value.
    other.fd_ = -1;
    other.temporary_.clear();
}

CheckedFile& CheckedFile::operator=(CheckedFile&& other) noexcept {
    if (this != &other) {
        // Whatever this object was still writing is dropped first, or its descriptor would leak
        // and its temporary stay behind.
        discard();
        path_ = std::move(other.path_);
        temporary_ = std::move(other.temporary_);
        fd_ = other.fd_;
        other.fd_ = -1;
        other.temporary_.clear();
    }
    return *this;
}

bool CheckedFile::open(const std::string& path, std::string& error) {
    // An object can be reused: an uncommitted file from an earlier open() is removed before the
    // new one starts.
    discard();
    path_ = path;
    // A name that exists already (planted, or a rare collision) is never
    // opened: O_EXCL refuses it, O_NOFOLLOW refuses a link; try another.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = temporary_name_for(path, ".tmp");
        const int fd = ::open(candidate.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temporary_ = candidate;
            return true;
        }
        // Only a name collision is worth another attempt. A missing directory or a lack of
        // permission would fail the same way each time, so it is reported at once.
        if (errno != EEXIST) return fail(errno, error);
    }
    return fail(EEXIST, error);
}

bool CheckedFile::write(std::string_view bytes, std::string& error) {
    // fail() closes the descriptor, so a write after a failure ends here with EBADF, as does one
    // before open() or after commit().
    if (fd_ < 0) return fail(EBADF, error);
    if (!write_all(fd_, bytes)) return fail(errno, error);
    return true;
}

bool CheckedFile::commit(std::string& error) {
    if (fd_ < 0) return fail(EBADF, error);
    // A disk that fills while the data is flushed says so here, not later.
    if (::fsync(fd_) != 0) return fail(errno, error);
    // The member is reset before close(), so that discard(), reached through fail(), does not
    // close the same number again; by then it could belong to another file.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0 && errno != EINTR) return fail(errno, error);
    // The temporary lies in the target's directory, so this stays within one file system and swaps
    // the complete file in as one step.
    if (std::rename(temporary_.c_str(), path_.c_str()) != 0) return fail(errno, error);
    // The name no longer exists; clearing it leaves the destructor nothing to unlink.
    temporary_.clear();
    return true;
}

// Can be called at any time and repeatedly: the reset members turn a second call into a no-op.
// `path_` is kept.
void CheckedFile::discard() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    if (!temporary_.empty()) ::unlink(temporary_.c_str());
    temporary_.clear();
}

// Takes the error by value and builds the message first, because close() and unlink() in discard()
// may change errno. It returns false so that callers can return its result directly.
bool CheckedFile::fail(int error_number, std::string& error) {
    error = write_error(path_, error_number);
    discard();
    return false;
}

// ---- whole files ------------------------------------------------------------

bool write_file(const std::string& path, std::string_view bytes, std::string& error) {
    // The chain stops at the first failure, whose message is in `error`.
    CheckedFile file;
    return file.open(path, error) && file.write(bytes, error) && file.commit(error);
}

bool write_image(const std::string& path, const cv::Mat& image, std::string& error) {
    const std::string extension = fs::path(path).extension().string();
    std::vector<uint8_t> bytes;
    bool encoded = false;
    try {
        // imencode throws for an extension it has no encoder for, so that case and a false result
        // end in the same message. Encoding comes before any file is created, and a failure here
        // leaves the disk untouched.
        encoded = !extension.empty() && cv::imencode(extension, image, bytes);
    } catch (const cv::Exception&) {
        encoded = false;
    }
    if (!encoded) {
        error = "cannot write " + path + ": the image cannot be encoded as '" + extension + "'";
        return false;
    }
    return write_file(path,
                      std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                      error);
}

// ---- PrivateDir -------------------------------------------------------------

PrivateDir::~PrivateDir() {
    if (dir_.empty()) return;
    // The overload with an error code is used because a destructor must not throw.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

bool PrivateDir::create(const std::string& target, std::string& error, const std::string& kind) {
    // mkdtemp wants a template ending in six X and overwrites them in place, hence the writable,
    // zero-terminated copy. For out/a.avi the template is out/.a.avi.<16 hex digits>.XXXXXX.
    std::string pattern = temporary_name_for(target, ".XXXXXX");
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!::mkdtemp(buffer.data())) {
        error = write_error(kind + target, errno);
        return false;
    }
    dir_ = buffer.data();
    return true;
}

std::string PrivateDir::file(const std::string& name) const {
    return (fs::path(dir_) / name).string();
}

bool PrivateDir::place(const std::string& name, const std::string& target, std::string& error,
                       const std::string& kind) {
    const std::string from = file(name);
    // The file was written through another descriptor, so it is opened again just to have one for
    // fsync, which flushes the file's data whoever wrote it.
    const int fd = ::open(from.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        error = write_error(kind + target, errno);
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    // Saved now because the close() that follows may overwrite errno.
    const int sync_errno = errno;
    ::close(fd);
    if (!synced) {
        error = write_error(kind + target, sync_errno);
        return false;
    }
    // The directory lies beside the target, so the rename does not cross file systems. If it
    // fails, the file stays inside and goes with the directory.
    if (std::rename(from.c_str(), target.c_str()) != 0) {
        error = write_error(kind + target, errno);
        return false;
    }
    return true;
}

// ---- test hook ----------------------------------------------------------------

void inject_write_failure(int64_t budget, int error_number) {
    // The errno is stored before the budget, so a writer that sees the new budget also finds the
    // matching errno.
    g_write_errno = error_number;
    g_write_budget = budget < 0 ? -1 : budget;
}

bool charge_written_file(const std::string& path, int& error_number) {
    error_number = 0;
    if (g_write_budget.load() < 0) return true;
    struct stat info;
    // A file that cannot be examined is not charged; true here does not mean that it exists.
    if (::stat(path.c_str(), &info) != 0) return true;
    const size_t size = static_cast<size_t>(info.st_size);
    // With 600 bytes left and a file of 1000, 600 are granted, the budget drops to 0 and the file
    // is cut to 600. An empty file passes even with nothing left, since 0 equals its size.
    const size_t allowed = allowed_by_budget(size);
    if (allowed == size) return true;
    error_number = g_write_errno.load();
    if (::truncate(path.c_str(), static_cast<off_t>(allowed)) != 0) error_number = errno;
    return false;
}

}  // namespace kxcli
