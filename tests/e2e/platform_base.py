"""What every platform provides: the Platform base class, and what the platforms share."""

import os
import re

from scenario_table import TableError

DRIVES = ("C", "D", "E")


class PlatformError(Exception):
    """The platform could not be set up; no scenario can run."""


def cdrom_letter(drive):
    """The upper-case letter of a row's CD-ROM drive, which must be a root like 'E:\\'."""
    if not re.match(r"^[A-Za-z]:\\$", drive):
        raise TableError(f"CD-ROM drive {drive!r} is not a drive root")
    return drive[0].upper()


class Platform:
    """Where and how qvupdate runs. Subclasses supply every hook not defined here."""

    name = None
    names = ()              # the platform names of the table's rows that apply here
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

    def skip_reason(self, row):
        """Why this platform, as it is run, cannot run the row; None when it can."""
        return None

    def run_problems(self, work):
        """What the platform itself found wrong with the last run (say, a memory checker)."""
        return []
