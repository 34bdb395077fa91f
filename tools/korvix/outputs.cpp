// Output files and the overlay drawing.
#include "outputs.h"

#include "checked_file.h"
#include "video_log.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

namespace kxcli {
namespace fs = std::filesystem;

namespace {

// Reads exactly four characters, so the text must have passed is_fourcc() or come from
// default_fourcc(); a shorter one would be read past its end.
int fourcc_code(const std::string& text) {
    return cv::VideoWriter::fourcc(text[0], text[1], text[2], text[3]);
}

// The codec a file type gets when none is asked for.
std::string default_fourcc(const std::string& path) {
    std::string extension = fs::path(path).extension().string();
    // Lowercased so that "CLIP.MP4" is treated like "clip.mp4". The cast to unsigned char is
    // needed because tolower() is undefined for negative values.
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".mp4" || extension == ".m4v" || extension == ".mov" ? "mp4v" : "MJPG";
}

}  // namespace

// Four printable ASCII characters, space included, so a padded code passes. Bytes above 0x7e fail
// whether char is signed (negative, below 0x20) or unsigned.
bool is_fourcc(const std::string& text) {
    if (text.size() != 4) return false;
    for (char c : text)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// Hands a copy of the frame to the encoder thread, so true means queued, not encoded. The file is
// opened on the first call because the picture size is not known before.
bool VideoOutput::write(const cv::Mat& frame, std::string& error) {
    cv::Mat picture;  // a frame of its own: the caller reuses its buffers
    if (frame.channels() == 1)
        cv::cvtColor(frame, picture, cv::COLOR_GRAY2BGR);
    else
        picture = frame.clone();
    if (!writer_.isOpened()) {
        // An open that failed once is not tried again for later frames.
        if (failed_) {
            error = "cannot write video " + path_;
            return false;
        }
        quiet_video_library();
        if (!scratch_.create(path_, error, "video ")) return false;
        // The scratch file keeps the final file name, since the extension decides which container
        // is written.
        file_ = scratch_.file(fs::path(path_).filename().string());
        const std::string codec = fourcc_.empty() ? default_fourcc(path_) : fourcc_;
        // As for reading: FFmpeg, else OpenCV's own MJPG writer.
        bool opened = false;
        // An exception counts like a plain refusal and leads on to the next backend. The one that
        // worked is remembered, because check_written() reads the file back with it.
        for (int backend : {cv::CAP_FFMPEG, cv::CAP_OPENCV_MJPEG}) {
            try {
                opened = without_stderr([&] {
                    return writer_.open(file_, backend, fourcc_code(codec),
                                        fps_ > 0 ? fps_ : 25.0, picture.size(), true);
                });
            } catch (const cv::Exception&) {
                opened = false;
            }
            if (opened) {
                backend_ = backend;
                break;
            }
        }
        if (!opened) {
            failed_ = true;
            const std::string extension = fs::path(path_).extension().string();
            error = "cannot write video " + path_ +
                    (fourcc_.empty()
                         ? std::string(": no encoder for this file type; .avi works")
                         : ": codec " + fourcc_ + " is not available for " +
                               (extension.empty() ? std::string("files without extension")
                                                  : extension + " files") +
                               " (MJPG in .avi always is)");
            return false;
        }
        // Started only once the writer is open. From here on this thread alone writes to writer_,
        // until stop_encoder() has joined it.
        encoder_ = std::thread(&VideoOutput::encode_queued, this);
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // A short queue: enough to overlap, without holding many frames.
    changed_.wait(lock, [&] { return queue_.size() < 4 || failed_; });
    // A failure belongs to an earlier frame: up to four may be waiting and one more may be in the
    // encoder when it shows up here.
    if (failed_) {
        error = "cannot write video " + path_ + ": the encoder failed";
        return false;
    }
    queue_.push_back(std::move(picture));
    ++frames_;
    // notify_all, because the producer and the encoder wait on the same condition variable for
    // different conditions.
    changed_.notify_all();
    return true;
}

// The encoder thread's loop. It holds the mutex except while encoding, and after a failure it
// keeps waiting until closing_ is set, so the join in stop_encoder() works the same way in both
// cases.
void VideoOutput::encode_queued() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // Closing does not cut the queue short: the loop ends only when closing_ is set and no
        // picture is left.
        changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;  // closing, and everything written
        cv::Mat picture = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        // Encoding is the slow part; with the mutex released, write() can queue further frames
        // meanwhile. The picture is local by now and needs no lock.
        lock.unlock();
        bool ok = true;
        try {
            writer_.write(picture);
        } catch (const std::exception&) {
            ok = false;  // also out of memory: this thread must not end the process
        }
        lock.lock();
        if (!ok) {
            failed_ = true;
            queue_.clear();
            changed_.notify_all();
        }
    }
}

// May be called more than once, and is, by finish() and then the destructor: joinable() is false
// the second time, and also when no frame ever started the thread.
void VideoOutput::stop_encoder() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    if (encoder_.joinable()) encoder_.join();
    // Only after the join, as the thread may still be writing. Releasing also completes the file,
    // which has to happen before it is read back.
    writer_.release();
}

bool VideoOutput::check_written(const std::string& file, std::string& why) const {
    struct stat info;
    if (::stat(file.c_str(), &info) != 0 || info.st_size == 0) {
        why = "the encoder wrote nothing";
        return false;
    }
    // Every frame must read back: a file cut short by a full disk still
    // opens, and may even announce all its frames in its header.
    int64_t readable = 0;
    try {
        cv::VideoCapture capture(file, backend_);
        if (!capture.isOpened()) {
            why = "the file written does not open as a video";
            return false;
        }
        while (readable <= frames_ && capture.grab()) ++readable;
    } catch (const cv::Exception&) {
    }
    // The loop may count one past frames_, so surplus frames fail too: with 10 frames queued it
    // stops at 11. An exception while reading leaves the count reached so far, which is then
    // compared like any other.
    if (readable != frames_) {
        why = "only " + std::to_string(readable) + " of its " + std::to_string(frames_) +
              " frames read back";
        return false;
    }
    return true;
}

// Drains the encoder, reads the scratch file back and only then places it at path_, so a file that
// failed the check never gets there. With no frame queued there is nothing to place and the result
// is true.
bool VideoOutput::finish(std::string& error) {
    stop_encoder();
    if (!scratch_.created() || frames_ == 0) return !failed_ || frames_ == 0;
    int blamed = 0;
    charge_written_file(file_, blamed);  // the tests' full-disk hook
    std::string why;
    if (failed_) {
        why = "the encoder failed";
    } else if (!check_written(file_, why)) {
        int full = 0;
        // The system's reason goes in front when one is known, as in "No space left on device
        // (only 7 of its 10 frames read back)".
        if (blamed || disk_full(scratch_.path(), full))
            why = std::string(std::strerror(blamed ? blamed : full)) + " (" + why + ")";
    } else if (!scratch_.place(fs::path(file_).filename().string(), path_, error, "video ")) {
        // place() was given `error` itself, so its message is passed on instead of the one built
        // below.
        return false;
    } else {
        return true;
    }
    error = "cannot write video " + path_ + ": " + why;
    return false;
}

// The thread has to be joined here, since destroying a joinable std::thread ends the process.
// Without finish() nothing is placed at path_.
VideoOutput::~VideoOutput() { stop_encoder(); }

// The thread runs at once and uses the mutex, the queue and the flags, so these must be
// initialised before writer_; the order of declaration decides that.
ImageFilesOutput::ImageFilesOutput() : writer_(&ImageFilesOutput::write_queued, this) {}

// Files still queued are written before the join returns, but a failure among them is reported to
// nobody; call finish() first to learn of it.
ImageFilesOutput::~ImageFilesOutput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        closing_ = true;
        changed_.notify_all();
    }
    writer_.join();
}

// True means queued. The first failure sticks: every later call returns it and queues nothing.
bool ImageFilesOutput::write(const std::string& path, const cv::Mat& image, std::string& error) {
    cv::Mat copy = image.clone();
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return queue_.size() < 4 || !failure_.empty(); });
    if (!failure_.empty()) {
        error = failure_;
        return false;
    }
    queue_.emplace_back(path, std::move(copy));
    changed_.notify_all();
    return true;
}

bool ImageFilesOutput::finish(std::string& error) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The queue alone is not enough: the last image has left it while it is still being written,
    // which busy_ tells. The thread stays alive, so more files may be queued afterwards.
    changed_.wait(lock, [&] { return (queue_.empty() && !busy_) || !failure_.empty(); });
    if (failure_.empty()) return true;
    error = failure_;
    return false;
}

// Counts files completed, not queued, so it can lag behind the calls to write() until finish()
// returns.
int64_t ImageFilesOutput::written() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void ImageFilesOutput::write_queued() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || closing_; });
        if (queue_.empty()) return;  // closing, and everything written
        std::pair<std::string, cv::Mat> job = std::move(queue_.front());
        queue_.pop_front();
        // Set under the same lock as the pop, so finish() cannot see an empty queue and an idle
        // writer between the two.
        busy_ = true;
        lock.unlock();
        std::string why;
        bool ok = false;
        try {
            ok = write_image(job.first, job.second, why);
        } catch (const std::exception&) {
            // Out of memory while encoding: this thread must not end the process.
            why = "cannot write " + job.first + ": out of memory";
        }
        lock.lock();
        busy_ = false;
        if (ok) {
            ++written_;
        } else if (failure_.empty()) {
            failure_ = why;
            queue_.clear();  // later files would leave a gap before them
        }
        changed_.notify_all();
    }
}

// Accepts a directory or a file name pattern, told apart by a '%' after the last slash. `masks` is
// assigned only on success and keeps its old value on error.
bool parse_mask_files(const std::string& value, MaskFiles& masks, std::string& error) {
    const size_t slash = value.rfind('/');
    const std::string name = slash == std::string::npos ? value : value.substr(slash + 1);
    MaskFiles out;
    if (name.find('%') == std::string::npos) {
        out.dir = value;
        // For "masks", number 7 becomes masks/bin000007.png.
        out.pattern.prefix = (fs::path(value) / "bin").string();
        out.pattern.suffix = ".png";
        out.pattern.width = 6;
        out.pattern.zero_pad = true;
        masks = std::move(out);
        return true;
    }
    // The conversion is in the file name; the directory part is taken as written.
    if (!parse_sequence_pattern(name, out.pattern, error)) {
        error = "'" + value + "' is not DIR or a file name pattern with one integer conversion "
                "(%d, %0Nd, %Nd; %% for a %)";
        return false;
    }
    // "m%d.png" gives ".", "/m%d.png" gives "/" and "a/b/m%d.png" gives "a/b". The prefix then
    // gets the directory text back with its slash, so the pattern yields whole paths.
    out.dir = slash == std::string::npos ? "." : slash == 0 ? "/" : value.substr(0, slash);
    if (slash != std::string::npos) out.pattern.prefix = value.substr(0, slash + 1) + out.pattern.prefix;
    // Looked up in the text after the number: "%d_mask.png" gives ".png", while "v1.2_%d" has no
    // extension there and is refused.
    const size_t dot = out.pattern.suffix.rfind('.');
    const std::string extension = dot == std::string::npos ? "" : out.pattern.suffix.substr(dot);
    bool writable = false;
    try {
        // Only the extension matters to this query; "mask" is a filler name and no file is
        // created.
        writable = !extension.empty() && cv::haveImageWriter("mask" + extension);
    } catch (const cv::Exception&) {
        writable = false;
    }
    if (!writable) {
        error = "'" + name + "' does not end in an image format OpenCV can write (.png, .pgm, "
                ".bmp, .tif)";
        return false;
    }
    masks = std::move(out);
    return true;
}

std::vector<std::string> existing_masks(const MaskFiles& masks) {
    std::vector<std::string> found;
    // Without a slash rfind() returns npos, and npos + 1 wraps to 0, giving an empty string. Names
    // found in "." are thus compared without a "./" that the pattern does not have either.
    const std::string prefix_dir = masks.pattern.prefix.substr(0, masks.pattern.prefix.rfind('/') + 1);
    std::error_code code;
    // A directory that is missing or cannot be read ends the loop without an exception, with what
    // was found so far.
    for (fs::directory_iterator it(masks.dir, code), end; !code && it != end; it.increment(code)) {
        const std::string path = prefix_dir + it->path().filename().string();
        int64_t number = 0;
        std::error_code ignored;
        // A directory of that name is in the way, but it is not a mask.
        if (masks.pattern.number_of(path, number) && !it->is_directory(ignored))
            found.push_back(path);
    }
    // Directory order is unspecified. The sort is by text, so without zero padding m10.png comes
    // before m9.png.
    std::sort(found.begin(), found.end());
    return found;
}

void draw_overlay(const cv::Mat& frame, const cv::Mat& mask, cv::Mat& out) {
    if (frame.channels() == 1)
        cv::cvtColor(frame, out, cv::COLOR_GRAY2BGR);
    else if (frame.channels() == 4)
        cv::cvtColor(frame, out, cv::COLOR_BGRA2BGR);
    else
        frame.copyTo(out);
    // The loop below reads one mask byte per pixel, so a mask of another size or type leaves the
    // plain picture.
    if (mask.size() != out.size() || mask.type() != CV_8UC1) return;
    // Halfway towards pure red, in one pass over the foreground only.
    for (int y = 0; y < out.rows; ++y) {
        const uint8_t* m = mask.ptr<uint8_t>(y);
        uint8_t* p = out.ptr<uint8_t>(y);
        for (int x = 0; x < out.cols; ++x, p += 3) {
            if (!m[x]) continue;
            // Blue, green, red (200, 100, 50) becomes (100, 50, 153). Adding 256 still fits a
            // byte: red 255 gives 511 >> 1 = 255.
            p[0] = static_cast<uint8_t>(p[0] >> 1);
            p[1] = static_cast<uint8_t>(p[1] >> 1);
            p[2] = static_cast<uint8_t>((p[2] + 256) >> 1);
        }
    }
    // Drawn after the tint, which would otherwise halve the yellow lines. Only outer contours are
    // taken, so holes in the foreground get no outline.
    std::vector<std::vector<cv::Point>> outlines;
    cv::findContours(mask, outlines, cv::RETR_EXTERNAL, cv::CHAIN_APPROX_SIMPLE);
    cv::drawContours(out, outlines, -1, cv::Scalar(0, 255, 255), 1, cv::LINE_8);
}

}  // namespace kxcli
