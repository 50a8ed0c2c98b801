#!/usr/bin/env bash
# The libFuzzer targets of fuzz/targets.txt, built with clang 19, libc++,
# ASan and UBSan in $LOOMSTAVE_FUZZ_BUILD (default build/fuzz).
#
#   fuzz/run.sh [SECONDS]     runs every target for SECONDS (default 60), as
#                             many at once as $FUZZ_JOBS (default: the number
#                             of cores), one per core; prints each target's
#                             final coverage and speed
#   fuzz/run.sh merge [DIR]…  minimises each target's committed corpus (see
#                             fuzz/targets.txt for what it keeps) together
#                             with what the runs found and with
#                             DIR/<target>/ of each DIR (e.g. the output of
#                             the fuzz_seeds program), into fuzz/corpus/<target>/
#
# $FUZZ_TARGETS, when set, names the targets to run or merge (separated by
# spaces); otherwise every target is.
#
# The committed seeds in fuzz/corpus/<target>/ are read, never written by a
# run; new inputs go to $build/corpus/<target>/, crashes to
# $build/artifacts/<target>/. Each run's dictionary is the join of the
# target's pieces under fuzz/dict/.
# Needs: LOOMSTAVE_SETUP_FUZZ=1 scripts/setup.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${LOOMSTAVE_FUZZ_BUILD:-$root/build/fuzz}
mode=run
if [ "${1:-}" = merge ]; then
  mode=merge
  shift
  extra=("$@")
else
  seconds=${1:-60}
fi
jobs=${FUZZ_JOBS:-$(nproc)}

cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOMSTAVE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 >/dev/null
if ! ninja -C "$build" -j "$jobs" >"$build/ninja.log" 2>&1; then
  tail -40 "$build/ninja.log"
  exit 1
fi

targets=()
declare -A max_len keeps dicts
while read -r name len keep pieces; do
  case "$name" in '' | '#'*) continue ;; esac
  if [ -n "${FUZZ_TARGETS:-}" ] && [[ " $FUZZ_TARGETS " != *" $name "* ]]; then continue; fi
  targets+=("$name")
  max_len[$name]=$len
  keeps[$name]=$keep
  dicts[$name]=$pieces
done <"$root/fuzz/targets.txt"

# The dictionary of a target: its pieces joined, or nothing.
dictionary() {
  local target=$1 out=$build/dict/$1.dict piece
  [ "${dicts[$target]}" = - ] && return 0
  mkdir -p "$build/dict"
  : >"$out"
  for piece in ${dicts[$target]}; do cat "$root/fuzz/dict/$piece.dict" >>"$out"; done
  echo "-dict=$out"
}

if [ "$mode" = merge ]; then
  for target in "${targets[@]}"; do
    committed=$root/fuzz/corpus/$target
    fresh=$build/merged/$target
    rm -rf "$fresh"
    mkdir -p "$fresh" "$committed" "$build/corpus/$target"
    sources=("$committed" "$build/corpus/$target")
    for dir in "${extra[@]}"; do
      if [ -d "$dir/$target" ]; then sources+=("$dir/$target"); fi
    done
    # The smallest set of inputs that reaches every edge reached (with
    # "edges", counts of hits set aside), so that the committed corpus stays
    # small.
    counters=1
    if [ "${keeps[$target]}" = edges ]; then counters=0; fi
    "$build/fuzz/$target" -set_cover_merge=1 -use_counters=$counters -max_len="${max_len[$target]}" -timeout=10 \
      "$fresh" "${sources[@]}" >"$build/$target.merge.log" 2>&1
    # An input with a name of its own (a regression) stays, under its name,
    # whatever it reaches; libFuzzer names the others by their SHA-1.
    while IFS= read -r -d '' named; do
      cp "$named" "$fresh/"
      rm -f "$fresh/$(sha1sum <"$named" | cut -d' ' -f1)"
    done < <(find "$committed" -maxdepth 1 -type f ! -regex '.*/[0-9a-f]\{40\}' -print0)
    rm -rf "$committed"
    mv "$fresh" "$committed"
    echo "$target: $(find "$committed" -type f | wc -l) inputs, $(du -sk "$committed" | cut -f1) KiB"
  done
  exit 0
fi

# The final figures of a finished run's log.
summary() {
  local log=$1 done_line execs speed rss
  done_line=$(grep -E '^#[0-9]+.*DONE' "$log" | tail -1 || true)
  execs=$(sed -n 's/^stat::number_of_executed_units: //p' "$log")
  speed=$(sed -n 's/^stat::average_exec_per_sec: //p' "$log")
  rss=$(sed -n 's/^stat::peak_rss_mb: //p' "$log")
  echo "$(echo "$done_line" | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+/[0-9a-zA-Z]+'), $execs runs, $speed exec/s, peak rss ${rss} MB" | tr -s ' '
}

status=0
running=()
finish() {
  local entry=$1 pid=${1%%:*} target=${1#*:}
  if wait "$pid"; then
    echo "$target: $(summary "$build/$target.log")"
  else
    status=1
    echo "$target: FAILED, see $build/$target.log and $build/artifacts/$target/"
    tail -40 "$build/$target.log"
  fi
}
for target in "${targets[@]}"; do
  exe=$build/fuzz/$target
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  while [ "${#running[@]}" -ge "$jobs" ]; do
    finish "${running[0]}"
    running=("${running[@]:1}")
  done
  # shellcheck disable=SC2046
  "$exe" -max_total_time="$seconds" -max_len="${max_len[$target]}" -timeout=10 -print_final_stats=1 \
    $(dictionary "$target") -artifact_prefix="$build/artifacts/$target/" \
    "$build/corpus/$target" "$root/fuzz/corpus/$target" >"$build/$target.log" 2>&1 &
  running+=("$!:$target")
done
for entry in "${running[@]}"; do finish "$entry"; done
exit $status
