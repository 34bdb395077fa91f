// A threaded handle in a child process after fork(): the parent's worker
// threads do not exist there, so the child's handle starts workers of its
// own on first use, gives the masks the handle would have given in the
// parent, and is deleted without waiting for threads that are not there. The
// parent's handle goes on with its own workers. An alarm ends a child that
// hangs, which the parent sees as a signal instead of an exit status.
#include "fastpath_fixture.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>

#if defined(__SANITIZE_THREAD__)
#define FORK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FORK_TSAN 1
#endif
#endif

using namespace kxtest;

namespace {

constexpr int W = 96, H = 64;
constexpr unsigned kAlarmSeconds = 60;

// Runs fn in a child process, which exits with fn's result (0 for success);
// the child's wait status. The child skips the test framework's teardown.
int in_child(const std::function<int()>& fn) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        alarm(kAlarmSeconds);
        std::_Exit(fn());
    }
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    return status;
}

std::string describe(int status) {
    if (status == -1) return "fork or waitpid failed";
    if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status)) + " (SIGALRM: it hung)";
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    return "status " + std::to_string(status);
}

// A threaded handle and an unthreaded one, fed the same frames, the first
// `learnt` of them at once (ok: both handles made, their masks agreed).
struct Pair {
    Pair(const TestVideo& v, int learnt) : video(v), index(v.thresh_index()) {
        threaded = make_korvix(W, H, true);
        plain = make_korvix(W, H, false);
        ok = threaded && threaded->workers && plain && run(0, learnt) == 0;
    }
    // Frames from .. to - 1 on both; 0 when every mask agreed, else the
    // first frame that differed, plus 1.
    int run(int from, int to) {
        for (int i = from; i < to; ++i) {
            Image f = video.frame(i);
            Image a(korvix_calc_foreground(threaded.get(), f.get(), index.get()));
            Image b(korvix_calc_foreground(plain.get(), f.get(), index.get()));
            if (!a || !b || pixels_of(a.get()) != pixels_of(b.get())) return i + 1;
            korvix_update(threaded.get(), f.get(), a.get());
            korvix_update(plain.get(), f.get(), b.get());
        }
        return 0;
    }
    const TestVideo& video;
    Image index;
    Korvix threaded, plain;
    bool ok = false;
};

// The child's own workers: started in this process, both of them.
bool own_workers(const korvix* k) {
    return k->workers && k->workers->pid == getpid() && k->workers->num_threads == 2;
}

#ifdef FORK_TSAN
#define SKIP_UNDER_TSAN() GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a multi-threaded fork"
#else
#define SKIP_UNDER_TSAN() (void)0
#endif

// Frames before the fork (the workers just served them and spin, or block
// after a pause), frames in the child, frames in the parent afterwards; with
// the workers taking bands, and on ZV_PATH_C, where the caller's thread waits
// for one worker per model.
TEST(KorvixFork, ChildGetsWorkingWorkersAndTheSameMasks) {
    SKIP_UNDER_TSAN();
    TestVideo video(W, H, 17);
    for (int path : {ZV_PATH_AUTO, ZV_PATH_C})
    for (int pause_ms : {0, 5}) {
        SCOPED_TRACE(testing::Message() << "path " << path << ", pause before fork " << pause_ms << " ms");
        KernelPath kernels(path);
        Pair p(video, 30);
        ASSERT_TRUE(p.ok);
        if (pause_ms) usleep(static_cast<useconds_t>(pause_ms) * 1000);
        const int status = in_child([&] {
            if (p.run(30, 60) != 0) return 1;
            if (!own_workers(p.threaded.get())) return 2;
            p.threaded.reset();
            return 0;
        });
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
        // The parent's workers were not disturbed.
        EXPECT_EQ(p.run(30, 60), 0);
        EXPECT_EQ(p.threaded->workers->pid, getpid());
    }
}

// A child that never uses the handle deletes it at once; a grandchild,
// forked from a child that restarted the workers, restarts them again.
TEST(KorvixFork, DeleteInTheChildAndForkAgain) {
    SKIP_UNDER_TSAN();
    TestVideo video(W, H, 18);
    Pair p(video, 20);
    ASSERT_TRUE(p.ok);
    int status = in_child([&] {
        p.threaded.reset();
        return 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);

    status = in_child([&] {
        if (p.run(20, 30) != 0 || !own_workers(p.threaded.get())) return 1;
        const int inner = in_child([&] { return p.run(30, 40) != 0 || !own_workers(p.threaded.get()) ? 1 : 0; });
        if (!WIFEXITED(inner) || WEXITSTATUS(inner) != 0) return 2;
        return p.run(30, 40) != 0 ? 3 : 0;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
    EXPECT_EQ(p.run(20, 40), 0);
}

// When the child cannot start workers, its handle works on the child's
// thread alone, with a report, and gives the same masks.
TEST(KorvixFork, ChildWithoutWorkersRunsOnItsOwnThread) {
    SKIP_UNDER_TSAN();
    TestVideo video(W, H, 19);
    Pair p(video, 20);
    ASSERT_TRUE(p.ok);
    const int status = in_child([&] {
        ReportRecorder rec;
        int result = 0;
        {
            FaultScope fault(1, ZV_FAULT_THREAD);
            if (p.run(20, 21) != 0) result = 1;
        }
        if (rec.trace() != std::vector<std::string>{"create_threads: pthread_create failed"}) result = 2;
        if (p.threaded->workers->num_threads != 0 || p.run(21, 40) != 0) result = 3;
        p.threaded.reset();
        return result;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << describe(status);
}

}  // namespace
