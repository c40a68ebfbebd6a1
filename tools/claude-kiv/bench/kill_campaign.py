#!/usr/bin/env python3
"""Outbound under random kill -9.

A transcript grows turn by turn; each turn's reply carries one tag section to
two peers (some bodies large, some lines written in two pieces). Between turns
the endpoint may move, as its SessionStart says: /clear to a new transcript,
a fork (the new file opens with copies of the old one's records), a resume of
one of its own earlier sessions, or a resume of a session another endpoint
wrote (whose replies are never this endpoint's to send). After each
write, a Stop or PreToolUse hooks (sometimes two at once) run the built
claude-kiv against a fake kiv that records every body it was given, and a
share of the hooks is killed with SIGKILL at a random moment. A last few
hooks run unkilled, as the session's next turns would. Then it counts, per
section and target: lost (never delivered), cut (delivered with another
body) and duplicates (delivered more than once).

Usage: kill_campaign.py [--bin path/to/claude-kiv] [--turns N] [--kill-share F] [--large-share F]
                        [--move-share F] [--seed S]
Exit status 1 when a section was lost, a body cut, another endpoint's reply
sent, or more sections went twice than hooks were killed.
"""
import argparse
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
DEFAULT_BIN = os.path.join(HERE, "..", "..", "..", "build", "tools", "claude-kiv", "claude-kiv")
PEERS = ("peer-a", "peer-b")

# Records each send's body whole, as the core would take it: stdin read to its
# end (a hook killed mid-write leaves a cut body here unless kiv dies with it).
FAKE_KIV = r"""#!/bin/sh
root=${0%/*}/..
case "$1 $2 $3 $4" in
  "send --from ep ep") cat > /dev/null ;;  # a control self-send
  "send --from ep "*)
    rec=$(mktemp "$root/deliveries/.XXXXXXXX")
    printf '%s\n' "$4" > "$rec"
    cat >> "$rec"
    sleep 0.0$(( $$ % 3 ))
    mv "$rec" "$root/deliveries/${rec##*/.}"
    printf 'SENT:%s\n' "$4" >&2
    ;;
  *) cat > /dev/null ;;
esac
exit 0
"""


def body_for(turn, rng, large_share):
    # A large body is over the pipe's 64 KiB, so a kill can land mid-write.
    size = 256 * 1024 if rng.random() < large_share else rng.randrange(10, 400)
    return f"turn {turn} begins " + "x" * size + f" turn {turn} ends"


def assistant_line(text, uuid):
    record = {"type": "assistant", "uuid": uuid,
              "message": {"role": "assistant", "content": [{"type": "text", "text": text}]}}
    return json.dumps(record) + "\n"


class Campaign:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.root = tempfile.mkdtemp(prefix="kiv-kill-campaign-")
        self.home = os.path.join(self.root, "home")
        self.session = "s1"
        self.transcript = os.path.join(self.root, "s1.jsonl")
        self.sessions = [(self.session, self.transcript)]  # the endpoint's own, in the order it made them
        self.moves = {}
        for sub in ("home/.kiv-claude/state/session", "home/.kiv-claude/state/digest", "bin", "deliveries"):
            os.makedirs(os.path.join(self.root, sub), exist_ok=True)
        kiv = os.path.join(self.root, "bin", "kiv")
        with open(kiv, "w") as f:
            f.write(FAKE_KIV)
        os.chmod(kiv, 0o755)
        state = os.path.join(self.home, ".kiv-claude", "state")
        with open(os.path.join(state, "session", "ep.sid"), "w") as f:
            f.write("s1")
        # A scan that has run before: every reply of the campaign is new.
        with open(os.path.join(state, "digest", "ep.pos"), "w") as f:
            f.write("0")
        with open(os.path.join(state, "digest", "ep.src"), "w") as f:
            f.write(self.transcript)
        open(self.transcript, "w").close()
        self.env = {
            "HOME": self.home,
            "PATH": os.path.join(self.root, "bin") + ":/usr/bin:/bin",
            "KIV_ENDPOINT_ID": "ep",
        }
        self.expected = {}
        self.hooks = 0
        self.killed = 0
        self.killed_in_send = 0  # kills that found a kiv send running

    def start(self, event, tool=None, source=None):
        payload = {"session_id": self.session, "transcript_path": self.transcript, "cwd": self.root}
        if tool:
            payload["tool_name"] = tool
        if source:
            payload["source"] = source
        proc = subprocess.Popen([self.args.bin, "hook", event], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=self.env, cwd=self.root)
        proc.stdin.write(json.dumps(payload).encode())
        proc.stdin.close()
        self.hooks += 1
        return proc

    def run_hooks(self, events, may_kill=True):
        procs = [self.start(*event) for event in events]
        kill_at = {}
        for proc in procs:
            if may_kill and self.rng.random() < self.args.kill_share:
                kill_at[proc.pid] = time.monotonic() + self.rng.uniform(0.0, 0.06)
        while any(proc.poll() is None for proc in procs):
            now = time.monotonic()
            for proc in procs:
                if proc.poll() is None and kill_at.get(proc.pid, float("inf")) <= now:
                    in_flight = self.sends_in_flight()
                    proc.send_signal(signal.SIGKILL)
                    self.killed += 1
                    self.killed_in_send += in_flight > 0
                    kill_at.pop(proc.pid)
            time.sleep(0.001)

    def sends_in_flight(self):
        return sum(1 for name in os.listdir(os.path.join(self.root, "deliveries")) if name.startswith("."))

    def append(self, text):
        with open(self.transcript, "a") as f:
            f.write(text)

    def move(self, n):
        """Claude Code starts another session for the endpoint; its SessionStart is not killed."""
        kind = self.rng.choice(("clear", "fork", "resume", "foreign"))
        earlier = [s for s in self.sessions if s[1] != self.transcript]
        if kind == "resume" and not earlier:
            kind = "clear"
        self.moves[kind] = self.moves.get(kind, 0) + 1
        new = (f"s{n}-{kind}", os.path.join(self.root, f"s{n}-{kind}.jsonl"))
        if kind == "resume":
            new = self.rng.choice(earlier)
        elif kind == "foreign":
            # Another endpoint's session: its replies went out from there.
            with open(new[1], "w") as f:
                for i in range(3):
                    f.write(assistant_line(f"@<{','.join(PEERS)} foreign {n} {i}@>", f"foreign-{n}-{i}"))
        copied = ""
        if kind == "fork":
            with open(self.transcript) as f:
                copied = f.read()
            copied = copied[:copied.rfind("\n") + 1]
        elif kind == "clear":
            open(new[1], "w").close()
        self.session, self.transcript = new
        if kind != "resume":
            self.sessions.append(new)
        self.run_hooks([("SessionStart", None, "resume" if kind == "foreign" else kind)], may_kill=False)
        if kind == "fork":
            # A fork's file appears with its first prompt, the copies first.
            with open(self.transcript, "w") as f:
                f.write(copied)

    def turn(self, n):
        if n and self.rng.random() < self.args.move_share:
            self.move(n)
        body = body_for(n, self.rng, self.args.large_share)
        for peer in PEERS:
            self.expected[(n, peer)] = body
        line = assistant_line(f"Turn {n}: @<{','.join(PEERS)} {body}@> over to you.", f"turn-{n}")
        if self.rng.random() < 0.2:
            # Claude Code caught mid-write: a hook sees half a line first.
            cut = self.rng.randrange(1, len(line) - 1)
            self.append(line[:cut])
            self.run_hooks([("PreToolUse", "Bash")])
            self.append(line[cut:])
        else:
            self.append(line)
        # The reply ends the turn (Stop) or comes before tool calls (PreToolUse).
        roll = self.rng.random()
        if roll < 0.4:
            self.run_hooks([("Stop", None)])
        elif roll < 0.6:
            self.run_hooks([("PreToolUse", "Bash"), ("PreToolUse", "Read")])
        else:
            self.run_hooks([("PreToolUse", "Bash")])

    def tally(self):
        delivered = {}
        foreign = 0
        cut = 0
        empty = 0
        folder = os.path.join(self.root, "deliveries")
        for name in os.listdir(folder):
            if name.startswith("."):
                continue  # a kiv still reading, or one that never finished
            with open(os.path.join(folder, name)) as f:
                target, _, body = f.read().partition("\n")
            words = body.split(" ", 2)
            if words[0] == "foreign":
                foreign += 1
                continue
            key = (int(words[1]), target) if len(words) > 1 and words[1].isdigit() else None
            if key is None or self.expected.get(key) != body:
                cut += 1
                empty += body == ""
                continue
            delivered[key] = delivered.get(key, 0) + 1
        lost = sum(1 for key in self.expected if key not in delivered)
        duplicates = sum(count - 1 for count in delivered.values())
        return lost, cut, empty, duplicates, foreign

    def run(self):
        started = time.monotonic()
        for n in range(self.args.turns):
            self.turn(n)
        # The session goes on: its next hooks finish whatever was left.
        for _ in range(3):
            self.run_hooks([("PreToolUse", "Bash")], may_kill=False)
        self.run_hooks([("Stop", None)], may_kill=False)
        time.sleep(0.2)  # kiv children a killed hook left behind finish their records
        lost, cut, empty, duplicates, foreign = self.tally()
        print(f"turns {self.args.turns}, sections x targets {len(self.expected)}, hooks run {self.hooks}, "
              f"killed {self.killed} ({self.killed_in_send} during a send), {time.monotonic() - started:.1f} s")
        moves = ", ".join(f"{kind} {count}" for kind, count in sorted(self.moves.items())) or "none"
        print(f"moves: {moves}")
        print(f"lost {lost}, bodies cut {cut} ({empty} empty), duplicates {duplicates}, another endpoint's sent {foreign}")
        # At least once: a killed hook has one send in flight at most, so at
        # most one duplicate per kill.
        return 1 if lost or cut or foreign or duplicates > self.killed else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default=DEFAULT_BIN)
    parser.add_argument("--turns", type=int, default=300)
    parser.add_argument("--kill-share", type=float, default=0.3)
    parser.add_argument("--seed", type=int, default=17)
    parser.add_argument("--large-share", type=float, default=0.125, help="share of 256 KiB bodies")
    parser.add_argument("--move-share", type=float, default=0.1, help="share of turns that begin in another session")
    parser.add_argument("--keep", action="store_true", help="keep the campaign folder")
    args = parser.parse_args()
    if not os.access(args.bin, os.X_OK):
        print(f"kill_campaign.py: no executable claude-kiv at {args.bin}", file=sys.stderr)
        return 2
    campaign = Campaign(args)
    try:
        return campaign.run()
    finally:
        if args.keep:
            print(f"kept {campaign.root}")
        else:
            shutil.rmtree(campaign.root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
