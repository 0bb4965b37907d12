"""The stack protector's part of check_exe.py: gcc's canary checks in the code of a
qvupdate.exe, and the guard they compare seeded at the entry point from RtlGenRandom
(ADVAPI32's SystemFunction036) rather than through a cryptographic provider.

The code is read as bytes, not disassembled: the patterns are those gcc 12 emits for i686
with -Os, and each operand taken for the guard's address must be one the relocation table
covers, so that a byte pattern in data does not count.
"""

import re
import struct

import pefile

SECTION_EXECUTABLE = (pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_MEM_EXECUTE"]
                      | pefile.SECTION_CHARACTERISTICS["IMAGE_SCN_CNT_CODE"])
STACK_PROTECTOR_SEED = (b"advapi32.dll", b"SystemFunction036")
# What loads a cryptographic provider, which costs more than the rest of the start-up.
PROVIDER_FUNCTIONS = {b"CryptAcquireContextA", b"CryptAcquireContextW", b"CryptGenRandom"}
# gcc's check before a protected function returns: the saved copy minus (or xor) the guard,
# skipping the call of the failure routine when they are equal:
#   sub|xor reg, [guard]  je +5  call failure
CANARY_CHECK = re.compile(rb"[\x2b\x33]([\x05\x0d\x15\x1d\x35\x3d])(.{4})\x74\x05\xe8(.{4})",
                          re.S)
# This build has 22; far fewer means part of the code lost -fstack-protector-strong.
MIN_CANARY_CHECKS = 10
# How the failure routine ends the process, with STATUS_STACK_BUFFER_OVERRUN.
FAILURE_EXIT = (b"kernel32.dll", b"TerminateProcess")
# Bytes read from the entry point, from the start of the routine it calls first, and from the
# start of the failure routine.
ENTRY_WINDOW = 32
SEED_WINDOW = 96
FAILURE_WINDOW = 128


def code_at(pe, va, size):
    """Returns up to size bytes of the image at virtual address va (fewer at its end)."""
    rva = va - pe.OPTIONAL_HEADER.ImageBase
    return pe.get_data(rva, size) if pe.get_section_by_rva(rva) else b""


def call_targets(va, code):
    """Returns the virtual addresses called by each call rel32 (e8) in code, read at va."""
    return [va + at + 5 + struct.unpack_from("<i", code, at + 1)[0]
            for at in range(len(code) - 4) if code[at] == 0xE8]


def calls_import(pe, code, va, slot):
    """Tells whether code, read at va, calls through the import slot (its virtual address):
    directly (call [slot]) or through the linker's thunk (jmp [slot])."""
    direct = b"\xff\x15" + struct.pack("<I", slot)
    thunk = b"\xff\x25" + struct.pack("<I", slot)
    return direct in code or any(code_at(pe, t, 6) == thunk for t in call_targets(va, code))


def canary_checks(pe):
    """Returns {(guard address, failure routine address): count} of the canary checks in the
    executable sections of pe whose guard operand the relocation table covers."""
    relocated = {entry.rva for block in getattr(pe, "DIRECTORY_ENTRY_BASERELOC", [])
                 for entry in block.entries}
    base = pe.OPTIONAL_HEADER.ImageBase
    found = {}
    for section in pe.sections:
        if not section.Characteristics & SECTION_EXECUTABLE:
            continue
        data = section.get_data()
        for match in CANARY_CHECK.finditer(data):
            if section.VirtualAddress + match.start(2) not in relocated:
                continue
            guard = struct.unpack("<I", match.group(2))[0]
            failure = (base + section.VirtualAddress + match.end()
                       + struct.unpack("<i", match.group(3))[0])
            found[(guard, failure)] = found.get((guard, failure), 0) + 1
    return found


def guard_stores(guard):
    """The encodings of mov [guard], reg: mov [moffs32], eax and mov [disp32], reg."""
    address = struct.pack("<I", guard)
    return [b"\xa3" + address] + [b"\x89" + bytes([m]) + address
                                   for m in (0x05, 0x0D, 0x15, 0x1D, 0x35, 0x3D)]


def import_problems(pe):
    """Returns what is wrong with the imports pe seeds its guard with."""
    functions = {(entry.dll.lower(), function.name)
                 for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
                 for function in entry.imports}
    problems = []
    if STACK_PROTECTOR_SEED not in functions:
        problems.append("the stack protector's guard is not seeded from RtlGenRandom (no "
                        "import of ADVAPI32's SystemFunction036)")
    loaded = sorted(name.decode("ascii") for _, name in functions if name in PROVIDER_FUNCTIONS)
    if loaded:
        problems.append("imports %s: a cryptographic provider is loaded at every start"
                        % ", ".join(loaded))
    return problems


def import_slots(pe, dll, name):
    """Returns the virtual addresses of the import slots of function name from dll."""
    return [function.address for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])
            for function in entry.imports
            if (entry.dll.lower(), function.name) == (dll, name)]


def calls_any(pe, va, size, slots):
    """Tells whether the size bytes of code at va call through one of the import slots."""
    code = code_at(pe, va, size)
    return any(calls_import(pe, code, va, slot) for slot in slots)


def seeded_at_entry(pe, guard):
    """Tells whether a routine the entry point calls fills guard from SystemFunction036."""
    slots = import_slots(pe, *STACK_PROTECTOR_SEED)
    entry = pe.OPTIONAL_HEADER.ImageBase + pe.OPTIONAL_HEADER.AddressOfEntryPoint
    for routine in call_targets(entry, code_at(pe, entry, ENTRY_WINDOW)):
        code = code_at(pe, routine, SEED_WINDOW)
        if calls_any(pe, routine, SEED_WINDOW, slots) and any(
                store in code for store in guard_stores(guard)):
            return True
    return False


def stack_protector_problems(pe):
    """Returns what is wrong with the stack protector of pe: the protected functions must
    compare one guard and call one failure routine, which ends the process, and the entry
    point must call a routine that fills that guard from SystemFunction036 before anything
    else runs."""
    problems = import_problems(pe)
    checks = canary_checks(pe)
    if not checks:
        return problems + ["no function checks a stack canary: built without "
                           "-fstack-protector-strong?"]
    (guard, failure), count = max(checks.items(), key=lambda item: item[1])
    if count < MIN_CANARY_CHECKS or len(checks) > 1:
        problems.append("%d functions check the stack canary against one guard and failure "
                        "routine (%d other checks): want at least %d, all alike"
                        % (count, sum(checks.values()) - count, MIN_CANARY_CHECKS))
    if not calls_any(pe, failure, FAILURE_WINDOW, import_slots(pe, *FAILURE_EXIT)):
        problems.append("the stack protector's failure routine does not end the process "
                        "(no call of TerminateProcess)")
    if not seeded_at_entry(pe, guard):
        problems.append("the entry point does not first seed the stack protector's guard "
                        "from SystemFunction036")
    return problems
