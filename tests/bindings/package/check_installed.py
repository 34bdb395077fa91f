"""Run inside the virtual environment that venv_test.sh made: the installed
package imports from that environment by itself, carries its version, its
licence and its type stubs, and subtracts a frame as cv2 delivers it."""
import importlib.metadata
import os
import sys
from pathlib import Path

import numpy as np

import korvix

venv = Path(sys.argv[1]).resolve()
package = Path(korvix.__file__).resolve().parent
assert venv in package.parents, f"imported {package}, not the package installed in {venv}"
assert "LD_LIBRARY_PATH" not in os.environ

assert korvix.__version__ == importlib.metadata.version("korvix"), korvix.__version__
meta = importlib.metadata.metadata("korvix")
assert meta["License"] == "BSD-3-Clause", meta["License"]
assert (package / "py.typed").is_file()
assert (package / "_korvix.pyi").is_file()
assert any((package / "..").glob("korvix-*.dist-info/LICENSE*"))

try:
    import cv2
except ImportError:
    cv2 = None


def bgr_frame(t):
    """A BGR frame as cv2.VideoCapture gives it: a textured scene, a square moving."""
    y, x = np.mgrid[0:48, 0:64]
    bgr = np.stack([(x * 3 + y) % 200, (x + y * 5) % 180, (x * 7) % 220], -1).astype(np.uint8)
    if t > 16:
        bgr[10:20, t:t + 10] = (250, 30, 90)
    return bgr


def grey(bgr):
    if cv2 is not None:
        return cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY)
    b, g, r = (bgr[..., i].astype(np.uint32) for i in range(3))
    return ((b * 3735 + g * 19235 + r * 9798 + 16384) >> 15).astype(np.uint8)


colour = korvix.Subtractor(64, 48, threaded=False)
plain = korvix.Subtractor(64, 48, threaded=False)
for t in range(1, 31):
    mask = colour.apply(bgr_frame(t))
    assert np.array_equal(mask, plain.apply(grey(bgr_frame(t)))), t
assert mask.shape == (48, 64) and mask.dtype == np.uint8 and mask.flags.c_contiguous
assert np.count_nonzero(mask) > 0
print(f"korvix {korvix.__version__} from {package}; cv2: {cv2 is not None}")
