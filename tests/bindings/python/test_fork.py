"""A threaded subtractor (the default) used in a child process that
multiprocessing forks after the subtractor's workers have run: the child
must not hang, and must get the masks the parent gets for the same frames."""
import hashlib
import multiprocessing

import numpy as np
import pytest

korvix = pytest.importorskip("korvix")

# Large enough for the workers to take part wherever two CPUs are free.
W, H = 640, 480
TIMEOUT = 60


def frames(first, count):
    """Textured background with noise and a bright square moving across."""
    rng = np.random.default_rng(first)
    y, x = np.mgrid[0:H, 0:W]
    background = (90 + (x * 5 + y * 3) % 50).astype(np.int16)
    out = []
    for t in range(first, first + count):
        f = background + rng.integers(-3, 4, size=(H, W))
        sx = (t * 11) % (W - 80)
        f[200:280, sx:sx + 80] = 220
        out.append(np.clip(f, 0, 255).astype(np.uint8))
    return out


def digests(subtractor, frames_):
    return [hashlib.sha256(subtractor.apply(f).tobytes()).hexdigest() for f in frames_]


def child(subtractor, frames_, queue):
    queue.put(digests(subtractor, frames_))


@pytest.mark.parametrize("pause", [0.0, 0.01], ids=["workers-spinning", "workers-blocked"])
def test_child_after_fork_gets_the_masks_of_the_parent(pause):
    ctx = multiprocessing.get_context("fork")
    threaded = korvix.Subtractor(W, H)
    plain = korvix.Subtractor(W, H, threaded=False)
    learnt = frames(1, 30)
    assert digests(threaded, learnt) == digests(plain, learnt)
    if pause:
        import time
        time.sleep(pause)

    later = frames(31, 20)
    queue = ctx.Queue()
    process = ctx.Process(target=child, args=(threaded, later, queue))
    process.start()
    try:
        from_child = queue.get(timeout=TIMEOUT)
    except Exception:  # queue.Empty: the child hung or died
        from_child = None
    process.join(timeout=TIMEOUT)
    if process.is_alive():
        process.kill()
        process.join()
    assert from_child is not None, f"the child gave no masks within {TIMEOUT} s (exit code {process.exitcode})"
    assert process.exitcode == 0

    # The parent's subtractor and an unthreaded one, on the same frames.
    expected = digests(plain, later)
    assert from_child == expected
    assert digests(threaded, later) == expected
