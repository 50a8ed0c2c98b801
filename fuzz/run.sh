#!/usr/bin/env bash
# Builds the libFuzzer targets with clang-16, libc++, ASan and UBSan in
# build/fuzz and runs each target for $1 seconds (default 60), all targets at
# once. The committed seeds in fuzz/corpus/<target>/ are read; new inputs go to
# build/fuzz/corpus/<target>/ and crashes to build/fuzz/artifacts/<target>/.
# Needs: LOOMSTAVE_SETUP_FUZZ=1 scripts/setup.sh
set -euo pipefail
seconds=${1:-60}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$root/build/fuzz
cmake -S "$root" -B "$build" -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLOOMSTAVE_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
mkdir -p "$build"
if ! ninja -C "$build" >"$build/ninja.log" 2>&1; then
  tail -40 "$build/ninja.log"
  exit 1
fi
pids=()
for target in json_value_fuzz row_fuzz; do
  exe=$build/fuzz/$target
  if [ ! -x "$exe" ]; then
    echo "$target: not built, skipped"
    continue
  fi
  mkdir -p "$build/corpus/$target" "$build/artifacts/$target"
  "$exe" -max_total_time="$seconds" -max_len=4096 -timeout=10 -dict="$root/fuzz/json.dict" \
    -artifact_prefix="$build/artifacts/$target/" "$build/corpus/$target" "$root/fuzz/corpus/$target" \
    >"$build/$target.log" 2>&1 &
  pids+=("$!:$target")
done
status=0
for entry in "${pids[@]}"; do
  pid=${entry%%:*}
  target=${entry#*:}
  if wait "$pid"; then
    echo "$target: $(grep -E '^Done|#[0-9]+.*DONE' "$build/$target.log" | tail -1)"
  else
    status=1
    echo "$target: FAILED, see $build/$target.log"
    tail -40 "$build/$target.log"
  fi
done
exit $status
