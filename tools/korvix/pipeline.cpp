// The frame loop of `korvix run`.
#include "pipeline.h"

#include "frame_source.h"
#include "homography_file.h"
#include "kx_handles.h"
#include "outputs.h"
#include "progress.h"
#include "run_files.h"
#include "stabilizer.h"

#include <korvix/korvix.hpp>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>

namespace kxcli {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// volatile sig_atomic_t is the type a signal handler may portably write; the handler sets it and
// the frame loop reads it between frames.
volatile std::sig_atomic_t g_interrupted = 0;
extern "C" void on_interrupt(int) { g_interrupted = 1; }

// Ctrl-C ends the loop after the current frame, so that outputs are closed.
class InterruptGuard {
public:
    // The flag is cleared before the handler is installed, so an interrupt left from an earlier
    // run can't end this one.
    InterruptGuard() {
        g_interrupted = 0;
        previous_ = std::signal(SIGINT, on_interrupt);
    }
    ~InterruptGuard() { std::signal(SIGINT, previous_); }
    InterruptGuard(const InterruptGuard&) = delete;
    InterruptGuard& operator=(const InterruptGuard&) = delete;

private:
    void (*previous_)(int);
};

std::string size_text(int w, int h) { return std::to_string(w) + "x" + std::to_string(h); }

// An image of the library over the grey frame's pixels (no copy), stamped
// with the frame number; a copy only when the row stride does not fit.
Image frame_image(const cv::Mat& grey, int64_t number) {
    Image image;
    // zv_image_wrap takes the stride as an int. The wrapped image borrows the pixels, so grey must
    // outlive it.
    if (grey.step[0] <= static_cast<size_t>(INT_MAX)) {
        image.reset(zv_image_wrap(grey.data, static_cast<int>(grey.step[0]), ZV_FORMAT_U8,
                                  grey.cols, grey.rows));
    } else {
        image.reset(zv_image_create(nullptr, ZV_CREATE_DEFAULT, ZV_FORMAT_U8, grey.cols,
                                    grey.rows, nullptr));
        if (image) {
            int32_t stride = 0;
            uint8_t* pixels = zv_image_write_pixels_c(image.get(), 0, &stride);
            // Row by row, because the two strides may differ; the ptrdiff_t cast keeps y * stride
            // from overflowing int in a large image.
            for (int y = 0; y < grey.rows; ++y)
                std::memcpy(pixels + static_cast<ptrdiff_t>(y) * stride, grey.ptr(y),
                            static_cast<size_t>(grey.cols));
        }
    }
    if (image) zv_image_set_time(image.get(), number);
    return image;
}

// A new image of the library holding a copy of an 8-bit grey picture.
Image image_from(const cv::Mat& grey, int format) {
    // Owns its pixels, unlike frame_image: the index picture it is made from goes out of scope
    // long before the loop uses the copy. A null result means that the library could not create
    // the image.
    Image image(zv_image_create(nullptr, ZV_CREATE_DEFAULT, format, grey.cols, grey.rows, nullptr));
    if (!image) return image;
    int32_t stride = 0;
    uint8_t* pixels = zv_image_write_pixels_c(image.get(), 0, &stride);
    for (int y = 0; y < grey.rows; ++y)
        std::memcpy(pixels + static_cast<ptrdiff_t>(y) * stride, grey.ptr(y),
                    static_cast<size_t>(grey.cols));
    return image;
}

// A read-only view of a library mask as an OpenCV matrix.
cv::Mat view_of(const zv_image* image) {
    // The matrix points into the library's buffer and doesn't keep it alive, so it may be used
    // only as long as the image exists.
    int32_t stride = 0;
    const uint8_t* pixels = zv_image_read_pixels_c(image, 0, &stride);
    return cv::Mat(zv_image_get_height(image), zv_image_get_width(image), CV_8UC1,
                   const_cast<uint8_t*>(pixels), static_cast<size_t>(stride));
}

std::string missing_rows(const std::string& path, const Homographies& homographies,
                         int64_t last) {
    return path + " has " + std::to_string(homographies.rows()) + " rows, but frames up to " +
           std::to_string(last) + " need one row each (row i moves frame i to frame i+1)";
}

}  // namespace

// Seconds for a frame, from the source's stamp if it has one (not negative), else from the number
// and the first positive rate among the option, the source and 25. Frame 1 is at 0 s, and frame 51
// at 25 fps is at 2.0 s. After 2.0, a stamp of 1.96 gives 2.0 again.
double frame_time(const FrameSource& source, int64_t number, double fps_option, double previous) {
    double time = source.time_ms() / 1000.0;
    if (source.time_ms() < 0) {
        const double fps = fps_option > 0 ? fps_option : source.fps() > 0 ? source.fps() : 25.0;
        time = static_cast<double>(number - 1) / fps;
    }
    // Stamps of a damaged or oddly muxed video may go back; time does not.
    return time < previous ? previous : time;
}

namespace {

// Returns 0 when the run ended normally or by Ctrl-C, 2 for a bad mask pattern, quality options or
// parameters, and 1 for other failures. Before the loop a failure returns at once; inside it a
// failure sets result and breaks, so that the outputs are still finished below.
int run_frames(const RunOptions& options, const FrameHook& hook, RunSummary& summary,
               std::string& error, kx::ReportCollector& reports) {
    summary = RunSummary();
    summary.input = options.input == "-" ? "standard input" : options.input;
    summary.motion = !options.homographies.empty() || options.stabilize;

    // Outputs are checked against the inputs and each other before anything
    // is read or written.
    std::optional<MaskFiles> masks;
    if (!options.masks.empty()) {
        masks.emplace();
        if (!parse_mask_files(options.masks, *masks, error)) return 2;
    }
    if (!check_run_files(options, masks ? &*masks : nullptr, error)) return 1;

    std::unique_ptr<FrameSource> source = open_frame_source(options.input, error);
    if (!source) return 1;

    Homographies homographies;
    if (!options.homographies.empty() &&
        !load_homographies(options.homographies, homographies, error))
        return 1;

    // The last frame number the run will reach, when the input's length is known.
    int64_t total = source->total_frames();
    // -1 means unknown. With 100 frames and a start of 11 this gives 90, or 50 under a limit of
    // 50; a start past the end gives 0.
    int64_t planned = -1;
    if (total >= 0) {
        planned = total >= options.start ? total - options.start + 1 : 0;
        if (options.max_frames > 0 && planned > options.max_frames) planned = options.max_frames;
    } else if (options.max_frames > 0) {
        planned = options.max_frames;
    }
    // A file that ends before the run does is most likely the wrong file.
    if (!options.homographies.empty() && total >= 0 && planned > 1) {
        // A start of 11 with 90 planned frames ends at 100. A single frame needs no move, hence
        // the test for more than one; inputs of unknown length are checked frame by frame in the
        // loop.
        int64_t last = options.start + planned - 1;
        if (homographies.last_frame() < last) {
            error = missing_rows(options.homographies, homographies, last);
            return 1;
        }
    }

    if (masks && !prepare_output_dir(masks->dir, error)) return 1;
    if (options.start > 1 && !source->seek(options.start, error)) return 1;

    cv::Mat image, grey, previous_grey, overlay;
    // The first frame is read ahead of the loop because its size fixes the subtractor and the
    // index image. The loop therefore starts with a frame in hand and reads the next one at its
    // end.
    FrameSource::Status status = source->read(image, error);
    if (status == FrameSource::Status::error) return 1;
    if (status == FrameSource::Status::end) {
        error = "no frame to process in " + options.input;
        return 1;
    }
    if (!to_grey(image, grey, error)) return 1;
    const int width = grey.cols, height = grey.rows;
    summary.width = width;
    summary.height = height;

    // A given index image replaces the stage's own index; its post-processing stays.
    Image thresh_index;
    kx::quality::Options quality = options.quality;
    if (!options.thresh_index_image.empty()) {
        // IMREAD_GRAYSCALE gives one 8-bit channel whatever the file holds, as image_from needs,
        // since it copies one byte per pixel. imread reports an unreadable file by an empty
        // matrix.
        const cv::Mat index_picture = cv::imread(options.thresh_index_image, cv::IMREAD_GRAYSCALE);
        if (index_picture.empty()) {
            error = "cannot read --thresh-index-image " + options.thresh_index_image;
            return 1;
        }
        if (index_picture.cols != width || index_picture.rows != height) {
            error = "--thresh-index-image " + options.thresh_index_image + " is " +
                    size_text(index_picture.cols, index_picture.rows) + ", the frames are " +
                    size_text(width, height);
            return 1;
        }
        thresh_index = image_from(index_picture, ZV_FORMAT_U8);
        if (!thresh_index) {
            error = "the library could not create a " + size_text(width, height) + " image";
            return 1;
        }
        // Set on the local copy of the options and before check(), so that what is checked is what
        // the subtractor is created with.
        quality.index = KORVIX_INDEX_CONSTANT;
    }
    const std::string why_quality = quality.check();
    if (!why_quality.empty()) {
        error = why_quality;
        return 2;
    }

    QualityHandle subtractor(
        korvix_quality_create(width, height, options.threads ? 1 : 0, &options.params, &quality));
    if (!subtractor) {
        // The reason is looked up only after a refusal: a parameter problem returns 2 like other
        // usage errors, and without one the size is named and 1 returned.
        std::string why = check_params(options.params);
        error = why.empty() ? "the library could not create a subtractor for " +
                                  size_text(width, height) + " frames"
                            : why;
        return why.empty() ? 1 : 2;
    }
    const uint32_t flags = options.learn_foreground ? KORVIX_QUALITY_LEARN_ALL : 0;

    // Creating these objects opens no file; the first write() does. They are optional because an
    // output that was not asked for must not exist for the loop or the finishing steps.
    std::optional<VideoOutput> overlay_video, mask_video;
    if (!options.overlay.empty())
        overlay_video.emplace(options.overlay, source->fps(), options.fourcc);
    if (!options.mask_video.empty())
        mask_video.emplace(options.mask_video, source->fps(), options.fourcc);
    // Its constructor starts the writer thread, so it is made only when masks are wanted. From
    // here on mask_files is set exactly when masks is.
    std::optional<ImageFilesOutput> mask_files;
    if (masks) mask_files.emplace();

    Progress progress(progress_wanted(options.quiet), planned);
    // Stays in force until the function returns, so Ctrl-C while the outputs are being finished
    // only sets the flag and can't cut them off.
    InterruptGuard interrupt_guard;
    // next_number() is one past the frame in hand: after frame 11 was read it is 12.
    summary.first_frame = source->next_number() - 1;
    const Clock::time_point loop_start = Clock::now();
    const double pixels = static_cast<double>(width) * height;

    int result = 0;
    // Below the time of any first frame, so frame_time doesn't hold that one back.
    double time = -1;
    for (;;) {
        const int64_t number = source->next_number() - 1;
        // The model and the index image are fixed to the first frame's size, so a change of size
        // ends the run instead of reaching the library.
        if (grey.cols != width || grey.rows != height) {
            error = "frame " + std::to_string(number) + " is " + size_text(grey.cols, grey.rows) +
                    ", but the input started with " + size_text(width, height) + " frames";
            result = 1;
            break;
        }
        Image frame(frame_image(grey, number));
        if (!frame) {
            error = "the library could not take frame " + std::to_string(number);
            result = 1;
            break;
        }

        // The camera's move from the previous frame, carried over before matching.
        std::optional<zv_homography> move;
        // The first processed frame has no predecessor in the model, so no move is applied to it,
        // even when the run starts later in the input.
        if (summary.frames > 0 && !options.homographies.empty()) {
            if (number > homographies.last_frame()) {
                error = missing_rows(options.homographies, homographies, number);
                result = 1;
                break;
            }
            const zv_homography* h = homographies.before(number);
            // A missing or identity row means that the camera stood still, and the call to the
            // library is left out; such frames don't count in moves_applied.
            if (h && !is_identity(*h)) move = *h;
        } else if (summary.frames > 0 && options.stabilize) {
            // When the estimate fails the frame is still processed, as if the camera had not
            // moved, and is only counted for the summary.
            zv_homography h{};
            if (estimate_camera_motion(previous_grey, grey, h))
                move = h;
            else
                ++summary.moves_not_estimated;
        }

        // Started after the motion estimate, so library_seconds covers the move and the foreground
        // call but not the stabilizer.
        Clock::time_point library_start = Clock::now();
        if (move) {
            if (korvix_quality_move(subtractor.get(), frame.get(), &*move) != 0) {
                error = "the library could not follow the camera move to frame " +
                        std::to_string(number);
                result = 1;
                break;
            }
            ++summary.moves_applied;
        }
        // thresh_index is null unless an index image was given; then the stage uses its own index.
        Image foreground(korvix_quality_process(subtractor.get(), frame.get(), thresh_index.get(), flags));
        if (!foreground) {
            error = "the library could not compute the foreground of frame " +
                    std::to_string(number);
            result = 1;
            break;
        }
        summary.library_seconds += seconds_since(library_start);

        // Points into foreground, which lives until the end of this iteration; whatever keeps the
        // mask longer has to copy it, as the mask file queue does.
        const cv::Mat mask = view_of(foreground.get());
        if (mask.cols != width || mask.rows != height) {
            error = "the library returned a mask of the wrong size for frame " +
                    std::to_string(number);
            result = 1;
            break;
        }
        // Adds a share between 0 and 1 per frame; format_summary divides the sum by the number of
        // frames.
        summary.foreground_share_sum += cv::countNonZero(mask) / pixels;

        // Videos first: a video that cannot be opened fails before any mask file.
        if (overlay_video) {
            draw_overlay(image, mask, overlay);
            if (!overlay_video->write(overlay, error)) {
                result = 1;
                break;
            }
        }
        if (mask_video && !mask_video->write(mask, error)) {
            result = 1;
            break;
        }
        if (mask_files) {
            // The files are written on another thread, so an error returned here may belong to the
            // mask of an earlier frame.
            if (!mask_files->write(masks->pattern.path(number), mask, error)) {
                result = 1;
                break;
            }
        }
        // Counted once the outputs have accepted the frame, and before the hook runs, so a frame
        // refused by the hook is still included.
        ++summary.frames;
        summary.last_frame = number;
        time = frame_time(*source, number, options.fps, time);
        // The matrices in the view are reused or freed with the next frame; a hook that wants to
        // keep one must clone it.
        if (hook && !hook(FrameView{number, image, grey, mask, time, planned}, error)) {
            result = 1;
            break;
        }
        // Reports of a frame that went on anyway are printed as they come.
        kx::CollectReports::pass_on(reports.take(), logger_sink{nullptr, nullptr});
        progress.update(summary.frames);

        // Looked at after the frame has gone to the outputs, so an interrupted run ends with whole
        // frames and result 0.
        if (g_interrupted) {
            summary.interrupted = true;
            break;
        }
        // Tested before the next read, so a limited run takes no frame from the input that it
        // won't process.
        if (options.max_frames > 0 && summary.frames >= options.max_frames) break;
        // A deep copy: assigning the matrix would share its pixels, which the next to_grey may
        // overwrite.
        if (summary.motion) grey.copyTo(previous_grey);
        status = source->read(image, error);
        if (status == FrameSource::Status::end) break;
        if (status == FrameSource::Status::error || !to_grey(image, grey, error)) {
            result = 1;
            break;
        }
    }
    // Every output is finished, also after a failure: what was written up to
    // it is complete and in place. The first failure is the one reported.
    std::string output_error;
    // finish() stands before the test of result so that it runs after a failure too; output_error
    // keeps its message from replacing the first one.
    if (mask_files && !mask_files->finish(output_error) && result == 0) {
        error = output_error;
        result = 1;
    }
    for (std::optional<VideoOutput>* video : {&mask_video, &overlay_video})
        if (*video && !(*video)->finish(output_error) && result == 0) {
            error = output_error;
            result = 1;
        }
    // Must follow finish(), when written() is final. With a first frame of 11 and 90 masks written
    // the range ends at 100; with none written it ends before it begins.
    if (masks && options.overwrite &&
        !remove_stale_masks(*masks, summary.first_frame,
                            summary.first_frame + mask_files->written() - 1, output_error) &&
        result == 0) {
        error = output_error;
        result = 1;
    }
    // Taken after the outputs are finished, so the time includes encoding and writing what was
    // still queued.
    summary.loop_seconds = seconds_since(loop_start);
    summary.damaged_frames = source->damaged_frames();
    progress.finish();

    if (mask_files)
        summary.outputs.push_back(
            (options.masks.find('%') == std::string::npos ? options.masks + "/" : options.masks) +
            " (" + std::to_string(mask_files->written()) + " masks)");
    // A video without frames was never opened, so it isn't listed as written.
    for (const std::optional<VideoOutput>* video : {&mask_video, &overlay_video})
        if (*video && (*video)->frames() > 0)
            summary.outputs.push_back((*video)->path() + " (" +
                                      std::to_string((*video)->frames()) + " frames)");
    return result;
}

}  // namespace

int run_pipeline(const RunOptions& options, const FrameHook& hook, RunSummary& summary,
                 std::string& error) {
    // The library's reports while the run works: those of a failure join its
    // error line, so that the user reads one line; the collector outlives the
    // subtractor, whose workers report to it.
    kx::ReportCollector reports;
    int result;
    {
        // The inner scope ends the collecting before the remaining reports are taken below.
        kx::CollectReports collecting(reports, kx::CollectReports::Keep);
        result = run_frames(options, hook, summary, error, reports);
    }
    // run_frames empties the collector after each frame that went through, so after a failure in
    // the loop the reports of earlier good frames don't end up in the error line.
    const std::vector<kx::ReportCollector::Entry> left = reports.take();
    if (result != 0 && !left.empty()) {
        error += " (" + kx::ReportCollector::text_of(left) + ")";
    } else {
        kx::CollectReports::pass_on(left, logger_sink{nullptr, nullptr});
    }
    return result;
}

// Applies to the whole process: OpenCV's parallel functions then run on the calling thread.
void single_threaded_opencv() { cv::setNumThreads(1); }

// An empty string means that there is nothing to warn about.
std::string damage_warning(const RunSummary& s) {
    if (s.damaged_frames == 0) return {};
    return s.input + ": " + std::to_string(s.damaged_frames) + " of " + std::to_string(s.frames) +
           " frames had decoding errors (a damaged video: their masks show what the decoder made "
           "of them)";
}

std::string format_summary(const RunSummary& s) {
    char line[256];
    std::string text;
    auto add = [&](const char* label, const std::string& value) {
        // 13 is the length of "camera moves:", the longest label, so the values line up in one
        // column.
        std::snprintf(line, sizeof line, "%-13s %s\n", label, value.c_str());
        text += line;
    };
    // No measured time, as after a run that failed before its loop, prints "- fps" instead of
    // dividing by zero; 50 frames in 2 seconds print "25.0 fps".
    auto fps = [](int64_t frames, double seconds) {
        char buffer[64];
        if (seconds > 0)
            std::snprintf(buffer, sizeof buffer, "%.1f fps", static_cast<double>(frames) / seconds);
        else
            std::snprintf(buffer, sizeof buffer, "- fps");
        return std::string(buffer);
    };
    // The width is still 0 when the run failed before its first frame was converted, and the size
    // is then left out.
    add("input:", s.input + (s.width > 0 ? " (" + size_text(s.width, s.height) + ")" : ""));
    std::string frames = std::to_string(s.frames);
    if (s.frames > 0)
        frames += " (" + std::to_string(s.first_frame) + " to " + std::to_string(s.last_frame) + ")";
    if (s.interrupted) frames += ", interrupted";
    if (s.damaged_frames > 0) frames += ", " + std::to_string(s.damaged_frames) + " damaged";
    add("frames:", frames);
    add("library:", fps(s.frames, s.library_seconds) + " (move, foreground and update)");
    add("whole loop:", fps(s.frames, s.loop_seconds) + " (with reading and writing)");
    char share[64];
    // Two frames with shares of 0.10 and 0.30 sum to 0.40 and print 20.00 %; without frames the
    // value is 0.
    std::snprintf(share, sizeof share, "%.2f %% of the pixels per frame on average",
                  s.frames > 0 ? 100.0 * s.foreground_share_sum / static_cast<double>(s.frames) : 0.0);
    add("foreground:", share);
    if (s.motion)
        add("camera moves:", std::to_string(s.moves_applied) + " followed" +
                                 (s.moves_not_estimated
                                      ? ", " + std::to_string(s.moves_not_estimated) +
                                            " could not be estimated"
                                      : std::string()));
    std::string written;
    for (const std::string& output : s.outputs) written += (written.empty() ? "" : ", ") + output;
    add("written:", written.empty() ? "nothing" : written);
    return text;
}

}  // namespace kxcli
