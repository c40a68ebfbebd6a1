#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, ASan+UBSan) and runs each for a bounded
# time, seeded with the real Claude Code samples. CI runs a short campaign;
# run it longer by hand: bash scripts/fuzz.sh 600
# Usage: fuzz.sh [seconds per target] [target name ...]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-15}
shift || true
BUILD_DIR="${FUZZ_BUILD_DIR:-build-fuzz}"

if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCLAUDE_KIV_FUZZ=ON \
    -DBUILD_TESTING=OFF > /dev/null
fi
cmake --build "$BUILD_DIR"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 tools/claude-kiv/fuzz/make_seeds.py tools/claude-kiv/tests/samples "$work/seeds"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for bin in "$BUILD_DIR"/tools/claude-kiv/*_fuzz; do targets+=("$(basename "$bin")"); done
fi
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for target in "${targets[@]}"; do
  corpus="$work/corpus/$target"
  mkdir -p "$corpus"
  seeds="$work/seeds/$target"
  [ -d "$seeds" ] || seeds="$work/seeds/common"
  echo "== $target: ${seconds}s"
  "$BUILD_DIR/tools/claude-kiv/$target" "$corpus" "$seeds" -max_total_time="$seconds" -max_len=200000 \
    -timeout=10 -rss_limit_mb=4096 -print_final_stats=1 -artifact_prefix="$work/" 2>&1 |
    grep -E "^(stat::number_of_executed_units|==|SUMMARY|invariant)|Done|ERROR|crash-|timeout-|oom-" || true
  if ls "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-* > /dev/null 2>&1; then
    mkdir -p fuzz-artifacts && cp "$work"/crash-* "$work"/timeout-* "$work"/oom-* "$work"/leak-* fuzz-artifacts/ 2>/dev/null || true
    echo "fuzz.sh: $target found a fault; inputs kept in fuzz-artifacts/" >&2
    exit 1
  fi
done
