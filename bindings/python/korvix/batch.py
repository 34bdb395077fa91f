"""korvix batch: `korvix run` over many inputs on a Dask cluster.

    python3 -m korvix.batch INPUT... --out DIR [--workers N]
                            [--scheduler tcp://HOST:PORT] [run options]

(`korvix batch ...` runs the same.) Every input is one task, and a task runs
the `korvix` program itself, `korvix run INPUT --events ... --summary ...`
with the run options given here, so options mean what they mean for
`korvix run` and results are those of `korvix run`; a crash of one input
stays inside its process. By default the tasks run on a local cluster of
worker processes (one per CPU this process may use, bound to 127.0.0.1, no
dashboard); --scheduler sends them to an existing `distributed` cluster.

Outputs: DIR/NAME/ per input (NAME: the input's file name without its
extension) with events.jsonl, summary.csv and, when asked, masks/,
overlay.avi and thumbnails/; DIR/summary.csv with a line per input; and
DIR/manifest.jsonl, the record of finished inputs that lets a re-run skip
them. An input's outputs are written into DIR/.partial/ and renamed into
place when complete; the manifest is appended (and synced) by this process
only, once an input's outputs are in place.

From Python:

    import korvix.batch
    status = korvix.batch.main(["a.avi", "b.avi", "--out", "results"])
    results = korvix.batch.run_batch(korvix.batch.Settings(...))
"""
from __future__ import annotations

import argparse
import csv
import dataclasses
import fcntl
import glob
import io
import json
import logging
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import uuid
from pathlib import Path
from typing import Callable, Dict, Iterable, List, Optional, Sequence, Tuple

__all__ = [
    "BatchError",
    "BatchInput",
    "Settings",
    "collect_inputs",
    "find_korvix",
    "main",
    "process_input",
    "run_batch",
]

#: File extensions taken from a directory given as an input.
VIDEO_EXTENSIONS = (
    ".avi", ".mp4", ".m4v", ".mov", ".mkv", ".webm", ".mpg", ".mpeg", ".ts", ".mts",
    ".m2ts", ".wmv", ".flv", ".3gp", ".ogv", ".mjpeg", ".mjpg", ".y4m", ".nut",
)

#: What batch decides itself and so refuses among the run options.
OWN_RUN_OPTIONS = (
    "--masks", "--mask-video", "--overlay", "--events", "--summary", "--thumbnails",
    "--quiet", "--overwrite", "--progress-lines",
)

MANIFEST = "manifest.jsonl"
SUMMARY = "summary.csv"
PARTIAL = ".partial"
LOCK = ".korvix-batch.lock"


class BatchError(Exception):
    """A mistake in what batch was asked to do (exit status 2)."""


# ---- inputs -----------------------------------------------------------------


@dataclasses.dataclass(frozen=True)
class BatchInput:
    """One input and where its outputs go."""

    name: str  # DIR/<name>/
    path: str  # absolute


def _is_pattern(path: str) -> bool:
    """An image sequence such as in%06d.png (korvix run reads it as one input)."""
    return "%" in os.path.basename(path) and not os.path.exists(path)


def input_name(path: str) -> str:
    """The name of an input's output directory: its file name without the
    extension; for a sequence pattern the name of its directory (the one
    above when that is called "input", as in the CDnet layout)."""
    p = Path(path)
    if _is_pattern(path):
        parent = p.parent
        if parent.name == "input" and parent.parent.name:
            parent = parent.parent
        return parent.name or "sequence"
    return p.stem if p.suffix else p.name


def _read_list(list_file: str) -> List[str]:
    """The inputs a text file names, one a line (# comments, blank lines
    ignored), relative names taken from the list file's directory."""
    base = os.path.dirname(os.path.abspath(list_file))
    try:
        with open(list_file, encoding="utf-8") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise BatchError("cannot read the list %s: %s" % (list_file, e.strerror)) from None
    out = []
    for line in lines:
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        out.append(line if os.path.isabs(line) else os.path.join(base, line))
    return out


def _expand(arg: str, depth: int = 0) -> List[str]:
    if depth > 8:
        raise BatchError("list files nest too deeply at " + arg)
    if arg.startswith("@"):
        return [p for line in _read_list(arg[1:]) for p in _expand(line, depth + 1)]
    if arg.endswith(".txt") and os.path.isfile(arg):
        return [p for line in _read_list(arg) for p in _expand(line, depth + 1)]
    if os.path.isdir(arg):
        found = []
        for root, dirs, files in os.walk(arg):
            dirs[:] = sorted(d for d in dirs if not d.startswith("."))
            found += [os.path.join(root, f) for f in sorted(files)
                      if f.lower().endswith(VIDEO_EXTENSIONS)]
        if not found:
            raise BatchError("the directory %s holds no video (%s)" % (arg, ", ".join(VIDEO_EXTENSIONS[:6]) + ", ..."))
        return found
    if glob.has_magic(arg) and not os.path.exists(arg):
        found = sorted(p for p in glob.glob(arg, recursive=True) if os.path.isfile(p))
        if not found:
            raise BatchError("%s matches no file" % arg)
        return found
    return [arg]  # a file (or one that is missing: that input fails on its own)


def collect_inputs(args: Iterable[str]) -> List[BatchInput]:
    """Files, globs, directories (their videos, recursively), @LIST or
    LIST.txt files, in order, each path once. Two inputs with the same
    name are refused: their outputs would go to the same directory."""
    items: List[BatchInput] = []
    seen: Dict[str, str] = {}
    by_name: Dict[str, str] = {}
    for arg in args:
        for path in _expand(arg):
            # The same name twice is one input; links to one file are several
            # (as cameras' clips linked into one place would be).
            full = os.path.abspath(path)
            if full in seen:
                continue
            seen[full] = full
            name = input_name(full)
            if not name or name.startswith("."):
                raise BatchError("%s has no name to give its output directory" % full)
            if name in by_name:
                raise BatchError(
                    "%s and %s would both write to DIR/%s/: rename one, or run them in two "
                    "batches with different --out" % (by_name[name], full, name))
            by_name[name] = full
            items.append(BatchInput(name, full))
    if not items:
        raise BatchError("no input")
    return items


# ---- the korvix program -------------------------------------------------------


def find_korvix(explicit: Optional[str] = None) -> str:
    """The korvix program: the given one, $KORVIX_PROGRAM, the one beside
    this package (an installed prefix's bin/, or the build tree's tools/),
    else the first on PATH."""
    candidates = []
    if explicit:
        candidates.append(explicit)
    elif os.environ.get("KORVIX_PROGRAM"):
        candidates.append(os.environ["KORVIX_PROGRAM"])
    else:
        here = Path(__file__).resolve().parent
        for up in range(1, 5):
            if len(here.parents) > up:
                candidates.append(str(here.parents[up] / "bin" / "korvix"))
        candidates.append(str(here.parents[1] / "tools" / "korvix"))
        on_path = shutil.which("korvix")
        if on_path:
            candidates.append(on_path)
    for c in candidates:
        if os.path.isfile(c) and os.access(c, os.X_OK):
            return os.path.abspath(c)
    if explicit or os.environ.get("KORVIX_PROGRAM"):
        raise BatchError("%s is not an executable korvix program" % candidates[0])
    raise BatchError("no korvix program found beside the package or on PATH; give --korvix PATH")


def run_option_kinds(korvix: str) -> Dict[str, str]:
    """Every option of `korvix run`: "value" or "flag"."""
    try:
        out = subprocess.run([korvix, "run", "--list-options"], capture_output=True, text=True,
                             timeout=60, check=True).stdout
    except (OSError, subprocess.SubprocessError) as e:
        raise BatchError("cannot ask %s for its options: %s" % (korvix, e)) from None
    kinds = {}
    for line in out.splitlines():
        name, _, kind = line.partition("\t")
        if name.startswith("--") and kind in ("value", "flag"):
            kinds[name] = kind
    if not kinds:
        raise BatchError("%s does not list its run options; is it an older korvix?" % korvix)
    return kinds


# ---- one task -------------------------------------------------------------------


def _die_with_parent() -> None:
    """In the child, before exec: end when the worker that started it dies,
    so that a killed worker leaves no korvix behind."""
    try:
        import ctypes

        libc = ctypes.CDLL(None, use_errno=True)
        libc.prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG
    except Exception:  # pragma: no cover - not Linux
        pass


def _fsync_dir(path: str) -> None:
    fd = os.open(path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def _read_run_summary(path: str) -> Tuple[int, int, float]:
    with open(path, newline="", encoding="utf-8") as f:
        rows = list(csv.DictReader(f))
    row = rows[0]
    return int(row["frames"]), int(row["events"]), float(row["motion_seconds"])


def _progress_queue(name: Optional[str]):
    """The client's progress queue as seen from a task, or None."""
    if not name:
        return None
    try:
        from distributed import Queue

        return Queue(name)
    except Exception:
        return None


def process_input(item: dict) -> dict:
    """One input, run where the task runs: `korvix run` into a private
    directory below DIR/.partial, renamed to DIR/NAME when it succeeded.
    Never raises for a failed input: the result says what happened."""
    name, path, out = item["name"], item["path"], item["out"]
    started = time.time()
    result = {"name": name, "input": path, "status": "failed", "frames": 0, "events": 0,
              "motion_seconds": 0.0, "error": "", "exit": None, "host": os.uname().nodename,
              "pid": os.getpid()}
    korvix = item["korvix"]
    if not os.path.isfile(korvix):  # a remote worker may keep it elsewhere
        korvix = shutil.which("korvix") or korvix
    queue = _progress_queue(item.get("queue"))
    partial_root = os.path.join(out, PARTIAL)
    work = None
    try:
        os.makedirs(partial_root, exist_ok=True)
        work = tempfile.mkdtemp(prefix=name + ".", dir=partial_root)
        cmd = [korvix, "run", path, "--quiet", "--progress-lines",
               "--events", os.path.join(work, "events.jsonl"),
               "--summary", os.path.join(work, "summary.csv")]
        if item.get("masks"):
            cmd += ["--masks", os.path.join(work, "masks")]
        if item.get("overlay"):
            cmd += ["--overlay", os.path.join(work, "overlay.avi")]
        if item.get("thumbnails"):
            cmd += ["--thumbnails", os.path.join(work, "thumbnails")]
        cmd += list(item.get("run_args", []))
        messages: List[str] = []
        with subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.PIPE, text=True, errors="replace",
                              preexec_fn=_die_with_parent) as child:
            assert child.stderr is not None
            for line in child.stderr:
                if line.startswith("korvix-progress "):
                    parts = line.split()
                    if queue is not None and len(parts) == 3:
                        try:
                            queue.put((name, int(parts[1]), int(parts[2])), timeout=5)
                        except Exception:
                            queue = None  # progress is a courtesy; the work goes on
                    continue
                messages.append(line.rstrip("\n"))
                del messages[:-20]
            code = child.wait()
        result["exit"] = code
        # korvix's own lines begin "korvix run: "; keep the error, drop the prefix.
        errors = [m[len("korvix run: "):] if m.startswith("korvix run: ") else m for m in messages]
        if code != 0:
            if code < 0:
                why = "korvix run was ended by signal %d" % -code
            else:
                why = next((m for m in reversed(errors) if not m.startswith("warning:")), "")
                why = why or "korvix run ended with exit status %d" % code
            result["error"] = why
            return result
        result["warnings"] = [m for m in errors if m.startswith("warning:")]
        frames, events, seconds = _read_run_summary(os.path.join(work, "summary.csv"))
        result.update(frames=frames, events=events, motion_seconds=seconds)
        # In place: the earlier outputs (if any) go aside, the new ones in.
        target = os.path.join(out, name)
        old = None
        if os.path.lexists(target):
            old = os.path.join(partial_root, "%s.old.%s" % (name, uuid.uuid4().hex))
            os.rename(target, old)
        os.rename(work, target)
        work = None
        _fsync_dir(out)
        if old:
            shutil.rmtree(old, ignore_errors=True)
        result["status"] = "done"
    except Exception as e:  # a failure of this input only
        result["error"] = "%s: %s" % (type(e).__name__, e)
    finally:
        if work:
            shutil.rmtree(work, ignore_errors=True)
        result["seconds"] = time.time() - started
        # Peak resident memory of the korvix runs of this worker process so
        # far, and of the worker process itself.
        result["max_rss_kb"] = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        result["worker_max_rss_kb"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    return result


# ---- manifest and summary ---------------------------------------------------------


def _identity(path: str) -> dict:
    try:
        st = os.stat(path)
        return {"size": st.st_size, "mtime_ns": st.st_mtime_ns}
    except OSError:
        return {"size": None, "mtime_ns": None}


class Manifest:
    """DIR/manifest.jsonl: one JSON line per finished task, appended and
    synced by the client; the last line of a name counts."""

    def __init__(self, out: str):
        self.path = os.path.join(out, MANIFEST)
        self.last: Dict[str, dict] = {}
        self.counts: Dict[str, int] = {}
        if os.path.exists(self.path):
            with open(self.path, encoding="utf-8") as f:
                for line in f:
                    try:
                        record = json.loads(line)
                    except ValueError:
                        continue  # a line cut short by a crash of the client
                    if isinstance(record, dict) and "name" in record:
                        self.last[record["name"]] = record
        self._file = open(self.path, "a", encoding="utf-8")

    def finished(self, item: BatchInput, options: List[str], out: str) -> Optional[dict]:
        """The record of an earlier run that this one can keep: done with the
        same input (path, size, modification time) and options, outputs there."""
        r = self.last.get(item.name)
        if not r or r.get("status") != "done" or r.get("input") != item.path:
            return None
        if r.get("options") != options or r.get("identity") != _identity(item.path):
            return None
        if not os.path.isdir(os.path.join(out, item.name)):
            return None
        return r

    def append(self, record: dict) -> None:
        self._file.write(json.dumps(record, sort_keys=True) + "\n")
        self._file.flush()
        os.fsync(self._file.fileno())
        self.last[record["name"]] = record

    def close(self) -> None:
        self._file.close()


def _write_atomic(path: str, text: str) -> None:
    directory = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix="." + os.path.basename(path) + ".", dir=directory)
    try:
        with os.fdopen(fd, "w", encoding="utf-8", newline="") as f:
            f.write(text)
            f.flush()
            os.fsync(f.fileno())
        os.rename(tmp, path)
        _fsync_dir(directory)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


SUMMARY_FIELDS = ("name", "status", "frames", "events", "motion_seconds", "error", "input")


def summary_text(results: Sequence[dict]) -> str:
    buf = io.StringIO()
    w = csv.writer(buf, lineterminator="\n")
    w.writerow(SUMMARY_FIELDS)
    for r in results:
        w.writerow([r["name"], r["status"], r.get("frames", 0), r.get("events", 0),
                    "%.3f" % float(r.get("motion_seconds", 0.0)), r.get("error", ""), r["input"]])
    return buf.getvalue()


# ---- progress ---------------------------------------------------------------------


class ProgressBar:
    """One line on standard error, redrawn a few times a second: inputs and
    frames done, frames per second, and the inputs in flight."""

    def __init__(self, total_inputs: int, enabled: bool, stream=sys.stderr):
        self.total = total_inputs
        self.enabled = enabled
        self.stream = stream
        self.done = 0
        self.failed = 0
        self.frames: Dict[str, Tuple[int, int]] = {}  # name -> (done, total)
        self.start = time.monotonic()
        self.drawn = 0.0

    def frames_of(self, name: str, done: int, total: int) -> None:
        self.frames[name] = (done, total)

    def finished(self, name: str, frames: int, ok: bool) -> None:
        self.done += 1
        self.failed += 0 if ok else 1
        self.frames[name] = (frames, frames)

    def text(self) -> str:
        done = sum(d for d, _ in self.frames.values())
        known = sum(t for _, t in self.frames.values() if t > 0)
        seconds = max(time.monotonic() - self.start, 1e-9)
        width = 24
        filled = int(width * self.done / self.total) if self.total else width
        frames = "%d" % done + ("/%d" % known if known >= done and known else "")
        failed = ", %d failed" % self.failed if self.failed else ""
        return "[%s%s] %d/%d inputs%s, %s frames, %.0f fps" % (
            "#" * filled, "." * (width - filled), self.done, self.total, failed, frames,
            done / seconds)

    def draw(self, force: bool = False) -> None:
        if not self.enabled:
            return
        now = time.monotonic()
        if not force and now - self.drawn < 0.2:
            return
        self.drawn = now
        self.stream.write("\r\x1b[K" + self.text())
        self.stream.flush()

    def close(self) -> None:
        if self.enabled:
            self.stream.write("\r\x1b[K")
            self.stream.flush()


def format_table(results: Sequence[dict]) -> str:
    rows = [("name", "status", "frames", "events", "motion s", "time s", "error")]
    for r in results:
        rows.append((r["name"], r["status"], str(r.get("frames", 0)), str(r.get("events", 0)),
                     "%.1f" % float(r.get("motion_seconds", 0.0)),
                     "%.1f" % float(r["seconds"]) if r.get("seconds") is not None else "-",
                     r.get("error", "")))
    widths = [max(len(row[i]) for row in rows) for i in range(len(rows[0]) - 1)]
    lines = []
    for row in rows:
        lines.append("  ".join(c.ljust(w) for c, w in zip(row[:-1], widths)) + "  " + row[-1])
    return "\n".join(line.rstrip() for line in lines) + "\n"


# ---- the batch ------------------------------------------------------------------------


@dataclasses.dataclass
class Settings:
    inputs: List[str]
    out: str
    run_args: List[str] = dataclasses.field(default_factory=list)
    workers: Optional[int] = None  # local cluster; None: one per usable CPU
    scheduler: Optional[str] = None  # tcp://HOST:PORT of an existing cluster
    korvix: Optional[str] = None
    force: bool = False
    masks: bool = False
    overlay: bool = False
    thumbnails: bool = False
    quiet: bool = False
    progress: Optional[bool] = None  # None: when standard error is a terminal
    dashboard: Optional[str] = None  # address of the local cluster's dashboard
    connect_timeout: float = 30.0
    # Called with each finished result, in the client (tests use it).
    on_result: Optional[Callable[[dict], None]] = None


def usable_cpus() -> int:
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:  # pragma: no cover
        return os.cpu_count() or 1


def _open_cluster(s: Settings):
    """A client of the cluster to use, and the local cluster to close (or None)."""
    try:
        from distributed import Client, LocalCluster
    except ImportError as e:
        raise RuntimeError("korvix batch needs Dask's distributed for %s (Debian: apt-get "
                           "install python3-distributed): %s" % (sys.executable, e)) from None

    if s.scheduler:
        return Client(s.scheduler, timeout=s.connect_timeout), None
    workers = s.workers or usable_cpus()
    cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                           host="127.0.0.1", dashboard_address=s.dashboard,
                           silence_logs=logging.CRITICAL)
    try:
        return Client(cluster, timeout=s.connect_timeout), cluster
    except BaseException:
        cluster.close()
        raise


def _lock(out: str):
    f = open(os.path.join(out, LOCK), "a")
    try:
        fcntl.flock(f.fileno(), fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError:
        f.close()
        raise BatchError("another korvix batch is writing to %s" % out) from None
    return f


def _options_key(s: Settings) -> List[str]:
    """What makes two runs of an input give the same outputs."""
    extra = [flag for flag, on in (("masks", s.masks), ("overlay", s.overlay),
                                    ("thumbnails", s.thumbnails)) if on]
    return list(s.run_args) + ["batch:" + e for e in extra]


def run_batch(s: Settings) -> List[dict]:
    """Runs the batch; returns one result per input, in input order, with
    status "done", "skipped" (done by an earlier run) or "failed"."""
    items = collect_inputs(s.inputs)
    korvix = find_korvix(s.korvix)
    for a in s.run_args:
        if a.split("=", 1)[0] in OWN_RUN_OPTIONS:
            raise BatchError("%s is batch's to set; see --masks, --overlay, --thumbnails, "
                             "--quiet" % a.split("=", 1)[0])
    os.makedirs(s.out, exist_ok=True)
    out = os.path.abspath(s.out)
    lock = _lock(out)
    try:
        # Whatever an earlier, interrupted batch left half-written goes.
        shutil.rmtree(os.path.join(out, PARTIAL), ignore_errors=True)
        manifest = Manifest(out)
        try:
            return _run(s, items, korvix, out, manifest)
        finally:
            manifest.close()
            shutil.rmtree(os.path.join(out, PARTIAL), ignore_errors=True)
    finally:
        lock.close()


def _run(s: Settings, items: List[BatchInput], korvix: str, out: str,
         manifest: Manifest) -> List[dict]:
    options = _options_key(s)
    results: Dict[str, dict] = {}
    todo: List[BatchInput] = []
    for item in items:
        earlier = None if s.force else manifest.finished(item, options, out)
        if earlier:
            results[item.name] = dict(earlier, status="skipped", seconds=None)
        else:
            todo.append(item)
    show = s.progress if s.progress is not None else (not s.quiet and sys.stderr.isatty())
    bar = ProgressBar(len(items), show)
    for r in results.values():
        bar.finished(r["name"], int(r.get("frames", 0)), True)
    if todo:
        _run_tasks(s, todo, korvix, out, manifest, options, results, bar)
    bar.close()
    return [results[item.name] for item in items]


def _run_tasks(s, todo, korvix, out, manifest, options, results, bar) -> None:
    from distributed import Queue, as_completed

    client, cluster = _open_cluster(s)
    try:
        queue_name = "korvix-batch-progress-" + uuid.uuid4().hex
        queue = Queue(queue_name, client=client)
        run_id = uuid.uuid4().hex[:8]
        futures = {}
        for item in todo:
            task = {"name": item.name, "path": item.path, "out": out, "korvix": korvix,
                    "run_args": list(s.run_args), "masks": s.masks, "overlay": s.overlay,
                    "thumbnails": s.thumbnails, "queue": queue_name}
            # pure=False and a key of our own: each input is one task, run once.
            f = client.submit(process_input, task, key="korvix-%s-%s" % (item.name, run_id),
                              pure=False)
            futures[f.key] = (f, item)
        ac = as_completed([f for f, _ in futures.values()])
        usage_error = None
        while not ac.is_empty():
            for f in ac.next_batch(block=False) if ac.has_ready() else []:
                _, item = futures[f.key]
                try:
                    r = f.result()
                except Exception as e:  # the worker died too often, or the task was lost
                    r = {"name": item.name, "input": item.path, "status": "failed", "frames": 0,
                         "events": 0, "motion_seconds": 0.0, "seconds": None,
                         "error": "%s: %s" % (type(e).__name__, e)}
                r["options"] = options
                r["identity"] = _identity(item.path)
                r["finished"] = time.strftime("%Y-%m-%dT%H:%M:%S%z")
                manifest.append(r)
                results[item.name] = r
                bar.finished(item.name, int(r.get("frames", 0)), r["status"] == "done")
                if s.on_result:
                    s.on_result(r)
                if r.get("exit") == 2 and usage_error is None:
                    # Every input would be refused the same way: stop the rest.
                    usage_error = r["error"]
                    for other, _ in futures.values():
                        other.cancel()
            try:
                # Everything queued, at once; an empty queue gives an empty list.
                reports = queue.get(batch=True) or []
            except Exception:
                reports = []
            for name, done, total in reports:
                if name not in results:
                    bar.frames_of(name, done, total)
            bar.draw()
            if not reports and not ac.has_ready():
                time.sleep(0.1)  # the client stays off the workers' CPUs
        bar.draw(force=True)
        if usage_error:
            raise BatchError("korvix run refused the run options: " + usage_error)
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


# ---- command line ---------------------------------------------------------------------


USAGE = """usage: korvix batch INPUT... --out DIR [--workers N] [--scheduler tcp://HOST:PORT]
                    [--force] [--masks] [--overlay] [--thumbnails] [--quiet]
                    [--korvix PATH] [--dashboard ADDRESS] [run options]

Runs `korvix run` on every INPUT, one task per input, on a local Dask cluster
of worker processes (one per usable CPU, on 127.0.0.1) or on an existing
distributed cluster (--scheduler). INPUT is a video file, an image sequence
pattern (in%06d.png), a glob ('cams/*.mp4'), a directory (its videos, with
subdirectories), or a text file listing inputs (@list.txt, or any LIST.txt).

Outputs go to DIR/NAME/ (NAME: the input's file name without extension; two
inputs with the same NAME are refused): events.jsonl and summary.csv as
`korvix run --events --summary` write them, and masks/, overlay.avi,
thumbnails/ when asked. DIR/summary.csv has a line per input (name, status,
frames, events, motion_seconds, error, input). DIR/manifest.jsonl records
finished inputs: a re-run skips those done with the same input and options.

Options:
  --out DIR             where the outputs go (required)
  --workers N           worker processes of the local cluster [usable CPUs]
  --scheduler ADDRESS   use the distributed cluster there (tcp://HOST:PORT); its
                        workers need korvix and this package installed and DIR
                        and the inputs at the same paths
  --force               redo inputs the manifest has as done
  --masks               write DIR/NAME/masks/bin%06d.png
  --overlay             write DIR/NAME/overlay.avi
  --thumbnails          write DIR/NAME/thumbnails/event_%06d.png
  --quiet               no progress bar and no final table
  --korvix PATH         the korvix program [beside the package, else on PATH]
  --dashboard ADDRESS   serve the local cluster's dashboard there, e.g.
                        127.0.0.1:8787 (needs python3-bokeh) [off]
  -h, --help            this text

Every other option is one of `korvix run` (korvix run --help) and means the
same; without --threads, batch passes --threads off (one single-threaded
subtractor per worker process, which is how the cores are best used).

Exit status: 0 every input done (or skipped), 1 an input failed, 2 usage error.
"""


OWN_VALUES = ("--out", "--workers", "--scheduler", "--korvix", "--dashboard")
OWN_FLAGS = ("--force", "--masks", "--overlay", "--thumbnails", "--quiet")


def _scan(argv: Sequence[str], kinds: Optional[Dict[str, str]]):
    """Batch's own options, the inputs and the run options of argv, in order.
    Without `kinds` (what korvix run lists) an unknown option is taken
    without a value, which is enough to find batch's own options."""
    values: Dict[str, str] = {}
    flags = set()
    inputs: List[str] = []
    run_args: List[str] = []
    args = list(argv)
    i = 0
    while i < len(args):
        a = args[i]
        i += 1
        if a in ("-h", "--help"):
            raise SystemExit(sys.stdout.write(USAGE) and 0)
        if a == "--":
            inputs += args[i:]
            break
        if not a.startswith("--"):
            inputs.append(a)
            continue
        name, eq, value = a.partition("=")
        if name in OWN_FLAGS:
            if eq:
                raise BatchError("%s takes no value" % name)
            flags.add(name)
            continue
        if name in OWN_VALUES:
            if not eq:
                if i >= len(args):
                    raise BatchError("%s needs a value" % name)
                value = args[i]
                i += 1
            values[name] = value
            continue
        if kinds is not None and name not in kinds:
            raise BatchError("unknown option %s (batch's own: korvix batch --help; those of "
                             "korvix run: korvix run --help)" % name)
        if name in OWN_RUN_OPTIONS:
            raise BatchError("%s is batch's to set (see korvix batch --help)" % name)
        run_args.append(a)
        if kinds is not None and kinds[name] == "value" and not eq:
            if i >= len(args):
                raise BatchError("%s needs a value" % name)
            run_args.append(args[i])
            i += 1
    return values, flags, inputs, run_args


def parse_command_line(argv: Sequence[str]) -> Settings:
    """Settings from the command line: batch's own options, run options
    (told apart with the help of `korvix run --list-options`) and inputs."""
    values, flags, inputs, run_args = _scan(argv, None)
    if run_args:
        kinds = run_option_kinds(find_korvix(values.get("--korvix")))
        values, flags, inputs, run_args = _scan(argv, kinds)
    if "--out" not in values:
        raise BatchError("--out DIR is required")
    workers = None
    if "--workers" in values:
        try:
            workers = int(values["--workers"])
        except ValueError:
            workers = 0
        if workers < 1 or workers > 4096:
            raise BatchError("--workers takes 1..4096; got %s" % values["--workers"])
        if "--scheduler" in values:
            raise BatchError("--workers and --scheduler exclude each other (an existing "
                             "cluster has the workers it has)")
    if not any(a.split("=", 1)[0] == "--threads" for a in run_args):
        run_args = ["--threads", "off"] + run_args
    return Settings(inputs=inputs, out=values["--out"], run_args=run_args, workers=workers,
                    scheduler=values.get("--scheduler"), korvix=values.get("--korvix"),
                    force="--force" in flags, masks="--masks" in flags,
                    overlay="--overlay" in flags, thumbnails="--thumbnails" in flags,
                    quiet="--quiet" in flags, dashboard=values.get("--dashboard"))


def main(argv: Optional[Sequence[str]] = None) -> int:
    argv = list(sys.argv[1:] if argv is None else argv)
    try:
        s = parse_command_line(argv)
        if not s.inputs:
            raise BatchError("missing INPUT")
        results = run_batch(s)
    except BatchError as e:
        sys.stderr.write("korvix batch: %s\n" % e)
        return 2
    except KeyboardInterrupt:
        sys.stderr.write("\nkorvix batch: interrupted; finished inputs are in the manifest\n")
        return 1
    except Exception as e:
        what = str(e) if type(e) is RuntimeError else "%s: %s" % (type(e).__name__, e)
        sys.stderr.write("korvix batch: %s\n" % what)
        return 1
    try:
        _write_atomic(os.path.join(os.path.abspath(s.out), SUMMARY), summary_text(results))
    except OSError as e:
        sys.stderr.write("korvix batch: cannot write %s: %s\n"
                         % (os.path.join(s.out, SUMMARY), e.strerror or e))
        return 1
    if not s.quiet:
        sys.stdout.write(format_table(results))
        done = sum(1 for r in results if r["status"] == "done")
        skipped = sum(1 for r in results if r["status"] == "skipped")
        failed = sum(1 for r in results if r["status"] == "failed")
        sys.stdout.write("%d done, %d skipped, %d failed; summary in %s\n"
                         % (done, skipped, failed, os.path.join(s.out, SUMMARY)))
    return 0 if all(r["status"] in ("done", "skipped") for r in results) else 1


if __name__ == "__main__":
    # Through the package's module, so that tasks name korvix.batch.process_input
    # (which workers import) rather than this __main__.
    import korvix.batch

    sys.exit(korvix.batch.main())
