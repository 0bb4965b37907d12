#!/usr/bin/env python3
"""Makes sure check_changelog.py notices each way CHANGELOG.md can miss the version built.

Takes the real CHANGELOG.md, damages copies of its text one way at a time, and fails
unless check_changelog.py accepts the original and reports the damage in every copy.

Usage: check_changelog_faults.py CHANGELOG.md --version MAJOR.MINOR.PATCH
"""

import argparse
import re
import sys

import check_changelog

NEWER_ENTRY = "## [99.0.0] - 2099-01-01\n\n### Fixed\n\n- Something.\n\n"


def replaced(text, pattern, new):
    """Returns text with the one match of the regular expression pattern replaced by new;
    raises ValueError unless pattern matches exactly once."""
    copy, count = re.subn(pattern, new, text, flags=re.MULTILINE)
    if count != 1:
        raise ValueError("%r matches %d times, not once" % (pattern, count))
    return copy


def damaged_copies(text, version):
    """Returns (what was damaged, damaged text, version to check, text the report must
    contain) for each fault."""
    heading = r"^## \[%s\]" % re.escape(version)
    entry = re.search(r"%s.*?(?=^## |\Z)" % heading, text, re.MULTILINE | re.DOTALL)[0]
    later = "%s.%d" % (version.rsplit(".", 1)[0], int(version.rsplit(".", 1)[1]) + 1)
    return [
        ("version bumped, no entry", text, later, "no entry \"## [%s]" % later),
        ("entry under another version", replaced(text, heading, "## [0.9.0]"), version,
         "no entry"),
        ("entry without brackets", replaced(text, heading, "## " + version), version,
         "no entry"),
        ("no date", replaced(text, heading + r" - .*$", "## [%s]" % version), version,
         "has no date"),
        ("impossible date", replaced(text, heading + r" - .*$", "## [%s] - 2026-13-40" % version),
         version, "not YYYY-MM-DD"),
        ("date in another form", replaced(text, heading + r" - .*$",
                                          "## [%s] - 12/12/2026" % version),
         version, "not YYYY-MM-DD"),
        ("entry twice", text + "\n" + entry, version, "%s has 2 entries" % version),
        ("a newer entry above", replaced(text, heading, NEWER_ENTRY + "## [%s]" % version),
         version, "the newest entry is 99.0.0"),
        ("no changes listed", text.replace(entry, re.sub(r"(?m)^[-*] .*\n(  .*\n)*", "", entry)),
         version, "lists no change"),
        ("a kind Keep a Changelog lacks",
         text.replace(entry, re.sub(r"(?m)^### .*$", "### New", entry, count=1)), version,
         "a section 'New'"),
        ("no title", replaced(text, r"^# Changelog$", "# History"), version, "# Changelog"),
    ]


def main():
    """Runs every damaged copy through check_changelog; returns the exit status."""
    parser = argparse.ArgumentParser(description="Checks that check_changelog.py finds faults.")
    parser.add_argument("changelog")
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    with open(args.changelog, encoding="utf-8") as file:
        text = file.read()
    failures = ["the real changelog: %s" % p for p in check_changelog.problems(text, args.version)]
    copies = damaged_copies(text, args.version) if not failures else []
    for what, copy, version, expected in copies:
        found = check_changelog.problems(copy, version)
        if not any(expected in problem for problem in found):
            failures.append("%s: expected a report containing %r, got %r" % (what, expected, found))
    for failure in failures:
        print("FAIL " + failure)
    if not failures:
        print("check_changelog.py reported each of %d damaged copies" % len(copies))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
