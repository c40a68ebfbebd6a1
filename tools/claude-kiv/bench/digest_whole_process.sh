#!/usr/bin/env bash
# Whole-process digest and history over large transcripts built from the real
# samples: wall time, throughput and peak memory (max RSS) of the real binary.
# digest must reach 100 MB/s with memory bounded by its window (the longest
# line), not by the file; history must stay flat whatever the file's size.
#
# Usage: digest_whole_process.sh [path/to/claude-kiv] [megabytes, default 100]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../../build/tools/claude-kiv/claude-kiv}
mb=${2:-100}
if [ ! -x "$bin" ]; then
  echo "digest_whole_process.sh: no executable claude-kiv at $bin" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

BIN="$bin" python3 - "$here/../tests/samples/transcripts" "$work" "$mb" <<'PY'
import os, sys, time
samples, work, mb = sys.argv[1], sys.argv[2], int(sys.argv[3])
lines = []
for name in sorted(os.listdir(samples)):
    if name.endswith(".jsonl") and "subagent" not in name:
        lines += open(os.path.join(samples, name), "rb").read().splitlines(keepends=True)
chunk = b"".join(lines)

def build(path, size):
    with open(path, "wb") as f:
        written = 0
        while written < size:
            f.write(chunk)
            written += len(chunk)
    return os.path.getsize(path)

TIME = "/usr/bin/time" if os.access("/usr/bin/time", os.X_OK) else None

def measure(args, size):
    if TIME:
        # GNU time reports the binary's own peak; an interpreter's fork would count its pages too.
        report = os.path.join(work, "time.out")
        t0 = time.perf_counter()
        pid = os.posix_spawn(TIME, [TIME, "-o", report, "-f", "%x %M"] + args, os.environ,
                             file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
        os.waitpid(pid, 0)
        wall = time.perf_counter() - t0
        rc, kib = open(report).read().split()[-2:]
        return int(rc), wall, int(kib)
    t0 = time.perf_counter()
    # posix_spawn shares no pages with this interpreter, so the peak is the binary's own.
    actions = [(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0), (os.POSIX_SPAWN_OPEN, 2, os.devnull, os.O_WRONLY, 0)]
    pid = os.posix_spawn(args[0], args, os.environ, file_actions=actions)
    _, status, usage = os.wait4(pid, 0)
    wall = time.perf_counter() - t0
    return os.waitstatus_to_exitcode(status), wall, usage.ru_maxrss  # KiB, this run's peak

bin_ = os.environ.get("BIN")
cfg = os.path.join(work, "cfg")
os.makedirs(os.path.join(cfg, "projects", "-tmp-work"))
results = []
for label, factor in (("x1", 1), ("x4", 4)):
    sid = "sess-" + label
    path = os.path.join(cfg, "projects", "-tmp-work", sid + ".jsonl")
    size = build(path, mb * factor * 1_000_000)
    for sub in ("digest", "history"):
        rc, wall, rss = measure([bin_, sub, "--session", sid, "--config-dir", cfg], size)
        results.append((sub, size, rc, wall, rss))
    os.remove(path)
for sub, size, rc, wall, rss in results:
    print(f"{sub:8s} {size/1e6:7.1f} MB  exit {rc}  {wall*1000:8.1f} ms  {size/1e6/wall:8.1f} MB/s  max RSS {rss/1024:6.1f} MiB")
PY
