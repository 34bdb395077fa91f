// korvix.EventDetector: the library's motion events (korvix/events.h) over
// numpy masks. Events come out as the dicts of the JSON lines that
// `korvix run --events` writes, from the same formatter.
#include "events_module.h"

#include <korvix/events.h>
#include <korvix/korvix.hpp>

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <string>

namespace py = pybind11;

namespace {

// Both exception types are stored without taking a reference, so the module has to keep them
// alive. They are set by korvix_python_add_events() before a detector can be created.
PyObject* g_events_error = nullptr;
PyObject* g_events_argument_error = nullptr;

// For bad arguments. The Python error must be set before the throw, because error_already_set
// picks up the pending error and pybind11 hands it back to the caller.
[[noreturn]] void refuse(const std::string& message) {
    PyErr_SetString(g_events_argument_error, message.c_str());
    throw py::error_already_set();
}

// For failures inside the library, raised as a different Python type than refused arguments so
// that callers can catch them apart.
[[noreturn]] void fail(const std::string& message) {
    PyErr_SetString(g_events_error, message.c_str());
    throw py::error_already_set();
}

std::string options_text(const korvix_events_options& o) {
    // A first call without a buffer returns the length, a second one writes the text. For 40
    // characters the string has size 40 and 41 is passed, the terminator landing on the string's
    // own.
    std::string text(korvix_events_format(&o, nullptr, 0), '\0');
    korvix_events_format(&o, text.data(), text.size() + 1);
    return text;
}

// The options text followed by keywords (share=..., min_frames=..., gap=...,
// cell=...), applied in that order through the library's parser.
korvix_events_options options_from(const std::string& text, const py::kwargs& keys) {
    korvix_events_options o = korvix_events_default_options;
    char error[256];
    if (korvix_events_parse(&o, text.c_str(), error, sizeof error) != 0)
        refuse(std::string("options: ") + error);
    for (const auto& item : keys) {
        std::string key = py::str(item.first);
        // Python keywords cannot contain a hyphen, so min_frames=3 is turned into the option
        // "min-frames=3".
        for (char& c : key)
            if (c == '_') c = '-';
        const std::string value = py::str(item.second);
        const std::string one = key + "=" + value;
        // Each keyword is parsed alone, so the error text concerns just that one; later keywords
        // act on the result of earlier ones.
        if (korvix_events_parse(&o, one.c_str(), error, sizeof error) != 0) refuse(error);
    }
    return o;
}

// Wraps one library detector and remembers the last accepted frame number and time, from which
// push() derives defaults and checks order. Ended events queue up in the detector, and take()
// empties that queue after each push() or finish().
class PyEventDetector {
public:
    PyEventDetector(int width, int height, double fps, const std::string& options,
                    const py::kwargs& keys)
        : width_(width), height_(height), fps_(fps), options_(options_from(options, keys)) {
        if (width <= 0 || height <= 0)
            refuse("width and height must be positive; got " + std::to_string(width) + "x" +
                   std::to_string(height));
        // Written as a negated test so that NaN, for which each comparison is false, is refused
        // too.
        if (!(fps > 0 && std::isfinite(fps)))
            refuse("fps must be a positive frame rate; got " + std::to_string(fps));
        kx::ReportCollector collector;
        // Active during the creation call, so that failure() can build the exception text from
        // what the library reported.
        kx::CollectReports collect(collector, kx::CollectReports::Keep);
        detector_.reset(korvix_events_create(width, height, &options_));
        if (!detector_) fail(collect.failure("korvix: creating the event detector failed"));
    }

    // State changes only after the library took the mask. A refused argument leaves the numbering
    // as it was, and the same frame can be pushed again.
    py::list push(const py::handle& object, std::optional<int64_t> frame,
                  std::optional<double> time) {
        // Array-likes are converted as well, but a nested list of integers gets a wider integer
        // type and is refused by the dtype test below.
        py::array a = py::array::ensure(object);
        if (!a) refuse("mask must be a numpy array");
        // A mask of shape (height, width, 1) is accepted by viewing it as a[..., 0], without a
        // copy.
        if (a.ndim() == 3 && a.shape(2) == 1) a = a[py::make_tuple(py::ellipsis(), 0)];
        if (a.ndim() != 2) refuse("mask must be a 2-D array");
        const char kind = a.dtype().kind();
        // The kind alone would also admit uint16, hence the item size test.
        if (!((kind == 'u' && a.itemsize() == 1) || kind == 'b'))
            refuse("mask must have dtype uint8 or bool; got " +
                   py::str(a.dtype()).cast<std::string>());
        if (a.shape(0) != height_ || a.shape(1) != width_)
            refuse("mask has height " + std::to_string(a.shape(0)) + " and width " +
                   std::to_string(a.shape(1)) + "; the detector's are " + std::to_string(height_) +
                   " and " + std::to_string(width_));
        // The first frame is 1, and after 7 comes 8. An explicit number may skip ahead but not
        // repeat or go back.
        const int64_t number = frame ? *frame : last_frame_ ? *last_frame_ + 1 : 1;
        if (last_frame_ && number <= *last_frame_)
            refuse("frame must increase: " + std::to_string(number) + " after " +
                   std::to_string(*last_frame_));
        // At 25 fps frame 1 is at 0 s and frame 26 at 1 s. The default ignores times given
        // earlier, so mixing explicit and default times can fail the order test below.
        const double seconds = time ? *time : static_cast<double>(number - 1) / fps_;
        if (!std::isfinite(seconds) || std::fabs(seconds) > 1e12)
            refuse("time must be finite and at most 1e12 s");
        // Equal times pass, unlike equal frame numbers.
        if (last_time_ && seconds < *last_time_)
            refuse("time must not go back: " + std::to_string(seconds) + " after " +
                   std::to_string(*last_time_));
        // Rows of bytes one after another; bool shares uint8's layout.
        py::array_t<uint8_t, py::array::c_style> packed;
        // Cropped, strided or column-major arrays are copied into contiguous rows; an array
        // already packed is used as it is. The push below relies on this, passing width_ as the
        // distance between rows.
        if (kind == 'b' || !(a.flags() & py::array::c_style))
            packed = py::array_t<uint8_t, py::array::c_style>(
                py::module_::import("numpy").attr("ascontiguousarray")(a, "uint8"));
        else
            packed = py::array_t<uint8_t, py::array::c_style>(a);
        {
            kx::ReportCollector collector;
            kx::CollectReports collect(collector, kx::CollectReports::Keep);
            if (korvix_events_push(detector_.get(), packed.data(), width_, number, seconds) < 0)
                fail(collect.failure("korvix: taking frame " + std::to_string(number) + " failed"));
        }
        last_frame_ = number;
        last_time_ = seconds;
        return take();
    }

    // Events still open are closed first and then collected by the same take() that push() uses.
    py::list finish() {
        if (korvix_events_finish(detector_.get()) < 0) fail("korvix: closing the event failed");
        return take();
    }

    py::tuple last_frame() const {
        const korvix_box* boxes = nullptr;
        int32_t count = 0;
        const double share = korvix_events_last_frame(detector_.get(), &boxes, &count);
        py::list list;
        // The boxes are copied into Python tuples at once, so the result does not depend on the
        // detector's memory.
        for (int32_t i = 0; i < count; ++i)
            list.append(py::make_tuple(boxes[i].x, boxes[i].y, boxes[i].width, boxes[i].height));
        return py::make_tuple(share, list);
    }

    std::string options() const { return options_text(options_); }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    struct Deleter {
        void operator()(korvix_events* d) const { korvix_events_delete(d); }
    };

    // Each event is formatted as a JSON line and parsed back by Python's json module. This keeps
    // the dict keys equal to those in the formatter's text, with no second list of names to
    // maintain.
    py::list take() {
        py::list out;
        py::object loads = py::module_::import("json").attr("loads");
        // Runs until the queue gives NULL; with no ended event the list is empty. Each event is
        // turned into text before the next one is requested.
        while (const korvix_event* e = korvix_events_next(detector_.get())) {
            std::string line(korvix_events_format_event(e, nullptr, 0), '\0');
            korvix_events_format_event(e, line.data(), line.size() + 1);
            out.append(loads(line));
        }
        return out;
    }

    int width_, height_;
    double fps_;
    korvix_events_options options_;
    std::unique_ptr<korvix_events, Deleter> detector_;
    // Empty until the first successful push, so the first frame may have any number.
    std::optional<int64_t> last_frame_;
    std::optional<double> last_time_;
};

}  // namespace

// To be called while the module is being set up. The exception types are stored first, since the
// functions registered below raise them.
void korvix_python_add_events(py::module_& m, PyObject* error, PyObject* argument_error) {
    g_events_error = error;
    g_events_argument_error = argument_error;
    m.def("events_default_options",
          [] { return options_text(korvix_events_default_options); },
          "The event detector's default options in their text form.");
    m.def(
        "events_help",
        [] {
            std::string text(korvix_events_help(nullptr, 0), '\0');
            korvix_events_help(text.data(), text.size() + 1);
            return text;
        },
        "One line per option of the event detector: its range, default and meaning.");
    py::class_<PyEventDetector>(m, "EventDetector", R"doc(
EventDetector(width, height, fps=25.0, options="", **keys): motion events
from a stream of foreground masks, as `korvix run --events` finds them.
options is the text form ("share=0.002,min-frames=3,gap=25,cell=8"); keys
(share=, min_frames=, gap=, cell=) are applied after it. A refused value
raises korvix.ArgumentError naming the key and its range.

push(mask, frame=None, time=None) takes one frame's mask ((height, width)
uint8 or bool, nonzero at the foreground; frame defaults to the previous
one + 1 from 1, time to (frame - 1) / fps) and returns the events that
ended, as dicts with the keys of the JSON lines of korvix run --events.
finish() ends the stream and returns the last events.)doc")
        .def(py::init([](int width, int height, double fps, const std::string& options,
                         const py::kwargs& keys) {
                 // pybind11 takes ownership of the returned pointer. If the constructor throws,
                 // nothing is handed over and the Python error reaches the caller.
                 return new PyEventDetector(width, height, fps, options, keys);
             }),
             py::arg("width"), py::arg("height"), py::arg("fps") = 25.0, py::arg("options") = "")
        .def("push", &PyEventDetector::push, py::arg("mask"), py::arg("frame") = py::none(),
             py::arg("time") = py::none(),
             "Takes one frame's mask; returns the events that ended (dicts).")
        .def("finish", &PyEventDetector::finish,
             "Ends the stream: returns the events still open (dicts).")
        .def_property_readonly("last_frame", &PyEventDetector::last_frame,
                               "(object share, [(x, y, w, h), ...]) of the last pushed mask; "
                               "share -1 before the first.")
        .def_property_readonly("options", &PyEventDetector::options,
                               "The options in their text form.")
        .def_property_readonly("width", &PyEventDetector::width)
        .def_property_readonly("height", &PyEventDetector::height)
        .def("__repr__", [](const PyEventDetector& d) {
            // The options are printed in full text form, defaults included, whichever way they
            // were given.
            return "korvix.EventDetector(" + std::to_string(d.width()) + ", " +
                   std::to_string(d.height()) + ", options=\"" + d.options() + "\")";
        });
}
