#!/usr/bin/env bash
# The checks of .clang-tidy over every source the build in build/ compiles (run
# scripts/test.sh first); any finding fails. Sources unchanged since a clean run are
# not analysed again (scripts/lint.py says how); LINT_ALL=1 analyses every one.
set -euo pipefail
cd "$(dirname "$0")/.."
exec python3 scripts/lint.py
