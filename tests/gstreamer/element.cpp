// Tests of the korvixsubtract element through GstHarness: caps, properties,
// masks equal to the library's own, output forms, messages, renegotiation,
// flushing, end of stream, camera moves and frames whose mask fails.
#define KORVIX_GST_TEST_MAIN
#include "gst_support.h"

#include <korvix/zv_faults.h>

#include "stderr_capture.h"

#include <cmath>

namespace {

using namespace gsttest;

// The leak check of every test in this program is on: the leaks tracer runs.
TEST(Leaks, TheLeaksTracerIsActive) {
    // The caller owns this list and one reference on each tracer in it, so the release further
    // down has to unref the elements as well as free the list. The tracer is active only when the
    // program is started with it enabled, for example through GST_TRACERS.
    GList* tracers = gst_tracing_get_active_tracers();
    bool leaks = false;
    // The leaks tracer's type belongs to a GStreamer plugin and has no public type macro, so it is
    // recognised by its registered name. The flag is or-ed along the list because other tracers
    // may be active beside it.
    for (GList* t = tracers; t; t = t->next)
        leaks = leaks || std::string(G_OBJECT_TYPE_NAME(t->data)) == "GstLeaksTracer";
    g_list_free_full(tracers, gst_object_unref);
    EXPECT_TRUE(leaks);
}

// The plugin as gst-inspect-1.0 shows it: its name, a licence GStreamer
// knows (an unknown one taints the pipeline) and an origin that is a URL or
// GStreamer's wording for none.
TEST(Plugin, NameLicenceAndOrigin) {
    // The lookup returns a reference that must be given back. The strings read below belong to the
    // plugin, so the unref comes after the last of them has been used.
    GstPlugin* plugin = gst_registry_find_plugin(gst_registry_get(), "korvix");
    ASSERT_NE(plugin, nullptr);
    EXPECT_STREQ(gst_plugin_get_license(plugin), "BSD");
    const std::string origin = gst_plugin_get_origin(plugin);
    EXPECT_TRUE(origin == "Unknown package origin" || origin.rfind("https://", 0) == 0) << origin;
    EXPECT_STREQ(gst_plugin_get_source(plugin), "korvix");
    gst_object_unref(plugin);
}

// ---- caps ------------------------------------------------------------------

struct SizeCase {
    int width;
    int height;
    int stride;  // 0: the caps' default layout
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SizeCase. Without it a failing case would be printed as the raw bytes of the struct.
void PrintTo(const SizeCase& c, std::ostream* os) {
    *os << c.width << "x" << c.height << " stride " << c.stride;
}

class CapsSizes : public ::testing::TestWithParam<SizeCase> {};

// Any size and stride of GRAY8 passes, and the output has the input's caps.
TEST_P(CapsSizes, GrayFramesOfAnySizeAndStride) {
    // The element and the library's own subtractor are given the same frames, and each output is
    // compared with the mask the library computed for that position. Only the input's stride
    // differs between cases of one size, so padding must not show in the result.
    const SizeCase c = GetParam();
    Subtract s(c.width, c.height);
    g_object_set(s.element(), "threaded", FALSE, nullptr);
    // With the default parameters the first 14 masks are expected to be blank, as the masks test
    // further down checks. So 18 frames leave four, 14 to 17, in which foreground can appear; with
    // 14 or fewer the foreground check at the end could not hold.
    const std::vector<Frame> frames = moving_square(c.width, c.height, 18);
    const std::vector<Frame> expected = Reference{}.masks(frames);
    size_t foreground = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        ASSERT_EQ(s.push(frames[i], c.stride), GST_FLOW_OK);
        Buffer out = s.pull();
        ASSERT_TRUE(out);
        EXPECT_EQ(read_buffer(out.get(), c.width, c.height), expected[i]) << "frame " << i;
        // The share is counted exactly, also in rows longer than a partial sum holds.
        std::vector<Structure> messages = s.korvix_messages();
        // Reading the messages also takes them off the bus, so each turn of the loop sees only
        // those of its own frame, and there must be exactly one.
        ASSERT_EQ(messages.size(), 1u);
        gdouble share = -1;
        ASSERT_TRUE(gst_structure_get_double(messages[0].get(), "foreground-share", &share));
        // The share is set pixels over all visible pixels, with the stride's padding left out. In
        // a 33x17 frame the divisor is 561, so 51 set pixels would give 51 / 561, about 0.0909,
        // whether the stride is 100 or the default.
        EXPECT_DOUBLE_EQ(share, static_cast<double>(count_set(expected[i])) /
                                    (static_cast<double>(c.width) * c.height));
        foreground += count_set(expected[i]);
    }
    // Two blank sequences would also compare equal, so some foreground is demanded to show that
    // the comparison had something to compare. The single-pixel frame is excused from this.
    if (c.width * c.height > 1) {
        EXPECT_GT(foreground, 0u);
    }
    // The harness's sink pad is the one linked to the element's output, so its current caps are
    // what the element negotiated downstream. Both caps objects are owned here and released after
    // the comparison, which asks for full equality and not mere compatibility.
    GstCaps* caps = gst_pad_get_current_caps(s.harness()->sinkpad);
    ASSERT_NE(caps, nullptr);
    GstCaps* want = gst_caps_from_string(gray_caps(c.width, c.height).c_str());
    EXPECT_TRUE(gst_caps_is_equal(caps, want));
    gst_caps_unref(want);
    gst_caps_unref(caps);
}

// Width 33 has a default GRAY8 stride of 36, since GStreamer rounds rows up to four bytes, so even
// the default layout has padding there. Stride 64 for width 64 states the tight layout explicitly,
// and 3840 gives the long rows the share count needs.
INSTANTIATE_TEST_SUITE_P(Sizes, CapsSizes,
                         ::testing::Values(SizeCase{1, 1, 0}, SizeCase{33, 17, 0},
                                           SizeCase{33, 17, 100}, SizeCase{64, 48, 0},
                                           SizeCase{64, 48, 64}, SizeCase{3840, 2160, 0}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             // Names of test instances must be unique and may hold only letters,
                             // digits and underscores. 33x17 and 64x48 each occur twice, so the
                             // stride is part of the name: 33x17_stride0 and 33x17_stride100.
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height) + "_stride" +
                                    std::to_string(info.param.stride);
                         });

// GRAY8 and the 4:2:0 YUV formats, whose luma plane is a grey frame, are
// accepted on either side; other colour formats are videoconvert's work.
TEST(Caps, OtherFormatsAreRefused) {
    Element e(gst_element_factory_make("korvixsubtract", nullptr));
    ASSERT_TRUE(e);
    // A newly made element carries a floating reference. Sinking it turns that into an ordinary
    // reference which the owning handle can drop; the other tests that make a bare element do the
    // same.
    gst_object_ref_sink(e.get());
    for (const char* name : {"sink", "src"}) {
        GstPad* pad = gst_element_get_static_pad(e.get(), name);
        for (const char* format : {"RGB", "BGRx", "GRAY16_LE", "YUY2", "Y444"}) {
            GstCaps* caps = gst_caps_from_string(
                (std::string("video/x-raw,format=") + format + ",width=64,height=48").c_str());
            // The accept-caps query only asks and sets nothing on the pad, so one element can
            // answer for all formats in turn without one answer influencing the next. The query
            // does not take the caps over, hence the unref after it.
            EXPECT_FALSE(gst_pad_query_accept_caps(pad, caps)) << name << " " << format;
            gst_caps_unref(caps);
        }
        for (const char* format : {"GRAY8", "I420", "YV12", "NV12", "NV21"}) {
            GstCaps* caps = gst_caps_from_string(
                (std::string("video/x-raw,format=") + format + ",width=64,height=48").c_str());
            EXPECT_TRUE(gst_pad_query_accept_caps(pad, caps)) << name << " " << format;
            gst_caps_unref(caps);
        }
        gst_object_unref(pad);
    }
}

// Behind videoconvert, colour video negotiates GRAY8 without a caps filter,
// and a GRAY8 consumer downstream is satisfied.
TEST(Caps, ColourVideoNegotiatesThroughVideoconvert) {
    // The source stops after 20 buffers, which ends the stream and lets play_to_end return. With
    // sync=false the sink does not wait for the clock, so the frames pass as fast as they are
    // computed and not at the video's rate.
    Element pipeline = parse_pipeline(
        "videotestsrc num-buffers=20 pattern=ball ! video/x-raw,format=I420,width=64,height=48 ! "
        "videoconvert ! korvixsubtract ! videoconvert ! video/x-raw,format=GRAY8 ! "
        "appsink name=sink sync=false");
    ASSERT_TRUE(pipeline);
    const std::vector<Frame> frames = play_to_end(pipeline.get());
    ASSERT_EQ(frames.size(), 20u);
    for (const Frame& f : frames) {
        EXPECT_EQ(f.width, 64);
        EXPECT_EQ(f.height, 48);
        // A fatal assertion is used inside the pixel loop so that a wrong frame is reported once,
        // at its first bad value, and not once for each of its 3072 pixels.
        for (uint8_t v : f.pixels) ASSERT_TRUE(v == 0 || v == 255);
    }
}

// ---- properties ------------------------------------------------------------

struct IntProperty {
    const char* name;
    int default_value;
    int minimum;
    int maximum;
};

// Defaults and most upper bounds are taken from the library's own record and constants, so the
// test follows them when they change. The lower bound of slow-update-interval is 2 because it must
// be above fast-update-interval, whose own minimum is 1.
TEST(Properties, IntegersHaveTheLibraryDefaultsAndRanges) {
    const korvix_params& d = korvix_default_params;
    const IntProperty table[] = {
        {"min-matches", d.min_matches, 0, KORVIX_MAX_MIN_MATCHES},
        {"fast-update-interval", d.fast_update_interval, 1, G_MAXINT},
        {"fast-num-samples", d.fast_num_samples, 1, KORVIX_MAX_NUM_SAMPLES},
        {"slow-update-interval", d.slow_update_interval, 2, G_MAXINT},
        {"slow-num-samples", d.slow_num_samples, 1, KORVIX_MAX_NUM_SAMPLES},
    };
    Element e(gst_element_factory_make("korvixsubtract", nullptr));
    gst_object_ref_sink(e.get());
    for (const IntProperty& p : table) {
        // The specification belongs to the element's class, so it is not released here, and it
        // stays valid only while the class does. Its kind is asserted before the cast to the
        // integer form, as the fields read next exist only there.
        GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e.get()), p.name);
        ASSERT_NE(pspec, nullptr) << p.name;
        ASSERT_TRUE(G_IS_PARAM_SPEC_INT(pspec)) << p.name;
        const GParamSpecInt* s = G_PARAM_SPEC_INT(pspec);
        EXPECT_EQ(s->default_value, p.default_value) << p.name;
        EXPECT_EQ(s->minimum, p.minimum) << p.name;
        EXPECT_EQ(s->maximum, p.maximum) << p.name;
        // This starting value lies below all the minimums in the table, so a property that is
        // never written cannot be mistaken for one that returned its default.
        gint value = -12345;
        g_object_get(e.get(), p.name, &value, nullptr);
        EXPECT_EQ(value, p.default_value) << p.name;
        // The flag tells applications that the property may be set while the pipeline is playing.
        // The stream test that changes a parameter between frames relies on the element honouring
        // it.
        EXPECT_TRUE(pspec->flags & GST_PARAM_MUTABLE_PLAYING) << p.name;
    }
}

struct FloatProperty {
    const char* name;
    float default_value;
    float minimum;
    float maximum;
};

// These floats are compared exactly and without a tolerance, so a default or bound that was
// rounded on its way into the property would show. Unlike the two thresholds, volatility-thresh
// also accepts negative values.
TEST(Properties, FloatsHaveTheLibraryDefaultsAndRanges) {
    const korvix_params& d = korvix_default_params;
    const FloatProperty table[] = {
        {"thresh-min", d.thresh_min, 0.0f, 1.0f},
        {"thresh-range", d.thresh_range, 0.0f, 1.0f},
        {"volatility-thresh", d.volatility_thresh, -32767.0f, 32767.0f},
    };
    Element e(gst_element_factory_make("korvixsubtract", nullptr));
    gst_object_ref_sink(e.get());
    for (const FloatProperty& p : table) {
        GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e.get()), p.name);
        ASSERT_NE(pspec, nullptr) << p.name;
        ASSERT_TRUE(G_IS_PARAM_SPEC_FLOAT(pspec)) << p.name;
        const GParamSpecFloat* s = G_PARAM_SPEC_FLOAT(pspec);
        EXPECT_EQ(s->default_value, p.default_value) << p.name;
        EXPECT_EQ(s->minimum, p.minimum) << p.name;
        EXPECT_EQ(s->maximum, p.maximum) << p.name;
        gfloat value = -1.0f;
        g_object_get(e.get(), p.name, &value, nullptr);
        EXPECT_EQ(value, p.default_value) << p.name;
    }
}

TEST(Properties, SwitchesIndexAndOutput) {
    Element e(gst_element_factory_make("korvixsubtract", nullptr));
    gst_object_ref_sink(e.get());
    // The threaded switch, the index and the output start from values other than the ones expected
    // below (FALSE, 99 and -1 against TRUE, 0 and 0), so a property that the getter leaves
    // unwritten fails its check.
    gboolean similarity = FALSE, neighbor = TRUE, threaded = FALSE;
    guint index = 99;
    gint output = -1;
    g_object_get(e.get(), "similarity-update", &similarity, "neighbor-difference", &neighbor,
                 "threaded", &threaded, "thresh-index", &index, "output", &output, nullptr);
    // Both sides are reduced to true or false first, because the library's switches are plain
    // integers in which any nonzero value means on, while the property is a gboolean.
    EXPECT_EQ(similarity != 0, korvix_default_params.similarity_update != 0);
    EXPECT_EQ(neighbor != 0, korvix_default_params.neighbor_difference != 0);
    EXPECT_TRUE(threaded);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(output, 0);

    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e.get()), "thresh-index");
    EXPECT_EQ(G_PARAM_SPEC_UINT(pspec)->maximum, 255u);
    pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(e.get()), "output");
    ASSERT_TRUE(G_IS_PARAM_SPEC_ENUM(pspec));
    // The enumeration's class belongs to the property specification and is only borrowed. The
    // nicks are the words users write in a pipeline description, so they are part of the element's
    // interface.
    GEnumClass* enums = G_PARAM_SPEC_ENUM(pspec)->enum_class;
    for (const char* nick : {"mask", "overlay", "passthrough"})
        EXPECT_NE(g_enum_get_value_by_nick(enums, nick), nullptr) << nick;
    // This sets the property from text, as a pipeline description would, so the nick is resolved
    // by GStreamer. Reading the number back and comparing it with the nick's own value shows that
    // the word reached the right entry.
    gst_util_set_object_arg(G_OBJECT(e.get()), "output", "overlay");
    g_object_get(e.get(), "output", &output, nullptr);
    EXPECT_EQ(output, g_enum_get_value_by_nick(enums, "overlay")->value);
}

// The quality property: the korvix program's defaults unless set, a text
// form over those defaults (whatever the element had), read back as every
// option; the masks are those of the library's quality handle with
// the same options; a refused text keeps the options and warns with the
// parser's message; thresh-index is the constant index of the options.
TEST(Properties, QualityReachesTheStage) {
    // Options are compared through their formatted text and not field by field, so one comparison
    // covers what the text form holds and a failure prints both sets in readable form.
    auto formatted = [](const korvix_quality_options& o) {
        char text[512];
        korvix_quality_format(&o, text, sizeof text);
        return std::string(text);
    };
    auto property = [](GstElement* e) {
        gchar* value = nullptr;
        // Reading a string property hands back a copy that the caller has to free. The null check
        // matters because a std::string must not be built from a null pointer.
        g_object_get(e, "quality", &value, nullptr);
        std::string text = value ? value : "";
        g_free(value);
        return text;
    };
    // A bare element is needed here because the Subtract helper sets quality to raw, which would
    // hide the element's own default.
    Element fresh(gst_element_factory_make("korvixsubtract", nullptr));
    ASSERT_TRUE(fresh);
    gst_object_ref_sink(fresh.get());
    EXPECT_EQ(property(fresh.get()), formatted(korvix_quality_default_options));
    GParamSpec* spec = g_object_class_find_property(G_OBJECT_GET_CLASS(fresh.get()), "quality");
    ASSERT_NE(spec, nullptr);
    // The declared default is the single word, whereas reading the property gives the options
    // written out in full. The two strings therefore differ although they mean the same record.
    EXPECT_STREQ(G_PARAM_SPEC_STRING(spec)->default_value, "defaults");

    Subtract s(48, 40);  // made with quality=raw
    EXPECT_EQ(property(s.element()), formatted(korvix_quality_raw_options));
    g_object_set(s.element(), "quality", "post=fill5,warmup=3", "threaded", FALSE, nullptr);
    // The expected record is built from the defaults and not from raw, which the element held
    // until now. A property that applied the text on top of its current options would read back
    // differently.
    korvix_quality_options o = korvix_quality_default_options;
    ASSERT_EQ(korvix_quality_parse(&o, "post=fill5,warmup=3", nullptr, 0), 0);
    EXPECT_EQ(property(s.element()), formatted(o));

    // The masks of the handle with the same options, frames stamped 1, 2, ...
    const std::vector<Frame> frames = moving_square(48, 40, 40, 10, 2);
    // The handle keeps state from frame to frame, so it is created once outside the loop and takes
    // the frames in the element's order. It runs unthreaded, with the size and options of the
    // element.
    std::unique_ptr<korvix_quality, void (*)(korvix_quality*)> q(korvix_quality_create(48, 40, 0, nullptr, &o),
                                                                  korvix_quality_delete);
    size_t foreground = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        Frame expected{48, 40, std::vector<uint8_t>(48 * 40)};
        // A refused call leaves the caller's mask as it was, here all zero, and that could pass
        // for a real blank mask. So the result is asserted before the buffer is used as the
        // expected value.
        ASSERT_EQ(korvix_quality_process_pixels(q.get(), frames[i].pixels.data(), 48, nullptr, 0, 0,
                                                expected.pixels.data(), 48),
                  0);
        const Frame got = s.run(frames[i]);
        EXPECT_EQ(got, expected) << "frame " << i;
        foreground += count_set(got);
    }
    EXPECT_GT(foreground, 0u);

    // A refused text: the options stay, a warning names the key.
    g_object_set(s.element(), "quality", "post=median4", nullptr);
    // Reading the property again proves that the refused text had no partial effect: post stays at
    // fill5 and warmup at 3.
    EXPECT_EQ(property(s.element()), formatted(o));
    const std::vector<Message> warned = s.messages(GST_MESSAGE_WARNING);
    ASSERT_EQ(warned.size(), 1u);
    // The error and the debug text are both allocated by the parse call and freed below. The
    // parser's own message is looked for in the debug text, since that is where the element puts
    // the detail.
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_warning(warned[0].get(), &error, &debug);
    EXPECT_NE(std::string(debug ? debug : "").find("post"), std::string::npos) << (debug ? debug : "");
    g_clear_error(&error);
    g_free(debug);

    // thresh-index N is index=constant:N.
    g_object_set(s.element(), "thresh-index", 77u, nullptr);
    // Only the two index fields change in the expected record. The post and warmup settings made
    // earlier must therefore survive, which shows that thresh-index edits the options in place and
    // does not start again from a preset.
    o.index = KORVIX_INDEX_CONSTANT;
    o.index_constant = 77;
    EXPECT_EQ(property(s.element()), formatted(o));
}

// Every property reaches the subtractor: the element's masks equal the
// library's with the same parameters.
struct ParamCase {
    const char* name;
    korvix_params params;
    bool threaded;
    int thresh_index;
};

// Returns a copy of the library's defaults after one edit, so a case below names only the fields
// it is about. The parameter is a plain function pointer, so the lambdas passed in cannot capture
// anything.
korvix_params with(void (*change)(korvix_params&)) {
    korvix_params p = korvix_default_params;
    change(p);
    return p;
}

void PrintTo(const ParamCase& c, std::ostream* os) { *os << c.name; }

class PropertiesReach : public ::testing::TestWithParam<ParamCase> {};

TEST_P(PropertiesReach, TheSubtractor) {
    const ParamCase c = GetParam();
    const korvix_params& p = c.params;
    Subtract s(48, 40);
    // The arguments are variadic, so nothing converts them to the property's type: the index is
    // cast to guint, the switches to gboolean, and floats arrive as doubles, which GObject
    // expects. Setting the whole group before the first frame means the subtractor starts with the
    // complete set.
    g_object_set(s.element(), "min-matches", p.min_matches, "thresh-min", p.thresh_min,
                 "thresh-range", p.thresh_range, "volatility-thresh", p.volatility_thresh,
                 "fast-update-interval", p.fast_update_interval, "fast-num-samples",
                 p.fast_num_samples, "slow-update-interval", p.slow_update_interval,
                 "slow-num-samples", p.slow_num_samples, "similarity-update",
                 p.similarity_update ? TRUE : FALSE, "neighbor-difference",
                 p.neighbor_difference ? TRUE : FALSE, "threaded", c.threaded ? TRUE : FALSE,
                 "thresh-index", static_cast<guint>(c.thresh_index), nullptr);
    const std::vector<Frame> frames = moving_square(48, 40, 40, 10, 2);
    Reference ref;
    ref.params = p;
    ref.threaded = c.threaded;
    ref.thresh_index = c.thresh_index;
    const std::vector<Frame> expected = ref.masks(frames);
    const std::vector<Frame> got = s.run_all(frames);
    ASSERT_EQ(got.size(), expected.size());
    size_t foreground = 0;
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i], expected[i]) << "frame " << i;
        foreground += count_set(got[i]);
    }
    // With min_matches at 0, the never_foreground case, blank masks are the right answer. The
    // other cases must show some foreground, because otherwise a property without effect could go
    // unnoticed between two blank sequences.
    if (p.min_matches > 0) {
        EXPECT_GT(foreground, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PropertiesReach,
    ::testing::Values(
        ParamCase{"defaults", korvix_default_params, true, 0},
        ParamCase{"unthreaded", korvix_default_params, false, 0},
        ParamCase{"count_form", with([](korvix_params& p) { p.min_matches = 3; }), true, 0},
        ParamCase{"never_foreground", with([](korvix_params& p) { p.min_matches = 0; }), false, 0},
        ParamCase{"thresholds", with([](korvix_params& p) {
                      p.thresh_min = 0.2f;
                      p.thresh_range = 0.3f;
                      p.volatility_thresh = 0.0f;
                  }), false, 200},
        ParamCase{"schedule", with([](korvix_params& p) {
                      // The intervals have to keep slow above fast, here 5 over 2. Raising the
                      // fast one to 2 alone would equal the slow default of 2, and the element
                      // would refuse the set, as the next group of tests shows.
                      p.fast_update_interval = 2;
                      p.fast_num_samples = 3;
                      p.slow_update_interval = 5;
                      p.slow_num_samples = 4;
                  }), true, 0},
        ParamCase{"fifo_neighbourhood", with([](korvix_params& p) {
                      p.similarity_update = 0;
                      p.neighbor_difference = 1;
                  }), false, 40}),
    [](const ::testing::TestParamInfo<ParamCase>& info) { return std::string(info.param.name); });

// Refused values give an element error, and the element recovers once the
// properties are fixed.
struct RefusedCase {
    const char* name;
    const char* property;
    int value;
    const char* expected;  // part of the error's message
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.property << "=" << c.value; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, GiveAnElementError) {
    const RefusedCase c = GetParam();
    Subtract s(32, 24);
    // The value is within the property's own range, so setting it succeeds. The refusal comes only
    // when a frame is pushed, since the limits tested here depend on other parameters and are
    // judged on the set as a whole.
    g_object_set(s.element(), "threaded", FALSE, c.property, c.value, nullptr);
    const Frame frame = moving_square(32, 24, 1)[0];
    {
        kxtest::StderrCapture capture;
        EXPECT_EQ(s.push(frame), GST_FLOW_ERROR);
        EXPECT_EQ(capture.text(), "") << "the error reaches the user once, as the element's";
    }
    std::vector<Message> errors = s.messages(GST_MESSAGE_ERROR);
    ASSERT_EQ(errors.size(), 1u);
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(errors[0].get(), &error, &debug);
    // The error's domain and code are checked apart from its wording, since an application reacts
    // to those. A bad setting must be told apart from, say, a stream or resource error.
    EXPECT_TRUE(g_error_matches(error, GST_LIBRARY_ERROR, GST_LIBRARY_ERROR_SETTINGS));
    // Named as the property, with its value and what it must be.
    const std::string message = error->message;
    EXPECT_NE(message.find(c.expected), std::string::npos) << message;
    EXPECT_NE(std::string(debug).find("32x24"), std::string::npos) << debug;
    g_error_free(error);
    g_free(debug);

    // Back to the default: the next frame starts a subtractor.
    GParamSpec* pspec = g_object_class_find_property(G_OBJECT_GET_CLASS(s.element()), c.property);
    // The default is read from the property specification, so the table of cases need not repeat
    // it. The cast to the integer form holds because the properties in the table are all integers.
    g_object_set(s.element(), c.property, G_PARAM_SPEC_INT(pspec)->default_value, nullptr);
    // The recovered element must give the library's mask for a first frame, which shows that the
    // refused attempt left nothing behind and that the earlier flow error does not stick.
    EXPECT_EQ(s.run(frame), Reference{}.masks({frame})[0]);
    EXPECT_TRUE(s.messages(GST_MESSAGE_ERROR).empty());
}

// Each limit is met from just outside or beyond: 15 is one over the 14 allowed, a fast interval of
// 2 equals the slow default, and 9 exceeds it. The middle case shows that equal intervals are
// refused too, not only reversed ones.
INSTANTIATE_TEST_SUITE_P(Cases, Refused,
                         ::testing::Values(RefusedCase{"too_many_matches", "min-matches", 15,
                                                         "min-matches is 15; it must lie in 0..14"},
                                           RefusedCase{"equal_intervals", "fast-update-interval", 2,
                                                       "slow-update-interval is 2; it must be above "
                                                       "fast-update-interval (2)"},
                                           RefusedCase{"fast_after_slow", "fast-update-interval", 9,
                                                       "must be above fast-update-interval (9)"}),
                         [](const ::testing::TestParamInfo<RefusedCase>& info) {
                             return std::string(info.param.name);
                         });

// ---- masks -----------------------------------------------------------------

// On a learnt background the moving square is the foreground, and little else.
TEST(Masks, TheMovingSquareIsTheForeground) {
    const int w = 96, h = 72, side = 16;
    Subtract s(w, h);
    const std::vector<Frame> frames = moving_square(w, h, 60, side, 3);
    const std::vector<Frame> masks = s.run_all(frames);
    ASSERT_EQ(masks.size(), frames.size());
    // The first 14 frames only fill the background's samples, so their masks have to be empty
    // whatever moves in them. Frames 14 to 29 are left unjudged here, while the model settles.
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(count_set(masks[i]), 0u) << "filling frame " << i;
    for (size_t i = 30; i < masks.size(); ++i) {
        // This repeats the path on which moving_square draws the square and has to change together
        // with it. For frame 30, x0 is 90 % 80 = 10 and y0 is 45 % 56 = 45; the remainder keeps
        // the square wholly inside the 96x72 frame.
        const int x0 = (static_cast<int>(i) * 3) % (w - side);
        const int y0 = (static_cast<int>(i) * 3 / 2) % (h - side);
        size_t inside = 0, outside = 0;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const bool in = x >= x0 && x < x0 + side && y >= y0 && y < y0 + side;
                if (masks[i].at(x, y)) ++(in ? inside : outside);
                EXPECT_TRUE(masks[i].at(x, y) == 0 || masks[i].at(x, y) == 255);
            }
        // The square has 256 pixels, so more than 128 of them must be set, while fewer than 64 may
        // be set outside it. The margins allow for the square overlapping its earlier positions
        // and for noise.
        EXPECT_GT(inside, static_cast<size_t>(side * side) / 2) << "frame " << i;
        EXPECT_LT(outside, static_cast<size_t>(side * side) / 4) << "frame " << i;
    }
}

// ---- output forms ------------------------------------------------------------

class Overlay : public ::testing::TestWithParam<SizeCase> {};

TEST_P(Overlay, BrightensTheForegroundAndOutlinesIt) {
    const int w = GetParam().width, h = GetParam().height;
    // A learnt background, then every other frame a bright corner triangle.
    std::vector<Frame> frames;
    // The scene is drawn without a moving square, and the triangle is added on odd frames from 21
    // to 39, after the background has filled. The condition on x + y scales with the size: it
    // lights the only pixel of a 1x1 frame and three of the four in a 2x2 one.
    for (int i = 0; i < 40; ++i) {
        Frame f = scene_frame(w, h, i, 0, 0);
        if (i >= 20 && i % 2 == 1)
            for (int y = 0; y < h; ++y)
                for (int x = 0; x < w; ++x)
                    if (2 * (x + y) < w + h) f.at(x, y) = 230;
        frames.push_back(std::move(f));
    }
    // Two elements see the same frames, one giving the mask and the other the overlay. As both
    // learn alike, the first one's mask predicts what the second must have drawn.
    Subtract mask(w, h), overlay(w, h);
    gst_util_set_object_arg(G_OBJECT(overlay.element()), "output", "overlay");
    size_t edges = 0, interior = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        const Frame m = mask.run(frames[i]);
        const Frame o = overlay.run(frames[i]);
        const Frame& f = frames[i];
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                if (!m.at(x, y)) {
                    ASSERT_EQ(o.at(x, y), f.at(x, y)) << x << "," << y << " frame " << i;
                    continue;
                }
                // A foreground pixel is an edge when one of its four direct neighbours is
                // background. Neighbours beyond the frame do not count, so foreground that touches
                // the border is not outlined there, and the pixel of a 1x1 frame is always
                // interior.
                const bool edge = (y > 0 && !m.at(x, y - 1)) || (y + 1 < h && !m.at(x, y + 1)) ||
                                  (x > 0 && !m.at(x - 1, y)) || (x + 1 < w && !m.at(x + 1, y));
                // Edges are black and the interior is moved halfway to white: the triangle's 230
                // becomes (230 + 256) / 2 = 243. The largest input, 255, gives 511 / 2 = 255 in
                // integer arithmetic, so the result always fits a byte.
                const int want = edge ? 0 : (f.at(x, y) + 256) / 2;
                ASSERT_EQ(o.at(x, y), want) << x << "," << y << " frame " << i;
                ++(edge ? edges : interior);
            }
    }
    EXPECT_GT(edges + interior, 0u);
    // Only frames larger than two pixels in both directions must show an outline as well as an
    // interior. In the thin ones either kind may be absent, so just their sum is required to be
    // above zero.
    if (w > 2 && h > 2) {
        EXPECT_GT(edges, 0u);
        EXPECT_GT(interior, 0u);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, Overlay,
                         ::testing::Values(SizeCase{1, 1, 0}, SizeCase{1, 9, 0}, SizeCase{9, 1, 0},
                                           SizeCase{2, 2, 0}, SizeCase{64, 48, 0},
                                           SizeCase{67, 45, 0}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                             return std::to_string(info.param.width) + "x" +
                                    std::to_string(info.param.height);
                         });

TEST(Output, PassthroughKeepsTheFrameAndAttachesTheMask) {
    const int w = 40, h = 30;
    const std::vector<Frame> frames = moving_square(w, h, 30, 10, 2);
    const std::vector<Frame> expected = Reference{}.masks(frames);
    Subtract s(w, h);
    gst_util_set_object_arg(G_OBJECT(s.element()), "output", "passthrough");
    size_t foreground = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        // The stride of 48 for a width of 40 puts eight bytes of padding on each row, so the frame
        // and its mask are compared on visible pixels while the layouts may differ.
        ASSERT_EQ(s.push(frames[i], 48), GST_FLOW_OK);
        Buffer out = s.pull();
        ASSERT_TRUE(out);
        EXPECT_EQ(read_buffer(out.get(), w, h), frames[i]) << "frame " << i;
        const GstKorvixMaskMeta* meta = gst_buffer_get_korvix_mask_meta(out.get());
        ASSERT_NE(meta, nullptr) << "frame " << i;
        EXPECT_EQ(meta->width, static_cast<guint>(w));
        EXPECT_EQ(meta->height, static_cast<guint>(h));
        // The mask's stride may be larger than its width but never smaller. Whoever reads the mask
        // therefore has to step by the stride and must not assume tightly packed rows.
        EXPECT_GE(meta->stride, meta->width);
        EXPECT_EQ(meta->frame, i);
        const Frame mask = read_mask_meta(meta);
        EXPECT_EQ(mask, expected[i]) << "frame " << i;
        EXPECT_DOUBLE_EQ(meta->foreground_share, static_cast<double>(count_set(mask)) / (w * h));
        foreground += count_set(mask);

        // A copy of the buffer (as tee or a writable map makes) keeps the mask.
        Buffer copy(gst_buffer_copy(out.get()));
        const GstKorvixMaskMeta* copied = gst_buffer_get_korvix_mask_meta(copy.get());
        ASSERT_NE(copied, nullptr);
        EXPECT_EQ(read_mask_meta(copied), mask);
    }
    EXPECT_GT(foreground, 0u);
}

// A mask already on the buffer (from an element upstream) is replaced, so
// that downstream reads this element's mask.
TEST(Output, PassthroughReplacesAMaskFromUpstream) {
    const int w = 40, h = 30;
    const std::vector<Frame> frames = moving_square(w, h, 24, 10, 2);
    const std::vector<Frame> expected = Reference{}.masks(frames);
    Subtract s(w, h);
    gst_util_set_object_arg(G_OBJECT(s.element()), "output", "passthrough");
    for (size_t i = 0; i < frames.size(); ++i) {
        GstBuffer* b = make_buffer(frames[i], 0, static_cast<int64_t>(i));
        // The planted mask cannot be confused with a real one: 0x77 is neither 0 nor 255, and
        // frame number 999 lies far beyond the 24 frames of this test.
        Buffer stale(gst_buffer_new_allocate(nullptr, static_cast<gsize>(w) * h, nullptr));
        gst_buffer_memset(stale.get(), 0, 0x77, static_cast<gsize>(w) * h);
        ASSERT_NE(gst_buffer_add_korvix_mask_meta(b, stale.get(), w, h, w, 999, 0.5), nullptr);
        ASSERT_EQ(s.push_buffer(b), GST_FLOW_OK);
        Buffer out = s.pull();
        ASSERT_TRUE(out);
        gpointer state = nullptr;
        int metas = 0;
        // The metas are walked and counted because fetching a single one would not reveal a
        // second. If the element added its mask without removing the old one, the count would be
        // 2. The state has to start as null for each buffer.
        while (GstMeta* m = gst_buffer_iterate_meta_filtered(out.get(), &state,
                                                             GST_KORVIX_MASK_META_API_TYPE)) {
            ++metas;
            const GstKorvixMaskMeta* meta = reinterpret_cast<const GstKorvixMaskMeta*>(m);
            EXPECT_EQ(meta->frame, i);
            EXPECT_EQ(read_mask_meta(meta), expected[i]) << "frame " << i;
        }
        EXPECT_EQ(metas, 1) << "frame " << i;
    }
}

// The output property may change while playing.
TEST(Output, ChangesTakeEffectOnTheNextFrame) {
    const int w = 32, h = 24;
    const std::vector<Frame> frames = moving_square(w, h, 20, 8, 2);
    // One uninterrupted reference serves for all the frames, although the output alternates
    // between them. It matches only if switching the output leaves the subtractor and its
    // background alone.
    const std::vector<Frame> expected = Reference{}.masks(frames);
    Subtract s(w, h);
    for (size_t i = 0; i < frames.size(); ++i) {
        const bool pass = i % 2 == 1;
        gst_util_set_object_arg(G_OBJECT(s.element()), "output", pass ? "passthrough" : "mask");
        ASSERT_EQ(s.push(frames[i]), GST_FLOW_OK);
        Buffer out = s.pull();
        ASSERT_TRUE(out);
        const GstKorvixMaskMeta* meta = gst_buffer_get_korvix_mask_meta(out.get());
        if (pass) {
            EXPECT_EQ(read_buffer(out.get(), w, h), frames[i]);
            ASSERT_NE(meta, nullptr);
            EXPECT_EQ(read_mask_meta(meta), expected[i]);
        } else {
            EXPECT_EQ(read_buffer(out.get(), w, h), expected[i]);
            // In mask mode the mask is the buffer's content and no meta is attached, so a meta
            // here would be left over from the passthrough setting of the frame before.
            EXPECT_EQ(meta, nullptr);
        }
    }
}

// ---- messages ----------------------------------------------------------------

TEST(Messages, OnePerFrameWithTheForegroundShare) {
    const int w = 50, h = 40;
    const std::vector<Frame> frames = moving_square(w, h, 30, 12, 2);
    Subtract s(w, h);
    const std::vector<Frame> masks = s.run_all(frames);
    std::vector<Structure> messages = s.korvix_messages();
    ASSERT_EQ(messages.size(), frames.size());
    bool moving = false;
    for (size_t i = 0; i < messages.size(); ++i) {
        const GstStructure* m = messages[i].get();
        gdouble share = -1;
        guint64 frame = 99999, timestamp = 0;
        ASSERT_TRUE(gst_structure_get_double(m, "foreground-share", &share));
        ASSERT_TRUE(gst_structure_get_uint64(m, "frame", &frame));
        ASSERT_TRUE(gst_structure_get_uint64(m, "timestamp", &timestamp));
        EXPECT_EQ(frame, i);
        // The frames are stamped at 25 per second, 40 ms apart, so frame 3 must report 120000000
        // ns. The message carries the frame's own time and not the moment it was posted.
        EXPECT_EQ(timestamp, i * GST_SECOND / 25);
        EXPECT_DOUBLE_EQ(share, static_cast<double>(count_set(masks[i])) / (w * h)) << i;
        // One per cent of the 2000 pixels is 20, while the moving square covers 144. So at least
        // one frame must report a share that clearly comes from the square.
        moving = moving || share > 0.01;
    }
    EXPECT_TRUE(moving);
}

// ---- renegotiation, flushing, end of stream -------------------------------

// A new size starts a new subtractor: it fills again and then gives the
// library's masks of the new frames.
TEST(Stream, ASizeChangeStartsANewSubtractor) {
    const std::vector<Frame> first = moving_square(40, 30, 25, 8, 2);
    const std::vector<Frame> second = moving_square(56, 36, 25, 10, 3);
    Subtract s(40, 30);
    EXPECT_EQ(s.run_all(first), Reference{}.masks(first));
    s.set_caps(56, 36);
    // A new reference is used for each size, so the expected masks begin with the blank filling
    // frames. Background kept from the previous size would break the comparison.
    EXPECT_EQ(s.run_all(second), Reference{}.masks(second));
    // Back to the first size: again from scratch.
    s.set_caps(40, 30);
    EXPECT_EQ(s.run_all(first), Reference{}.masks(first));
}

// Caps that change but keep the size (here the frame rate) keep what was learnt.
TEST(Stream, CapsOfTheSameSizeKeepTheSubtractor) {
    const std::vector<Frame> frames = moving_square(40, 30, 30, 8, 2);
    const std::vector<Frame> expected = Reference{}.masks(frames);
    Subtract s(40, 30);
    for (size_t i = 0; i < frames.size(); ++i) {
        // The change falls on frame 20, after the background has filled. A restart there would
        // blank the masks of the frames that follow, so equality with the unbroken reference shows
        // that the model survived.
        if (i == 20)
            gst_harness_set_src_caps_str(s.harness(),
                                         "video/x-raw,format=GRAY8,width=40,height=30,framerate=50/1");
        EXPECT_EQ(s.run(frames[i]), expected[i]) << "frame " << i;
    }
}

// A flushing seek forgets the background: afterwards the element behaves as
// a new one on the frames that follow.
TEST(Stream, AFlushResetsTheSubtractor) {
    const std::vector<Frame> before = moving_square(40, 30, 30, 8, 2);
    std::vector<Frame> after;
    // These frames are shifted and start at another point of the scene than the ones before the
    // flush, so a background left over from the first sequence would show up as foreground.
    for (int i = 0; i < 30; ++i) after.push_back(scene_frame(40, 30, i + 7, 6, 3, 5));
    Subtract s(40, 30);
    EXPECT_EQ(s.run_all(before), Reference{}.masks(before));
    // The events have to come in this order. Flush-start makes the pads refuse data, flush-stop
    // opens them again, and the flush also discards the current segment, so a new one must follow
    // before buffers can be pushed.
    ASSERT_TRUE(gst_harness_push_event(s.harness(), gst_event_new_flush_start()));
    ASSERT_TRUE(gst_harness_push_event(s.harness(), gst_event_new_flush_stop(TRUE)));
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    ASSERT_TRUE(gst_harness_push_event(s.harness(), gst_event_new_segment(&segment)));
    const std::vector<Frame> got = s.run_all(after);
    EXPECT_EQ(got, Reference{}.masks(after));
    for (size_t i = 0; i < 14; ++i) EXPECT_EQ(count_set(got[i]), 0u) << "refilling frame " << i;
}

// A flushing seek back to the start of a pipeline replays the masks of the
// first pass: the subtractor learns the scene again from the start.
TEST(Stream, AFlushingSeekInAPipelineResetsTheSubtractor) {
    // With animation-mode=frames the ball's position depends on the frame number and not on the
    // clock, so both passes show identical pictures. With max-buffers=1 the sink holds back the
    // elements before it, so the stream does not run far ahead of the test.
    Element pipeline = parse_pipeline(
        "videotestsrc pattern=ball animation-mode=frames ! "
        "video/x-raw,format=GRAY8,width=64,height=48,framerate=25/1 ! "
        "korvixsubtract threaded=false quality=raw ! appsink name=sink sync=false max-buffers=1");
    ASSERT_TRUE(pipeline);
    Element sink(gst_bin_get_by_name(GST_BIN(pipeline.get()), "sink"));
    ASSERT_NE(gst_element_set_state(pipeline.get(), GST_STATE_PLAYING), GST_STATE_CHANGE_FAILURE);
    // Collects up to the requested number of frames. A wait that reaches 20 seconds, or an ended
    // stream, gives no sample and a shorter result, so a stalled pipeline fails the size check and
    // does not hang the test. Pixels are copied out before the sample that owns them is released.
    auto pull = [&](size_t count) {
        std::vector<Frame> out;
        while (out.size() < count) {
            GstSample* sample = gst_app_sink_try_pull_sample(GST_APP_SINK(sink.get()), 20 * GST_SECOND);
            if (!sample) break;
            out.push_back(read_buffer(gst_sample_get_buffer(sample), 64, 48));
            gst_sample_unref(sample);
        }
        return out;
    };
    const std::vector<Frame> first = pull(40);
    ASSERT_EQ(first.size(), 40u);
    // The change to PLAYING may complete asynchronously. Waiting for it here makes sure the
    // pipeline is ready to handle the seek that follows.
    ASSERT_EQ(gst_element_get_state(pipeline.get(), nullptr, nullptr, 20 * GST_SECOND),
              GST_STATE_CHANGE_SUCCESS);
    // The flush also drops whatever the first pass had left queued, so the next frame pulled is
    // the first after the seek and the two passes line up index by index.
    ASSERT_TRUE(gst_element_seek_simple(pipeline.get(), GST_FORMAT_TIME,
                                        static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH), 0));
    const std::vector<Frame> again = pull(40);
    // The pipeline must be in the NULL state before its last reference goes away. It is stopped
    // ahead of the size assertion, which leaves the test at once if it fails.
    gst_element_set_state(pipeline.get(), GST_STATE_NULL);
    ASSERT_EQ(again.size(), 40u);
    size_t foreground = 0;
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(again[i], first[i]) << "frame " << i;
        foreground += count_set(first[i]);
    }
    EXPECT_GT(foreground, 0u);
}

// In a pipeline the end of the stream reaches the bus; played again, the
// element begins from scratch.
TEST(Stream, EndOfStreamPassesAndTheElementRestarts) {
    const std::vector<Frame> frames = moving_square(32, 24, 20, 8, 2);
    const std::vector<Frame> expected = Reference{}.masks(frames);
    Element pipeline = parse_pipeline("appsrc name=src format=time caps=" + gray_caps(32, 24) +
                                      " ! korvixsubtract quality=raw ! appsink name=sink sync=false");
    ASSERT_TRUE(pipeline);
    // Both rounds run on the same pipeline with the same expected masks, including the blank ones
    // at the start. The second round can match only if stopping made the element drop the
    // background of the first.
    for (int round = 0; round < 2; ++round) {
        const std::vector<Frame> got =
            play_to_end(pipeline.get(), [&] { push_frames(pipeline.get(), frames); });
        EXPECT_EQ(got, expected) << "round " << round;
    }
}

TEST(Stream, EndOfStreamWithoutFrames) {
    Subtract s(32, 24);
    ASSERT_TRUE(gst_harness_push_event(s.harness(), gst_event_new_eos()));
    bool eos = false;
    // Other events, such as the stream's start and its caps, can arrive ahead of the end of
    // stream. So the queue is drained to its end, and each event taken is owned here and released.
    while (GstEvent* e = gst_harness_try_pull_event(s.harness())) {
        eos = eos || GST_EVENT_TYPE(e) == GST_EVENT_EOS;
        gst_event_unref(e);
    }
    EXPECT_TRUE(eos);
    EXPECT_TRUE(s.korvix_messages().empty());
}

// A property of the subtractor changed while playing starts a new one.
TEST(Stream, AParameterChangeStartsANewSubtractor) {
    const std::vector<Frame> frames = moving_square(40, 30, 40, 8, 2);
    Subtract s(40, 30);
    // The split at 20 puts the change after the background has filled. A subtractor that carried
    // on would not give the blank filling masks with which the reference for the second part
    // begins.
    const std::vector<Frame> head(frames.begin(), frames.begin() + 20);
    const std::vector<Frame> tail(frames.begin() + 20, frames.end());
    EXPECT_EQ(s.run_all(head), Reference{}.masks(head));
    // The float travels as a double through the variadic call and is turned back into a float
    // without loss, so the element and the reference compute with exactly the same threshold.
    g_object_set(s.element(), "thresh-min", 0.1f, nullptr);
    Reference changed;
    changed.params.thresh_min = 0.1f;
    EXPECT_EQ(s.run_all(tail), changed.masks(tail));
}

// ---- camera motion -------------------------------------------------------------

// A homography meta on a frame makes the element carry the background along
// before classifying it, as korvix_move does.
TEST(CameraMotion, TheHomographyMetaMovesTheBackground) {
    const int w = 64, h = 48;
    std::vector<Frame> frames;
    std::vector<std::optional<std::array<float, 9>>> moves;
    int pan = 0;
    for (int i = 0; i < 40; ++i) {
        // The camera moves on frames 21, 24 and so on to 39, seven steps of two pixels and 14 in
        // all. The texture is drawn at the total, but each homography holds only the step since
        // the previous frame, 2 in its x translation.
        const int step = (i >= 20 && i % 3 == 0) ? 2 : 0;  // the camera pans from frame 20 on
        pan += step;
        frames.push_back(scene_frame(w, h, i, 0, 0, pan));
        if (step)
            moves.push_back(std::array<float, 9>{1, 0, static_cast<float>(step), 0, 1, 0, 0, 0, 1});
        else
            moves.push_back(std::nullopt);
    }
    const std::vector<Frame> expected = Reference{}.masks(frames, moves);
    const std::vector<Frame> unmoved = Reference{}.masks(frames);

    Subtract s(w, h);
    // The final check compares totals over the whole run. If the masks with moves had 100 set
    // pixels, those computed without moves would need more than 400, so the moves must remove over
    // three quarters of the false foreground.
    size_t with_meta = 0, without_meta = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        GstBuffer* b = make_buffer(frames[i], 0, static_cast<int64_t>(i));
        // Frames without a step carry no meta at all, not an identity matrix, so the test also
        // covers the element's ordinary path between moves.
        if (moves[i]) {
            ASSERT_NE(gst_buffer_add_korvix_homography_meta(b, moves[i]->data()), nullptr);
        }
        ASSERT_EQ(s.push_buffer(b), GST_FLOW_OK);
        Buffer out = s.pull();
        ASSERT_TRUE(out);
        const Frame mask = read_buffer(out.get(), w, h);
        EXPECT_EQ(mask, expected[i]) << "frame " << i;
        with_meta += count_set(mask);
        without_meta += count_set(unmoved[i]);
    }
    // Without the moves the panned texture would show as foreground.
    EXPECT_LT(with_meta * 4, without_meta);
}

// A move the library cannot follow is a warning; the frame is still
// classified and the stream goes on.
struct BadMove {
    const char* name;
    std::array<float, 9> m;
    int fault;  // zv_fault_fail_nth(1, fault) before the frame, or 0
};

void PrintTo(const BadMove& c, std::ostream* os) { *os << c.name; }

class BadMoves : public ::testing::TestWithParam<BadMove> {};

TEST_P(BadMoves, AreAWarning) {
    const BadMove c = GetParam();
    const std::vector<Frame> frames = moving_square(32, 24, 24, 6, 2);
    Subtract s(32, 24);
    g_object_set(s.element(), "threaded", FALSE, nullptr);
    for (size_t i = 0; i < 20; ++i) s.run(frames[i]);
    // Discards the messages of the 20 frames that filled the background, so the count further down
    // holds only what frame 20 produces.
    s.korvix_messages();
    GstBuffer* b = make_buffer(frames[20], 0, 20);
    ASSERT_NE(gst_buffer_add_korvix_homography_meta(b, c.m.data()), nullptr);
    {
        Silence quiet;
        // The fault is armed only after the background is learnt, so the first matching step it
        // meets belongs to this frame. It is disarmed before the flow result is asserted, since a
        // failed assertion leaves the function and would carry the fault into later tests.
        if (c.fault) zv_fault_fail_nth(1, c.fault);
        const GstFlowReturn flow = s.push_buffer(b);
        zv_fault_fail_nth(0, ZV_FAULT_ALL);
        ASSERT_EQ(flow, GST_FLOW_OK);
    }
    ASSERT_TRUE(s.pull());
    std::vector<Message> warned = s.messages(GST_MESSAGE_WARNING);
    ASSERT_EQ(warned.size(), 1u);
    GError* error = nullptr;
    gst_message_parse_warning(warned[0].get(), &error, nullptr);
    EXPECT_NE(std::string(error->message).find("camera move of frame 20"), std::string::npos)
        << error->message;
    g_error_free(error);
    // The usual message is still posted for the frame whose move failed, which shows that a mask
    // was computed for it. The three frames after it, 21 to 23, must then bring one message each
    // and no further warning.
    EXPECT_EQ(s.korvix_messages().size(), 1u);
    for (size_t i = 21; i < frames.size(); ++i) s.run(frames[i]);
    EXPECT_EQ(s.korvix_messages().size(), frames.size() - 21);
    EXPECT_TRUE(s.messages(GST_MESSAGE_WARNING).empty());
}

// The first two matrices are refused for what they hold: one has no inverse and the other has a
// NaN as its x translation. The third is a valid shift by two pixels, so its failure comes only
// from the injected fault in the warp.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadMoves,
    ::testing::Values(BadMove{"singular", {0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
                      BadMove{"not_finite", {1, 0, NAN, 0, 1, 0, 0, 0, 1}, 0},
                      BadMove{"warp_fails", {1, 0, 2, 0, 1, 0, 0, 0, 1}, ZV_FAULT_WARP}),
    [](const ::testing::TestParamInfo<BadMove>& info) { return std::string(info.param.name); });

TEST(CameraMotion, TheHomographyMetaSurvivesCopies) {
    // The meta stands apart from the buffer's content, so 16 bytes without a picture are enough.
    // The partial copy further down takes bytes 4 to 11 of them.
    Buffer b(gst_buffer_new_allocate(nullptr, 16, nullptr));
    const gfloat m[9] = {1, 0, 3, 0, 1, -2, 0, 0, 1};
    ASSERT_NE(gst_buffer_add_korvix_homography_meta(b.get(), m), nullptr);
    Buffer copy(gst_buffer_copy(b.get()));
    const GstKorvixHomographyMeta* meta = gst_buffer_get_korvix_homography_meta(copy.get());
    ASSERT_NE(meta, nullptr);
    EXPECT_EQ(std::memcmp(meta->m, m, sizeof m), 0);
    // A part of the buffer is no longer the frame the move belongs to.
    Buffer part(gst_buffer_copy_region(b.get(), GST_BUFFER_COPY_ALL, 4, 8));
    EXPECT_EQ(gst_buffer_get_korvix_homography_meta(part.get()), nullptr);
}

// ---- failing frames ------------------------------------------------------------

// Whichever image step of a frame fails, the element warns (or, for a step
// of learning, which reports nothing back, carries on), passes the frame on
// and handles the next frame normally.
TEST(Failures, AFrameWhoseMaskFailsIsAWarningAndTheStreamGoesOn) {
    const int w = 32, h = 24;
    const std::vector<Frame> frames = moving_square(w, h, 40, 8, 2);
    int warnings = 0;
    // Each turn uses a new element and makes the n-th image step of frame 20 fail. When n is
    // larger than the number of steps the frame takes, the fault does not trigger and the loop
    // ends, so 12 is only an upper limit.
    for (int n = 1; n <= 12; ++n) {
        Subtract s(w, h);
        g_object_set(s.element(), "threaded", FALSE, nullptr);
        // All 20 frames are pushed first and their outputs pulled afterwards, which works because
        // the harness queues them. Both the outputs and the messages must be gone before the
        // fault, so that what is read later belongs to frame 20.
        for (size_t i = 0; i < 20; ++i) ASSERT_EQ(s.push(frames[i]), GST_FLOW_OK);
        for (size_t i = 0; i < 20; ++i) s.pull();
        s.korvix_messages();
        {
            kxtest::StderrCapture capture;
            zv_fault_fail_nth(n, ZV_FAULT_ALL);
            const GstFlowReturn flow = s.push(frames[20]);
            // Whether the fault was hit is read before the disarming call, which sets the fault
            // state anew. Disarming comes before the assertions so that a failing one cannot leave
            // the fault active.
            const bool triggered = zv_fault_triggered() != 0;
            zv_fault_fail_nth(0, ZV_FAULT_ALL);
            ASSERT_EQ(flow, GST_FLOW_OK) << "step " << n;
            EXPECT_EQ(capture.text(), "") << "the library's reports go to the element's messages";
            if (!triggered) break;
        }
        Buffer out = s.pull();
        ASSERT_TRUE(out) << "step " << n;
        std::vector<Message> warned = s.messages(GST_MESSAGE_WARNING);
        std::vector<Structure> frame_messages = s.korvix_messages();
        ASSERT_FALSE(warned.empty()) << "step " << n << ": a failure the user does not hear of";
        GError* error = nullptr;
        gchar* debug = nullptr;
        gst_message_parse_warning(warned[0].get(), &error, &debug);
        const std::string message = error->message, details = debug ? debug : "";
        g_error_free(error);
        g_free(debug);
        // The per-frame message tells the two outcomes apart, as it is posted only when a mask was
        // computed. Without it the output must be a blank mask; with it, the failure was in a step
        // the frame could do without.
        if (frame_messages.empty()) {
            // The mask failed: one warning naming the frame and the library's reports.
            ++warnings;
            EXPECT_EQ(warned.size(), 1u);
            EXPECT_NE(message.find("frame 20"), std::string::npos) << message;
            EXPECT_NE(details.find(": "), std::string::npos) << details;
            EXPECT_EQ(count_set(read_buffer(out.get(), w, h)), 0u) << "step " << n;
        } else {
            // The frame went on: its mask, and the library's report as a warning.
            EXPECT_EQ(frame_messages.size(), 1u) << "step " << n;
            EXPECT_EQ(message, "libkorvix reported a failure") << "step " << n;
        }
        EXPECT_TRUE(s.messages(GST_MESSAGE_ERROR).empty());
        // The next frames are computed normally.
        for (size_t i = 21; i < 25; ++i) {
            ASSERT_EQ(s.push(frames[i]), GST_FLOW_OK) << "step " << n;
            ASSERT_TRUE(s.pull());
        }
        // Frames 21 to 24 are four, each with its message and without a warning, so one failure
        // must not linger in the element or in its subtractor.
        EXPECT_EQ(s.korvix_messages().size(), 4u) << "step " << n;
        EXPECT_TRUE(s.messages(GST_MESSAGE_WARNING).empty()) << "step " << n;
    }
    // At least two of the injected failures must have cost the frame its mask. Otherwise a loop
    // that ended at once, or met only failures in learning, would pass without having tested that
    // path.
    EXPECT_GE(warnings, 2);
}

}  // namespace
