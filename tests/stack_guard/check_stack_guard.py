#!/usr/bin/env python3
"""Runs stack_guard_probe.exe under Wine, in a throwaway 32-bit prefix, and checks the stack
protector's runtime of the Windows backend:

- the guard the entry point sets differs in every process (RtlGenRandom), and is not 0;
- the fallback, should RtlGenRandom fail, differs in every process too, and is not 0;
- a protected function whose buffer overflows ends the process before it returns, with the
  message on standard error and STATUS_STACK_BUFFER_OVERRUN (Linux sees its low byte), while
  the same function within its buffer returns.

Usage: check_stack_guard.py PROBE.exe --workdir DIR
Prints what failed and exits with 1 when something did.
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile

RUNS = 4
STATUS_STACK_BUFFER_OVERRUN = 0xC0000409
MESSAGE = b"*** stack smashing detected ***: terminated\r\n"
TIMEOUT = 300


def run(argv, env, timeout=TIMEOUT):
    """Runs argv; returns (exit status, stdout, stderr). The output goes through files: the
    background processes Wine starts inherit them, and would hold pipes open."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        status = subprocess.run(argv, env=env, stdin=subprocess.DEVNULL, stdout=out, stderr=err,
                                timeout=timeout, check=False).returncode
        out.seek(0)
        err.seek(0)
        return status, out.read(), err.read()


def words(probe, mode, env):
    """Runs the probe RUNS times in mode; returns the words it printed, or raises on a
    failed run."""
    found = []
    for _ in range(RUNS):
        status, out, err = run(["wine", probe, mode], env)
        if status != 0 or len(out.strip()) != 8:
            raise RuntimeError("%s: exit %d, output %r, errors %r" % (mode, status, out, err))
        found.append(int(out, 16))
    return found


def word_failures(what, found):
    """Returns what is wrong with the words one mode printed in separate processes."""
    failures = []
    if 0 in found:
        failures.append("%s: a process had 0: %s" % (what, [hex(w) for w in found]))
    if len(set(found)) != len(found):
        failures.append("%s: processes shared a value: %s" % (what, [hex(w) for w in found]))
    return failures


def fill_failures(probe, env):
    """Returns what is wrong with the probe's protected function within and past its buffer."""
    failures = []
    status, out, err = run(["wine", probe, "fill", "16"], env)
    if (status, out.strip(), err) != (0, b"returned", b""):
        failures.append("fill 16: exit %d, output %r, errors %r, want 0, 'returned', none"
                        % (status, out, err))
    status, out, err = run(["wine", probe, "fill", "64"], env)
    if status != STATUS_STACK_BUFFER_OVERRUN & 0xFF or out != b"" or err != MESSAGE:
        failures.append("fill 64: exit %d, output %r, errors %r, want %d (the low byte of "
                        "STATUS_STACK_BUFFER_OVERRUN), none, %r"
                        % (status, out, err, STATUS_STACK_BUFFER_OVERRUN & 0xFF, MESSAGE))
    return failures


def main():
    """Checks the probe named on the command line; returns the exit status."""
    parser = argparse.ArgumentParser(description="Checks the stack protector under Wine.")
    parser.add_argument("probe")
    parser.add_argument("--workdir", required=True)
    args = parser.parse_args()
    os.makedirs(args.workdir, exist_ok=True)
    prefix = tempfile.mkdtemp(prefix="wine-prefix-", dir=args.workdir)
    env = {k: v for k, v in os.environ.items() if k in ("PATH", "HOME", "USER", "TMPDIR")}
    env.update(WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    try:
        subprocess.run(["wineserver", "-p60"], env=env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       start_new_session=True)
        run(["wineboot", "-i"], env)
        probe = os.path.abspath(args.probe)
        failures = word_failures("guard", words(probe, "guard", env))
        failures += word_failures("fallback", words(probe, "entropy", env))
        failures += fill_failures(probe, env)
    except (RuntimeError, subprocess.SubprocessError) as error:
        failures = [str(error)]
    finally:
        run(["wineserver", "-k"], env)
        run(["wineserver", "-w"], env)
        shutil.rmtree(prefix, ignore_errors=True)
    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print("guard random in %d processes, fallback too; a smashed canary ends the process"
              % RUNS)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
