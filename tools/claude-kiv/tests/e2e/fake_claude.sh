#!/bin/sh
# Stand-in for Claude Code's CLI in end-to-end tests, installed as <sandbox>/bin/claude
# (and as ccs). Each call is logged under $FAKE_CLAUDE_ROOT/calls/<n>/: prog (the name it
# ran as), args (one argument per line), stdin, cwd, and env (NAME=value lines for the
# recorded variables that are set).
# Replies are scripted in $FAKE_CLAUDE_ROOT/replies/<nnn>/: the first whose `prog` (when
# present) is the name it ran as and whose `match` text occurs in the blank-joined argument
# line answers. Unless `flood_first` exists, stdin is read whole first. Then `action` is run
# with sh (FAKE_ARGS_FILE names the args file), `out` and `err` are written, `flood` bytes of
# zeros go to stdout (before stdin is read when `flood_first` exists), it sleeps `sleep`
# seconds, and exits with `status` (default 0). A call nothing matches answers nothing.
root=${FAKE_CLAUDE_ROOT:-${0%/*}/../claude}
prog=${0##*/}
calls=$root/calls
mkdir -p "$calls" || exit 97
n=0
while ! mkdir "$calls/$n" 2>/dev/null; do
  n=$((n + 1))
  [ "$n" -lt 100000 ] || exit 98
done
call=$calls/$n
printf '%s' "$prog" > "$call/prog"
: > "$call/args"
for arg in "$@"; do printf '%s\n' "$arg" >> "$call/args"; done
pwd > "$call/cwd"
: > "$call/env"
for name in KIV_ENDPOINT_ID KIV_AGENT_ID RUK_SESSION_ID KIV_PSYCHE_TURN KIV_SESSION_NAME CLAUDE_CONFIG_DIR; do
  eval "is_set=\${$name+x} value=\${$name-}"
  if [ -n "$is_set" ]; then printf '%s=%s\n' "$name" "$value" >> "$call/env"; fi
done
line="$*"
for reply in "$root"/replies/*; do
  [ -f "$reply/match" ] || continue
  if [ -f "$reply/prog" ] && [ "$(cat "$reply/prog")" != "$prog" ]; then continue; fi
  match=$(cat "$reply/match")
  case "$line" in
    *"$match"*)
      if [ -f "$reply/flood_first" ]; then
        head -c "$(cat "$reply/flood")" /dev/zero
        cat > "$call/stdin"
      else
        cat > "$call/stdin"
      fi
      if [ -f "$reply/action" ]; then FAKE_ARGS_FILE=$call/args sh "$reply/action"; fi
      if [ -f "$reply/out" ]; then cat "$reply/out"; fi
      if [ -f "$reply/err" ]; then cat "$reply/err" >&2; fi
      if [ -f "$reply/flood" ] && [ ! -f "$reply/flood_first" ]; then head -c "$(cat "$reply/flood")" /dev/zero; fi
      if [ -f "$reply/sleep" ]; then sleep "$(cat "$reply/sleep")"; fi
      if [ -f "$reply/status" ]; then exit "$(cat "$reply/status")"; fi
      exit 0
      ;;
  esac
done
cat > "$call/stdin"
exit 0
