#!/usr/bin/python3
"""Runs qvupdate end to end against the scenarios in scenarios.json.

Each scenario gets a fresh directory laid out as the scenario says (drives, files,
registry, CD-ROM drives, environment); qvupdate runs there as a child with the
scenario's bytes on its standard input. Its standard output, exit status and the record
left by the fake interpreter are compared with the table.

    run_scenarios.py --exe build/host/qvupdate --interp build/host/tests/e2e/fake_interpreter \\
        --platform host [SCENARIO NAME ...]

Everything that depends on where qvupdate runs (path mapping, registry, CD-ROM drives,
how the child is started, exit status width, line ends) sits behind Platform; a new
platform is a new subclass listed in PLATFORMS.
"""

import argparse
import difflib
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
KEY_PATH = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale"
ROW_KEYS = {"name", "like", "platforms", "why", "registry", "files", "cdrom", "env",
            "stdin", "stdout", "interp", "exit"}
SETUP_KEYS = ("registry", "files", "cdrom", "env")
EXPECT_KEYS = ("stdin", "stdout", "interp", "exit")
INTERP_KEYS = {"argv", "env", "stdin", "ran"}
DRIVES = ("C", "D", "E")
MAX_DIFF_LINES = 40


class TableError(Exception):
    """The scenario table is malformed."""


# ---------------------------------------------------------------------------
# The table


def merge_named(base, over):
    """Returns a copy of base updated with over. None values stay: a file that is not
    to be made, a variable that is to be unset."""
    merged = dict(base or {})
    merged.update(over)
    return merged


def merge_row(base, row):
    """Returns base with row's fields laid over it, following the table's merge rules."""
    merged = dict(base)
    for key, value in row.items():
        if key in ("files", "env"):
            merged[key] = merge_named(merged.get(key), value)
        elif key == "interp" and value is not None:
            merged[key] = merge_named(merged.get(key), value)
        else:
            merged[key] = value
    return merged


class Table:
    """The scenarios of scenarios.json, validated, resolved per platform."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        self.texts = data["texts"]
        self.defaults = data["defaults"]
        self.rows = []
        self.by_name = {}
        for group in data["groups"]:
            for row in group["scenarios"]:
                self._add(group["group"], row)

    def _add(self, group, row):
        """Checks one row against the table's rules and files it under its name."""
        name = row.get("name")
        if not name or name in self.by_name:
            raise TableError(f"missing or repeated scenario name: {name!r}")
        unknown = set(row) - ROW_KEYS - {"host", "wine"}
        if unknown:
            raise TableError(f"{name}: unknown fields {sorted(unknown)}")
        overrides = {"host", "wine"} & set(row)
        if (overrides or "platforms" in row) and not row.get("why"):
            raise TableError(f"{name}: a per-platform row needs a 'why'")
        like = row.get("like")
        if like is not None:
            if like not in self.by_name:
                raise TableError(f"{name}: 'like' names no earlier row: {like!r}")
            base = self.by_name[like]
            if {"host", "wine"} & set(base):
                raise TableError(f"{name}: cannot be like a row with per-platform fields")
        if "interp" in row and row["interp"] is not None:
            bad = set(row["interp"]) - INTERP_KEYS
            if bad:
                raise TableError(f"{name}: unknown interp fields {sorted(bad)}")
        self.rows.append((group, row))
        self.by_name[name] = row

    def runs_on(self, row, platform_name):
        """True when the row applies to the platform."""
        return platform_name in row.get("platforms", [platform_name])

    def resolve(self, row, platform_name):
        """Returns the row's fields after defaults, 'like' and per-platform fields."""
        if "like" in row:
            base = self.resolve(self.by_name[row["like"]], platform_name)
        else:
            base = {key: self.defaults.get(key) for key in SETUP_KEYS}
        own = {k: v for k, v in row.items()
               if k not in ("name", "like", "platforms", "why", "host", "wine")}
        merged = merge_row(base, own)
        merged = merge_row(merged, row.get(platform_name, {}))
        missing = [k for k in EXPECT_KEYS if k not in merged]
        if missing:
            raise TableError(f"{row['name']}: missing {missing}")
        return merged

    def stdout_bytes(self, pieces):
        """Joins the (macro-expanded) stdout pieces of a row into the bytes expected."""
        out = []
        for piece in pieces:
            if isinstance(piece, list):
                out.append(self._text(piece[0]).replace("{0}", piece[1]))
            elif piece.startswith("@"):
                out.append(self._text(piece))
            else:
                out.append(piece)
        return "".join(out).encode("latin-1")

    def _text(self, ref):
        """Looks up '@name' in the table's texts."""
        if not ref.startswith("@") or ref[1:] not in self.texts:
            raise TableError(f"unknown text {ref!r}")
        return self.texts[ref[1:]]


def make_expander(interp_text):
    """Returns a function that expands {interp} and {rep:X:N} in a table string."""
    def expand(text):
        text = text.replace("{interp}", interp_text)
        return re.sub(r"\{rep:(.):(\d+)\}", lambda m: m.group(1) * int(m.group(2)), text)
    return expand


def expand_all(value, expand):
    """Expands macros in every string (keys included) of a nested table value."""
    if isinstance(value, str):
        return expand(value)
    if isinstance(value, list):
        return [expand_all(v, expand) for v in value]
    if isinstance(value, dict):
        return {expand(k): expand_all(v, expand) for k, v in value.items()}
    return value


def reg_file_bytes(spec):
    """Builds a registry export file from a row's registry field."""
    fmt = spec.get("format", "utf16")
    lines = spec.get("lines")
    if lines is None:
        lines = [f"[{KEY_PATH}]"]
        for name, value in spec["values"].items():
            escaped = value.replace("\\", "\\\\").replace('"', '\\"')
            lines.append(f'"{name}"="{escaped}"')
    header = "REGEDIT4" if fmt == "regedit4" else "Windows Registry Editor Version 5.00"
    text = "\r\n".join([header, ""] + lines + ["", ""])
    if fmt == "utf16":
        return b"\xff\xfe" + text.encode("utf-16-le")
    if fmt == "utf8":
        return text.encode("utf-8")
    if fmt == "regedit4":
        return text.encode("latin-1")
    raise TableError(f"unknown registry format {fmt!r}")


# ---------------------------------------------------------------------------
# Platforms


class Platform:
    """Where and how qvupdate runs. Subclasses supply every hook below."""

    name = None
    path_separator = None   # between PATH entries
    default_timeout = 10.0  # seconds per run

    def __init__(self, exe, interp):
        self.exe = os.path.abspath(exe)
        self.interp = os.path.abspath(interp)

    def interp_text(self):
        """The fake interpreter's path as qvupdate should see it ({interp})."""
        raise NotImplementedError

    def lay_out(self, work):
        """Creates the drives and the current directory below work; returns the latter."""
        raise NotImplementedError

    def host_path(self, work, path):
        """Maps a Windows path of the table to a path on this machine."""
        raise NotImplementedError

    def environment(self, work, registry, cdrom, env, record):
        """The child's whole environment: registry and CD-ROM drives installed, the
        record file named, the row's variables applied (None: unset)."""
        raise NotImplementedError

    def command(self):
        """The argv that starts qvupdate."""
        raise NotImplementedError

    def exit_matches(self, returncode, expected):
        """True when the child's returncode is the table's exit value."""
        raise NotImplementedError

    def describe_exit(self, returncode):
        """The child's returncode in words."""
        raise NotImplementedError

    def expected_stdout(self, data):
        """The table's stdout bytes as this platform prints them."""
        raise NotImplementedError

    def record_problems(self, record, expected, work, cwd):
        """Differences between the fake interpreter's record and the row's interp."""
        raise NotImplementedError


class HostPlatform(Platform):
    """The Linux build with its stand-in registry, drives and environment."""

    name = "host"
    path_separator = ":"

    def __init__(self, exe, interp):
        super().__init__(exe, interp)
        # Children start with whatever we ignore; Ctrl+C checks need default dispositions.
        signal.signal(signal.SIGINT, signal.default_int_handler)
        signal.signal(signal.SIGQUIT, signal.SIG_DFL)

    def interp_text(self):
        return self.interp

    def lay_out(self, work):
        cwd = os.path.join(work, "cwd")
        os.mkdir(cwd)
        for letter in DRIVES:
            os.makedirs(os.path.join(work, "drives", letter))
            os.symlink(os.path.join("..", "drives", letter), os.path.join(cwd, letter + ":"))
        return cwd

    def host_path(self, work, path):
        m = re.match(r"^([A-Za-z]):\\(.*)$", path, re.S)
        if m:
            return os.path.join(work, "drives", m.group(1).upper(), *m.group(2).split("\\"))
        if path.startswith("\\") or re.match(r"^[A-Za-z]:", path):
            raise TableError(f"path {path!r} has no place on the host")
        return os.path.join(work, "cwd", *path.split("\\"))

    def environment(self, work, registry, cdrom, env, record):
        child = {"QVTEST_RECORD": record}
        if registry is not None:
            reg = os.path.join(work, "registry.reg")
            with open(reg, "wb") as f:
                f.write(reg_file_bytes(registry))
            child["QVUPDATE_REGISTRY"] = reg
        roots = []
        for drive in cdrom:
            if not re.match(r"^[A-Za-z]:\\$", drive):
                raise TableError(f"CD-ROM drive {drive!r} is not a drive root")
            roots.append(os.path.join(work, "drives", drive[0].upper()))
        child["QVUPDATE_CDROM"] = ":".join(roots)
        for name, value in env.items():
            if value is None:
                child.pop(name, None)
            else:
                child[name] = self.path_separator.join(value) if isinstance(value, list) else value
        return child

    def command(self):
        return [self.exe]

    def exit_matches(self, returncode, expected):
        return returncode == expected & 0xFF

    def describe_exit(self, returncode):
        if returncode < 0:
            return f"killed by signal {-returncode}"
        return f"exit status {returncode}"

    def expected_stdout(self, data):
        return data

    def record_problems(self, record, expected, work, cwd):
        problems = []
        for sig, how in (record.get("signals") or {}).items():
            if how != "default":
                problems.append(f"interpreter started with SIG{sig} {how}, not default")
        if record.get("signals") is None:
            problems.append("record lacks the signal dispositions")
        actual = sorted(tuple(pair) for pair in record["env"])
        problems += env_problems(actual, expected["env"], lambda name: name)
        return problems


PLATFORMS = {"host": HostPlatform}


# ---------------------------------------------------------------------------
# Running one scenario


class Capture(threading.Thread):
    """Reads a pipe to its end, keeping at most cap bytes; calls on_overflow past it."""

    def __init__(self, pipe, cap, on_overflow):
        super().__init__(daemon=True)
        self.pipe, self.cap, self.on_overflow = pipe, cap, on_overflow
        self.data = bytearray()
        self.overflowed = False

    def run(self):
        with self.pipe:
            while True:
                chunk = self.pipe.read1(65536)
                if not chunk:
                    return
                if len(self.data) + len(chunk) > self.cap:
                    if not self.overflowed:
                        self.overflowed = True
                        self.on_overflow()
                    continue
                self.data += chunk


def feed(pipe, data):
    """Writes data to the child's stdin and closes it; a child that left early is fine."""
    try:
        with pipe:
            pipe.write(data)
    except (BrokenPipeError, OSError):
        pass


class Run:
    """One bounded run of the program: its output, exit status and what went wrong."""

    def __init__(self, argv, cwd, env, stdin, timeout, cap):
        self.timed_out = False
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True)
        self.pgid = proc.pid
        out = Capture(proc.stdout, cap, self._kill_group)
        err = Capture(proc.stderr, cap, self._kill_group)
        writer = threading.Thread(target=feed, args=(proc.stdin, stdin), daemon=True)
        for t in (out, err, writer):
            t.start()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.timed_out = True
            self._kill_group()
            proc.wait()
        for t in (out, err):
            t.join(timeout)
            if t.is_alive():  # something the program started still holds the pipe
                self.timed_out = True
                self._kill_group()
                t.join()
        writer.join()
        self.returncode = proc.returncode
        self.stdout, self.stderr = bytes(out.data), bytes(err.data)
        self.overflowed = out.overflowed or err.overflowed

    def _kill_group(self):
        """Kills the process group of the program and of what it started."""
        try:
            os.killpg(self.pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def make_file(platform, work, path, content, interp):
    """Creates one of a row's files: bytes, or a copy of the fake interpreter."""
    target = platform.host_path(work, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if isinstance(content, str):
        content = {"bytes": content}
    if content.get("copy") == "interp":
        shutil.copyfile(interp, target)
        mode = "0755"
    else:
        with open(target, "wb") as f:
            f.write(content["bytes"].encode("latin-1"))
        mode = "0644"
    os.chmod(target, int(content.get("mode", mode), 8))


def run_scenario(table, row, platform, args):
    """Runs one row; returns a list of problems (empty when it passed) and the work dir."""
    s = expand_all(table.resolve(row, platform.name), make_expander(platform.interp_text()))
    expected_out = platform.expected_stdout(table.stdout_bytes(s["stdout"]))
    work = tempfile.mkdtemp(prefix="qv-e2e-", dir=args.workdir)
    try:
        if ":" in work:
            raise TableError(f"work directory {work!r} must not hold ':'")
        cwd = platform.lay_out(work)
        for path, content in (s["files"] or {}).items():
            if content is not None:
                make_file(platform, work, path, content, platform.interp)
        record = os.path.join(work, "record.json")
        env = platform.environment(work, s["registry"], s["cdrom"] or [], s["env"] or {}, record)
    except TableError:
        shutil.rmtree(work, ignore_errors=True)
        raise
    run = Run(platform.command(), cwd, env, s["stdin"].encode("latin-1"),
              args.timeout or platform.default_timeout, args.cap)
    return check(run, s, expected_out, platform, work, cwd, args), work


# ---------------------------------------------------------------------------
# Checking and showing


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
    problems = []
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
    return problems


def record_check(path, expected, platform, work, cwd):
    """Compares the fake interpreter's record with the row's interp field."""
    if not os.path.exists(path):
        return [] if expected is None else ["interpreter was not started"]
    with open(path, encoding="ascii") as f:
        try:
            record = json.load(f)
        except ValueError as e:
            return [f"unreadable interpreter record: {e}"]
    if expected is None:
        return [f"interpreter should not have started, but ran with argv {record['argv']}"]
    problems = []
    want_argv = expected.get("argv")
    if want_argv is not None and record["argv"] != want_argv:
        problems.append(f"interpreter argv: expected {want_argv}, got {record['argv']}")
    if not same_file(record["cwd"], cwd):
        problems.append(f"interpreter ran in {record['cwd']!r}, not the scenario's directory")
    want_stdin = expected.get("stdin", "")
    if record["stdin"] != want_stdin:
        problems.append("interpreter stdin differs:\n" + diff_lines(
            want_stdin.encode("latin-1"), record["stdin"].encode("latin-1")))
    if "ran" in expected:
        want = platform.host_path(work, expected["ran"])
        if not same_file(record["self"], want):
            problems.append(f"started {record['self']!r}, expected {expected['ran']!r}")
    return problems + platform.record_problems(record, expected, work, cwd)


# ---------------------------------------------------------------------------


def parse_args(argv):
    """The command line of this runner."""
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exe", required=True, help="the qvupdate executable")
    p.add_argument("--interp", required=True, help="the fake_interpreter executable")
    p.add_argument("--platform", choices=sorted(PLATFORMS), default="host")
    p.add_argument("--table", default=os.path.join(HERE, "scenarios.json"))
    p.add_argument("--workdir", default=None, help="where scenario directories go")
    p.add_argument("--timeout", type=float, default=None, help="seconds per run")
    p.add_argument("--cap", type=int, default=1 << 20, help="bytes of output per stream")
    p.add_argument("--keep", action="store_true", help="keep failing scenario directories")
    p.add_argument("names", nargs="*", help="run only these scenarios")
    return p.parse_args(argv)


def main(argv):
    """Runs the selected scenarios; prints 'N passed, M failed'; 0 only when all passed."""
    args = parse_args(argv)
    try:
        table = Table(args.table)
        unknown = [n for n in args.names if n not in table.by_name]
        if unknown:
            raise TableError(f"no such scenario: {unknown}")
    except TableError as e:
        print(f"scenario table: {e}", file=sys.stderr)
        return 2
    for path in (args.exe, args.interp):
        if not os.access(path, os.X_OK):
            print(f"not an executable: {path}", file=sys.stderr)
            return 2
    if args.workdir:
        os.makedirs(args.workdir, exist_ok=True)
    platform = PLATFORMS[args.platform](args.exe, args.interp)
    passed = failed = 0
    for group, row in table.rows:
        name = row["name"]
        if args.names and name not in args.names:
            continue
        if not table.runs_on(row, platform.name):
            print(f"SKIP {group}: {name} ({row['why']})")
            continue
        try:
            problems, work = run_scenario(table, row, platform, args)
        except TableError as e:
            print(f"scenario table: {name}: {e}", file=sys.stderr)
            return 2
        if problems:
            failed += 1
            print(f"FAIL {group}: {name}")
            for p in problems:
                print("    " + p)
        else:
            passed += 1
            print(f"PASS {group}: {name}")
        if problems and args.keep:
            print(f"    kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
