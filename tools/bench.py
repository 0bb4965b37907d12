#!/usr/bin/python3
"""Measures the host build of qvupdate: the cost of failed attempts and the start-up time.

    bench.py --exe build/host/qvupdate [--runs 5] [--warmup 1] [--strict]

1. Repeated failed attempts: qvupdate reads N lines from a pipe, each naming a directory
   whose quorvale.ver is malformed, then the end of input (exit status 2). hyperfine
   gives the wall time, GNU time the peak resident set. Two checks: the
   cost is linear in N and the memory does not grow with N.
2. Start-up: qvupdate with standard input at /dev/null prints its first prompt and exits;
   hyperfine times it side by side with a C program that prints one line.
3. Start-up instructions: callgrind counts what qvupdate (no stand-in registry, so the
   prompt has an empty default) executes from start to exit, against a C program that
   prints the same prompt. Check: at most 1.5 times as many.

Called by tools/bench.sh, which installs hyperfine and GNU time and builds the program.
Prints a Markdown report; exits 1 on a failed check only with --strict.
"""

import argparse
import json
import os
import re
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile

SIZES = (1000, 10000, 100000, 200000)
LINEAR_PAIR = (100000, 200000)
LINEAR_RANGE = (1.8, 2.2)
FLAT_PAIR = (1000, 100000)
FLAT_TOLERANCE = 0.10
RSS_RUNS = 3
GNU_TIME = "/usr/bin/time"
ATTEMPT_LINE = "C:\\Bad\n"
MALFORMED_VERSION = b"10,37\r\n"
FAILURE_TEXT = b"The path you specified does not seem to be a Quorvale 10.37 installation\n"
PROMPT_TEXT = b"Please enter a path to QuorVale.  Default is "
INSTALL_KEY = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale"
HELLO_C = '#include <stdio.h>\nint main(void) { puts("hello"); return 0; }\n'
PROMPT_C = ('#include <stdio.h>\nint main(void) {\n'
            '  fputs("Please enter a path to QuorVale.  Default is \\n", stdout);\n'
            '  return 0;\n}\n')
INSTRUCTION_LIMIT = 1.5


class BenchError(Exception):
    """The program did not behave as the benchmark assumes, or a tool failed."""


# ---------------------------------------------------------------------------
# The scene


def lay_out(work):
    """Creates drives C:, D:, E: and a current directory below work, as the end-to-end
    runner does; C:\\Bad holds a malformed quorvale.ver. Returns the current directory."""
    cwd = os.path.join(work, "cwd")
    os.mkdir(cwd)
    for letter in "CDE":
        os.makedirs(os.path.join(work, "drives", letter))
        os.symlink(os.path.join("..", "drives", letter), os.path.join(cwd, letter + ":"))
    bad = os.path.join(work, "drives", "C", "Bad")
    os.mkdir(bad)
    with open(os.path.join(bad, "quorvale.ver"), "wb") as f:
        f.write(MALFORMED_VERSION)
    return cwd


def write_registry(work):
    """Writes a regedit export (UTF-16LE) naming C:\\Games\\QV\\ and E:\\; returns its path."""
    lines = ["Windows Registry Editor Version 5.00", "", f"[{INSTALL_KEY}]",
             '"InstallDir"="C:\\\\Games\\\\QV\\\\"', '"CDDir"="E:\\\\"', "", ""]
    path = os.path.join(work, "registry.reg")
    with open(path, "wb") as f:
        f.write(b"\xff\xfe" + "\r\n".join(lines).encode("utf-16-le"))
    return path


def child_environment(registry):
    """The environment qvupdate runs in: ours, with the stand-in registry and no CD-ROM list."""
    env = dict(os.environ)
    env["QVUPDATE_REGISTRY"] = registry
    env.pop("QVUPDATE_CDROM", None)
    return env


def write_inputs(work, sizes):
    """Writes one input file of n attempt lines per size; returns {n: path}."""
    paths = {}
    for n in sizes:
        paths[n] = os.path.join(work, f"attempts-{n}.txt")
        with open(paths[n], "w", encoding="ascii", newline="") as f:
            f.write(ATTEMPT_LINE * n)
    return paths


# ---------------------------------------------------------------------------
# Running the program


def run_on_pipe(argv, input_path, cwd, env, stdout):
    """Runs argv with input_path fed through cat on a pipe; returns (process, its status)."""
    with open(os.devnull, "wb") as null:
        cat = subprocess.Popen(["cat", input_path], stdout=subprocess.PIPE, stderr=null)
        proc = subprocess.Popen(argv, stdin=cat.stdout, stdout=stdout, stderr=null,
                                cwd=cwd, env=env)
        cat.stdout.close()
        return proc, cat


def check_attempts(exe, input_path, n, cwd, env):
    """Runs n attempts once and checks that every one failed and the input end gave 2."""
    proc, cat = run_on_pipe([exe], input_path, cwd, env, subprocess.PIPE)
    out, _ = proc.communicate()
    cat.wait()
    failures = out.count(FAILURE_TEXT)
    prompts = out.count(PROMPT_TEXT)
    if proc.returncode != 2 or failures != n or prompts != n + 1:
        raise BenchError(f"{n} attempts: exit {proc.returncode}, {failures} failures, "
                         f"{prompts} prompts (want 2, {n}, {n + 1})")


def check_first_prompt(exe, cwd, env):
    """Checks that with standard input at /dev/null the program prints one prompt, exits 2."""
    done = subprocess.run([exe], stdin=subprocess.DEVNULL, capture_output=True, cwd=cwd,
                          env=env, check=False)
    expected = PROMPT_TEXT + b"C:\\Games\\QV\\\n"
    if done.returncode != 2 or done.stdout != expected:
        raise BenchError(f"at EOF: exit {done.returncode}, output {done.stdout!r}")


def peak_rss_once(exe, input_path, cwd, env):
    """Returns the max resident set (KiB) of one run of exe on the input, by GNU time.
    Not by wait4 from here: Linux keeps a process's peak across execve, so a child forked
    from Python would report Python's own resident set."""
    if not os.path.exists(GNU_TIME):
        raise BenchError(f"{GNU_TIME} is missing (Debian package 'time')")
    with tempfile.NamedTemporaryFile("r") as report, open(os.devnull, "wb") as null:
        argv = [GNU_TIME, "-f", "%M", "-o", report.name, exe]
        proc, cat = run_on_pipe(argv, input_path, cwd, env, null)
        proc.wait()
        cat.wait()
        return int(report.read().split()[-1])


def peak_rss(exe, input_path, cwd, env):
    """The median over RSS_RUNS runs of the max resident set (KiB)."""
    return statistics.median(peak_rss_once(exe, input_path, cwd, env) for _ in range(RSS_RUNS))


def hyperfine(args, cwd, env, work, name):
    """Runs hyperfine with args, exporting JSON under work; returns its results list."""
    export = os.path.join(work, name + ".json")
    argv = ["hyperfine", "--style", "none", "--ignore-failure", "--export-json", export] + args
    done = subprocess.run(argv, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          check=False)
    # qvupdate exits 2 by design: hyperfine's warning about it is dropped, others shown.
    shown = [line for line in done.stderr.splitlines()
             if line.strip() and "Ignoring non-zero exit code" not in line]
    if shown:
        print("\n".join(shown), file=sys.stderr)
    if done.returncode != 0:
        raise BenchError(f"hyperfine exited {done.returncode}")
    with open(export, encoding="utf-8") as f:
        return json.load(f)["results"]


def time_attempts(exe, inputs, cwd, env, work, runs, warmup):
    """Times every size with hyperfine (cat FILE | exe, through sh); returns {n: result}."""
    sizes = ",".join(str(n) for n in inputs)
    command = f"cat {shlex.quote(work)}/attempts-{{n}}.txt | {shlex.quote(exe)}"
    results = hyperfine(["--runs", str(runs), "--warmup", str(warmup), "-L", "n", sizes,
                         command], cwd, env, work, "attempts")
    return {int(r["parameters"]["n"]): r for r in results}


def compile_hello(work, name="hello", text=HELLO_C):
    """Compiles a C program (by default one that prints one line); returns its path."""
    source = os.path.join(work, name + ".c")
    exe = os.path.join(work, name)
    with open(source, "w", encoding="ascii") as f:
        f.write(text)
    cc = os.environ.get("CC") or shutil.which("cc") or "gcc"
    subprocess.run([cc, "-O2", "-o", exe, source], check=True)
    return exe


def time_startup(exe, hello, cwd, env, work, runs, warmup):
    """Times exe and hello side by side, without a shell, standard input at /dev/null;
    returns (exe's result, hello's result)."""
    results = hyperfine(["-N", "--runs", str(runs), "--warmup", str(warmup),
                         "-n", "qvupdate", exe, "-n", "hello", hello], cwd, env, work, "startup")
    return results[0], results[1]


def count_instructions(exe, cwd, env):
    """The instructions one run of exe executes from start to exit under callgrind,
    standard input at /dev/null; None without valgrind."""
    if shutil.which("valgrind") is None:
        return None
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null", exe],
                          cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          check=False)
    found = re.search(r"Collected : (\d+)", done.stderr)
    if found is None:
        raise BenchError(f"callgrind gave no count for {exe}: {done.stderr[-500:]}")
    return int(found.group(1))


def count_syscalls(exe, input_path, cwd, env, work):
    """Returns the number of system calls of one run under strace -c, or None without strace."""
    if shutil.which("strace") is None:
        return None
    summary = os.path.join(work, "strace.txt")
    with open(os.devnull, "wb") as null:
        proc, cat = run_on_pipe(["strace", "-c", "-o", summary, exe], input_path, cwd, env,
                                null)
        proc.wait()
        cat.wait()
    with open(summary, encoding="utf-8") as f:
        total = [line for line in f if line.rstrip().endswith("total")]
    return int(total[-1].split()[3]) if total else None


# ---------------------------------------------------------------------------
# The report


def ms(seconds):
    """Seconds as milliseconds, 2 decimals."""
    return f"{seconds * 1000:.2f}"


def print_attempts_table(timings, rss):
    """Prints the per-size table."""
    print("| failed attempts | wall time, mean ± σ (ms) | user / sys (ms) | per attempt (µs) "
          "| max RSS (KiB) |")
    print("| ---: | ---: | ---: | ---: | ---: |")
    for n, r in sorted(timings.items()):
        print(f"| {n} | {ms(r['mean'])} ± {ms(r['stddev'])} | {ms(r['user'])} / "
              f"{ms(r['system'])} | {r['mean'] / n * 1e6:.2f} | {rss[n]:.0f} |")


def check_linear(timings):
    """Prints the linearity check; returns True when it passes or cannot be made."""
    small, large = LINEAR_PAIR
    if small not in timings or large not in timings:
        print("- linear cost: not checked (sizes lack 100000 and 200000)")
        return True
    ratio = timings[large]["mean"] / timings[small]["mean"]
    ok = LINEAR_RANGE[0] <= ratio <= LINEAR_RANGE[1]
    print(f"- linear cost: time({large}) / time({small}) = {ratio:.3f} "
          f"(want {LINEAR_RANGE[0]}..{LINEAR_RANGE[1]}): {'PASS' if ok else 'FAIL'}")
    return ok


def check_flat(rss):
    """Prints the memory check; returns True when it passes or cannot be made."""
    small, large = FLAT_PAIR
    if small not in rss or large not in rss:
        print("- flat memory: not checked (sizes lack 1000 and 100000)")
        return True
    ratio = rss[large] / rss[small]
    ok = abs(ratio - 1) <= FLAT_TOLERANCE
    print(f"- flat memory: peak({large}) / peak({small}) = {ratio:.3f} "
          f"(want within ±{FLAT_TOLERANCE:.0%}): {'PASS' if ok else 'FAIL'}")
    return ok


def print_syscalls(exe, inputs, cwd, env, work):
    """Prints system calls per attempt between the two smallest sizes, when strace is here."""
    small, large = sorted(inputs)[:2]
    counts = [count_syscalls(exe, inputs[n], cwd, env, work) for n in (small, large)]
    if None in counts:
        print("- system calls per attempt: not measured (no strace)")
        return
    per = (counts[1] - counts[0]) / (large - small)
    print(f"- system calls per attempt (strace -c): {per:.2f} "
          f"({counts[0]} calls for {small} attempts, {counts[1]} for {large})")


def print_startup(mine, hello):
    """Prints the start-up comparison."""
    print("| program | mean ± σ (ms) | min (ms) | user / sys (ms) | runs |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for name, r in (("qvupdate (to first prompt, exits 2)", mine), ("hello.c (one line)", hello)):
        print(f"| {name} | {ms(r['mean'])} ± {ms(r['stddev'])} | {ms(r['min'])} | "
              f"{ms(r['user'])} / {ms(r['system'])} | {len(r['times'])} |")
    print()
    print(f"- ratio qvupdate / hello: {mine['mean'] / hello['mean']:.2f} (means), "
          f"{mine['min'] / hello['min']:.2f} (minimums)")


def check_instructions(exe, cwd, env, work):
    """Prints the start-up instruction counts and their check; returns True when it passes
    or cannot be made."""
    bare = {k: v for k, v in env.items() if k != "QVUPDATE_REGISTRY"}
    prompt = compile_hello(work, "prompt", PROMPT_C)
    counts = {"qvupdate, no registry (first prompt, exits 2)": count_instructions(exe, cwd, bare),
              "qvupdate, stand-in registry": count_instructions(exe, cwd, env),
              "prompt.c (the same first prompt)": count_instructions(prompt, cwd, bare)}
    if None in counts.values():
        print("- not measured (no valgrind)")
        return True
    print("| program | instructions |")
    print("| --- | ---: |")
    for name, n in counts.items():
        print(f"| {name} | {n} |")
    mine, theirs = list(counts.values())[0], list(counts.values())[2]
    ok = mine <= INSTRUCTION_LIMIT * theirs
    print(f"\n- start-up instructions: qvupdate / prompt.c = {mine / theirs:.3f} "
          f"(want at most {INSTRUCTION_LIMIT}): {'PASS' if ok else 'FAIL'}")
    return ok


# ---------------------------------------------------------------------------


def parse_args(argv):
    """The command line."""
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--exe", required=True, help="the host build of qvupdate")
    p.add_argument("--sizes", default=",".join(map(str, SIZES)),
                   help="comma-separated numbers of failed attempts")
    p.add_argument("--runs", type=int, default=5, help="hyperfine runs per size")
    p.add_argument("--warmup", type=int, default=1, help="hyperfine warm-up runs per size")
    p.add_argument("--startup-runs", type=int, default=200, help="hyperfine runs, start-up")
    p.add_argument("--startup-warmup", type=int, default=20, help="warm-up runs, start-up")
    p.add_argument("--strict", action="store_true", help="exit 1 when a check fails")
    args = p.parse_args(argv)
    args.sizes = [int(s) for s in args.sizes.split(",")]
    args.exe = os.path.abspath(args.exe)
    return args


def main(argv):
    """Runs both measurements and prints the report; returns the exit status."""
    args = parse_args(argv)
    with tempfile.TemporaryDirectory(prefix="qvbench-") as work:
        cwd = lay_out(work)
        env = child_environment(write_registry(work))
        inputs = write_inputs(work, args.sizes)
        check_first_prompt(args.exe, cwd, env)
        for n, path in inputs.items():
            check_attempts(args.exe, path, n, cwd, env)

        print(f"## Failed attempts on a pipe (hyperfine: {args.runs} runs, "
              f"{args.warmup} warm-up; RSS: median of {RSS_RUNS} runs)\n")
        timings = time_attempts(args.exe, inputs, cwd, env, work, args.runs, args.warmup)
        rss = {n: peak_rss(args.exe, path, cwd, env) for n, path in inputs.items()}
        print_attempts_table(timings, rss)
        print()
        ok = check_linear(timings)
        ok = check_flat(rss) and ok
        print_syscalls(args.exe, inputs, cwd, env, work)

        print(f"\n## Start to first prompt (hyperfine -N: {args.startup_runs} runs, "
              f"{args.startup_warmup} warm-up, stdin /dev/null)\n")
        hello = compile_hello(work)
        mine, theirs = time_startup(args.exe, hello, cwd, env, work, args.startup_runs,
                                    args.startup_warmup)
        print_startup(mine, theirs)

        print("\n## Start to exit in instructions (callgrind, stdin /dev/null)\n")
        ok = check_instructions(args.exe, cwd, env, work) and ok
    return 1 if args.strict and not ok else 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except (BenchError, subprocess.CalledProcessError) as error:
        print(f"bench.py: {error}", file=sys.stderr)
        sys.exit(3)
