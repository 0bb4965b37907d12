#!/usr/bin/env python3
"""Makes sure check_exe.py notices each property the executable can lose.

Takes the good qvupdate.exe, damages copies of it in memory one property at a
time, and fails unless check_exe.py accepts the original and reports the damage
in every copy. The copies are patched byte by byte, not through pefile, so that
the check and its faults do not share a parser; each damaged header gets a fresh
checksum, so that the report names the damage itself and not only the checksum.
A copy signed the way Authenticode signs (a certificate table at the end, the
security directory pointing at it, the checksum made anew) must pass as well,
and damage to its certificate table must not.

Usage: check_exe_faults.py EXE --version MAJOR.MINOR.PATCH
"""

import argparse
import re
import struct
import sys

import check_exe
import stack_protector


def pe_offset(data):
    """Returns the file offset of the PE signature."""
    return struct.unpack_from("<I", data, 0x3C)[0]


def patched(data, offset, fmt, *values):
    """Returns a copy of data with values packed as fmt at offset."""
    copy = bytearray(data)
    struct.pack_into(fmt, copy, offset, *values)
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


def checksum_offset(data):
    """Returns the file offset of the optional header's CheckSum."""
    return pe_offset(data) + 24 + 64


def pe_checksum(data):
    """Returns the PE checksum of data: the 16-bit one's-complement sum of the file, its
    CheckSum field taken as zero, plus the file's length."""
    padded = bytearray(data + b"\0" * (len(data) % 2))
    struct.pack_into("<I", padded, checksum_offset(data), 0)
    total = 0
    for (word,) in struct.iter_unpack("<H", padded):
        total += word
        total = (total & 0xFFFF) + (total >> 16)
    return total + len(data)


def resealed(data):
    """Returns a copy of data with its checksum made valid again."""
    return patched(data, checksum_offset(data), "<I", pe_checksum(data))


def flags_changed(data, offset, fmt, clear=0, add=0):
    """Returns a copy of data with the bits of clear cleared and those of add set in the
    number packed as fmt at offset."""
    value = struct.unpack_from(fmt, data, offset)[0]
    return patched(data, offset, fmt, value & ~clear | add)


def section_offset(data, name):
    """Returns the file offset of the section header named name."""
    pe = pe_offset(data)
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    table = pe + 24 + optional_size
    for i in range(sections):
        if data[table + 40 * i:table + 40 * i + 8].rstrip(b"\0") == name:
            return table + 40 * i
    raise ValueError("no section %r" % name)


def file_offset(data, rva):
    """Returns the file offset of the relative virtual address rva."""
    pe = pe_offset(data)
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    table = pe + 24 + optional_size
    for i in range(sections):
        size, address, _, raw = struct.unpack_from("<IIII", data, table + 40 * i + 8)
        if address <= rva < address + size:
            return raw + rva - address
    raise ValueError("rva %#x lies in no section" % rva)


# The canary check gcc puts before a protected function returns: sub|xor reg, [guard]; je +5;
# call the failure routine. Group 1 is the guard's address.
CANARY_CHECK = re.compile(rb"[\x2b\x33][\x05\x0d\x15\x1d\x35\x3d](.{4})\x74\x05\xe8", re.S)


def canary_checks_skipped(data, kept):
    """Returns a copy of data in which every canary check but the first kept ones jumps over
    the call of the failure routine whatever the canary holds (je turned into jmp)."""
    copy = bytearray(data)
    for match in list(CANARY_CHECK.finditer(data))[kept:]:
        copy[match.end() - 3] = 0xEB
    return bytes(copy)


def guard_store_moved(data):
    """Returns a copy of data whose store into the guard (mov [guard], eax) writes the next
    word instead: the guard keeps the value it was linked with."""
    guard = CANARY_CHECK.search(data).group(1)
    moved = struct.pack("<I", struct.unpack("<I", guard)[0] + 4)
    return replaced(data, b"\xa3" + guard, b"\xa3" + moved)


def entry_at_runtime_start(data):
    """Returns a copy of data whose entry point is the C runtime's start-up code, where the
    program's entry point jumps once it has seeded the guard: the image as linked without
    its own entry point."""
    field = pe_offset(data) + 24 + 16
    entry = struct.unpack_from("<I", data, field)[0]
    code = data[file_offset(data, entry):file_offset(data, entry) + 32]
    jump = code.index(b"\xe9")
    target = entry + jump + 5 + struct.unpack_from("<i", code, jump + 1)[0]
    return patched(data, field, "<I", target)


def damaged_copies(data, version):
    """Returns (what was damaged, damaged data, version to check, text the report must
    contain) for each property; every copy but those with a bad checksum on purpose has a
    valid one."""
    optional = pe_offset(data) + 24
    wide = lambda text: text.encode("utf-16-le")
    later = (version[0], version[1], version[2] + 1)
    characteristics = pe_offset(data) + 22
    dll_flags = optional + 70
    text_flags = section_offset(data, b".text") + 36
    checksum = struct.unpack_from("<I", data, checksum_offset(data))[0]
    damaged = [
        ("ASLR lost", flags_changed(data, dll_flags, "<H", clear=0x40), version, "ASLR"),
        ("DEP lost", flags_changed(data, dll_flags, "<H", clear=0x100), version, "NX_COMPAT"),
        ("NO_SEH lost", flags_changed(data, dll_flags, "<H", clear=0x400), version, "NO_SEH"),
        ("terminal server awareness lost", flags_changed(data, dll_flags, "<H", clear=0x8000),
         version, "TERMINAL_SERVER_AWARE"),
        ("relocations stripped", flags_changed(data, characteristics, "<H", add=1), version,
         "relocations are stripped"),
        ("no relocation table", patched(data, directory_entry(data, 5), "<II", 0, 0), version,
         "no relocation table"),
        ("OS version 4.0", patched(data, optional + 40, "<HH", 4, 0), version,
         "OS version is 4.0"),
        ("subsystem version 5.1", patched(data, optional + 48, "<HH", 5, 1), version,
         "subsystem version is 5.1"),
        ("writable code", flags_changed(data, text_flags, "<I", add=0x80000000), version,
         "writable and executable"),
        ("link time stamp", patched(data, pe_offset(data) + 8, "<I", 0x5F5E1000), version,
         "time stamp"),
        ("machine AMD64", patched(data, pe_offset(data) + 4, "<H", 0x8664), version,
         "not i386"),
        ("PE32+ magic", patched(data, optional, "<H", 0x20B), version, "not PE32"),
        ("GUI subsystem", patched(data, optional + 68, "<H", 2), version, "not the console"),
        ("USER32 import", replaced(data, b"ADVAPI32.dll", b"USER32.dll\0\0"), version,
         "not exactly"),
        ("guard seeded without RtlGenRandom", replaced(data, b"SystemFunction036\0",
                                                        b"SystemFunction03X\0"), version,
         "no import of ADVAPI32's SystemFunction036"),
        ("guard seeded through a cryptographic provider",
         replaced(data, b"SystemFunction036\0", b"CryptGenRandom\0\0\0\0"), version,
         "cryptographic provider"),
        ("no canary checks", canary_checks_skipped(data, 0), version,
         "no function checks a stack canary"),
        ("few canary checks", canary_checks_skipped(data, stack_protector.MIN_CANARY_CHECKS - 1),
         version, "want at least %d" % stack_protector.MIN_CANARY_CHECKS),
        ("guard never stored", guard_store_moved(data), version, "does not first seed"),
        ("failure routine returns", replaced(data, b"TerminateProcess\0", b"TerminateProcesX\0"),
         version, "does not end the process"),
        ("entry point at the C runtime", entry_at_runtime_start(data), version,
         "does not first seed"),
        ("delay-loaded imports", patched(data, directory_entry(data, 13) + 4, "<I", 64),
         version, "delay-loaded"),
        ("execution level lost", replaced(data, b"<requestedExecutionLevel",
                                          b"<requestedExecutionLevex"), version, "asInvoker"),
        ("malformed manifest", replaced(data, b"</trustInfo>", b"</trustInfx>"), version,
         "well-formed"),
        ("Windows 10 entry lost", replaced(data, b"8e0f7a12-bfb3", b"8e0f7a12-bfb4"), version,
         "Windows 10"),
        ("no resources", patched(data, directory_entry(data, 2), "<II", 0, 0), version,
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
    bad_checksums = [
        ("checksum off by one", patched(data, checksum_offset(data), "<I", checksum + 1), version,
         "the checksum is"),
        ("no checksum", patched(data, checksum_offset(data), "<I", 0), version,
         "the checksum is 0x0"),
    ]
    return [(what, resealed(copy), v, text) for what, copy, v, text in damaged] + bad_checksums


def signed(data, kind=2, extra=b""):
    """Returns data signed in form: one WIN_CERTIFICATE of type kind holding a stand-in
    PKCS#7 blob in a certificate table at the end, then extra, with a valid checksum. The
    check reads the table's layout, not the signature in it."""
    image = data + bytes(-len(data) % 8)
    certificate = struct.pack("<IHH", 16, 0x200, kind) + b"\x30\x03\x02\x01\x01\0\0\0"
    copy = patched(image + certificate + extra, directory_entry(data, 4), "<II", len(image),
                   len(certificate))
    return resealed(copy)


def signed_damaged_copies(data, version):
    """Returns (what was damaged, damaged data, version, text the report must contain) for
    each way the certificate table of a signed copy can be wrong."""
    good = signed(data)
    table = struct.unpack_from("<I", good, directory_entry(good, 4))[0]
    damaged = [
        ("bytes after the certificate table", signed(data, extra=bytes(8)),
         "does not fill the end"),
        ("certificate table past the end",
         resealed(patched(good, directory_entry(good, 4) + 4, "<I", 24)), "does not fill the end"),
        ("certificate table over the sections",
         resealed(patched(good, directory_entry(good, 4), "<II", table - 8, 24)),
         "does not fill the end"),
        ("a certificate longer than the table", resealed(patched(good, table, "<I", 64)),
         "does not fit"),
        ("an X.509 certificate in place of a signature", signed(data, kind=1), "not 0x200 and 2"),
        ("the checksum of the unsigned image",
         patched(good, checksum_offset(good), "<I", pe_checksum(data)), "the checksum is"),
    ]
    return [(what, copy, version, text) for what, copy, text in damaged]


def main():
    """Runs every damaged copy through check_exe; returns the exit status."""
    parser = argparse.ArgumentParser(description="Checks that check_exe.py finds faults.")
    parser.add_argument("exe")
    parser.add_argument("--version", required=True, type=check_exe.parse_version)
    args = parser.parse_args()
    with open(args.exe, "rb") as file:
        data = file.read()
    failures = ["the good executable: %s" % p for p in check_exe.problems(data, args.version)]
    if pe_checksum(data) != struct.unpack_from("<I", data, checksum_offset(data))[0]:
        failures.append("the checksum of the good executable is not the one computed here")
    failures += ["the signed copy: %s" % p for p in check_exe.problems(signed(data), args.version)]
    copies = damaged_copies(data, args.version) + signed_damaged_copies(data, args.version)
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
