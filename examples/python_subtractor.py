#!/usr/bin/python3
"""The Python module on a video.

    python_subtractor.py VIDEO [FRAMES]     (needs OpenCV's Python module, cv2)
    python_subtractor.py FRAMES.pgm          (a stream of grey PGM images, e.g.
        ffmpeg -i vtest.avi -f image2pipe -vcodec pgm frames.pgm)
"""
import sys

import numpy as np

import korvix


def pgm_frames(path):
    """Grey frames of a stream of binary PGM (P5) images."""
    data = open(path, "rb").read()
    pos = 0
    while pos < len(data):
        fields = []
        while len(fields) < 4:
            while data[pos:pos + 1].isspace():
                pos += 1
            if data[pos:pos + 1] == b"#":
                pos = data.index(b"\n", pos)
                continue
            end = pos
            while not data[end:end + 1].isspace():
                end += 1
            fields.append(data[pos:end])
            pos = end
        pos += 1  # the single white space before the pixels
        if fields[0] != b"P5" or int(fields[3]) != 255:
            raise ValueError(f"{path}: not an 8-bit binary PGM stream")
        width, height = int(fields[1]), int(fields[2])
        yield np.frombuffer(data, np.uint8, width * height, pos).reshape(height, width)
        pos += width * height


def video_frames(path, count):
    import cv2
    capture = cv2.VideoCapture(path)
    while count > 0:
        ok, frame = capture.read()
        if not ok:
            return
        count -= 1
        yield frame  # BGR as read: korvix converts it to grey as cv2 would


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    path = sys.argv[1]
    if path.endswith(".pgm"):
        frames = pgm_frames(path)
    else:
        frames = video_frames(path, int(sys.argv[2]) if len(sys.argv) > 2 else 50)
    subtractor = None
    for n, frame in enumerate(frames, 1):
        if subtractor is None:  # one subtractor per stream, for its frame size
            subtractor = korvix.Subtractor(frame.shape[1], frame.shape[0])
        mask = subtractor.apply(frame)  # uint8, 255 at foreground pixels
        note = "" if subtractor.initialized else " (learning)"
        print(f"frame {n:3d}: {100.0 * np.count_nonzero(mask) / mask.size:5.2f}% foreground{note}")
    if subtractor is None:
        print("no frames", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
