#!/usr/bin/env python3
"""Checks every output of the tool that the test suite saw against docs/schemas.

Reads the records that the suite's helpers kept (tests/support/output_log.h:
one JSON line per run of rekordbox_cli, in one file per test process) and
sorts each output into what the host protocol says it is:

- standard output of a JSON command: its result document, for a run that
  succeeded; `--version`: the version object;
- standard output of the rollback console: text for a person;
- standard error with REKORDBOX_CLI_PROGRESS=json: one progress line each;
- standard error without it: the error object on a line of its own, and the
  human progress text on the others;
- a run that failed (a status other than 0, not ended by a signal) ends its
  standard error with an error object, but for the lines of the developer
  hooks (REKORDBOX_CLI_TIMING, REKORDBOX_CLI_COUNT_CHANGES) that may follow;
- with LD_TRACE_LOADED_OBJECTS the program does not run: what the loader
  lists is no output of the tool;
- what a run ended by a signal (SIGKILL from a crash trial, a timeout) left
  cut off: its last, unfinished line;
- an output larger than the log keeps (the tests of huge inputs): counted
  by the test's name, not checked.

Every document is validated with the kept validator (validate.py); anything
that fits none of these is a failure too. Prints a line for each failure
(the test, the run, the schema, what failed) and a count of every kind, and
exits 1 on any failure, 77 (a skip for CTest) when there was nothing to
check.

Usage: check_outputs.py LOG_DIR SCHEMA_DIR
"""

import collections
import json
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from validate import validator_for  # noqa: E402

JSON_COMMANDS = {"sync", "verify", "auto_setup", "backup"}
CONSOLE = "rollback"
HOOK_LINES = ("[timing] ", "[crash hook] ")
# The status that CTest reports as a skip (SKIP_RETURN_CODE): tests were
# chosen that ran no tool.
NOTHING_TO_CHECK = 77


def main() -> int:
    log_dir, schema_dir = Path(sys.argv[1]), Path(sys.argv[2])
    if not log_dir.is_dir():
        print(f"no outputs were kept in {log_dir}: the tests chosen ran no tool")
        return NOTHING_TO_CHECK
    cache: dict = {}
    kinds = collections.Counter()
    failures = []

    def fail(record, what, detail, text=""):
        run = " ".join(["rekordbox_cli"] + record["arguments"])
        mode = " (JSON progress)" if record["progress"] == "json" else ""
        failures.append(f"{record['test']}: {run}{mode}: {what}: {detail}" + (f": {text[:300]!r}" if text else ""))

    def check(record, what, schema, text):
        kinds[schema] += 1
        try:
            document = json.loads(text)
        except json.JSONDecodeError as error:
            fail(record, what, f"{schema}: not JSON ({error})", text)
            return None
        errors = sorted(validator_for(schema_dir, schema, cache).iter_errors(document), key=str)
        for error in errors[:3]:
            fail(record, what, f"{schema}: {error.message} at {list(error.absolute_path)}", text)
        return document

    records = 0
    for path in sorted(log_dir.glob("*.jsonl")):
        for line in path.read_text(encoding="utf-8").splitlines():
            record = json.loads(line)
            records += 1
            check_record(record, check, fail, kinds)

    for failure in failures:
        print(failure)
    print(f"{records} runs of the tool, {sum(kinds.values())} outputs:")
    for kind, count in sorted(kinds.items()):
        print(f"  {count:7d}  {kind}")
    print(f"{len(failures)} failures")
    if failures:
        return 1
    return 0 if records else NOTHING_TO_CHECK


def check_record(record, check, fail, kinds):
    arguments = record["arguments"]
    command = arguments[0] if arguments else None
    json_mode = record["progress"] == "json"
    cut_off = record["signal"] != 0 or record["timed_out"]
    status = record["exit_status"]
    if record["loader_trace"]:
        kinds["the loader's list of libraries (the tool did not run)"] += 1
        return

    for stream in ("out", "err"):
        if record[stream] is None:
            kinds[f"too large to keep ({record['test']}), not checked"] += 1
    out = record["out"]
    if out:
        if command == CONSOLE:
            kinds["console text (for a person)"] += 1
        elif cut_off:
            kinds["standard output cut off by a signal"] += 1
        elif command == "--version" and status == 0:
            check(record, "standard output", "version.schema.json", out)
        elif command in JSON_COMMANDS and status == 0:
            check(record, "standard output", f"{command}.result.schema.json", out)
        else:
            fail(record, "standard output", f"output from a run that ended with status {status}", out)

    err = record["err"]
    if err is None:
        return
    lines = err.split("\n")
    unfinished = lines.pop()  # what follows the last newline
    if unfinished:
        if cut_off:
            kinds["last line cut off by a signal"] += 1
        else:
            fail(record, "standard error", "a line without its newline", unfinished)
    last_error = None
    for line in lines:
        if json_mode:
            document = check(record, "standard error", "progress.schema.json", line)
            if not isinstance(document, dict):
                last_error = None
            elif "error" in document:
                last_error = document
            elif document.get("type") != "message" or not str(document.get("text")).startswith(HOOK_LINES):
                last_error = None
        elif line.startswith("{"):
            last_error = check(record, "standard error", "error.schema.json", line)
        elif line.startswith(HOOK_LINES):
            kinds["developer hook line"] += 1
        else:
            kinds["progress text (for a person)"] += 1
            last_error = None
    if status not in (0, -1) and not cut_off and command != CONSOLE and last_error is None:
        fail(record, "standard error", f"status {status} without an error object at the end", err[-300:])


if __name__ == "__main__":
    # Some tests give the tool input nested tens of thousands deep, which
    # its results echo: the decoder and the validator recurse that deep, on
    # a thread with the stack for it.
    import threading

    sys.setrecursionlimit(1_000_000)
    threading.stack_size(1 << 30)
    outcome = []
    worker = threading.Thread(target=lambda: outcome.append(main()))
    worker.start()
    worker.join()
    sys.exit(outcome[0] if outcome else 1)
