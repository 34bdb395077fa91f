#!/bin/sh
# Reproduces the figures of the "Performance" section of README.md: korvix
# (one thread and two workers) against OpenCV's CNT, MOG2 and KNN, all
# single-threaded, grey frames held in memory, apply() alone, median of 3
# rounds (or KORVIX_BENCH_ROUNDS), at 768x576 and 1920x1080, with the
# default parameters, with min_matches 2 (count form) and with the
# neighbourhood difference.
#
# usage: bench/run_comparison.sh [BUILD_DIR] [VIDEO]
#   BUILD_DIR  a build of this repository with the korvix program (build/release)
#   VIDEO      the clip to time (OpenCV's vtest.avi)
# KORVIX_BENCH_ROUNDS sets the rounds (3); more rounds steady the medians on
# a machine shared with other work.
set -eu
build=${1:-build/release}
rounds=${KORVIX_BENCH_ROUNDS:-3}
video=${2:-/usr/share/doc/opencv-doc/examples/data/vtest.avi}
korvix="$build/tools/korvix"
if [ ! -x "$korvix" ]; then
    echo "run_comparison.sh: no korvix program at $korvix (build the korvix target first)" >&2
    exit 1
fi
if [ ! -f "$video" ]; then
    echo "run_comparison.sh: no video at $video" >&2
    exit 1
fi

echo "machine: $(nproc) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# One run; prints the table and then each peer's time as a multiple of
# korvix's (above 1: korvix is faster).
run() {
    label=$1
    shift
    echo "== $label"
    out=$("$korvix" bench "$video" --threads 1 --methods korvix,cnt,mog2,knn --rounds "$rounds" "$@" 2>/dev/null)
    echo "$out"
    echo "$out" | awk '
        /^korvix \(2 workers\) +[0-9]/ { t2 = $4 }
        /^korvix \(1 thread\) +[0-9]/ { t1 = $4 }
        /^cnt / { cnt = $2 }
        /^mog2 / { mog2 = $2 }
        /^knn / { knn = $2 }
        END {
            if (t1 > 0 && t2 > 0)
                printf("ratios: 1 thread: %.2fx CNT, %.2fx MOG2, %.2fx KNN; 2 workers: %.2fx CNT, %.2fx MOG2, taking %.2fx the 1-thread time\n",
                       cnt / t1, mog2 / t1, knn / t1, cnt / t2, mog2 / t2, t2 / t1)
        }'
    echo
}

for size in "" "--size 1920x1080"; do
    name=${size:-"--size 768x576 (as decoded)"}
    # shellcheck disable=SC2086
    run "defaults $name" $size
    # shellcheck disable=SC2086
    run "min_matches 2 $name" $size --min-matches 2
    # shellcheck disable=SC2086
    run "neighbour difference $name" $size --neighbor-difference on
done
