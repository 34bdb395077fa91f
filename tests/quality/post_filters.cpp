// Mask post-processing on hand-made masks: medians, fills, blob removal,
// option parsing and the refiner's refusals.
#include "stage_support.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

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
    const korvix_quality_options options = kxtest::quality_options(post);
    Image mask = mask_of(rows);
    kxtest::Stage refiner;
    EXPECT_TRUE(refiner.init(static_cast<int>(rows[0].size()), static_cast<int>(rows.size()), options));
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
         "post=median3",
         {"........", ".#......", "........", "...####.", "...#.##.", "...####.", "........"},
         {"........", "........", "........", "....##..", "...####.", "....##..", "........"}},
        {"median5 drops a 2x2 speck and keeps a 5x5 block's core",
         "post=median5",
         {"##.......", "##.......", ".........", "....#####", "....#####", "....#####",
          "....#####", "....#####"},
         // Inside the image the block's corner loses; at the image's corner only
         // the pixels inside vote, so the block keeps its edge there.
         {".........", ".........", ".........", "......###", ".....####", "....#####",
          "....#####", "....#####"}},
        {"fill3 closes a one-pixel gap between two bars and grows their sides by one",
         "post=fill3",
         {".......", "###.###", "###.###", "......."},
         {"#######", "#######", "#######", "#######"}},
        {"fill5 drops an isolated pixel",
         "post=fill5",
         {".......", ".......", "...#...", ".......", "......."},
         {".......", ".......", ".......", ".......", "......."}},
        {"blobs=4 drops blobs under 4 pixels; diagonal pixels belong to one blob",
         "blobs=4",
         {"#...#..", ".#...#.", "..#....", "...#...", "##....#", "##....."},
         {"#......", ".#.....", "..#....", "...#...", "##.....", "##....."}},
        {"none changes nothing",
         "post=none",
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
    korvix_quality_options options = korvix_quality_raw_options;
    options.filter = KORVIX_FILTER_CLEAN5;
    kxtest::Stage refiner;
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
    EXPECT_EQ(refined({"#"}, "post=median3"), std::vector<std::string>({"#"}));
    EXPECT_EQ(refined({"."}, "post=fill5,blobs=2"), std::vector<std::string>({"."}));
    EXPECT_EQ(refined({"#.#"}, "post=median3"), std::vector<std::string>({".#."}));
    // A tie (3 of 6) is background.
    EXPECT_EQ(refined({"##.", "#.."}, "post=median5"), std::vector<std::string>({"...", "..."}));
    EXPECT_EQ(refined({"#", ".", "#", "#"}, "blobs=2"), std::vector<std::string>({".", ".", "#", "#"}));
}

TEST(PostFilters, EveryFilterOnTinyAndOddSizes) {
    // Random masks through every filter, with the adaptive index and blob
    // removal, at sizes down to one pixel; checked for bounds under the
    // sanitizers, and that masks stay 0/255 of their size.
    std::mt19937 rng(11);
    const int sizes[][2] = {{1, 1}, {2, 1}, {1, 7}, {3, 5}, {5, 3}, {33, 17}, {17, 33}};
    for (const auto& size : sizes) {
        for (int f = KORVIX_FILTER_NONE; f <= KORVIX_FILTER_CLEAN5; ++f) {
            SCOPED_TRACE(std::to_string(size[0]) + "x" + std::to_string(size[1]) + " filter " + std::to_string(f));
            korvix_quality_options options = korvix_quality_default_options;
            options.filter = f;
            options.min_blob_area = 3;
            options.warmup_frames = 2;
            kxtest::Stage refiner;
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
    // One scratch of runs for every trial: it grows as the masks need.
    kx_quality_runs runs{nullptr, 0, 0};
    for (int trial = 0; trial < 2000; ++trial) {
        const int w = 1 + static_cast<int>(rng() % 40), h = 1 + static_cast<int>(rng() % 30);
        const int density = static_cast<int>(rng() % 100), min_area = 2 + static_cast<int>(rng() % 30);
        std::vector<uint8_t> mask(static_cast<size_t>(w) * h);
        for (auto& v : mask) v = static_cast<int>(rng() % 100) < density ? (rng() % 2 ? 255 : 7) : 0;
        std::vector<uint8_t> expected = mask;
        const int removed = kx_quality_remove_small_blobs(&runs, mask.data(), w, w, h, min_area);
        ASSERT_EQ(removed, reference(expected, w, h, min_area)) << "trial " << trial;
        ASSERT_EQ(mask, expected) << "trial " << trial;
    }
    kx_quality_runs_free(&runs);
}

TEST(PostFilters, LargeMaskKeepsAnObjectAndDropsSpeckle) {
    const int w = 3840, h = 2160;
    Image mask = kxtest::make_image(w, h, ZV_FORMAT_BINARY, [](int x, int y) {
        const bool object = x >= 1000 && x < 1100 && y >= 500 && y < 580;
        const bool speck = (x % 97 == 0) && (y % 89 == 0);
        return object || speck ? 255 : 0;
    });
    korvix_quality_options options = korvix_quality_raw_options;
    options.filter = KORVIX_FILTER_MEDIAN3;
    options.min_blob_area = 50;
    kxtest::Stage refiner;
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

TEST(PostFilters, StageRefusesBadOptionsAndMasks) {
    kxtest::ReportRecorder reports;
    kxtest::Stage refiner;
    korvix_quality_options bad = korvix_quality_default_options;
    bad.index_decay = 0;
    EXPECT_FALSE(refiner.init(8, 8, bad));
    EXPECT_FALSE(refiner.init(0, 8, korvix_quality_default_options));
    EXPECT_FALSE(refiner.valid());
    EXPECT_FALSE(refiner.refine(nullptr));  // no stage
    EXPECT_EQ(reports.count(), 3u);

    ASSERT_TRUE(refiner.init(8, 8, korvix_quality_default_options));
    Image wrong_size = kxtest::make_uniform(8, 9, ZV_FORMAT_BINARY, 255);
    Image wrong_format = kxtest::make_uniform(8, 8, ZV_FORMAT_U8, 255);
    EXPECT_FALSE(refiner.refine(nullptr));
    EXPECT_FALSE(refiner.refine(wrong_size.get()));
    EXPECT_FALSE(refiner.refine(wrong_format.get()));
    EXPECT_EQ(kxtest::pixel(wrong_size.get(), 0, 0), 255);
    EXPECT_EQ(kxtest::pixel(wrong_format.get(), 3, 3), 255);
    EXPECT_EQ(reports.count(), 6u);
    for (const std::string& message : reports.messages()) EXPECT_EQ(message, "Invalid params");
    Image mask = kxtest::make_uniform(8, 8, ZV_FORMAT_BINARY, 0);
    EXPECT_TRUE(refiner.refine(mask.get()));
}

}  // namespace
