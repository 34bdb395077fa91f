// The quality stage's options: the two presets and one table of the keys
// that drives the text form's parsing and formatting, the range checks and
// the help text, so that a new option is one more row.
#include <korvix/logger.h>
#include <korvix/quality.h>

#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {

// Turns a korvix_quality_options record into comma-separated key=value text and back, checks its
// ranges and prints help, all by walking the rows of kKeys. A row gives a field's byte offset and
// kind, and the small get and set helpers use these to reach the field. Parsing runs from
// korvix_quality_parse through apply_item to a setter, on a working copy that replaces the
// caller's record only once the whole text is accepted. Formatting and help run through value_text
// into a Writer, which counts the full length even when the buffer is too small. The presets are
// positional initialisers, so their values must follow the field order of the struct. The tables
// are constant and no state is kept between calls.
const korvix_quality_options korvix_quality_raw_options = {
    KORVIX_INDEX_CONSTANT, 0, 0, 200, 2, 3, KORVIX_FILTER_NONE, 0, 2.0, 14, 0, 0, 0, 2.5, 0.0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
};

// Chosen on the tuning half of tools/korvix/scene_sets.txt (docs/quality-notes.md
// has every experiment): thresholds from the measured noise (2.5 x, at least 5
// grey levels; 0.75 x the gradient after a camera move), two samples to match,
// the 5x5 clean filter, which removes speckle without a blob limit, stopped
// objects learnt after 250 frames (10 s at 25 frames a second) and ghosts
// after 7, camera moves in whole pixels with edge thresholds from the motion
// kept back, small blobs that persist (under 32 pixels) kept from the
// shadow test.
const korvix_quality_options korvix_quality_default_options = {
    KORVIX_INDEX_NOISE, 0, 5, 200, 2, 3, KORVIX_FILTER_CLEAN5, 0, 0.5, 14, 20, 1, 1, 2.5, 0.75, 2, 250, 1, 1, 1, 1, 32, 0, 0, 0, 0,
};

}  // extern "C"

namespace {

// The kind decides which C type is copied at a row's offset, so a row whose kind does not fit its
// field would read or write the wrong number of bytes. The values equal the public constants,
// which lets Key::kind() convert by a plain cast.
enum class Kind : int32_t {
    Choice = KORVIX_QUALITY_CHOICE,    // int32_t, one of names
    Integer = KORVIX_QUALITY_INTEGER,  // int32_t in min..max
    // There is no separate off flag: the number itself carries it, so the check sets no upper
    // limit.
    Share = KORVIX_QUALITY_SHARE,      // double in (0, 1], above 1: off
    Switch = KORVIX_QUALITY_SWITCH,    // uint8_t, 0 off or 1 on
    Number = KORVIX_QUALITY_NUMBER,    // double in min..max
};

// info is the public part of a row, which korvix_quality_get_key hands out; offset and names stay
// inside this file.
struct Key {
    korvix_quality_key info;
    size_t offset;             // of the field in korvix_quality_options
    // Only Choice rows have names, the others hold nullptr, and the Choice branches index the
    // array without testing it. It needs info.max + 1 entries: index has max 2 and three names.
    const char* const* names;  // Choice: names[value], value 0 .. info.max
    Kind kind() const { return static_cast<Kind>(info.kind); }
    const char* key() const { return info.name; }
};

// The position of a name is the value stored in the field, so the order must be that of the enum
// values. A name added at the end is neither parsed nor formatted until the row's max is raised
// too.
const char* const kIndexNames[] = {"constant", "adaptive", "noise"};
const char* const kFilterNames[] = {"none", "median3", "median5", "fill3", "fill5", "clean3", "clean5"};

// Takes the name of the struct field, which may differ from the key in the text: post is stored in
// filter, blobs in min_blob_area.
#define KX_FIELD(name) offsetof(korvix_quality_options, name)

// Each option once: the order of the formatted text and of the help.
const Key kKeys[] = {
    {{"index", KORVIX_QUALITY_CHOICE, 0, 2, "constant|adaptive|noise[:N]",
      "threshold index: constant (the index 'constant' at every pixel), adaptive (per pixel, "
      "rising where the background blinks, as leaves and water do, and decaying over calm "
      "frames) or noise (the threshold itself, per pixel, from how much the background changes "
      "between frames; see noise); constant:N also sets constant=N"},
     KX_FIELD(index), kIndexNames},
    {{"constant", KORVIX_QUALITY_INTEGER, 0, 255, "0..255",
      "the index of every pixel with index=constant (0: thresh_min, 255: thresh_min + thresh_range)"},
     KX_FIELD(index_constant), nullptr},
    {{"floor", KORVIX_QUALITY_INTEGER, 0, 255, "0..255",
      "adaptive: the index of a calm pixel; noise: the smallest threshold in grey levels"},
     KX_FIELD(index_floor), nullptr},
    {{"gain", KORVIX_QUALITY_INTEGER, 0, 4096, "0..4096", "adaptive: the index added at full restlessness"},
     KX_FIELD(index_gain), nullptr},
    {{"rise", KORVIX_QUALITY_INTEGER, 1, 15, "1..15",
      "adaptive: a blink adds 1/2^rise of what is left to full restlessness"},
     KX_FIELD(index_rise), nullptr},
    {{"decay", KORVIX_QUALITY_INTEGER, 1, 15, "1..15",
      "adaptive: a calm frame takes 1/2^decay of the restlessness (a time constant of 2^decay frames)"},
     KX_FIELD(index_decay), nullptr},
    {{"post", KORVIX_QUALITY_CHOICE, 0, 6, "none|median3|median5|fill3|fill5|clean3|clean5",
      "window filter of the raw mask: median (majority of the window), fill (more than 30 %: closes "
      "holes, grows edges by a pixel), clean (speckle out, holes closed, no growth); what a filter "
      "drops is still not learnt"},
     KX_FIELD(filter), kFilterNames},
    {{"blobs", KORVIX_QUALITY_INTEGER, 0, 1 << 30, "0..1073741824",
      "8-connected blobs of fewer pixels are removed after the filter (0: none)"},
     KX_FIELD(min_blob_area), nullptr},
    {{"global", KORVIX_QUALITY_SHARE, 0, 0, "(0, 1] or off",
      "share of foreground pixels at which the whole scene is taken to have changed (a light "
      "switched, the camera bumped): the models start afresh from that frame"},
     KX_FIELD(global_share), nullptr},
    {{"global-frames", KORVIX_QUALITY_INTEGER, 1, 1000, "1..1000",
      "frames learnt everywhere after a change of the whole scene"},
     KX_FIELD(global_frames), nullptr},
    {{"warmup", KORVIX_QUALITY_INTEGER, 0, 100000, "0..100000",
      "the first frames learnt everywhere, so that objects in view at the start leave no ghosts"},
     KX_FIELD(warmup_frames), nullptr},
    {{"light", KORVIX_QUALITY_SWITCH, 0, 1, "on|off",
      "brightness compensation: frames are scaled back to the learnt brightness while the light drifts"},
     KX_FIELD(light), nullptr},
    {{"shadows", KORVIX_QUALITY_SWITCH, 0, 1, "on|off",
      "drop foreground that is the background evenly darkened (cast shadows) from the masks"},
     KX_FIELD(shadows), nullptr},
    {{"noise", KORVIX_QUALITY_NUMBER, 0, 16, "0..16",
      "index=noise: the threshold is this many times the pixel's noise (the median of its change "
      "from frame to frame where it is background), at least floor (0: floor everywhere)"},
     KX_FIELD(noise), nullptr},
    {{"edges", KORVIX_QUALITY_NUMBER, 0, 8, "0..8",
      "index=noise: for 30 frames after a camera move the threshold rises by this many times the "
      "frame's local gradient (grey levels per pixel)"},
     KX_FIELD(edges), nullptr},
    {{"matches", KORVIX_QUALITY_INTEGER, 0, 255, "0..255",
      "samples that must match for background in the handle's subtractor (its min_matches; 0: the "
      "parameters' own)"},
     KX_FIELD(matches), nullptr},
    {{"absorb", KORVIX_QUALITY_INTEGER, 0, 65535, "0..65535",
      "frames after which a still foreground object (a parked car, a bag put down) is learnt into "
      "the background; a moving one never is; 0: never"},
     KX_FIELD(absorb), nullptr},
    {{"ghosts", KORVIX_QUALITY_SWITCH, 0, 1, "on|off",
      "background uncovered where something stood while the model learnt (its outline shows in the "
      "background estimate, not in the frame) is learnt within 7 frames"},
     KX_FIELD(ghosts), nullptr},
    {{"snap", KORVIX_QUALITY_SWITCH, 0, 1, "on|off",
      "camera moves reach the subtractor in whole pixels, so that its samples are not blurred by "
      "resampling in every frame of a slow pan"},
     KX_FIELD(snap), nullptr},
    {{"edge-residue", KORVIX_QUALITY_SWITCH, 0, 1, "on|off",
      "with snap and index=noise: the threshold rises at edges by edges x the difference that the "
      "camera motion kept back from the samples (over the last 4 frames learnt) makes at the "
      "pixel's gradient, instead of edges x the gradient for 30 frames after every move"},
     KX_FIELD(edge_residue), nullptr},
    {{"exposed", KORVIX_QUALITY_SWITCH, 0, 1, "on|off",
      "pixels a camera move brings into view are learnt whatever the masks say for the next warmup "
      "frames (their samples hold only the frame of the move), so that a passer-by at the edge of "
      "the view leaves no ghost"},
     KX_FIELD(exposed), nullptr},
    {{"shadow-area", KORVIX_QUALITY_INTEGER, 0, 1 << 30, "0..1073741824",
      "with shadows: raw blobs (8-connected) of fewer pixels that overlap the last final mask are "
      "not given to the shadow test (0: every blob is); a cast shadow lies in one blob with the "
      "object that casts it, and a small dark object over weak texture would pass as its own shadow"},
     KX_FIELD(shadow_area), nullptr},
    {{"shadow-groups", KORVIX_QUALITY_SWITCH, 0, 1, "on|off",
      "with shadows: the pixels the shadow test clears are judged again by their 8-connected groups; a group "
      "whose fine detail does not follow the background's scaled by its darkening (slope under 0.3 of it by "
      "more than two standard errors) is a dark object, not a shadow, and is kept"},
     KX_FIELD(shadow_groups), nullptr},
    {{"light-tiles", KORVIX_QUALITY_INTEGER, 0, 1024, "0..1024",
      "with light: the brightness is also followed per tile of this many pixels a side (0: the frame's gain "
      "alone), each tile towards the median of its own and its 8 neighbours' measured ratios, the factors "
      "interpolated between tile centres; for shade that drifts over part of the view (clouds)"},
     KX_FIELD(light_tiles), nullptr},
    {{"shadow-side", KORVIX_QUALITY_SWITCH, 0, 1, "on|off",
      "with shadows: shadows over ground too flat for the shadow test are told by the side they fall on; "
      "the side is learnt from the blobs' sure shadows (object centroid to shadow centroid, where the shadow "
      "reaches beyond the object), and a dark "
      "candidate over flat ground is cleared when its blob's sure shadow lies on that side, an object pixel "
      "of the blob behind it and the blob's outline ahead of it"},
     KX_FIELD(shadow_side), nullptr},
    {{"heal", KORVIX_QUALITY_INTEGER, 0, 63, "0..63",
      "background uncovered inside a blob (a ghost beside the object that left it) is learnt from the blob's "
      "outline inward, a pixel a step: an outline pixel within 3/4 of its threshold of the background at 3 or "
      "more neighbours clear outside the blob for this many frames in a row (0: off; 1 heals fastest, more is "
      "safer for faint objects)"},
     KX_FIELD(heal), nullptr},
};


#undef KX_FIELD

// A preset is written without '='. The error messages and the last line of the help spell these
// names out by hand, so a new preset has to be added there as well.
const struct {
    const char* name;
    const korvix_quality_options* options;
} kPresets[] = {{"raw", &korvix_quality_raw_options}, {"defaults", &korvix_quality_default_options}};

// ---- fields -----------------------------------------------------------------

int32_t get_int(const korvix_quality_options* o, const Key& k) {
    // memcpy reads the field at its byte offset without breaking the aliasing rules. It copies
    // four bytes, so the row must be a Choice or an Integer.
    int32_t v;
    std::memcpy(&v, reinterpret_cast<const char*>(o) + k.offset, sizeof v);
    return v;
}
// Stores without a range check; apply_item has checked the value by then.
void set_int(korvix_quality_options* o, const Key& k, int32_t v) {
    std::memcpy(reinterpret_cast<char*>(o) + k.offset, &v, sizeof v);
}
// For Share and Number rows only, as it copies a whole double.
double get_double(const korvix_quality_options* o, const Key& k) {
    double v;
    std::memcpy(&v, reinterpret_cast<const char*>(o) + k.offset, sizeof v);
    return v;
}
void set_double(korvix_quality_options* o, const Key& k, double v) {
    std::memcpy(reinterpret_cast<char*>(o) + k.offset, &v, sizeof v);
}
// The byte comes back unsigned: 255 reads as 255 and fails the "> 1" test in field_outside, where
// a signed char would read as -1 and pass.
uint8_t get_byte(const korvix_quality_options* o, const Key& k) {
    return static_cast<uint8_t>(reinterpret_cast<const char*>(o)[k.offset]);
}
void set_byte(korvix_quality_options* o, const Key& k, uint8_t v) {
    reinterpret_cast<char*>(o)[k.offset] = static_cast<char>(v);
}

// ---- text -------------------------------------------------------------------

// A stretch of the caller's text.
struct Span {
    // Points into the caller's text with no terminator at size, so a span is printed with %.*s and
    // copied before strtod may read it.
    const char* begin;
    size_t size;
    // The length is compared first, so a prefix is no match ("fill" is not "fill3") and strncmp
    // stays inside the span. Case matters.
    bool is(const char* word) const { return std::strlen(word) == size && std::strncmp(begin, word, size) == 0; }
};

// Strips blanks and tabs at both ends; other white space, such as a newline, stays in the item. A
// stretch of blanks alone gives size 0, since the second loop stops at begin.
Span trimmed(const char* begin, const char* end) {
    while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
    while (end > begin && (end[-1] == ' ' || end[-1] == '\t')) --end;
    return Span{begin, static_cast<size_t>(end - begin)};
}

// Appends to a caller's buffer as snprintf does: length counts everything,
// the buffer receives what fits, always terminated.
struct Writer {
    char* text;
    size_t size;
    // Excludes the terminator and may exceed size. A caller sees from length >= size that the text
    // was cut, and needs length + 1 bytes for all of it.
    size_t length = 0;

    void add(const char* format, ...)
#if defined(__GNUC__)
        __attribute__((format(printf, 2, 3)))
#endif
    {
        // Once length reaches size the pointer is null and the room 0, a pair with which vsnprintf
        // only counts. With size 8, adding "index=noise" stores "index=n" and a terminator and
        // sets length to 11; the next add finds 11 >= 8 and writes nothing.
        char* at = text && length < size ? text + length : nullptr;
        const size_t room = at ? size - length : 0;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(at, room, format, args);
        va_end(args);
        // vsnprintf returns a negative number on an encoding error; adding that to a size_t would
        // wrap the length.
        if (n > 0) length += static_cast<size_t>(n);
    }
};

// A message for the caller's error buffer (nothing when there is none).
void say(char* error, size_t error_size, const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
void say(char* error, size_t error_size, const char* format, ...) {
    // Without a buffer the message is dropped, and the failure shows only in the caller's return
    // value.
    if (!error || error_size == 0) return;
    va_list args;
    va_start(args, format);
    std::vsnprintf(error, error_size, format, args);
    va_end(args);
}

// The shortest form of a share that reads back to the same double.
void share_text(double v, char* out, size_t size) {
    // The negated test holds for NaN as well, so NaN is written as off like any value above 1.
    if (!(v <= 1.0)) {
        std::snprintf(out, size, "off");
        return;
    }
    // 0.5 reads back at the first try, while 1.0 / 3 takes 16 digits. Seventeen significant digits
    // identify every finite double, so a finite value leaves through the return.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(out, size, "%.*g", digits, v);
        if (std::strtod(out, nullptr) == v) return;
    }
}

// The shortest form of a number that reads back to the same double.
void number_text(double v, char* out, size_t size) {
    // The same search as in share_text, without the off form. NaN never compares equal to itself,
    // so it runs through to 17 digits and the last attempt stays in out.
    for (int digits = 6; digits <= 17; ++digits) {
        std::snprintf(out, size, "%.*g", digits, v);
        if (std::strtod(out, nullptr) == v) return;
    }
}

// The value of field k of o as the text form writes it.
void value_text(const korvix_quality_options* o, const Key& k, char* out, size_t size) {
    // Callers pass 64 bytes. The longest number is a double of 17 digits with sign, point and
    // exponent, 24 characters, but a longer choice name would have to fit too.
    switch (k.kind()) {
        case Kind::Choice: {
            const int32_t v = get_int(o, k);
            // korvix_quality_format does not check the record first, so a value without a name is
            // written as a number instead of being used to index past the names.
            if (v >= 0 && v <= k.info.max)
                std::snprintf(out, size, "%s", k.names[v]);
            else
                std::snprintf(out, size, "%d", static_cast<int>(v));
            return;
        }
        case Kind::Integer:
            std::snprintf(out, size, "%d", static_cast<int>(get_int(o, k)));
            return;
        case Kind::Share:
            share_text(get_double(o, k), out, size);
            return;
        case Kind::Switch:
            std::snprintf(out, size, "%s", get_byte(o, k) ? "on" : "off");
            return;
        case Kind::Number:
            number_text(get_double(o, k), out, size);
            return;
    }
}

// A whole decimal integer in min..max.
bool parse_integer(Span v, int32_t min, int32_t max, int32_t& out) {
    size_t i = 0;
    bool negative = false;
    // Takes one leading sign; a second one fails the digit test below.
    if (i < v.size && (v.begin[i] == '-' || v.begin[i] == '+')) negative = v.begin[i++] == '-';
    // Refuses both an empty text and a lone sign, which would otherwise count as 0.
    if (i == v.size) return false;
    int64_t value = 0;
    for (; i < v.size; ++i) {
        if (v.begin[i] < '0' || v.begin[i] > '9') return false;
        value = value * 10 + (v.begin[i] - '0');
        // 2^40 lies beyond every int32_t limit, so such a value is out of range whatever follows.
        // Stopping here also keeps value * 10 far from overflowing int64_t, however long the text
        // is.
        if (value > (int64_t{1} << 40)) return false;
    }
    if (negative) value = -value;
    if (value < min || value > max) return false;
    // The cast loses nothing, because the value lies between two int32_t limits. out is written
    // only on success.
    out = static_cast<int32_t>(value);
    return true;
}

// Looks for an exact match and returns a row of the constant table, or nullptr. The first match
// wins, so a key must not appear twice.
const Key* find_key(Span key) {
    for (const Key& k : kKeys)
        if (key.is(k.key())) return &k;
    return nullptr;
}

// Applies "key=value" to o; false with a message.
bool apply_item(korvix_quality_options* o, Span item, Span key, Span value, char* error, size_t error_size) {
    const Key* k = find_key(key);
    if (!k) {
        // The 26 present keys and their separators take 229 characters. A list of more than 255
        // would be cut by the Writer, still terminated.
        char list[256];
        Writer w{list, sizeof list};
        for (const Key& each : kKeys) w.add("%s%s", &each == kKeys ? "" : ", ", each.key());
        say(error, error_size, "'%.*s': unknown key '%.*s' (the keys are %s; the presets raw, defaults)",
            static_cast<int>(item.size), item.begin, static_cast<int>(key.size), key.begin, list);
        return false;
    }
    const char* allowed = k->info.values;
    // Returns false so that a failing branch can report and leave in one statement. The message
    // shows the value as typed and the row's own text of what is allowed.
    auto refuse = [&](const char* why) {
        say(error, error_size, "%s: '%.*s' %s (allowed: %s)", k->key(), static_cast<int>(value.size), value.begin,
            why, allowed);
        return false;
    };
    switch (k->kind()) {
        case Kind::Choice: {
            // Full names are tried first, so a plain index=constant sets the mode and leaves
            // index_constant as it was.
            for (int32_t v = 0; v <= k->info.max; ++v)
                if (value.is(k->names[v])) {
                    set_int(o, *k, v);
                    return true;
                }
            // index=constant:N sets the constant index too.
            const char* prefix = "constant:";
            const size_t p = std::strlen(prefix);
            // The offset test limits this form to index, as post goes through the same branch. At
            // least one character must follow the colon, so "constant:" alone gets the general
            // refusal. index=constant:40 sets the mode and index_constant to 40.
            if (k->offset == offsetof(korvix_quality_options, index) && value.size > p &&
                std::strncmp(value.begin, prefix, p) == 0) {
                int32_t n = 0;
                // The limits repeat those of the constant row and must change with it. N is parsed
                // before either field is written.
                if (!parse_integer(Span{value.begin + p, value.size - p}, 0, 255, n))
                    return refuse("has N outside 0..255");
                set_int(o, *k, KORVIX_INDEX_CONSTANT);
                o->index_constant = n;
                return true;
            }
            return refuse("is not one of them");
        }
        case Kind::Integer: {
            int32_t v = 0;
            if (!parse_integer(value, k->info.min, k->info.max, v)) return refuse("is not an integer in range");
            set_int(o, *k, v);
            return true;
        }
        case Kind::Share: {
            if (value.is("off")) {
                // No share of the pixels exceeds 1, so 2.0 cannot be mistaken for a real limit,
                // and share_text writes it as off again.
                set_double(o, *k, 2.0);
                return true;
            }
            char number[64];
            // strtod needs a terminated string and the value may be followed by a comma or blanks,
            // so it is copied; 63 characters are the most that fit.
            if (value.size == 0 || value.size >= sizeof number) return refuse("is not a share");
            std::memcpy(number, value.begin, value.size);
            number[value.size] = '\0';
            char* end = nullptr;
            errno = 0;
            const double v = std::strtod(number, &end);
            // end must reach the last character, so "0.5x" is refused. errno is cleared beforehand
            // because strtod sets it only on failure; ERANGE catches numbers too large or too
            // small for a double, such as 1e-400.
            if (end != number + value.size || errno == ERANGE || !(v > 0.0 && v <= 1.0))
                return refuse("is not a share");
            set_double(o, *k, v);
            return true;
        }
        case Kind::Switch:
            if (value.is("on") || value.is("off")) {
                set_byte(o, *k, value.is("on") ? 1 : 0);
                return true;
            }
            return refuse("is neither on nor off");
        case Kind::Number: {
            char number[64];
            // The empty value has to be caught here: strtod would convert nothing, return 0 and
            // leave end at number, which equals number + 0, and "noise=" would pass as 0.
            if (value.size == 0 || value.size >= sizeof number) return refuse("is not a number");
            std::memcpy(number, value.begin, value.size);
            number[value.size] = '\0';
            char* end = nullptr;
            errno = 0;
            const double v = std::strtod(number, &end);
            // strtod also reads "nan" and "inf". NaN fails both comparisons and is refused through
            // the negation; infinity exceeds the row's max.
            if (end != number + value.size || errno == ERANGE || !(v >= k->info.min && v <= k->info.max))
                return refuse("is not a number in range");
            set_double(o, *k, v);
            return true;
        }
    }
    // Reached only when a row's kind is none of the Kind values, since each case above returns.
    return false;
}

// The first field of o outside its range, or NULL.
const Key* field_outside(const korvix_quality_options* o) {
    // Stops at the first bad field in table order, so a record with several is reported one field
    // at a time.
    for (const Key& k : kKeys) {
        switch (k.kind()) {
            case Kind::Choice:
            case Kind::Integer: {
                const int32_t v = get_int(o, k);
                // Choice shares the test with Integer because its rows have min 0 and the last
                // name's position as max.
                if (v < k.info.min || v > k.info.max) return &k;
                break;
            }
            case Kind::Share:
                // Only the lower end is tested, as everything above 1 means off.
                if (!(get_double(o, k) > 0.0)) return &k;  // NaN too
                break;
            case Kind::Switch:
                if (get_byte(o, k) > 1) return &k;
                break;
            case Kind::Number: {
                const double v = get_double(o, k);
                if (!(v >= k.info.min && v <= k.info.max)) return &k;  // NaN too
                break;
            }
        }
    }
    return nullptr;
}

}  // namespace

// Items apply from left to right and keys not named keep the values options came with. A preset
// replaces the whole record, earlier items included: "floor=9,defaults" ends with floor 5,
// "defaults,floor=9" with 9. Returns 0, or -1 with a message and options unchanged. Fields the
// text does not set are not range-checked here; korvix_quality_check does that.
int32_t korvix_quality_parse(korvix_quality_options* options, const char* text, char* error, size_t error_size) {
    if (!options || !text) {
        LOGGER_ERROR("Invalid params");
        say(error, error_size, "no options or no text");
        return -1;
    }
    korvix_quality_options parsed = *options;
    const char* end = text + std::strlen(text);
    // An empty text changes nothing; an empty item between commas is a slip.
    for (const char* at = text; trimmed(text, end).size > 0;) {
        // The loop's condition looks at the whole text, not at what is left, so it only lets a
        // blank text pass; otherwise the loop ends at the break after the last item. "light=on,"
        // therefore has an empty item behind its comma and is refused.
        const char* comma = std::strchr(at, ',');
        const char* item_end = comma ? comma : end;
        const Span item = trimmed(at, item_end);
        if (item.size == 0) {
            say(error, error_size, "an empty item in '%.80s'", text);
            return -1;
        }
        // The search stays inside the item, so a '=' of a later item is not found. The first '='
        // splits; any further one belongs to the value.
        const char* eq = static_cast<const char*>(std::memchr(item.begin, '=', item.size));
        if (!eq) {
            bool preset = false;
            for (const auto& p : kPresets)
                if (item.is(p.name)) {
                    parsed = *p.options;
                    preset = true;
                }
            if (!preset) {
                say(error, error_size, "'%.*s' is neither key=value nor a preset (raw, defaults)",
                    static_cast<int>(item.size), item.begin);
                return -1;
            }
        } else if (!apply_item(&parsed, item, trimmed(item.begin, eq), trimmed(eq + 1, item.begin + item.size),
                               error, error_size)) {
            // apply_item has already written the message.
            return -1;
        }
        if (!comma) break;
        at = comma + 1;
    }
    *options = parsed;
    // Clears the buffer on success, so an old message does not linger there.
    if (error && error_size) error[0] = '\0';
    return 0;
}

// Writes every key, so parsing the text of an in-range record gives the same record whatever
// options it starts from. Returns the full length without the terminator even when the text is
// cut; a call with a null text and size 0 measures it.
size_t korvix_quality_format(const korvix_quality_options* options, char* text, size_t text_size) {
    Writer w{text, text_size};
    // Leaves a valid empty string for the return on null options, which comes before anything is
    // added.
    if (text && text_size) text[0] = '\0';
    if (!options) {
        LOGGER_ERROR("Invalid params");
        return 0;
    }
    for (const Key& k : kKeys) {
        char value[64];
        value_text(options, k, value, sizeof value);
        w.add("%s%s=%s", &k == kKeys ? "" : ",", k.key(), value);
    }
    return w.length;
}

// Needed for records whose fields were set directly, since apply_item checks just the values it
// stores. Returns 0 with the message cleared, or -1 with a message about the first field out of
// range.
int32_t korvix_quality_check(const korvix_quality_options* options, char* error, size_t error_size) {
    if (!options) {
        LOGGER_ERROR("Invalid params");
        say(error, error_size, "no options");
        return -1;
    }
    const Key* k = field_outside(options);
    if (!k) {
        if (error && error_size) error[0] = '\0';
        return 0;
    }
    char value[64], allowed[128];
    // The kind picks the getter, because the fields differ in width and type; reading a double
    // through get_int would show half of its bytes.
    if (k->kind() == Kind::Share || k->kind() == Kind::Number)
        std::snprintf(value, sizeof value, "%g", get_double(options, *k));
    else
        std::snprintf(value, sizeof value, "%d",
                      static_cast<int>(k->kind() == Kind::Switch ? get_byte(options, *k) : get_int(options, *k)));
    // The record holds numbers: the range as numbers, with the names of a choice.
    if (k->kind() == Kind::Share) {
        std::snprintf(allowed, sizeof allowed, "(0, 1], above 1 for never");
    } else if (k->kind() == Kind::Number) {
        // The values text of a Number row is already a numeric range and serves as it is.
        std::snprintf(allowed, sizeof allowed, "%s", k->info.values);
    } else {
        // Builds the range in pieces: for post the result is "0..6 (none, median3, median5, fill3,
        // fill5, clean3, clean5)".
        Writer w{allowed, sizeof allowed};
        w.add("%d..%d", static_cast<int>(k->info.min), static_cast<int>(k->info.max));
        if (k->kind() == Kind::Switch) w.add(" (off, on)");
        // The kind is part of the loop condition, so names is never touched for an Integer or a
        // Switch. The first name opens the bracket, the later ones follow a comma.
        for (int32_t v = 0; k->kind() == Kind::Choice && v <= k->info.max; ++v)
            w.add("%s%s", v ? ", " : " (", k->names[v]);
        if (k->kind() == Kind::Choice) w.add(")");
    }
    say(error, error_size, "%s: %s is outside its range (allowed: %s)", k->key(), value, allowed);
    return -1;
}

// Writes one line per key in table order and returns the full length as korvix_quality_format
// does, so a first call with no buffer gives the size.
size_t korvix_quality_help(char* text, size_t text_size) {
    Writer w{text, text_size};
    if (text && text_size) text[0] = '\0';
    for (const Key& k : kKeys) {
        // Both columns are formatted from the preset records themselves, so a changed preset shows
        // in the help without an edit here.
        char defaults[64], raw[64];
        value_text(&korvix_quality_default_options, k, defaults, sizeof defaults);
        value_text(&korvix_quality_raw_options, k, raw, sizeof raw);
        w.add("%s=%s: %s [defaults %s, raw %s]\n", k.key(), k.info.values, k.info.meaning, defaults, raw);
    }
    w.add("raw, defaults: the whole record (raw: the library's plain behaviour; defaults: the korvix "
          "program's)\n");
    return w.length;
}

// Lets a caller list the options by counting i up from 0 until nullptr comes back. The pointer
// leads into the constant table, so it stays valid and must not be freed.
const korvix_quality_key* korvix_quality_get_key(size_t i) {
    return i < sizeof kKeys / sizeof kKeys[0] ? &kKeys[i].info : nullptr;
}
