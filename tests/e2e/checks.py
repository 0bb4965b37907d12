"""Comparing a run with its row: standard output, standard error, exit status and the
fake interpreter's record; and showing bytes readably in the report."""

import difflib
import json
import os
import re

MAX_DIFF_LINES = 40


def show(data):
    """Bytes as readable text: escapes for unprintables, {rep:X:N} for long runs."""
    text = data.decode("latin-1").encode("unicode_escape").decode("ascii")
    return re.sub(r"(.)\1{11,}", lambda m: "{rep:%s:%d}" % (m.group(1), len(m.group(0))), text)


def diff_lines(expected, actual):
    """A unified diff of two byte strings, line by line, shown readably."""
    exp = [show(line) for line in expected.splitlines(keepends=True)]
    act = [show(line) for line in actual.splitlines(keepends=True)]
    lines = list(difflib.unified_diff(exp, act, "expected", "actual", lineterm="", n=2))
    if len(lines) > MAX_DIFF_LINES:
        more = len(lines) - MAX_DIFF_LINES
        lines = lines[:MAX_DIFF_LINES] + [f"... {more} more diff lines"]
    return "\n".join("      " + line for line in lines)


def same_file(a, b):
    """True when both paths name one existing file."""
    try:
        return a is not None and os.path.samefile(a, b)
    except OSError:
        return False


def env_problems(actual, expected, fold):
    """Compares [(name, value)] from the record with the row's {name: value or None}."""
    want = sorted((fold(k), v) for k, v in expected.items() if v is not None)
    got = [(fold(k), v) for k, v in actual]
    if sorted(got) == want:
        return []
    return [f"interpreter environment: expected {want}, got {got}"]


def check(run, s, expected_out, platform, work, cwd, args):
    """Everything in which the run differs from the row."""
    problems = [run.failure] if run.failure else []
    if run.timed_out:
        problems.append(f"did not finish within {args.timeout or platform.default_timeout}s; killed")
    if run.overflowed:
        problems.append(f"printed more than {args.cap} bytes; killed")
    if run.stdout != expected_out:
        problems.append("stdout differs:\n" + diff_lines(expected_out, run.stdout))
    if run.stderr:
        problems.append(f"unexpected stderr: {show(run.stderr[:2000])}")
    if not platform.exit_matches(run.returncode, s["exit"]):
        problems.append(f"expected exit status {s['exit']}, got {platform.describe_exit(run.returncode)}")
    problems += record_check(os.path.join(work, "record.json"), s["interp"], platform, work, cwd)
    return problems + platform.run_problems(work)


def as_text(value):
    """A record string (bytes, one character a byte) read as the UTF-8 text it holds."""
    if isinstance(value, list):
        return [as_text(v) for v in value]
    if isinstance(value, str):
        return value.encode("latin-1").decode("utf-8", "surrogateescape")
    return value


def decode_texts(record):
    """The record with its names, paths and variables read as text; stdin stays bytes."""
    return {key: value if key == "stdin" else as_text(value) for key, value in record.items()}


def record_check(path, expected, platform, work, cwd):
    """Compares the fake interpreter's record with the row's interp field."""
    if not os.path.exists(path):
        return [] if expected is None else ["interpreter was not started"]
    with open(path, encoding="ascii") as f:
        try:
            record = decode_texts(json.load(f))
        except ValueError as e:
            return [f"unreadable interpreter record: {e}"]
    if expected is None:
        return [f"interpreter should not have started, but ran with argv {record['argv']}"]
    problems = []
    want_stdin = expected.get("stdin", "")
    if record["stdin"] != want_stdin:
        problems.append("interpreter stdin differs:\n" + diff_lines(
            want_stdin.encode("latin-1"), record["stdin"].encode("latin-1")))
    return problems + platform.record_problems(record, expected, work, cwd)
