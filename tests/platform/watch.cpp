// Debug watch registry: registering, listing, replacing and forgetting
// watches, refusals, independence from allocation failures, thread safety.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace {

// Narrows the listing to entries whose address lies in the half-open range [lo, hi) and keeps the
// listing's order, so a test sees its own watches even when others exist in the process.
std::vector<zv_watch_info> watches_of(const void* lo, const void* hi) {
    struct Collect {
        const void* lo;
        const void* hi;
        std::vector<zv_watch_info> found;
    } collect{lo, hi, {}};
    // The lambda captures nothing: the range and the result vector reach it through the user
    // pointer.
    zv_watch_list(
        [](const zv_watch_info* info, void* user) {
            auto* c = static_cast<Collect*>(user);
            auto* a = static_cast<const char*>(info->address);
            if (a >= static_cast<const char*>(c->lo) && a < static_cast<const char*>(c->hi))
                c->found.push_back(*info);
        },
        &collect);
    return collect.found;
}

// Two members of different watch types in one object, so the range from &w to &w + 1 covers both.
struct Watched {
    int32_t value = 5;
    zv_image* image = nullptr;
};

// The tests below leave this flag alone, so registering and listing have to work while it is 0.
TEST(Watch, DebugFlagIsOffByDefault) { EXPECT_EQ(zv_watch_debug, 0); }

TEST(Watch, RegisterListUnregister) {
    Watched w;
    const void* lo = &w;
    const void* hi = &w + 1;
    // With a null callback the call just returns the count. Taking it first lets the later checks
    // hold whatever was registered before the test.
    int base = zv_watch_list(nullptr, nullptr);
    ASSERT_EQ(zv_watch_register(&w.value, ZV_WATCH_INT32, 4, nullptr, 0, 1, 10, "a.cpp", "w->value"), 0);
    // The size is that of the pointer variable being watched, not of the image it would point to.
    ASSERT_EQ(zv_watch_register(&w.image, ZV_WATCH_IMAGE, sizeof(zv_image*), nullptr, 0, 1, 20,
                                "b.cpp", "w->image"),
              0);
    EXPECT_EQ(zv_watch_list(nullptr, nullptr), base + 2);
    std::vector<zv_watch_info> found = watches_of(lo, hi);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].address, &w.value);
    EXPECT_EQ(found[0].type, ZV_WATCH_INT32);
    EXPECT_EQ(found[0].size, 4);
    EXPECT_EQ(found[0].line, 10);
    EXPECT_STREQ(found[0].file, "a.cpp");
    EXPECT_STREQ(found[0].name, "w->value");
    EXPECT_EQ(found[1].address, &w.image);
    EXPECT_EQ(found[1].type, ZV_WATCH_IMAGE);
    EXPECT_STREQ(found[1].name, "w->image");

    // A watch is forgotten by its address alone; the neighbour in the same object must survive.
    zv_watch_unregister(&w.value);
    found = watches_of(lo, hi);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].address, &w.image);
    zv_watch_unregister(&w.image);
    EXPECT_TRUE(watches_of(lo, hi).empty());
    EXPECT_EQ(zv_watch_list(nullptr, nullptr), base);
}

TEST(Watch, UnknownAddressesAreIgnored) {
    Watched w;
    int base = zv_watch_list(nullptr, nullptr);
    kxtest::ReportRecorder recorder;
    zv_watch_unregister(&w.value);
    zv_watch_unregister(nullptr);
    ASSERT_EQ(zv_watch_register(&w.value, ZV_WATCH_INT32, 4, nullptr, 0, 1, 1, "f", "n"), 0);
    zv_watch_unregister(&w.value);
    zv_watch_unregister(&w.value);  // a second time: already gone
    EXPECT_EQ(zv_watch_list(nullptr, nullptr), base);
    EXPECT_EQ(recorder.count(), 0u);
}

TEST(Watch, RegisteringAgainReplaces) {
    Watched w;
    ASSERT_EQ(zv_watch_register(&w.value, ZV_WATCH_INT32, 4, nullptr, 0, 1, 1, "f", "old"), 0);
    // Same address with another line and name, so the checks below can tell which registration
    // won.
    ASSERT_EQ(zv_watch_register(&w.value, ZV_WATCH_INT32, 4, nullptr, 0, 1, 2, "f", "new"), 0);
    std::vector<zv_watch_info> found = watches_of(&w, &w + 1);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_STREQ(found[0].name, "new");
    EXPECT_EQ(found[0].line, 2);
    // One call must be enough after two registrations: replacing does not count references.
    zv_watch_unregister(&w.value);
    EXPECT_TRUE(watches_of(&w, &w + 1).empty());
}

TEST(Watch, NamesAreKeptByTheRegistry) {
    Watched w;
    {
        std::string name = "temporary->name";
        std::string file = "temporary.cpp";
        ASSERT_EQ(zv_watch_register(&w.value, ZV_WATCH_INT32, 4, nullptr, 0, 1, 3, file.c_str(),
                                    name.c_str()),
                  0);
        // Overwrites the characters in place, at the same length, before the strings die. A
        // registry that had kept the pointers would then show x's and y's instead of text that
        // happens to be still intact.
        name.assign(name.size(), 'x');
        file.assign(file.size(), 'y');
    }
    std::vector<zv_watch_info> found = watches_of(&w, &w + 1);
    // The string checks below run only for a matching entry, so without this one they could pass
    // by never running.
    ASSERT_EQ(found.size(), 1u);
    zv_watch_list(
        [](const zv_watch_info* info, void* user) {
            if (info->address == user) {
                EXPECT_STREQ(info->name, "temporary->name");
                EXPECT_STREQ(info->file, "temporary.cpp");
            }
        },
        &w.value);
    zv_watch_unregister(&w.value);
}

TEST(Watch, RefusesBadRegistrations) {
    Watched w;
    struct Case {
        const char* what;
        void* address;
        int type;
        int size;
    } cases[] = {
        {"no address", nullptr, ZV_WATCH_INT32, 4},
        {"unknown type", &w.value, 0x99, 4},
        {"int of wrong size", &w.value, ZV_WATCH_INT32, 8},
        {"image of wrong size", &w.image, ZV_WATCH_IMAGE, 4},
    };
    int base = zv_watch_list(nullptr, nullptr);
    for (const Case& c : cases) {
        // A fresh recorder for each case, so the expected count of 1 belongs to that case alone.
        kxtest::ReportRecorder recorder;
        EXPECT_EQ(zv_watch_register(c.address, c.type, c.size, nullptr, 0, 1, 1, "f", "n"), -1) << c.what;
        // Fatal on failure because the next line reads the first trace entry.
        ASSERT_EQ(recorder.count(), 1u) << c.what;
        EXPECT_EQ(recorder.trace()[0], "zv_watch_register: Invalid params") << c.what;
    }
    EXPECT_EQ(zv_watch_list(nullptr, nullptr), base);
}

// Watches do not live in the library's failable allocations.
TEST(Watch, UnaffectedByAllocationFailures) {
    Watched w;
    zv_fault_fail_nth(1, ZV_FAULT_ALL);
    EXPECT_EQ(zv_watch_register(&w.value, ZV_WATCH_INT32, 4, nullptr, 0, 1, 1, "f", "n"), 0);
    // Still false after a successful registration: the armed failure was never reached. It is read
    // before the next call changes the setting.
    EXPECT_FALSE(zv_fault_triggered());
    zv_fault_fail_nth(0, 0);
    EXPECT_EQ(watches_of(&w, &w + 1).size(), 1u);
    zv_watch_unregister(&w.value);
}

// Many watches registered, replaced and forgotten in a shuffled order: the
// listing always holds exactly the live ones, each once, in the order of
// their first registration, with the name of their last.
TEST(Watch, ManyWatchesInAnyOrder) {
    constexpr int kCount = 20000;
    std::vector<int32_t> slots(kCount);
    const int base = zv_watch_list(nullptr, nullptr);
    std::mt19937 rng(11);
    std::vector<int> order(kCount);
    for (int i = 0; i < kCount; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    // live_name and first_seen form a plain model of the registry, updated beside it and compared
    // with the listing at the end.
    std::vector<int> live_name(kCount, -1);  // -1: not watched
    std::vector<int> first_seen;              // indices in order of first registration
    std::vector<bool> seen(kCount, false);
    static const char* const names[] = {"a", "b", "c"};
    auto watch = [&](int i, int name) {
        ASSERT_EQ(zv_watch_register(&slots[i], ZV_WATCH_INT32, 4, nullptr, 0, 1, i, "many.cpp",
                                    names[name]),
                  0);
        // Only a slot that is not live joins the end of the order; a replacement changes the name
        // and nothing else.
        if (live_name[i] < 0) first_seen.push_back(i);
        live_name[i] = name;
    };
    for (int i : order) watch(i, 0);
    std::shuffle(order.begin(), order.end(), rng);
    // By position in the new shuffle, a third is forgotten, a third renamed to "b" and the rest
    // keeps "a". With 20000 slots, 6667 go and 13333 stay.
    for (int n = 0; n < kCount; ++n) {
        const int i = order[n];
        if (n % 3 == 0) {
            zv_watch_unregister(&slots[i]);
            live_name[i] = -1;
            // The find always succeeds, since the first pass registered every slot and each index
            // comes up once here.
            first_seen.erase(std::find(first_seen.begin(), first_seen.end(), i));
        } else if (n % 3 == 1) {
            watch(i, 1);  // replaced: keeps its place in the listing
        }
    }
    // Of the multiples of 7, those also divisible by 3 were forgotten: n = 0, 21, 42 and so on,
    // 953 slots. They return as "c", which makes 14286 live.
    for (int n = 0; n < kCount; n += 7)
        if (live_name[order[n]] < 0) watch(order[n], 2);  // back, at the end
    struct Seen {
        const int32_t* lo;
        const int32_t* hi;
        std::vector<std::pair<int, std::string>> listed;
    } collect{slots.data(), slots.data() + kCount, {}};
    const int total = zv_watch_list(
        [](const zv_watch_info* info, void* user) {
            auto* c = static_cast<Seen*>(user);
            auto* a = static_cast<const int32_t*>(info->address);
            if (a >= c->lo && a < c->hi) c->listed.emplace_back(static_cast<int>(a - c->lo), info->name);
        },
        &collect);
    ASSERT_EQ(collect.listed.size(), first_seen.size());
    // The return value counts entries outside the slots too, hence base; the callback's range
    // check leaves them out.
    EXPECT_EQ(total, base + static_cast<int>(first_seen.size()));
    for (size_t n = 0; n < first_seen.size(); ++n) {
        ASSERT_EQ(collect.listed[n].first, first_seen[n]) << n;
        EXPECT_EQ(collect.listed[n].second, names[live_name[first_seen[n]]]) << n;
    }
    // Covers slots already forgotten as well, which relies on unknown addresses being ignored.
    for (int i = 0; i < kCount; ++i) zv_watch_unregister(&slots[i]);
    EXPECT_EQ(zv_watch_list(nullptr, nullptr), base);
}

// Each thread owns four slots, so no address is shared and the threads meet only inside the
// registry, while another thread lists it without pause.
TEST(Watch, ConcurrentRegistrationAndListing) {
    constexpr int kThreads = 8, kRounds = 2000;
    std::vector<int32_t> slots(kThreads * 4);
    int base = zv_watch_list(nullptr, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<int> max_seen{0};
    std::thread lister([&] {
        while (!stop.load()) {
            int n = zv_watch_list([](const zv_watch_info*, void*) {}, nullptr);
            // A separate load and store is enough because the lister is the sole writer.
            if (n > max_seen.load()) max_seen.store(n);
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&, t] {
            for (int r = 0; r < kRounds; ++r) {
                // Thread 2 in round 5 takes slot 2 * 4 + 5 % 4 = 9.
                int32_t* a = &slots[t * 4 + r % 4];
                zv_watch_register(a, ZV_WATCH_INT32, 4, nullptr, 0, 1, r, "thread.cpp", "slot");
                // Every fourth round clears the thread's slots. The last round, 1999, is such a
                // round, so a worker ends with nothing registered.
                if (r % 4 == 3)
                    for (int k = 0; k < 4; ++k) zv_watch_unregister(&slots[t * 4 + k]);
            }
        });
    // Workers are joined before the stop flag is set, so the lister keeps running until they are
    // done.
    for (auto& w : workers) w.join();
    stop.store(true);
    lister.join();
    EXPECT_EQ(zv_watch_list(nullptr, nullptr), base);
    // At most 8 * 4 = 32 slots can be live at once; a larger count would mean an address listed
    // twice.
    EXPECT_LE(max_seen.load(), base + kThreads * 4);
}

}  // namespace
