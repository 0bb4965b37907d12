#!/usr/bin/python3
"""Runs qvupdate end to end against the scenarios in scenarios.json.

Each scenario gets a fresh directory laid out as the scenario says (drives, files,
registry, CD-ROM drives, environment); qvupdate runs there as a child with the
scenario's bytes on its standard input. Its standard output, exit status and the record
left by the fake interpreter are compared with the table.

    run_scenarios.py --exe build/host/qvupdate --interp build/host/tests/e2e/fake_interpreter \\
        --platform host [SCENARIO NAME ...]
    run_scenarios.py --exe build/win32/qvupdate.exe \\
        --interp build/win32/tests/e2e/fake_interpreter.exe \\
        --driver build/win32/tests/e2e/wine_driver.exe --platform wine \\
        [--prefix-arch win64] [SCENARIO NAME ...]

Everything that depends on where qvupdate runs (path mapping, registry, CD-ROM drives,
how the child is started, exit status width, line ends) sits behind Platform; a new
platform is a new subclass listed in PLATFORMS.

The pieces, next to this file: scenario_table.py (loading and resolving the table),
registry_files.py (a row's registry as files), child_run.py (bounded child runs),
platform_base.py, host_platform.py and wine_platform.py (the platforms), checks.py
(comparing a run with its row).
"""

import argparse
import os
import shutil
import sys
import tempfile

sys.dont_write_bytecode = True  # Python's imports would write __pycache__ into the source tree

from checks import check
from host_platform import HostPlatform
from platform_base import PlatformError
from scenario_table import Table, TableError, expand_all, input_bytes, make_expander
from wine_platform import WinePlatform

HERE = os.path.dirname(os.path.abspath(__file__))

PLATFORMS = {"host": HostPlatform, "wine": WinePlatform}
# The fields of a row that set up its run, handed to the platform (None when absent).
RUN_FIELDS = ("registry", "registry64", "open_files", "ignored_signals", "refused_variable",
              "locale", "stdin_messages", "cmd_line", "stdin_from")


def make_file(platform, work, path, content):
    """Creates one of a row's files: bytes, or a copy of the fake interpreter or of the
    program itself."""
    target = platform.file_target(work, path)
    os.makedirs(os.path.dirname(target), exist_ok=True)
    if isinstance(content, str):
        content = {"bytes": content}
    if content.get("copy") in ("interp", "exe"):
        shutil.copyfile(platform.interp if content["copy"] == "interp" else platform.exe, target)
        mode = "0755"
    else:
        with open(target, "wb") as f:
            f.write(content["bytes"].encode("latin-1"))
        mode = "0644"
    os.chmod(target, int(content.get("mode", mode), 8))


def run_scenario(table, row, platform, args):
    """Runs one row; returns a list of problems (empty when it passed) and the work dir."""
    s = expand_all(table.resolve(row, platform.names), make_expander(platform.interp_text()))
    expected_out = platform.expected_stdout(table.stdout_bytes(s["stdout"]))
    work = tempfile.mkdtemp(prefix="qv-e2e-", dir=args.workdir)
    try:
        if ":" in work:
            raise TableError(f"work directory {work!r} must not hold ':'")
        cwd = platform.lay_out(work)
        for path, content in (s["files"] or {}).items():
            if content is not None:
                make_file(platform, work, path, content)
        record = os.path.join(work, "record.json")
        setup = {key: s.get(key) for key in RUN_FIELDS}
        setup.update(cdrom=s["cdrom"] or [], env=s["env"] or {})
        run = platform.run(work, cwd, setup, record, input_bytes(s["stdin"]),
                           args.timeout or platform.default_timeout, args.cap)
        return check(run, s, expected_out, platform, work, cwd, args), work
    except TableError:
        shutil.rmtree(work, ignore_errors=True)
        raise
    finally:
        platform.tidy(work)


def parse_args(argv):
    """The command line of this runner."""
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exe", required=True, help="the qvupdate executable")
    p.add_argument("--interp", required=True, help="the fake_interpreter executable")
    p.add_argument("--driver", help="wine_driver.exe (the wine platform's starter)")
    p.add_argument("--refuse-setenv",
                   help="host: the library preloaded for rows with refused_variable")
    p.add_argument("--platform", choices=sorted(PLATFORMS), default="host")
    p.add_argument("--prefix-arch", choices=("win32", "win64"), default="win32",
                   help="wine: a 32-bit prefix, or a 64-bit one where qvupdate runs under WoW64")
    p.add_argument("--table", default=os.path.join(HERE, "scenarios.json"))
    p.add_argument("--workdir", default=None, help="where scenario directories go")
    p.add_argument("--timeout", type=float, default=None, help="seconds per run")
    p.add_argument("--cap", type=int, default=1 << 20, help="bytes of output per stream")
    p.add_argument("--keep", action="store_true", help="keep failing scenario directories")
    p.add_argument("--valgrind", action="store_true",
                   help="host: run the program under valgrind, failing on errors, leaks and "
                        "file descriptors left open")
    p.add_argument("names", nargs="*", help="run only these scenarios")
    return p.parse_args(argv)


def run_table(table, platform, args):
    """Runs and reports the selected rows of the table; returns (passed, failed)."""
    passed = failed = 0
    for group, row in table.rows:
        name = row["name"]
        if args.names and name not in args.names:
            continue
        if not table.runs_on(row, platform.names):
            print(f"SKIP {group}: {name} ({row['why']})")
            continue
        reason = platform.skip_reason(row)
        if reason:
            print(f"SKIP {group}: {name} ({reason})")
            continue
        try:
            problems, work = run_scenario(table, row, platform, args)
        except TableError as e:
            raise TableError(f"{name}: {e}") from e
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
    return passed, failed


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
    for path in (args.exe, args.interp) + ((args.driver,) if args.driver else ()):
        if not os.access(path, os.X_OK):
            print(f"not an executable: {path}", file=sys.stderr)
            return 2
    if args.workdir:
        os.makedirs(args.workdir, exist_ok=True)
    failed = 0
    platform = None
    try:
        platform = PLATFORMS[args.platform](args)
        platform.start(args.workdir)
        passed, failed = run_table(table, platform, args)
    except TableError as e:
        print(f"scenario table: {e}", file=sys.stderr)
        return 2
    except PlatformError as e:
        print(f"{args.platform} platform: {e}", file=sys.stderr)
        return 2
    finally:
        if platform is not None:
            platform.stop(args.keep and failed > 0)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
