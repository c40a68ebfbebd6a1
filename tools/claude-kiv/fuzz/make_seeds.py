"""Seed corpora for the fuzz targets, built from the real Claude Code samples.

Usage: make_seeds.py <samples dir> <output dir>
"""
import os
import sys

EVENTS = ["SessionStart", "UserPromptSubmit", "PreToolUse", "Stop", "SessionEnd", "SubagentStart",
          "SubagentStop", "PostToolUse", "PostToolUseFailure", "Notification", "StopFailure", "Interrupt",
          "PermissionRequest", "Elicitation"]


def field(text):
    """A string as FuzzedDataProvider.ConsumeRandomLengthString reads it back."""
    return text.replace("\\", "\\\\") + "\\x"


def main():
    samples, out = sys.argv[1], sys.argv[2]
    payloads = os.path.join(samples, "payloads")
    transcripts = [open(os.path.join(samples, "transcripts", n), encoding="utf-8", errors="replace").read()[-4000:]
                   for n in sorted(os.listdir(os.path.join(samples, "transcripts")))]
    answers = ['{"id":"ep-1"}', "SENT", "-", '<EVENT type="message" from="peer" id="m1">hi &amp; bye</EVENT>']
    park = '<EVENT type="message" from="peer" id="p1">parked</EVENT>\x1e<EVENT from="x">two</EVENT>'
    os.makedirs(os.path.join(out, "hook_fuzz"), exist_ok=True)
    for i, name in enumerate(sorted(os.listdir(payloads))):
        event = name.split(".")[0].replace("plugin-hook", "")
        event = name.split(".")[1] if name.startswith("plugin-hook") else event
        index = EVENTS.index(event) if event in EVENTS else 0
        payload = open(os.path.join(payloads, name), encoding="utf-8").read()
        seed = bytes([index]) + "".join(field(a) for a in answers).encode() + field(park).encode() \
            + field(transcripts[i % len(transcripts)]).encode() + payload.encode()
        with open(os.path.join(out, "hook_fuzz", name), "wb") as f:
            f.write(seed)
    common = os.path.join(out, "common")
    os.makedirs(common, exist_ok=True)
    for i, text in enumerate(transcripts + answers + [park]):
        with open(os.path.join(common, "seed%d" % i), "w", encoding="utf-8") as f:
            f.write(text)


if __name__ == "__main__":
    main()
