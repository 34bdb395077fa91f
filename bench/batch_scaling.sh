#!/usr/bin/env bash
# Throughput of `korvix batch` over COPIES links to one clip with 1, 2, 4, ...
# workers, each setting REPEATS times, alternating; prints one line per run
# (workers, seconds, inputs per minute, frames per second, the largest
# resident memory of a korvix run and of a worker process).
#
#   bench/batch_scaling.sh BUILD_DIR [WORKERS...]      (default workers: 1 2 4 8 all)
#   KORVIX_SCALING_CPUS=0-11 bench/batch_scaling.sh build/release
#
# Environment: CLIP (default OpenCV's vtest.avi), COPIES (16), REPEATS (3),
# KORVIX_SCALING_CPUS (a taskset CPU list for the whole batch; its size is
# "all"). Links and outputs live in a temporary directory that is removed.
set -euo pipefail
build=${1:?usage: bench/batch_scaling.sh BUILD_DIR [WORKERS...]}
shift
korvix=$(cd "$build" && pwd)/tools/korvix
clip=${CLIP:-/usr/share/doc/opencv-doc/examples/data/vtest.avi}
copies=${COPIES:-16}
repeats=${REPEATS:-3}
cpus=${KORVIX_SCALING_CPUS:-}
pin=()
if [ -n "$cpus" ]; then pin=(taskset -c "$cpus"); fi
all=$("${pin[@]}" nproc)
workers=("$@")
if [ ${#workers[@]} -eq 0 ]; then workers=(1 2 4 8 "$all"); fi

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for i in $(seq -w 1 "$copies"); do ln -s "$clip" "$scratch/clip$i.avi"; done
frames=$(/usr/bin/python3 -c "import cv2,sys; print(int(cv2.VideoCapture(sys.argv[1]).get(cv2.CAP_PROP_FRAME_COUNT)))" "$clip")

echo "clip $clip ($frames frames) x $copies, CPUs: ${cpus:-all} ($all)"
printf '%-8s %-9s %-12s %-12s %-15s %-10s\n' workers seconds inputs/min frames/s "korvix run MB" "worker MB"
for round in $(seq 1 "$repeats"); do
  for n in "${workers[@]}"; do
    out="$scratch/out-$n-$round"
    start=$(date +%s.%N)
    "${pin[@]}" "$korvix" batch "$scratch"/clip*.avi --out "$out" --workers "$n" --quiet
    end=$(date +%s.%N)
    /usr/bin/python3 - "$out" "$n" "$start" "$end" "$copies" "$frames" <<'PY'
import json, sys
out, n, start, end, copies, frames = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
records = [json.loads(l) for l in open(out + "/manifest.jsonl")]
assert len(records) == copies and all(r["status"] == "done" for r in records)
seconds = end - start
rss = max(r["max_rss_kb"] for r in records) / 1024
worker = max(r["worker_max_rss_kb"] for r in records) / 1024
print("%-8d %-9.2f %-12.1f %-12.0f %-15.0f %-10.0f" % (n, seconds, copies * 60 / seconds, copies * frames / seconds, rss, worker))
PY
    rm -rf "$out"
  done
done
