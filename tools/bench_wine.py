#!/usr/bin/python3
"""Measures the start-up of the Windows build under Wine against a minimal C program.

    bench_wine.py --exe build/win32/qvupdate.exe [--runs 21] [--warmup 3] [--strict]
                  [--also NAME=PATH]...

qvupdate.exe, with standard input at the null device and no registry values, prints its
first prompt and exits 2; prompt.exe, a C program built with the same mingw-w64 compiler
(-Os -s -static), prints that same prompt and exits 0. Both run in one throwaway 32-bit
prefix with a persistent wineserver, so that no run pays for starting the server. They
run in pairs, the order swapped from pair to pair, so that a change of the machine's load
falls on both alike (hyperfine would run each program's runs in one block). Reported: the
median and minimum of each, the ratio of the medians, the median of the pairs' ratios, and
the median processor time (user and system) of the program's own process, which the Wine
loader becomes (the wineserver's share is not in it).
Check: **start-up under Wine**, qvupdate.exe's median at most 1.2 times prompt.exe's.

Called by tools/bench.sh when wine and the win32 build are present. Prints Markdown;
exits 1 on a failed check only with --strict, 3 when something cannot be measured.
"""

import argparse
import os
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROMPT = b"Please enter a path to QuorVale.  Default is "
PROMPT_C = ('#include <stdio.h>\nint main(void) {\n'
            '  fputs("Please enter a path to QuorVale.  Default is \\n", stdout);\n'
            '  return 0;\n}\n')
COMPILER = "i686-w64-mingw32-gcc"
RATIO_LIMIT = 1.2
SETUP_TIMEOUT = 600


class BenchError(Exception):
    """A tool failed, or a program did not behave as the benchmark assumes."""


def wine_environment(prefix):
    """Our environment with a 32-bit prefix of our own, quiet, without Mono or Gecko."""
    env = dict(os.environ)
    env.update(WINEPREFIX=prefix, WINEARCH="win32", WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    return env


def build_prompt(work):
    """Compiles prompt.c for Windows; returns the executable's path."""
    source = os.path.join(work, "prompt.c")
    exe = os.path.join(work, "prompt.exe")
    with open(source, "w", encoding="ascii") as f:
        f.write(PROMPT_C)
    subprocess.run([COMPILER, "-Os", "-s", "-static", "-o", exe, source], check=True)
    return exe


def child_cpu():
    """Returns the user and system seconds of the children waited for so far."""
    usage = resource.getrusage(resource.RUSAGE_CHILDREN)
    return usage.ru_utime + usage.ru_stime


def run_once(exe, env, capture=False):
    """Runs exe under Wine, standard input at the null device; returns (seconds, processor
    seconds of the program's own process, status, output when capture)."""
    # A file, not a pipe: a background process Wine starts would hold a pipe open.
    with tempfile.TemporaryFile() if capture else open(os.devnull, "wb") as out:
        cpu = child_cpu()
        start = time.perf_counter()
        status = subprocess.run(["wine", exe], env=env, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.DEVNULL, check=False,
                                timeout=SETUP_TIMEOUT).returncode
        wall, used = time.perf_counter() - start, child_cpu() - cpu
        output = None
        if capture:
            out.seek(0)
            output = out.read()
    return wall, used, status, output


def check_prompts(programs, env):
    """Checks that each program prints the prompt alone, qvupdate.exe exiting 2."""
    for name, exe in programs.items():
        _, _, status, out = run_once(exe, env, capture=True)
        want = 0 if name == "prompt.exe" else 2
        if status != want or not out.startswith(PROMPT) or out.count(b"\n") != 1:
            raise BenchError(f"{name}: exit {status}, output {out!r} (want {want}, the prompt)")


def time_pairs(programs, env, runs, warmup):
    """Runs the programs in turn, runs times after warmup rounds, reversing the order each
    round; returns ({name: [seconds of each run]}, {name: [processor seconds of each]})."""
    names = list(programs)
    for _ in range(warmup):
        for name in names:
            run_once(programs[name], env)
    times = {name: [] for name in names}
    cpu = {name: [] for name in names}
    for i in range(runs):
        for name in names if i % 2 == 0 else reversed(names):
            wall, used, _, _ = run_once(programs[name], env)
            times[name].append(wall)
            cpu[name].append(used)
    return times, cpu


def report(times, cpu):
    """Prints the table and the check; returns True when it passes."""
    base = times["prompt.exe"]
    print("| program | median (ms) | min (ms) | × prompt.exe (medians) | × prompt.exe (pairs) "
          "| processor, median (ms) |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    for name, seconds in times.items():
        ratio = statistics.median(seconds) / statistics.median(base)
        pairs = statistics.median(a / b for a, b in zip(seconds, base))
        print(f"| {name} | {statistics.median(seconds) * 1000:.2f} | {min(seconds) * 1000:.2f} "
              f"| {ratio:.2f} | {pairs:.2f} | {statistics.median(cpu[name]) * 1000:.1f} |")
    ratio = statistics.median(times["qvupdate.exe"]) / statistics.median(base)
    ok = ratio <= RATIO_LIMIT
    print(f"\n- start-up under Wine: qvupdate.exe / prompt.exe = {ratio:.2f} (medians; want at "
          f"most {RATIO_LIMIT}): {'PASS' if ok else 'FAIL'}")
    return ok


def parse_args(argv):
    """The command line."""
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--exe", required=True, help="the win32 build of qvupdate.exe")
    p.add_argument("--runs", type=int, default=21, help="pairs timed")
    p.add_argument("--warmup", type=int, default=3, help="pairs run first, not timed")
    p.add_argument("--also", action="append", default=[], metavar="NAME=PATH",
                   help="another executable timed in the same rounds (exits like qvupdate)")
    p.add_argument("--strict", action="store_true", help="exit 1 when the check fails")
    return p.parse_args(argv)


def main(argv):
    """Sets up the prefix, measures, prints the report; returns the exit status."""
    args = parse_args(argv)
    for tool in ("wine", "wineserver", COMPILER):
        if shutil.which(tool) is None:
            raise BenchError(f"{tool} is not on PATH")
    with tempfile.TemporaryDirectory(prefix="qvbench-wine-") as work:
        prefix = os.path.join(work, "prefix")
        os.mkdir(prefix)
        env = wine_environment(prefix)
        programs = {"qvupdate.exe": os.path.abspath(args.exe), "prompt.exe": build_prompt(work)}
        programs.update(dict(a.split("=", 1) for a in args.also))
        # A persistent server (-p) for the whole measurement; killed in our prefix only.
        subprocess.run(["wineserver", "-p"], env=env, check=True, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       start_new_session=True)
        try:
            subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                           timeout=SETUP_TIMEOUT)
            check_prompts(programs, env)
            times, cpu = time_pairs(programs, env, args.runs, args.warmup)
        finally:
            subprocess.run(["wineserver", "-k"], env=env, check=False)
            subprocess.run(["wineserver", "-w"], env=env, check=False)
    print(f"{args.runs} pairs after {args.warmup} warm-up pairs, standard input at the null "
          "device, one persistent wineserver\n")
    ok = report(times, cpu)
    return 1 if args.strict and not ok else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (BenchError, subprocess.SubprocessError) as error:
        print(f"bench_wine.py: {error}", file=sys.stderr)
        sys.exit(3)
