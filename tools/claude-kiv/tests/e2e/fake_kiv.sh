#!/bin/sh
# Stand-in for the kiv core CLI in end-to-end tests, installed as <sandbox>/bin/kiv.
# Each call is logged under <sandbox>/kiv/calls/<n>/: args (joined by blanks),
# stdin, and env (NAME=value lines for the recorded variables that are set).
# Replies are scripted in <sandbox>/kiv/replies/<nnn>/: the first whose `match`
# text begins the argument line answers with its `out` on stdout, `err` on
# stderr, then sleeps `sleep` seconds if given, then exits with `status`
# (default 0). A call nothing matches answers nothing and exits 0. A reply's
# `before` and `after` files are sourced before and after it answers ($PPID
# is the process that ran kiv), e.g. to kill the hook at that point.
root=${0%/*}/../kiv
calls=$root/calls
mkdir -p "$calls" || exit 97
line="$*"
# Numbered from the count so far (a glob, no process): a long test's calls stay cheap.
set -- "$calls"/*
n=$#
[ -e "$1" ] || n=0
while ! mkdir "$calls/$n" 2>/dev/null; do
  n=$((n + 1))
  [ "$n" -lt 100000 ] || exit 98
done
printf '%s' "$line" > "$calls/$n/args"
cat > "$calls/$n/stdin"
: > "$calls/$n/env"
for name in KIV_ENDPOINT_ID KIV_AGENT_ID RUK_SESSION_ID KIV_HOST_PID KIV_ADAPTER KIV_SESSION_NAME KIV_PSYCHE_TURN; do
  eval "is_set=\${$name+x} value=\${$name-}"
  if [ -n "$is_set" ]; then printf '%s=%s\n' "$name" "$value" >> "$calls/$n/env"; fi
done
for reply in "$root"/replies/*; do
  [ -f "$reply/match" ] || continue
  match=$(cat "$reply/match")
  case "$line" in
    "$match"*)
      if [ -f "$reply/before" ]; then . "$reply/before"; fi
      if [ -f "$reply/out" ]; then cat "$reply/out"; fi
      if [ -f "$reply/err" ]; then cat "$reply/err" >&2; fi
      if [ -f "$reply/after" ]; then . "$reply/after"; fi
      if [ -f "$reply/sleep" ]; then exec sleep "$(cat "$reply/sleep")"; fi
      if [ -f "$reply/status" ]; then exit "$(cat "$reply/status")"; fi
      exit 0
      ;;
  esac
done
exit 0
