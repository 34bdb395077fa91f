"""The Python side of the cross-binding test (tests/bindings/cross_binding.cpp).

usage: cross_binding_masks.py FRAMES W H text|keywords|none OPTIONS OUT

Reads the frames (W x H bytes each, one after the other), runs them through
korvix.Subtractor with the quality options OPTIONS, given as quality=OPTIONS
(text) or as one keyword per key (keywords), or with no arguments beyond the
size (none, OPTIONS ignored), and writes the masks to OUT the same way.
"""
import sys

import numpy as np

import korvix


def keywords(text):
    """OPTIONS as keyword arguments: ints as int, on/off as bool, shares as
    float (or "off"), index and post in the korvix program's forms."""
    out = {}
    for item in text.split(","):
        if "=" not in item:  # a preset
            out["quality"] = item
            continue
        key, value = item.split("=", 1)
        name = key.replace("-", "_")
        if name == "global":
            name = "global_"
        if value in ("on", "off") and key != "global":
            out[name] = value == "on"
        elif key == "global":
            out[name] = value if value == "off" else float(value)
        elif key in ("index", "post"):
            out[name] = value
        else:
            out[name] = int(value)
    return out


def main():
    frames_path, w, h, mode, text, out_path = sys.argv[1:]
    w, h = int(w), int(h)
    frames = np.fromfile(frames_path, dtype=np.uint8).reshape(-1, h, w)
    if mode == "none":
        sub = korvix.Subtractor(w, h)
    elif mode == "text":
        sub = korvix.Subtractor(w, h, threaded=False, quality=text)
    else:
        sub = korvix.Subtractor(w, h, threaded=False, **keywords(text))
    with open(out_path, "wb") as out:
        for frame in frames:
            out.write(np.ascontiguousarray(sub.apply(frame)).tobytes())


if __name__ == "__main__":
    main()
