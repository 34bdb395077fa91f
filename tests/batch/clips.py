"""Small generated clips for the tests of events and batch: a textured
background and squares that enter and leave the view at known frames."""
import os
import subprocess

import cv2
import numpy as np

KORVIX = os.environ.get("KORVIX_PROGRAM", "korvix")


def texture(width, height, seed):
    rng = np.random.default_rng(seed)
    img = np.full((height, width), 120, np.uint8)
    for _ in range(width * height // 150):
        x, y = rng.integers(0, width), rng.integers(0, height)
        w, h = rng.integers(4, 24, size=2)
        img[y:y + h, x:x + w] = rng.integers(60, 190)
    return cv2.GaussianBlur(img, (0, 0), 2.0)


def write_clip(path, frames, crossings, width=128, height=96, seed=1, fps=20):
    """An MJPG AVI of `frames` frames; each crossing (enter, leave, y, side)
    is a square visible from frame `enter` to `leave` (numbers from 1),
    moving from the left edge to the right one."""
    background = texture(width, height, seed)
    writer = cv2.VideoWriter(path, cv2.VideoWriter_fourcc(*"MJPG"), fps, (width, height), True)
    assert writer.isOpened(), path
    for n in range(1, frames + 1):
        img = background.copy()
        for enter, leave, y, side in crossings:
            if enter <= n <= leave:
                t = (n - enter) / max(leave - enter, 1)
                x = int(-side + 1 + t * (width + side - 2))
                img[y:y + side, max(x, 0):max(x + side, 0)] = 250
        writer.write(cv2.cvtColor(img, cv2.COLOR_GRAY2BGR))
    writer.release()
    return path


def korvix_run(clip, out_dir, *options):
    """`korvix run` on its own, as a user runs it: the reference results."""
    os.makedirs(out_dir, exist_ok=True)
    cmd = [KORVIX, "run", clip, "--quiet", "--events", os.path.join(out_dir, "events.jsonl"),
           "--summary", os.path.join(out_dir, "summary.csv"), *options]
    result = subprocess.run(cmd, capture_output=True, text=True)
    assert result.returncode == 0, result.stderr
    return out_dir
