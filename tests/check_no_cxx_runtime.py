#!/usr/bin/python3
"""Checks that an ELF program loads no C++ runtime: its dynamic section names libc but
none of libstdc++, libc++ or libgcc_s, so it starts as fast as a C program.

    check_no_cxx_runtime.py build/host/qvupdate
"""

import re
import subprocess
import sys

CXX_RUNTIMES = re.compile(r"libstdc\+\+|libc\+\+|libgcc_s")


def needed(path):
    """The shared libraries the program names (readelf -d)."""
    out = subprocess.run(["readelf", "-d", path], check=True, capture_output=True, text=True)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out.stdout)


def main(argv):
    """Prints what the program loads; 0 when that is no C++ runtime."""
    libraries = needed(argv[1])
    print(f"{argv[1]} needs: {', '.join(libraries) or 'nothing'}")
    if not any(name.startswith("libc.so") for name in libraries):
        print("expected libc among them: is this a dynamically linked program?")
        return 1
    runtimes = [name for name in libraries if CXX_RUNTIMES.search(name)]
    if runtimes:
        print(f"loads a C++ runtime: {', '.join(runtimes)}")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
