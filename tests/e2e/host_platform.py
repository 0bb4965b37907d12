"""The host platform: the Linux build with its stand-in registry, drives and environment,
optionally under valgrind."""

import os
import re
import shutil
import signal
import threading

from checks import env_problems, same_file
from child_run import Run, read_at_most
from platform_base import DRIVES, Platform, PlatformError, cdrom_letter
from registry_files import reg_file_bytes
from scenario_table import TableError


class RegistryPipe(threading.Thread):
    """A pipe whose read end the program inherits and opens as its registry file, with a
    thread writing data into it once; each open reads on where the last one stopped."""

    def __init__(self, data):
        super().__init__(daemon=True)
        self.read_end, self.write_end = os.pipe()
        self.data = data
        self.path = f"/dev/fd/{self.read_end}"
        self.start()

    def run(self):
        try:
            view = memoryview(self.data)
            while view:
                view = view[os.write(self.write_end, view):]
        except BrokenPipeError:
            pass
        finally:
            os.close(self.write_end)

    def close(self):
        """After the run: the read end closed, the writer ended by the pipe's end."""
        os.close(self.read_end)
        self.join()


class HostPlatform(Platform):
    """The Linux build with its stand-in registry, drives and environment."""

    name = "host"
    names = ("host",)
    path_separator = ":"

    VALGRIND = ["--track-fds=yes", "--leak-check=full",
                "--errors-for-leak-kinds=definite,indirect,possible"]

    def __init__(self, args):
        super().__init__(args)
        self.pipe = None  # the RegistryPipe of the run going on, if any
        self.valgrind = None
        self.refuse_setenv = args.refuse_setenv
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
            if "pipe_size" in registry:
                self.pipe = RegistryPipe(reg_file_bytes(registry))
                reg = self.pipe.path
            else:
                with open(reg, "wb") as f:
                    f.write(reg_file_bytes(registry))
            child["QVUPDATE_REGISTRY"] = reg
        roots = [os.path.join(work, "drives", cdrom_letter(drive)) for drive in cdrom]
        child["QVUPDATE_CDROM"] = ":".join(roots)
        for name, value in env.items():
            if value is None:
                child.pop(name, None)
            else:
                child[name] = self.path_separator.join(value) if isinstance(value, list) else value
        return child

    def run(self, work, cwd, setup, record, stdin, timeout, cap):
        env = self.environment(work, setup["registry"], setup["cdrom"], setup["env"], record)
        if setup["refused_variable"] is not None:
            if not self.refuse_setenv:
                raise PlatformError("refused_variable needs --refuse-setenv")
            env["LD_PRELOAD"] = os.path.abspath(self.refuse_setenv)
            env["QVTEST_REFUSED_VARIABLE"] = setup["refused_variable"]
            # AddressSanitizer wants its runtime first among the libraries loaded.
            env["ASAN_OPTIONS"] = "verify_asan_link_order=0"
        argv = [self.exe]
        if self.valgrind:
            log = os.path.join(work, "valgrind.log")
            argv = [self.valgrind] + self.VALGRIND + [f"--log-file={log}"] + argv
            timeout *= 10
        ignored = [getattr(signal, "SIG" + name) for name in setup["ignored_signals"] or []]
        pass_fds = () if self.pipe is None else (self.pipe.read_end,)
        try:
            return Run(argv, cwd, env, stdin, timeout, cap, setup["open_files"], ignored,
                       self.stdin_source(setup["stdin_from"], cwd), pass_fds)
        finally:
            if self.pipe is not None:
                self.pipe.close()
                self.pipe = None

    @staticmethod
    def stdin_source(stdin_from, cwd):
        """What the row's stdin_from makes the program's standard input: None (a pipe fed
        with the row's stdin), "closed", or the path of a directory to open."""
        if stdin_from in (None, "closed"):
            return stdin_from
        if stdin_from == "directory":
            return cwd
        raise TableError(f"stdin_from {stdin_from!r} is neither \"closed\" nor \"directory\"")

    def skip_reason(self, row):
        return row.get("skip_valgrind") if self.valgrind else None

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
        # valgrind lists its own log file among the descriptors open at exit, and those
        # the program inherited (a registry pipe) as "<inherited from parent>".
        listed = re.findall(r"Open file descriptor (\d+): ?(.*)\n(?:==\d+==)? *(<inherited)?", log)
        extra = [(fd, path) for fd, path, inherited in listed
                 if int(fd) > 2 and not path.endswith("valgrind.log") and not inherited]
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
        wanted = expected.get("signals") or {}
        for sig, how in (record.get("signals") or {}).items():
            want = wanted.get(sig, "default")
            # valgrind keeps a handler of its own on SIGCHLD: the programs it runs start
            # their children with SIGCHLD at the default even when they ignore it.
            if self.valgrind and sig == "CHLD" and want == "ignored":
                continue
            if how != want:
                problems.append(f"interpreter started with SIG{sig} {how}, not {want}")
        if record.get("signals") is None:
            problems.append("record lacks the signal dispositions")
        actual = sorted(tuple(pair) for pair in record["env"])
        problems += env_problems(actual, expected["env"], lambda name: name)
        return problems
