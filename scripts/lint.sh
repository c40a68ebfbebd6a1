#!/usr/bin/env bash
# The checks of .clang-tidy over every source the build in build/ compiles (run
# scripts/test.sh first); any finding fails.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
report=$(mktemp)
trap 'rm -f "$report"' EXIT
status=0
run-clang-tidy -p "$BUILD_DIR" -quiet -j"$(nproc)" tools/claude-kiv/ >"$report" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -E "(warning|error):" "$report"; then
  [ "$status" -eq 0 ] || tail -20 "$report"
  echo "lint.sh: the checks above failed" >&2
  exit 1
fi
