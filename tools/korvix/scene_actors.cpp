/*
 * Makes up the vehicles and walkers of a synthetic scene and draws them as sprites, along with
 * their shadows and reflections. A look is picked once from the random generator and can then be
 * drawn again and again: the drawing functions use no randomness of their own, just the look, its
 * salt, and a pose or scale. Sprites have their own coordinates, with the origin at the centre for
 * things seen from above and at the feet for upright walkers. The last functions depend on that
 * origin: they map an upright sprite into the image around the point where the feet stand, and
 * soften can then blur such a stamp.
 */
#include "scene_actors.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>

namespace kxscene {

namespace {

// Keeps greys off both ends of the 8-bit range: 260 becomes 250 and -3 becomes 5.
float grey(double v) { return static_cast<float>(std::clamp(v, 5.0, 250.0)); }

cv::Point2f pt(double x, double y) { return cv::Point2f(static_cast<float>(x), static_cast<float>(y)); }

cv::Rect2f rect(double x, double y, double w, double h) {
    return cv::Rect2f(static_cast<float>(x), static_cast<float>(y), static_cast<float>(w),
                      static_cast<float>(h));
}

}  // namespace

// ---- vehicles --------------------------------------------------------------

VehicleLook random_vehicle(cv::RNG& rng, double road, bool light_traffic) {
    // Values are drawn from rng one after another, so adding, dropping or moving a draw changes
    // whatever is drawn later from the same seed.
    VehicleLook v;
    const double type = uniform(rng, 0, 1);
    // The bounds are cumulative: 83% cars, 10% vans, 5% trucks and the remaining 2% buses. The
    // sizes are multiplied by ppm when drawn.
    if (type < 0.83) {
        v.type = VehicleType::car;
        v.length = uniform(rng, 4.0, 4.9);
        v.width = uniform(rng, 1.7, 1.9);
        v.height = uniform(rng, 1.4, 1.6);
    } else if (type < 0.93) {
        v.type = VehicleType::van;
        v.length = uniform(rng, 5.0, 6.2);
        v.width = uniform(rng, 1.95, 2.1);
        v.height = uniform(rng, 2.0, 2.5);
    } else if (type < 0.98) {
        v.type = VehicleType::truck;
        v.length = uniform(rng, 7.5, 11.5);
        v.width = uniform(rng, 2.45, 2.55);
        v.height = uniform(rng, 3.2, 3.8);
    } else {
        v.type = VehicleType::bus;
        v.length = uniform(rng, 11.0, 12.5);
        v.width = 2.5;
        v.height = 3.1;
    }
    if (light_traffic && chance(rng, 0.8)) {
        // White, silver and light grey paint on a light road: 8 to 25 grey
        // levels off it, more often lighter than darker.
        const double contrast = uniform(rng, 8, 25);
        // On a road of 120, a contrast of 20 gives 140 in 65 of 100 cases and 100 otherwise. Near
        // the ends the clamp eats into it: on a road of 240 the lighter paint stops at 250.
        v.body = grey(road + (chance(rng, 0.65) ? contrast : -contrast));
    } else if (light_traffic) {
        // The other fifth of light traffic is plainly dark.
        v.body = grey(uniform(rng, 35, 110));
    } else {
        // Shares of the paints: 30% near white, 25% light grey, 30% dark and 15% middle grey.
        const double paint = uniform(rng, 0, 1);
        v.body = grey(paint < 0.3   ? uniform(rng, 200, 235)
                      : paint < 0.55 ? uniform(rng, 150, 190)
                      : paint < 0.85 ? uniform(rng, 30, 80)
                                     : uniform(rng, 90, 140));
    }
    v.roof = grey(v.body + uniform(rng, -6, 6));
    // The sides curve away from the light above: a darker rim.
    v.edge = grey(v.body - uniform(rng, 4, 14));
    // Glass shows the sky or the dark inside.
    v.glass = chance(rng, 0.2) ? grey(v.body + uniform(rng, -2, 10)) : grey(v.body - uniform(rng, 8, 40));
    // Dark paint overrides the glass chosen above. Taken from the body, the glass of a car of grey
    // 35 could be clamped to 5; here it gets a range of its own and may be lighter than the paint.
    if (v.body < 120) v.glass = grey(uniform(rng, 30, 90));
    v.sunroof = v.type == VehicleType::car && chance(rng, 0.15);
    v.salt = rng.next();
    return v;
}

// The origin is the vehicle's centre, x runs towards its front and y across it. At 10 pixels per
// unit a car of 4.5 by 1.8 is 45 by 18 pixels, in a sprite area of 47 by 20 that leaves one pixel
// around it. Later shapes cover earlier ones, so the order runs from the outline up to the roof.
Sprite draw_vehicle(const VehicleLook& v, double ppm) {
    const double l = v.length * ppm, w = v.width * ppm;
    Sprite s(rect(-l / 2 - 1, -w / 2 - 1, l + 2, w + 2));
    const float r = static_cast<float>(0.18 * w);
    s.rounded_rect(rect(-l / 2, -w / 2, l, w), r, v.edge);
    // Inset by 4% of the length at both ends and 9% of the width at both sides, so the darker edge
    // colour stays visible as a rim.
    s.rounded_rect(rect(-l / 2 + 0.04 * l, -w / 2 + 0.09 * w, 0.92 * l, 0.82 * w), r * 0.8f, v.body);
    // A strip of glass across the vehicle, tapering from one end to the other. The widths are
    // fractions of the full width: 0.80 on a car 18 pixels wide reaches 7.2 pixels to either side.
    auto band = [&](double front, double back, double front_width, double back_width, float value) {
        s.polygon({pt(front, -front_width * w / 2), pt(front, front_width * w / 2),
                   pt(back, back_width * w / 2), pt(back, -back_width * w / 2)},
                  value);
    };
    switch (v.type) {
        case VehicleType::car:
            band(0.20 * l, 0.02 * l, 0.80, 0.70, v.glass);  // windscreen
            // Runs from -0.26 to 0.02 of the length, exactly between the inner ends of the two
            // glass bands; move one and the others must follow.
            s.rounded_rect(rect(-0.26 * l, -0.35 * w, 0.28 * l, 0.70 * w), r * 0.5f, v.roof);
            band(-0.26 * l, -0.36 * l, 0.70, 0.64, v.glass);  // rear window
            if (v.sunroof) s.rounded_rect(rect(-0.12 * l, -0.2 * w, 0.1 * l, 0.4 * w), 1, v.glass);
            // The mirrors are centred just outside the body's sides, at 0.53 of the width from the
            // middle. vehicle_footprint leaves them out.
            s.ellipse(pt(0.16 * l, -0.53 * w), cv::Size2f(0.025f * l, 0.035f * w), 0, v.edge);
            s.ellipse(pt(0.16 * l, 0.53 * w), cv::Size2f(0.025f * l, 0.035f * w), 0, v.edge);
            break;
        case VehicleType::van:
            band(0.42 * l, 0.32 * l, 0.84, 0.78, v.glass);
            s.rounded_rect(rect(-0.47 * l, -0.39 * w, 0.79 * l, 0.78 * w), r * 0.4f, v.roof);
            break;
        case VehicleType::truck:
            s.rounded_rect(rect(0.30 * l, -0.45 * w, 0.19 * l, 0.90 * w), r * 0.4f, v.body);
            band(0.49 * l, 0.45 * l, 0.86, 0.84, v.glass);
            // The cargo box, a shade apart from the cab, with its roof ribs.
            s.rounded_rect(rect(-0.5 * l, -0.5 * w, 0.78 * l, w), 1, v.roof);
            // Five ribs divide the box into six equal parts: with a length of 90 pixels the box is
            // 70.2 long and the ribs are 11.7 apart. Their thickness of 0.4 does not grow with
            // ppm.
            for (int i = 1; i < 6; ++i) {
                const double x = -0.5 * l + 0.78 * l * i / 6;
                s.polygon({pt(x, -0.48 * w), pt(x + 0.4, -0.48 * w), pt(x + 0.4, 0.48 * w), pt(x, 0.48 * w)},
                          v.edge);
            }
            break;
        case VehicleType::bus:
            s.rounded_rect(rect(-0.48 * l, -0.44 * w, 0.96 * l, 0.88 * w), r * 0.3f, v.roof);
            s.rounded_rect(rect(-0.1 * l, -0.25 * w, 0.16 * l, 0.5 * w), 1, v.edge);  // air conditioning
            s.rounded_rect(rect(0.25 * l, -0.15 * w, 0.06 * l, 0.3 * w), 1, v.glass);
            s.rounded_rect(rect(-0.35 * l, -0.15 * w, 0.06 * l, 0.3 * w), 1, v.glass);
            break;
    }
    // Comes last so that the shapes are already there to be grained. The salt belongs to the look,
    // so repeated drawings of one vehicle pass the same value.
    s.grain(1.5, 0.4 * ppm, v.salt);
    return s;
}

// The bare outline in a flat grey of 0. Its area, rectangle and corner radius repeat those of the
// edge shape in draw_vehicle and must change together with them, or the two no longer line up.
Sprite vehicle_footprint(const VehicleLook& v, double ppm) {
    const double l = v.length * ppm, w = v.width * ppm;
    Sprite s(rect(-l / 2 - 1, -w / 2 - 1, l + 2, w + 2));
    s.rounded_rect(rect(-l / 2, -w / 2, l, w), static_cast<float>(0.18 * w), 0);
    return s;
}

// ---- walkers ----------------------------------------------------------------

WalkerLook random_walker(cv::RNG& rng, double ground, double close) {
    // Parameter close is the chance of clothes near the ground's grey, which makes the walker hard
    // to tell from it.
    WalkerLook w;
    const double top = uniform(rng, 0, 1);
    w.top = grey(top < 0.4 ? uniform(rng, 25, 70) : top < 0.75 ? uniform(rng, 80, 140) : uniform(rng, 150, 225));
    const double legs = uniform(rng, 0, 1);
    w.trousers = grey(legs < 0.6 ? uniform(rng, 25, 80) : legs < 0.9 ? uniform(rng, 80, 130) : uniform(rng, 140, 200));
    // Replaces both clothing greys with values within 10 of the ground: on 120 they fall between
    // 110 and 130. Hair, skin and shoes keep their own greys and still stand out.
    if (chance(rng, close)) {
        w.top = grey(ground + uniform(rng, -10, 10));
        w.trousers = grey(ground + uniform(rng, -10, 10));
    }
    w.hair = grey(chance(rng, 0.8) ? uniform(rng, 20, 70) : uniform(rng, 100, 170));
    w.skin = grey(uniform(rng, 110, 175));
    w.shoes = grey(uniform(rng, 20, 60));
    w.pack = grey(uniform(rng, 30, 120));
    w.build = uniform(rng, 0.85, 1.15);
    // Normal around 1.72 with a deviation of 0.08; the clamp cuts off rare extremes.
    w.height = std::clamp(1.72 + rng.gaussian(0.08), 1.5, 1.95);
    w.backpack = chance(rng, 0.25);
    w.salt = rng.next();
    return w;
}

// The origin is at the feet and y is negative upwards; h is the body height in sprite units. The
// pose's side, clamped to 0..1, blends a front or back view (0) into a profile (1), and phase and
// stride move the limbs.
Sprite draw_walker(const WalkerLook& look, const WalkerPose& pose, double h) {
    const double b = look.build, s = std::clamp(pose.side, 0.0, 1.0), dir = pose.facing_left ? -1 : 1;
    // Widens the sprite area by as much as sway and lean can push the head sideways, with some to
    // spare, so a swaying walker is not cut off.
    const double lean_room = std::abs(pose.sway) * h + 0.05 * h;
    Sprite sprite(rect(-0.45 * h - lean_room, -1.05 * h, 0.9 * h + 2 * lean_room, 1.1 * h));
    // The absolute sine lifts the body twice in one cycle of phase, by at most 1.2% of h at full
    // stride.
    const double bob = -0.012 * h * std::abs(std::sin(pose.phase)) * pose.stride;
    const double lean = 0.02 * h * pose.stride * s * dir;
    // Points above the feet lean with the sway (standing) or the walk.
    auto at = [&](double x, double y) {
        // 0 at the feet and 1 at full height, so the lean grows with height and the feet stay put.
        // The bob fades out below half height: with h = 100, a point at y = -25 takes half of it.
        const double up = -y / h;
        return pt(x + (pose.sway * h + lean) * up, y + bob * std::min(1.0, up * 2));
    };
    auto mix = [s](double front, double side) { return front * (1 - s) + side * s; };
    const double shoulder_y = -0.82 * h, hip_y = -0.52 * h, head_y = -0.935 * h;
    const double shoulder = mix(0.125, 0.07) * h * b, waist = mix(0.095, 0.06) * h * b,
                 hip = mix(0.10, 0.065) * h * b;
    const double hip_x = 0.05 * h * b * (1 - s);

    // The sign picks the leg and puts the two half a cycle apart. The knee bends while its leg
    // swings forward: at phase 0 and stride 1 leg +1 has swing 0 and bend 0.55, so its shin trails
    // backwards, while leg -1 is straight.
    auto leg = [&](int side_sign) {
        const double swing = pose.stride * 0.42 * std::sin(pose.phase) * side_sign;
        const double bend = pose.stride * 0.55 * std::max(0.0, std::cos(pose.phase) * side_sign);
        const cv::Point2f top = at(side_sign * hip_x, hip_y);
        // Sideways movement is scaled by s, so in a pure front view a step shows merely as a
        // slight shortening of the leg.
        const cv::Point2f knee = top + pt(std::sin(swing) * s * dir * 0.25 * h, std::cos(swing) * 0.25 * h);
        const cv::Point2f ankle =
            knee + pt(std::sin(swing - bend) * s * dir * 0.23 * h, std::cos(swing - bend) * 0.23 * h);
        sprite.limb(top, knee, static_cast<float>(0.07 * h * b), look.trousers);
        sprite.limb(knee, ankle, static_cast<float>(0.055 * h * b), look.trousers);
        sprite.ellipse(ankle + pt(0.02 * h * s * dir, 0.005 * h),
                       cv::Size2f(static_cast<float>(mix(0.022, 0.045) * h), static_cast<float>(0.018 * h)), 0,
                       look.shoes);
    };
    // The minus sign swings an arm against the leg of the same side. In profile the factor (1 - s)
    // brings both shoulders to the middle of the body.
    auto arm = [&](int side_sign) {
        const double swing = -pose.stride * 0.35 * std::sin(pose.phase) * side_sign;
        const cv::Point2f top = at(side_sign * (shoulder - 0.02 * h) * (1 - s), shoulder_y + 0.02 * h);
        const cv::Point2f elbow = top + pt(std::sin(swing) * s * dir * 0.17 * h + side_sign * 0.01 * h * (1 - s),
                                           std::cos(swing) * 0.17 * h);
        // The forearm is turned a further 0.25 radians forward at full stride, so the elbow is
        // bent when walking and straight when standing.
        const double fore = swing + 0.25 * pose.stride;
        const cv::Point2f hand = elbow + pt(std::sin(fore) * s * dir * 0.16 * h, std::cos(fore) * 0.16 * h);
        sprite.limb(top, elbow, static_cast<float>(0.05 * h * b), look.top);
        sprite.limb(elbow, hand, static_cast<float>(0.042 * h * b), look.top);
        sprite.ellipse(hand, cv::Size2f(static_cast<float>(0.02 * h), static_cast<float>(0.022 * h)), 0, look.skin);
    };
    auto torso = [&]() {
        sprite.polygon({at(-shoulder, shoulder_y), at(shoulder, shoulder_y), at(waist, -0.64 * h),
                        at(hip, hip_y + 0.03 * h), at(-hip, hip_y + 0.03 * h), at(-waist, -0.64 * h)},
                       look.top);
        // A walker who faces the camera hides the pack behind the body. In a side view it sits on
        // the side away from dir, at the walker's back; seen from behind it is centred.
        if (look.backpack && !(pose.towards_camera && s < 0.5)) {
            if (s >= 0.5)
                sprite.rounded_rect(rect(at(-dir * (shoulder + 0.05 * h), 0).x - 0.035 * h, shoulder_y + 0.03 * h,
                                         0.07 * h, 0.2 * h),
                                    static_cast<float>(0.01 * h), look.pack);
            else
                sprite.rounded_rect(rect(at(0, shoulder_y).x - 0.08 * h, shoulder_y + 0.03 * h, 0.16 * h, 0.19 * h),
                                    static_cast<float>(0.015 * h), look.pack);
        }
    };
    // The far limbs first in a side view; in a front view the arms hang beside the torso.
    if (s >= 0.5) {
        leg(-1);
        arm(-1);
        torso();
        leg(1);
        arm(1);
    } else {
        leg(-1);
        leg(1);
        torso();
        arm(-1);
        arm(1);
    }
    sprite.limb(at(0, shoulder_y), at(0, head_y + 0.05 * h), static_cast<float>(0.05 * h), look.skin);
    const cv::Point2f head = at(0, head_y);
    const cv::Size2f head_axes(static_cast<float>(0.055 * h), static_cast<float>(0.068 * h));
    sprite.ellipse(head, head_axes, 0, look.hair);
    // Skipped in a back view, where the hair then covers the whole head. The face is smaller than
    // the head and set lower, which leaves hair showing above it.
    if (pose.towards_camera || s >= 0.5) {
        // The face: below the hair line, towards where the walker looks.
        const double shift = s * dir * 0.02 * h;
        sprite.ellipse(head + pt(shift, 0.015 * h), head_axes * 0.8f, 0, look.skin);
    }
    sprite.grain(3.0, 0.05 * h, look.salt);
    return sprite;
}

// The walker faces along +x with the body's centre as origin. At ppm 20, phase pi/2 and stride 1,
// one foot is 6 pixels ahead and the other 6 behind, and the hand above either foot's side goes 3
// pixels the opposite way.
Sprite draw_walker_above(const WalkerLook& look, double phase, double stride, double ppm) {
    const double m = ppm;
    Sprite sprite(rect(-0.6 * m, -0.45 * m, 1.2 * m, 0.9 * m));
    const double step = 0.3 * m * std::sin(phase) * stride, swing = 0.15 * m * std::sin(phase) * stride;
    const cv::Size2f foot(static_cast<float>(0.13 * m), static_cast<float>(0.05 * m));
    sprite.ellipse(pt(step, -0.1 * m), foot, 0, look.shoes);
    sprite.ellipse(pt(-step, 0.1 * m), foot, 0, look.shoes);
    const cv::Size2f hand(static_cast<float>(0.12 * m), static_cast<float>(0.05 * m));
    sprite.ellipse(pt(-swing, -0.23 * m), hand, 0, look.top);
    sprite.ellipse(pt(swing, 0.23 * m), hand, 0, look.top);
    // The shoulders cover the middle of the feet and hands drawn before, so those show just where
    // they reach out. They scale with the build, unlike the limbs and the head.
    sprite.ellipse(pt(0, 0), cv::Size2f(static_cast<float>(0.13 * m * look.build), static_cast<float>(0.23 * m * look.build)),
                   0, look.top);
    if (look.backpack) sprite.rounded_rect(rect(-0.2 * m, -0.15 * m, 0.1 * m, 0.3 * m), 1, look.pack);
    sprite.ellipse(pt(0.02 * m, 0), cv::Size2f(static_cast<float>(0.1 * m), static_cast<float>(0.09 * m)), 0, look.hair);
    sprite.grain(2.0, 0.1 * m, look.salt);
    return sprite;
}

// ---- shadows and reflections ------------------------------------------------

Stamp soften(const Stamp& stamp, double sigma) {
    if (stamp.empty() || sigma <= 0) return stamp;
    // A Gaussian has almost died out three sigmas from its source, so this border holds the
    // spread: sigma 1.5 gives 5 pixels a side, and a box of 40 by 20 becomes 50 by 30 with its
    // corner moved by -5 in both directions.
    const int margin = static_cast<int>(std::ceil(3 * sigma));
    Stamp out;
    out.box = cv::Rect(stamp.box.x - margin, stamp.box.y - margin, stamp.box.width + 2 * margin,
                       stamp.box.height + 2 * margin);
    // Look and alpha get the same border and the same blur, so they stay aligned with each other
    // and as large as out.box.
    cv::copyMakeBorder(stamp.look, out.look, margin, margin, margin, margin, cv::BORDER_CONSTANT, 0);
    cv::copyMakeBorder(stamp.alpha, out.alpha, margin, margin, margin, margin, cv::BORDER_CONSTANT, 0);
    cv::GaussianBlur(out.look, out.look, cv::Size(), sigma);
    cv::GaussianBlur(out.alpha, out.alpha, cv::Size(), sigma);
    return out;
}

Stamp laid_shadow(const Sprite& upright, cv::Point2d feet, cv::Point2d d) {
    // A point u to the side and -v above the feet falls at feet + u + (-v) d;
    // a shadow straight along the image's rows keeps a little depth.
    const double dy = std::abs(d.y) < 0.15 ? (d.y < 0 ? -0.15 : 0.15) : d.y;
    // Sprite y is negative above the feet, hence the minus signs. With d = (0.5, 0.25) a head at
    // (0, -80) falls 40 to the right of the feet and 20 below them.
    return place(upright, cv::Matx23d(1, -d.x, feet.x, 0, -dy, feet.y));
}

Stamp floor_reflection(const Sprite& upright, cv::Point2d feet, double scale) {
    // Flips the sprite about the line through the feet and scales its height: with scale 0.5 a
    // point 80 above them appears 40 below, at the same x.
    return place(upright, cv::Matx23d(1, 0, feet.x, 0, -scale, feet.y));
}

}  // namespace kxscene
