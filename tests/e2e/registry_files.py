"""A row's registry field as files: the export file the host build reads, and the values
wine_driver stores in the registry."""

import re
import struct

from scenario_table import TableError

KEY_PATH = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Amberlode\\QuorVale"
REG_FORMATS = ("utf16", "utf8", "regedit4")
REG_STRING_TYPES = (1, 2, 7)  # REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ


def reg_format(field):
    """The file format a row's registry field names; raises TableError for an unknown one."""
    fmt = field.get("format", "utf16")
    if fmt not in REG_FORMATS:
        raise TableError(f"unknown registry format {fmt!r}")
    return fmt


def reg_lines(field):
    """The lines of a row's registry field below the file header."""
    lines = field.get("lines")
    if lines is None:
        lines = [f"[{KEY_PATH}]"]
        for name, value in field["values"].items():
            escaped = value.replace("\\", "\\\\").replace('"', '\\"')
            lines.append(f'"{name}"="{escaped}"')
    return lines


def reg_file_bytes(field):
    """Builds a registry export file from a row's registry field, padded with line ends
    to pipe_size bytes when the field has one."""
    fmt = reg_format(field)
    header = "REGEDIT4" if fmt == "regedit4" else "Windows Registry Editor Version 5.00"
    text = "\r\n".join([header, ""] + reg_lines(field) + ["", ""])
    encoding = {"utf16": "utf-16-le", "utf8": "utf-8"}.get(fmt, "latin-1")
    data = (b"\xff\xfe" if fmt == "utf16" else b"") + text.encode(encoding, "surrogatepass" if fmt == "utf16" else "strict")
    size = field.get("pipe_size", len(data))
    if size < len(data):
        raise TableError(f"pipe_size {size} is less than the file's {len(data)} bytes")
    line_end = "\r\n".encode(encoding)
    return data + (line_end * ((size - len(data)) // len(line_end) + 1))[:size - len(data)]


def reg_data(text, regedit4):
    """Parses the data right of '=' in a registry line into (type, bytes as stored)."""
    if len(text) >= 2 and text[0] == '"' and text[-1] == '"':
        value = re.sub(r"\\(.)", r"\1", text[1:-1], flags=re.S)
        return 1, (value + "\0").encode("utf-16-le", "surrogatepass")
    if text.startswith("dword:") and re.fullmatch(r"[0-9A-Fa-f]{1,8}", text[6:]):
        return 4, struct.pack("<I", int(text[6:], 16))
    m = re.fullmatch(r"hex(?:\(([0-9A-Fa-f]{1,8})\))?:([0-9A-Fa-f, ]*)", text)
    if not m:
        raise TableError(f"registry data {text!r} is not understood")
    kind = int(m.group(1), 16) if m.group(1) is not None else 3
    data = bytes(int(b, 16) for b in m.group(2).split(",") if b.strip())
    if regedit4 and kind in REG_STRING_TYPES:  # REGEDIT4 holds these strings as ANSI
        data = data.decode("latin-1").encode("utf-16-le")
    return kind, data


def reg_values(field):
    """The values a row's registry field stores in KEY_PATH: [(name, type, bytes)], the
    bytes as RegQueryValueExW returns them."""
    values = []
    regedit4 = reg_format(field) == "regedit4"
    for line in reg_lines(field):
        if line == "" or line == f"[{KEY_PATH}]":
            continue
        m = re.fullmatch(r'"((?:[^"\\]|\\.)*)"=(.*)', line, re.S)
        if not m:
            raise TableError(f"registry line {line!r} is not a value of {KEY_PATH}")
        name = re.sub(r"\\(.)", r"\1", m.group(1), flags=re.S)
        values.append((name,) + reg_data(m.group(2), regedit4))
    return values


def reg_values_file_bytes(values):
    """Packs values for wine_driver's registry command."""
    out = bytearray()
    for name, kind, data in values:
        encoded = name.encode("utf-16-le")
        out += struct.pack("<I", len(encoded)) + encoded + struct.pack("<II", kind, len(data)) + data
    return bytes(out)
