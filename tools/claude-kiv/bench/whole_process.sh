#!/usr/bin/env bash
# Whole-process cost of one hook run, start to exit: `claude-kiv hook FutureEvent`
# with the payload {} on stdin, against /bin/true given the same stdin. The two
# run in pairs, in alternating order, so a machine that gets busier or quieter
# during the measurement weighs on both alike; the ratio is the median of the
# pairs' ratios of wall time. Exits 1 when the hook costs more than MAX_RATIO
# times /bin/true. Measure a Release build on a quiet machine: on a busy one the
# wait for a CPU swamps both wall times, and the children's own CPU time, also
# printed, is the steadier reading.
#
# Usage: whole_process.sh [path/to/claude-kiv] [pairs, default 100]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../../build/tools/claude-kiv/claude-kiv}
pairs=${2:-100}
MAX_RATIO=1.1

if [ ! -x "$bin" ]; then
  echo "whole_process.sh: no executable claude-kiv at $bin" >&2
  exit 2
fi

python3 - "$bin" "$pairs" "$MAX_RATIO" <<'PY'
import os, statistics, sys, tempfile, time

binary, pairs, max_ratio = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
hook = [binary, "hook", "FutureEvent"]
true = ["/bin/true"]

with tempfile.TemporaryFile() as payload:
    payload.write(b"{}")
    devnull = os.open(os.devnull, os.O_WRONLY)

    def run(argv):
        payload.seek(0)
        start = time.perf_counter_ns()
        pid = os.posix_spawn(argv[0], argv, os.environ,
                             file_actions=[(os.POSIX_SPAWN_DUP2, payload.fileno(), 0),
                                           (os.POSIX_SPAWN_DUP2, devnull, 1),
                                           (os.POSIX_SPAWN_DUP2, devnull, 2)])
        usage = os.wait4(pid, 0)[2]
        return time.perf_counter_ns() - start, usage.ru_utime + usage.ru_stime

    for _ in range(20):  # page cache and CPU frequency
        run(hook)
        run(true)
    hooks, trues = [], []
    for i in range(pairs):
        if i % 2:
            t, h = run(true), run(hook)
        else:
            h, t = run(hook), run(true)
        hooks.append(h)
        trues.append(t)

def paired(index):
    return statistics.median(h[index] / t[index] for h, t in zip(hooks, trues) if t[index] > 0)

def median_us(runs, index, scale):
    return statistics.median(run[index] for run in runs) * scale

ratio, cpu_ratio = paired(0), paired(1)
print(f"claude-kiv hook FutureEvent: median {median_us(hooks, 0, 1e-3):.0f} us, CPU {median_us(hooks, 1, 1e6):.0f} us")
print(f"/bin/true:                   median {median_us(trues, 0, 1e-3):.0f} us, CPU {median_us(trues, 1, 1e6):.0f} us")
print(f"ratio: {ratio:.2f}, CPU {cpu_ratio:.2f} (medians of {pairs} paired runs; limit {max_ratio})")
if ratio > max_ratio:
    print(f"whole_process.sh: the hook's start-up costs more than {max_ratio}x /bin/true", file=sys.stderr)
    sys.exit(1)
PY
