"""Background subtraction for grey video (libkorvix).

    import korvix
    s = korvix.Subtractor(width, height)
    mask = s.apply(frame)     # frame: (h, w) uint8, (h, w, 1), BGR or BGRA

The masks are those of `korvix run` (its quality options, "defaults");
korvix.Subtractor(width, height, quality="raw") gives the library alone.

korvix.Error (a RuntimeError) is a failure of the library; korvix.ArgumentError
(a korvix.Error and a ValueError) a refused argument.

korvix.EventDetector finds motion events in a stream of masks, as
`korvix run --events` does; korvix.batch runs korvix over many inputs on a
Dask cluster (python3 -m korvix.batch --help).

The compiled part is korvix._korvix; this package re-exports it and leaves
room for parts written in Python.
"""
from ._korvix import (
    ArgumentError,
    Error,
    EventDetector,
    Subtractor,
    __version__,
    default_params,
    events_default_options,
    events_help,
)

__all__ = [
    "ArgumentError",
    "Error",
    "EventDetector",
    "Subtractor",
    "__version__",
    "default_params",
    "events_default_options",
    "events_help",
]
