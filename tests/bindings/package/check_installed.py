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
if cv2 is not None:
    # A BGR frame as cv2.VideoCapture gives it, from a synthetic scene.
    bgr = cv2.cvtColor(np.tile(np.arange(64, dtype=np.uint8), (48, 1)), cv2.COLOR_GRAY2BGR)
else:
    bgr = np.zeros((48, 64, 3), np.uint8)
grey = bgr[:, :, 0].copy()
s = korvix.Subtractor(64, 48, threaded=False)
for t in range(20):
    mask = s.apply(grey)
assert mask.shape == (48, 64) and mask.dtype == np.uint8 and mask.flags.c_contiguous
print(f"korvix {korvix.__version__} from {package}; cv2: {cv2 is not None}")
