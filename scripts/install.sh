#!/usr/bin/env bash
# Installs the build dependencies (Debian), builds claude-kiv and installs it on PATH.
set -euo pipefail
cd "$(dirname "$0")/.."

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends \
  g++ cmake ninja-build nlohmann-json3-dev libexpected-dev libgtest-dev libgmock-dev libbenchmark-dev libcpptoml-dev hyperfine python3 \
  clang libclang-rt-14-dev

cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build
$SUDO cmake --install build
