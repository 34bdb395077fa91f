// The event detector's part of korvix._korvix.
#pragma once

#include <pybind11/pybind11.h>

// Adds EventDetector, events_default_options and events_help to the module;
// failures raise `error`, refused arguments `argument_error`.
void korvix_python_add_events(pybind11::module_& m, PyObject* error, PyObject* argument_error);
