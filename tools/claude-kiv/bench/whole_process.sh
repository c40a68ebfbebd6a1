#!/usr/bin/env bash
# Whole-process cost of one hook run, start to exit: `claude-kiv hook FutureEvent`
# with the payload {} on stdin, against /bin/true given the same stdin. Prints
# both medians and their ratio; exits 1 when the hook costs more than MAX_RATIO
# times /bin/true. Measure a Release build on a quiet machine.
#
# Usage: whole_process.sh [path/to/claude-kiv] [runs]
# Uses hyperfine when it is installed (WHOLE_PROCESS_LOOP=1 forces the shell loop).
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../../build/tools/claude-kiv/claude-kiv}
runs=${2:-1000}
MAX_RATIO=1.5

if [ ! -x "$bin" ]; then
  echo "whole_process.sh: no executable claude-kiv at $bin" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
payload=$work/payload.json
printf '{}' > "$payload"
hook_cmd="$(printf '%q' "$bin") hook FutureEvent < $(printf '%q' "$payload")"
true_cmd="/bin/true < $(printf '%q' "$payload")"

if [ -z "${WHOLE_PROCESS_LOOP:-}" ] && command -v hyperfine > /dev/null; then
  # hyperfine subtracts the cost of the shell that applies the redirection.
  hyperfine --style none --shell sh --warmup 50 --runs "$runs" --export-json "$work/runs.json" \
    "$hook_cmd" "$true_cmd" > /dev/null 2> "$work/hyperfine.err" || {
    cat "$work/hyperfine.err" >&2
    exit 2
  }
  read -r hook_us true_us < <(python3 - "$work/runs.json" <<'PY'
import json, sys
results = json.load(open(sys.argv[1]))["results"]
print(" ".join(str(round(r["median"] * 1e6)) for r in results))
PY
)
  method="hyperfine, $runs runs each"
else
  # One run at a time from this shell, timed with its own clock (no process per reading).
  median_us() {
    local i t0 t1
    for ((i = 0; i < runs; i++)); do
      t0=$EPOCHREALTIME
      "$@" < "$payload" > /dev/null 2>&1 || true
      t1=$EPOCHREALTIME
      echo $((${t1/./} - ${t0/./}))
    done | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'
  }
  median_us "$bin" hook FutureEvent > /dev/null  # warm the page cache
  hook_us=$(median_us "$bin" hook FutureEvent)
  true_us=$(median_us /bin/true)
  method="shell loop, $runs runs each"
fi

ratio=$(awk -v a="$hook_us" -v b="$true_us" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 999) }')
echo "claude-kiv hook FutureEvent: median ${hook_us} us"
echo "/bin/true:                   median ${true_us} us"
echo "ratio: ${ratio} (limit ${MAX_RATIO}; ${method})"
awk -v r="$ratio" -v m="$MAX_RATIO" 'BEGIN { exit !(r <= m) }' || {
  echo "whole_process.sh: the hook's start-up costs more than ${MAX_RATIO}x /bin/true" >&2
  exit 1
}
