// FFmpeg's messages: off the terminal, decoder errors counted.
#include "video_log.h"

#ifdef KORVIX_HAVE_AVUTIL
extern "C" {
#include <libavutil/log.h>
}
#endif

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdlib>
#include <mutex>

namespace kxcli {
namespace {

std::atomic<int64_t> g_decode_errors{0};

#ifdef KORVIX_HAVE_AVUTIL
// May be called from FFmpeg's own decoding threads, several at once.
extern "C" void count_video_message(void* context, int level, const char*, va_list) {
    if (level > AV_LOG_ERROR || !context) return;
    const AVClass* cls = *static_cast<const AVClass* const*>(context);
    if (!cls) return;
    const AVClassCategory category = cls->get_category ? cls->get_category(context) : cls->category;
    if (category == AV_CLASS_CATEGORY_DECODER || category == AV_CLASS_CATEGORY_DEMUXER)
        ++g_decode_errors;
}
#endif

}  // namespace

void quiet_video_library() {
    static std::once_flag once;
    std::call_once(once, [] {
#ifdef KORVIX_HAVE_AVUTIL
        // OpenCV only sets FFmpeg's level when it starts FFmpeg, and keeps
        // this callback (unless OPENCV_FFMPEG_LOGLEVEL asks for its own).
        av_log_set_callback(count_video_message);
#else
        // Read by OpenCV when it starts FFmpeg: -8 is FFmpeg's "quiet".
        ::setenv("OPENCV_FFMPEG_LOGLEVEL", "-8", 0);
#endif
    });
}

int64_t video_decode_errors() { return g_decode_errors.load(); }

int silence_stderr() {
    const int saved = ::dup(STDERR_FILENO);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (saved < 0 || null < 0 || ::dup2(null, STDERR_FILENO) < 0) {
        if (null >= 0) ::close(null);
        if (saved >= 0) ::close(saved);
        return -1;
    }
    ::close(null);
    return saved;
}

void restore_stderr(int saved) {
    if (saved < 0) return;
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
}

}  // namespace kxcli
