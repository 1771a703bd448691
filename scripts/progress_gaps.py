#!/usr/bin/env python3
"""The longest silence a host sees on standard error with JSON progress.

Runs a sync, a backup create and a restore of the library in DIR (base.db,
input.json, as scripts/bench.sh builds them) with REKORDBOX_CLI_PROGRESS=json
on fresh copies, reads standard error as a host would, line by line as the
lines arrive, and prints for each run the longest gap between two lines (the
start of the process and its end counting as lines) and the stage it fell
in, then for each stage with progress lines how far its `done` moved. Checks
nothing; prints figures.

Usage: scripts/progress_gaps.py TOOL DIR
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time


def measure(tool, arguments, stdin_text, env):
    started = time.monotonic()
    process = subprocess.Popen([tool] + arguments, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, env=env)
    # Fed from a thread, so that standard error is read from the start, as
    # a host that draws progress reads it.
    def feed():
        process.stdin.write(stdin_text.encode())
        process.stdin.close()

    feeder = threading.Thread(target=feed)
    feeder.start()
    last = started
    longest = (0.0, "(before the first line)")
    stage = "(before the first line)"
    lines = 0
    # For each stage: its unit, its total, and the `done` of its progress
    # lines (how far it moved while it ran, as a host draws it).
    moves = {}
    for raw in process.stderr:
        now = time.monotonic()
        if now - last > longest[0]:
            longest = (now - last, stage)
        last = now
        lines += 1
        try:
            event = json.loads(raw)
        except ValueError:
            print(f"  not JSON: {raw[:120]!r}", file=sys.stderr)
            continue
        if event.get("type") == "stage":
            stage = event["stage"]
            moves[stage] = (event["unit"], event["total"], [])
        elif event.get("type") == "progress" and event.get("stage") in moves:
            moves[event["stage"]][2].append(event["done"])
    output = process.stdout.read()
    status = process.wait()
    feeder.join()
    now = time.monotonic()
    if now - last > longest[0]:
        longest = (now - last, stage + " (to the end)")
    return status, now - started, lines, longest, moves, output


def main():
    tool, folder = sys.argv[1], sys.argv[2]
    work = tempfile.mkdtemp(prefix="progress-gaps-")
    try:
        env = dict(os.environ, REKORDBOX_CLI_PROGRESS="json")
        library = os.path.join(work, "lib", "master.db")
        os.makedirs(os.path.dirname(library))
        shutil.copyfile(os.path.join(folder, "base.db"), library)
        env["REKORDBOX_DB_PATH"] = library
        with open(os.path.join(folder, "input.json")) as f:
            sync_input = f.read()
        runs = [("sync", ["sync"], sync_input), ("backup create", ["backup"], '{"action": "create"}')]
        results = []
        for label, arguments, text in runs:
            results.append((label,) + measure(tool, arguments, text, env))
        backups = os.path.join(work, "lib", "backups")
        taken = sorted(n for n in os.listdir(backups) if not n.endswith(".json")) if os.path.isdir(backups) else []
        if taken:
            restore = json.dumps({"action": "restore", "backup_file": os.path.join(backups, taken[0]), "confirm": True})
            results.append(("restore",) + measure(tool, ["backup"], restore, env))
        for label, status, wall, lines, (gap, stage), moves, _ in results:
            print(f"  {label:14} status {status}, {wall:7.2f} s, {lines:5} lines, "
                  f"longest gap {gap:.3f} s (in {stage})")
            for name, (unit, total, done) in moves.items():
                if not done:
                    continue
                distinct = len(set(done))
                print(f"    {name:14} {len(done):4} progress lines, done {done[0]} .. {done[-1]} {unit} "
                      f"({distinct} values) of {total if total is not None else 'unknown'}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
