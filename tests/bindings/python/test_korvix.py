"""The Python module against the C API (called through ctypes) on the same
frames, its refusals of bad input, and its memory over many frames."""
import ctypes
import os
import threading
import tracemalloc

import numpy as np
import pytest

import korvix

W, H = 40, 30
ZV_FORMAT_BINARY, ZV_FORMAT_U8 = 4, 5


class Params(ctypes.Structure):
    _fields_ = [
        ("min_matches", ctypes.c_int32),
        ("thresh_min", ctypes.c_float),
        ("thresh_range", ctypes.c_float),
        ("volatility_thresh", ctypes.c_float),
        ("fast_update_interval", ctypes.c_int32),
        ("fast_num_samples", ctypes.c_int32),
        ("slow_update_interval", ctypes.c_int32),
        ("slow_num_samples", ctypes.c_int32),
        ("similarity_update", ctypes.c_uint8),
        ("neighbor_difference", ctypes.c_uint8),
    ]


@pytest.fixture(scope="module")
def clib():
    lib = ctypes.CDLL(os.environ["KORVIX_LIBRARY"])
    p = ctypes.c_void_p
    lib.korvix_create.restype = p
    lib.korvix_create.argtypes = [ctypes.c_int32, ctypes.c_int32, ctypes.c_uint8, ctypes.POINTER(Params)]
    lib.korvix_delete.argtypes = [p]
    lib.korvix_calc_foreground.restype = p
    lib.korvix_calc_foreground.argtypes = [p, p, p]
    lib.korvix_update.argtypes = [p, p, p]
    lib.zv_image_wrap.restype = p
    lib.zv_image_wrap.argtypes = [p, ctypes.c_int, ctypes.c_int, ctypes.c_int, ctypes.c_int]
    lib.zv_image_set_time.argtypes = [p, ctypes.c_int64]
    lib.zv_image_delete.argtypes = [p]
    lib.zv_image_read_pixels_c.restype = ctypes.POINTER(ctypes.c_uint8)
    lib.zv_image_read_pixels_c.argtypes = [p, ctypes.c_int, ctypes.POINTER(ctypes.c_int32)]
    return lib


class CSubtractor:
    """The C calls that apply() stands for: calc_foreground, then update
    with the mask as exclusion, frames stamped 1, 2, 3, ..."""

    def __init__(self, lib, threaded=False, **params):
        self.lib = lib
        p = Params.in_dll(lib, "korvix_default_params")
        p = Params.from_buffer_copy(p)
        for key, value in params.items():
            setattr(p, key, value)
        self.k = lib.korvix_create(W, H, threaded, ctypes.byref(p))
        assert self.k
        self.index = np.zeros((H, W), np.uint8)
        self.time = 0

    def _wrap(self, array):
        image = self.lib.zv_image_wrap(array.ctypes.data, array.strides[0], ZV_FORMAT_U8, W, H)
        assert image
        return image

    def apply(self, frame):
        frame = np.ascontiguousarray(frame)
        self.time += 1
        image, index = self._wrap(frame), self._wrap(self.index)
        self.lib.zv_image_set_time(image, self.time)
        mask = self.lib.korvix_calc_foreground(self.k, image, index)
        assert mask
        self.lib.korvix_update(self.k, image, mask)
        stride = ctypes.c_int32()
        pixels = self.lib.zv_image_read_pixels_c(mask, 0, ctypes.byref(stride))
        rows = np.ctypeslib.as_array(pixels, shape=(H * stride.value,)).reshape(H, stride.value)
        out = rows[:, :W].copy()
        for i in (mask, image, index):
            self.lib.zv_image_delete(i)
        return out

    def close(self):
        self.lib.korvix_delete(self.k)


def scene(t, rng=None):
    y, x = np.mgrid[0:H, 0:W]
    frame = ((x * 7 + y * 13) % 200 + 20).astype(np.uint8)
    if t > 16:
        left = (t * 3) % W
        frame[8:16, left:left + 6] = 250
    if rng is not None:
        frame = np.clip(frame.astype(int) + rng.integers(-2, 3, frame.shape), 0, 255).astype(np.uint8)
    return frame


PARAM_CASES = [
    pytest.param({}, True, id="defaults-threaded"),
    pytest.param({}, False, id="defaults-unthreaded"),
    pytest.param({"similarity_update": False}, True, id="fifo"),
    pytest.param({"min_matches": 3, "fast_num_samples": 4}, False, id="count-form"),
    pytest.param({"neighbor_difference": True, "slow_update_interval": 3}, True, id="neighbourhood"),
]


@pytest.mark.parametrize("params,threaded", PARAM_CASES)
def test_masks_equal_those_of_the_c_api(clib, params, threaded):
    rng = np.random.default_rng(7)
    ours = korvix.Subtractor(W, H, threaded=threaded, quality="raw", **params)
    theirs = CSubtractor(clib, **params)
    seen = 0
    for t in range(1, 41):
        frame = scene(t, rng)
        mask = ours.apply(frame)
        assert mask.dtype == np.uint8 and mask.shape == (H, W)
        np.testing.assert_array_equal(mask, theirs.apply(frame), err_msg=f"frame {t}")
        seen += int(np.count_nonzero(mask))
    theirs.close()
    assert seen > 0
    assert set(np.unique(mask)) <= {0, 255}
    assert ours.initialized


STRIDED = [
    pytest.param(lambda f: f, id="contiguous"),
    pytest.param(lambda f: np.pad(f, ((0, 0), (0, 9)))[:, :W], id="padded-rows"),
    pytest.param(lambda f: np.repeat(f, 2, axis=1)[:, ::2], id="column-step"),
    pytest.param(lambda f: np.ascontiguousarray(f[::-1])[::-1], id="negative-row-stride"),
    pytest.param(lambda f: np.asfortranarray(f), id="fortran-order"),
    pytest.param(lambda f: np.ascontiguousarray(f.T).T, id="transposed"),
]


@pytest.mark.parametrize("layout", STRIDED)
def test_any_layout_gives_the_contiguous_masks(layout):
    a = korvix.Subtractor(W, H, threaded=False)
    b = korvix.Subtractor(W, H, threaded=False)
    for t in range(1, 31):
        frame = scene(t)
        view = layout(frame)
        np.testing.assert_array_equal(view, frame)
        np.testing.assert_array_equal(b.apply(view), a.apply(frame), err_msg=f"frame {t}")


BAD_FRAMES = [
    pytest.param(np.zeros((H, W, 2), np.uint8), "got shape (30, 40, 2)", id="two-channels"),
    pytest.param(np.zeros((H, W, 3), np.float32), "uint8", id="float-colour"),
    pytest.param(np.zeros((H, W, 3, 1), np.uint8), "got shape (30, 40, 3, 1)", id="four-dimensions"),
    pytest.param(np.zeros((H, W), np.float32), "uint8", id="float32"),
    pytest.param(np.zeros((H, W), np.uint16), "uint8", id="uint16"),
    pytest.param(np.zeros((H, W), np.int8), "uint8", id="int8"),
    pytest.param(np.zeros((H, W), bool), "uint8", id="bool"),
    pytest.param(np.zeros(H * W, np.uint8), "got shape (1200,)", id="flat"),
    pytest.param(np.zeros((W, H), np.uint8), "height 30 and width 40", id="transposed-shape"),
    pytest.param(np.zeros((H, W + 1), np.uint8), "height 30 and width 40", id="wider"),
    pytest.param(np.zeros((0, 0), np.uint8), "height 30 and width 40", id="empty"),
    pytest.param([[0] * W] * H, "uint8", id="list-of-ints"),
    pytest.param("frame", "", id="string"),
]


@pytest.mark.parametrize("frame,expected", BAD_FRAMES)
def test_bad_frames_are_refused_with_clear_errors(frame, expected, capfd):
    s = korvix.Subtractor(W, H)
    for call in (lambda: s.apply(frame), lambda: s.update(frame),
                 lambda: s.apply(scene(0), thresh_index=frame),
                 lambda: s.move(np.eye(3), frame)):
        with pytest.raises(korvix.ArgumentError, match=expected.replace("(", r"\(").replace(")", r"\)")):
            call()
    with pytest.raises(ValueError, match="thresh_index"):
        s.apply(scene(0), thresh_index=np.zeros((H, W, 3), np.uint8))
    assert capfd.readouterr().err == ""
    assert s.next_time == 1, "refused frames use no time stamp"
    assert s.num_samples(1) == 0


def test_parameters():
    defaults = korvix.default_params()
    s = korvix.Subtractor(W, H, min_matches=2, similarity_update=False, thresh_min=0.1)
    assert s.params["min_matches"] == 2 and s.params["similarity_update"] is False
    assert s.params["thresh_min"] == pytest.approx(0.1)
    assert s.params["slow_num_samples"] == defaults["slow_num_samples"]
    assert (s.width, s.height) == (W, H)
    with pytest.raises(TypeError, match="unknown parameter 'min_match'"):
        korvix.Subtractor(W, H, min_match=2)
    with pytest.raises(TypeError, match="must be an int"):
        korvix.Subtractor(W, H, min_matches=1.5)
    with pytest.raises(TypeError, match="must be a bool"):
        korvix.Subtractor(W, H, similarity_update=1)
    with pytest.raises(ValueError, match="32-bit"):
        korvix.Subtractor(W, H, fast_num_samples=2**40)
    # The library's 8-bit limits, named with their ranges.
    for name, value, allowed, others in (
            ("fast_num_samples", 256, "1..255", {}),
            ("slow_num_samples", 100000, "1..255", {}),
            ("min_matches", 256, "0..255", {"fast_num_samples": 200, "slow_num_samples": 200})):
        with pytest.raises(ValueError, match=f"{name} is {value}; it must lie in {allowed}"):
            korvix.Subtractor(W, H, **{name: value}, **others)
    assert korvix.Subtractor(W, H, fast_num_samples=255, slow_num_samples=255,
                             min_matches=255).params["min_matches"] == 255
    for bad in ({"min_matches": 15}, {"thresh_min": -0.01}, {"fast_update_interval": 2},
                {"slow_num_samples": 0}):
        with pytest.raises(ValueError):
            korvix.Subtractor(W, H, **bad)
    for size in ((0, 10), (10, -1)):
        with pytest.raises(ValueError, match="at least 1"):
            korvix.Subtractor(*size)


@pytest.mark.parametrize("bad, message", [
    ({"min_matches": 20}, r"min_matches is 20; it must lie in 0\.\.14"),
    ({"thresh_min": 1.5}, r"thresh_min is 1\.5; it must lie in 0\.\.1"),
    ({"slow_update_interval": 1}, r"slow_update_interval is 1; it must be above fast_update_interval \(1\)"),
    ({"fast_num_samples": 0, "min_matches": 0}, r"fast_num_samples is 0; it must be at least 1"),
    ({"volatility_thresh": 1e6}, r"volatility_thresh is 1e\+06"),
])
def test_refused_parameters_are_named_with_their_range(bad, message, capfd):
    with pytest.raises(korvix.ArgumentError, match=message) as caught:
        korvix.Subtractor(W, H, **bad)
    assert isinstance(caught.value, ValueError) and isinstance(caught.value, korvix.Error)
    assert capfd.readouterr().err == "", "the error reaches the user once, as the exception"


def test_time_stamps_are_64_bit_and_never_overflow():
    s = korvix.Subtractor(W, H, threaded=False)
    s.apply(scene(0), time=2**62)
    assert s.next_time == 2**62 + 1
    s.apply(scene(0), time=2**63 - 2)
    assert s.next_time == 2**63 - 1
    with pytest.raises(korvix.ArgumentError, match="counter"):
        s.apply(scene(0))
    with pytest.raises(korvix.ArgumentError, match="time must lie in"):
        s.apply(scene(0), time=2**63 - 1)
    with pytest.raises((TypeError, OverflowError)):
        s.apply(scene(0), time=2**63)
    s.apply(scene(0), time=-5)
    assert s.next_time == -4


def bgr_to_grey(bgr):
    """OpenCV's COLOR_BGR2GRAY for 8-bit pixels, written out."""
    b, g, r = (bgr[..., i].astype(np.uint32) for i in range(3))
    return ((b * 3735 + g * 19235 + r * 9798 + 16384) >> 15).astype(np.uint8)


def colour_scene(t):
    rng = np.random.default_rng(1000 + t)
    bgr = np.stack([scene(t), np.roll(scene(t), 3, axis=1), 255 - scene(t)], axis=-1)
    return np.clip(bgr.astype(int) + rng.integers(-3, 4, bgr.shape), 0, 255).astype(np.uint8)


COLOUR_FORMS = [
    pytest.param(lambda bgr: bgr, id="bgr"),
    pytest.param(lambda bgr: np.concatenate([bgr, np.full(bgr.shape[:2] + (1,), 77, np.uint8)], -1), id="bgra"),
    pytest.param(lambda bgr: np.pad(bgr, ((0, 0), (0, 5), (0, 1)))[:, :W, :3], id="bgr-padded"),
    pytest.param(lambda bgr: np.ascontiguousarray(bgr[:, ::-1])[:, ::-1], id="bgr-reversed-columns"),
    pytest.param(lambda bgr: bgr_to_grey(bgr)[:, :, None], id="grey-h-w-1"),
    pytest.param(lambda bgr: np.repeat(bgr_to_grey(bgr)[:, :, None], 2, axis=2)[:, :, :1], id="grey-h-w-1-strided"),
]


# Frames as cv2.VideoCapture gives them subtract as their grey conversion.
@pytest.mark.parametrize("form", COLOUR_FORMS)
def test_colour_frames_give_the_masks_of_their_grey(form):
    a = korvix.Subtractor(W, H, threaded=False)
    b = korvix.Subtractor(W, H, threaded=False)
    for t in range(1, 31):
        bgr = colour_scene(t)
        np.testing.assert_array_equal(b.apply(form(bgr)), a.apply(bgr_to_grey(bgr)),
                                      err_msg=f"frame {t}")
    b.update(form(colour_scene(31)))
    a.update(bgr_to_grey(colour_scene(31)))
    np.testing.assert_array_equal(b.background(), a.background())


def test_the_grey_conversion_is_opencvs():
    cv2 = pytest.importorskip("cv2")
    # Every colour once: 4096 x 4096 pixels, B and G from the position, R from the row block.
    values = np.arange(2**24, dtype=np.uint32)
    bgr = np.stack([values & 255, (values >> 8) & 255, values >> 16], -1).astype(np.uint8)
    bgr = bgr.reshape(4096, 4096, 3)
    np.testing.assert_array_equal(bgr_to_grey(bgr), cv2.cvtColor(bgr, cv2.COLOR_BGR2GRAY))
    rng = np.random.default_rng(5)
    bgra = np.concatenate([bgr[:64, :300], rng.integers(0, 256, (64, 300, 1), dtype=np.uint8)], -1)
    np.testing.assert_array_equal(bgr_to_grey(bgra), cv2.cvtColor(bgra, cv2.COLOR_BGRA2GRAY))
    # The module's own conversion, seen through a subtractor that learns one frame.
    tile = np.ascontiguousarray(bgr[::16, ::16])
    h, w = tile.shape[:2]
    s = korvix.Subtractor(w, h, threaded=False)
    s.update(tile)
    np.testing.assert_array_equal(s.background(), cv2.cvtColor(tile, cv2.COLOR_BGR2GRAY))


@pytest.mark.parametrize("width", [1, 7, 37, 64, 333])
def test_masks_and_backgrounds_are_c_contiguous(width):
    s = korvix.Subtractor(width, 5, threaded=False)
    frame = np.arange(width * 5, dtype=np.uint32).reshape(5, width).astype(np.uint8)
    for _ in range(15):
        mask = s.apply(frame)
    assert mask.flags.c_contiguous and mask.shape == (5, width) and mask.dtype == np.uint8
    background = s.background()
    assert background.flags.c_contiguous
    np.testing.assert_array_equal(background, frame)


def test_default_params_are_the_libraries(clib):
    c = Params.in_dll(clib, "korvix_default_params")
    for name, value in korvix.default_params().items():
        assert getattr(c, name) == pytest.approx(value), name


def test_update_learns_except_under_the_exclusion_mask():
    s = korvix.Subtractor(W, H, threaded=False, similarity_update=False)
    grey = np.full((H, W), 100, np.uint8)
    for _ in range(14):
        s.update(grey)
    assert s.initialized
    bright = np.full((H, W), 200, np.uint8)
    keep = np.zeros((H, W), bool)
    keep[:, :10] = True  # columns 0..9 must not learn
    for _ in range(20):
        s.update(bright, exclusion_mask=keep)
    mask = s.apply(bright, learn=False)
    assert np.all(mask[:, :10] == 255) and np.all(mask[:, 10:] == 0)
    for bad, kind in ((np.zeros((H, W), np.float32), "uint8 or bool"), (np.zeros((H, 3), bool), "shape")):
        with pytest.raises(ValueError, match=kind):
            s.update(bright, exclusion_mask=bad)


def test_learn_false_classifies_without_learning():
    s = korvix.Subtractor(W, H, threaded=False)
    for t in range(1, 20):
        s.apply(scene(0))
    before = s.background()
    dark = np.zeros((H, W), np.uint8)
    for _ in range(10):
        assert np.count_nonzero(s.apply(dark, learn=False)) > 0
    np.testing.assert_array_equal(s.background(), before)


def test_move_now_or_with_the_next_frame():
    now = korvix.Subtractor(W, H, threaded=False)
    later = korvix.Subtractor(W, H, threaded=False)
    for t in range(1, 21):
        now.apply(scene(0))
        later.apply(scene(0))
    shift = np.array([[1, 0, 3], [0, 1, 0], [0, 0, 1]], np.float64)
    moved = np.roll(scene(0), 3, axis=1)
    now.move(shift, moved)
    later.move(shift.tolist())
    np.testing.assert_array_equal(later.apply(moved), now.apply(moved))
    for bad in (np.eye(2), np.eye(3)[:, :2], [[np.nan, 0, 0], [0, 1, 0], [0, 0, 1]], "H"):
        with pytest.raises(ValueError, match="H must"):
            now.move(bad)


# Homographies no camera move gives are refused at once, also without a
# frame (instead of failing the next apply), and the subtractor goes on.
@pytest.mark.parametrize("H_, expected", [
    pytest.param(np.zeros((3, 3)), "singular", id="zero"),
    pytest.param([[1, 2, 3], [2, 4, 6], [0, 0, 1]], "singular", id="dependent-rows"),
    pytest.param([[1, 0, 0], [0, 1, 0], [0, 0, 1e-30]], "singular", id="vanishing"),
    pytest.param([[1, 0, 0], [0, 1, 0], [0, 0, np.inf]], "finite", id="infinite"),
    pytest.param([[1, 0, 0], [0, 1, 0], [-1 / 20, 0, 1]], "infinity", id="horizon-in-view"),
    pytest.param([[1, 0, 0], [0, 1, 0], [0, 0, 0]], "singular", id="zero-corner"),
])
def test_degenerate_moves_are_refused_at_once(H_, expected, capfd):
    s = korvix.Subtractor(W, H, threaded=False)
    for _ in range(20):
        s.apply(scene(0))
    for frame in (None, scene(0)):
        with pytest.raises(ValueError, match=expected) as caught:
            s.move(H_, frame)
        assert isinstance(caught.value, korvix.Error)
    assert np.count_nonzero(s.apply(scene(0))) == 0
    # A strong but regular perspective is accepted.
    s.move([[1, 0, 0], [0, 1, 0], [-1 / 200, 0, 1]])
    s.apply(scene(0))
    assert capfd.readouterr().err == ""


def test_reset_and_background():
    s = korvix.Subtractor(W, H)
    assert s.background() is None and not s.initialized
    for v in (90, 10, 70, 30, 50, 20, 60):  # the slow model fills first
        s.update(np.full((H, W), v, np.uint8))
    np.testing.assert_array_equal(s.background(), np.full((H, W), 50, np.uint8))
    for _ in range(7):
        s.apply(scene(0))
    assert s.initialized
    s.reset()
    assert not s.initialized and s.background() is None
    assert np.count_nonzero(s.apply(scene(40))) == 0, "filling again"


def test_thresh_index():
    s = korvix.Subtractor(W, H, threaded=False, quality="raw")
    base = np.full((H, W), 100, np.uint8)
    for _ in range(14):
        s.apply(base)
    off = base + 45  # above thresh_min (10) plus the most volatility adds (30), below 10 + 40
    assert np.all(s.apply(off, learn=False) == 255)
    assert np.all(s.apply(off, thresh_index=np.full((H, W), 255, np.uint8), learn=False) == 0)
    s.thresh_index = 255
    assert s.thresh_index == 255
    assert np.all(s.apply(off, learn=False) == 0)
    with pytest.raises(ValueError):
        s.thresh_index = 256


def test_thresh_index_under_the_default_noise_thresholds():
    # The defaults set thresholds from the noise, not from an index: an index
    # array is refused, the uniform index replaces the noise thresholds.
    s = korvix.Subtractor(W, H, threaded=False)
    assert s.quality.startswith("index=noise,")
    with pytest.raises(korvix.ArgumentError, match="index=noise"):
        s.apply(np.full((H, W), 100, np.uint8), thresh_index=np.zeros((H, W), np.uint8))
    s.thresh_index = 40
    assert s.thresh_index == 40
    assert s.quality.startswith("index=constant,constant=40,")
    adaptive = korvix.Subtractor(W, H, threaded=False, index="adaptive")
    mask = adaptive.apply(np.full((H, W), 100, np.uint8), thresh_index=np.zeros((H, W), np.uint8))
    assert mask.shape == (H, W)


def test_masks_are_owned_by_python():
    s = korvix.Subtractor(W, H)
    masks = [s.apply(scene(t)) for t in range(1, 30)]
    last = masks[-1].copy()
    del s
    np.testing.assert_array_equal(masks[-1], last)
    masks[-1][:] = 1  # writable, and the library no longer uses it
    assert masks[-1].flags.writeable


def test_threads_sharing_one_subtractor_and_threads_with_their_own():
    frames = [scene(t) for t in range(1, 60)]
    expected = korvix.Subtractor(W, H, threaded=False)
    expected_masks = [expected.apply(f) for f in frames]
    results = {}

    def own(i):
        s = korvix.Subtractor(W, H, threaded=True)
        results[i] = [s.apply(f) for f in frames]

    shared = korvix.Subtractor(W, H)
    errors = []

    def use_shared():
        try:
            for f in frames:
                shared.apply(f)
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=own, args=(i,)) for i in range(3)]
    threads += [threading.Thread(target=use_shared) for _ in range(2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert not errors
    for masks in results.values():
        for got, want in zip(masks, expected_masks):
            np.testing.assert_array_equal(got, want)
    assert shared.next_time == 2 * len(frames) + 1


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def test_no_leak_over_1000_applies():
    width, height = 320, 240  # a lost mask would be 76 kB per frame
    s = korvix.Subtractor(width, height)
    rng = np.random.default_rng(3)
    frames = [rng.integers(0, 256, (height, width), dtype=np.uint8) for _ in range(8)]
    for i in range(100):  # warm-up: the pool and the allocator settle
        s.apply(frames[i % 8])
    tracemalloc.start()
    rss_before = rss_bytes()
    for i in range(1000):
        s.apply(frames[i % 8])
    rss_growth = rss_bytes() - rss_before
    _, python_peak = tracemalloc.get_traced_memory()
    tracemalloc.stop()
    assert rss_growth < 8 * 2**20, f"RSS grew by {rss_growth} bytes"
    assert python_peak < 2**20, f"Python allocations peaked at {python_peak} bytes"


def test_out_of_memory_is_a_memory_error():
    # Under an address-space limit a large subtractor cannot get its memory:
    # MemoryError, while refused parameters stay a ValueError.
    import subprocess
    import sys
    child = r"""
import resource, sys
import korvix
with open("/proc/self/status") as status:
    size = next(int(l.split()[1]) * 1024 for l in status if l.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (256 << 20), size + (256 << 20)))
try:
    korvix.Subtractor(16000, 16000, threaded=False)
except MemoryError as e:
    assert "out of memory for a 16000x16000 subtractor" in str(e), e
else:
    sys.exit("no MemoryError")
try:
    korvix.Subtractor(16, 16, min_matches=15)
except ValueError:
    pass
else:
    sys.exit("no ValueError")
"""
    done = subprocess.run([sys.executable, "-c", child], capture_output=True, text=True,
                          env=os.environ, timeout=120)
    assert done.returncode == 0, done.stdout + done.stderr
