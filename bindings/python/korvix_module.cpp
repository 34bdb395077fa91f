// The Python module korvix: background subtraction of grey numpy frames.
#include <korvix/quality.hpp>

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

std::string shape_text(const py::array& a) {
    std::ostringstream out;
    out << "(";
    for (py::ssize_t i = 0; i < a.ndim(); ++i) out << (i ? ", " : "") << a.shape(i);
    out << (a.ndim() == 1 ? ",)" : ")");
    return out.str();
}

std::string dtype_text(const py::array& a) { return py::str(a.dtype()).cast<std::string>(); }

// A 2-D uint8 array of the subtractor's size whose rows the library can read
// in place (unit column step, positive row stride); any other layout is
// copied into a C-contiguous array.
py::array grey_array(const py::handle& object, int width, int height, const char* what) {
    py::array a = py::array::ensure(object);
    if (!a) throw py::value_error(std::string(what) + " must be a numpy array");
    if (a.ndim() != 2) {
        std::string hint = a.ndim() == 3 ? " (convert colour frames to grey first)" : "";
        throw py::value_error(std::string(what) + " must be a 2-D array (height, width) of grey "
                              "values; got shape " + shape_text(a) + hint);
    }
    if (a.dtype().kind() != 'u' || a.itemsize() != 1)
        throw py::value_error(std::string(what) + " must have dtype uint8; got " + dtype_text(a));
    if (a.shape(0) != height || a.shape(1) != width)
        throw py::value_error(std::string(what) + " has shape " + shape_text(a) +
                              "; the subtractor's frames have shape (" + std::to_string(height) +
                              ", " + std::to_string(width) + ")");
    if (a.strides(1) != 1 || a.strides(0) < width || a.strides(0) > INT32_MAX)
        a = py::array_t<uint8_t, py::array::c_style | py::array::forcecast>::ensure(a);
    if (!a) throw py::value_error(std::string(what) + " could not be made contiguous");
    return a;
}

kx::Image view_of(const py::array& a) {
    return kx::Image::wrap(static_cast<uint8_t*>(const_cast<void*>(a.data())),
                               static_cast<int>(a.strides(0)), static_cast<int>(a.shape(1)),
                               static_cast<int>(a.shape(0)));
}

// An exclusion mask: 2-D uint8 or bool array, nonzero = not learnt; copied
// into a library mask of 0 and 255.
kx::Image mask_of(const py::handle& object, int width, int height) {
    py::array a = py::array::ensure(object);
    if (!a) throw py::value_error("exclusion_mask must be a numpy array");
    if (a.ndim() != 2)
        throw py::value_error("exclusion_mask must be a 2-D array; got shape " + shape_text(a));
    const char kind = a.dtype().kind();
    if (!((kind == 'u' && a.itemsize() == 1) || kind == 'b'))
        throw py::value_error("exclusion_mask must have dtype uint8 or bool; got " + dtype_text(a));
    if (a.shape(0) != height || a.shape(1) != width)
        throw py::value_error("exclusion_mask has shape " + shape_text(a) +
                              "; the subtractor's frames have shape (" + std::to_string(height) +
                              ", " + std::to_string(width) + ")");
    kx::Image mask(width, height, kx::Format::Binary);
    const auto* base = static_cast<const uint8_t*>(a.data());
    for (int y = 0; y < height; ++y) {
        uint8_t* dst = mask.row(y);
        for (int x = 0; x < width; ++x)
            dst[x] = base[y * a.strides(0) + x * a.strides(1)] ? 255 : 0;
    }
    return mask;
}

// Hands a library image to numpy without a copy; numpy deletes it.
py::array to_numpy(kx::Image image) {
    const int width = image.width(), height = image.height(), stride = image.stride();
    const uint8_t* data = image.data();
    py::capsule owner(image.release(),
                      [](void* p) { zv_image_delete(static_cast<zv_image*>(p)); });
    return py::array(py::dtype::of<uint8_t>(), {height, width},
                     {static_cast<py::ssize_t>(stride), static_cast<py::ssize_t>(1)}, data, owner);
}

zv_homography homography_of(const py::handle& object) {
    py::array_t<double, py::array::c_style | py::array::forcecast> h;
    try {
        h = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(object);
    } catch (const py::error_already_set&) {
        h = {};
    }
    if (!h || h.ndim() != 2 || h.shape(0) != 3 || h.shape(1) != 3)
        throw py::value_error("H must be a 3x3 array of numbers");
    zv_homography out;
    for (int i = 0; i < 9; ++i) {
        const double v = h.data()[i];
        if (!std::isfinite(v)) throw py::value_error("H must be finite");
        out.m[i] = static_cast<float>(v);
    }
    return out;
}

struct ParamField {
    const char* name;
    enum { Int, Float, Bool } kind;
    size_t offset;
};

const ParamField kParamFields[] = {
    {"min_matches", ParamField::Int, offsetof(korvix_params, min_matches)},
    {"thresh_min", ParamField::Float, offsetof(korvix_params, thresh_min)},
    {"thresh_range", ParamField::Float, offsetof(korvix_params, thresh_range)},
    {"volatility_thresh", ParamField::Float, offsetof(korvix_params, volatility_thresh)},
    {"fast_update_interval", ParamField::Int, offsetof(korvix_params, fast_update_interval)},
    {"fast_num_samples", ParamField::Int, offsetof(korvix_params, fast_num_samples)},
    {"slow_update_interval", ParamField::Int, offsetof(korvix_params, slow_update_interval)},
    {"slow_num_samples", ParamField::Int, offsetof(korvix_params, slow_num_samples)},
    {"similarity_update", ParamField::Bool, offsetof(korvix_params, similarity_update)},
    {"neighbor_difference", ParamField::Bool, offsetof(korvix_params, neighbor_difference)},
};

py::dict params_dict(const korvix_params& p) {
    py::dict out;
    const auto* base = reinterpret_cast<const unsigned char*>(&p);
    for (const ParamField& f : kParamFields) {
        switch (f.kind) {
        case ParamField::Int: {
            int32_t v;
            std::memcpy(&v, base + f.offset, sizeof v);
            out[f.name] = v;
            break;
        }
        case ParamField::Float: {
            float v;
            std::memcpy(&v, base + f.offset, sizeof v);
            out[f.name] = static_cast<double>(v);
            break;
        }
        case ParamField::Bool:
            out[f.name] = base[f.offset] != 0;
            break;
        }
    }
    return out;
}

kx::Params params_from(const py::kwargs& kwargs) {
    kx::Params p;
    auto* base = reinterpret_cast<unsigned char*>(static_cast<korvix_params*>(&p));
    for (const auto& item : kwargs) {
        const std::string key = py::str(item.first).cast<std::string>();
        const ParamField* field = nullptr;
        for (const ParamField& f : kParamFields)
            if (key == f.name) field = &f;
        if (!field) {
            std::string known;
            for (const ParamField& f : kParamFields) known += std::string(known.empty() ? "" : ", ") + f.name;
            throw py::type_error("unknown parameter '" + key + "'; the parameters are " + known);
        }
        const py::handle value = item.second;
        switch (field->kind) {
        case ParamField::Int: {
            if (!py::isinstance<py::int_>(value) || py::isinstance<py::bool_>(value))
                throw py::type_error("parameter " + key + " must be an int");
            const long long v = value.cast<long long>();
            if (v < INT32_MIN || v > INT32_MAX)
                throw py::value_error("parameter " + key + " is out of the 32-bit range");
            const int32_t v32 = static_cast<int32_t>(v);
            std::memcpy(base + field->offset, &v32, sizeof v32);
            break;
        }
        case ParamField::Float: {
            if (!py::isinstance<py::float_>(value) && !py::isinstance<py::int_>(value))
                throw py::type_error("parameter " + key + " must be a number");
            const float v = static_cast<float>(value.cast<double>());
            std::memcpy(base + field->offset, &v, sizeof v);
            break;
        }
        case ParamField::Bool:
            if (!py::isinstance<py::bool_>(value))
                throw py::type_error("parameter " + key + " must be a bool");
            base[field->offset] = value.cast<bool>() ? 1 : 0;
            break;
        }
    }
    return p;
}

// The quality stage's key of a keyword argument: one trailing underscore
// dropped (global_, since global is a Python keyword), the others dashes
// (global_frames -> global-frames). NULL when it is none.
const korvix_quality_key* quality_key_of(const std::string& keyword) {
    std::string key = keyword;
    if (!key.empty() && key.back() == '_') key.pop_back();
    for (char& c : key)
        if (c == '_') c = '-';
    for (size_t i = 0; const korvix_quality_key* k = korvix_quality_get_key(i); ++i)
        if (key == k->name) return k;
    return nullptr;
}

// A quality keyword as the text form; TypeError for a value of the wrong
// type. index= and post= take the korvix program's --index and --post forms.
std::string quality_item(const std::string& keyword, const korvix_quality_key& k, const py::handle& value) {
    const std::string key = k.name;
    const bool is_bool = py::isinstance<py::bool_>(value), is_int = py::isinstance<py::int_>(value) && !is_bool;
    const bool is_str = py::isinstance<py::str>(value), is_float = py::isinstance<py::float_>(value);
    switch (k.kind) {
    case KORVIX_QUALITY_CHOICE: {
        if (!is_str) throw py::type_error(keyword + " must be a str (" + k.values + ")");
        const std::string text = value.cast<std::string>();
        if (key == "index") return kx::quality::index_text(text);
        std::string post;
        if (key == "post") {
            if (!kx::quality::post_text(text, post))
                throw py::value_error("post: '" + text + "' is not FILTER, FILTER,blobs:AREA or blobs:AREA (FILTER " +
                                      "one of " + k.values + ", AREA >= 1)");
            return post;
        }
        return key + "=" + text;
    }
    case KORVIX_QUALITY_INTEGER:
        if (!is_int) throw py::type_error(keyword + " must be an int (" + k.values + ")");
        return key + "=" + py::str(value).cast<std::string>();
    case KORVIX_QUALITY_SHARE:
        if (is_str && value.cast<std::string>() == "off") return key + "=off";
        if (!is_float && !is_int) throw py::type_error(keyword + " must be a number or 'off' (" + k.values + ")");
        {
            char number[40];
            std::snprintf(number, sizeof number, "%.17g", value.cast<double>());
            return key + "=" + number;
        }
    default:
        if (is_bool) return key + "=" + (value.cast<bool>() ? "on" : "off");
        if (!is_str) throw py::type_error(keyword + " must be a bool or 'on'/'off'");
        return key + "=" + value.cast<std::string>();
    }
}

// The Python object: the subtractor, a lock that serialises Python threads
// (the GIL is released while the library works), the time stamp counter and
// a move waiting for its frame.
class PySubtractor {
public:
    PySubtractor(int width, int height, bool threaded, const kx::Params& params,
                 const std::optional<kx::quality::Options>& quality = std::nullopt)
        : subtractor_(make(width, height, threaded, params, quality)) {}

    std::string quality() {
        std::lock_guard<std::mutex> lock(mutex_);
        return subtractor_.options().text();
    }
    void set_quality(const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        kx::quality::Options options = subtractor_.options();
        std::string error;
        if (!options.try_apply(text, error)) throw py::value_error("quality: " + error);
        subtractor_.set_options(options);
    }

    py::array apply(const py::handle& frame, const py::object& thresh_index, bool learn,
                    std::optional<int64_t> time) {
        py::array pixels = grey_array(frame, width(), height(), "frame");
        std::optional<py::array> index;
        if (!thresh_index.is_none())
            index = grey_array(thresh_index, width(), height(), "thresh_index");
        kx::Image view = view_of(pixels);
        std::optional<kx::Image> index_view;
        if (index) index_view = view_of(*index);
        kx::Image mask;
        {
            py::gil_scoped_release release;
            std::lock_guard<std::mutex> lock(mutex_);
            const int64_t t = stamp(time);
            apply_pending_move(view);
            if (!learn)
                mask = index_view ? subtractor_.classify(view, *index_view, t) : subtractor_.classify(view, t);
            else if (index_view)
                mask = subtractor_.apply(view, *index_view, t);
            else
                mask = subtractor_.apply(view, t);
        }
        return to_numpy(std::move(mask));
    }

    void update(const py::handle& frame, const py::object& exclusion_mask,
                std::optional<int64_t> time) {
        py::array pixels = grey_array(frame, width(), height(), "frame");
        std::optional<kx::Image> mask;
        if (!exclusion_mask.is_none()) mask = mask_of(exclusion_mask, width(), height());
        kx::Image view = view_of(pixels);
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        const int64_t t = stamp(time);
        apply_pending_move(view);
        kx::Image frame_view = stamped(view, t);
        if (mask)
            subtractor_.update(frame_view, *mask);
        else
            subtractor_.update(frame_view);
    }

    void move(const py::handle& h, const py::object& frame) {
        const zv_homography hom = homography_of(h);
        if (frame.is_none()) {
            std::lock_guard<std::mutex> lock(mutex_);
            pending_move_ = hom;
            return;
        }
        py::array pixels = grey_array(frame, width(), height(), "frame");
        kx::Image view = view_of(pixels);
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        pending_move_.reset();
        subtractor_.move(view, hom);
    }

    void reset() {
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(mutex_);
        pending_move_.reset();
        subtractor_.reset();
    }

    bool initialized() {
        std::lock_guard<std::mutex> lock(mutex_);
        return subtractor_.initialized();
    }

    py::object background() {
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
        if (model != 0 && model != 1) throw py::value_error("model must be 0 (fast) or 1 (slow)");
        std::lock_guard<std::mutex> lock(mutex_);
        return subtractor_.num_samples(static_cast<kx::Model>(model));
    }

    int thresh_index() {
        std::lock_guard<std::mutex> lock(mutex_);
        return subtractor_.thresh_index();
    }
    void set_thresh_index(int index) {
        if (index < 0 || index > 255) throw py::value_error("thresh_index must lie in 0..255");
        std::lock_guard<std::mutex> lock(mutex_);
        subtractor_.set_thresh_index(static_cast<uint8_t>(index));
    }

    int width() const { return subtractor_.width(); }
    int height() const { return subtractor_.height(); }
    py::dict params() const { return params_dict(subtractor_.params()); }
    int64_t next_time() {
        std::lock_guard<std::mutex> lock(mutex_);
        return next_time_;
    }

private:
    static kx::Subtractor make(int width, int height, bool threaded, const kx::Params& params,
                               const std::optional<kx::quality::Options>& quality) {
        try {
            if (quality) return kx::Subtractor(width, height, *quality, threaded, params);
            return kx::Subtractor(width, height, threaded, params);
        } catch (const kx::Error& e) {
            throw py::value_error(e.what());
        }
    }

    int64_t stamp(std::optional<int64_t> time) {
        const int64_t t = time ? *time : next_time_;
        next_time_ = t + 1;
        return t;
    }

    static kx::Image stamped(const kx::Image& view, int64_t t) {
        kx::Image out = kx::Image::wrap(const_cast<uint8_t*>(view.data()), view.stride(),
                                                view.width(), view.height());
        out.set_time(t);
        return out;
    }

    void apply_pending_move(const kx::Image& view) {
        if (!pending_move_) return;
        const zv_homography h = *pending_move_;
        pending_move_.reset();
        subtractor_.move(view, h);
    }

    kx::Subtractor subtractor_;
    std::mutex mutex_;
    int64_t next_time_ = 1;
    std::optional<zv_homography> pending_move_;
};

}  // namespace

PYBIND11_MODULE(korvix, m) {
    m.doc() = "Background subtraction for grey video (libkorvix).";
    m.attr("__version__") = std::to_string(KORVIX_VERSION_MAJOR) + "." +
                            std::to_string(KORVIX_VERSION_MINOR) + "." +
                            std::to_string(KORVIX_VERSION_PATCH);
    py::register_exception<kx::Error>(m, "Error", PyExc_RuntimeError);

    m.def("default_params", [] { return params_dict(korvix_default_params); },
          "The default parameters as a dict.");

    py::class_<PySubtractor>(m, "Subtractor", R"doc(
Background subtractor for grey frames of one size.

Subtractor(width, height, threaded=True, quality=None, **params): params are
those of default_params(); a refused value raises ValueError, an unknown name
TypeError. quality (e.g. "defaults,post=fill5") and the keywords of its keys
(index="adaptive"|"constant[:N]", post="FILTER[,blobs:AREA]" as the korvix
program's --post, blobs=20, light=True, shadows=True, global_=0.5 or "off",
global_frames=14, warmup=20, constant, floor, gain, rise, decay) switch the
quality stage on, starting from the korvix program's defaults, the text first
and then the keywords in order. Without them: the library's plain behaviour.
Frames are 2-D uint8 numpy arrays of shape (height, width), of any row
stride. The library works with the GIL released; one subtractor serialises
the threads that use it.)doc")
        .def(py::init([](int width, int height, bool threaded, const py::object& quality, const py::kwargs& kwargs) {
                 // quality= and the keywords of its keys switch the quality stage
                 // on, starting from the korvix program's defaults; the text
                 // first, then the keywords in order, all through one parser.
                 py::kwargs params;
                 std::vector<std::string> items;
                 if (!quality.is_none()) {
                     if (!py::isinstance<py::str>(quality)) throw py::type_error("quality must be a str");
                     items.push_back(quality.cast<std::string>());
                 }
                 for (const auto& item : kwargs) {
                     const std::string key = py::str(item.first).cast<std::string>();
                     const korvix_quality_key* k = quality_key_of(key);
                     if (!k) {
                         params[item.first] = item.second;
                         continue;
                     }
                     items.push_back(quality_item(key, *k, item.second));
                 }
                 std::optional<kx::quality::Options> options;
                 if (!items.empty() || !quality.is_none()) {
                     options = kx::quality::Options::tools_default();
                     for (const std::string& text : items) {
                         std::string error;
                         if (!options->try_apply(text, error)) throw py::value_error(error);
                     }
                 }
                 return new PySubtractor(width, height, threaded, params_from(params), options);
             }),
             py::arg("width"), py::arg("height"), py::arg("threaded") = true, py::arg("quality") = py::none())
        .def("apply", &PySubtractor::apply, py::arg("frame"),
             py::arg("thresh_index") = py::none(), py::arg("learn") = true,
             py::arg("time") = py::none(), R"doc(
Foreground mask of frame: a new (height, width) uint8 array, 255 at
foreground pixels. Unless learn is False the frame is then learnt except at
its foreground. thresh_index: optional per-pixel threshold index array
(uint8, frame shape); else the uniform thresh_index. The frame is stamped
with time, or with a running counter. All clear while the subtractor fills.)doc")
        .def("update", &PySubtractor::update, py::arg("frame"),
             py::arg("exclusion_mask") = py::none(), py::arg("time") = py::none(),
             "Learns frame, except where exclusion_mask (uint8 or bool, frame shape) is nonzero.")
        .def("move", &PySubtractor::move, py::arg("H"), py::arg("frame") = py::none(), R"doc(
Carries the learnt background along a camera move: H (3x3) maps positions of
the previous view to the current one. With frame (current view) the move
happens now, else with the next frame given to apply or update.)doc")
        .def("reset", &PySubtractor::reset, "Forgets what was learnt.")
        .def_property_readonly("initialized", &PySubtractor::initialized,
                               "True once both models hold all their samples.")
        .def("background", &PySubtractor::background,
             "Per-pixel median of the slow model's samples, or None before the first update.")
        .def("num_samples", &PySubtractor::num_samples, py::arg("model"),
             "Samples present in model 0 (fast) or 1 (slow).")
        .def_property("thresh_index", &PySubtractor::thresh_index, &PySubtractor::set_thresh_index,
                      "Uniform threshold index 0..255 used without a thresh_index array.")
        .def_property("quality", &PySubtractor::quality, &PySubtractor::set_quality,
                      "The quality stage's options as text; setting applies a text over them (what was "
                      "learnt stays).")
        .def_property_readonly("width", &PySubtractor::width)
        .def_property_readonly("height", &PySubtractor::height)
        .def_property_readonly("params", &PySubtractor::params, "The parameters as a dict.")
        .def_property_readonly("next_time", &PySubtractor::next_time,
                               "Time stamp given to the next frame stamped automatically.")
        .def("__repr__", [](PySubtractor& s) {
            return "<korvix.Subtractor " + std::to_string(s.width()) + "x" +
                   std::to_string(s.height()) +
                   (s.initialized() ? " initialized>" : " filling>");
        });
}
