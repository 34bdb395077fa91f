// Image objects: creation, wrapping, copies, accessors and their refusals.
#include <gtest/gtest.h>

#include <korvix/zv_image.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "image_internal.h"
#include "test_support.h"

using kxtest::Image;
using kxtest::ReportRecorder;

namespace {

// Drives the image objects through their C interface: creation with owned pixels, wrapping of
// caller memory, copies of a base image or one pyramid level, and the accessors. Images a test
// keeps go into kxtest::Image, an owning handle, so an early exit from a failed ASSERT still
// releases them. Refusal tests open a ReportRecorder before the call and then compare the single
// captured report with the expected text, so the recorder must exist before the call under test.
// The helper below fixes the options and the two pointers that must be null, leaving format and
// size to vary.
Image create(int format, int width, int height) {
    return Image(zv_image_create(nullptr, ZV_CREATE_DEFAULT, format, width, height, nullptr));
}

TEST(ImageCreate, OwnedImagesArePaddedAndAligned) {
    const int sizes[][2] = {{1, 1}, {5, 3}, {63, 2}, {64, 2}, {65, 7}, {640, 480}, {3840, 2160}};
    for (const auto& s : sizes) {
        for (int format : {ZV_FORMAT_U8, ZV_FORMAT_BINARY}) {
            Image im = create(format, s[0], s[1]);
            ASSERT_TRUE(im) << s[0] << "x" << s[1];
            int32_t stride = 0;
            const uint8_t* p = zv_image_read_pixels_c(im.get(), 0, &stride);
            EXPECT_EQ(zv_image_get_width(im.get()), s[0]);
            EXPECT_EQ(zv_image_get_height(im.get()), s[1]);
            EXPECT_EQ(zv_image_get_format(im.get()), format);
            EXPECT_EQ(zv_image_get_stride(im.get()), stride);
            // This check and the next two leave one possible stride, the width rounded up to a
            // multiple of 64: widths 63 and 64 give 64, and 65 gives 128, as 192 would leave 127
            // spare bytes.
            EXPECT_GE(stride, s[0]);
            EXPECT_EQ(stride % 64, 0);
            EXPECT_LT(stride - s[0], 64);
            // An aligned first pixel and a stride divisible by 64 together align the start of
            // every row.
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
            EXPECT_TRUE(zv_image_is_padded(im.get()));
            EXPECT_EQ(zv_image_get_time(im.get()), 0);
            int32_t wstride = 0;
            // Reading and writing must reach the same buffer, otherwise pixels written through one
            // pointer would not be seen through the other.
            EXPECT_EQ(zv_image_write_pixels_c(im.get(), 0, &wstride), p);
            EXPECT_EQ(wstride, stride);
        }
    }
}

// Same-size large images held together (a model's sample planes) must not all
// start at one offset within a page, or kernels walking them in step thrash a
// few cache sets. Every row stays writable to its full stride.
TEST(ImageCreate, LargeImagesOfOneSizeStartAtDifferentPageOffsets) {
    // All 14 images stay alive in this vector. If each were freed before the next was created, the
    // allocator could hand back the same address and the offsets would say nothing.
    std::vector<Image> images;
    std::vector<uintptr_t> offsets;
    for (int i = 0; i < 14; ++i) {
        images.push_back(create(ZV_FORMAT_U8, 768, 576));
        ASSERT_TRUE(images.back());
        int32_t stride = 0;
        uint8_t* p = zv_image_write_pixels_c(images.back().get(), 0, &stride);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 0u);
        // 768 is a multiple of 64, so the rows follow each other without a gap and the fill
        // reaches the last byte of the pixel area. A start shifted without extra room behind it
        // would overrun the allocation here.
        std::memset(p, i, size_t(stride) * 576);
        offsets.push_back(reinterpret_cast<uintptr_t>(p) % 4096);
    }
    // std::unique drops only neighbouring duplicates, so the offsets must be sorted first. At
    // 64-byte alignment a page has 64 possible offsets, and asking for 10 distinct ones among 14
    // images tolerates a few collisions.
    std::sort(offsets.begin(), offsets.end());
    const auto distinct = std::unique(offsets.begin(), offsets.end()) - offsets.begin();
    EXPECT_GE(distinct, 10) << "14 images of 768x576 share too few page offsets";
}

// The first six fields are the arguments of zv_image_create in call order, followed by the report
// text expected for them.
struct CreateCase {
    void* reserved;
    int options;
    int format;
    int width;
    int height;
    void* user;
    const char* message;
};

TEST(ImageCreate, RefusesBadArguments) {
    int dummy = 0;
    // One bad argument is reported as "Invalid param", two or more as "Invalid params". The size
    // limit is tested after that and names the dimensions: 65536 x 65536 needs 2^32 bytes, and a
    // width of 2147483647 cannot be rounded up to a multiple of 64 within 31 bits.
    const CreateCase cases[] = {
        {&dummy, 7, ZV_FORMAT_U8, 4, 4, nullptr, "Invalid param"},
        {nullptr, 6, ZV_FORMAT_U8, 4, 4, nullptr, "Invalid param"},
        {nullptr, 7, 3, 4, 4, nullptr, "Invalid param"},
        {nullptr, 7, ZV_FORMAT_U8, 0, 4, nullptr, "Invalid param"},
        {nullptr, 7, ZV_FORMAT_U8, 4, -1, nullptr, "Invalid param"},
        {nullptr, 7, ZV_FORMAT_U8, 4, 4, &dummy, "Invalid param"},
        {nullptr, 7, ZV_FORMAT_U8, 0, 0, nullptr, "Invalid params"},
        {&dummy, 0, 0, -5, 0, &dummy, "Invalid params"},
        {nullptr, 7, ZV_FORMAT_U8, INT32_MAX, 1, nullptr, "Image too large: 2147483647 x 1"},
        {nullptr, 7, ZV_FORMAT_U8, 65536, 65536, nullptr, "Image too large: 65536 x 65536"},
        {nullptr, 7, ZV_FORMAT_BINARY, 1, INT32_MAX, nullptr, "Image too large: 1 x 2147483647"},
    };
    for (const auto& c : cases) {
        ReportRecorder rec;
        zv_image* im = zv_image_create(c.reserved, c.options, c.format, c.width, c.height, c.user);
        EXPECT_EQ(im, nullptr);
        // Deleting null must add no report, or the count below would be 2. Should a creation
        // wrongly succeed, this also frees the image.
        zv_image_delete(im);
        ASSERT_EQ(rec.count(), 1u) << c.message;
        EXPECT_EQ(rec.reports()[0].function, "zv_image_create");
        EXPECT_EQ(rec.reports()[0].level, -2);
        EXPECT_EQ(rec.messages()[0], c.message);
    }
}

TEST(ImageCreate, LargestAddressableImageIsAccepted) {
    // 32768 x 65535 rows of 32768 bytes: just below 2^31 bytes.
    Image im = create(ZV_FORMAT_U8, 32768, 65535);
    ASSERT_TRUE(im);
    // The last pixel lies at byte 65534 * 32768 + 32767 = 2147450879, still within a signed 32-bit
    // offset. One more row would bring the size to exactly 2^31.
    kxtest::set_pixel(im.get(), 32767, 65534, 7);
    EXPECT_EQ(kxtest::pixel(im.get(), 32767, 65534), 7);
}

TEST(ImageWrap, ExactLayoutOverCallerMemory) {
    std::vector<uint8_t> mem(13 * 5, 0);
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = uint8_t(i);
    Image im(zv_image_wrap(mem.data(), 13, ZV_FORMAT_U8, 11, 5));
    ASSERT_TRUE(im);
    int32_t stride = 0;
    EXPECT_EQ(zv_image_read_pixels_c(im.get(), 0, &stride), mem.data());
    EXPECT_EQ(stride, 13);
    EXPECT_FALSE(zv_image_is_padded(im.get()));
    // Each byte holds its own index, so the value reveals the offset used: 4 * 13 + 10 = 62 with
    // the stride, but 54 if rows were stepped by the width 11.
    EXPECT_EQ(kxtest::pixel(im.get(), 10, 4), 4 * 13 + 10);
    im.reset();  // must not free the caller's memory
    EXPECT_EQ(mem[0], 0);
}

TEST(ImageWrap, RefusesBadArguments) {
    uint8_t mem[64] = {};
    // A stride below the width, negative ones included, counts as one bad argument. The last case
    // asks for 2^32 bytes over a 64-byte array, so it has to be refused from the numbers alone,
    // before any pixel is touched.
    struct Case {
        uint8_t* pixels;
        int stride, format, width, height;
        const char* message;
    } cases[] = {
        {nullptr, 8, ZV_FORMAT_U8, 8, 8, "Invalid param"},
        {mem, 7, ZV_FORMAT_U8, 8, 8, "Invalid param"},
        {mem, 8, 9, 8, 8, "Invalid param"},
        {mem, 8, ZV_FORMAT_U8, 0, 8, "Invalid param"},
        {mem, 8, ZV_FORMAT_U8, 8, 0, "Invalid param"},
        {nullptr, 8, 9, 8, 8, "Invalid params"},
        {mem, -8, ZV_FORMAT_U8, 8, 8, "Invalid param"},
        {mem, 65536, ZV_FORMAT_U8, 8, 65536, "Image too large: 8 x 65536, stride 65536"},
    };
    for (const auto& c : cases) {
        ReportRecorder rec;
        EXPECT_EQ(zv_image_wrap(c.pixels, c.stride, c.format, c.width, c.height), nullptr);
        ASSERT_EQ(rec.count(), 1u) << c.message;
        EXPECT_EQ(rec.reports()[0].function, "zv_image_wrap");
        EXPECT_EQ(rec.messages()[0], c.message);
    }
}

TEST(ImageCopy, CopiesPixelsFormatAndTime) {
    std::mt19937 rng(1);
    for (int format : {ZV_FORMAT_U8, ZV_FORMAT_BINARY}) {
        for (int width : {1, 17, 64, 100}) {
            Image src = kxtest::make_random(width, 9, format, rng);
            // The time is negative and needs more than 32 bits, so a copy that truncated it or
            // lost the sign would fail.
            zv_image_set_time(src.get(), -1234567890123LL);
            for (int flags : {ZV_COPY_DATA, ZV_COPY_PYRAMID}) {
                Image copy(zv_image_copy(src.get(), flags, nullptr));
                ASSERT_TRUE(copy);
                EXPECT_NE(copy.get(), src.get());
                EXPECT_EQ(zv_image_get_format(copy.get()), format);
                EXPECT_EQ(zv_image_get_time(copy.get()), -1234567890123LL);
                EXPECT_EQ(kxtest::pixels_of(copy.get()), kxtest::pixels_of(src.get()));
                EXPECT_TRUE(zv_image_is_padded(copy.get()));
                // Both flags copy the same pixels; the internal field is what tells a copy
                // prepared for pyramid levels from a plain one.
                EXPECT_EQ(copy->pyramid_room, flags == ZV_COPY_PYRAMID ? 1 : 0);
            }
        }
    }
}

TEST(ImageCopy, CopyOfWrappedImageIsOwnedAndIndependent) {
    std::vector<uint8_t> mem(20 * 3);
    for (size_t i = 0; i < mem.size(); ++i) mem[i] = uint8_t(3 * i + 1);
    Image src(zv_image_wrap(mem.data(), 20, ZV_FORMAT_U8, 19, 3));
    zv_image_set_time(src.get(), 42);
    Image copy(zv_image_copy(src.get(), ZV_COPY_DATA, nullptr));
    ASSERT_TRUE(copy);
    EXPECT_EQ(kxtest::pixels_of(copy.get()), kxtest::pixels_of(src.get()));
    EXPECT_EQ(zv_image_get_time(copy.get()), 42);
    // Byte 0 was filled with 3 * 0 + 1 = 1. Changing the caller's memory after the copy must leave
    // that 1 in the copy.
    mem[0] = 99;
    EXPECT_EQ(kxtest::pixel(copy.get(), 0, 0), 1);
}

// Builds levels by hand, as the pyramid builder leaves them.
void attach_levels(zv_image* image, int count) {
    // The array and the level images are handed over to the parent image; nothing in this function
    // or its callers frees them separately.
    image->levels = static_cast<zv_image**>(zv_calloc(size_t(count), sizeof(zv_image*)));
    int w = image->width, h = image->height;
    for (int i = 0; i < count; ++i) {
        // Halving rounds up, so an odd edge keeps its last pixel and a side of 1 stays 1: 13 x 7
        // becomes 7 x 4, then 4 x 2, then 2 x 1.
        w = (w + 1) / 2;
        h = (h + 1) / 2;
        image->levels[i] = zv_image_create(nullptr, 7, image->format, w, h, nullptr);
        int32_t stride = 0;
        uint8_t* p = zv_image_write_pixels_c(image->levels[i], 0, &stride);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) p[x + y * stride] = uint8_t(10 * (i + 1) + x + y);
    }
    image->num_levels = count;
}

TEST(ImageCopy, CopiesPyramidLevels) {
    Image src = kxtest::make_uniform(13, 7, ZV_FORMAT_U8, 5);
    Image room(zv_image_copy(src.get(), ZV_COPY_PYRAMID, nullptr));
    zv_image_set_time(room.get(), 77);
    attach_levels(room.get(), 3);
    const int expect[][2] = {{7, 4}, {4, 2}, {2, 1}};
    for (int k = 1; k <= 3; ++k) {
        // The level number is ORed into the flags and counts from 1, so level k is levels[k - 1].
        // The levels were created with time 0, hence the 77 expected below has to come from the
        // parent.
        Image level(zv_image_copy(room.get(), ZV_COPY_DATA | k, nullptr));
        ASSERT_TRUE(level) << k;
        EXPECT_EQ(zv_image_get_width(level.get()), expect[k - 1][0]);
        EXPECT_EQ(zv_image_get_height(level.get()), expect[k - 1][1]);
        EXPECT_EQ(zv_image_get_time(level.get()), 77);
        EXPECT_EQ(kxtest::pixels_of(level.get()), kxtest::pixels_of(room->levels[k - 1]));
    }
}

TEST(ImageCopy, RefusesMissingLevelsAndBadFlags) {
    Image plain = kxtest::make_uniform(8, 8, ZV_FORMAT_U8, 1);
    Image with_levels(zv_image_copy(plain.get(), ZV_COPY_PYRAMID, nullptr));
    attach_levels(with_levels.get(), 2);
    int dummy = 0;
    // A level that does not exist gets its own message: 1 on an image without levels, 3 on an
    // image with two. Asking for a level together with ZV_COPY_PYRAMID is a bad parameter instead,
    // even though level 1 exists there.
    struct Case {
        const zv_image* image;
        int flags;
        void* reserved;
        const char* message;
    } cases[] = {
        {plain.get(), ZV_COPY_DATA | 1, nullptr, "No pyramid level 1"},
        {with_levels.get(), ZV_COPY_DATA | 3, nullptr, "No pyramid level 3"},
        {with_levels.get(), ZV_COPY_DATA | 255, nullptr, "No pyramid level 255"},
        {with_levels.get(), ZV_COPY_PYRAMID | 1, nullptr, "Invalid param"},
        {plain.get(), 0, nullptr, "Invalid param"},
        {plain.get(), 0x200, nullptr, "Invalid param"},
        {plain.get(), 0x500, nullptr, "Invalid param"},
        {plain.get(), -1, nullptr, "Invalid param"},
        {plain.get(), ZV_COPY_DATA, &dummy, "Invalid param"},
        {nullptr, ZV_COPY_DATA, nullptr, "Invalid param"},
        {nullptr, 0, &dummy, "Invalid params"},
    };
    for (const auto& c : cases) {
        ReportRecorder rec;
        EXPECT_EQ(zv_image_copy(c.image, c.flags, c.reserved), nullptr) << c.flags;
        ASSERT_EQ(rec.count(), 1u) << c.message;
        EXPECT_EQ(rec.reports()[0].function, "zv_image_copy");
        EXPECT_EQ(rec.messages()[0], c.message);
    }
}

TEST(ImageAccessors, RefuseNull) {
    ReportRecorder rec;
    int32_t stride = 5;
    EXPECT_EQ(zv_image_get_width(nullptr), 0);
    EXPECT_EQ(zv_image_get_height(nullptr), 0);
    EXPECT_EQ(zv_image_get_format(nullptr), 0);
    EXPECT_EQ(zv_image_get_stride(nullptr), 0);
    EXPECT_EQ(zv_image_get_time(nullptr), 0);
    zv_image_set_time(nullptr, 3);
    EXPECT_EQ(zv_image_is_padded(nullptr), 0);
    EXPECT_EQ(zv_image_read_pixels_c(nullptr, 0, &stride), nullptr);
    EXPECT_EQ(zv_image_write_pixels_c(nullptr, 0, &stride), nullptr);
    EXPECT_EQ(stride, 5);
    // Nine calls above, nine reports: seven for the plain accessors and two for the pixel
    // pointers. The refused pixel calls must also leave the caller's stride at 5.
    EXPECT_EQ(rec.count(), 9u);
    for (const auto& m : rec.messages()) EXPECT_EQ(m, "Invalid param");
    zv_image_delete(nullptr);
    EXPECT_EQ(rec.count(), 9u);

    Image im = kxtest::make_uniform(3, 3, ZV_FORMAT_U8, 0);
    rec.clear();
    // A nonzero second argument and a null stride pointer each count as one bad argument; the
    // third call has both and gets the plural message.
    EXPECT_EQ(zv_image_read_pixels_c(im.get(), 1, &stride), nullptr);
    EXPECT_EQ(zv_image_write_pixels_c(im.get(), 0, nullptr), nullptr);
    EXPECT_EQ(zv_image_read_pixels_c(im.get(), 2, nullptr), nullptr);
    EXPECT_EQ(rec.messages(), (std::vector<std::string>{"Invalid param", "Invalid param", "Invalid params"}));
}

TEST(ImageTime, SetTimeChangesOnlyTheTime) {
    Image im = kxtest::make_uniform(4, 4, ZV_FORMAT_U8, 9);
    // The extremes of the 64-bit range are stored unchanged, so no time value is reserved as a
    // marker for an error or an unset time.
    for (int64_t t : {int64_t(1), int64_t(-1), INT64_MAX, INT64_MIN, int64_t(0)}) {
        zv_image_set_time(im.get(), t);
        EXPECT_EQ(zv_image_get_time(im.get()), t);
    }
    EXPECT_EQ(kxtest::pixels_of(im.get()), std::vector<uint8_t>(16, 9));
}

}  // namespace
