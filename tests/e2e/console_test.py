#!/usr/bin/python3
"""Runs qvupdate.exe under Wine on a pseudo-terminal, which Wine makes the program's
console, types into it as a person would and reads the screen back.

    console_test.py --exe build/win32/qvupdate.exe \\
        --interp build/win32/tests/e2e/fake_interpreter.exe \\
        --driver build/win32/tests/e2e/wine_driver.exe --workdir DIR [--prefix-arch win64]

Each session sets up drives, files and registry values as a scenario of scenarios.json
does, starts the program through wine_driver (which shares its console with it), waits
for a text on the screen before typing each answer, and then compares the whole screen,
the exit code and what the fake interpreter recorded. The screen is read with pyte, a
terminal emulator: text written with WriteConsoleW shows Cyrillic and Chinese letters as
such, while UTF-8 bytes written with printf come out garbled.
"""

import argparse
import json
import os
import pty
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import fcntl

sys.dont_write_bytecode = True  # Python's imports would write __pycache__ into the source tree

import pyte

from checks import decode_texts, env_problems
from child_run import take_terminal
from platform_base import PlatformError
from wine_platform import WinePlatform, windows_path_of

COLUMNS, LINES = 100, 30
WAIT = 60.0  # seconds the screen may take to show what a step waits for

REGISTRY = {"format": "utf16", "values": {"InstallDir": "D:\\Игры\\QV\\", "CDDir": "E:\\"}}
FILES = {"D:\\Été\\quorvale.ver": "10.37", "E:\\quorvale.ver": "10.37"}
PROMPT = "Please enter a path to QuorVale.  Default is "
BAD = "The path you specified does not seem to be a Quorvale 10.37 installation"
CD = "Please make sure the QuorVale CD is in and press Enter to continue."

# 1,023 units, then U+1D11E (two units) and more letters: an over-long line.
SPLIT_PAIR_LINE = "D:\\" + "Ж" * 1020 + "𝄞" + "Ж" * 10
CTRL_C_EXIT = 0xC000013A  # STATUS_CONTROL_C_EXIT, what Windows's own handler ends with
NO_READ = "no read"  # a step's third field: no console read awaits the keys
NO_LINE_MODES = 0x1F1  # Wine's console input mode without line input and echo


def echoed(text):
    """text as Wine's console echoes what is typed: it writes each half of a surrogate
    pair to the terminal on its own, which shows as U+FFFD."""
    return "".join(c if ord(c) <= 0xFFFF else "\ufffd\ufffd" for c in text)


def wrapped(text):
    """text as the screen shows it: cut into lines of COLUMNS characters."""
    return [text[i:i + COLUMNS] for i in range(0, len(text), COLUMNS)]


# steps: (text to wait for on the screen, keys to type then[, NO_READ: typed once the
# text shows, with no console read pending; or N: once the text starts N lines]).
# screen: the lines expected, trailing blanks and empty lines left out ("screen_tail":
# only the last lines). env: the interpreter's QVINSTALLROOT and QVCDROOT, or None when
# it must not start. Optional: "files" for more files than FILES, "registry" in place of
# REGISTRY, "interp_env" for the interpreter's environment, "driver" for wine_driver's
# extra arguments, "console_mode" the input mode expected while update.bat runs and after
# the end, "direct" to start the program with wine itself (exit then being wine's Unix
# status).
SESSIONS = [
    {
        "name": "Cyrillic default, Chinese and accented paths typed",
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "D:\\游戏\r"),
                  (PROMPT + "D:\\游戏\\", "D:\\Été\r"),
                  (CD, "\r")],
        "screen": [PROMPT + "D:\\Игры\\QV\\", "D:\\游戏", BAD, PROMPT + "D:\\游戏\\", "D:\\Été",
                   CD, "", "update.bat ran"],
        "env": {"QVINSTALLROOT": "D:\\Été", "QVCDROOT": "E:\\"},
        "exit": 0,
    },
    {
        "name": "an over-long line is refused whole",
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "D:\\" + "Ж" * 300 + "\r"),
                  (BAD, "\x1a\r")],
        "screen": [PROMPT + "D:\\Игры\\QV\\"] + wrapped("D:\\" + "Ж" * 300)
                  + [BAD, PROMPT + "D:\\Игры\\QV\\", "^Z"],
        "env": None,
        "exit": 2,
    },
    {
        "name": "a line that begins with Ctrl+Z ends the input",
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "\x1a\r")],
        "screen": [PROMPT + "D:\\Игры\\QV\\", "^Z"],
        "env": None,
        "exit": 2,
    },
    {
        "name": "a path with a letter beyond U+FFFF is taken",
        "files": {"D:\\𝄞\\quorvale.ver": "10.37"},
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "D:\\𝄞\r"),
                  (CD, "\r")],
        "screen": [PROMPT + "D:\\Игры\\QV\\", echoed("D:\\𝄞"), CD, "", "update.bat ran"],
        "env": {"QVINSTALLROOT": "D:\\𝄞", "QVCDROOT": "E:\\"},
        "exit": 0,
    },
    {
        # The program reads the console 1,024 units at a time: the line's 1,024th unit, the
        # first half of U+1D11E, ends one read and its second half begins the next.
        "name": "a surrogate pair split between two reads arrives whole",
        "steps": [(PROMPT + "D:\\Игры\\QV\\", SPLIT_PAIR_LINE + "\r"),
                  (BAD, "D:\\Été\r"),
                  (CD, "\r")],
        "screen": [PROMPT + "D:\\Игры\\QV\\"] + wrapped(echoed(SPLIT_PAIR_LINE))
                  + [BAD, PROMPT + "D:\\Игры\\QV\\", "D:\\Été", CD, "", "update.bat ran"],
        "env": {"QVINSTALLROOT": "D:\\Été", "QVCDROOT": "E:\\"},
        "exit": 0,
    },
]


SESSIONS += [
    {
        "name": "Ctrl+C at the installation prompt ends the program, half a line typed",
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "D:\\游戏"), ("D:\\游戏", "\x03")],
        "screen": [PROMPT + "D:\\Игры\\QV\\", "D:\\游戏"],
        "env": None,
        "exit": CTRL_C_EXIT,
    },
    {
        "name": "Ctrl+C at the prompt, started by wine from a Unix shell: status 0x3A",
        "direct": True,  # wine's own exit status, the low byte of the program's
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "D:\\"), ("D:\\", "\x03")],
        "screen": [PROMPT + "D:\\Игры\\QV\\", "D:\\"],
        "env": None,
        "exit": CTRL_C_EXIT & 0xFF,
    },
    {
        "name": "Ctrl+C at the CD prompt ends the program",
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "D:\\Été\r"), (CD, "\x03")],
        "screen": [PROMPT + "D:\\Игры\\QV\\", "D:\\Été", CD],
        "env": None,
        "exit": CTRL_C_EXIT,
    },
    {
        "name": "Ctrl+C ends the program while it reads a pipe, on the console",
        "driver": ["idle-input"],
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "\x03", NO_READ)],
        "screen": [PROMPT + "D:\\Игры\\QV\\", "^C"],  # the terminal's echo
        "env": None,
        "exit": CTRL_C_EXIT,
    },
    {
        "name": "Ctrl+C while update.bat runs is the update's to handle",
        "interp_env": {"QVTEST_AWAIT_CTRL_C": "30000", "QVTEST_EXIT": "7"},
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "D:\\Été\r"), (CD, "\r"),
                  ("update.bat ran", "\x03", NO_READ)],
        "screen": [PROMPT + "D:\\Игры\\QV\\", "D:\\Été", CD, "", "update.bat ran",
                   "Ctrl+C arrived"],
        "env": {"QVINSTALLROOT": "D:\\Été", "QVCDROOT": "E:\\"},
        "exit": 7,
    },
    {
        "name": "a parent left the console without line input and echo",
        "driver": [f"console-mode={NO_LINE_MODES}"],
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "D:\\Été\r"), (CD, "\r")],
        "screen": [PROMPT + "D:\\Игры\\QV\\", "D:\\Été", CD, "", "update.bat ran"],
        "env": {"QVINSTALLROOT": "D:\\Été", "QVCDROOT": "E:\\"},
        "console_mode": NO_LINE_MODES,
        "exit": 0,
    },
    {
        "name": "Ctrl+C in a console left with no input mode at all puts that mode back",
        "driver": ["console-mode=0"],
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "D:\\"), ("D:\\", "\x03")],
        "screen": [PROMPT + "D:\\Игры\\QV\\", "D:\\"],
        "env": None,
        "console_mode": 0,
        "exit": CTRL_C_EXIT,
    },
    {
        "name": "an over-long line of Chinese, over one console read, is refused whole",
        "steps": [(PROMPT + "D:\\Игры\\QV\\", "D:\\" + "中" * 1100 + "\r"),
                  (BAD, "D:\\Été\r"), (CD, "\r")],
        "screen": [BAD, PROMPT + "D:\\Игры\\QV\\", "D:\\Été", CD, "", "update.bat ran"],
        "screen_tail": True,
        "env": {"QVINSTALLROOT": "D:\\Été", "QVCDROOT": "E:\\"},
        "exit": 0,
    },
    {
        "name": "no registry values and no \\quorvale.ver: Enter keeps the default \\",
        "registry": None,
        "steps": [(PROMPT.rstrip(), "\r"), (PROMPT + "\\", "\r"), (PROMPT + "\\", "\x1a\r", 2)],
        "screen": [PROMPT.rstrip(), "", BAD, PROMPT + "\\", "", BAD, PROMPT + "\\", "^Z"],
        "env": None,
        "exit": 2,
    },
]


def screen_lines(screen):
    """The screen's lines without trailing blanks, and without empty lines at the end."""
    lines = [line.rstrip() for line in screen.display]
    while lines and not lines[-1]:
        lines.pop()
    return lines


def open_terminal():
    """A pseudo-terminal of COLUMNS x LINES whose suspend key is off, so that Ctrl+Z
    reaches the program as a character. Returns (master, slave)."""
    master, slave = pty.openpty()
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", LINES, COLUMNS, 0, 0))
    attributes = termios.tcgetattr(slave)
    attributes[6][termios.VSUSP] = b"\0"
    termios.tcsetattr(slave, termios.TCSANOW, attributes)
    return master, slave


class Terminal:
    """The master side of the pseudo-terminal, feeding a pyte screen."""

    def __init__(self, master):
        self.master = master
        self.screen = pyte.Screen(COLUMNS, LINES)
        self.stream = pyte.ByteStream(self.screen)
        self.closed = False

    def pump(self, seconds):
        """Feeds the screen what arrives within seconds; notes when the other side closed."""
        ready, _, _ = select.select([self.master], [], [], seconds)
        if not ready:
            return
        try:
            data = os.read(self.master, 65536)
        except OSError:
            data = b""
        if not data:
            self.closed = True
        self.stream.feed(data)

    def shows(self, text):
        """True when text stands at the start of a line of the screen."""
        return any(line.startswith(text) for line in screen_lines(self.screen))

    def reading(self):
        """True when the program waits for keys. Wine's console takes the terminal out of
        line mode only while a read is pending; keys typed before that would be edited
        by the terminal (echoed, Enter made a line feed)."""
        return not termios.tcgetattr(self.master)[3] & termios.ICANON

    def wait_for(self, text):
        """Waits until text stands at the start of a line of the screen and the program
        reads. Returns 1, or 0 when that did not happen in time."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and not self.closed:
            if self.shows(text) and self.reading():
                return 1
            self.pump(0.05)
        return 0

    def wait_for_step(self, text, how):
        """wait_for, or as a step's third field says: NO_READ waits for text alone; N
        waits for text to start N lines and a read. Returns 1, or 0 on time out."""
        deadline = time.monotonic() + WAIT
        while time.monotonic() < deadline and not self.closed:
            if how == NO_READ:
                if self.shows(text):
                    return 1
            elif self.reading() and self.count(text) >= how:
                return 1
            self.pump(0.05)
        return 0

    def count(self, text):
        """The number of lines of the screen that start with text."""
        return sum(line.startswith(text) for line in screen_lines(self.screen))

    def type(self, keys):
        """Types keys, as UTF-8, as a person would. The terminal passes a write on in
        pieces of 2,048 bytes, and Wine's console decodes what each read brings on its own:
        a character cut in two would reach the program as U+FFFD. So keys go in writes of
        at most 1,024 bytes that end between characters."""
        piece = b""
        for key in keys:
            encoded = key.encode("utf-8")
            if len(piece) + len(encoded) > 1024:
                os.write(self.master, piece)
                piece = b""
            piece += encoded
        os.write(self.master, piece)


def run_session(platform, session, workdir):
    """Runs one session; returns its problems (none when it passed)."""
    work = tempfile.mkdtemp(prefix="qv-console-", dir=workdir)
    try:
        cwd = platform.lay_out(work)
        for path, content in dict(FILES, **session.get("files", {})).items():
            target = platform.file_target(work, path)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            with open(target, "wb") as f:
                f.write(content.encode("ascii"))
        failure = platform.install(work, {"registry": session.get("registry", REGISTRY),
                                          "cdrom": ["E:\\"]})
        if failure:
            return [failure]
        return drive(platform, session, work, cwd)
    finally:
        platform.tidy(work)
        shutil.rmtree(work, ignore_errors=True)


def drive(platform, session, work, cwd):
    """Starts the program on a fresh terminal, types the session's steps, checks the end."""
    record = os.path.join(work, "record.json")
    changes, result = os.path.join(work, "run.env"), os.path.join(work, "run.result")
    with open(changes, "wb") as f:
        f.write(platform.environment_changes(
            dict(session.get("interp_env", {}), COMSPEC=platform.INTERP), record))
    master, slave = open_terminal()
    argv = ["wine", platform.driver, "run", f"exe={windows_path_of(platform.exe)}",
            f"cwd={platform.CWD}", f"env={windows_path_of(changes)}",
            f"result={windows_path_of(result)}", f"timeout={int(WAIT * 1000)}", "cap=1048576"]
    argv += session.get("driver", [])
    if session.get("direct"):
        argv = ["wine", platform.exe]
    # Wine's console works the terminal only when it knows what kind it is.
    env = dict(platform.env, TERM="xterm")
    proc = subprocess.Popen(argv, stdin=slave, stdout=slave, stderr=slave, env=env,
                            cwd=platform.prefix, preexec_fn=take_terminal)
    os.close(slave)
    terminal = Terminal(master)
    problems = []
    try:
        for text, keys, *how in session["steps"]:
            if not (terminal.wait_for_step(text, how[0]) if how else terminal.wait_for(text)):
                problems.append(f"the screen never showed {text!r}")
                break
            terminal.type(keys)
        deadline = time.monotonic() + WAIT
        while proc.poll() is None and time.monotonic() < deadline:
            terminal.pump(0.1)
        while not terminal.closed and select.select([master], [], [], 0.2)[0]:
            terminal.pump(0)
    finally:
        if proc.poll() is None:
            os.killpg(proc.pid, signal.SIGKILL)
            problems.append("wine_driver did not end in time")
        proc.wait()
        os.close(master)
    if session.get("direct"):
        note_unix_status(result, proc.returncode)
    return problems + outcome_problems(session, terminal, result, record)


def note_unix_status(result, status):
    """Writes the outcome of a direct run, started by wine itself: its Unix exit status,
    the low byte of the program's exit code."""
    with open(result, "w", encoding="ascii") as f:
        json.dump({"exit": status}, f)


def outcome_problems(session, terminal, result, record):
    """Differences between the session's expectations and the screen, the exit code and the
    fake interpreter's record."""
    problems = []
    lines = screen_lines(terminal.screen)
    if session.get("screen_tail"):
        lines = lines[-len(session["screen"]):]
    column = terminal.screen.cursor.x
    if session["exit"] in (CTRL_C_EXIT, CTRL_C_EXIT & 0xFF) and column != 0:
        problems.append(f"the cursor stands in column {column}, not on a new line")
    if lines != session["screen"]:
        shown = "\n".join("      | " + line for line in lines)
        problems.append(f"screen differs; expected {session['screen']}, shown:\n{shown}")
    try:
        with open(result, encoding="ascii") as f:
            outcome = json.load(f)
        exit_code = outcome["exit"]
    except (OSError, ValueError, KeyError) as e:
        return problems + [f"no exit code: {e}"]
    if exit_code != session["exit"]:
        problems.append(f"exit code {exit_code:#x}, expected {session['exit']:#x}")
    problems += console_mode_problems(session, outcome.get("console_mode"), record)
    if session["env"] is None:
        if os.path.exists(record):
            problems.append("the interpreter ran, but should not have")
        return problems
    if not os.path.exists(record):
        return problems + ["the interpreter did not run"]
    try:
        with open(record, encoding="ascii") as f:
            got = decode_texts(json.load(f))
    except ValueError as e:
        return problems + [f"unreadable interpreter record: {e}"]
    return problems + env_problems(sorted(tuple(p) for p in got["env"]), session["env"], str.upper)


def console_mode_problems(session, after, record):
    """Differences between the session's console_mode and the input mode found after the
    end (after) and by the running update (in its record)."""
    want = session.get("console_mode")
    if want is None:
        return []
    problems = [] if after == want else [f"input mode {after} after the end, expected {want}"]
    if session["env"] is None:
        return problems
    try:
        with open(record, encoding="ascii") as f:
            during = json.load(f).get("console_mode")
    except (OSError, ValueError) as e:
        return problems + [f"no interpreter record: {e}"]
    if during != want:
        problems.append(f"input mode {during} while update.bat ran, expected {want}")
    return problems


def main(argv):
    """Runs every session; prints 'N passed, M failed'; 0 only when all passed."""
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exe", required=True)
    p.add_argument("--interp", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--workdir", required=True)
    p.add_argument("--prefix-arch", choices=("win32", "win64"), default="win32",
                   help="a 32-bit Wine prefix, or a 64-bit one where qvupdate runs under WoW64")
    p.add_argument("--only", help="runs only the sessions whose name holds this text")
    args = p.parse_args(argv)
    os.makedirs(args.workdir, exist_ok=True)
    platform = WinePlatform(args)
    passed = failed = 0
    try:
        platform.start(args.workdir)
        for session in SESSIONS:
            if args.only and args.only not in session["name"]:
                continue
            problems = run_session(platform, session, args.workdir)
            print(("FAIL " if problems else "PASS ") + session["name"])
            for problem in problems:
                print("    " + problem)
            failed += bool(problems)
            passed += not problems
    except PlatformError as e:
        print(f"wine platform: {e}", file=sys.stderr)
        return 2
    finally:
        platform.stop(False)
    print(f"{passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
