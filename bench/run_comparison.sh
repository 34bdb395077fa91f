#!/bin/sh
# Reproduces the figures of docs/performance.md: korvix (one thread and two
# workers) against OpenCV's CNT, MOG2 and KNN, all single-threaded, grey
# frames held in memory, apply() alone, median of 3 rounds (or
# KORVIX_BENCH_ROUNDS), at 768x576 and 1920x1080 (or KORVIX_BENCH_SIZES),
# with the default parameters, with min_matches 2 (count form) and with the
# neighbourhood difference (or KORVIX_BENCH_MODES).
#
# usage: bench/run_comparison.sh [BUILD_DIR] [VIDEO]
#   BUILD_DIR  a build of this repository with the korvix program (build/release)
#   VIDEO      the clip to time (OpenCV's vtest.avi)
# KORVIX_BENCH_ROUNDS sets the rounds (3); more rounds steady the medians on
# a machine shared with other work.
# KORVIX_BENCH_CPUS (a CPU list as taskset takes it, such as 12,13) runs every
# timing on those CPUs only: two CPUs stand for a two-core machine, on which
# the caller and the two workers share two cores, and one CPU for a pinned
# single-core run.
# KORVIX_BENCH_SIZES: the sizes to time, WxH separated by spaces; "decoded"
# is the clip's own (768x576 for vtest.avi). Default: "decoded 1920x1080".
# KORVIX_BENCH_MODES: any of defaults, count, neighbour (default: all three).
# KORVIX_BENCH_METHODS: the peers (default cnt,mog2,knn).
# KORVIX_BENCH_FRAMES: frames to time (default 300; fewer for 3840x2160,
# whose 300 frames take 2.5 GB).
set -eu
build=${1:-build/release}
rounds=${KORVIX_BENCH_ROUNDS:-3}
cpus=${KORVIX_BENCH_CPUS:-}
sizes=${KORVIX_BENCH_SIZES:-decoded 1920x1080}
modes=${KORVIX_BENCH_MODES:-defaults count neighbour}
methods=${KORVIX_BENCH_METHODS:-cnt,mog2,knn}
frames=${KORVIX_BENCH_FRAMES:-300}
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
# korvix's (above 1: korvix is faster), and the workers' time and CPU time
# as multiples of one thread's.
run() {
    label=$1
    shift
    echo "== $label"
    # shellcheck disable=SC2086
    out=$($pin "$korvix" bench "$video" --threads 1 --methods "korvix,$methods" --rounds "$rounds" \
          --frames "$frames" "$@" 2>/dev/null)
    echo "$out"
    echo "$out" | awk '
        /^korvix \(2 workers\) +[0-9]/ { t2 = $4; c2 = $NF }
        /^korvix \(1 thread\) +[0-9]/ { t1 = $4; c1 = $NF }
        /^cnt / { cnt = $2 }
        /^mog2 / { mog2 = $2 }
        /^knn / { knn = $2 }
        END {
            if (t1 <= 0 || t2 <= 0) exit
            printf("ratios: 1 thread:")
            if (cnt > 0) printf(" %.2fx CNT", cnt / t1)
            if (mog2 > 0) printf(" %.2fx MOG2", mog2 / t1)
            if (knn > 0) printf(" %.2fx KNN", knn / t1)
            printf("; 2 workers take %.2fx the 1-thread time", t2 / t1)
            if (c1 > 0 && c2 > 0) printf(" and %.2fx its CPU time", c2 / c1)
            printf("\n")
        }'
    echo
}

for size in $sizes; do
    if [ "$size" = decoded ]; then
        name="as decoded"
        set --
    else
        name=$size
        set -- --size "$size"
    fi
    for mode in $modes; do
        case $mode in
            defaults) run "defaults $name" "$@" ;;
            count) run "min_matches 2 $name" "$@" --min-matches 2 ;;
            neighbour) run "neighbour difference $name" "$@" --neighbor-difference on ;;
            *) echo "run_comparison.sh: unknown mode '$mode' (KORVIX_BENCH_MODES)" >&2; exit 1 ;;
        esac
    done
done
