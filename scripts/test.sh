#!/usr/bin/env bash
# Runs the whole test suite (building first if needed). Extra arguments go to ctest.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build}"
# Configured every time (a second or so): the tree may be the install's, without tests.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON -DCLAUDE_KIV_WERROR=ON > /dev/null
cmake --build "$BUILD_DIR"
ctest --test-dir "$BUILD_DIR" -j"$(nproc)" --no-tests=error --output-on-failure "$@"
