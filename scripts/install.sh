#!/usr/bin/env bash
# Installs the build dependencies (Debian; the test, fuzz and benchmark tools too, so
# this is also CI's set-up), builds claude-kiv and installs it, stripped, on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR="${BUILD_DIR:-build-install}"

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  g++ libc6-dev cmake ninja-build nlohmann-json3-dev libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev \
  libtomlplusplus-dev python3 clang libclang-rt-14-dev clang-format clang-tidy

# No tests here (scripts/test.sh builds them), and no -Werror: a newer compiler's
# new warning must not stop an install. Development and CI builds keep it; CI
# installs from its test tree (BUILD_DIR=build CLAUDE_KIV_WERROR=ON), so the
# library is compiled once for both.
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF \
  -DCLAUDE_KIV_WERROR="${CLAUDE_KIV_WERROR:-OFF}"
cmake --build "$BUILD_DIR"
$SUDO cmake --install "$BUILD_DIR" --strip
