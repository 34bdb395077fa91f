"""korvix.EventDetector: the library's detector from Python gives the events
that `korvix run --events` writes for the same masks."""
import glob
import json
import os
import sys

import cv2
import numpy as np
import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clips  # noqa: E402

import korvix  # noqa: E402


def test_events_of_the_masks_equal_those_of_korvix_run(tmp_path):
    clip = clips.write_clip(str(tmp_path / "clip.avi"), 120, [(30, 70, 20, 16), (85, 115, 60, 12)])
    ref = clips.korvix_run(clip, str(tmp_path / "ref"), "--masks", str(tmp_path / "ref" / "masks"),
                           "--event-options", "gap=10")
    with open(os.path.join(ref, "events.jsonl")) as f:
        expected = [json.loads(line) for line in f]
    assert len(expected) == 2

    detector = korvix.EventDetector(128, 96, fps=20, options="gap=10")
    capture = cv2.VideoCapture(clip)
    events = []
    masks = sorted(glob.glob(os.path.join(ref, "masks", "bin*.png")))
    assert len(masks) == 120
    for n, path in enumerate(masks, start=1):
        ok, _ = capture.read()
        assert ok
        mask = cv2.imread(path, cv2.IMREAD_UNCHANGED)
        events += detector.push(mask, frame=n, time=capture.get(cv2.CAP_PROP_POS_MSEC) / 1000)
    events += detector.finish()
    assert events == expected


def test_defaults_keys_and_refusals():
    assert korvix.events_default_options() == "share=0.002,min-frames=3,gap=25,cell=8"
    assert "min-frames=" in korvix.events_help()
    d = korvix.EventDetector(32, 24, options="gap=5", min_frames=2)
    assert d.options == "share=0.002,min-frames=2,gap=5,cell=8"
    mask = np.zeros((24, 32), np.uint8)
    mask[4:12, 4:12] = 255
    assert d.push(mask) == []  # frame 1
    share, boxes = d.last_frame
    assert share == pytest.approx(64 / (32 * 24))
    assert boxes == [(4, 4, 8, 8)]
    assert d.push(mask.astype(bool)) == []
    assert d.push(mask[:, :, None]) == []
    for _ in range(6):
        out = d.push(np.zeros((24, 32), np.uint8))
    assert [e["first_frame"] for e in out] == [1] and out[0]["last_frame"] == 3

    refused = [
        (lambda: korvix.EventDetector(32, 24, cell=0), "cell=0: cell takes 1..64"),
        (lambda: korvix.EventDetector(32, 24, options="gap=x"), "gap=x: gap takes 1..100000"),
        (lambda: korvix.EventDetector(0, 24), "width and height"),
        (lambda: d.push(np.zeros((24, 31), np.uint8)), "width 31"),
        (lambda: d.push(np.zeros((24, 32), np.float32)), "dtype uint8 or bool"),
        (lambda: d.push(mask, frame=2), "frame must increase"),
        (lambda: d.push(mask, time=-1.0), "time must not go back"),
    ]
    for call, message in refused:
        with pytest.raises(korvix.ArgumentError, match=message):
            call()
