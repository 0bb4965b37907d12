"""The scenario table, scenarios.json: loading and checking its rows, resolving a row for a
platform (defaults, 'like', per-platform fields), its stdout pieces and its macros."""

import json
import re

ROW_KEYS = {"name", "like", "platforms", "why", "registry", "registry64", "files", "cdrom",
            "env", "open_files", "ignored_signals", "refused_variable", "locale", "stdin_from",
            "skip_valgrind", "stdin", "stdin_messages", "cmd_line", "stdout", "interp", "exit"}
SETUP_KEYS = ("registry", "registry64", "files", "cdrom", "env")
# The platforms a row may name, and its per-platform fields: "wine" is Wine in either
# prefix, "wine64" the 64-bit prefix alone.
PLATFORM_NAMES = ("host", "wine", "wine64")
# Fields only Windows understands, and the platforms a row that holds them must keep to.
WINDOWS_ONLY = {"registry64": {"wine64"}, "stdin_messages": {"wine", "wine64"},
                "cmd_line": {"wine", "wine64"}, "locale": {"wine", "wine64"}}
EXPECT_KEYS = ("stdin", "stdout", "interp", "exit")
INTERP_KEYS = {"argv", "env", "stdin", "ran", "signals"}
INPUT_ENCODINGS = ("utf-8", "cp1252")


class TableError(Exception):
    """The scenario table is malformed."""


def merge_named(base, over):
    """Returns a copy of base updated with over. None values stay: a file that is not
    to be made, a variable that is to be unset."""
    merged = dict(base or {})
    merged.update(over)
    return merged


def merge_row(base, row):
    """Returns base with row's fields laid over it, following the table's merge rules."""
    merged = dict(base)
    for key, value in row.items():
        if key in ("files", "env"):
            merged[key] = merge_named(merged.get(key), value)
        elif key == "interp" and value is not None:
            merged[key] = merge_named(merged.get(key), value)
        else:
            merged[key] = value
    return merged


class Table:
    """The scenarios of scenarios.json, validated, resolved per platform."""

    def __init__(self, path):
        with open(path, encoding="utf-8") as f:
            data = json.load(f)
        self.texts = data["texts"]
        self.defaults = data["defaults"]
        self.rows = []
        self.by_name = {}
        for group in data["groups"]:
            for row in group["scenarios"]:
                self._add(group["group"], row)

    def _add(self, group, row):
        """Checks one row against the table's rules and files it under its name."""
        name = row.get("name")
        if not name or name in self.by_name:
            raise TableError(f"missing or repeated scenario name: {name!r}")
        unknown = set(row) - ROW_KEYS - set(PLATFORM_NAMES)
        if unknown:
            raise TableError(f"{name}: unknown fields {sorted(unknown)}")
        overrides = set(PLATFORM_NAMES) & set(row)
        if (overrides or "platforms" in row) and not row.get("why"):
            raise TableError(f"{name}: a per-platform row needs a 'why'")
        if not set(row.get("platforms", [])) <= set(PLATFORM_NAMES):
            raise TableError(f"{name}: platforms must be among {PLATFORM_NAMES}")
        like = row.get("like")
        if like is not None:
            if like not in self.by_name:
                raise TableError(f"{name}: 'like' names no earlier row: {like!r}")
            base = self.by_name[like]
            if set(PLATFORM_NAMES) & set(base):
                raise TableError(f"{name}: cannot be like a row with per-platform fields")
        for key, allowed in WINDOWS_ONLY.items():
            if self._inherited(row, key) is not None and \
                    not set(row.get("platforms", PLATFORM_NAMES)) <= allowed:
                raise TableError(f"{name}: a row with {key} runs only on {sorted(allowed)}")
        if "stdin" in row and "stdin_messages" in row:
            raise TableError(f"{name}: stdin_messages stand for stdin; give one of them")
        if "interp" in row and row["interp"] is not None:
            bad = set(row["interp"]) - INTERP_KEYS
            if bad:
                raise TableError(f"{name}: unknown interp fields {sorted(bad)}")
        self.rows.append((group, row))
        self.by_name[name] = row

    def _inherited(self, row, key):
        """The row's field key, or the one of the row it is 'like', and so on; else None."""
        while row is not None:
            if key in row:
                return row[key]
            row = self.by_name.get(row.get("like"))
        return None

    def runs_on(self, row, platform_names):
        """True when the row applies to a platform that answers to platform_names."""
        return any(n in row.get("platforms", platform_names) for n in platform_names)

    def resolve(self, row, platform_names):
        """Returns the row's fields after defaults, 'like' and the per-platform fields of
        each of platform_names in turn."""
        if "like" in row:
            base = self.resolve(self.by_name[row["like"]], platform_names)
        else:
            base = {key: self.defaults.get(key) for key in SETUP_KEYS}
        own = {k: v for k, v in row.items()
               if k not in ("name", "like", "platforms", "why") + PLATFORM_NAMES}
        merged = merge_row(base, own)
        for platform_name in platform_names:
            merged = merge_row(merged, row.get(platform_name, {}))
        if "stdin" in own:
            merged["stdin_messages"] = None
        if merged.get("stdin_messages") is not None:
            merged["stdin"] = "".join(merged["stdin_messages"])
        missing = [k for k in EXPECT_KEYS if k not in merged]
        if missing:
            raise TableError(f"{row['name']}: missing {missing}")
        return merged

    def stdout_bytes(self, pieces):
        """The bytes the (macro-expanded) stdout pieces of a row stand for: their text in
        UTF-8, as the program prints it to a file or pipe; a lone surrogate U+DC80..U+DCFF
        stands for the byte 0x80..0xFF that is no UTF-8 (Python's surrogateescape)."""
        return self._stdout_text(pieces).encode("utf-8", "surrogateescape")

    def _stdout_text(self, pieces):
        """Joins stdout pieces into one text."""
        out = []
        for piece in pieces:
            if isinstance(piece, dict):
                out.append(self._stdout_text(piece["pieces"]) * piece["repeat"])
            elif isinstance(piece, list):
                out.append(self._text(piece[0]).replace("{0}", piece[1]))
            elif piece.startswith("@"):
                out.append(self._text(piece))
            else:
                out.append(piece)
        return "".join(out)

    def _text(self, ref):
        """Looks up '@name' in the table's texts."""
        if not ref.startswith("@") or ref[1:] not in self.texts:
            raise TableError(f"unknown text {ref!r}")
        return self.texts[ref[1:]]


def input_bytes(value):
    """The bytes a row's stdin stands for: a string is bytes (one character a byte), a
    one-member object {ENCODING: text} is text in that encoding ("utf-8", "cp1252")."""
    if isinstance(value, str):
        return value.encode("latin-1")
    if isinstance(value, dict) and len(value) == 1:
        (encoding, text), = value.items()
        if encoding in INPUT_ENCODINGS:
            return text.encode(encoding)
    raise TableError(f"stdin {value!r} is neither bytes nor {{encoding: text}}")


def make_expander(interp_text):
    """Returns a function that expands {interp} and {rep:TEXT:N} in a table string."""
    def expand(text):
        text = text.replace("{interp}", interp_text)
        return re.sub(r"\{rep:([^{}]*?):(\d+)\}", lambda m: m.group(1) * int(m.group(2)),
                      text, flags=re.S)
    return expand


def expand_all(value, expand):
    """Expands macros in every string (keys included) of a nested table value."""
    if isinstance(value, str):
        return expand(value)
    if isinstance(value, list):
        return [expand_all(v, expand) for v in value]
    if isinstance(value, dict):
        return {expand(k): expand_all(v, expand) for k, v in value.items()}
    return value
