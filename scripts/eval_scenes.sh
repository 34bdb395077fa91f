#!/usr/bin/env bash
# Generates the tuning and the held-out scenes of tools/korvix/scene_sets.txt,
# scores korvix (the tools' defaults and the library alone, --raw) beside
# OpenCV's MOG2, KNN, CNT, GSOC and LSBP on each, and on the real CDnet
# highway when it is there, and prints one markdown table per set: the
# F-measure per scene and method, the mean, and korvix's margin to the best
# OpenCV method of each scene.
#
# usage: scripts/eval_scenes.sh [OUT]     (OUT: scratch directory, default build/eval-scenes)
# environment: KORVIX       the korvix program (default build/release/tools/korvix)
#              KORVIX_JOBS  scenes evaluated at once (default: the CPUs, at most 10)
#              KORVIX_SHARED_SCENES  where highway/ is (default ../shared/scenes)
#              further arguments for korvix eval's korvix runs in KORVIX_EVAL_ARGS
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out=${1:-$root/build/eval-scenes}
korvix=${KORVIX:-$root/build/release/tools/korvix}
sets=$root/tools/korvix/scene_sets.txt
shared=${KORVIX_SHARED_SCENES:-$root/../shared/scenes}
jobs=${KORVIX_JOBS:-$(nproc)}
if [ "$jobs" -gt 10 ]; then jobs=10; fi

if [ ! -x "$korvix" ]; then
  echo "eval_scenes.sh: no korvix program at $korvix (build first, or set KORVIX)" >&2
  exit 1
fi
mkdir -p "$out"
out=$(cd "$out" && pwd)

# One line per scene: set, name, kind, seed, size, frames, first scored, jpeg.
list=$out/scenes.txt
grep -v '^[[:space:]]*\(#\|$\)' "$sets" |
  awk '{ printf "%s %s-%s %s %s %s %s %s %s\n", $1, $2, $3, $2, $3, $4, $5, $6, $7 }' > "$list"

generate() {
  local set=$1 name=$2 kind=$3 seed=$4 size=$5 frames=$6 first=$7 jpeg=$8
  local dir=$out/$set/$name
  local args=(--kind "$kind" --seed "$seed" --size "$size" --frames "$frames" --scored-from "$first")
  if [ "$jpeg" -gt 0 ]; then args+=(--jpeg "$jpeg"); fi
  rm -rf "$dir" "$dir.tmp"
  if ! "$korvix" gen-scenes "$dir.tmp" "${args[@]}" > /dev/null 2> "$dir.note"; then
    echo "eval_scenes.sh: cannot generate $name: $(cat "$dir.note")" >&2
    return 1
  fi
  mv "$dir.tmp/$kind" "$dir"
  rmdir "$dir.tmp"
}

evaluate() {
  local dir=$1 extra
  read -r -a extra <<< "${KORVIX_EVAL_ARGS:-}"
  # A scene that cannot be scored shows as "-" or "failed" in the tables.
  "$korvix" eval "$dir" --threads off --method korvix,mog2,knn,cnt,gsoc,lsbp --report "$dir.report" \
    "${extra[@]}" > "$dir.log" 2>&1 || echo "eval_scenes.sh: $dir: korvix eval failed (see $dir.log)" >&2
  "$korvix" eval "$dir" --threads off --method korvix --raw --report "$dir.raw" "${extra[@]}" \
    >> "$dir.log" 2>&1 || echo "eval_scenes.sh: $dir: korvix eval --raw failed (see $dir.log)" >&2
}
export -f generate evaluate
export out korvix
export KORVIX_EVAL_ARGS=${KORVIX_EVAL_ARGS:-}

start=$(date +%s)
mkdir -p "$out/tuning" "$out/held-out"
echo "eval_scenes.sh: generating $(wc -l < "$list") scenes into $out ..." >&2
xargs -P "$jobs" -L 1 bash -c 'generate "$@"' _ < "$list"
scenes=()
while read -r set name _; do scenes+=("$out/$set/$name"); done < "$list"
if [ -d "$shared/highway" ]; then
  rm -f "$out/highway"
  ln -s "$shared/highway" "$out/highway"
  scenes+=("$out/highway")
else
  echo "eval_scenes.sh: no $shared/highway: the real highway is left out" >&2
fi
echo "eval_scenes.sh: scoring ${#scenes[@]} scenes, $jobs at a time ..." >&2
printf '%s\n' "${scenes[@]}" | xargs -P "$jobs" -I{} bash -c 'evaluate "$@"' _ {}

# F-measures: scene, set, method, value.
figures=$out/figures.txt
: > "$figures"
for dir in "${scenes[@]}"; do
  name=$(basename "$dir")
  set=$(basename "$(dirname "$dir")")
  if [ "$name" = highway ]; then set=real; fi
  for run in report raw; do
    csv=$dir.$run/results.csv
    if [ ! -f "$csv" ]; then
      echo "eval_scenes.sh: $name: no results (see $dir.log)" >&2
      continue
    fi
    awk -F, -v scene="$name" -v set="$set" -v run="$run" '
      $1 == "scene" && $4 == "ok" { m = $3; if (run == "raw") m = "raw"; print scene, set, m, $15 }
      $1 == "scene" && $4 != "ok" { m = $3; if (run == "raw") m = "raw"; print scene, set, m, "failed" }' \
      "$csv" >> "$figures"
  done
done

table() {
  awk -v want="$1" -v title="$2" '
    BEGIN {
      n = split("korvix raw mog2 knn cnt gsoc lsbp", methods, " ")
      split("korvix (defaults)|library alone (--raw)|MOG2|KNN|CNT|GSOC|LSBP", heads, "|")
    }
    $2 == want || (want == "held-out" && $2 == "real") {
      if (!($1 in seen)) { seen[$1] = 1; order[++rows] = $1; real[$1] = ($2 == "real") }
      f[$1, $3] = $4
    }
    function cell(v) { return v == "" ? "-" : v == "failed" ? "failed" : sprintf("%.3f", v) }
    END {
      printf "%s\n\n| scene |", title
      for (i = 1; i <= n; ++i) printf " %s |", heads[i]
      printf " korvix - best OpenCV |\n|---|"
      for (i = 1; i <= n + 1; ++i) printf "---|"
      printf "\n"
      for (pass = 0; pass < 2; ++pass)
        for (r = 1; r <= rows; ++r) {
          s = order[r]
          if (real[s] != pass) continue
          if (pass == 1 && !shown_mean) { mean_row(); shown_mean = 1 }
          moving = (s ~ /^pan/)
          printf "| %s%s |", s, moving ? " *" : ""
          best = ""
          for (i = 1; i <= n; ++i) {
            v = f[s, methods[i]]
            printf " %s |", cell(v)
            if (i > 2 && v != "" && v != "failed" && (best == "" || v + 0 > best + 0)) best = v
            if (pass == 0 && v != "" && v != "failed") { sum[i] += v; count[i]++ }
          }
          k = f[s, "korvix"]
          if (k != "" && k != "failed" && best != "") {
            margin = k - best
            printf " %+.3f |\n", margin
            if (pass == 0) { msum += margin; mcount++ }
          } else {
            printf " - |\n"
          }
        }
      if (!shown_mean) mean_row()
      printf "\n* the camera moves; korvix follows the homographies, the OpenCV methods cannot.\n"
    }
    function mean_row(   i) {
      printf "| **mean of the %d generated scenes** |", count[1]
      for (i = 1; i <= n; ++i) printf " %s |", count[i] ? sprintf("**%.3f**", sum[i] / count[i]) : "-"
      printf " %s |\n", mcount ? sprintf("**%+.3f**", msum / mcount) : "-"
    }' "$figures"
}

{
  table tuning "Tuning set (defaults may be chosen on these scenes)"
  echo
  table held-out "Held-out set (reported only; highway is real CDnet video, not in the mean)"
} | tee "$out/tables.md"
echo "eval_scenes.sh: done in $(( $(date +%s) - start )) s; tables in $out/tables.md, reports in $out/*/*.report" >&2
