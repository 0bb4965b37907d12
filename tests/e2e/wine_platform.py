"""The wine platform: the Windows build under Wine, started by wine_driver.exe."""

import json
import os
import re
import shutil
import subprocess
import tempfile
import types

from checks import env_problems, show
from child_run import read_at_most
from platform_base import DRIVES, Platform, PlatformError, cdrom_letter
from registry_files import KEY_PATH, reg_values, reg_values_file_bytes
from scenario_table import TableError, input_bytes


def cdrom_letters(cdrom):
    """The drive letters of a row's cdrom list, upper case, sorted."""
    return sorted({cdrom_letter(drive) for drive in cdrom})


def windows_path_of(path):
    """The path of a file of this machine as Wine's drive Z: shows it."""
    return "Z:" + os.path.abspath(path).replace("/", "\\")


class WinePlatform(Platform):
    """The Windows build under Wine, in a throwaway prefix made by start: 32-bit, or 64-bit
    (args.prefix_arch "win64"), where qvupdate.exe and the helper programs, all 32-bit, run
    under WoW64 as on 64-bit Windows. C: is the prefix's drive_c (a row's files there are
    removed after the row); D:, E: and the current directory's drive S: point into each
    scenario's directory, the current directory being S:\\cwd. wine_driver.exe starts
    qvupdate.exe from the Windows side.

    Debian 12's /usr/bin/wine (an alternative for wine-stable) runs /usr/lib/wine/wine, the
    32-bit loader, when wine32 is installed, and /usr/lib/wine/wine64 only without it; the
    wine64 package puts nothing on PATH. WINEARCH=win64 makes wineboot create a 64-bit
    prefix, in which the 32-bit loader runs 32-bit programs as WoW64 processes and hands
    64-bit ones to wine64 beside it."""

    name = "wine"
    names = ("wine",)
    path_separator = ";"
    SCENARIO_DRIVES = ("D", "E", "S")   # linked to the scenario's directory
    CWD_DRIVE = "S"
    CWD = "S:\\cwd"
    INTERP = "C:\\qvtest\\fake_interpreter.exe"
    # The system's cmd.exe as a console of the prefix runs it: a 32-bit program reaches the
    # 64-bit one of a 64-bit system through Sysnative (System32 names SysWOW64 for it).
    CMD = {"win32": "C:\\windows\\system32\\cmd.exe",
           "win64": "C:\\windows\\sysnative\\cmd.exe"}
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
        self.arch = args.prefix_arch
        if self.arch == "win64":
            self.name, self.names = "wine64", ("wine", "wine64")
        self.prefix = None
        self.env = None
        self.created = []          # files and directories a scenario made on C:
        self.cdrom = None          # the CD-ROM drive letters in force
        # The values file bytes in force in the 32-bit and the 64-bit registry view (b""
        # none, None unknown); a 32-bit prefix has only the first.
        self.registry = {"32": None, "64": b""}
        self.error_mode = None     # the error mode qvupdate begins with (wine_driver errormode)

    # -- the prefix

    def start(self, workdir):
        if shutil.which("wine") is None or shutil.which("wineserver") is None:
            raise PlatformError("wine and wineserver must be on PATH")
        self.prefix = tempfile.mkdtemp(prefix="wine-prefix-", dir=workdir)
        self.env = {k: v for k, v in os.environ.items() if k in self.KEPT_VARIABLES}
        # No Mono or Gecko prompts, no menu entries written to $HOME.
        self.env.update(WINEPREFIX=self.prefix, WINEARCH=self.arch, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
        self._start_server()
        self._must(["wineboot", "-i"], "wineboot -i")
        self._check_arch()
        os.mkdir(os.path.join(self.prefix, "unmapped"))
        self._unlink_scenario()
        target = self.host_path(None, self.INTERP)
        os.makedirs(os.path.dirname(target))
        shutil.copyfile(self.interp, target)
        self.error_mode = int(self._must(["wine", self.driver, "errormode"], "wine_driver errormode"))

    def stop(self, keep):
        if self.prefix is None:
            return
        self._wine(["wineserver", "-k"], self.SETUP_TIMEOUT)
        self._wine(["wineserver", "-w"], self.SETUP_TIMEOUT)
        if keep:
            print(f"    kept the Wine prefix {self.prefix}")
        else:
            shutil.rmtree(self.prefix, ignore_errors=True)

    def _wine(self, argv, timeout, locale=None):
        """Runs a Wine command with its output in files (Wine's background processes
        inherit them, and would hold pipes open), in the Unix locale given, from which Wine
        takes the ANSI code page. Returns (status or None on timeout, stdout, stderr)."""
        env = dict(self.env, LC_ALL=locale) if locale else self.env
        with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
            try:
                status = subprocess.run(argv, env=env, cwd=self.prefix, timeout=timeout,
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
        # Wine's own keys live in the native view: in a 64-bit prefix a 32-bit regedit would
        # write them below WOW6432Node, where the 64-bit mount manager never looks.
        view = ["/reg:64"] if self.arch == "win64" else []
        self._must(["wine", "reg", "import", windows_path_of(reg)] + view,
                   "reg import (drive types)")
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

    def _check_arch(self):
        """Raises PlatformError unless the prefix is of the asked kind: in a 64-bit one the
        32-bit driver runs under WoW64 and finds the SysWOW64 folder."""
        wow64 = os.path.isdir(os.path.join(self.prefix, "drive_c", "windows", "syswow64"))
        if wow64 != (self.arch == "win64"):
            raise PlatformError(f"wineboot made no {self.arch} prefix")

    def _set_registry(self, work, registry, view):
        """Makes the key hold exactly the row's values (none for a null registry) in the
        registry view "32" (what the 32-bit program reads) or "64"."""
        data = b"" if registry is None else reg_values_file_bytes(reg_values(registry))
        if data == self.registry[view]:
            return None
        argv = ["wine", self.driver, "registry"] + (["/reg:64"] if view == "64" else [])
        argv.append(self.KEY)
        if registry is not None:
            path = os.path.join(work, f"registry{view}.values")
            with open(path, "wb") as f:
                f.write(data)
            argv.append(windows_path_of(path))
        self.registry[view] = None
        status, out, err = self._wine(argv, self.SETUP_TIMEOUT)
        if status != 0:
            return f"cannot set the registry values: {show(out + err)}"
        self.registry[view] = data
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

    def install(self, work, setup):
        """Points the drives at the scenario and sets its drive types and registry values.
        Returns why that failed, or None."""
        for letter in self.SCENARIO_DRIVES:
            self._link(letter, os.path.join(work, "drives", letter))
        self._set_drive_types(cdrom_letters(setup["cdrom"]))
        if setup.get("registry64") is not None and self.arch != "win64":
            raise TableError("registry64 needs the 64-bit prefix")
        return (self._set_registry(work, setup.get("registry64"), "64")
                or self._set_registry(work, setup["registry"], "32"))

    def run(self, work, cwd, setup, record, stdin, timeout, cap):
        outcome = types.SimpleNamespace(stdout=b"", stderr=b"", returncode=None, timed_out=False,
                                        overflowed=False, failure=None)
        if setup.get("stdin_from") is not None:
            raise TableError("stdin_from is for the host only")
        outcome.failure = self.install(work, setup)
        if outcome.failure:
            return outcome
        files = {key: os.path.join(work, "run." + key)
                 for key in ("stdin", "stdout", "stderr", "env", "result")}
        with open(files["stdin"], "wb") as f:
            f.write(stdin)
        with open(files["env"], "wb") as f:
            f.write(self.environment_changes(setup["env"], record))
        argv = ["wine", self.driver, "run", f"cwd={self.CWD}"] + self.started(setup)
        argv += [f"{key}={windows_path_of(path)}" for key, path in files.items()]
        if setup.get("stdin_messages") is not None:
            lengths = [str(len(input_bytes(m))) for m in setup["stdin_messages"]]
            argv.append("messages=" + ",".join(lengths))
        argv += [f"timeout={int(timeout * 1000)}", f"cap={cap}"]
        if setup.get("cmd_line") is not None:   # the line may change the registry
            self.registry["32"] = None
            if self.arch == "win64":
                self.registry["64"] = None
        status, out, err = self._wine(argv, timeout + self.DRIVER_GRACE, setup["locale"])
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

    def started(self, setup):
        """The driver's arguments naming what it starts: qvupdate.exe, or for a row's
        cmd_line the system's cmd.exe with /c and that line in quotes."""
        if setup.get("cmd_line") is None:
            return [f"exe={windows_path_of(self.exe)}"]
        return [f"exe={self.CMD[self.arch]}", f"args=/c \"{setup['cmd_line']}\""]

    def environment_changes(self, env, record):
        """The driver's env= file: the record file named, then the row's variables (None:
        unset), each entry in UTF-8 ending in a NUL."""
        entries = [f"QVTEST_RECORD={windows_path_of(record)}"]
        for name, value in env.items():
            if isinstance(value, list):
                value = self.path_separator.join(value)
            entries.append(name if value is None else f"{name}={value}")
        return b"".join(e.encode("utf-8") + b"\0" for e in entries)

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
        if record.get("error_mode") != self.error_mode:
            problems.append(f"qvupdate held error mode {record.get('error_mode')} while the "
                            f"interpreter ran, not {self.error_mode}, the mode it started with")
        actual = sorted(tuple(pair) for pair in record["env"])
        problems += env_problems(actual, expected["env"], str.upper)
        return problems
