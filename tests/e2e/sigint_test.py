#!/usr/bin/python3
"""SIGINT during the dialogue ends the host build of qvupdate as SIGINT ends any program:
killed by the signal (130 in a shell), and nothing started.

    sigint_test.py --exe build/host/qvupdate --interp build/host/tests/e2e/fake_interpreter \\
        --workdir DIR

Each case lays out an installation as a scenario of scenarios.json does, starts the
program with the fake interpreter as COMSPEC, answers up to a prompt and then interrupts
it: on a pseudo-terminal by typing Ctrl+C, which the terminal turns into SIGINT for its
foreground process group; on a pipe that stays open by sending SIGINT.
"""

import argparse
import os
import pty
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from types import SimpleNamespace

sys.dont_write_bytecode = True  # Python's imports would write __pycache__ into the source tree

from child_run import take_terminal
from host_platform import HostPlatform

WAIT = 10.0  # seconds a prompt may take to show, and the program to end
REGISTRY = {"format": "utf16", "values": {"InstallDir": "D:\\QV\\", "CDDir": "E:\\"}}
FILES = {"D:\\QV\\quorvale.ver": "10.37", "E:\\quorvale.ver": "10.37"}
PROMPT = b"Please enter a path to QuorVale.  Default is D:\\QV\\"
CD = b"Please make sure the QuorVale CD is in and press Enter to continue."

# terminal: on a pseudo-terminal (else a pipe). steps: (output to wait for, keys to type
# then); after the last step the program is interrupted.
CASES = [
    {"name": "Ctrl+C at the installation prompt, half a line typed", "terminal": True,
     "steps": [(PROMPT, b"D:\\Q")]},
    {"name": "Ctrl+C at the CD prompt", "terminal": True,
     "steps": [(PROMPT, b"\n"), (CD, b"")]},
    {"name": "SIGINT at the installation prompt, reading a pipe", "terminal": False,
     "steps": [(PROMPT, b"")]},
    {"name": "SIGINT at the CD prompt, reading a pipe", "terminal": False,
     "steps": [(PROMPT, b"\n"), (CD, b"")]},
]


def wait_for(source, text, seen):
    """Reads source into seen (a bytearray) until it holds text. Returns True, or False
    on time out or end of output."""
    deadline = time.monotonic() + WAIT
    while text not in seen and time.monotonic() < deadline:
        if not select.select([source], [], [], 0.05)[0]:
            continue
        try:
            data = os.read(source, 4096)
        except OSError:
            data = b""
        if not data:
            break
        seen += data
    return text in seen


def start(platform, case, work, cwd):
    """Starts the program for case. Returns (process, output to read, input to write)."""
    record = os.path.join(work, "record.json")
    env = platform.environment(work, REGISTRY, ["E:\\"], {"COMSPEC": platform.interp}, record)
    if case["terminal"]:
        master, slave = pty.openpty()
        proc = subprocess.Popen([platform.exe], stdin=slave, stdout=slave, stderr=slave, cwd=cwd,
                                env=env, preexec_fn=take_terminal)
        os.close(slave)
        return proc, master, master
    reader, writer = os.pipe()
    proc = subprocess.Popen([platform.exe], stdin=reader, stdout=subprocess.PIPE, cwd=cwd,
                            env=env)
    os.close(reader)
    return proc, proc.stdout.fileno(), writer


def run_case(platform, case, workdir):
    """Runs one case; returns its problems (none when it passed)."""
    work = tempfile.mkdtemp(prefix="qv-sigint-", dir=workdir)
    try:
        cwd = platform.lay_out(work)
        for path, content in FILES.items():
            target = platform.host_path(work, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "w", encoding="ascii") as f:
                f.write(content)
        proc, output, keys = start(platform, case, work, cwd)
        try:
            return interrupt(case, proc, output, keys) + (
                ["the interpreter ran, but should not have"]
                if os.path.exists(os.path.join(work, "record.json")) else [])
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            os.close(keys)
            if output != keys:
                proc.stdout.close()
    finally:
        shutil.rmtree(work, ignore_errors=True)


def interrupt(case, proc, output, keys):
    """Types the case's steps, interrupts the program and checks how it ended."""
    seen = bytearray()
    for text, typed in case["steps"]:
        if not wait_for(output, text, seen):
            return [f"never showed {text!r}; showed {bytes(seen)!r}"]
        os.write(keys, typed)
    if case["terminal"]:
        os.write(keys, b"\x03")
    else:
        proc.send_signal(signal.SIGINT)
    try:
        proc.wait(WAIT)
    except subprocess.TimeoutExpired:
        return ["still running after SIGINT"]
    if proc.returncode != -signal.SIGINT:
        return [f"ended with {proc.returncode}, not killed by SIGINT"]
    return []


def main(argv):
    """Runs every case; prints 'N passed, M failed'; 0 only when all passed."""
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exe", required=True)
    p.add_argument("--interp", required=True)
    p.add_argument("--workdir", required=True)
    args = p.parse_args(argv)
    os.makedirs(args.workdir, exist_ok=True)
    platform = HostPlatform(SimpleNamespace(exe=args.exe, interp=args.interp, valgrind=False,
                                           refuse_setenv=None))
    failed = 0
    for case in CASES:
        problems = run_case(platform, case, args.workdir)
        print(("FAIL " if problems else "PASS ") + case["name"])
        for problem in problems:
            print("    " + problem)
        failed += bool(problems)
    print(f"{len(CASES) - failed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
