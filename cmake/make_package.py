#!/usr/bin/env python3
"""Writes the release ZIP and its SHA256SUMS so that the same inputs give the same bytes.

Every entry lies in FOLDER/ inside the ZIP, in the order given on the command line, with
fixed attributes (rw-r--r--, rwxr-xr-x for .exe files) and a fixed time: SOURCE_DATE_EPOCH
when it is set, else 1980-01-01 00:00:00, the earliest time a ZIP can hold. Nothing of the
machine, the user, the umask or the build directory reaches the archive.

SHA256SUMS, in the format of sha256sum, lists the ZIP and each file given with --sum,
by their names (they must lie in the directory of SHA256SUMS), so that
"sha256sum -c SHA256SUMS" run there checks them all.

Usage: make_package.py --zip OUT.zip --folder FOLDER --sums SHA256SUMS [--sum FILE]...
                       FILE...
"""

import argparse
import hashlib
import os
import sys
import time
import zipfile

EARLIEST_ZIP_TIME = (1980, 1, 1, 0, 0, 0)
UNIX = 3
REGULAR_FILE = 0o100000


def entry_time():
    """Returns the time every entry carries, as a ZIP date_time tuple (UTC)."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    if not epoch:
        return EARLIEST_ZIP_TIME
    stamp = time.gmtime(int(epoch))[:6]
    return max(stamp, EARLIEST_ZIP_TIME)


def entry(folder, path, date_time):
    """Returns the ZipInfo of the file at path: its name under folder and fixed fields."""
    info = zipfile.ZipInfo(folder + "/" + os.path.basename(path), date_time)
    info.create_system = UNIX
    mode = 0o755 if path.lower().endswith(".exe") else 0o644
    info.external_attr = (REGULAR_FILE | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    return info


def write_zip(output, folder, paths, date_time=None):
    """Writes the ZIP output holding paths under folder, dated date_time (by default the
    time entry_time gives); replaces output only when complete."""
    date_time = date_time or entry_time()
    partial = output + ".partial"
    with zipfile.ZipFile(partial, "w") as archive:
        for path in paths:
            with open(path, "rb") as file:
                data = file.read()
            archive.writestr(entry(folder, path, date_time), data, compresslevel=9)
    os.replace(partial, output)


def sha256_of(path):
    """Returns the SHA-256 of the file at path as lowercase hexadecimal."""
    digest = hashlib.sha256()
    with open(path, "rb") as file:
        for block in iter(lambda: file.read(65536), b""):
            digest.update(block)
    return digest.hexdigest()


def write_sums(output, paths):
    """Writes the sha256sum lines of paths, named relative to output's directory."""
    directory = os.path.dirname(os.path.abspath(output))
    lines = []
    for path in paths:
        if os.path.dirname(os.path.abspath(path)) != directory:
            raise ValueError("%s does not lie beside %s" % (path, output))
        lines.append("%s  %s\n" % (sha256_of(path), os.path.basename(path)))
    with open(output, "w", encoding="ascii", newline="\n") as file:
        file.writelines(lines)


def main():
    """Writes the ZIP and the checksums named on the command line; returns the exit status."""
    parser = argparse.ArgumentParser(description="Writes the release ZIP and SHA256SUMS.")
    parser.add_argument("--zip", required=True)
    parser.add_argument("--folder", required=True)
    parser.add_argument("--sums", required=True)
    parser.add_argument("--sum", action="append", default=[])
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    names = [os.path.basename(p) for p in args.files]
    if len(set(names)) != len(names):
        parser.error("two files share a name: %s" % ", ".join(names))
    write_zip(args.zip, args.folder, args.files)
    write_sums(args.sums, [args.zip] + args.sum)
    return 0


if __name__ == "__main__":
    sys.exit(main())
