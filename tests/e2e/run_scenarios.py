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
        --driver build/win32/tests/e2e/wine_driver.exe --platform wine [SCENARIO NAME ...]

Everything that depends on where qvupdate runs (path mapping, registry, CD-ROM drives,
how the child is started, exit status width, line ends) sits behind Platform; a new
platform is a new subclass listed in PLATFORMS.
"""

import argparse
import difflib
import json
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import types

HERE = os.path.dirname(os.path.abspath(__file__))
KEY_PATH = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale"
ROW_KEYS = {"name", "like", "platforms", "why", "registry", "files", "cdrom", "env",
            "open_files", "stdin", "stdout", "interp", "exit"}
SETUP_KEYS = ("registry", "files", "cdrom", "env")
EXPECT_KEYS = ("stdin", "stdout", "interp", "exit")
INTERP_KEYS = {"argv", "env", "stdin", "ran"}
DRIVES = ("C", "D", "E")
MAX_DIFF_LINES = 40


class TableError(Exception):
    """The scenario table is malformed."""


class PlatformError(Exception):
    """The platform could not be set up; no scenario can run."""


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
            if isinstance(piece, dict):
                out.append(self.stdout_bytes(piece["pieces"]).decode("latin-1") * piece["repeat"])
            elif isinstance(piece, list):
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
    """Returns a function that expands {interp} and {rep:TEXT:N} in a table string."""
    def expand(text):
        text = text.replace("{interp}", interp_text)
        return re.sub(r"\{rep:([^{}]*?):(\d+)\}", lambda m: m.group(1) * int(m.group(2)),
                      text, flags=re.S)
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


def reg_lines(spec):
    """The lines of a row's registry field below the file header."""
    lines = spec.get("lines")
    if lines is None:
        lines = [f"[{KEY_PATH}]"]
        for name, value in spec["values"].items():
            escaped = value.replace("\\", "\\\\").replace('"', '\\"')
            lines.append(f'"{name}"="{escaped}"')
    return lines


def reg_file_bytes(spec):
    """Builds a registry export file from a row's registry field."""
    fmt = spec.get("format", "utf16")
    header = "REGEDIT4" if fmt == "regedit4" else "Windows Registry Editor Version 5.00"
    text = "\r\n".join([header, ""] + reg_lines(spec) + ["", ""])
    if fmt == "utf16":
        return b"\xff\xfe" + text.encode("utf-16-le")
    if fmt == "utf8":
        return text.encode("utf-8")
    if fmt == "regedit4":
        return text.encode("latin-1")
    raise TableError(f"unknown registry format {fmt!r}")


REG_STRING_TYPES = (1, 2, 7)  # REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ


def reg_data(text, regedit4):
    """Parses the data right of '=' in a registry line into (type, bytes as stored)."""
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        value = re.sub(r"\\(.)", r"\1", text[1:-1], flags=re.S)
        return 1, (value + "\0").encode("utf-16-le")
    if text.startswith("dword:") and re.fullmatch(r"[0-9A-Fa-f]{1,8}", text[6:]):
        return 4, struct.pack("<I", int(text[6:], 16))
    m = re.fullmatch(r"hex(?:\(([0-9A-Fa-f]{1,8})\))?:([0-9A-Fa-f, ]*)", text)
    if not m:
        raise TableError(f"registry data {text!r} is not understood")
    kind = int(m.group(1), 16) if m.group(1) is not None else 3
    data = bytes(int(b, 16) for b in m.group(2).split(",") if b.strip())
    if regedit4 and kind in REG_STRING_TYPES:  # REGEDIT4 holds these strings as ANSI
        data = data.decode("latin-1").encode("utf-16-le")
    return kind, data


def reg_values(spec):
    """The values a row's registry field stores in KEY_PATH: [(name, type, bytes)], the
    bytes as RegQueryValueExW returns them."""
    values = []
    fmt = spec.get("format", "utf16")
    if fmt not in ("utf16", "utf8", "regedit4"):
        raise TableError(f"unknown registry format {fmt!r}")
    regedit4 = fmt == "regedit4"
    for line in reg_lines(spec):
        if line == "" or line == f"[{KEY_PATH}]":
            continue
        m = re.fullmatch(r'"((?:[^"\\]|\\.)*)"=(.*)', line, re.S)
        if not m:
            raise TableError(f"registry line {line!r} is not a value of {KEY_PATH}")
        name = re.sub(r"\\(.)", r"\1", m.group(1), flags=re.S)
        values.append((name,) + reg_data(m.group(2), regedit4))
    return values


def reg_values_file_bytes(values):
    """Packs values for wine_driver's registry command."""
    out = bytearray()
    for name, kind, data in values:
        encoded = name.encode("utf-16-le")
        out += struct.pack("<I", len(encoded)) + encoded + struct.pack("<II", kind, len(data)) + data
    return bytes(out)


# ---------------------------------------------------------------------------
# Platforms


class Platform:
    """Where and how qvupdate runs. Subclasses supply every hook not defined here."""

    name = None
    path_separator = None   # between PATH entries
    default_timeout = 10.0  # seconds per run

    def __init__(self, args):
        self.exe = os.path.abspath(args.exe)
        self.interp = os.path.abspath(args.interp)

    def start(self, workdir):
        """Sets up what every scenario shares, below workdir (None: a temporary place)."""

    def stop(self, keep):
        """Undoes start; keep: leave files behind for a look at a failure."""

    def interp_text(self):
        """The fake interpreter's path as qvupdate should see it ({interp})."""
        raise NotImplementedError

    def lay_out(self, work):
        """Creates the drives and the current directory below work; returns the latter."""
        raise NotImplementedError

    def host_path(self, work, path):
        """Maps a Windows path of the table to a path on this machine."""
        raise NotImplementedError

    def file_target(self, work, path):
        """Where a row's file goes; tidy removes it after the scenario."""
        return self.host_path(work, path)

    def tidy(self, work):
        """Removes what the scenario left outside work."""

    def run(self, work, cwd, setup, record, stdin, timeout, cap):
        """Installs the row's registry, CD-ROM drives and environment (setup), runs qvupdate
        in cwd with stdin as its input and the fake interpreter's record file named; returns
        an outcome with stdout, stderr, returncode (None when unknown), timed_out,
        overflowed and failure (why the run itself went wrong, or None)."""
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
        """Differences between the fake interpreter's record and the row's interp in what
        the platform decides: command line, current directory, file started, environment."""
        raise NotImplementedError

    def run_problems(self, work):
        """What the platform itself found wrong with the last run (say, a memory checker)."""
        return []


class HostPlatform(Platform):
    """The Linux build with its stand-in registry, drives and environment."""

    name = "host"
    path_separator = ":"

    VALGRIND = ["--track-fds=yes", "--leak-check=full",
                "--errors-for-leak-kinds=definite,indirect,possible"]

    def __init__(self, args):
        super().__init__(args)
        self.valgrind = None
        if args.valgrind:
            self.valgrind = shutil.which("valgrind")
            if self.valgrind is None:
                raise PlatformError("--valgrind needs valgrind on PATH")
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
        """The child's whole environment: registry and CD-ROM drives installed, the
        record file named, the row's variables applied (None: unset)."""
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

    def run(self, work, cwd, setup, record, stdin, timeout, cap):
        env = self.environment(work, setup["registry"], setup["cdrom"], setup["env"], record)
        argv = [self.exe]
        if self.valgrind:
            log = os.path.join(work, "valgrind.log")
            argv = [self.valgrind] + self.VALGRIND + [f"--log-file={log}"] + argv
            timeout *= 10
        return Run(argv, cwd, env, stdin, timeout, cap, setup["open_files"])

    def run_problems(self, work):
        """Under valgrind: any error, leak, or file descriptor open at exit beyond the
        standard three."""
        if not self.valgrind:
            return []
        log = read_at_most(os.path.join(work, "valgrind.log"), 1 << 20).decode("latin-1")
        problems = []
        errors = re.findall(r"ERROR SUMMARY: (\d+) errors", log)
        if not errors or errors != ["0"] * len(errors):
            problems.append("valgrind reported errors or leaks:\n" + log[-3000:])
        # valgrind lists its own log file among the descriptors open at exit.
        listed = re.findall(r"Open file descriptor (\d+): ?(.*)", log)
        extra = [(fd, path) for fd, path in listed
                 if int(fd) > 2 and not path.endswith("valgrind.log")]
        if "FILE DESCRIPTORS:" not in log or extra:
            problems.append(f"file descriptors left open at exit: {extra}\n" + log[-3000:])
        return problems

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
        want_argv = expected.get("argv")
        if want_argv is not None and record["argv"] != want_argv:
            problems.append(f"interpreter argv: expected {want_argv}, got {record['argv']}")
        if not same_file(record["cwd"], cwd):
            problems.append(f"interpreter ran in {record['cwd']!r}, not the scenario's directory")
        if "ran" in expected and not same_file(record["self"], self.host_path(work, expected["ran"])):
            problems.append(f"started {record['self']!r}, expected {expected['ran']!r}")
        for sig, how in (record.get("signals") or {}).items():
            if how != "default":
                problems.append(f"interpreter started with SIG{sig} {how}, not default")
        if record.get("signals") is None:
            problems.append("record lacks the signal dispositions")
        actual = sorted(tuple(pair) for pair in record["env"])
        problems += env_problems(actual, expected["env"], lambda name: name)
        return problems


def cdrom_letters(cdrom):
    """The drive letters of a row's cdrom list, upper case, sorted."""
    letters = set()
    for drive in cdrom:
        if not re.match(r"^[A-Za-z]:\\$", drive):
            raise TableError(f"CD-ROM drive {drive!r} is not a drive root")
        letters.add(drive[0].upper())
    return sorted(letters)


def windows_path_of(path):
    """The path of a file of this machine as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WinePlatform(Platform):
    """The Windows build under Wine, in a throwaway 32-bit prefix made by start. C: is the
    prefix's drive_c (a row's files there are removed after the row); D:, E: and the
    current directory's drive S: point into each scenario's directory, the current
    directory being S:\\cwd. wine_driver.exe starts qvupdate.exe from the Windows side."""

    name = "wine"
    path_separator = ";"
    SCENARIO_DRIVES = ("D", "E", "S")   # linked to the scenario's directory
    CWD_DRIVE = "S"
    CWD = "S:\\cwd"
    INTERP = "C:\\qvtest\\fake_interpreter.exe"
    KEY = KEY_PATH.split("\\", 1)[1]     # below HKEY_LOCAL_MACHINE
    # Wine passes on only these variables of ours; the others could leak into scenarios.
    KEPT_VARIABLES = ("PATH", "HOME", "USER", "LOGNAME", "LANG", "LC_ALL", "TMPDIR")
    SERVER_LINGER = 60      # seconds the wineserver outlives its last client
    SETUP_TIMEOUT = 300     # seconds for wineboot and other set-up commands
    DRIVER_GRACE = 60       # seconds the driver may take beyond the program's timeout

    def __init__(self, args):
        super().__init__(args)
        if not args.driver:
            raise PlatformError("--platform wine needs --driver (wine_driver.exe)")
        self.driver = os.path.abspath(args.driver)
        self.prefix = None
        self.env = None
        self.created = []          # files and directories a scenario made on C:
        self.cdrom = None          # the CD-ROM drive letters in force
        self.registry = None       # the values file bytes in force (b"" none, None unknown)

    # -- the prefix

    def start(self, workdir):
        if shutil.which("wine") is None or shutil.which("wineserver") is None:
            raise PlatformError("wine and wineserver must be on PATH")
        self.prefix = tempfile.mkdtemp(prefix="wine-prefix-", dir=workdir)
        self.env = {k: v for k, v in os.environ.items() if k in self.KEPT_VARIABLES}
        # No Mono or Gecko prompts, no menu entries written to $HOME.
        self.env.update(WINEPREFIX=self.prefix, WINEARCH="win32", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self._start_server()
        self._must(["wineboot", "-i"], "wineboot -i")
        os.mkdir(os.path.join(self.prefix, "unmapped"))
        self._unlink_scenario()
        target = self.host_path(None, self.INTERP)
        os.makedirs(os.path.dirname(target))
        shutil.copyfile(self.interp, target)

    def stop(self, keep):
        if self.prefix is None:
            return
        self._wine(["wineserver", "-k"], self.SETUP_TIMEOUT)
        self._wine(["wineserver", "-w"], self.SETUP_TIMEOUT)
        if keep:
            print(f"    kept the Wine prefix {self.prefix}")
        else:
            shutil.rmtree(self.prefix, ignore_errors=True)

    def _wine(self, argv, timeout):
        """Runs a Wine command with its output in files (Wine's background processes
        inherit them, and would hold pipes open). Returns (status or None on timeout,
        stdout, stderr)."""
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                status = subprocess.run(argv, env=self.env, cwd=self.prefix, timeout=timeout,
                                        stdin=subprocess.DEVNULL, stdout=out, stderr=err).returncode
            except subprocess.TimeoutExpired:
                status = None
            out.seek(0)
            err.seek(0)
            return status, out.read(1 << 16), err.read(1 << 16)

    def _must(self, argv, what):
        """Runs a set-up command; raises PlatformError when it fails. Returns its stdout."""
        status, out, err = self._wine(argv, self.SETUP_TIMEOUT)
        if status != 0:
            how = "did not end in time" if status is None else f"ended with {status}"
            raise PlatformError(f"{what} {how}: {show(out + err)}")
        return out

    def _start_server(self):
        """Starts a wineserver of its own session, with no tie to our pipes."""
        subprocess.run(["wineserver", f"-p{self.SERVER_LINGER}"], env=self.env, check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, start_new_session=True,
                       timeout=self.SETUP_TIMEOUT)

    def _link(self, letter, target):
        """Points drive letter at the directory target."""
        link = os.path.join(self.prefix, "dosdevices", letter.lower() + ":")
        if os.path.lexists(link):
            os.unlink(link)
        os.symlink(target, link)

    def _set_drive_types(self, letters):
        """Makes exactly the drives in letters CD-ROM drives, and checks it."""
        if letters == self.cdrom:
            return
        drives = ("C",) + self.SCENARIO_DRIVES
        lines = ["REGEDIT4", "", "[HKEY_LOCAL_MACHINE\\Software\\Wine\\Drives]"]
        lines += [f'"{d.lower()}:"="{"cdrom" if d in letters else "hd"}"' for d in drives]
        reg = os.path.join(self.prefix, "drives.reg")
        with open(reg, "wb") as f:
            f.write("\r\n".join(lines + ["", ""]).encode("ascii"))
        self._must(["wine", "regedit", "/S", windows_path_of(reg)], "regedit (drive types)")
        # Wine's mount manager reads the drive types only when it starts: a new session.
        self._must(["wineserver", "-k"], "wineserver -k")
        self._must(["wineserver", "-w"], "wineserver -w")
        self._start_server()
        out = self._must(["wine", self.driver, "drives", "".join(drives)], "wine_driver drives")
        got = dict(line.split(":") for line in out.decode("ascii").split())
        want = {d: "5" if d in letters else "3" for d in drives}
        if got != want:
            raise PlatformError(f"drive types are {got}, expected {want}")
        self.cdrom = letters

    def _set_registry(self, work, registry):
        """Makes the key hold exactly the row's values (none for a null registry)."""
        data = b"" if registry is None else reg_values_file_bytes(reg_values(registry))
        if data == self.registry:
            return None
        argv = ["wine", self.driver, "registry", self.KEY]
        if registry is not None:
            path = os.path.join(work, "registry.values")
            with open(path, "wb") as f:
                f.write(data)
            argv.append(windows_path_of(path))
        self.registry = None
        status, out, err = self._wine(argv, self.SETUP_TIMEOUT)
        if status != 0:
            return f"cannot set the registry values: {show(out + err)}"
        self.registry = data
        return None

    # -- one scenario

    def interp_text(self):
        return self.INTERP

    def lay_out(self, work):
        for letter in self.SCENARIO_DRIVES:
            os.makedirs(os.path.join(work, "drives", letter))
        cwd = os.path.join(work, "drives", self.CWD_DRIVE, "cwd")
        os.mkdir(cwd)
        return cwd

    def host_path(self, work, path):
        m = re.match(r"^([A-Za-z]):\\(.*)$", path, re.S)
        if m and m.group(1).upper() == "C":
            return os.path.join(self.prefix, "drive_c", *m.group(2).split("\\"))
        if m and m.group(1).upper() in DRIVES:
            return os.path.join(work, "drives", m.group(1).upper(), *m.group(2).split("\\"))
        if path.startswith("\\"):
            return os.path.join(work, "drives", self.CWD_DRIVE, *path[1:].split("\\"))
        if re.match(r"^[A-Za-z]:", path):
            raise TableError(f"path {path!r} has no place under Wine")
        return os.path.join(work, "drives", self.CWD_DRIVE, "cwd", *path.split("\\"))

    def file_target(self, work, path):
        target = self.host_path(work, path)
        drive_c = os.path.join(self.prefix, "drive_c")
        if target.startswith(drive_c + os.sep):
            top = target
            while not os.path.lexists(os.path.dirname(top)):
                top = os.path.dirname(top)
            if not os.path.lexists(top):
                self.created.append(top)
        return target

    def _unlink_scenario(self):
        """Points the scenario drives at an empty directory of the prefix (a drive
        whose directory is gone would have no root directory)."""
        for letter in self.SCENARIO_DRIVES:
            self._link(letter, os.path.join(self.prefix, "unmapped"))

    def tidy(self, work):
        self._unlink_scenario()
        for path in reversed(self.created):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            elif os.path.lexists(path):
                os.unlink(path)
        self.created = []

    def windows_path(self, path):
        """A table path made absolute, as Windows names it."""
        if re.match(r"^[A-Za-z]:\\", path):
            return path
        if path.startswith("\\"):
            return self.CWD_DRIVE + ":" + path
        return self.CWD + "\\" + path

    def run(self, work, cwd, setup, record, stdin, timeout, cap):
        outcome = types.SimpleNamespace(stdout=b"", stderr=b"", returncode=None, timed_out=False,
                                        overflowed=False, failure=None)
        for letter in self.SCENARIO_DRIVES:
            self._link(letter, os.path.join(work, "drives", letter))
        self._set_drive_types(cdrom_letters(setup["cdrom"]))
        outcome.failure = self._set_registry(work, setup["registry"])
        if outcome.failure:
            return outcome
        files = {key: os.path.join(work, "run." + key)
                 for key in ("stdin", "stdout", "stderr", "env", "result")}
        with open(files["stdin"], "wb") as f:
            f.write(stdin)
        with open(files["env"], "wb") as f:
            f.write(self.environment_changes(setup["env"], record))
        argv = ["wine", self.driver, "run", f"exe={windows_path_of(self.exe)}", f"cwd={self.CWD}"]
        argv += [f"{key}={windows_path_of(path)}" for key, path in files.items()]
        argv += [f"timeout={int(timeout * 1000)}", f"cap={cap}"]
        status, out, err = self._wine(argv, timeout + self.DRIVER_GRACE)
        outcome.stderr = out + err + read_at_most(files["stderr"], cap)
        if status != 0:
            how = "did not end in time" if status is None else f"ended with {status}"
            outcome.failure = f"wine_driver {how}"
            return outcome
        with open(files["result"], encoding="ascii") as f:
            result = json.load(f)
        outcome.stdout = read_at_most(files["stdout"], cap)
        outcome.returncode = result["exit"]
        outcome.timed_out, outcome.overflowed = result["timed_out"], result["overflowed"]
        return outcome

    def environment_changes(self, env, record):
        """The driver's env= file: the record file named, then the row's variables (None:
        unset), each entry ending in a NUL."""
        entries = [f"QVTEST_RECORD={windows_path_of(record)}"]
        for name, value in env.items():
            if isinstance(value, list):
                value = self.path_separator.join(value)
            entries.append(name if value is None else f"{name}={value}")
        return b"".join(e.encode("latin-1") + b"\0" for e in entries)

    def exit_matches(self, returncode, expected):
        return returncode == expected & 0xFFFFFFFF

    def describe_exit(self, returncode):
        if returncode is None:
            return "no exit code"
        signed = returncode - (1 << 32) if returncode >= 1 << 31 else returncode
        return f"exit code {returncode} ({signed})"

    def expected_stdout(self, data):
        return data.replace(b"\n", b"\r\n")  # msvcrt's text mode

    def record_problems(self, record, expected, work, cwd):
        problems = []
        want_argv = expected.get("argv")
        if want_argv is not None and record["cmdline"] != " ".join(want_argv):
            problems.append(f"interpreter command line: expected {' '.join(want_argv)!r}, "
                            f"got {record['cmdline']!r}")
        if (record["cwd"] or "").lower() != self.CWD.lower():
            problems.append(f"interpreter ran in {record['cwd']!r}, not {self.CWD!r}")
        if "ran" in expected:
            want = self.windows_path(expected["ran"])
            if (record["self"] or "").lower() != want.lower():
                problems.append(f"started {record['self']!r}, expected {want!r}")
        actual = sorted(tuple(pair) for pair in record["env"])
        problems += env_problems(actual, expected["env"], str.upper)
        return problems


PLATFORMS = {"host": HostPlatform, "wine": WinePlatform}


def read_at_most(path, cap):
    """The first cap bytes of a file; nothing when it does not exist."""
    try:
        with open(path, "rb") as f:
            return f.read(cap)
    except FileNotFoundError:
        return b""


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

    failure = None  # nothing goes wrong outside the program

    def __init__(self, argv, cwd, env, stdin, timeout, cap, open_files=None):
        self.timed_out = False
        limit = None
        if open_files is not None:
            limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
        proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                start_new_session=True, preexec_fn=limit)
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
    target = platform.file_target(work, path)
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
        setup = {"registry": s["registry"], "cdrom": s["cdrom"] or [], "env": s["env"] or {},
                 "open_files": s.get("open_files")}
        run = platform.run(work, cwd, setup, record, s["stdin"].encode("latin-1"),
                           args.timeout or platform.default_timeout, args.cap)
        return check(run, s, expected_out, platform, work, cwd, args), work
    except TableError:
        shutil.rmtree(work, ignore_errors=True)
        raise
    finally:
        platform.tidy(work)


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
    want_stdin = expected.get("stdin", "")
    if record["stdin"] != want_stdin:
        problems.append("interpreter stdin differs:\n" + diff_lines(
            want_stdin.encode("latin-1"), record["stdin"].encode("latin-1")))
    return problems + platform.record_problems(record, expected, work, cwd)


# ---------------------------------------------------------------------------


def parse_args(argv):
    """The command line of this runner."""
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--exe", required=True, help="the qvupdate executable")
    p.add_argument("--interp", required=True, help="the fake_interpreter executable")
    p.add_argument("--driver", help="wine_driver.exe (the wine platform's starter)")
    p.add_argument("--platform", choices=sorted(PLATFORMS), default="host")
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
        if not table.runs_on(row, platform.name):
            print(f"SKIP {group}: {name} ({row['why']})")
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
