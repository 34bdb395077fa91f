"""korvix batch on a LocalCluster of two worker processes on 127.0.0.1: the
results of every clip equal those of korvix run; a worker killed in the
middle of a task still gives every clip exactly once; a corrupt clip is
reported and the others complete; a re-run skips finished inputs."""
import csv
import glob
import json
import os
import signal
import sys
import threading
import time

import pytest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import clips  # noqa: E402

from distributed import Client, LocalCluster  # noqa: E402

import korvix.batch as batch  # noqa: E402

RUN_OPTIONS = ["--threads", "off", "--event-options", "gap=10"]


@pytest.fixture(scope="module")
def cluster():
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True, host="127.0.0.1",
                      dashboard_address=None, silence_logs=50) as c:
        with Client(c) as client:
            client.wait_for_workers(2, timeout=60)
            yield c, client


@pytest.fixture(scope="module")
def four_clips(tmp_path_factory):
    d = tmp_path_factory.mktemp("clips")
    crossings = [
        [(20, 50, 10, 16)],
        [(15, 35, 40, 12), (60, 80, 20, 20)],
        [(40, 75, 60, 18)],
        [],
    ]
    return [clips.write_clip(str(d / ("clip%d.avi" % i)), 90, c, seed=i + 1)
            for i, c in enumerate(crossings)]


def settings(cluster, inputs, out, **kw):
    c, _ = cluster
    return batch.Settings(inputs=list(inputs), out=str(out), run_args=list(RUN_OPTIONS),
                          scheduler=c.scheduler_address, korvix=clips.KORVIX, quiet=True, **kw)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def manifest(out):
    with open(os.path.join(out, "manifest.jsonl")) as f:
        return [json.loads(line) for line in f]


def expect_like_korvix_run(clip, out, name, reference_dir, masks=True, options=RUN_OPTIONS):
    options = list(options)
    if masks:
        options += ["--masks", os.path.join(reference_dir, "masks")]
    ref = clips.korvix_run(clip, reference_dir, *options)
    got = os.path.join(out, name)
    assert read(os.path.join(got, "events.jsonl")) == read(os.path.join(ref, "events.jsonl"))
    if masks:
        names = sorted(os.listdir(os.path.join(ref, "masks")))
        assert names and sorted(os.listdir(os.path.join(got, "masks"))) == names
        for m in names:
            assert read(os.path.join(got, "masks", m)) == read(os.path.join(ref, "masks", m)), m


def test_results_equal_korvix_run_and_a_rerun_skips(cluster, four_clips, tmp_path):
    out = tmp_path / "out"
    results = batch.run_batch(settings(cluster, four_clips, out, masks=True))
    assert [r["status"] for r in results] == ["done"] * 4
    for i, clip in enumerate(four_clips):
        expect_like_korvix_run(clip, str(out), "clip%d" % i, str(tmp_path / ("ref%d" % i)))
    assert [r["events"] for r in results] == [1, 2, 1, 0]
    assert not os.path.exists(out / ".partial")

    # Resume: nothing is run again; the manifest keeps one record per clip.
    again = batch.run_batch(settings(cluster, four_clips, out, masks=True))
    assert [r["status"] for r in again] == ["skipped"] * 4
    assert [r["events"] for r in again] == [1, 2, 1, 0]
    assert len(manifest(out)) == 4
    # A changed input, other options or --force: done again.
    os.utime(four_clips[1], ns=(time.time_ns(), time.time_ns()))
    changed = batch.run_batch(settings(cluster, four_clips, out, masks=True))
    assert [r["status"] for r in changed] == ["skipped", "done", "skipped", "skipped"]
    other = batch.run_batch(settings(cluster, four_clips[:1], out))  # no masks this time
    assert [r["status"] for r in other] == ["done"]
    assert not os.path.exists(out / "clip0" / "masks"), "the earlier outputs were replaced"
    forced = batch.run_batch(settings(cluster, four_clips[:1], out, force=True))
    assert [r["status"] for r in forced] == ["done"]


def test_a_corrupt_clip_is_reported_and_the_others_complete(cluster, four_clips, tmp_path):
    corrupt = tmp_path / "broken.avi"
    corrupt.write_bytes(b"RIFF\0\0\0\0AVI " + os.urandom(5000))
    missing = str(tmp_path / "gone.avi")
    out = tmp_path / "out"
    c, _ = cluster
    status = batch.main([*four_clips[:2], str(corrupt), missing, "--out", str(out), "--scheduler",
                         c.scheduler_address, "--korvix", clips.KORVIX, "--quiet", *RUN_OPTIONS])
    assert status == 1
    with open(out / "summary.csv", newline="") as f:
        rows = {r["name"]: r for r in csv.DictReader(f)}
    assert [rows[n]["status"] for n in ("clip0", "clip1", "broken", "gone")] == \
        ["done", "done", "failed", "failed"]
    assert "broken.avi" in rows["broken"]["error"]
    assert "does not exist" in rows["gone"]["error"]
    assert rows["clip1"]["events"] == "2" and rows["clip0"]["frames"] == "90"
    assert not os.path.exists(out / "broken") and not os.path.exists(out / ".partial")
    # Failed inputs are tried again; done ones are not.
    again = batch.run_batch(settings(cluster, [*four_clips[:2], str(corrupt)], out))
    assert [r["status"] for r in again] == ["skipped", "skipped", "failed"]


def test_a_killed_worker_still_gives_every_clip_exactly_once(cluster, tmp_path):
    # Clips long enough that a task is seen running.
    long_clips = [clips.write_clip(str(tmp_path / ("long%d.avi" % i)), 900,
                                   [(100, 400, 30, 24), (600, 850, 100, 30)],
                                   width=320, height=240, seed=i + 7) for i in range(4)]
    out = tmp_path / "out"
    s = settings(cluster, long_clips, out)
    s.run_args = RUN_OPTIONS + ["--neighbor-difference", "on"]  # slower, so that it is caught
    finished = []
    s.on_result = finished.append
    outcome = {}
    runner = threading.Thread(target=lambda: outcome.update(results=batch.run_batch(s)))
    runner.start()
    killed = None
    deadline = time.monotonic() + 60
    try:
        import psutil

        # The first korvix run seen working in DIR/.partial: kill its worker.
        while killed is None and time.monotonic() < deadline and runner.is_alive():
            for p in psutil.process_iter(["cmdline", "ppid"]):
                cmd = p.info["cmdline"] or []
                if len(cmd) > 3 and cmd[1] == "run" and str(out / ".partial") in " ".join(cmd):
                    if any(r["input"] == cmd[2] for r in finished):
                        continue
                    killed = (p.info["ppid"], cmd[2], p.pid)
                    os.kill(p.info["ppid"], signal.SIGKILL)
                    break
            time.sleep(0.01)
    finally:
        runner.join(timeout=300)
    assert killed is not None, "no task was seen running"
    assert not runner.is_alive()
    results = outcome["results"]
    assert [r["status"] for r in results] == ["done"] * 4
    # The killed task ran again on another worker, and nothing ran twice to the end.
    retried = [r for r in results if r["input"] == killed[1]][0]
    assert retried["pid"] != killed[0]
    records = manifest(out)
    assert sorted(r["name"] for r in records) == ["long0", "long1", "long2", "long3"]
    # The killed worker's korvix ended with it and left nothing half-written.
    assert not psutil.pid_exists(killed[2]) or psutil.Process(killed[2]).status() == "zombie"
    assert not os.path.exists(out / ".partial")
    expect_like_korvix_run(killed[1], str(out), os.path.splitext(os.path.basename(killed[1]))[0],
                           str(tmp_path / "ref"), masks=False, options=s.run_args)
    # The nanny brings the worker back for the tests after this one.
    cluster[1].wait_for_workers(2, timeout=60)


def test_inputs_lists_globs_directories_and_names(tmp_path, four_clips):
    listing = tmp_path / "list.txt"
    listing.write_text("# two clips\n%s\n\n%s\n" % (four_clips[0], os.path.basename(four_clips[1])))
    os.symlink(four_clips[1], tmp_path / os.path.basename(four_clips[1]))
    items = batch.collect_inputs(["@" + str(listing), str(listing),
                                  os.path.join(os.path.dirname(four_clips[0]), "clip[23].avi")])
    assert [s.name for s in items] == ["clip0", "clip1", "clip2", "clip3"]
    assert [s.name for s in batch.collect_inputs([os.path.dirname(four_clips[0])])] == \
        ["clip0", "clip1", "clip2", "clip3"]
    assert batch.input_name("/data/cam1/input/in%06d.jpg") == "cam1"
    with pytest.raises(batch.BatchError, match="would both write to DIR/clip0/"):
        other = tmp_path / "b"
        other.mkdir()
        os.symlink(four_clips[0], other / "clip0.avi")
        batch.collect_inputs([four_clips[0], str(other / "clip0.avi")])
    with pytest.raises(batch.BatchError, match="matches no file"):
        batch.collect_inputs([str(tmp_path / "*.mkv")])


def test_command_line_splits_run_options_from_inputs(four_clips):
    s = batch.parse_command_line([four_clips[0], "--min-matches", "2", four_clips[1], "--out",
                                  "o", "--raw", "--post=none", "--workers", "3", "--masks",
                                  "--korvix", clips.KORVIX])
    assert s.inputs == four_clips[:2]
    assert s.run_args == ["--threads", "off", "--min-matches", "2", "--raw", "--post=none"]
    assert (s.workers, s.masks, s.out) == (3, True, "o")
    s = batch.parse_command_line([four_clips[0], "--threads", "on", "--out", "o", "--korvix",
                                  clips.KORVIX])
    assert s.run_args == ["--threads", "on"]
    for argv, message in [
        ([four_clips[0], "--out", "o", "--bogus"], "unknown option --bogus"),
        ([four_clips[0], "--out", "o", "--events", "x"], "--events is batch's to set"),
        ([four_clips[0]], "--out DIR is required"),
        ([four_clips[0], "--out", "o", "--workers", "0"], "--workers takes 1..4096"),
    ]:
        with pytest.raises(batch.BatchError, match=message):
            batch.parse_command_line(argv + ["--korvix", clips.KORVIX])
