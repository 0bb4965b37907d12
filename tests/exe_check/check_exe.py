#!/usr/bin/env python3
"""Checks that a built qvupdate.exe is still the Windows program it has to be.

It must be a PE32 image for i386 and the console subsystem, import from
KERNEL32.dll, ADVAPI32.dll and msvcrt.dll only, carry the application manifest
(resource 1 of type RT_MANIFEST, asking for asInvoker) and the version
information of the given version, and stay within 64 KiB. It must keep its
hardening: ASLR (DYNAMIC_BASE with a relocation table), DEP (NX_COMPAT), NO_SEH,
TERMINAL_SERVER_AWARE, no section both writable and executable, Windows 6.0
(Vista) as OS and subsystem version, a valid checksum, the stack protector (its
canary checks in the code, a guard seeded at the entry point from RtlGenRandom and
no cryptographic provider loaded for it); and, so that a rebuild gives the same
bytes, no link time stamp.

The same holds for the image tools/sign.sh signed: its Authenticode signature
lies in a certificate table at the end of the file, which the security
directory points at (a file offset), made of WIN_CERTIFICATE entries of
revision 2.0 holding PKCS#7 signed data, each 8-byte aligned; the checksum,
which covers the table, must be valid after signing.

Usage: check_exe.py EXE --version MAJOR.MINOR.PATCH
Prints every problem found and exits with 1 when there is one.
"""

import argparse
import struct
import sys
import xml.etree.ElementTree as ElementTree

import pefile

from stack_protector import stack_protector_problems

MAX_SIZE = 64 * 1024
EXPECTED_IMPORTS = {"kernel32.dll", "advapi32.dll", "msvcrt.dll"}
MACHINE_I386 = pefile.MACHINE_TYPE["IMAGE_FILE_MACHINE_I386"]
SUBSYSTEM_WINDOWS_CUI = pefile.SUBSYSTEM_TYPE["IMAGE_SUBSYSTEM_WINDOWS_CUI"]
RT_VERSION = pefile.RESOURCE_TYPE["RT_VERSION"]
RT_MANIFEST = pefile.RESOURCE_TYPE["RT_MANIFEST"]
MANIFEST_ID = 1
FIXED_FILE_INFO_SIGNATURE = 0xFEEF04BD
LOWEST_WINDOWS = (6, 0)
SUPPORTED_OS = {
    "{e2011457-1546-43c5-a5fe-008deee3d3f0}": "Windows Vista",
    "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}": "Windows 7",
    "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}": "Windows 8",
    "{1f676c76-80e1-4239-95bb-83d0f6d0da78}": "Windows 8.1",
    "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}": "Windows 10 and 11",
}
VERSION_STRINGS = ("FileDescription", "ProductName", "FileVersion", "ProductVersion")
REQUIRED_DLL_FLAGS = (
    ("IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE", "ASLR (DYNAMIC_BASE)"),
    ("IMAGE_DLLCHARACTERISTICS_NX_COMPAT", "DEP (NX_COMPAT)"),
    ("IMAGE_DLLCHARACTERISTICS_NO_SEH", "NO_SEH"),
    ("IMAGE_DLLCHARACTERISTICS_TERMINAL_SERVER_AWARE", "TERMINAL_SERVER_AWARE"),
)
SECURITY_DIRECTORY = pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_SECURITY"]
WIN_CERT_REVISION_2_0 = 0x0200
WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0002
SECTION_WRITE = pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_WRITE"]
SECTION_EXECUTABLE = (pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
                      | pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_CNT_CODE"])


def header_problems(pe):
    """Returns what is wrong with the machine, format and subsystem of pe."""
    problems = []
    if pe.FILE_HEADER.Machine != MACHINE_I386:
        problems.append("machine is %#x, not i386 (0x14c)" % pe.FILE_HEADER.Machine)
    if pe.OPTIONAL_HEADER.Magic != pefile.OPTIONAL_HEADER_MAGIC_PE:
        problems.append("optional header magic is %#x, not PE32 (0x10b)"
                        % pe.OPTIONAL_HEADER.Magic)
    elif pe.OPTIONAL_HEADER.Subsystem != SUBSYSTEM_WINDOWS_CUI:
        problems.append("subsystem is %d, not the console (3)" % pe.OPTIONAL_HEADER.Subsystem)
    return problems


def layout_problems(pe, size):
    """Returns a problem when a section of pe reaches past the size bytes of the file."""
    for section in pe.sections:
        if section.PointerToRawData + section.SizeOfRawData > size:
            return ["not a readable PE image: section %s ends past the end of the file"
                    % section.Name.rstrip(b"\0").decode("ascii", "replace")]
    return []


def certificate_table_problems(pe, data):
    """Returns what is wrong with the certificate table of data (parsed as pe), which an
    Authenticode signature adds; nothing when the image is unsigned."""
    directory = pe.OPTIONAL_HEADER.DATA_DIRECTORY[SECURITY_DIRECTORY]
    start, size = directory.VirtualAddress, directory.Size
    if start == 0 and size == 0:
        return []
    sections_end = max(s.PointerToRawData + s.SizeOfRawData for s in pe.sections)
    if start % 8 or start < sections_end or start + size != len(data):
        return ["the certificate table (offset %#x, %d bytes) does not fill the end of the "
                "file (%d bytes) after the sections, 8-byte aligned" % (start, size, len(data))]
    offset = start
    while offset < start + size:
        if start + size - offset < 8:
            return ["the certificate table ends in a truncated WIN_CERTIFICATE"]
        length, revision, kind = struct.unpack_from("<IHH", data, offset)
        if length <= 8 or offset + length > start + size:
            return ["a WIN_CERTIFICATE of %d bytes does not fit the certificate table" % length]
        if revision != WIN_CERT_REVISION_2_0 or kind != WIN_CERT_TYPE_PKCS_SIGNED_DATA:
            return ["a WIN_CERTIFICATE has revision %#x and type %d, not 0x200 and 2 (an "
                    "Authenticode signature)" % (revision, kind)]
        offset += length + (-length % 8)
    return []


def hardening_problems(pe):
    """Returns what is wrong with the security flags, system versions, sections, checksum
    and time stamp of pe."""
    optional = pe.OPTIONAL_HEADER
    problems = []
    for flag, name in REQUIRED_DLL_FLAGS:
        if not optional.DllCharacteristics & pefile.DLL_CHARACTERISTICS[flag]:
            problems.append("the image does not declare %s" % name)
    if pe.FILE_HEADER.Characteristics & pefile.IMAGE_CHARACTERISTICS["IMAGE_FILE_RELOCS_STRIPPED"]:
        problems.append("the relocations are stripped: ASLR cannot move the image")
    if not getattr(pe, "DIRECTORY_ENTRY_BASERELOC", None):
        problems.append("the image has no relocation table: ASLR cannot move the image")
    versions = (("OS", optional.MajorOperatingSystemVersion,
                 optional.MinorOperatingSystemVersion),
                ("subsystem", optional.MajorSubsystemVersion, optional.MinorSubsystemVersion))
    for what, major, minor in versions:
        if (major, minor) != LOWEST_WINDOWS:
            problems.append("the %s version is %d.%d, not %d.%d (Windows Vista)"
                            % ((what, major, minor) + LOWEST_WINDOWS))
    for section in pe.sections:
        if section.Characteristics & SECTION_WRITE and section.Characteristics & SECTION_EXECUTABLE:
            problems.append("section %s is both writable and executable"
                            % section.Name.rstrip(b"\0").decode("ascii", "replace"))
    if optional.CheckSum == 0 or optional.CheckSum != pe.generate_checksum():
        problems.append("the checksum is %#x, not %#x" % (optional.CheckSum, pe.generate_checksum()))
    if pe.FILE_HEADER.TimeDateStamp != 0:
        problems.append("the image carries a link time stamp (%#x): a rebuild gives other bytes"
                        % pe.FILE_HEADER.TimeDateStamp)
    return problems


def import_problems(pe):
    """Returns what is wrong with the DLLs and functions pe imports."""
    imports = getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
    names = [entry.dll.decode("ascii", "replace") for entry in imports]
    problems = []
    if sorted(n.lower() for n in names) != sorted(EXPECTED_IMPORTS):
        problems.append("imports %s, not exactly KERNEL32.dll, ADVAPI32.dll and msvcrt.dll"
                        % (", ".join(names) or "nothing"))
    if getattr(pe, "DIRECTORY_ENTRY_DELAY_IMPORT", None) or pe.OPTIONAL_HEADER.DATA_DIRECTORY[
            pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_DELAY_IMPORT"]].Size:
        problems.append("the image has delay-loaded imports")
    return problems


def resources(pe):
    """Returns {(type, name): [data of each language]} from the resource tree of pe.

    Types and names are numbers, or text for named entries."""
    found = {}
    root = getattr(pe, "DIRECTORY_ENTRY_RESOURCE", None)
    for kind in root.entries if root else []:
        for name in kind.directory.entries if hasattr(kind, "directory") else []:
            for language in name.directory.entries if hasattr(name, "directory") else []:
                leaf = language.data.struct
                key = (kind.id if kind.name is None else str(kind.name),
                       name.id if name.name is None else str(name.name))
                found.setdefault(key, []).append(pe.get_data(leaf.OffsetToData, leaf.Size))
    return found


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


def version_strings(pe):
    """Returns {name: text} of every StringFileInfo table pefile found in pe."""
    strings = {}
    for block in (b for group in getattr(pe, "FileInfo", []) for b in group):
        for table in getattr(block, "StringTable", []) if block.Key == b"StringFileInfo" else []:
            for name, text in table.entries.items():
                strings[name.decode("utf-8", "replace")] = text.decode("utf-8", "replace")
    return strings


def version_problems(pe, version):
    """Returns what is wrong with the version information of pe for version (major, minor,
    patch). pefile keeps a VS_VERSION_INFO block only when its key is right."""
    fixed = getattr(pe, "VS_FIXEDFILEINFO", [])
    if len(fixed) != 1:
        return ["the version resource holds no VS_VERSION_INFO with fixed file information"]
    info = fixed[0]
    problems = []
    expected = ((version[0] << 16) | version[1], version[2] << 16)
    if info.Signature != FIXED_FILE_INFO_SIGNATURE:
        problems.append("the fixed file information has a wrong signature")
    if ((info.FileVersionMS, info.FileVersionLS) != expected
            or (info.ProductVersionMS, info.ProductVersionLS) != expected):
        problems.append("the fixed file and product versions are not %d.%d.%d.0" % version)
    strings = version_strings(pe)
    text = "%d.%d.%d" % version
    for name in VERSION_STRINGS:
        if not strings.get(name):
            problems.append("the version resource has no %s text" % name)
    for name in ("FileVersion", "ProductVersion"):
        if strings.get(name) and strings[name] != text:
            problems.append("%s is %r, not %r" % (name, strings[name], text))
    return problems


def resource_problems(pe, version):
    """Returns what is wrong with the manifest and version resources of pe."""
    found = resources(pe)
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
        problems += version_problems(pe, version)
    return problems


def problems(data, version):
    """Returns every problem found in the executable data for version (major, minor,
    patch); an empty list when there is none."""
    found = []
    if len(data) > MAX_SIZE:
        found.append("the file has %d bytes, more than %d (64 KiB)" % (len(data), MAX_SIZE))
    try:
        pe = pefile.PE(data=data)
    except pefile.PEFormatError as error:
        return found + ["not a readable PE image: %s" % error.value]
    with pe:
        found += header_problems(pe)
        layout = layout_problems(pe, len(data))
        if layout:
            return found + layout
        if pe.OPTIONAL_HEADER.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE:
            found += hardening_problems(pe)
            found += certificate_table_problems(pe, data)
            found += import_problems(pe)
            found += stack_protector_problems(pe)
            found += resource_problems(pe, version)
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
        print("%s: PE32 i386 console program, %d bytes, imports, resources and hardening as "
              "expected" % (args.exe, len(data)))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
