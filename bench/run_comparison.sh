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
# KORVIX_BENCH_CPUS (a CPU list as taskset takes it, such as 5,12) runs every
# timing on those CPUs only: two CPUs stand for a two-core machine, on which
# the caller and the two workers share two cores.
set -eu
build=${1:-build/release}
rounds=${KORVIX_BENCH_ROUNDS:-3}
cpus=${KORVIX_BENCH_CPUS:-}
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

pin=""
if [ -n "$cpus" ]; then
    if ! command -v taskset >/dev/null 2>&1; then
        echo "run_comparison.sh: KORVIX_BENCH_CPUS needs taskset (util-linux)" >&2
        exit 1
    fi
    if ! taskset -c "$cpus" true 2>/dev/null; then
        echo "run_comparison.sh: cannot run on CPUs '$cpus' (KORVIX_BENCH_CPUS)" >&2
        exit 1
    fi
    pin="taskset -c $cpus"
fi

echo "machine: $(nproc --all) cores, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')"
if [ -n "$pin" ]; then
    echo "timed on CPUs $cpus only ($($pin nproc) of them)"
fi
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# One run; prints the table and then each peer's time as a multiple of
# korvix's (above 1: korvix is faster).
run() {
    label=$1
    shift
    echo "== $label"
    # shellcheck disable=SC2086
    out=$($pin "$korvix" bench "$video" --threads 1 --methods korvix,cnt,mog2,knn --rounds "$rounds" "$@" 2>/dev/null)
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
