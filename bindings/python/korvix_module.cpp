// korvix._korvix, the compiled part of the Python package korvix:
// background subtraction of numpy frames.
#include <korvix/quality.hpp>

#include "events_module.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// Writes the shape as Python prints a tuple, so the error text matches what the caller sees in
// numpy: (480, 640), and (480,) with its trailing comma when there is one dimension. A
// 0-dimensional array gives ().
std::string shape_text(const py::array& a) {
    std::ostringstream out;
    out << "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) out << (i ? ", " : "") << a.shape(i);
    out << (a.ndim() == 1 ? ",)" : ")");
    return out.str();
}

// Goes through Python's str() of the dtype, so it needs the GIL; a double array reads "float64" in
// the messages.
std::string dtype_text(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// korvix.Error (a RuntimeError): a failure of the library. korvix.ArgumentError
// (a korvix.Error and a ValueError): a refused argument, named with what it allows.
PyObject* g_error = nullptr;
PyObject* g_argument_error = nullptr;

// Sets the Python error and throws pybind11's carrier for it, which hands the same exception back
// to the interpreter at the call boundary. It touches the interpreter, so call it with the GIL
// held: the argument checks below run before the GIL is released.
[[noreturn]] void refuse(const std::string& message) {
    PyErr_SetString(g_argument_error, message.c_str());
    throw py::error_already_set();
}

// Grey from BGR as OpenCV 4's COLOR_BGR2GRAY computes it for 8-bit pixels
// (0.114 B + 0.587 G + 0.299 R in 15-bit fixed point, rounded; the test
// compares every one of the 2^24 colours with cv2), so that colour frames
// give the masks of the OpenCV adapter, which uses cvtColor.
inline uint8_t grey_of(unsigned b, unsigned g, unsigned r) {
    // The three weights add up to 32768, which is 1 << 15, so white stays exactly 255 and the
    // result fits a byte. Pure blue gives (255 * 3735 + 16384) >> 15 = 29. The largest sum is 255
    // * 32768 + 16384, far within 32 bits.
    return static_cast<uint8_t>((b * 3735u + g * 19235u + r * 9798u + 16384u) >> 15);
}

// A frame given as numpy array: a grey view the library reads in place, or
// colour pixels to convert (with the GIL released) into a grey array.
struct FrameInput {
    py::array grey;       // (height, width) uint8 with unit column step
    py::array colour;     // (height, width, 3 or 4) when converting, else empty
    bool convert = false;

    // BGR(A) -> grey into the grey array; needs no GIL.
    void convert_now() {
        // Does nothing for grey input, so callers run it for every frame without asking which kind
        // they hold.
        if (!convert) return;
        const auto* src = static_cast<const uint8_t*>(colour.data());
        auto* dst = static_cast<uint8_t*>(grey.mutable_data());
        const py::ssize_t h = colour.shape(0), w = colour.shape(1);
        // Strides are signed byte steps and data() points at element (0, 0), so flipped or sliced
        // colour arrays are walked correctly without a copy first. The output needs no stride of
        // its own: frame_input allocates it packed, w bytes a row.
        const py::ssize_t s0 = colour.strides(0), s1 = colour.strides(1), s2 = colour.strides(2);
        for (py::ssize_t y = 0; y < h; ++y) {
            const uint8_t* row = src + y * s0;
            uint8_t* out = dst + y * w;
            for (py::ssize_t x = 0; x < w; ++x) {
                const uint8_t* p = row + x * s1;
                // Steps by s2 between channels, since they need not be adjacent in memory. The
                // fourth byte of a BGRA pixel is not read, so alpha has no effect on the grey
                // value.
                out[x] = grey_of(p[0], p[s2], p[2 * s2]);
            }
        }
    }
};

// A uint8 array of the subtractor's size: (height, width) or (height,
// width, 1) grey, and where colour is allowed BGR (height, width, 3) or BGRA
// (height, width, 4) as cv2.VideoCapture gives them. Grey arrays are read in
// place when their rows allow it (unit column step, positive row stride),
// else copied into a C-contiguous array.
FrameInput frame_input(const py::handle& object, int width, int height, const char* what,
                       bool colour_allowed) {
    // Accepts whatever numpy can turn into an array. When it cannot, the result is an empty
    // handle, which has to be refused before dtype or shape is looked at.
    py::array a = py::array::ensure(object);
    const std::string forms = colour_allowed
                                  ? " must be a uint8 array of shape (height, width), (height, "
                                    "width, 1), BGR (height, width, 3) or BGRA (height, width, 4)"
                                  : " must be a 2-D uint8 array (height, width) of grey values";
    if (!a) refuse(std::string(what) + forms);
    // Tests kind and size instead of comparing dtypes: 'u' with one byte is uint8. Bool arrays
    // have kind 'b' and are refused here, while mask_of takes them.
    if (a.dtype().kind() != 'u' || a.itemsize() != 1)
        refuse(std::string(what) + " must have dtype uint8; got " + dtype_text(a));
    // Anything that is not 3-D counts as one channel, which avoids reading a third dimension that
    // does not exist; the ndim test that follows then sorts out 1-D and 4-D arrays.
    const py::ssize_t channels = a.ndim() == 3 ? a.shape(2) : 1;
    const bool fits = a.ndim() == 2 || (a.ndim() == 3 && (channels == 1 || (colour_allowed &&
                                                          (channels == 3 || channels == 4))));
    if (!fits) refuse(std::string(what) + forms + "; got shape " + shape_text(a));
    if (a.shape(0) != height || a.shape(1) != width)
        refuse(std::string(what) + " has shape " + shape_text(a) +
               "; the subtractor's frames have height " + std::to_string(height) +
               " and width " + std::to_string(width));
    FrameInput in;
    // Only the destination is allocated here, as that needs the GIL; the pixels are filled in
    // later by convert_now(). Until then grey holds no meaningful values. Storing the source in
    // colour keeps it alive while the GIL is released.
    if (channels >= 3) {
        in.colour = a;
        in.grey = py::array_t<uint8_t>({static_cast<py::ssize_t>(height),
                                        static_cast<py::ssize_t>(width)});
        in.convert = true;
        return in;
    }
    // Passing the old array as the base makes this a view that keeps the pixels alive, not a copy.
    // Shape (480, 640, 1) becomes (480, 640) with the first two strides kept.
    if (a.ndim() == 3)  // (h, w, 1): the same pixels as (h, w)
        a = py::array(a.dtype(), {a.shape(0), a.shape(1)}, {a.strides(0), a.strides(1)}, a.data(), a);
    // Decides between reading in place and copying. A 100-column crop of a 640-wide image has
    // strides (640, 1) and is used as it is; a[:, ::2] has column step 2 and a[::-1] a negative
    // row stride, so both are copied. The upper bound is there because view_of narrows the row
    // stride to int.
    if (a.strides(1) != 1 || a.strides(0) < width || a.strides(0) > INT32_MAX)
        a = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!a) refuse(std::string(what) + " could not be made contiguous");
    in.grey = a;
    return in;
}

// Colour is not allowed here, so convert is false in the result and the grey array is ready to
// read without convert_now().
py::array grey_array(const py::handle& object, int width, int height, const char* what) {
    return frame_input(object, width, height, what, false).grey;
}

// Wraps the array's memory, so the array must outlive the image. It expects an array from
// frame_input, whose column step is 1 and whose row stride fits an int. The const_cast is needed
// because wrap takes a writable pointer.
kx::Image view_of(const py::array& a) {
    return kx::Image::wrap(static_cast<uint8_t*>(const_cast<void*>(a.data())),
                               static_cast<int>(a.strides(0)), static_cast<int>(a.shape(1)),
                               static_cast<int>(a.shape(0)));
}

// An exclusion mask: 2-D uint8 or bool array, nonzero = not learnt; copied
// into a library mask of 0 and 255.
kx::Image mask_of(const py::handle& object, int width, int height) {
    py::array a = py::array::ensure(object);
    if (!a) refuse("exclusion_mask must be a numpy array");
    if (a.ndim() != 2) refuse("exclusion_mask must be a 2-D array; got shape " + shape_text(a));
    const char kind = a.dtype().kind();
    if (!((kind == 'u' && a.itemsize() == 1) || kind == 'b'))
        refuse("exclusion_mask must have dtype uint8 or bool; got " + dtype_text(a));
    if (a.shape(0) != height || a.shape(1) != width)
        refuse("exclusion_mask has shape " + shape_text(a) +
               "; the subtractor's frames have height " + std::to_string(height) +
               " and width " + std::to_string(width));
    // Each pixel is addressed through both strides, so slices, transposed and reversed arrays need
    // no contiguous copy first. Any nonzero byte becomes 255: a uint8 mask with 1 or 7 and a bool
    // mask with True give the same result.
    kx::Image mask(width, height, kx::Format::Binary);
    const auto* base = static_cast<const uint8_t*>(a.data());
    for (int y = 0; y < height; ++y) {
        uint8_t* dst = mask.row(y);
        for (int x = 0; x < width; ++x)
            dst[x] = base[y * a.strides(0) + x * a.strides(1)] ? 255 : 0;
    }
    return mask;
}

// A library image as a C-contiguous numpy array: handed over without a copy
// when its rows are packed (numpy then deletes it), else copied.
py::array to_numpy(kx::Image image) {
    // Size and data pointer are read first because release() below takes the pixels away from
    // image, after which it can no longer be asked for them.
    const int width = image.width(), height = image.height(), stride = image.stride();
    const uint8_t* data = image.data();
    // Padded rows cannot be handed over, since the result is promised to be C-contiguous. The copy
    // takes width bytes from each row and leaves the padding out.
    if (stride != width) {
        py::array_t<uint8_t> out({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
        uint8_t* dst = out.mutable_data();
        for (int y = 0; y < height; ++y)
            std::memcpy(dst + static_cast<size_t>(y) * width,
                        data + static_cast<size_t>(y) * stride, static_cast<size_t>(width));
        return std::move(out);
    }
    // The capsule becomes the array's base object: it owns the library image from here on and
    // deletes it when the last numpy array or view that refers to it is gone.
    py::capsule owner(image.release(),
                      [](void* p) { zv_image_delete(static_cast<zv_image*>(p)); });
    return py::array(py::dtype::of<uint8_t>(), {height, width},
                     {static_cast<py::ssize_t>(stride), static_cast<py::ssize_t>(1)}, data, owner);
}

// A camera move the subtractor can follow, or ArgumentError at once.
zv_homography homography_of(const py::handle& object, int width, int height) {
    py::array_t<double, py::array::c_style | py::array::forcecast> h;
    try {
        // Lists, integer arrays and other float types are all converted to a C-ordered double
        // array. A failed conversion ends as an empty array, whether it is reported by an
        // exception or by an empty result, so one test below covers both.
        h = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(object);
    } catch (const py::error_already_set&) {
        h = {};
    }
    if (!h || h.ndim() != 2 || h.shape(0) != 3 || h.shape(1) != 3)
        refuse("H must be a 3x3 array of numbers");
    zv_homography out;
    // The array is C-contiguous, so index i runs row by row: m[0..2] is the first row of H and
    // m[6..8] the last.
    for (int i = 0; i < 9; ++i) {
        const double v = h.data()[i];
        if (!std::isfinite(v)) refuse("H must be finite");
        out.m[i] = static_cast<float>(v);
    }
    // Checks the matrix after narrowing to float, which is the form the library receives, and
    // against the frame size, since whether a part of the view is sent to infinity depends on that
    // size.
    const std::string why = kx::describe_invalid(out, width, height);
    if (!why.empty()) refuse(why);
    return out;
}

// Driven by the library's field table with pointers to members, so a field added to the table
// shows up here and in params_from without a change. Flags are stored as integers and compared
// with 0 to come out as Python bools.
py::dict params_dict(const korvix_params& p) {
    py::dict out;
    for (const kx::ParamField& f : kx::param_fields()) {
        switch (f.kind) {
        case kx::ParamField::Int: out[f.name] = p.*f.int_field; break;
        case kx::ParamField::Float: out[f.name] = static_cast<double>(p.*f.float_field); break;
        case kx::ParamField::Bool: out[f.name] = p.*f.bool_field != 0; break;
        }
    }
    return out;
}

// Starts from a default Params and overwrites only the fields named in kwargs. Types and the
// 32-bit range are checked here; whether the values make sense together is left to
// describe_invalid in PySubtractor::make.
kx::Params params_from(const py::kwargs& kwargs) {
    kx::Params p;
    for (const auto& item : kwargs) {
        const std::string key = py::str(item.first).cast<std::string>();
        const kx::ParamField* field = nullptr;
        for (const kx::ParamField& f : kx::param_fields())
            if (key == f.name) field = &f;
        if (!field) {
            std::string known;
            for (const kx::ParamField& f : kx::param_fields())
                known += std::string(known.empty() ? "" : ", ") + f.name;
            throw py::type_error("unknown parameter '" + key + "'; the parameters are " + known);
        }
        const py::handle value = item.second;
        switch (field->kind) {
        case kx::ParamField::Int: {
            // Python's bool is a subclass of int, so it has to be excluded by name; otherwise True
            // would pass as 1.
            if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
                throw py::type_error("parameter " + key + " must be an int");
            // Read as 64 bits first so that a value such as 3000000000 is refused with its number
            // in the message instead of being cut down to int32_t.
            const long long v = value.cast<long long>();
            if (v < INT32_MIN || v > INT32_MAX)
                refuse("parameter " + key + " is " + std::to_string(v) +
                       ", out of the 32-bit range");
            p.*field->int_field = static_cast<int32_t>(v);
            break;
        }
        case kx::ParamField::Float:
            if (!py::isinstance<py::float_>(value) && !py::isinstance<py::int_>(value))
                throw py::type_error("parameter " + key + " must be a number");
            p.*field->float_field = static_cast<float>(value.cast<double>());
            break;
        case kx::ParamField::Bool:
            if (!py::isinstance<py::bool_>(value))
                throw py::type_error("parameter " + key + " must be a bool");
            p.*field->bool_field = value.cast<bool>() ? 1 : 0;
            break;
        }
    }
    return p;
}

// Reports of a call that went on anyway (a worker that could not start, a
// frame whose brightness could not be measured) become RuntimeWarnings once
// the GIL is held again; reports of a failure are part of its exception.
struct Warnings {
    kx::ReportCollector collector;

    // Call it with the GIL held and after the block that collects the reports has ended.
    void issue() {
        for (const kx::ReportCollector::Entry& e : collector.take()) {
            const std::string text = "korvix: " + e.function + ": " + e.message;
            // A nonzero result means the user's warning filter turned the warning into an
            // exception, which is already set and only has to be thrown on. Whatever the library
            // call changed stays changed.
            if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) != 0)
                throw py::error_already_set();
        }
    }
};

// The Python object: the subtractor, a lock that serialises Python threads
// (the GIL is released while the library works), the time stamp counter and
// a move waiting for its frame.
// The quality stage's key of a keyword argument: one trailing underscore
// dropped (global_, since global is a Python keyword), the others dashes
// (global_frames -> global-frames). NULL when it is none.
const korvix_quality_key* quality_key_of(const std::string& keyword) {
    std::string key = keyword;
    // The trailing underscore must go before the dashes are put in: done the other way round,
    // global_ would become "global-" and match no key.
    if (!key.empty() && key.back() == '_') key.pop_back();
    for (char& c : key)
        if (c == '_') c = '-';
    // The table has no count; a null entry marks its end and stops the loop.
    for (size_t i = 0; const korvix_quality_key* k = korvix_quality_get_key(i); ++i)
        if (key == k->name) return k;
    return nullptr;
}

// A quality keyword as the text form; TypeError for a value of the wrong
// type. index= and post= take the korvix program's --index and --post forms.
std::string quality_item(const std::string& keyword, const korvix_quality_key& k, const py::handle& value) {
    const std::string key = k.name;
    // bool is taken out of is_int because Python counts True as an int; without this a flag would
    // be accepted where a number is asked for.
    const bool is_bool = py::isinstance<py::bool_>(value), is_int = py::isinstance<py::int_>(value) && !is_bool;
    const bool is_str = py::isinstance<py::str>(value), is_float = py::isinstance<py::float_>(value);
    switch (k.kind) {
    case KORVIX_QUALITY_CHOICE: {
        if (!is_str) throw py::type_error(keyword + " must be a str (" + k.values + ")");
        const std::string text = value.cast<std::string>();
        // index and post have helpers that build the item from the short command-line form, so
        // their result is returned without putting "key=" in front. Other choices are passed on as
        // key=text, and the option parser judges the word.
        if (key == "index") return kx::quality::index_text(text);
        std::string post;
        if (key == "post") {
            if (!kx::quality::post_text(text, post))
                refuse("post: '" + text + "' is not FILTER, FILTER,blobs:AREA or blobs:AREA (FILTER one of " +
                       k.values + ", AREA >= 1)");
            return post;
        }
        return key + "=" + text;
    }
    case KORVIX_QUALITY_INTEGER:
        if (!is_int) throw py::type_error(keyword + " must be an int (" + k.values + ")");
        // Uses Python's own decimal text rather than a C integer, so a number of any size reaches
        // the option parser unchanged and is judged there.
        return key + "=" + py::str(value).cast<std::string>();
    case KORVIX_QUALITY_SHARE: {
        if (is_str && value.cast<std::string>() == "off") return key + "=off";
        if (!is_float && !is_int) throw py::type_error(keyword + " must be a number or 'off' (" + k.values + ")");
        char number[40];
        // 17 significant digits bring back exactly the same double when parsed: 0.5 is written
        // "0.5" and 0.1 "0.10000000000000001". The longest finite result, with sign and exponent,
        // has 24 characters, so 40 is enough.
        std::snprintf(number, sizeof number, "%.17g", value.cast<double>());
        return key + "=" + number;
    }
    case KORVIX_QUALITY_NUMBER: {
        if (!is_float && !is_int) throw py::type_error(keyword + " must be a number (" + k.values + ")");
        char number[40];
        std::snprintf(number, sizeof number, "%.17g", value.cast<double>());
        return key + "=" + number;
    }
    // On/off keys: True and False become "on" and "off". A string goes through as it is, so a word
    // other than these two is left to the option parser.
    default:
        if (is_bool) return key + "=" + (value.cast<bool>() ? "on" : "off");
        if (!is_str) throw py::type_error(keyword + " must be a bool or 'on'/'off'");
        return key + "=" + value.cast<std::string>();
    }
}

// mutex_ guards subtractor_, next_time_ and pending_move_. Methods that work on pixels follow one
// pattern: check arguments with the GIL held, release it, convert colour, take the lock, call the
// library, then drop the lock and regain the GIL before making Python objects or warnings.
class PySubtractor {
public:
    PySubtractor(int width, int height, bool threaded, const kx::Params& params, const kx::quality::Options& quality)
        : subtractor_(make(width, height, threaded, params, quality)) {}

    std::string quality() {
        std::lock_guard<std::mutex> lock(mutex_);
        return subtractor_.options().text();
    }
    void set_quality(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Works on a copy, so a text that is refused leaves the running options as they were.
        kx::quality::Options options = subtractor_.options();
        std::string error;
        if (!options.try_apply(text, error)) refuse("quality: " + error);
        subtractor_.set_options(options);
    }

    py::array apply(const py::handle& frame, const py::object& thresh_index, bool learn,
                    std::optional<int64_t> time) {
        // Everything that can raise a Python error or create an array comes first, while the GIL
        // is held. input and index stay in scope to the end of the method because the views made
        // below point into their memory.
        FrameInput input = frame_input(frame, width(), height(), "frame", true);
        std::optional<py::array> index;
        if (!thresh_index.is_none()) {
            index = grey_array(thresh_index, width(), height(), "thresh_index");
            refuse_index_under_noise();
        }
        check_time(time);
        kx::Image view = view_of(input.grey);
        std::optional<kx::Image> index_view;
        if (index) index_view = view_of(*index);
        kx::Image mask;
        Warnings warnings;
        {
            py::gil_scoped_release release;
            kx::CollectReports stash(warnings.collector, kx::CollectReports::Keep);
            // Done before the lock is taken: the conversion touches only this call's own arrays,
            // so other threads can use the subtractor meanwhile.
            input.convert_now();
            // Declared after the GIL release, so it is destroyed first: the mutex is free again
            // before this thread waits for the GIL. In the other order it could deadlock with a
            // thread that holds the GIL and waits for the mutex, as initialized() does.
            std::lock_guard<std::mutex> lock(mutex_);
            // Stamp and pending move are taken under the same lock as the library call, so that
            // threads sharing a subtractor cannot mix up their frames. The background is moved
            // first, so that the frame is compared in its own view.
            const int64_t t = stamp(time);
            apply_pending_move(view);
            // With learn=False the frame still uses up a time stamp and a pending move, as both
            // were handled above; only the learning is left out.
            if (!learn)
                mask = index_view ? subtractor_.classify(view, *index_view, t) : subtractor_.classify(view, t);
            else if (index_view)
                mask = subtractor_.apply(view, *index_view, t);
            else
                mask = subtractor_.apply(view, t);
        }
        warnings.issue();
        return to_numpy(std::move(mask));
    }

    void update(const py::handle& frame, const py::object& exclusion_mask,
                std::optional<int64_t> time) {
        FrameInput input = frame_input(frame, width(), height(), "frame", true);
        std::optional<kx::Image> mask;
        // mask_of makes its own copy, so the exclusion mask no longer depends on the caller's
        // array once the GIL is released.
        if (!exclusion_mask.is_none()) mask = mask_of(exclusion_mask, width(), height());
        check_time(time);
        kx::Image view = view_of(input.grey);
        Warnings warnings;
        {
            py::gil_scoped_release release;
            kx::CollectReports stash(warnings.collector, kx::CollectReports::Keep);
            input.convert_now();
            std::lock_guard<std::mutex> lock(mutex_);
            const int64_t t = stamp(time);
            apply_pending_move(view);
            // The library's update takes no time argument here, unlike apply and classify, so the
            // stamp has to travel on the image itself.
            kx::Image frame_view = stamped(view, t);
            if (mask)
                subtractor_.update(frame_view, *mask);
            else
                subtractor_.update(frame_view);
        }
        warnings.issue();
    }

    void move(const py::handle& h, const py::object& frame) {
        // Checked at once even when the move has to wait, so the error appears at the call that
        // gave H and not at a later frame.
        const zv_homography hom = homography_of(h, width(), height());
        if (frame.is_none()) {
            // Without a frame nothing is computed: the matrix is kept until apply_pending_move()
            // uses it.
            std::lock_guard<std::mutex> lock(mutex_);
            pending_move_ = hom;
            return;
        }
        FrameInput input = frame_input(frame, width(), height(), "frame", true);
        kx::Image view = view_of(input.grey);
        Warnings warnings;
        {
            py::gil_scoped_release release;
            kx::CollectReports stash(warnings.collector, kx::CollectReports::Keep);
            // The frame given here only serves the move: it is not learnt, gets no time stamp and
            // leaves next_time_ alone.
            input.convert_now();
            std::lock_guard<std::mutex> lock(mutex_);
            pending_move_.reset();
            subtractor_.move(view, hom);
        }
        warnings.issue();
    }

    void reset() {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        // A waiting move refers to the background that is being forgotten, so it goes too. The
        // time counter is not set back: stamps go on from where they were.
        pending_move_.reset();
        subtractor_.reset();
    }

    bool initialized() {
        std::lock_guard<std::mutex> lock(mutex_);
        return subtractor_.initialized();
    }

    py::object background() {
        // Filled under the lock with the GIL released, turned into a numpy array only after both
        // are settled, since to_numpy needs the GIL.
        std::optional<kx::Image> image;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            image = subtractor_.background();
        }
        if (!image) return py::none();
        return to_numpy(std::move(*image));
    }

    int num_samples(int model) {
        // Tested before the cast, so that no integer other than 0 and 1 becomes a kx::Model.
        if (model != 0 && model != 1) refuse("model must be 0 (fast) or 1 (slow)");
        std::lock_guard<std::mutex> lock(mutex_);
        return subtractor_.num_samples(static_cast<kx::Model>(model));
    }

    int thresh_index() {
        std::lock_guard<std::mutex> lock(mutex_);
        return subtractor_.options().index_constant;
    }
    // The stage's constant index: the index of every pixel from the next frame on.
    void set_thresh_index(int index) {
        // The range check raises a Python error and so has to come before the GIL is released on
        // the next line.
        if (index < 0 || index > 255) refuse("thresh_index must lie in 0..255");
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        // Starts from the current options so that only the index changes and the rest of the
        // quality stage keeps its settings.
        kx::quality::Options options = subtractor_.options();
        options.index = KORVIX_INDEX_CONSTANT;
        options.index_constant = index;
        subtractor_.set_options(options);
    }

    int width() const { return subtractor_.width(); }
    int height() const { return subtractor_.height(); }
    py::dict params() const { return params_dict(subtractor_.params()); }
    int64_t next_time() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_time_;
    }

private:
    // Static because it runs in the constructor's initialiser list, before there is a subtractor_.
    // The GIL is held throughout, which is why its handlers may set Python errors directly.
    static kx::Subtractor make(int width, int height, bool threaded, const kx::Params& params,
                               const kx::quality::Options& quality) {
        if (width <= 0 || height <= 0)
            refuse("width and height must be at least 1; got " + std::to_string(width) + " and " +
                   std::to_string(height));
        const std::string why = kx::describe_invalid(params);
        if (!why.empty()) refuse(why);
        Warnings warnings;
        // An optional lets the subtractor be built inside the try block, yet outlive it and the
        // report collector, so that warnings are issued after collecting has ended.
        std::optional<kx::Subtractor> made;
        {
            kx::CollectReports stash(warnings.collector, kx::CollectReports::Keep);
            try {
                made.emplace(width, height, quality, threaded, params);
            } catch (const kx::OutOfMemory& e) {
                PyErr_SetString(PyExc_MemoryError, e.what());
                throw py::error_already_set();
            } catch (const kx::Error& e) {
                // Options the quality stage refuses are the caller's; the rest
                // (out of memory) is the library's failure.
                if (!quality.check().empty()) refuse(e.what());
                throw;
            }
        }
        warnings.issue();
        return std::move(*made);
    }

    // Time stamps are 64-bit; the counter must be able to go on after t.
    void check_time(std::optional<int64_t> time) {
        // stamp() stores t + 1, which would overflow for INT64_MAX. The value just below,
        // 9223372036854775806, is accepted and leaves the counter at INT64_MAX; the next call
        // without time= is then refused by the second test, while one with an explicit time still
        // works.
        if (time && *time == INT64_MAX)
            refuse("time must lie in " + std::to_string(INT64_MIN) + ".." +
                   std::to_string(INT64_MAX - 1));
        if (!time && next_time() == INT64_MAX)
            refuse("the time stamp counter has reached " + std::to_string(INT64_MAX) +
                   "; give time= explicitly");
    }

    // The caller holds mutex_. An explicit time also moves the counter: after time=100 the next
    // automatic stamp is 101, and a later time=5 sets it back to 6.
    int64_t stamp(std::optional<int64_t> time) {
        const int64_t t = time ? *time : next_time_;
        next_time_ = t + 1;
        return t;
    }

    static kx::Image stamped(const kx::Image& view, int64_t t) {
        // A second header on the same pixels, as view is const and cannot be stamped itself. The
        // array behind view must stay alive as long as the result is used.
        kx::Image out = kx::Image::wrap(const_cast<uint8_t*>(view.data()), view.stride(),
                                                view.width(), view.height());
        out.set_time(t);
        return out;
    }

    // With index=noise the subtractor's thresholds are grey levels that the
    // stage measures (thresh_min 0, thresh_range 1): an index array of
    // 0..255 between thresh_min and thresh_min + thresh_range would silently
    // mean something else there.
    void refuse_index_under_noise() {
        std::lock_guard<std::mutex> lock(mutex_);
        // Raises a Python error, so apply() calls it while it still holds the GIL.
        if (subtractor_.options().index == KORVIX_INDEX_NOISE)
            refuse("a thresh_index array does not combine with the quality option index=noise (the "
                   "default), which sets every pixel's threshold from the measured noise; give "
                   "quality=\"raw\" (the library alone) or index=\"constant\" or \"adaptive\"");
    }

    void apply_pending_move(const kx::Image& view) {
        if (!pending_move_) return;
        const zv_homography h = *pending_move_;
        // Cleared before the library is called, so a move that throws is not tried again with the
        // next frame. The caller holds mutex_ and passes the frame in its new view.
        pending_move_.reset();
        subtractor_.move(view, h);
    }

    kx::Subtractor subtractor_;
    std::mutex mutex_;
    int64_t next_time_ = 1;
    std::optional<zv_homography> pending_move_;
};

}  // namespace

PYBIND11_MODULE(_korvix, m) {
    m.doc() = "Background subtraction for grey video (libkorvix).";
    m.attr("__version__") = std::to_string(KORVIX_VERSION_MAJOR) + "." +
                            std::to_string(KORVIX_VERSION_MINOR) + "." +
                            std::to_string(KORVIX_VERSION_PATCH);
    // These references are kept in globals and not given up, since refuse() and the translator
    // below need the classes for as long as the module is in use.
    g_error = PyErr_NewException("korvix.Error", PyExc_RuntimeError, nullptr);
    py::tuple argument_bases = py::make_tuple(py::handle(g_error), py::handle(PyExc_ValueError));
    g_argument_error = PyErr_NewException("korvix.ArgumentError", argument_bases.ptr(), nullptr);
    if (!g_error || !g_argument_error) throw py::error_already_set();
    m.attr("Error") = py::handle(g_error);
    m.attr("ArgumentError") = py::handle(g_argument_error);
    // An exception that matches neither handler leaves the lambda, and pybind11 passes it on to
    // the next translator. Errors raised by refuse() travel as error_already_set, so they keep
    // their ArgumentError type and do not turn into a plain Error here.
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const kx::Error& e) {
            PyErr_SetString(g_error, e.what());
        } catch (const std::bad_alloc&) {
            PyErr_SetString(PyExc_MemoryError, "korvix: out of memory");
        }
    });

    // Must come after the exception classes exist, because it is handed both pointers.
    korvix_python_add_events(m, g_error, g_argument_error);

    // Builds a new dict on each call, so a caller may change the result without touching the
    // defaults.
    m.def("default_params", [] { return params_dict(korvix_default_params); },
          "The default parameters as a dict.");

    py::class_<PySubtractor>(m, "Subtractor", R"doc(
Background subtractor for frames of one size.

Subtractor(width, height, threaded=True, quality=None, **params): params are
those of default_params(). A refused value raises korvix.ArgumentError (a
ValueError) naming the parameter and what it allows, an unknown name or a
wrong type TypeError; failures of the library raise korvix.Error (a
RuntimeError) with the library's own reports, and nothing is printed.
The masks are those of the korvix program: its quality stage with its
defaults (thresholds from the measured noise, speckle cleaned, an object that
stays still learnt after absorb=250 frames). quality (e.g. "post=fill5") and
the keywords of its keys (index="adaptive"|"constant[:N]"|"noise",
post="FILTER[,blobs:AREA]" as the korvix program's --post, blobs=20,
light=True, shadows=True, global_=0.5 or "off", global_frames=14, warmup=20,
absorb=0, constant, floor, gain, rise, decay, ...) apply over these defaults,
the text first and then the keywords in order. quality="raw" gives the
library alone (index 0, no post-processing, nothing absorbed). With
index=noise (the default) thresh_min and thresh_range are not used: the
stage sets every pixel's threshold from the noise.

Frames are uint8 numpy arrays of shape (height, width) or (height, width, 1)
(grey), (height, width, 3) (BGR) or (height, width, 4) (BGRA), as
cv2.VideoCapture gives them, of any strides; colour is converted to grey as
OpenCV's COLOR_BGR2GRAY does. Masks are new C-contiguous (height, width)
uint8 arrays, 255 at the foreground. Time stamps are 64-bit integers (a
counter from 1, or time=); at 1000 frames a second the counter runs for
292 million years. The library works with the GIL released; one subtractor
serialises the threads that use it.)doc")
        .def(py::init([](int width, int height, bool threaded, const py::object& quality, const py::kwargs& kwargs) {
                 // The quality stage starts from the korvix program's defaults;
                 // quality= and then the keywords of its keys in order apply
                 // over them, all through one parser ("raw": the library alone).
                 py::kwargs params;
                 // Option texts in the order they will apply. The quality text is put in first and
                 // Python keeps keyword order, so a later item overrides an earlier one.
                 std::vector<std::string> items;
                 if (!quality.is_none()) {
                     if (!py::isinstance<py::str>(quality)) throw py::type_error("quality must be a str");
                     items.push_back(quality.cast<std::string>());
                 }
                 for (const auto& item : kwargs) {
                     const std::string key = py::str(item.first).cast<std::string>();
                     // Sorts the keywords: names the quality stage knows become items, the rest go
                     // to params_from, which raises the TypeError for a name that it does not know
                     // either.
                     const korvix_quality_key* k = quality_key_of(key);
                     if (!k) {
                         params[item.first] = item.second;
                         continue;
                     }
                     items.push_back(quality_item(key, *k, item.second));
                 }
                 // A min_matches given here is the caller's, also under the
                 // quality stage (whose matches would otherwise set it), unless
                 // matches= is given too.
                 if (params.contains("min_matches") && !kwargs.contains("matches")) items.push_back("matches=0");
                 kx::quality::Options options = kx::quality::Options::tools_default();
                 // Applied one at a time over the defaults. With quality="raw", absorb=100 the
                 // items are "raw" and then "absorb=100": the first turns the stage off, the
                 // second sets absorbing on top of that.
                 for (const std::string& text : items) {
                     std::string error;
                     if (!options.try_apply(text, error)) refuse(error);
                 }
                 // pybind11 takes ownership of the returned pointer. The parameters are converted
                 // before the constructor runs, so a wrong name or type is reported before the
                 // library allocates anything.
                 return new PySubtractor(width, height, threaded, params_from(params), options);
             }),
             py::arg("width"), py::arg("height"), py::arg("threaded") = true, py::arg("quality") = py::none())
        .def("apply", &PySubtractor::apply, py::arg("frame"),
             py::arg("thresh_index") = py::none(), py::arg("learn") = true,
             py::arg("time") = py::none(), R"doc(
Foreground mask of frame (grey, BGR or BGRA): a new C-contiguous (height,
width) uint8 array, 255 at foreground pixels. Unless learn is False the frame is then learnt except at
its foreground. thresh_index: optional per-pixel threshold index array
(uint8, frame shape) in place of the quality stage's own (refused with
index=noise, the default, whose thresholds are not indices); else the
stage's index. The frame is stamped with time, or with a running counter.
All clear while the subtractor fills.)doc")
        .def("update", &PySubtractor::update, py::arg("frame"),
             py::arg("exclusion_mask") = py::none(), py::arg("time") = py::none(),
             R"doc(
Learns frame, except where exclusion_mask (uint8 or bool, frame shape) is
nonzero: the library's own update, past the quality stage (which neither sees
the frame nor adjusts its brightness), for driving the library by hand, best
with quality="raw".)doc")
        .def("move", &PySubtractor::move, py::arg("H"), py::arg("frame") = py::none(), R"doc(
Carries the learnt background along a camera move: H (3x3) maps positions of
the previous view to the current one. With frame (current view) the move
happens now, else with the next frame given to apply or update. A singular H,
one with entries that are not finite, or one that sends part of the view to
infinity raises korvix.ArgumentError (a ValueError) at once.)doc")
        .def("reset", &PySubtractor::reset, "Forgets what was learnt.")
        .def_property_readonly("initialized", &PySubtractor::initialized,
                               "True once both models hold all their samples.")
        .def("background", &PySubtractor::background,
             "Per-pixel median of the slow model's samples, or None before the first update.")
        .def("num_samples", &PySubtractor::num_samples, py::arg("model"),
             "Samples present in model 0 (fast) or 1 (slow).")
        .def_property("thresh_index", &PySubtractor::thresh_index, &PySubtractor::set_thresh_index,
                      "Uniform threshold index 0..255 (the quality option index=constant:N) used without a "
                      "thresh_index array. Setting it replaces an adaptive or noise index (leaving "
                      "index=noise, the default, starts an empty subtractor: its thresholds differ).")
        .def_property("quality", &PySubtractor::quality, &PySubtractor::set_quality,
                      "The quality stage's options as text; setting applies a text over them (what was "
                      "learnt stays).")
        .def_property_readonly("width", &PySubtractor::width)
        .def_property_readonly("height", &PySubtractor::height)
        .def_property_readonly("params", &PySubtractor::params, "The parameters as a dict.")
        .def_property_readonly("next_time", &PySubtractor::next_time,
                               "Time stamp given to the next frame stamped automatically.")
        .def("__repr__", [](PySubtractor& s) {
            // Asks through initialized(), which takes the lock, so printing the object waits for a
            // frame in progress.
            return "<korvix.Subtractor " + std::to_string(s.width()) + "x" +
                   std::to_string(s.height()) +
                   (s.initialized() ? " initialized>" : " filling>");
        });
}
