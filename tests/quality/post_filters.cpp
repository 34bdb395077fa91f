// Mask post-processing on hand-made masks: medians, fills, blob removal,
// option parsing and the refiner's refusals.
#include <korvix/quality.hpp>

#include "test_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using kx::quality::Filter;
using kxtest::Image;

// A mask from rows of text: '#' set, '.' clear.
Image mask_of(const std::vector<std::string>& rows) {
    const int h = static_cast<int>(rows.size()), w = static_cast<int>(rows[0].size());
    return kxtest::make_image(w, h, ZV_FORMAT_BINARY,
                              [&](int x, int y) { return rows[y][x] == '#' ? 255 : 0; });
}

std::vector<std::string> text_of(const zv_image* mask) {
    std::vector<std::string> rows;
    for (int y = 0; y < zv_image_get_height(mask); ++y) {
        std::string row;
        for (int x = 0; x < zv_image_get_width(mask); ++x)
            row += kxtest::pixel(mask, x, y) ? '#' : '.';
        rows.push_back(row);
    }
    return rows;
}

std::vector<std::string> refined(const std::vector<std::string>& rows, const std::string& post) {
    kx::quality::Options options = kx::quality::Options::raw();
    std::string error;
    EXPECT_TRUE(kx::quality::parse_post(post, options.post, error)) << error;
    Image mask = mask_of(rows);
    kx::quality::Refiner refiner;
    EXPECT_TRUE(refiner.init(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()),
                             options, &error))
        << error;
    EXPECT_TRUE(refiner.refine(mask.get()));
    return text_of(mask.get());
}

struct FilterCase {
    const char* what;
    const char* post;
    std::vector<std::string> in, out;
};

TEST(PostFilters, HandMadeMasks) {
    const FilterCase cases[] = {
        {"median3 drops an isolated pixel and fills a pinhole",
         "median3",
         {"........", ".#......", "........", "...####.", "...#.##.", "...####.", "........"},
         {"........", "........", "........", "....##..", "...####.", "....##..", "........"}},
        {"median5 drops a 2x2 speck and keeps a 5x5 block's core",
         "median5",
         {"##.......", "##.......", ".........", "....#####", "....#####", "....#####",
          "....#####", "....#####"},
         // Inside the image the block's corner loses; at the image's corner only
         // the pixels inside vote, so the block keeps its edge there.
         {".........", ".........", ".........", "......###", ".....####", "....#####",
          "....#####", "....#####"}},
        {"fill3 closes a one-pixel gap between two bars and grows their sides by one",
         "fill3",
         {".......", "###.###", "###.###", "......."},
         {"#######", "#######", "#######", "#######"}},
        {"fill5 drops an isolated pixel",
         "fill5",
         {".......", ".......", "...#...", ".......", "......."},
         {".......", ".......", ".......", ".......", "......."}},
        {"blobs:4 drops blobs under 4 pixels; diagonal pixels belong to one blob",
         "blobs:4",
         {"#...#..", ".#...#.", "..#....", "...#...", "##....#", "##....."},
         {"#......", ".#.....", "..#....", "...#...", "##.....", "##....."}},
        {"none changes nothing",
         "none",
         {"#.#", ".#.", "#.#"},
         {"#.#", ".#.", "#.#"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(refined(c.in, c.post), c.out);
    }
}

TEST(PostFilters, CleanKeepsTheShapeAndExcludesTheFill) {
    const std::vector<std::string> in = {"...........", "...........", "...#####...",
                                         "...#####...", "...##.##...", "...#####...",
                                         "...#####...", "...........", "#.........."};
    kx::quality::Options options = kx::quality::Options::raw();
    options.post.filter = Filter::Clean5;
    kx::quality::Refiner refiner;
    ASSERT_TRUE(refiner.init(11, 9, options));
    Image mask = mask_of(in);
    ASSERT_TRUE(refiner.refine(mask.get()));
    // The hole is closed, the speck is gone, the block does not grow.
    EXPECT_EQ(text_of(mask.get()),
              std::vector<std::string>({"...........", "...........", "...#####...",
                                        "...#####...", "...#####...", "...#####...",
                                        "...#####...", "...........", "..........."}));
    // What is not learnt is the raw mask with the fill: the block, a rim along
    // its sides (at the image's edge only pixels inside vote, so the rim
    // reaches it) and the speck, which the raw mask called foreground.
    const zv_image* exclusion = refiner.exclusion(mask.get());
    ASSERT_NE(exclusion, mask.get());
    EXPECT_EQ(text_of(exclusion),
              std::vector<std::string>({".....#.....", "....###....", "...#####...",
                                        "..#######..", "..#######..", "..#######..",
                                        "...#####...", "....###....", "#....#....."}));
}

TEST(PostFilters, TinyAndOddMasks) {
    // Near the border only pixels inside the image vote.
    EXPECT_EQ(refined({"#"}, "median3"), std::vector<std::string>({"#"}));
    EXPECT_EQ(refined({"."}, "fill5,blobs:2"), std::vector<std::string>({"."}));
    EXPECT_EQ(refined({"#.#"}, "median3"), std::vector<std::string>({".#."}));
    // A tie (3 of 6) is background.
    EXPECT_EQ(refined({"##.", "#.."}, "median5"), std::vector<std::string>({"...", "..."}));
    EXPECT_EQ(refined({"#", ".", "#", "#"}, "blobs:2"), std::vector<std::string>({".", ".", "#", "#"}));
}

TEST(PostFilters, EveryFilterOnTinyAndOddSizes) {
    // Random masks through every filter, with the adaptive index and blob
    // removal, at sizes down to one pixel; checked for bounds under the
    // sanitizers, and that masks stay 0/255 of their size.
    std::mt19937 rng(11);
    const int sizes[][2] = {{1, 1}, {2, 1}, {1, 7}, {3, 5}, {5, 3}, {33, 17}, {17, 33}};
    for (const auto& size : sizes) {
        for (const auto& f : {Filter::None, Filter::Median3, Filter::Median5, Filter::Fill3,
                              Filter::Fill5, Filter::Clean3, Filter::Clean5}) {
            SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + " " +
                         kx::quality::describe(kx::quality::PostOptions{f, 3}));
            kx::quality::Options options = kx::quality::Options::tools_default();
            options.post.filter = f;
            options.post.min_blob_area = 3;
            options.warmup_frames = 2;
            kx::quality::Refiner refiner;
            ASSERT_TRUE(refiner.init(size[0], size[1], options));
            for (int k = 0; k < 6; ++k) {
                Image mask = kxtest::make_random(size[0], size[1], ZV_FORMAT_BINARY, rng);
                ASSERT_TRUE(refiner.refine(mask.get()));
                for (uint8_t v : kxtest::pixels_of(mask.get())) ASSERT_TRUE(v == 0 || v == 255);
                for (uint8_t v : kxtest::pixels_of(refiner.exclusion(mask.get())))
                    ASSERT_TRUE(v == 0 || v == 255);
                EXPECT_EQ(zv_image_get_width(refiner.index_image()), size[0]);
            }
        }
    }
}

// Blob removal against a plain flood fill over random masks of every
// density and size, with values other than 255 set too.
TEST(PostFilters, BlobRemovalMatchesAPlainFloodFill) {
    auto reference = [](std::vector<uint8_t>& m, int w, int h, int min_area) {
        std::vector<int> label(m.size(), -1);
        int removed = 0;
        for (int i = 0; i < w * h; ++i) {
            if (!m[i] || label[i] >= 0) continue;
            std::vector<int> blob{i};
            label[i] = i;
            for (size_t head = 0; head < blob.size(); ++head) {
                const int x = blob[head] % w, y = blob[head] / w;
                for (int dy = -1; dy <= 1; ++dy)
                    for (int dx = -1; dx <= 1; ++dx) {
                        const int xx = x + dx, yy = y + dy;
                        if (xx < 0 || yy < 0 || xx >= w || yy >= h) continue;
                        const int q = yy * w + xx;
                        if (m[q] && label[q] < 0) {
                            label[q] = i;
                            blob.push_back(q);
                        }
                    }
            }
            if (static_cast<int>(blob.size()) < min_area) {
                for (int p : blob) m[p] = 0;
                ++removed;
            }
        }
        for (auto& v : m) v = v ? 255 : 0;
        return removed;
    };
    std::mt19937 rng(7);
    for (int trial = 0; trial < 2000; ++trial) {
        const int w = 1 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 30);
        const int density = static_cast<int>(rng() % 100), min_area = 2 + static_cast<int>(rng() % 30);
        std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
        for (auto& v : mask) v = static_cast<int>(rng() % 100) < density ? (rng() % 2 ? 255 : 7) : 0;
        std::vector<uint8_t> expected = mask, seen;
        std::vector<int32_t> stack;
        const int removed = kx::quality::remove_small_blobs(mask.data(), w, w, h, min_area, seen, stack);
        ASSERT_EQ(removed, reference(expected, w, h, min_area)) << "trial " << trial;
        ASSERT_EQ(mask, expected) << "trial " << trial;
    }
}

TEST(PostFilters, LargeMaskKeepsAnObjectAndDropsSpeckle) {
    const int w = 3840, h = 2160;
    Image mask = kxtest::make_image(w, h, ZV_FORMAT_BINARY, [](int x, int y) {
        const bool object = x >= 1000 && x < 1100 && y >= 500 && y < 580;
        const bool speck = (x % 97 == 0) && (y % 89 == 0);
        return object || speck ? 255 : 0;
    });
    kx::quality::Options options = kx::quality::Options::raw();
    options.post.filter = Filter::Median3;
    options.post.min_blob_area = 50;
    kx::quality::Refiner refiner;
    ASSERT_TRUE(refiner.init(w, h, options));
    ASSERT_TRUE(refiner.refine(mask.get()));
    long set = 0;
    for (uint8_t v : kxtest::pixels_of(mask.get())) set += v != 0;
    // The block loses its four corner pixels to the median; no speck survives.
    EXPECT_EQ(set, 100 * 80 - 4);
    // What the blob removal dropped would still not be learnt: the exclusion
    // is the filtered mask.
    EXPECT_NE(refiner.exclusion(mask.get()), mask.get());
}

TEST(PostFilters, ParsesAndRefusesOptionTexts) {
    const struct {
        const char* text;
        bool ok;
        Filter filter;
        int area;
    } posts[] = {
        {"none", true, Filter::None, 0},          {"median3", true, Filter::Median3, 0},
        {"median5,blobs:20", true, Filter::Median5, 20}, {"fill5", true, Filter::Fill5, 0},
        {"blobs:7", true, Filter::None, 7},       {"fill3,blobs:1", true, Filter::Fill3, 1},
        {"", false, Filter::None, 0},             {"median4", false, Filter::None, 0},
        {"median3,", false, Filter::None, 0},     {"blobs:0", false, Filter::None, 0},
        {"blobs:-3", false, Filter::None, 0},     {"blobs:x", false, Filter::None, 0},
        {"median3,median5", false, Filter::None, 0}, {"blobs:5,median3", false, Filter::None, 0},
    };
    for (const auto& p : posts) {
        SCOPED_TRACE(p.text);
        kx::quality::PostOptions out;
        out.min_blob_area = 99;
        std::string error;
        ASSERT_EQ(kx::quality::parse_post(p.text, out, error), p.ok);
        if (p.ok) {
            EXPECT_EQ(out.filter, p.filter);
            EXPECT_EQ(out.min_blob_area, p.area);
            EXPECT_EQ(kx::quality::describe(out), p.text);
        } else {
            EXPECT_EQ(out.min_blob_area, 99);  // untouched
            EXPECT_NE(error.find(p.text), std::string::npos);
        }
    }
    const struct {
        const char* text;
        bool ok;
        kx::quality::IndexMode mode;
        int constant;
    } indexes[] = {
        {"adaptive", true, kx::quality::IndexMode::Adaptive, 0},
        {"constant", true, kx::quality::IndexMode::Constant, 0},
        {"constant:255", true, kx::quality::IndexMode::Constant, 255},
        {"constant:256", false, kx::quality::IndexMode::Constant, 0},
        {"constant:-1", false, kx::quality::IndexMode::Constant, 0},
        {"constant:", false, kx::quality::IndexMode::Constant, 0},
        {"adaptive:3", false, kx::quality::IndexMode::Constant, 0},
    };
    for (const auto& i : indexes) {
        SCOPED_TRACE(i.text);
        kx::quality::IndexOptions out;
        std::string error;
        ASSERT_EQ(kx::quality::parse_index(i.text, out, error), i.ok);
        if (i.ok) {
            EXPECT_EQ(out.mode, i.mode);
            if (i.mode == kx::quality::IndexMode::Constant) {
                EXPECT_EQ(out.constant, i.constant);
            }
        }
    }
}

TEST(PostFilters, RefinerRefusesBadOptionsAndMasks) {
    kx::quality::Refiner refiner;
    kx::quality::Options bad = kx::quality::Options::tools_default();
    bad.index.decay_shift = 0;
    std::string error;
    EXPECT_FALSE(refiner.init(8, 8, bad, &error));
    EXPECT_NE(error.find("time constants"), std::string::npos);
    EXPECT_FALSE(refiner.init(0, 8, kx::quality::Options::tools_default(), &error));
    EXPECT_FALSE(refiner.valid());
    EXPECT_FALSE(refiner.refine(nullptr));  // not initialised

    ASSERT_TRUE(refiner.init(8, 8, kx::quality::Options::tools_default()));
    Image wrong_size = kxtest::make_uniform(8, 9, ZV_FORMAT_BINARY, 255);
    Image wrong_format = kxtest::make_uniform(8, 8, ZV_FORMAT_U8, 255);
    EXPECT_FALSE(refiner.refine(nullptr));
    EXPECT_FALSE(refiner.refine(wrong_size.get()));
    EXPECT_FALSE(refiner.refine(wrong_format.get()));
    EXPECT_EQ(kxtest::pixel(wrong_size.get(), 0, 0), 255);
    EXPECT_EQ(kxtest::pixel(wrong_format.get(), 3, 3), 255);

    // Moved from, the old refiner holds nothing; the new one works.
    kx::quality::Refiner moved(std::move(refiner));
    EXPECT_FALSE(refiner.valid());
    Image mask = kxtest::make_uniform(8, 8, ZV_FORMAT_BINARY, 0);
    EXPECT_TRUE(moved.refine(mask.get()));
}

}  // namespace
