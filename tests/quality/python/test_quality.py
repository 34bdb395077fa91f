"""The quality options of the Python module: index= and post= at construction."""
import numpy as np
import pytest

import korvix

W, H = 48, 36


def frame_at(t):
    rng = np.random.default_rng(t)
    y, x = np.mgrid[0:H, 0:W]
    f = (80 + 3 * ((x + y) % 7) + rng.integers(-2, 3, (H, W))).astype(np.uint8)
    if t >= 20:
        x0 = min(2 + t - 20, W - 11)
        f[12:22, x0:x0 + 10] = 220
    if t == 30:
        f[2, 40] = 250
    return f


def run(sub, frames):
    return [sub.apply(frame_at(t)) for t in frames]


def test_a_slow_square_that_arrives_during_the_warm_up_is_still_found():
    # The square enters at frame 20, within the 20 warm-up frames that are
    # learnt everywhere, and moves one pixel per frame: the raw mask keeps
    # its new column from being learnt, so it is found again.
    tuned = korvix.Subtractor(W, H, threaded=False, index="constant", post="clean3")
    masks = run(tuned, range(1, 41))
    assert (masks[-1][13:21, 22:28] != 0).mean() > 0.9


def test_defaults_drop_a_single_changed_pixel_and_keep_the_square():
    plain = korvix.Subtractor(W, H, threaded=False, quality="raw")
    tuned = korvix.Subtractor(W, H, threaded=False, index="adaptive", post="clean5")
    masks_plain = run(plain, range(1, 31))
    masks_tuned = run(tuned, range(1, 31))
    assert masks_plain[-1][2, 40] != 0
    assert masks_tuned[-1][2, 40] == 0
    assert (masks_tuned[-1][13:21, 13:21] != 0).all()


@pytest.mark.parametrize("kwargs, error", [
    ({"post": "median4"}, ValueError),
    ({"index": "constant:300"}, ValueError),
    ({"post": 5}, TypeError),
    ({"index": None}, TypeError),
])
def test_refused_options(kwargs, error):
    with pytest.raises(error):
        korvix.Subtractor(W, H, **kwargs)


def test_other_parameters_still_apply_next_to_the_options():
    with pytest.raises(ValueError):
        korvix.Subtractor(W, H, post="median3", min_matches=99)
    sub = korvix.Subtractor(W, H, post="median3,blobs:4", min_matches=2)
    assert sub.apply(frame_at(1)).shape == (H, W)
    # min_matches is the caller's also under the default options (whose
    # matches=2 would otherwise set the count), unless matches= is given.
    assert ",matches=0," in korvix.Subtractor(W, H, min_matches=3).quality
    assert ",matches=4," in korvix.Subtractor(W, H, min_matches=3, matches=4).quality


def test_quality_text_and_keywords_go_through_one_parser():
    # The text first, then the keywords in order, over the program's defaults.
    a = korvix.Subtractor(W, H, threaded=False, quality="post=fill3,blobs=9,light=off")
    b = korvix.Subtractor(W, H, threaded=False, post="fill3", blobs=9, light=False)
    assert a.quality == b.quality
    assert "post=fill3,blobs=9" in a.quality and "light=off" in a.quality
    assert all((x == y).all() for x, y in zip(run(a, range(1, 41)), run(b, range(1, 41))))
    c = korvix.Subtractor(W, H, threaded=False, global_=0.25, global_frames=20, warmup=3)
    assert "global=0.25,global-frames=20,warmup=3" in c.quality
    # No options: the program's defaults; "raw": the library alone.
    assert korvix.Subtractor(W, H).quality == korvix.Subtractor(W, H, quality="defaults").quality
    assert korvix.Subtractor(W, H).quality.startswith("index=noise,")
    raw = korvix.Subtractor(W, H, quality="raw").quality
    assert raw.startswith("index=constant,constant=0,")
    c.quality = "raw"
    assert c.quality == raw


@pytest.mark.parametrize("kwargs, error", [
    ({"quality": "blobs=-1"}, ValueError),
    ({"quality": "colour=red"}, ValueError),
    ({"quality": 5}, TypeError),
    ({"blobs": "20"}, TypeError),
    ({"light": 1}, TypeError),
    ({"global_": True}, TypeError),
    ({"warmup": 100001}, ValueError),
])
def test_refused_quality_arguments(kwargs, error):
    with pytest.raises(error):
        korvix.Subtractor(W, H, **kwargs)


def test_a_refused_quality_text_keeps_the_options():
    s = korvix.Subtractor(W, H, quality="defaults")
    before = s.quality
    with pytest.raises(ValueError, match="post"):
        s.quality = "post=median4"
    assert s.quality == before
