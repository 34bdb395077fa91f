#!/usr/bin/env bash
# Soak test: the threaded pipeline on generated 640x480 frames for the given
# number of minutes (default 10; use 60 for a release), resident memory
# sampled every 5 s, failing when it grows after the warm-up; then valgrind
# memcheck over the quick-start example (50 frames) and over a short threaded
# run of the pipeline, failing on any error or leak.
#
#   bash scripts/soak.sh [minutes]
#   KORVIX_BUILD_DIR=build/mine bash scripts/soak.sh 1   # another build tree
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
if ! [[ "$minutes" =~ ^[0-9]+$ ]] || [ "$minutes" -lt 1 ]; then
  echo "usage: scripts/soak.sh [minutes]" >&2
  exit 2
fi
build=${KORVIX_BUILD_DIR:-build/release}
if [ ! -f "$build/CMakeCache.txt" ]; then
  if [ "$build" = build/release ]; then
    cmake --preset release
  else
    cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release
  fi
fi
cmake --build "$build" --target korvix_soak korvix_quickstart -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
soak=$build/tests/robustness/korvix_soak
quickstart=$build/examples/quickstart
log_dir=${KORVIX_SOAK_LOG_DIR:-$build/soak}
mkdir -p "$log_dir"

seconds=$((minutes * 60))
# Warm-up: a fifth of the run, at most two minutes.
warmup=$((seconds / 5 < 120 ? seconds / 5 : 120))
echo "== soak: ${minutes} min threaded at 640x480 (warm-up ${warmup} s), log $log_dir/soak.log"
status=0
"$soak" --seconds "$seconds" --warmup "$warmup" --sample-every 5 | tee "$log_dir/soak.log" | grep '^#\|PASS\|FAIL' || status=1

if ! command -v valgrind > /dev/null; then
  echo "valgrind not found (Debian package valgrind)" >&2
  exit 1
fi
vg=(valgrind --tool=memcheck --error-exitcode=99 --leak-check=full --show-leak-kinds=definite,indirect
    --errors-for-leak-kinds=definite,indirect --track-origins=yes)
echo "== valgrind memcheck: quickstart, 50 frames (log $log_dir/valgrind-quickstart.log)"
if "${vg[@]}" --log-file="$log_dir/valgrind-quickstart.log" "$quickstart" 50 > /dev/null; then
  grep 'ERROR SUMMARY' "$log_dir/valgrind-quickstart.log"
else
  echo "FAIL: valgrind reports errors (see $log_dir/valgrind-quickstart.log)"
  status=1
fi
echo "== valgrind memcheck: threaded pipeline, 50 frames with moves (log $log_dir/valgrind-pipeline.log)"
if "${vg[@]}" --log-file="$log_dir/valgrind-pipeline.log" "$soak" --frames 50 --move-every 10 \
     --width 160 --height 120 > /dev/null; then
  grep 'ERROR SUMMARY' "$log_dir/valgrind-pipeline.log"
else
  echo "FAIL: valgrind reports errors (see $log_dir/valgrind-pipeline.log)"
  status=1
fi
[ "$status" -eq 0 ] && echo "soak: PASS" || echo "soak: FAIL"
exit "$status"
