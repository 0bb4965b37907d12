#!/usr/bin/env python3
"""Checks that CHANGELOG.md describes the version being built, as Keep a Changelog has it.

The file must start with "# Changelog"; its newest release entry (the first "## [X.Y.Z] -
YYYY-MM-DD" heading after an optional "## [Unreleased]") must be the given version, with
a real date, and list at least one change under the kinds Keep a Changelog names (Added,
Changed, Deprecated, Removed, Fixed, Security). No version may have two entries.

Usage: check_changelog.py CHANGELOG.md --version MAJOR.MINOR.PATCH
Prints every problem found and exits with 1 when there is one.
"""

import argparse
import datetime
import re
import sys

RELEASE = re.compile(r"^## \[(?P<version>[^\]]+)\](?: - (?P<date>.*))?$")
KIND = re.compile(r"^### (?P<kind>.*)$")
KINDS = ("Added", "Changed", "Deprecated", "Removed", "Fixed", "Security")
UNRELEASED = "Unreleased"


def entries(text):
    """Returns (version, date text or None, lines of the body) for each "## [...]" heading
    of text, in file order."""
    found = []
    for line in text.splitlines():
        match = RELEASE.match(line.rstrip())
        if match:
            found.append((match["version"], match["date"], []))
        elif line.startswith("## "):
            found.append((line[3:].strip(), None, []))
        elif found:
            found[-1][2].append(line.rstrip())
    return found


def date_problems(version, date):
    """Returns what is wrong with the release date text of version's entry."""
    if date is None:
        return ["the entry for %s has no date (\"## [%s] - YYYY-MM-DD\")" % (version, version)]
    try:
        if not re.fullmatch(r"\d{4}-\d{2}-\d{2}", date):
            raise ValueError(date)
        datetime.date.fromisoformat(date)
    except ValueError:
        return ["the entry for %s is dated %r, not YYYY-MM-DD" % (version, date)]
    return []


def body_problems(version, body):
    """Returns what is wrong with the change lists of version's entry."""
    problems = []
    kind, items = None, 0
    for line in body:
        match = KIND.match(line)
        if match:
            kind = match["kind"].strip()
            if kind not in KINDS:
                problems.append("the entry for %s has a section %r, not one of %s"
                                % (version, kind, ", ".join(KINDS)))
        elif kind and re.match(r"^[-*] \S", line):
            items += 1
    if items == 0:
        problems.append("the entry for %s lists no change under %s" % (version, ", ".join(KINDS)))
    return problems


def problems(text, version):
    """Returns every problem of the changelog text for version "X.Y.Z"; an empty list when
    there is none."""
    found = []
    if not text.startswith("# Changelog\n"):
        found.append("the file does not begin with the title \"# Changelog\"")
    releases = [e for e in entries(text) if e[0] != UNRELEASED]
    versions = [e[0] for e in releases]
    for twice in sorted({v for v in versions if versions.count(v) > 1}):
        found.append("%s has %d entries" % (twice, versions.count(twice)))
    if version not in versions:
        return found + ["there is no entry \"## [%s] - YYYY-MM-DD\" for the version built"
                        % version]
    if versions[0] != version:
        found.append("the newest entry is %s, not %s, the version built" % (versions[0], version))
    _, date, body = releases[versions.index(version)]
    return found + date_problems(version, date) + body_problems(version, body)


def main():
    """Checks the changelog named on the command line; returns the exit status."""
    parser = argparse.ArgumentParser(description="Checks CHANGELOG.md for the version built.")
    parser.add_argument("changelog")
    parser.add_argument("--version", required=True)
    args = parser.parse_args()
    with open(args.changelog, encoding="utf-8") as file:
        text = file.read()
    found = problems(text, args.version)
    for problem in found:
        print("%s: %s" % (args.changelog, problem))
    if not found:
        print("%s: an entry for %s, the newest, dated and with its changes"
              % (args.changelog, args.version))
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
