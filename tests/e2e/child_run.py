"""Bounded runs of a child program: output capped, time limited, its process group killed
when it overruns; and a child's own terminal, for the tests that type into one."""

import fcntl
import os
import resource
import signal
import subprocess
import termios
import threading


def read_at_most(path, cap):
    """The first cap bytes of a file; nothing when it does not exist."""
    try:
        with open(path, "rb") as f:
            return f.read(cap)
    except FileNotFoundError:
        return b""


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

    def __init__(self, argv, cwd, env, stdin, timeout, cap, open_files=None, ignored=(),
                 stdin_from=None, pass_fds=()):
        """stdin_from: None to feed stdin through a pipe, "closed" to start the program
        with no standard input, or a path to open as its standard input. pass_fds: more
        descriptors the program inherits."""
        self.timed_out = False

        def prepare():
            """In the child before exec: the file limit, the signals to start ignored and
            a standard input that is to be closed."""
            if open_files is not None:
                resource.setrlimit(resource.RLIMIT_NOFILE, (open_files, open_files))
            for sig in ignored:
                signal.signal(sig, signal.SIG_IGN)
            if stdin_from == "closed":
                os.close(0)

        source = subprocess.PIPE
        if stdin_from == "closed":
            source = subprocess.DEVNULL
        elif stdin_from is not None:
            source = os.open(stdin_from, os.O_RDONLY)
        try:
            proc = subprocess.Popen(argv, cwd=cwd, env=env, stdin=source,
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    start_new_session=True, preexec_fn=prepare,
                                    pass_fds=pass_fds)
        finally:
            if isinstance(source, int) and source >= 0:
                os.close(source)
        self.pgid = proc.pid
        out = Capture(proc.stdout, cap, self._kill_group)
        err = Capture(proc.stderr, cap, self._kill_group)
        threads = [out, err]
        if proc.stdin is not None:
            threads.append(threading.Thread(target=feed, args=(proc.stdin, stdin), daemon=True))
        for t in threads:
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
        for t in threads[2:]:
            t.join()
        self.returncode = proc.returncode
        self.stdout, self.stderr = bytes(out.data), bytes(err.data)
        self.overflowed = out.overflowed or err.overflowed

    def _kill_group(self):
        """Kills the process group of the program and of what it started."""
        try:
            os.killpg(self.pgid, signal.SIGKILL)
        except ProcessLookupError:
            pass


def take_terminal():
    """In the child: a session of its own, whose controlling terminal is its standard
    input, as for a program started from a shell."""
    os.setsid()
    fcntl.ioctl(0, termios.TIOCSCTTY, 0)
