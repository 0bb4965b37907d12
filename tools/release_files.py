#!/usr/bin/env python3
"""The file work of tools/sign.sh and tools/verify-release.sh on a release's files.

  release_files.py attach EXE SIG OUT
      Writes to OUT the image EXE with the detached Authenticode signature SIG (DER PKCS#7,
      as osslsigncode extract-signature writes it) in its certificate table, laid out as
      osslsigncode lays it out: EXE padded to 8 bytes, one WIN_CERTIFICATE padded to 8
      bytes, the security directory pointing at it and the checksum made anew.
  release_files.py repack ZIP EXE OUT
      Writes to OUT the release ZIP with the data of its .exe entry replaced by EXE's,
      every entry keeping its name, order and date (cmake/make_package.py writes it).
  release_files.py extract ZIP NAME OUT
      Writes the entry of ZIP whose file name is NAME to OUT.
  release_files.py epoch ZIP
      Prints the SOURCE_DATE_EPOCH that SOURCE.txt in ZIP names, nothing when unset.

Exit status: 0 when done, 1 when a file is not what it should be (the reason on stderr).
"""

import os
import struct
import sys
import tempfile
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cmake"))
import make_package  # noqa: E402  (found through the path above)

SECURITY_DIRECTORY = 4
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002


class ReleaseError(Exception):
    """A release file that is not what it should be."""


def padded(data, alignment=8):
    """Returns data with zero bytes added up to a multiple of alignment."""
    return data + bytes(-len(data) % alignment)


def pe_checksum(data, checksum_offset):
    """Returns the PE checksum of data, its CheckSum field at checksum_offset taken as 0."""
    words = bytearray(padded(data, 2))
    struct.pack_into("<I", words, checksum_offset, 0)
    total = 0
    for (word,) in struct.iter_unpack("<H", words):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def attach(image, signature):
    """Returns the unsigned PE image with signature in its certificate table."""
    if image[:2] != b"MZ":
        raise ReleaseError("not a PE image")
    optional = struct.unpack_from("<I", image, 0x3C)[0] + 24
    directory = optional + 96 + 8 * SECURITY_DIRECTORY
    if struct.unpack_from("<II", image, directory) != (0, 0):
        raise ReleaseError("the image is signed already")
    table = padded(signature)
    certificate = struct.pack("<IHH", 8 + len(table), WIN_CERT_REVISION_2_0,
                              WIN_CERT_TYPE_PKCS_SIGNED_DATA) + table
    signed = bytearray(padded(image) + certificate)
    struct.pack_into("<II", signed, directory, len(padded(image)), len(certificate))
    struct.pack_into("<I", signed, optional + 64, pe_checksum(signed, optional + 64))
    return bytes(signed)


def repack(zip_path, exe_path, output):
    """Writes output: the ZIP at zip_path with its .exe entry holding exe_path's bytes."""
    with zipfile.ZipFile(zip_path) as archive, tempfile.TemporaryDirectory() as scratch:
        entries = archive.infolist()
        folders = {os.path.dirname(e.filename) for e in entries}
        names = [os.path.basename(e.filename) for e in entries]
        exes = [n for n in names if n.lower().endswith(".exe")]
        if len(folders) != 1 or len(exes) != 1 or len(set(names)) != len(names):
            raise ReleaseError("%s is not laid out as a release ZIP" % zip_path)
        paths = [os.path.join(scratch, name) for name in names]
        for info, path in zip(entries, paths):
            write(path, read(exe_path) if path.endswith(exes[0]) else archive.read(info))
        make_package.write_zip(output, folders.pop(), paths, entries[0].date_time)


def member(zip_path, name):
    """Returns the data of the entry of zip_path whose file name is name."""
    with zipfile.ZipFile(zip_path) as archive:
        found = [e for e in archive.infolist() if os.path.basename(e.filename) == name]
        if len(found) != 1:
            raise ReleaseError("%s holds %d entries named %s, not one" % (zip_path, len(found),
                                                                         name))
        return archive.read(found[0])


def epoch(zip_path):
    """Returns the SOURCE_DATE_EPOCH SOURCE.txt in zip_path names, "" when unset."""
    for line in member(zip_path, "SOURCE.txt").decode("ascii", "replace").splitlines():
        key, _, value = line.partition(": ")
        if key == "SOURCE_DATE_EPOCH":
            return "" if value == "unset" else value
    raise ReleaseError("SOURCE.txt in %s names no SOURCE_DATE_EPOCH" % zip_path)


def write(path, data):
    """Writes data to the file at path."""
    with open(path, "wb") as file:
        file.write(data)


def read(path):
    """Returns the bytes of the file at path."""
    with open(path, "rb") as file:
        return file.read()


def main(argv):
    """Runs the command argv names; returns the exit status."""
    commands = {
        ("attach", 3): lambda exe, sig, out: write(out, attach(read(exe), read(sig))),
        ("repack", 3): repack,
        ("extract", 3): lambda zip_path, name, out: write(out, member(zip_path, name)),
        ("epoch", 1): lambda zip_path: print(epoch(zip_path)),
    }
    command = commands.get((argv[0] if argv else "", len(argv) - 1))
    if command is None:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    try:
        command(*argv[1:])
    except (ReleaseError, OSError, zipfile.BadZipFile, struct.error) as error:
        print("release_files.py: %s" % error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
