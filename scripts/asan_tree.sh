#!/usr/bin/env bash
# Configures (once) and builds build-asan/: one clang tree under ASan+UBSan holding both
# the suite and the libFuzzer targets, so the library is compiled once for the two.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${ASAN_BUILD_DIR:-build-asan}"
if [ -f "$BUILD_DIR/CMakeCache.txt" ] && ! grep -q '^CLAUDE_KIV_FUZZ:BOOL=ON' "$BUILD_DIR/CMakeCache.txt"; then
  echo "asan_tree.sh: $BUILD_DIR was configured without the fuzz targets; remove it and run again" >&2
  exit 1
fi
if [ ! -f "$BUILD_DIR/build.ninja" ]; then
  # Line tables are all a sanitizer report needs, and build faster than full debug information.
  CXX=clang++ cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O0 -gline-tables-only" \
    -DCLAUDE_KIV_FUZZ=ON -DBUILD_TESTING=ON -DCLAUDE_KIV_BENCHMARKS=OFF > /dev/null
fi
cmake --build "$BUILD_DIR"
