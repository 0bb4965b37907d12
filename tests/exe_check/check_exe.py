#!/usr/bin/env python3
"""Checks that a built qvupdate.exe is still the Windows program it has to be.

It must be a PE32 image for i386 and the console subsystem, import from
KERNEL32.dll, ADVAPI32.dll and msvcrt.dll only, carry the application manifest
(resource 1 of type RT_MANIFEST, asking for asInvoker) and the version
information of the given version, and stay within 64 KiB.

Usage: check_exe.py EXE --version MAJOR.MINOR.PATCH
Prints every problem found and exits with 1 when there is one.
"""

import argparse
import struct
import sys
import xml.etree.ElementTree as ElementTree

MAX_SIZE = 64 * 1024
EXPECTED_IMPORTS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
MACHINE_I386 = 0x14C
PE32_MAGIC = 0x10B
SUBSYSTEM_WINDOWS_CUI = 3
DIRECTORY_IMPORT = 1
DIRECTORY_RESOURCE = 2
DIRECTORY_DELAY_IMPORT = 13
RT_VERSION = 16
RT_MANIFEST = 24
MANIFEST_ID = 1
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
VERSION_STRINGS = ("FileDescription", "ProductName", "FileVersion", "ProductVersion")


class PeError(Exception):
    """The file is not a PE image this reader can follow."""


class PeImage:
    """The headers, sections and data directories of a PE image held in memory."""

    def __init__(self, data):
        """Parses the DOS, PE and optional headers and the section table of data."""
        self.data = data
        if self.bytes_at(0, 2) != b"MZ":
            raise PeError("no MZ signature")
        pe = self.u32(0x3C)
        if self.bytes_at(pe, 4) != b"PE\0\0":
            raise PeError("no PE signature")
        self.machine, sections, _, _, _, optional_size, _ = struct.unpack(
            "<HHIIIHH", self.bytes_at(pe + 4, 20))
        self.optional = pe + 24
        self.magic = self.u16(self.optional)
        if self.magic != PE32_MAGIC:
            return
        self.subsystem = self.u16(self.optional + 68)
        directories = min(self.u32(self.optional + 92), 16)
        self.directories = [struct.unpack("<II", self.bytes_at(self.optional + 96 + 8 * i, 8))
                            for i in range(directories)]
        table = self.optional + optional_size
        self.sections = [struct.unpack("<IIII", self.bytes_at(table + 40 * i + 8, 16))
                         for i in range(sections)]

    def bytes_at(self, offset, size):
        """Returns size bytes at file offset, or raises PeError when they lie outside."""
        if offset < 0 or size < 0 or offset + size > len(self.data):
            raise PeError("reference outside the file at offset %#x" % offset)
        return self.data[offset:offset + size]

    def u16(self, offset):
        """Returns the little-endian 16-bit number at file offset."""
        return struct.unpack("<H", self.bytes_at(offset, 2))[0]

    def u32(self, offset):
        """Returns the little-endian 32-bit number at file offset."""
        return struct.unpack("<I", self.bytes_at(offset, 4))[0]

    def offset_of(self, rva):
        """Returns the file offset of rva, or raises PeError when no section holds it."""
        for virtual_size, virtual_address, raw_size, raw_offset in self.sections:
            if virtual_address <= rva < virtual_address + max(virtual_size, raw_size):
                if rva - virtual_address >= raw_size:
                    raise PeError("rva %#x lies in uninitialised data" % rva)
                return raw_offset + rva - virtual_address
        raise PeError("rva %#x lies in no section" % rva)

    def directory(self, index):
        """Returns (rva, size) of data directory index; (0, 0) when the image has none."""
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def c_string(self, rva):
        """Returns the NUL-terminated ASCII text at rva."""
        start = self.offset_of(rva)
        end = self.data.find(b"\0", start)
        if end < 0:
            raise PeError("unterminated text at rva %#x" % rva)
        return self.data[start:end].decode("ascii", "replace")


def imported_dlls(image):
    """Returns the DLL names of the import table, in table order."""
    rva, size = image.directory(DIRECTORY_IMPORT)
    if rva == 0 or size == 0:
        return []
    names = []
    offset = image.offset_of(rva)
    while True:
        descriptor = struct.unpack("<IIIII", image.bytes_at(offset, 20))
        if descriptor == (0, 0, 0, 0, 0):
            return names
        names.append(image.c_string(descriptor[3]))
        offset += 20


def resources(image):
    """Returns {(type, name): [data of each language]} from the resource tree.

    Types and names are numbers, or text for named entries."""
    rva, size = image.directory(DIRECTORY_RESOURCE)
    if rva == 0 or size == 0:
        return {}
    base = image.offset_of(rva)
    found = {}
    for type_id, names in directory_entries(image, base, 0):
        for name_id, languages in directory_entries(image, base, names):
            for _, leaf in directory_entries(image, base, languages):
                data_rva, data_size = struct.unpack("<II", image.bytes_at(base + leaf, 8))
                data = image.bytes_at(image.offset_of(data_rva), data_size)
                found.setdefault((type_id, name_id), []).append(data)
    return found


def directory_entries(image, base, offset):
    """Returns (id or name, target offset) for each entry of the resource directory at
    offset (relative to base)."""
    named, numbered = struct.unpack("<HH", image.bytes_at(base + offset + 12, 4))
    entries = []
    for i in range(named + numbered):
        name, target = struct.unpack("<II", image.bytes_at(base + offset + 16 + 8 * i, 8))
        if name & 0x80000000:
            text = base + (name & 0x7FFFFFFF)
            name = image.bytes_at(text + 2, 2 * image.u16(text)).decode("utf-16-le")
        entries.append((name, target & 0x7FFFFFFF))
    return entries


def version_block(data, offset):
    """Parses the version resource block at offset: returns (key, value bytes, children,
    end offset)."""
    def align(n):
        return (n + 3) & ~3

    if offset + 6 > len(data):
        raise PeError("truncated version block")
    length, value_length, kind = struct.unpack("<HHH", data[offset:offset + 6])
    end = offset + length
    if length < 6 or end > len(data):
        raise PeError("version block of a bad length")
    key_end = offset + 6
    while key_end + 1 < end and data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[offset + 6:key_end].decode("utf-16-le")
    value_start = align(key_end + 2)
    value_size = value_length * 2 if kind == 1 else value_length
    value = data[value_start:min(value_start + value_size, end)]
    children = []
    child = align(value_start + value_size)
    while child < end:
        block = version_block(data, child)
        children.append(block)
        child = align(block[3])
    return key, value, children, end


def version_problems(data, version):
    """Returns what is wrong with a VS_VERSIONINFO resource for version (major, minor,
    patch)."""
    key, value, children, _ = version_block(data, 0)
    if key != "VS_VERSION_INFO" or len(value) < 52:
        return ["the version resource holds no VS_VERSION_INFO with fixed file information"]
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack("<6I", value[:24])
    problems = []
    expected = ((version[0] << 16) | version[1], version[2] << 16)
    if signature != FIXED_FILE_INFO_SIGNATURE:
        problems.append("the fixed file information has a wrong signature")
    if (file_ms, file_ls) != expected or (product_ms, product_ls) != expected:
        problems.append("the fixed file and product versions are not %d.%d.%d.0" % version)
    strings = {}
    for table_key, _, tables, _ in children:
        if table_key == "StringFileInfo":
            for _, _, entries, _ in tables:
                for name, text, _, _ in entries:
                    strings[name] = text.decode("utf-16-le").rstrip("\0")
    text = "%d.%d.%d" % version
    for name in VERSION_STRINGS:
        if not strings.get(name):
            problems.append("the version resource has no %s text" % name)
    for name in ("FileVersion", "ProductVersion"):
        if strings.get(name) and strings[name] != text:
            problems.append("%s is %r, not %r" % (name, strings[name], text))
    return problems


def local_name(tag):
    """Returns an XML tag without its namespace."""
    return tag.rsplit("}", 1)[-1]


def manifest_problems(data):
    """Returns what is wrong with the application manifest text data."""
    try:
        root = ElementTree.fromstring(data)
    except ElementTree.ParseError as error:
        return ["the manifest is no well-formed XML (%s): Windows would refuse to start the "
                "program" % error]
    levels = [e for e in root.iter() if local_name(e.tag) == "requestedExecutionLevel"]
    problems = []
    if len(levels) != 1 or levels[0].get("level") != "asInvoker":
        problems.append("the manifest does not request exactly one execution level asInvoker")
    elif levels[0].get("uiAccess", "false") != "false":
        problems.append("the manifest asks for uiAccess")
    listed = {e.get("Id", "").lower() for e in root.iter() if local_name(e.tag) == "supportedOS"}
    for guid, system in SUPPORTED_OS.items():
        if guid not in listed:
            problems.append("the manifest does not declare support for %s" % system)
    return problems


def header_problems(image):
    """Returns what is wrong with the machine, format and subsystem of image."""
    problems = []
    if image.machine != MACHINE_I386:
        problems.append("machine is %#x, not i386 (0x14c)" % image.machine)
    if image.magic != PE32_MAGIC:
        problems.append("optional header magic is %#x, not PE32 (0x10b)" % image.magic)
    elif image.subsystem != SUBSYSTEM_WINDOWS_CUI:
        problems.append("subsystem is %d, not the console (3)" % image.subsystem)
    return problems


def import_problems(image):
    """Returns what is wrong with the DLLs image imports from."""
    names = imported_dlls(image)
    problems = []
    if sorted(n.lower() for n in names) != sorted(EXPECTED_IMPORTS):
        problems.append("imports %s, not exactly KERNEL32.dll, ADVAPI32.dll and msvcrt.dll"
                        % (", ".join(names) or "nothing"))
    if image.directory(DIRECTORY_DELAY_IMPORT)[1] != 0:
        problems.append("the image has delay-loaded imports")
    return problems


def resource_problems(image, version):
    """Returns what is wrong with the manifest and version resources of image."""
    found = resources(image)
    problems = []
    manifests = found.get((RT_MANIFEST, MANIFEST_ID), [])
    if len(manifests) != 1:
        problems.append("there are %d manifests with id 1 (RT_MANIFEST), not one" % len(manifests))
    else:
        problems += manifest_problems(manifests[0])
    versions = [data for (kind, _), datas in found.items() if kind == RT_VERSION for data in datas]
    if len(versions) != 1:
        problems.append("there are %d version resources (RT_VERSION), not one" % len(versions))
    else:
        problems += version_problems(versions[0], version)
    return problems


def problems(data, version):
    """Returns every problem found in the executable data for version (major, minor,
    patch); an empty list when there is none."""
    found = []
    if len(data) > MAX_SIZE:
        found.append("the file has %d bytes, more than %d (64 KiB)" % (len(data), MAX_SIZE))
    try:
        image = PeImage(data)
        found += header_problems(image)
        if image.magic == PE32_MAGIC:
            found += import_problems(image)
            found += resource_problems(image, version)
    except (PeError, struct.error, UnicodeDecodeError) as error:
        found.append("not a readable PE image: %s" % error)
    return found


def parse_version(text):
    """Turns "MAJOR.MINOR.PATCH" into a tuple of three numbers."""
    parts = text.split(".")
    if len(parts) != 3 or not all(p.isdigit() for p in parts):
        raise argparse.ArgumentTypeError("expected MAJOR.MINOR.PATCH, got %r" % text)
    return tuple(int(p) for p in parts)


def main():
    """Checks the executable named on the command line; returns the exit status."""
    parser = argparse.ArgumentParser(description="Checks the properties of qvupdate.exe.")
    parser.add_argument("exe")
    parser.add_argument("--version", required=True, type=parse_version)
    args = parser.parse_args()
    with open(args.exe, "rb") as file:
        data = file.read()
    found = problems(data, args.version)
    for problem in found:
        print("%s: %s" % (args.exe, problem))
    if not found:
        print("%s: PE32 i386 console program, %d bytes, imports and resources as expected"
              % (args.exe, len(data)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
