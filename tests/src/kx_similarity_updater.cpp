// Similarity updater: which sample takes each pixel, forced refreshes, the
// debug age images and their watches.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "kx_similarity_updater.h"
#include "test_support.h"

using kxtest::Image;
using kxtest::make_image;
using kxtest::make_uniform;
using kxtest::pixels_of;
using kxtest::ReportRecorder;

namespace {

// The tests hand the updater similarity masks they made themselves, so in them this value does not
// decide which sample is similar. It only has to be a threshold that create accepts and that can
// be read back from similarity_thresh.
constexpr int32_t kThresh = 2570;

struct UpdaterDeleter {
    void operator()(kx_similarity_updater* u) const { kx_similarity_updater_delete(u); }
};
using Updater = std::unique_ptr<kx_similarity_updater, UpdaterDeleter>;

// Sets zv_watch_debug for its lifetime.
class DebugFlag {
public:
    // The initializer saves the old flag before the body overwrites it. Declare a DebugFlag before
    // the updater or Rig it applies to: locals are destroyed in reverse order, so the flag then
    // also stays in force while the updater is deleted.
    explicit DebugFlag(uint8_t on) : previous_(zv_watch_debug) { zv_watch_debug = on; }
    ~DebugFlag() { zv_watch_debug = previous_; }
    // A copy would write the saved value back a second time, at the end of its own lifetime, so
    // copying is ruled out.
    DebugFlag(const DebugFlag&) = delete;
    DebugFlag& operator=(const DebugFlag&) = delete;

private:
    uint8_t previous_;
};

// One updater with the sample array, the count and the masks a model would
// hand it; samples are filled with uniform frames of value 1 + i.
class Rig {
public:
    // The parameter fill hides the method of the same name, hence this->fill() below. With fill
    // false the rig stays in the filling phase, with filled at 0 and every sample NULL, for tests
    // that watch the filling itself.
    Rig(int n, int w, int h, bool fill = true)
        : n_(n), w_(w), h_(h), updater(kx_similarity_updater_create(w, h, n, kThresh)),
          samples(n, nullptr), exclusion(make_uniform(w, h, ZV_FORMAT_BINARY, 0)) {
        for (int i = 0; i < n; ++i) {
            // masks owns the images and mask_ptrs only borrows them, as the plain pointer array
            // that update takes. All masks start at 0, meaning no sample is similar anywhere.
            masks.push_back(make_uniform(w, h, ZV_FORMAT_BINARY, 0));
            mask_ptrs.push_back(masks.back().get());
        }
        if (fill) this->fill();
    }
    // The samples are raw pointers that the rig owns, so they must be freed here. The destructor
    // body runs before the members are destroyed, so the updater still exists at this point.
    ~Rig() { drop_samples(); }
    Rig(const Rig&) = delete;
    Rig& operator=(const Rig&) = delete;

    // Starts at filled, so it does nothing on a full rig and refills everything after
    // drop_samples(). The updater raises filled itself, while i counts separately, so the loop
    // ends even if an update is refused. With n = 3 the samples hold 1, 2 and 3. NULL masks are
    // accepted here because they are needed only once all samples are there.
    void fill() {
        for (int i = filled; i < n_; ++i) {
            Image frame = make_uniform(w_, h_, ZV_FORMAT_U8, 1 + i);
            kx_similarity_updater_update(updater.get(), samples.data(), frame.get(), nullptr,
                                         exclusion.get(), &filled);
        }
    }
    // What a model's reset does with its samples.
    void drop_samples() {
        // The reference lets the loop clear the slot itself, so no freed pointer stays in the
        // array. Setting filled to 0 puts the next updates back into the filling phase. The
        // updater's counters are untouched; kx_similarity_updater_reset clears those.
        for (zv_image*& s : samples) {
            zv_image_delete(s);
            s = nullptr;
        }
        filled = 0;
    }
    // Passes the masks in every phase, also while samples are still being filled, when the updater
    // pays them no heed.
    void update(const zv_image* frame) {
        kx_similarity_updater_update(updater.get(), samples.data(), frame, mask_ptrs.data(),
                                     exclusion.get(), &filled);
    }
    // Updates with a uniform frame of the given value.
    void update_with(int value) {
        Image frame = make_uniform(w_, h_, ZV_FORMAT_U8, value);
        update(frame.get());
    }
    void set_mask(int k, int x, int y, bool on) { kxtest::set_pixel(masks[k].get(), x, y, on ? 255 : 0); }
    // Multiplying by 257 repeats the byte in a 16-bit value: 7 becomes 1799, which is 0x0707. A
    // failed ASSERT_TRUE leaves only this helper, so the calling test goes on.
    void set_all_samples(int value) {
        const int32_t v = value * 257;
        for (zv_image* s : samples) ASSERT_TRUE(zv_pixop_single(s, 0, ZV_PIX_SET, &v));
    }
    // Copies the pixel bytes, not the pointers. Updates write into the existing sample images, so
    // saved pointers would show the new content and every comparison would pass.
    std::vector<std::vector<uint8_t>> snapshot() const {
        std::vector<std::vector<uint8_t>> out;
        for (const zv_image* s : samples) out.push_back(pixels_of(s));
        return out;
    }
    // Samples equal to value at pixel (x, y).
    std::vector<int> holders(int x, int y, int value) const {
        std::vector<int> out;
        for (int k = 0; k < n_; ++k)
            if (kxtest::pixel(samples[k], x, y) == value) out.push_back(k);
        return out;
    }
    int n() const { return n_; }

private:
    int n_, w_, h_;

public:
    Updater updater;
    // Owned by the rig but written by the updater through data(): a NULL slot gets its image
    // during filling, and later updates change that image in place.
    std::vector<zv_image*> samples;
    // The updater advances this through a pointer, once per sample it has filled. The value n ends
    // the filling phase.
    int32_t filled = 0;
    Image exclusion;
    std::vector<Image> masks;
    std::vector<zv_image*> mask_ptrs;
};

// A copy of the updater's four schedule fields, so that one EXPECT_EQ checks them together. Brace
// lists in the tests follow this order: next, forced, since, rate.
struct Counters {
    int32_t next_index, forced_index, updates_since_forced, force_update_rate;
    bool operator==(const Counters& o) const {
        return next_index == o.next_index && forced_index == o.forced_index &&
               updates_since_forced == o.updates_since_forced &&
               force_update_rate == o.force_update_rate;
    }
};

Counters counters(const kx_similarity_updater* u) {
    return {u->next_index, u->forced_index, u->updates_since_forced, u->force_update_rate};
}

// GoogleTest finds this operator through the argument's namespace and prints readable counters
// when a comparison fails.
std::ostream& operator<<(std::ostream& os, const Counters& c) {
    return os << "next " << c.next_index << " forced " << c.forced_index << " since "
              << c.updates_since_forced << " rate " << c.force_update_rate;
}

// Reports made by the updater itself (the vision library's own come first).
size_t own_reports(const ReportRecorder& reports) {
    size_t count = 0;
    // rfind with position 0 can match only at the start of the string, so this is a prefix test
    // that does not search the rest of the name.
    for (const auto& r : reports.reports())
        if (r.function.rfind("kx_similarity_updater", 0) == 0) ++count;
    return count;
}

// ---- create and delete ---------------------------------------------------

TEST(UpdaterCreate, RefusesBadArguments) {
    struct Case {
        int w, h, n, thresh;
    };
    // Each row spoils one argument with zero or a negative value and keeps the other three valid,
    // so no row can be refused on account of another argument.
    const Case cases[] = {{4, 4, 3, 0},  {4, 4, -2, kThresh}, {0, 4, 3, kThresh},
                          {4, 0, 3, kThresh}, {-4, 4, 3, kThresh}, {4, 4, 0, kThresh},
                          {4, 4, 3, -1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " n " << c.n << " t " << c.thresh);
        ReportRecorder reports;
        EXPECT_EQ(kx_similarity_updater_create(c.w, c.h, c.n, c.thresh), nullptr);
        // Comparing the whole trace also proves that there was exactly one report. Each entry
        // joins the function name and the message.
        EXPECT_EQ(reports.trace(),
                  std::vector<std::string>{"kx_similarity_updater_create: Invalid params"});
    }
}

TEST(UpdaterCreate, StartsAtZeroWithoutDebugImagesWhenTheFlagIsOff) {
    DebugFlag off(0);
    Updater u(kx_similarity_updater_create(3, 2, 4, kThresh));
    ASSERT_TRUE(u);
    EXPECT_EQ(u->similarity_thresh, kThresh);
    EXPECT_EQ(u->num_samples, 4);
    // The parentheses around Counters{...} are needed: the preprocessor does not treat braces as
    // grouping, so the commas would otherwise split the macro's arguments.
    EXPECT_EQ(counters(u.get()), (Counters{0, 0, 0, 0}));
    // The array exists even without the flag, with each entry NULL. That gives the watches a fixed
    // address for every entry.
    ASSERT_NE(u->samples_history, nullptr);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(u->samples_history[i], nullptr);
    EXPECT_EQ(u->samples_history_max, nullptr);
}

TEST(UpdaterCreate, DebugFlagGivesClearedAgeImages) {
    DebugFlag on(1);
    Updater u(kx_similarity_updater_create(3, 2, 4, kThresh));
    ASSERT_TRUE(u);
    // Copies the four history pointers and adds the maximum, so the same checks run on all five
    // images. They stay owned by the updater.
    std::vector<const zv_image*> images(u->samples_history, u->samples_history + 4);
    images.push_back(u->samples_history_max);
    for (const zv_image* image : images) {
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(zv_image_get_format(image), ZV_FORMAT_U8);
        EXPECT_EQ(zv_image_get_width(image), 3);
        EXPECT_EQ(zv_image_get_height(image), 2);
        EXPECT_EQ(pixels_of(image), std::vector<uint8_t>(6, 0));
    }
}

// A copy of one registered watch. The image member is the pointer that the watched slot held when
// the list was taken, so it does not follow later changes.
struct Watch {
    const void* address;
    int type;
    int size;
    std::string name;
    const zv_image* image;
};

std::vector<Watch> watches() {
    std::vector<Watch> out;
    // The lambda captures nothing so that it can convert to a plain function pointer; the output
    // vector travels through the user argument instead.
    zv_watch_list(
        [](const zv_watch_info* info, void* user) {
            // An image watch registers the address of a pointer variable, not of the image, so one
            // dereference gives the current image or NULL. Other types must not be read this way,
            // as their address leads to something else.
            const zv_image* image = info->type == ZV_WATCH_IMAGE
                                        ? *static_cast<zv_image* const*>(info->address)
                                        : nullptr;
            // A NULL name becomes an empty string, because building a std::string from a null
            // pointer is undefined.
            static_cast<std::vector<Watch>*>(user)->push_back(
                {info->address, info->type, info->size, info->name ? info->name : "", image});
        },
        &out);
    return out;
}

// Searches by address because the history watches all carry the same name. The result points into
// the given vector, so that vector must outlive it and stay unchanged.
const Watch* find_watch(const std::vector<Watch>& all, const void* address) {
    for (const Watch& w : all)
        if (w.address == address) return &w;
    return nullptr;
}

// Every history entry and the maximum are watched, flag on or off, and the
// watches go with the updater.
TEST(UpdaterWatches, RegisteredWithOrWithoutTheDebugFlag) {
    for (uint8_t flag : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "zv_watch_debug " << int(flag));
        DebugFlag debug(flag);
        // A raw pointer instead of Updater, because the test deletes the record halfway and then
        // looks at the watch list again.
        kx_similarity_updater* u = kx_similarity_updater_create(3, 2, 3, kThresh);
        ASSERT_NE(u, nullptr);
        // Collected while the updater is alive. After the delete these addresses are only compared
        // as values and never dereferenced.
        std::vector<const void*> addresses;
        std::vector<const zv_image*> images;
        for (int i = 0; i < 3; ++i) {
            addresses.push_back(&u->samples_history[i]);
            images.push_back(u->samples_history[i]);
        }
        addresses.push_back(&u->samples_history_max);
        images.push_back(u->samples_history_max);
        const std::vector<Watch> all = watches();
        for (size_t i = 0; i < addresses.size(); ++i) {
            const Watch* w = find_watch(all, addresses[i]);
            ASSERT_NE(w, nullptr) << "watch " << i;
            EXPECT_EQ(w->type, ZV_WATCH_IMAGE);
            EXPECT_EQ(w->size, static_cast<int>(sizeof(zv_image*)));
            // The name holds a literal [i], not the index, so all three history entries share it
            // and only the address tells them apart.
            EXPECT_EQ(w->name, i < 3 ? "kx_updater->samples_history[i]"
                                     : "kx_updater->samples_history_max");
            // The watch must lead to the very pointer stored in the updater. With the flag off
            // that pointer is NULL, and the watch is registered all the same.
            EXPECT_EQ(w->image, images[i]);
            EXPECT_EQ(w->image == nullptr, flag == 0);
        }
        kx_similarity_updater_delete(u);
        const std::vector<Watch> after = watches();
        for (const void* a : addresses) EXPECT_EQ(find_watch(after, a), nullptr);
    }
}

// Whatever step fails, create gives NULL with a report or a complete record;
// LeakSanitizer checks that nothing made before the failure is left behind.
TEST(UpdaterCreate, EveryFailedStepGivesNullAndLeaksNothing) {
    for (uint8_t flag : {0, 1}) {
        SCOPED_TRACE(::testing::Message() << "zv_watch_debug " << int(flag));
        DebugFlag debug(flag);
        const size_t watches_before = watches().size();
        // Makes the first step fail, then the second, and so on, until a run gets through without
        // meeting the planned failure. The assertion on n bounds the loop in case create fails
        // every time.
        for (int64_t n = 1;; ++n) {
            ASSERT_LT(n, 100) << "create never succeeded";
            ReportRecorder reports;
            zv_fault_fail_nth(n, ZV_FAULT_ALL);
            Updater u(kx_similarity_updater_create(3, 2, 3, kThresh));
            // The result is read before the plan is switched off, and the plan is switched off
            // before the checks, so that a failure still pending cannot strike in the test's own
            // calls.
            const bool failed = zv_fault_triggered() != 0;
            zv_fault_fail_nth(0, 0);
            if (failed) {
                EXPECT_EQ(u, nullptr) << "step " << n;
                ASSERT_GE(reports.count(), 1u);
                EXPECT_EQ(reports.reports().back().function, "kx_similarity_updater_create");
                // A create that fails late must not leave watches behind, since they would point
                // into a record that no longer exists.
                EXPECT_EQ(watches().size(), watches_before);
                continue;
            }
            ASSERT_TRUE(u);
            EXPECT_EQ(reports.count(), 0u);
            for (int i = 0; i < 3; ++i) EXPECT_EQ(u->samples_history[i] != nullptr, flag != 0);
            EXPECT_EQ(u->samples_history_max != nullptr, flag != 0);
            // The successful run is the one after the last step, so n is the number of steps plus
            // one. Without the flag there are 2 steps and n is 3; with it there are 2 + 3 history
            // images + 1 maximum = 6 steps and n is 7.
            EXPECT_EQ(n, flag ? 7 : 3) << "steps: record, array and, with the flag, 4 images";
            break;
        }
    }
}

TEST(UpdaterDelete, AcceptsNull) { kx_similarity_updater_delete(nullptr); }

// ---- filling -------------------------------------------------------------

TEST(UpdaterFilling, AppendsWholeFramesWhateverTheMasksSay) {
    Rig rig(3, 3, 2, false);
    ASSERT_TRUE(zv_logic_single(rig.exclusion.get(), 0, ZV_LOGIC_NOT));  // all excluded
    // 5x5 masks would be refused for a 3x2 updater after filling. Frame 1 gets them and frames 0
    // and 2 get NULL, which shows that masks are not examined in this phase.
    Image odd_mask = make_uniform(5, 5, ZV_FORMAT_BINARY, 0);
    std::vector<zv_image*> odd_masks(3, odd_mask.get());
    for (int i = 0; i < 3; ++i) {
        // Every pixel of every frame differs: frame 1 holds 10 to 15 and frame 2 holds 20 to 25. A
        // shifted, transposed or mixed-up copy would therefore show.
        Image frame = make_image(3, 2, ZV_FORMAT_U8, [i](int x, int y) { return 10 * i + x + 3 * y; });
        zv_image_set_time(frame.get(), 100 + i);
        kx_similarity_updater_update(rig.updater.get(), rig.samples.data(), frame.get(),
                                     i == 1 ? odd_masks.data() : nullptr, rig.exclusion.get(),
                                     &rig.filled);
        EXPECT_EQ(rig.filled, i + 1);
        ASSERT_NE(rig.samples[i], nullptr);
        // The sample must be an image of its own, since the caller keeps the frame and frees it.
        // Pixels and time are carried over.
        EXPECT_NE(rig.samples[i], frame.get());
        EXPECT_EQ(pixels_of(rig.samples[i]), pixels_of(frame.get()));
        EXPECT_EQ(zv_image_get_time(rig.samples[i]), 100 + i);
        // Filling does not count as an update, so neither the rotation nor the forced schedule
        // advances.
        EXPECT_EQ(counters(rig.updater.get()), (Counters{0, 0, 0, 0}));
    }
}

TEST(UpdaterFilling, FailedCopyLeavesTheSlotEmptyAndTheCount) {
    Rig rig(2, 3, 2, false);
    Image frame = make_uniform(3, 2, ZV_FORMAT_U8, 9);
    ReportRecorder reports;
    // Armed only after the frame has been made, so the first image allocation to fail is the
    // sample copy inside the update.
    zv_fault_fail_nth(1, ZV_FAULT_IMAGE);
    rig.update(frame.get());
    const bool failed = zv_fault_triggered() != 0;
    zv_fault_fail_nth(0, 0);
    ASSERT_TRUE(failed);
    EXPECT_EQ(rig.filled, 0);
    EXPECT_EQ(rig.samples[0], nullptr);
    EXPECT_EQ(own_reports(reports), 1u);
    EXPECT_EQ(reports.reports().back().function, "kx_similarity_updater_update");
    // Because neither the slot nor the count changed, the next frame simply goes into the same
    // slot 0.
    rig.update(frame.get());
    EXPECT_EQ(rig.filled, 1);
    EXPECT_NE(rig.samples[0], nullptr);
}

// ---- refusals ------------------------------------------------------------

TEST(UpdaterUpdate, WithoutMasksAfterFillingChangesNothing) {
    Rig rig(3, 3, 2);
    // With rate 1 the very next update would be a forced one. The refusal must come first even
    // then, so both the counters and the samples stay as they were.
    kx_similarity_updater_set_force_update_rate(rig.updater.get(), 1);
    const auto before = rig.snapshot();
    Image frame = make_uniform(3, 2, ZV_FORMAT_U8, 200);
    ReportRecorder reports;
    kx_similarity_updater_update(rig.updater.get(), rig.samples.data(), frame.get(), nullptr,
                                 rig.exclusion.get(), &rig.filled);
    EXPECT_EQ(reports.trace(),
              std::vector<std::string>{"kx_similarity_updater_update: After the initialization "
                                       "phase, similar samples must be provided."});
    EXPECT_EQ(counters(rig.updater.get()), (Counters{0, 0, 0, 1}));
    EXPECT_EQ(rig.snapshot(), before);
    EXPECT_EQ(rig.filled, 3);
}

TEST(UpdaterUpdate, RefusesUnfitArgumentsAndChangesNothing) {
    DebugFlag on(1);
    Rig rig(3, 4, 4);
    // No mask is set, so the last of the order 0, 1, 2 takes all pixels. Sample 0 is not written
    // and its ages become 1. Its history can thus reveal both a wrong clearing and a wrong
    // increment in the cases below.
    rig.update_with(50);  // one normal update, so the counters are not all 0
    const Counters start = counters(rig.updater.get());
    const auto before = rig.snapshot();
    const auto history_before = pixels_of(rig.updater->samples_history[0]);

    Image frame = make_uniform(4, 4, ZV_FORMAT_U8, 200);
    Image wide_frame = make_uniform(5, 4, ZV_FORMAT_U8, 200);
    Image mask_frame = make_uniform(4, 4, ZV_FORMAT_BINARY, 255);
    Image short_mask = make_uniform(4, 3, ZV_FORMAT_BINARY, 0);
    Image grey_mask = make_uniform(4, 4, ZV_FORMAT_U8, 0);
    Image odd_sample = make_uniform(4, 3, ZV_FORMAT_U8, 0);
    // Copying the vector duplicates the pointers, not the images. One entry can be replaced
    // without disturbing the rig, and nothing here is freed twice.
    std::vector<zv_image*> masks_short = rig.mask_ptrs;
    masks_short[2] = short_mask.get();
    std::vector<zv_image*> masks_missing = rig.mask_ptrs;
    masks_missing[1] = nullptr;
    std::vector<zv_image*> samples_odd = rig.samples;
    samples_odd[1] = odd_sample.get();
    std::vector<zv_image*> samples_missing = rig.samples;
    samples_missing[0] = nullptr;
    // The updater has 3 samples, so 4 is the smallest count that is out of range. Both variables
    // are checked after each case to show that a refused count is not rewritten.
    int32_t negative = -1, beyond = 4;

    struct Case {
        const char* what;
        kx_similarity_updater* u;
        zv_image** samples;
        const zv_image* frame;
        zv_image* const* masks;
        const zv_image* exclusion;
        int32_t* count;
    };
    kx_similarity_updater* u = rig.updater.get();
    zv_image** s = rig.samples.data();
    zv_image* const* m = rig.mask_ptrs.data();
    const zv_image* e = rig.exclusion.get();
    // Each row starts from the valid set u, s, frame, m, e, &filled and replaces one argument. All
    // rows share one rig, so a change made by a refused call would show in that row.
    const Case cases[] = {
        {"NULL updater", nullptr, s, frame.get(), m, e, &rig.filled},
        {"NULL samples", u, nullptr, frame.get(), m, e, &rig.filled},
        {"NULL frame", u, s, nullptr, m, e, &rig.filled},
        {"NULL exclusion", u, s, frame.get(), m, nullptr, &rig.filled},
        {"NULL count", u, s, frame.get(), m, e, nullptr},
        {"negative count", u, s, frame.get(), m, e, &negative},
        {"count above the samples", u, s, frame.get(), m, e, &beyond},
        {"frame of another size", u, s, wide_frame.get(), m, e, &rig.filled},
        {"mask as frame", u, s, mask_frame.get(), m, e, &rig.filled},
        {"exclusion of another size", u, s, frame.get(), m, short_mask.get(), &rig.filled},
        {"8-bit exclusion", u, s, frame.get(), m, grey_mask.get(), &rig.filled},
        {"similarity mask of another size", u, s, frame.get(), masks_short.data(), e, &rig.filled},
        {"missing similarity mask", u, s, frame.get(), masks_missing.data(), e, &rig.filled},
        {"sample of another size", u, samples_odd.data(), frame.get(), m, e, &rig.filled},
        {"missing sample", u, samples_missing.data(), frame.get(), m, e, &rig.filled},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ReportRecorder reports;
        kx_similarity_updater_update(c.u, c.samples, c.frame, c.masks, c.exclusion, c.count);
        EXPECT_EQ(reports.trace(),
                  std::vector<std::string>{"kx_similarity_updater_update: Invalid params"});
        EXPECT_EQ(counters(rig.updater.get()), start);
        EXPECT_EQ(rig.snapshot(), before);
        EXPECT_EQ(pixels_of(rig.updater->samples_history[0]), history_before);
        EXPECT_EQ(rig.filled, 3);
        EXPECT_EQ(negative, -1);
        EXPECT_EQ(beyond, 4);
    }
    // The unfit sample must not have been written either; 12 is its 4x3 pixels.
    EXPECT_EQ(pixels_of(odd_sample.get()), std::vector<uint8_t>(12, 0));
}

TEST(UpdaterUpdate, FillingRefusesAFrameOfAnotherSize) {
    Rig rig(2, 3, 2, false);
    // 2x3 and 3x2 both have 6 pixels, so a check on the pixel count alone would let this frame
    // through. Width and height must each match.
    Image frame = make_uniform(2, 3, ZV_FORMAT_U8, 1);
    ReportRecorder reports;
    rig.update(frame.get());
    EXPECT_EQ(reports.messages(), std::vector<std::string>{"Invalid params"});
    EXPECT_EQ(rig.filled, 0);
    EXPECT_EQ(rig.samples[0], nullptr);
}

TEST(UpdaterResetAndRate, RefuseNull) {
    ReportRecorder reports;
    kx_similarity_updater_reset(nullptr);
    kx_similarity_updater_set_force_update_rate(nullptr, 20);
    EXPECT_EQ(reports.trace(),
              (std::vector<std::string>{"kx_similarity_updater_reset: Invalid param",
                                        "kx_similarity_updater_set_force_update_rate: Invalid param"}));
}

// ---- which sample takes a pixel ------------------------------------------

// Four samples on a 4x4 image: at pixel p = x + 4y sample k is similar
// exactly when bit k of p is set, so every combination occurs once.
class FourSampleRotation : public ::testing::Test {
protected:
    FourSampleRotation() : rig(4, 4, 4) {
        // Pixel 6 is 0b0110 and lies at (2, 1), so there samples 1 and 2 are similar and samples 0
        // and 3 are not. GoogleTest builds a new fixture for each test, so every test starts from
        // these masks and fresh counters.
        for (int p = 0; p < 16; ++p)
            for (int k = 0; k < 4; ++k) rig.set_mask(k, p % 4, p / 4, (p >> k) & 1);
    }
    // The sample that took the frame's value 200 at pixel p.
    int taker(int p) {
        // Relies on no pixel being excluded and on no sample having held 200 before the update. On
        // an empty result it returns -1, which matches no sample index, and so avoids reading
        // h[0].
        std::vector<int> h = rig.holders(p % 4, p / 4, 200);
        EXPECT_EQ(h.size(), 1u) << "pixel " << p;
        return h.empty() ? -1 : h[0];
    }
    Rig rig;
};

TEST_F(FourSampleRotation, FirstSimilarOfTheOrderElseTheLast) {
    struct Case {
        int next_index;
        int pixel;  // bit k: sample k similar
        int taker;
    };
    // The order runs from next_index upward and wraps. For {2, 0b0011, 0} it is 2, 3, 0, 1:
    // samples 2 and 3 are not similar, 0 is, so 0 takes the pixel although 1 is similar too. For
    // {1, 0b0000, 0} the order is 1, 2, 3, 0 and the last, 0, takes it without being similar.
    const Case cases[] = {
        {0, 0b1111, 0}, {0, 0b0000, 3}, {0, 0b1000, 3}, {0, 0b0110, 1}, {0, 0b0100, 2},
        {1, 0b1111, 1}, {1, 0b0000, 0}, {1, 0b0001, 0}, {1, 0b1001, 3}, {1, 0b0101, 2},
        {2, 0b1111, 2}, {2, 0b0000, 1}, {2, 0b0010, 1}, {2, 0b0011, 0}, {2, 0b1010, 3},
        {3, 0b1111, 3}, {3, 0b0000, 2}, {3, 0b0100, 2}, {3, 0b0110, 1}, {3, 0b0101, 0},
    };
    for (int u = 0; u < 4; ++u) {
        ASSERT_EQ(rig.updater->next_index, u);
        // Wipes the 200s of the previous round. Without this, taker() would find samples that took
        // the pixel in an earlier update.
        rig.set_all_samples(7);
        rig.update_with(200);
        for (const Case& c : cases)
            if (c.next_index == u) {
                EXPECT_EQ(taker(c.pixel), c.taker) << "next_index " << u << " pixel " << c.pixel;
            }
        // Every pixel against the rule: the first of o0..o2 that is similar, else o3.
        for (int p = 0; p < 16; ++p) {
            // The last of the order is the fallback, and its own mask makes no difference. That is
            // why the loop below looks at three samples only.
            int want = (u + 3) % 4;
            for (int j = 0; j < 3; ++j)
                if ((p >> ((u + j) % 4)) & 1) {
                    want = (u + j) % 4;
                    break;
                }
            EXPECT_EQ(taker(p), want) << "next_index " << u << " pixel " << p;
        }
    }
    // Four normal updates bring the rotation back to its start. The rate is still 0, so nothing
    // was forced and the counter just reached 4.
    EXPECT_EQ(rig.updater->next_index, 0);
    EXPECT_EQ(rig.updater->forced_index, 0);
    EXPECT_EQ(rig.updater->updates_since_forced, 4);
}

// The updater reads the keeper's masks and never writes them.
TEST_F(FourSampleRotation, MasksAreLeftAsTheyWere) {
    std::vector<std::vector<uint8_t>> before;
    for (const Image& m : rig.masks) before.push_back(pixels_of(m.get()));
    rig.update_with(200);
    for (int k = 0; k < 4; ++k) EXPECT_EQ(pixels_of(rig.masks[k].get()), before[k]);
}

TEST(UpdaterUpdate, SingleSampleTakesEveryOpenPixel) {
    // With one sample the first of the order is also the last, so it takes the pixel although its
    // mask is 0. The excluded pixel (2, 1) is index 5 and keeps the fill value 1. The rotation
    // stays at (0 + 1) % 1 = 0.
    Rig rig(1, 3, 2);
    kxtest::set_pixel(rig.exclusion.get(), 2, 1, 255);
    for (int u = 1; u <= 3; ++u) {
        rig.update_with(100 + u);
        EXPECT_EQ(pixels_of(rig.samples[0]), (std::vector<uint8_t>{uint8_t(100 + u), uint8_t(100 + u),
                                                                   uint8_t(100 + u), uint8_t(100 + u),
                                                                   uint8_t(100 + u), 1}));
        EXPECT_EQ(rig.updater->next_index, 0);
    }
}

// ---- forced updates ------------------------------------------------------

TEST(UpdaterForced, TwentiethUpdateRewritesOneWholeSample) {
    Rig rig(3, 3, 2);
    kx_similarity_updater_set_force_update_rate(rig.updater.get(), 20);
    kxtest::set_pixel(rig.exclusion.get(), 1, 0, 255);
    for (int round = 0; round < 2; ++round) {
        // With rate 20 the first 19 updates are normal and the 20th is forced. The second round
        // shows that the count restarts after that and that the next sample has its turn.
        for (int u = 1; u <= 19; ++u) {
            rig.update_with(50);
            EXPECT_EQ(rig.updater->forced_index, round);
            EXPECT_EQ(rig.updater->updates_since_forced, u);
        }
        // Taken right before the forced update, which must leave the rotation alone: next_index is
        // 19 % 3 = 1 in round 0 and 38 % 3 = 2 in round 1.
        const int32_t next_before = rig.updater->next_index;
        const auto before = rig.snapshot();
        rig.update_with(222);
        EXPECT_EQ(rig.updater->updates_since_forced, 0);
        EXPECT_EQ(rig.updater->forced_index, round + 1);
        EXPECT_EQ(rig.updater->next_index, next_before);
        for (int k = 0; k < 3; ++k) {
            // Only sample number round changes, and it takes 222 at every pixel except the
            // excluded index 1. The masks are all 0, so similarity plays no part in it.
            std::vector<uint8_t> want = before[k];
            if (k == round)
                for (int p = 0; p < 6; ++p)
                    if (p != 1) want[p] = 222;
            EXPECT_EQ(pixels_of(rig.samples[k]), want) << "round " << round << " sample " << k;
        }
    }
}

TEST(UpdaterForced, RateZeroOrBelowNeverForces) {
    for (int32_t rate : {0, -1, -20}) {
        SCOPED_TRACE(::testing::Message() << "rate " << rate);
        Rig rig(3, 3, 2);
        kx_similarity_updater_set_force_update_rate(rig.updater.get(), rate);
        for (int u = 1; u <= 45; ++u) rig.update_with(50);
        // All 45 updates are normal, so next_index is 45 % 3 = 0 and the counter is 45. The rate
        // is stored as given, negative values included.
        EXPECT_EQ(counters(rig.updater.get()), (Counters{45 % 3, 0, 45, rate}));
    }
}

// Without forced updates the counter climbs, but stops short of overflowing.
TEST(UpdaterForced, CounterStopsAtItsLargestValue) {
    Rig rig(2, 3, 2);
    // Set by hand, since reaching this value would take over two billion updates. The first update
    // gives INT32_MAX and the next two must leave it there, as adding 1 would be signed overflow.
    // The rotation still advances: 3 % 2 = 1.
    rig.updater->updates_since_forced = INT32_MAX - 1;
    for (int u = 0; u < 3; ++u) rig.update_with(50);
    EXPECT_EQ(rig.updater->updates_since_forced, INT32_MAX);
    EXPECT_EQ(rig.updater->next_index, 1);
}

TEST(UpdaterForced, RaisingTheRateAboveTheCounterForcesTheNextUpdate) {
    Rig rig(3, 3, 2);
    for (int u = 1; u <= 12; ++u) rig.update_with(50);
    ASSERT_EQ(rig.updater->updates_since_forced, 12);
    // The new rate of 5 is already behind the 12 updates counted. The schedule must therefore test
    // for at least the rate: a test for equality would miss the point and not force the next
    // update.
    kx_similarity_updater_set_force_update_rate(rig.updater.get(), 5);
    const auto before = rig.snapshot();
    rig.update_with(77);
    // The 12 normal updates left next_index at 12 % 3 = 0, and the forced one does not move it.
    // Only forced_index goes on to 1, while the counter restarts at 0.
    EXPECT_EQ(counters(rig.updater.get()), (Counters{0, 1, 0, 5}));
    EXPECT_EQ(pixels_of(rig.samples[0]), std::vector<uint8_t>(6, 77));
    EXPECT_EQ(rig.snapshot()[1], before[1]);
    EXPECT_EQ(rig.snapshot()[2], before[2]);
}

TEST(UpdaterReset, KeepsTheRateAndRestartsTheSchedule) {
    Rig rig(3, 3, 2);
    kx_similarity_updater_set_force_update_rate(rig.updater.get(), 20);
    for (int u = 1; u <= 20 + 7; ++u) rig.update_with(50);
    // Update 20 is the forced one, so 26 of the 27 are normal and next_index is 26 % 3 = 2. The 7
    // updates after the forced one are what the counter shows.
    ASSERT_EQ(counters(rig.updater.get()), (Counters{26 % 3, 1, 7, 20}));
    kx_similarity_updater_reset(rig.updater.get());
    EXPECT_EQ(counters(rig.updater.get()), (Counters{0, 0, 0, 20}));
    EXPECT_EQ(rig.updater->similarity_thresh, kThresh);
    // fill() starts at the current count, so the samples must be dropped first or it would do
    // nothing. The updater's reset touches its own state only; the samples belong to the caller.
    rig.drop_samples();
    rig.fill();
    EXPECT_EQ(rig.updater->updates_since_forced, 0);
    for (int u = 1; u <= 19; ++u) rig.update_with(50);
    EXPECT_EQ(rig.updater->forced_index, 0);
    rig.update_with(60);
    // The schedule runs as for a new updater: 19 normal updates give next_index 19 % 3 = 1, then
    // the 20th rewrites sample 0 again, not sample 1.
    EXPECT_EQ(counters(rig.updater.get()), (Counters{19 % 3, 1, 0, 20}));
    EXPECT_EQ(pixels_of(rig.samples[0]), std::vector<uint8_t>(6, 60));
}

// ---- debug age images ----------------------------------------------------

// Two samples, no mask set: each update the last of the order (sample 1,
// then 0, then 1, ...) takes every open pixel; pixel (2, 1) is excluded.
TEST(UpdaterHistory, AgesGrowByOneAndRestartWhereWritten) {
    DebugFlag on(1);
    Rig rig(2, 3, 2);
    kxtest::set_pixel(rig.exclusion.get(), 2, 1, 255);
    // Expected ages of a 3x2 image in row order. The excluded pixel (2, 1) is index 5, the last
    // one.
    auto ages = [](int open, int excluded) {
        return std::vector<uint8_t>{uint8_t(open), uint8_t(open), uint8_t(open),
                                    uint8_t(open), uint8_t(open), uint8_t(excluded)};
    };
    struct Step {
        int age0_open, age1_open, excluded;
    };
    // Update 1 has the order 0, 1, so sample 1 takes the open pixels: its ages there are 0 and
    // those of sample 0 are 1. Update 2 swaps the roles. The excluded pixel is never written, so
    // its age equals the number of updates in both samples.
    const Step steps[] = {{1, 0, 1}, {0, 1, 2}, {1, 0, 3}, {0, 1, 4}};
    for (const Step& s : steps) {
        rig.update_with(90);
        EXPECT_EQ(pixels_of(rig.updater->samples_history[0]), ages(s.age0_open, s.excluded));
        EXPECT_EQ(pixels_of(rig.updater->samples_history[1]), ages(s.age1_open, s.excluded));
        // The maximum is taken per pixel over both samples. One of them was always skipped by
        // exactly one update, so it is 1 at the open pixels.
        EXPECT_EQ(pixels_of(rig.updater->samples_history_max), ages(1, s.excluded));
    }
    // Ages saturate at 255.
    for (int u = 0; u < 300; ++u) rig.update_with(90);
    // 304 updates have passed by now. An age that wrapped at 8 bits would read 304 - 256 = 48
    // here.
    EXPECT_EQ(kxtest::pixel(rig.updater->samples_history[0], 2, 1), 255);
    EXPECT_EQ(kxtest::pixel(rig.updater->samples_history_max, 2, 1), 255);
    // Reset clears them.
    kx_similarity_updater_reset(rig.updater.get());
    EXPECT_EQ(pixels_of(rig.updater->samples_history[0]), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(pixels_of(rig.updater->samples_history[1]), std::vector<uint8_t>(6, 0));
    EXPECT_EQ(pixels_of(rig.updater->samples_history_max), std::vector<uint8_t>(6, 0));
}

// Without the flag at creation there are no age images: update and reset do
// no debug work even when the flag is turned on later.
TEST(UpdaterHistory, FlagTurnedOnAfterCreationDoesNothing) {
    DebugFlag off(0);
    Rig rig(3, 3, 2);
    // Written directly, after the rig was built with the flag off. The destructor of off still
    // restores the value from before the test.
    zv_watch_debug = 1;
    // Starts the count after the rig has made its own images. The frame that update_with() makes
    // is still counted, which gives 1 frame + 1 exclusion copy + 2 mask copies = 4.
    zv_fault_reset_counts();
    rig.update_with(90);
    // The exclusion copy and one mask copy per sample but the last: no debug image.
    EXPECT_EQ(zv_fault_count(ZV_FAULT_IMAGE), 4) << "the frame, C and two R";
    kx_similarity_updater_reset(rig.updater.get());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(rig.updater->samples_history[i], nullptr);
    EXPECT_EQ(rig.updater->samples_history_max, nullptr);
}

// ---- failures inside an update ------------------------------------------

// Whatever step of a normal or a forced update fails, the update stops with
// one report of its own, every sample still holds a complete image, and no
// work image is left behind.
TEST(UpdaterUpdate, EveryFailedStepStopsCleanly) {
    for (uint8_t flag : {0, 1}) {
        for (bool forced : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "debug " << int(flag) << " forced " << forced);
            DebugFlag debug(flag);
            for (int64_t n = 1;; ++n) {
                ASSERT_LT(n, 100) << "update never succeeded";
                // A fresh rig for each n, because a failed update may have written some samples
                // and moved the counters already. It is built before the failure is armed, so only
                // steps inside the update can fail.
                Rig rig(3, 4, 4);
                // With the order 0, 1, 2, sample 0 takes (1, 1), sample 1 takes (2, 2) and sample
                // 2 the rest, so a normal update has something to write in every sample.
                rig.set_mask(0, 1, 1, true);
                rig.set_mask(1, 2, 2, true);
                kx_similarity_updater_set_force_update_rate(rig.updater.get(), forced ? 1 : 0);
                Image frame = make_uniform(4, 4, ZV_FORMAT_U8, 200);
                const std::vector<zv_image*> before_ptrs = rig.samples;
                const Counters before = counters(rig.updater.get());
                ReportRecorder reports;
                zv_fault_fail_nth(n, ZV_FAULT_ALL);
                rig.update(frame.get());
                const bool failed = zv_fault_triggered() != 0;
                zv_fault_fail_nth(0, 0);
                // Compares pointers: a sample is changed in place and never replaced, even by an
                // update that stops halfway.
                EXPECT_EQ(rig.samples, before_ptrs);
                for (const zv_image* s : rig.samples) {
                    ASSERT_NE(s, nullptr);
                    EXPECT_EQ(zv_image_get_width(s), 4);
                    EXPECT_EQ(zv_image_get_height(s), 4);
                }
                if (!failed) {
                    EXPECT_EQ(reports.count(), 0u);
                    break;
                }
                EXPECT_EQ(own_reports(reports), 1u) << "step " << n;
                EXPECT_EQ(reports.reports().back().function, "kx_similarity_updater_update");
                // When the very first step fails, the schedule must not have moved. For later
                // steps the test makes no demand on the counters.
                if (n == 1) {
                    EXPECT_EQ(counters(rig.updater.get()), before) << "nothing begun";
                }
                // No pixel is ever taken by two samples, whatever was done.
                for (int y = 0; y < 4; ++y)
                    for (int x = 0; x < 4; ++x)
                        EXPECT_LE(rig.holders(x, y, 200).size(), 1u) << x << "," << y;
            }
        }
    }
}

// ---- a longer run --------------------------------------------------------

// 40 updates of 5 samples with random masks and exclusions. Frame u has the
// value 100 + u everywhere, so a sample pixel was written by update u exactly
// when it holds 100 + u afterwards.
TEST(UpdaterRun, FortyUpdatesKeepEveryGuarantee) {
    // Frame values run from 101 to 140. They fit in 8 bits and stay clear of the fill values 1 to
    // 5, so each value names exactly one update.
    constexpr int n = 5, w = 8, h = 6, kPixels = w * h;
    DebugFlag on(1);
    Rig rig(n, w, h);
    kx_similarity_updater_set_force_update_rate(rig.updater.get(), 20);
    // The fixed seed keeps the engine's numbers the same on each run, but the standard does not
    // fix how bernoulli_distribution uses them. The checks therefore compute what they expect from
    // the masks instead of from known draws.
    std::mt19937 rng(2024);
    std::bernoulli_distribution similar(0.35), excluded(0.2);
    // 0 stands for the filling, which left all ages at 0. A sample pixel not written since then
    // has age u.
    std::vector<std::vector<int>> last_written(n, std::vector<int>(kPixels, 0));
    std::vector<int> lasts;   // last of the order, per normal update
    std::vector<int> forced;  // sample rewritten, per forced update

    for (int u = 1; u <= 40; ++u) {
        SCOPED_TRACE(::testing::Message() << "update " << u);
        for (int p = 0; p < kPixels; ++p) {
            // Pixel 0 is open with no similar sample: the last of the order takes it.
            // Pixel 1 is always excluded.
            const bool e = p == 1 || (p > 1 && excluded(rng));
            kxtest::set_pixel(rig.exclusion.get(), p % w, p / w, e ? 255 : 0);
            for (int k = 0; k < n; ++k) rig.set_mask(k, p % w, p / w, p > 1 && similar(rng));
        }
        const auto before = rig.snapshot();
        // Read before the update, which moves next_index on. The expected takers below depend on
        // the order that was in force during it.
        const int32_t order = rig.updater->next_index;
        const bool is_forced = u % 20 == 0;
        rig.update_with(100 + u);

        int taker_of_0 = -1;
        for (int p = 0; p < kPixels; ++p) {
            const int x = p % w, y = p / w;
            const std::vector<int> takers = rig.holders(x, y, 100 + u);
            for (int k = 0; k < n; ++k) {
                const bool took = std::find(takers.begin(), takers.end(), k) != takers.end();
                if (!took) {
                    EXPECT_EQ(kxtest::pixel(rig.samples[k], x, y), before[k][p]);
                }
                if (took) last_written[k][p] = u;
            }
            if (kxtest::pixel(rig.exclusion.get(), x, y)) {
                EXPECT_TRUE(takers.empty()) << "excluded pixel " << p;
                continue;
            }
            ASSERT_EQ(takers.size(), 1u) << "pixel " << p;
            if (p == 0) taker_of_0 = takers[0];
            if (!is_forced) {
                // The same rule as in the four-sample test: the first similar one among the first
                // n - 1 of the order, else the last. The masks are read after the update, which
                // works because the updater does not write them.
                int want = (order + n - 1) % n;
                for (int j = 0; j < n - 1; ++j)
                    if (kxtest::pixel(rig.masks[(order + j) % n].get(), x, y)) {
                        want = (order + j) % n;
                        break;
                    }
                EXPECT_EQ(takers[0], want) << "pixel " << p;
            }
        }
        if (is_forced) {
            // Pixel 0 is always open, so its taker names the rewritten sample. The loop below then
            // demands that this one sample took every other open pixel as well.
            forced.push_back(taker_of_0);
            for (int p = 0; p < kPixels; ++p)
                if (!kxtest::pixel(rig.exclusion.get(), p % w, p / w)) {
                    EXPECT_EQ(kxtest::pixel(rig.samples[taker_of_0], p % w, p / w), 100 + u);
                }
            EXPECT_EQ(rig.updater->next_index, order);
        } else {
            // Pixel 0 is similar to no sample, so in a normal update its taker is the last of the
            // order. Recording it allows the check on the rotation at the end.
            lasts.push_back(taker_of_0);
            EXPECT_EQ(rig.updater->next_index, (order + 1) % n);
        }
        // Ages: updates since each sample was last written at each pixel.
        std::vector<uint8_t> oldest(kPixels, 0);
        for (int k = 0; k < n; ++k) {
            std::vector<uint8_t> want(kPixels);
            for (int p = 0; p < kPixels; ++p) {
                // A sample pixel written by update 7 has age 3 after update 10, and age 0 right
                // after being written. In 40 updates the limit of 255 is not reached; it mirrors
                // the rule that ages saturate.
                want[p] = static_cast<uint8_t>(std::min(255, u - last_written[k][p]));
                oldest[p] = std::max(oldest[p], want[p]);
            }
            EXPECT_EQ(pixels_of(rig.updater->samples_history[k]), want) << "sample " << k;
        }
        EXPECT_EQ(pixels_of(rig.updater->samples_history_max), oldest);
    }
    // Updates 20 and 40 are forced and rewrite samples 0 and 1 in turn, which leaves 40 - 2 = 38
    // normal ones.
    EXPECT_EQ(forced, (std::vector<int>{0, 1}));
    ASSERT_EQ(lasts.size(), 38u);
    // Each run of 5 successive normal updates must have 5 different lasts, so every sample
    // regularly gets its turn at pixels where none is similar. The runs that span update 20 show
    // that a forced update does not upset this.
    for (size_t i = 0; i + n <= lasts.size(); ++i) {
        const std::set<int> window(lasts.begin() + i, lasts.begin() + i + n);
        EXPECT_EQ(window.size(), static_cast<size_t>(n)) << "normal updates " << i << ".." << i + n - 1;
    }
}

}  // namespace
