#!/usr/bin/env bash
# Whole-process cost of a Stop whose turn wrote a reply with a section, after
# a 100 MB history against a 1 KB one, in a project folder holding 40 other
# transcripts: the endpoint's first Stop there (no state: the newest reply
# only) and a Stop after its SessionStart noted where it came (a resume). A
# `kiv` script answers each send at once. Prints each case's median wall time
# and peak memory; exits 1 when the big history adds more than MAX_EXTRA_MS to
# either median or its peak memory exceeds the small one's by more than
# MAX_EXTRA_RSS_KB. Measure a Release build.
#
# Usage: stop_whole_process.sh [path/to/claude-kiv] [runs]
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../../../build/tools/claude-kiv/claude-kiv}
runs=${2:-30}
MAX_EXTRA_MS=15
MAX_EXTRA_RSS_KB=2048

if [ ! -x "$bin" ]; then
  echo "stop_whole_process.sh: no executable claude-kiv at $bin" >&2
  exit 2
fi
[ -x /usr/bin/time ] || { echo "stop_whole_process.sh: needs /usr/bin/time" >&2; exit 2; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/home" "$work/bin" "$work/project"
printf '#!/bin/sh\ncat > /dev/null\ncase "$1" in send) echo "SENT:$4" ;; esac\n' > "$work/bin/kiv"
chmod +x "$work/bin/kiv"

python3 - "$work" <<'PY'
import json, sys
work = sys.argv[1]
def turn(n, session):
    meta = {"uuid": "6f1c2a90-%04d-4000-8000-%012d" % (hash(session) % 10000, n), "timestamp": "2026-12-14T08:21:46.133Z",
            "sessionId": session, "cwd": "/home/x/work", "version": "2.1.347"}
    out = "".join("  %d/24 Test #%d: ok\n" % (i, i) for i in range(24))
    lines = [
        dict(type="user", message=dict(role="user", content="Turn %d: refactor the parser" % n), **meta),
        dict(type="assistant", message=dict(role="assistant", content=[
            dict(type="tool_use", id="toolu_%d" % n, name="Bash", input=dict(command="ctest -j8"))]), **meta),
        dict(type="user", message=dict(role="user", content=[dict(tool_use_id="toolu_%d" % n, type="tool_result",
            content=out)]), toolUseResult=dict(stdout=out, stderr=""), **meta),
        dict(type="assistant", message=dict(role="assistant", content=[
            dict(type="text", text="All 24 tests pass.")]), **meta),
    ]
    return "".join(json.dumps(l, separators=(",", ":")) + "\n" for l in lines)
def write(path, size, session):
    with open(path, "w") as f:
        written, n = 0, 0
        while written < size:
            chunk = turn(n, session)
            if n > 0 and written + len(chunk) > size:
                break
            f.write(chunk)
            written += len(chunk)
            n += 1
for i in range(40):
    write(f"{work}/project/other-{i:02d}.jsonl", 200 * 1000, f"other-{i}")
write(f"{work}/small.jsonl", 1000, "s-bench")
write(f"{work}/big.jsonl", 100 * 1000 * 1000, "s-bench")
# The new turn: 44 KB of tool output, then the reply.
new = turn(10**6, "s-bench") * 12 + json.dumps(dict(type="assistant", uuid="reply", message=dict(
    role="assistant", content=[dict(type="text", text="Done. @<peer-a the parser is refactored@>")]))) + "\n"
open(f"{work}/turn.jsonl", "w").write(new)
PY

export HOME="$work/home" PATH="$work/bin:$PATH" KIV_ENDPOINT_ID=ep
payload() { printf '{"session_id":"s-bench","transcript_path":"%s","cwd":"%s","source":"resume"}' "$1" "$work"; }
# One Stop: fresh state, the history in place (noted or not), the turn appended; prints "ms kb".
one() {
  local size=$1 noted=$2 t="$work/project/s-bench.jsonl"
  rm -rf "$work/home/.kiv-claude"
  cp "$work/$size.jsonl" "$t"
  if [ "$noted" = noted ]; then
    payload "$t" | "$bin" hook SessionStart > /dev/null 2>&1
    mkdir -p "$work/home/.kiv-claude/state/session" && printf 's-bench' > "$work/home/.kiv-claude/state/session/ep.sid"
  fi
  cat "$work/turn.jsonl" >> "$t"
  local start end
  start=$(date +%s%N)
  payload "$t" | /usr/bin/time -f '%M' -o "$work/rss" "$bin" hook Stop > /dev/null 2>&1
  end=$(date +%s%N)
  echo "$(((end - start) / 1000)) $(cat "$work/rss")"
}
median() { sort -n | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

status=0
for noted in first noted; do
  for size in small big; do
    : > "$work/times"; : > "$work/rsss"
    for ((i = 0; i < runs; i++)); do
      read -r us kb < <(one "$size" "$noted")
      echo "$us" >> "$work/times"; echo "$kb" >> "$work/rsss"
    done
    declare "ms_${noted}_${size}=$(median < "$work/times")"
    declare "kb_${noted}_${size}=$(sort -n "$work/rsss" | tail -1)"
  done
  small_ms=ms_${noted}_small big_ms=ms_${noted}_big small_kb=kb_${noted}_small big_kb=kb_${noted}_big
  printf '%s Stop: 1 KB %.1f ms (peak %d KiB), 100 MB %.1f ms (peak %d KiB)\n' "$noted" \
    "$(awk "BEGIN {print ${!small_ms} / 1000}")" "${!small_kb}" "$(awk "BEGIN {print ${!big_ms} / 1000}")" "${!big_kb}"
  if [ $((${!big_ms} - ${!small_ms})) -gt $((MAX_EXTRA_MS * 1000)) ] || [ $((${!big_kb} - ${!small_kb})) -gt $MAX_EXTRA_RSS_KB ]; then
    status=1
  fi
done
exit "$status"
