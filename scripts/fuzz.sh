#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan, in build-asan/) and runs them for a
# bounded time, as many at once as there are cores, seeded with the real Claude Code
# samples. CI runs a short campaign; run it longer by hand: bash scripts/fuzz.sh 600
# Usage: fuzz.sh [seconds per target] [target name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift || true
BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
bash scripts/asan_tree.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 tools/claude-kiv/fuzz/make_seeds.py tools/claude-kiv/tests/samples "$work/seeds"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  shopt -s nullglob
  for bin in "$BUILD_DIR"/tools/claude-kiv/*_fuzz; do targets+=("$(basename "$bin")"); done
  shopt -u nullglob
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz.sh: no fuzz target in $BUILD_DIR/tools/claude-kiv" >&2
  exit 1
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
run_target() {
  local target=$1 corpus="$work/corpus/$1" seeds="$work/seeds/$1"
  mkdir -p "$corpus" "$work/found/$target"
  [ -d "$seeds" ] || seeds="$work/seeds/common"
  "$BUILD_DIR/tools/claude-kiv/$target" "$corpus" "$seeds" -max_total_time="$seconds" -max_len=200000 \
    -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/found/$target/" \
    > "$work/$target.log" 2>&1
  echo $? > "$work/$target.rc"
}
# Each target is one process on one core; the report is printed in target order.
running=0
for target in "${targets[@]}"; do
  # errexit is off inside so the exit status reaches the report.
  (set +e; run_target "$target") &
  running=$((running + 1))
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n
    running=$((running - 1))
  fi
done
wait
status=0
for target in "${targets[@]}"; do
  echo "== $target: ${seconds}s"
  grep -E "^(stat::number_of_executed_units|==|SUMMARY|invariant)|Done|ERROR|crash-|timeout-|oom-" "$work/$target.log" || true
  if [ -n "$(ls -A "$work/found/$target")" ]; then
    mkdir -p fuzz-artifacts && cp "$work/found/$target"/* fuzz-artifacts/
    echo "fuzz.sh: $target found a fault; inputs kept in fuzz-artifacts/" >&2
    status=1
  fi
  # Only a run that reached libFuzzer's own end counts: a target that dies at start, is killed
  # or never ran leaves no artifact and must fail the step all the same.
  rc=$(cat "$work/$target.rc" 2>/dev/null || echo none)
  if [ "$rc" != 0 ] || ! grep -q "^Done [0-9]* runs in" "$work/$target.log"; then
    echo "fuzz.sh: $target did not run to its end (exit status $rc)" >&2
    tail -n 5 "$work/$target.log" >&2 || true
    status=1
  fi
done
exit "$status"
