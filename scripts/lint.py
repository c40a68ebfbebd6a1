#!/usr/bin/env python3
"""Runs the checks of .clang-tidy over every source the build tree compiles, in parallel.

A source whose lint inputs are byte for byte those of a clean run recorded in
scripts/lint-record.txt is not analysed again: the inputs are the clang-tidy and
clang versions, every .clang-tidy, the compile command and the content of every
file the source includes (system headers too), with the checkout's folder taken
out so a record holds in any clone. Analysis is most of CI's time; like a compile
cache, this only skips work whose answer cannot differ. LINT_ALL=1 analyses all.
The record is rewritten after every run: commit it with the change it covers.
"""

import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RECORD = os.path.join(ROOT, "scripts", "lint-record.txt")
SCOPE = os.path.join(ROOT, "tools", "claude-kiv") + os.sep
FINDING = re.compile(r"(warning|error):")
HEADER = "# Lint inputs of the sources last found clean: <sha256> <source>. Written by scripts/lint.py.\n"


def output_of(args, cwd=ROOT):
    return subprocess.run(args, cwd=cwd, capture_output=True, text=True, check=True).stdout


def relative(text):
    return text.replace(ROOT, "<root>")


def configs():
    found = []
    for folder, dirs, files in os.walk(ROOT):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        if ".clang-tidy" in files:
            found.append(os.path.join(folder, ".clang-tidy"))
    return sorted(found)


class Keys:
    def __init__(self):
        common = hashlib.sha256(b"lint-record 1\n")
        common.update(output_of(["clang-tidy", "--version"]).encode())
        common.update(output_of(["clang++", "--version"]).encode())
        for path in configs():
            common.update(relative(path).encode() + b"\n")
            with open(path, "rb") as f:
                common.update(f.read())
        self.common = common.digest()
        self.content = {}

    def content_hash(self, path):
        if path not in self.content:
            with open(path, "rb") as f:
                self.content[path] = hashlib.sha256(f.read()).hexdigest()
        return self.content[path]

    def of(self, entry):
        """The key of one compile-database entry, or None when its includes cannot be listed."""
        args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        kept, skip = [], False
        for arg in args[1:]:
            if skip:
                skip = False
            elif arg == "-o":
                skip = True
            elif arg != "-c":
                kept.append(arg)
        deps = subprocess.run(["clang++", *kept, "-M", "-Wno-unknown-warning-option"], cwd=entry["directory"],
                              capture_output=True, text=True)
        if deps.returncode != 0:
            return None
        files = deps.stdout.replace("\\\n", " ").split(":", 1)[1].split()
        key = hashlib.sha256(self.common)
        key.update(relative(" ".join(kept)).encode() + b"\n")
        paths = (os.path.normpath(os.path.join(entry["directory"], p)) for p in files)
        named = {relative(path): path for path in paths}
        for name in sorted(named):  # an order that does not depend on where the checkout is
            key.update(f"{name} {self.content_hash(named[name])}\n".encode())
        return key.hexdigest()


def read_record():
    record = {}
    if os.path.exists(RECORD):
        with open(RECORD) as f:
            for line in f:
                if line.startswith("#") or not line.strip():
                    continue
                key, source = line.split(maxsplit=1)
                record[source.strip()] = key
    return record


def lint(build, source):
    run = subprocess.run(["clang-tidy", "-p", build, "-quiet", source], cwd=ROOT, capture_output=True, text=True)
    report = run.stdout + run.stderr
    return run.returncode == 0 and not FINDING.search(report), report


def main():
    build = os.path.join(ROOT, os.environ.get("BUILD_DIR", "build"))
    with open(os.path.join(build, "compile_commands.json")) as f:
        entries = [e for e in json.load(f) if os.path.abspath(e["file"]).startswith(SCOPE)]
    record = {} if os.environ.get("LINT_ALL") == "1" else read_record()
    keys = Keys()
    jobs = len(os.sched_getaffinity(0))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        keyed = list(pool.map(lambda e: (os.path.relpath(os.path.abspath(e["file"]), ROOT), e, keys.of(e)), entries))
        # A source whose includes could not be listed (no key) is always analysed, never recorded.
        clean = {source: key for source, _, key in keyed if key is not None and record.get(source) == key}
        todo = [(source, e, key) for source, e, key in keyed if source not in clean]
        print(f"lint: {len(clean)} of {len(entries)} sources unchanged since a clean run; "
              f"analysing {len(todo)}", flush=True)
        results = pool.map(lambda t: (t, lint(build, os.path.abspath(t[1]["file"]))), todo)
        failed = 0
        for (source, _, key), (ok, report) in results:
            if ok and key is not None:
                clean[source] = key
            elif not ok:
                failed += 1
                print(report, end="", flush=True)
    with open(RECORD, "w") as f:
        f.write(HEADER)
        for source in sorted(clean):
            f.write(f"{clean[source]} {source}\n")
    if failed:
        print(f"lint.sh: the checks above failed in {failed} source(s)", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
