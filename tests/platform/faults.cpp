// Failure injection: counting of failable steps, the n-th step failing, and
// the clean failure of every image-making entry point.
#include <gtest/gtest.h>

#include <korvix/zv_image.h>
#include <korvix/zv_system.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "image_internal.h"
#include "test_support.h"

using kxtest::Image;
using kxtest::ReportRecorder;

namespace {

// Injection settings and counters outlive a single test, so both ends switch injection off: a
// failure still pending would otherwise hit a later test. zv_fault_fail_nth also zeroes the
// counters, which the exact counts below rely on.
class Faults : public ::testing::Test {
protected:
    void SetUp() override { zv_fault_fail_nth(0, 0); }
    void TearDown() override { zv_fault_fail_nth(0, 0); }
};

TEST_F(Faults, CountsStepsPerKind) {
    Image a = kxtest::make_uniform(4, 4, ZV_FORMAT_U8, 1);
    void* p = zv_malloc(8);
    void* q = zv_calloc(2, 8);
    zv_free(p);
    zv_free(q);
    Image b(zv_image_copy(a.get(), ZV_COPY_DATA, nullptr));
    // Two images are made, by make_uniform and by the copy. The memory behind them does not show
    // up as ZV_FAULT_ALLOC, which counts just the zv_malloc and zv_calloc calls.
    EXPECT_EQ(zv_fault_count(ZV_FAULT_IMAGE), 2);
    EXPECT_EQ(zv_fault_count(ZV_FAULT_ALLOC), 2);
    // A mask of several kinds gives the sum of their counts, here 2 + 2.
    EXPECT_EQ(zv_fault_count(ZV_FAULT_IMAGE | ZV_FAULT_ALLOC), 4);
    EXPECT_EQ(zv_fault_count(ZV_FAULT_WARP | ZV_FAULT_THREAD), 0);
    EXPECT_EQ(zv_fault_triggered(), 0);
    zv_fault_reset_counts();
    EXPECT_EQ(zv_fault_count(ZV_FAULT_ALL), 0);
    // Refused calls are not steps: nothing was attempted.
    ReportRecorder rec;
    EXPECT_EQ(zv_image_create(nullptr, 7, ZV_FORMAT_U8, 0, 1, nullptr), nullptr);
    EXPECT_EQ(zv_fault_count(ZV_FAULT_ALL), 0);
}

TEST_F(Faults, OnlyTheNthStepOfTheMaskFails) {
    for (int n = 1; n <= 4; ++n) {
        ReportRecorder rec;
        // Restarts the numbering for this round. With n = 2 the five creations below give made,
        // null, made, made, made: the failure strikes once and later steps succeed again.
        zv_fault_fail_nth(n, ZV_FAULT_IMAGE);
        std::vector<bool> made;
        void* mem = zv_malloc(4);  // another kind: neither counted nor failed
        EXPECT_NE(mem, nullptr);
        zv_free(mem);
        for (int i = 1; i <= 5; ++i) {
            Image im(zv_image_create(nullptr, 7, ZV_FORMAT_U8, 3, 3, nullptr));
            made.push_back(im != nullptr);
        }
        for (int i = 1; i <= 5; ++i) EXPECT_EQ(made[size_t(i - 1)], i != n) << n;
        EXPECT_EQ(zv_fault_triggered(), 1);
        // The failed step is counted as well, so five attempts give 5 and not 4.
        EXPECT_EQ(zv_fault_count(ZV_FAULT_IMAGE), 5);
        EXPECT_EQ(zv_fault_count(ZV_FAULT_ALLOC), 1);
        ASSERT_EQ(rec.count(), 1u);
        EXPECT_EQ(rec.reports()[0].function, "zv_image_create");
        EXPECT_EQ(rec.messages()[0], "Failed to allocate image");
    }
}

TEST_F(Faults, MaskCombinesKindsInOneCount) {
    ReportRecorder rec;
    zv_fault_fail_nth(3, ZV_FAULT_IMAGE | ZV_FAULT_ALLOC);
    Image a(zv_image_create(nullptr, 7, ZV_FORMAT_U8, 3, 3, nullptr));  // 1
    void* p = zv_malloc(1);                                              // 2
    void* q = zv_calloc(1, 1);                                           // 3: fails
    Image b(zv_image_copy(a.get(), ZV_COPY_DATA, nullptr));              // 4
    // The copy is step 4 and succeeds, so the injection is spent after step 3 even though the
    // kinds are mixed.
    EXPECT_TRUE(a && b);
    EXPECT_NE(p, nullptr);
    EXPECT_EQ(q, nullptr);
    zv_free(p);
    EXPECT_EQ(rec.trace(), (std::vector<std::string>{"zv_calloc: Out of memory (1 bytes)"}));
}

TEST_F(Faults, ThreadStepFailsWithErrorCode) {
    zv_fault_fail_nth(1, ZV_FAULT_THREAD);
    pthread_t t;
    // This call is the failing step, so no thread exists and t must not be joined.
    EXPECT_NE(zv_thread_create(&t, [](void*) -> void* { return nullptr; }, nullptr), 0);
    EXPECT_TRUE(zv_fault_triggered());
    // Step 2 is past the injected one and starts a real thread. It returns its argument, so
    // getting &t back from the join shows that the function ran with the pointer given.
    ASSERT_EQ(zv_thread_create(&t, [](void* arg) -> void* { return arg; }, &t), 0);
    void* result = nullptr;
    pthread_join(t, &result);
    EXPECT_EQ(result, &t);
}

TEST_F(Faults, OffAndResetKeepInjectionSetting) {
    zv_fault_fail_nth(2, ZV_FAULT_IMAGE);
    Image a(zv_image_create(nullptr, 7, ZV_FORMAT_U8, 3, 3, nullptr));
    // Creating a was step 1. The reset zeroes the reported count but not the position towards the
    // n-th step; if it did, the copy below would be step 1 again and succeed.
    zv_fault_reset_counts();
    EXPECT_EQ(zv_fault_count(ZV_FAULT_IMAGE), 0);
    {
        ReportRecorder rec;
        EXPECT_EQ(zv_image_copy(a.get(), ZV_COPY_DATA, nullptr), nullptr);  // still the 2nd step
    }
    // An n of 0 turns injection off whatever the mask, and clears the triggered flag.
    zv_fault_fail_nth(0, ZV_FAULT_ALL);
    EXPECT_EQ(zv_fault_triggered(), 0);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(Image(zv_image_copy(a.get(), ZV_COPY_DATA, nullptr)));
}

TEST_F(Faults, CallocRefusesOverflow) {
    ReportRecorder rec;
    // The product is about twice SIZE_MAX, so no size_t can hold it. The call is refused as a bad
    // parameter before it counts as a step, hence the count of 0.
    EXPECT_EQ(zv_calloc(SIZE_MAX / 2, 4), nullptr);
    EXPECT_EQ(zv_fault_count(ZV_FAULT_ALLOC), 0);
    EXPECT_EQ(rec.messages(), std::vector<std::string>{"Invalid params"});
    // Unlike the C library's malloc, which may return null for size 0, a non-null pointer is
    // expected here, and it has to be freed like any other.
    void* zero = zv_malloc(0);
    EXPECT_NE(zero, nullptr);
    zv_free(zero);
    zv_free(nullptr);
}

// Every entry point that makes an image fails cleanly at its step: NULL, a
// report of the image creation first, the caller's summary after it, and the
// operands untouched.
TEST_F(Faults, EveryNewResultFailsCleanly) {
    Image a = kxtest::make_uniform(9, 5, ZV_FORMAT_U8, 20);
    Image b = kxtest::make_uniform(9, 5, ZV_FORMAT_U8, 30);
    Image room(zv_image_copy(a.get(), ZV_COPY_PYRAMID, nullptr));
    // Gives room a one-level pyramid by hand for the "copy level" case. The level is 5x3, half of
    // 9x5 rounded up.
    zv_image* levels[1] = {zv_image_create(nullptr, 7, ZV_FORMAT_U8, 5, 3, nullptr)};
    room->levels = static_cast<zv_image**>(zv_calloc(1, sizeof(zv_image*)));
    room->levels[0] = levels[0];
    room->num_levels = 1;
    uint8_t mem[45] = {};
    const int32_t v = 257;
    // zv_thresh_pixel takes the address of an image pointer. tp only borrows b, which keeps the
    // ownership.
    zv_image* tp = b.get();
    // Each call runs twice, once failing and once succeeding, so it must not use up its operands.
    // The trace lists the expected reports in order, each as "function: message".
    struct Case {
        const char* name;
        std::function<zv_image*()> call;
        std::vector<std::string> trace;
    } cases[] = {
        {"create", [&] { return zv_image_create(nullptr, 7, ZV_FORMAT_U8, 9, 5, nullptr); },
         {"zv_image_create: Failed to allocate image"}},
        {"wrap", [&] { return zv_image_wrap(mem, 9, ZV_FORMAT_U8, 9, 5); },
         {"zv_image_wrap: Failed to allocate image"}},
        {"copy", [&] { return zv_image_copy(a.get(), ZV_COPY_DATA, nullptr); },
         {"zv_image_copy: Failed to allocate image"}},
        {"copy level", [&] { return zv_image_copy(room.get(), ZV_COPY_DATA | 1, nullptr); },
         {"zv_image_copy: Failed to allocate image"}},
        {"logic", [&] { return zv_logic_double(a.get(), b.get(), 0, 0, ZV_LOGIC_OR); },
         {"zv_image_create: Failed to allocate image", "zv_logic_double: Failed to create result image"}},
        {"logic copy", [&] { return zv_logic_double(a.get(), b.get(), 0, 0, ZV_LOGIC_COPY); },
         {"zv_image_create: Failed to allocate image", "zv_logic_double: Failed to create result image"}},
        {"pixop", [&] { return zv_pixop_double(a.get(), b.get(), 0, 0, ZV_PIX_SUB, nullptr); },
         {"zv_image_create: Failed to allocate image", "zv_pixop_double: Failed to create result image"}},
        {"thresh", [&] { return zv_thresh(a.get(), 0, ZV_CMP_BELOW, &v); },
         {"zv_image_create: Failed to allocate image", "zv_thresh: Failed to create result image"}},
        {"thresh pixel", [&] { return zv_thresh_pixel(a.get(), 0, ZV_CMP_BELOW, &tp); },
         {"zv_image_create: Failed to allocate image", "zv_thresh_pixel: Failed to create result image"}},
    };
    for (const auto& c : cases) {
        ReportRecorder rec;
        // Set inside the loop, after the operands exist, so that step 1 is the image made by the
        // call under test.
        zv_fault_fail_nth(1, ZV_FAULT_IMAGE);
        zv_image* result = c.call();
        EXPECT_EQ(result, nullptr) << c.name;
        zv_image_delete(result);
        // A count of 1 shows that the call gave up at the failed step and did not try another
        // image.
        EXPECT_EQ(zv_fault_count(ZV_FAULT_IMAGE), 1) << c.name;
        EXPECT_EQ(rec.trace(), c.trace) << c.name;
        EXPECT_EQ(kxtest::pixels_of(a.get()), std::vector<uint8_t>(45, 20));
        EXPECT_EQ(kxtest::pixels_of(b.get()), std::vector<uint8_t>(45, 30));
        // Without injection the same call succeeds with exactly one step.
        zv_fault_fail_nth(0, 0);
        Image ok(c.call());
        EXPECT_TRUE(ok) << c.name;
        // Exactly one step in the successful run means that failing step 1 has covered every image
        // step of the call; an entry point that makes a second image would need a case for n = 2
        // as well.
        EXPECT_EQ(zv_fault_count(ZV_FAULT_IMAGE), 1) << c.name;
    }
}

// Concurrent steps take distinct numbers: exactly one of many fails.
TEST_F(Faults, ExactlyOneConcurrentStepFails) {
    Image src = kxtest::make_uniform(32, 32, ZV_FORMAT_U8, 3);
    logger_reporter_fn saved = logger_reporter;
    // The reporter is a global shared by all threads, so it is silenced before the workers start
    // and restored only after they are joined.
    logger_reporter = nullptr;
    // Four threads of 100 copies make 400 steps, so step 150 falls within the run whichever thread
    // reaches it. src was made earlier and is not counted.
    zv_fault_fail_nth(150, ZV_FAULT_IMAGE);
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 100; ++i) {
                zv_image* c = zv_image_copy(src.get(), ZV_COPY_DATA, nullptr);
                if (!c) failures.fetch_add(1);
                // On the one failed copy c is null, so the deletion has to accept null.
                zv_image_delete(c);
            }
        });
    for (auto& t : threads) t.join();
    logger_reporter = saved;
    EXPECT_EQ(failures.load(), 1);
    // No step is lost or counted twice between the threads, and the failed one is included: 4 x
    // 100 = 400.
    EXPECT_EQ(zv_fault_count(ZV_FAULT_IMAGE), 400);
}

}  // namespace
