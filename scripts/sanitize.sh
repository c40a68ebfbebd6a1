#!/usr/bin/env bash
# Runs the whole suite again under ASan+UBSan (clang, build-asan/). Extra arguments go to
# the test binary (--gtest_filter=...). The cases run in one process per core, not one
# per case as under ctest: an instrumented process costs a third of a second to start,
# which over every case was most of the run.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
bash scripts/asan_tree.sh

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
cd "$BUILD_DIR/tools/claude-kiv"  # where ctest runs the cases
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
shards=$(nproc)
# Each shard starts with the stop signals at their defaults, as ctest starts a case: a
# background job of a shell starts with SIGINT ignored, and the kill cases send it.
for ((i = 0; i < shards; i++)); do
  GTEST_TOTAL_SHARDS=$shards GTEST_SHARD_INDEX=$i env --default-signal=INT,QUIT,TERM,HUP \
    ./claude_kiv_tests --gtest_brief=1 "$@" > "$logs/$i" 2>&1 &
done
status=0
for ((i = 0; i < shards; i++)); do
  if ! wait -n; then status=1; fi
done
for ((i = 0; i < shards; i++)); do
  if [ "$status" -ne 0 ]; then cat "$logs/$i"; else tail -1 "$logs/$i"; fi
done
exit "$status"
