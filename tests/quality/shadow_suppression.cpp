// The shadow test on hand-made frame and background pairs: an evenly
// darkened patch of textured background is dropped, dark objects with a
// texture of their own and darker patches of flat background stay; what is
// dropped stays kept from learning; small blobs that persist are not taken
// for shadows; groups whose detail does not follow the background's are
// kept (shadow-groups); shadows over flat ground on the side the scene's
// shadows fall on are dropped (shadow-side); and the window filters see exactly the mask without the
// shadows, in every row.
#include "stage_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using kxtest::Image;

constexpr int kW = 64, kH = 48;

// Textured background (strong texture above row 34, flat 150 below).
int background_at(int x, int y) {
    if (y >= 34) return 150;
    return static_cast<int>(140 + 45 * std::sin(x * 0.9) * std::cos(y * 0.7) + 25 * ((x + 2 * y) % 3 - 1));
}

struct Rect {
    int x0, y0, x1, y1;  // [x0, x1) x [y0, y1)
    bool holds(int x, int y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// The set pixels of mask inside r.
int kept_in(const zv_image* mask, const Rect& r) {
    int n = 0;
    for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x) n += kxtest::pixel(mask, x, y) != 0;
    return n;
}

korvix_quality_options shadows_only() {
    korvix_quality_options o = korvix_quality_raw_options;
    o.shadows = true;
    return o;
}

Image stamped(Image image, int64_t time) {
    zv_image_set_time(image.get(), time);
    return image;
}

// Learns the plain background for a few frames (clear raw masks).
void learn_background(kxtest::Stage& refiner, int frames, int (*background)(int, int) = background_at) {
    for (int k = 1; k <= frames; ++k) {
        Image frame = stamped(kxtest::make_image(kW, kH, ZV_FORMAT_U8, background), k);
        Image clear = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 0);
        ASSERT_TRUE(refiner.refine(clear.get(), refiner.prepare(frame.get())));
    }
}

TEST(ShadowSuppression, DropsDarkenedTextureAndKeepsObjects) {
    const Rect shadow{4, 4, 24, 24}, object{36, 4, 56, 24}, flat_object{20, 36, 44, 46},
        bright{50, 28, 60, 33};
    kxtest::Stage refiner;
    ASSERT_TRUE(refiner.init(kW, kH, shadows_only()));
    learn_background(refiner, 3);

    // The shadow darkens the texture to 65%; the object is as dark but
    // brings its own (slower, weaker) texture; the flat object is 80% of the
    // flat background; the bright patch is lighter than the background.
    Image frame = stamped(kxtest::make_image(kW, kH, ZV_FORMAT_U8,
                                             [&](int x, int y) {
                                                 const int b = background_at(x, y);
                                                 if (shadow.holds(x, y)) return b * 65 / 100;
                                                 if (object.holds(x, y)) return 90 + (x / 6 % 2) * 8;
                                                 if (flat_object.holds(x, y)) return b * 80 / 100;
                                                 if (bright.holds(x, y)) return std::min(255, b + 60);
                                                 return b;
                                             }),
                          10);
    auto raw_at = [&](int x, int y) {
        return shadow.holds(x, y) || object.holds(x, y) || flat_object.holds(x, y) || bright.holds(x, y);
    };
    Image mask = kxtest::make_image(kW, kH, ZV_FORMAT_BINARY, [&](int x, int y) { return raw_at(x, y) ? 255 : 0; });
    ASSERT_TRUE(refiner.refine(mask.get(), refiner.prepare(frame.get())));

    int shadow_kept = 0, shadow_inner = 0, object_dropped = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            const bool set = kxtest::pixel(mask.get(), x, y) != 0;
            if (shadow.holds(x, y) && x > shadow.x0 && x < shadow.x1 - 1 && y > shadow.y0 &&
                y < shadow.y1 - 1) {
                ++shadow_inner;
                shadow_kept += set;
            }
            if (object.holds(x, y)) object_dropped += !set;
            if (flat_object.holds(x, y) || bright.holds(x, y)) {
                EXPECT_TRUE(set) << x << "," << y;
            }
            if (!raw_at(x, y)) {
                EXPECT_FALSE(set) << x << "," << y;
            }
            // Nothing the raw mask called foreground is learnt, shadows included.
            EXPECT_EQ(kxtest::pixel(refiner.exclusion(mask.get()), x, y) != 0, raw_at(x, y)) << x << "," << y;
        }
    EXPECT_LT(shadow_kept, shadow_inner / 20);
    EXPECT_LT(object_dropped, (object.x1 - object.x0) * (object.y1 - object.y0) / 20);
}

// Weakly textured ground (a mean deviation of about 3 grey levels), as
// asphalt or fields seen from afar.
int weak_texture_at(int x, int y) { return static_cast<int>(150 + 8 * std::sin(x * 1.3) * std::cos(y * 0.9)); }

TEST(ShadowSuppression, SmallBlobsThatPersistAreNotTakenForShadows) {
    // A small flat object 70 % as bright as weakly textured ground passes
    // the texture test inside (its residual is 0.7 x the ground's texture)
    // and fails it at its rim. With shadow-area, once its rim was in a final
    // mask the blob is not tested again; a large shadow still is, and so is
    // a small dark patch that was not there the frame before.
    const Rect small{10, 10, 15, 15}, large{30, 6, 52, 26}, newcomer{10, 32, 15, 37};
    for (int area : {0, 32}) {
        SCOPED_TRACE(area);
        korvix_quality_options o = shadows_only();
        o.shadow_area = area;
        kxtest::Stage refiner;
        ASSERT_TRUE(refiner.init(kW, kH, o));
        learn_background(refiner, 3, weak_texture_at);
        for (int k = 10; k <= 11; ++k) {
            SCOPED_TRACE(k);
            const bool newcomer_here = k == 11;
            auto dark = [&](int x, int y) {
                return small.holds(x, y) || large.holds(x, y) || (newcomer_here && newcomer.holds(x, y));
            };
            Image frame = stamped(kxtest::make_image(kW, kH, ZV_FORMAT_U8,
                                                     [&](int x, int y) {
                                                         if (small.holds(x, y) || newcomer.holds(x, y))
                                                             return dark(x, y) ? 105 : weak_texture_at(x, y);
                                                         const int b = weak_texture_at(x, y);
                                                         return large.holds(x, y) ? b * 65 / 100 : b;
                                                     }),
                                  k);
            Image mask =
                kxtest::make_image(kW, kH, ZV_FORMAT_BINARY, [&](int x, int y) { return dark(x, y) ? 255 : 0; });
            ASSERT_TRUE(refiner.refine(mask.get(), refiner.prepare(frame.get())));
            auto kept = [&](const Rect& r) { return kept_in(mask.get(), r); };
            const int small_area = (small.x1 - small.x0) * (small.y1 - small.y0);
            // The rim stays and the inside goes, the first time and without shadow-area.
            if (k == 10 || area == 0) {
                EXPECT_GT(kept(small), 0);
                EXPECT_LT(kept(small), small_area * 3 / 4);
            } else {
                EXPECT_EQ(kept(small), small_area);
            }
            const Rect large_inside{large.x0 + 1, large.y0 + 1, large.x1 - 1, large.y1 - 1};
            EXPECT_LT(kept(large_inside), (large.x1 - large.x0) * (large.y1 - large.y0) / 20);
            if (newcomer_here) {
                EXPECT_LT(kept(newcomer), small_area * 3 / 4);
            }
        }
    }
}

// The shadow test alone with one switch of its own set to on, over a learnt background.
bool start_shadows(kxtest::Stage& refiner, uint8_t korvix_quality_options::*option, bool on,
                   int (*background)(int, int)) {
    korvix_quality_options o = shadows_only();
    o.*option = on;
    if (!refiner.init(kW, kH, o)) return false;
    learn_background(refiner, 3, background);
    return true;
}

TEST(ShadowSuppression, GroupsWhoseDetailDoesNotFollowTheBackgroundAreKept) {
    // A large flat object 70 % as bright as weakly textured ground passes
    // the texture test inside, as a shadow does; its detail is flat where
    // the shadow's follows the ground's. With shadow-groups the object is
    // kept whole and the shadow is still dropped.
    const Rect object{6, 6, 28, 26}, shadow{36, 6, 58, 26};
    for (bool groups : {false, true}) {
        SCOPED_TRACE(groups);
        kxtest::Stage refiner;
        ASSERT_TRUE(start_shadows(refiner, &korvix_quality_options::shadow_groups, groups, weak_texture_at));
        Image frame = stamped(kxtest::make_image(kW, kH, ZV_FORMAT_U8,
                                                 [&](int x, int y) {
                                                     const int b = weak_texture_at(x, y);
                                                     if (object.holds(x, y)) return 105;
                                                     return shadow.holds(x, y) ? b * 65 / 100 : b;
                                                 }),
                              10);
        Image mask = kxtest::make_image(kW, kH, ZV_FORMAT_BINARY,
                                        [&](int x, int y) { return object.holds(x, y) || shadow.holds(x, y) ? 255 : 0; });
        ASSERT_TRUE(refiner.refine(mask.get(), refiner.prepare(frame.get())));
        auto kept = [&](const Rect& r) { return kept_in(mask.get(), r); };
        const int area = (object.x1 - object.x0) * (object.y1 - object.y0);
        if (groups) {
            EXPECT_EQ(kept(object), area);
        } else {
            EXPECT_LT(kept(object), area / 2);
        }
        const Rect shadow_inside{shadow.x0 + 1, shadow.y0 + 1, shadow.x1 - 1, shadow.y1 - 1};
        EXPECT_LT(kept(shadow_inside), area / 20);
    }
}

// Textured above row 16 and from row 32 on (mirrored about the middle row, so
// that the test drops as much of a shadow above as below), flat 150 between.
int banded_at(int x, int y) {
    if (y >= 16 && y < 32) return 150;
    return background_at(x, y < 16 ? y : kH - 1 - y);
}

TEST(ShadowSuppression, FlatShadowsOnTheLearntSideAreDropped) {
    // A lit object casts its shadow to the right, over the textured bands
    // (where the texture test drops it, and the stage learns the side) and
    // over the flat band between (where the test cannot tell). With
    // shadow-side the flat part goes too, after enough frames to trust the
    // side; a dark flat object alone in the flat band stays either way.
    // (The flat band's first and last rows are tested: their windows reach the texture.)
    const Rect object{8, 6, 18, 42}, shadow{18, 6, 30, 42}, flat_shadow{18, 17, 30, 31}, alone{42, 18, 56, 30};
    for (bool side : {false, true}) {
        SCOPED_TRACE(side);
        kxtest::Stage refiner;
        ASSERT_TRUE(start_shadows(refiner, &korvix_quality_options::shadow_side, side, banded_at));
        Image mask;
        for (int k = 10; k < 10 + 40; ++k) {
            Image frame = stamped(kxtest::make_image(kW, kH, ZV_FORMAT_U8,
                                                     [&](int x, int y) {
                                                         const int b = banded_at(x, y);
                                                         if (object.holds(x, y)) return 235;
                                                         return shadow.holds(x, y) || alone.holds(x, y) ? b * 65 / 100 : b;
                                                     }),
                                  k);
            mask = kxtest::make_image(kW, kH, ZV_FORMAT_BINARY, [&](int x, int y) {
                return object.holds(x, y) || shadow.holds(x, y) || alone.holds(x, y) ? 255 : 0;
            });
            ASSERT_TRUE(refiner.refine(mask.get(), refiner.prepare(frame.get())));
        }
        const int flat_area = (flat_shadow.x1 - flat_shadow.x0) * (flat_shadow.y1 - flat_shadow.y0);
        EXPECT_EQ(kept_in(mask.get(), flat_shadow), side ? 0 : flat_area);
        EXPECT_EQ(kept_in(mask.get(), alone), (alone.x1 - alone.x0) * (alone.y1 - alone.y0));
        EXPECT_EQ(kept_in(mask.get(), object), (object.x1 - object.x0) * (object.y1 - object.y0));
        EXPECT_LT(kept_in(mask.get(), Rect{18, 6, 30, 16}), 40);  // the textured part, mostly dropped either way
    }
}

TEST(ShadowSuppression, WithoutAFrameOrBeforeTheBackgroundIsKnownNothingIsDropped) {
    const Image darker = stamped(kxtest::make_image(kW, kH, ZV_FORMAT_U8,
                                                    [](int x, int y) { return background_at(x, y) * 65 / 100; }),
                                 5);
    for (int learnt : {0, 3}) {
        SCOPED_TRACE(learnt);
        kxtest::Stage refiner;
        ASSERT_TRUE(refiner.init(kW, kH, shadows_only()));
        learn_background(refiner, learnt);
        Image mask = kxtest::make_uniform(kW, kH, ZV_FORMAT_BINARY, 255);
        if (learnt) {
            // No frame: nothing to compare with.
            ASSERT_TRUE(refiner.refine(mask.get()));
        } else {
            // The first frame only starts the background estimate.
            ASSERT_TRUE(refiner.refine(mask.get(), darker.get()));
        }
        for (uint8_t v : kxtest::pixels_of(mask.get())) ASSERT_EQ(v, 255);
    }
}

TEST(ShadowSuppression, FiltersSeeTheMaskWithoutShadowsInEveryRow) {
    // The stage drops shadows row by row just ahead of the window filter.
    // Its final mask must equal the same filter applied to the raw mask
    // with the dropped pixels cleared, which a stage without a filter
    // returns; shadows reach the first and the last rows, where the window
    // starts and ends.
    for (const auto& post : {"post=clean5,blobs=5", "post=median3", "post=fill5,blobs=3", "post=clean3"}) {
        for (unsigned seed : {1u, 2u, 3u}) {
            SCOPED_TRACE(std::string(post) + " seed " + std::to_string(seed));
            std::mt19937 rng(seed);
            std::uniform_int_distribution<int> coin(0, 9);
            korvix_quality_options with_filter = shadows_only(), plain = shadows_only(),
                                 filter_only = korvix_quality_raw_options;
            char error[256];
            ASSERT_EQ(korvix_quality_parse(&with_filter, post, error, sizeof error), 0) << error;
            ASSERT_EQ(korvix_quality_parse(&filter_only, post, error, sizeof error), 0) << error;
            kxtest::Stage a, b, c;
            ASSERT_TRUE(a.init(kW, kH, with_filter));
            ASSERT_TRUE(b.init(kW, kH, plain));
            ASSERT_TRUE(c.init(kW, kH, filter_only));
            learn_background(a, 2);
            learn_background(b, 2);
            const Rect shadows[] = {{2, 0, 30, 6}, {30, 12, 60, 20}, {0, 28, 26, 34}};
            auto shaded = [&](int x, int y) {
                for (const Rect& r : shadows)
                    if (r.holds(x, y)) return true;
                return false;
            };
            Image frame = stamped(kxtest::make_image(kW, kH, ZV_FORMAT_U8,
                                                     [&](int x, int y) {
                                                         const int v = background_at(x, y);
                                                         return shaded(x, y) ? v * 7 / 10 : v;
                                                     }),
                                  9);
            // The shadows and random specks and blocks, also over the flat rows.
            Image raw = kxtest::make_image(kW, kH, ZV_FORMAT_BINARY, [&](int x, int y) {
                return shaded(x, y) || coin(rng) == 0 || ((x / 7 + y / 5) % 5 == 0) ? 255 : 0;
            });
            Image mask_a = kxtest::make_image(kW, kH, ZV_FORMAT_BINARY,
                                              [&](int x, int y) { return kxtest::pixel(raw.get(), x, y); });
            Image mask_b = kxtest::make_image(kW, kH, ZV_FORMAT_BINARY,
                                              [&](int x, int y) { return kxtest::pixel(raw.get(), x, y); });
            ASSERT_TRUE(a.refine(mask_a.get(), a.prepare(frame.get())));
            ASSERT_TRUE(b.refine(mask_b.get(), b.prepare(frame.get())));
            // Some shadow was dropped at all, in the first rows too.
            int dropped = 0, dropped_top = 0;
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    if (kxtest::pixel(raw.get(), x, y) && !kxtest::pixel(mask_b.get(), x, y)) {
                        ++dropped;
                        dropped_top += y < 3;
                    }
            ASSERT_GT(dropped, 200);
            ASSERT_GT(dropped_top, 10);
            ASSERT_TRUE(c.refine(mask_b.get()));
            EXPECT_EQ(kxtest::pixels_of(mask_a.get()), kxtest::pixels_of(mask_b.get()));
        }
    }
}

}  // namespace
