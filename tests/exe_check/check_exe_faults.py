#!/usr/bin/env python3
"""Makes sure check_exe.py notices each property the executable can lose.

Takes the good qvupdate.exe, damages copies of it in memory one property at a
time, and fails unless check_exe.py accepts the original and reports the damage
in every copy.

Usage: check_exe_faults.py EXE --version MAJOR.MINOR.PATCH
"""

import argparse
import struct
import sys

import check_exe


def pe_offset(data):
    """Returns the file offset of the PE signature."""
    return struct.unpack_from("<I", data, 0x3C)[0]


def patched(data, offset, fmt, value):
    """Returns a copy of data with value packed as fmt at offset."""
    copy = bytearray(data)
    struct.pack_into(fmt, copy, offset, value)
    return bytes(copy)


def replaced(data, old, new):
    """Returns a copy of data with the one occurrence of old replaced by the equally long
    new; raises ValueError when old does not occur exactly once."""
    if len(old) != len(new) or data.count(old) != 1:
        raise ValueError("%r does not occur exactly once" % old)
    return data.replace(old, new)


def directory_entry(data, index):
    """Returns the file offset of data directory index."""
    return pe_offset(data) + 24 + 96 + 8 * index


def damaged_copies(data, version):
    """Returns (what was damaged, damaged data, version to check, text the report must
    contain) for each property."""
    optional = pe_offset(data) + 24
    wide = lambda text: text.encode("utf-16-le")
    later = (version[0], version[1], version[2] + 1)
    return [
        ("machine AMD64", patched(data, pe_offset(data) + 4, "<H", 0x8664), version,
         "not i386"),
        ("PE32+ magic", patched(data, optional, "<H", 0x20B), version, "not PE32"),
        ("GUI subsystem", patched(data, optional + 68, "<H", 2), version, "not the console"),
        ("USER32 import", replaced(data, b"ADVAPI32.dll", b"USER32.dll\0\0"), version,
         "not exactly"),
        ("delay-loaded imports", patched(data, directory_entry(data, 13) + 4, "<I", 64),
         version, "delay-loaded"),
        ("execution level lost", replaced(data, b"<requestedExecutionLevel",
                                          b"<requestedExecutionLevex"), version, "asInvoker"),
        ("malformed manifest", replaced(data, b"</trustInfo>", b"</trustInfx>"), version,
         "well-formed"),
        ("Windows 10 entry lost", replaced(data, b"8e0f7a12-bfb3", b"8e0f7a12-bfb4"), version,
         "Windows 10"),
        ("no resources", patched(data, directory_entry(data, 2) + 4, "<I", 0), version,
         "manifests with id 1"),
        ("broken version block", replaced(data, wide("VS_VERSION_INFO"), wide("VS_VERSION_INFX")),
         version, "VS_VERSION_INFO"),
        ("description lost", replaced(data, wide("FileDescription"), wide("FileDescriptioX")),
         version, "FileDescription"),
        ("another version", data, later, "not %d.%d.%d.0" % later),
        ("over 64 KiB", data + bytes(max(1, check_exe.MAX_SIZE + 1 - len(data))), version,
         "more than 65536"),
        ("truncated", data[:1024], version, "not a readable PE image"),
        ("no MZ", b"ZM" + data[2:], version, "not a readable PE image"),
    ]


def main():
    """Runs every damaged copy through check_exe; returns the exit status."""
    parser = argparse.ArgumentParser(description="Checks that check_exe.py finds faults.")
    parser.add_argument("exe")
    parser.add_argument("--version", required=True, type=check_exe.parse_version)
    args = parser.parse_args()
    with open(args.exe, "rb") as file:
        data = file.read()
    failures = ["the good executable: %s" % p for p in check_exe.problems(data, args.version)]
    copies = damaged_copies(data, args.version)
    for what, copy, version, expected in copies:
        found = check_exe.problems(copy, version)
        if not any(expected in problem for problem in found):
            failures.append("%s: expected a report containing %r, got %r" % (what, expected, found))
    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print("check_exe.py reported each of %d damaged copies" % len(copies))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
