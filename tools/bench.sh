#!/usr/bin/env bash
# Benchmarks qvupdate and prints a Markdown report:
#   - the host build fed 10^3, 10^4, 10^5 and 2x10^5 failed attempts on a pipe: wall time,
#     time per attempt, peak memory, and two checks (linear cost, flat memory);
#   - the host build's start-up time to the first prompt against a one-line C program, and
#     its instructions from start to exit (callgrind) against a C program printing the prompt;
#   - the Win32 executable's size, stripped size and imported DLLs;
#   - with Wine present, the Win32 executable's start-up under Wine against a minimal C
#     program printing the same prompt (tools/bench_wine.py);
#   - the machine and the command line.
#
# usage: tools/bench.sh [--strict] [--runs N] [--warmup N] [--sizes N,N,...]
#                       [--startup-runs N] [--startup-warmup N] [--wine-runs N]
# --wine-runs (pairs timed under Wine, 21 by default) goes to tools/bench_wine.py, --strict
# to both, every other option to tools/bench.py. Exit status 0 even when a check fails,
# unless --strict.
# Installs hyperfine, GNU time and valgrind when missing; builds the host (and, with mingw-w64 present,
# the win32) preset's qvupdate target.
set -euo pipefail

ROOT="$(cd "$(dirname "$0")/.." && pwd)"
COMMAND="tools/bench.sh${*:+ $*}"
FALLBACK_BUILD="${TMPDIR:-/tmp}/qvupdate-bench-build"
MINGW_PREFIX=i686-w64-mingw32

# Prints a message to standard error.
note() { echo "bench.sh: $*" >&2; }

# Installs the Debian packages named (hyperfine, time, valgrind) whose command is missing.
install_tools() {
  local missing=()
  command -v hyperfine >/dev/null || missing+=(hyperfine)
  [ -x /usr/bin/time ] || missing+=(time)
  command -v valgrind >/dev/null || missing+=(valgrind)
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  note "installing ${missing[*]}"
  $sudo apt-get update -q >&2
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends \
    "${missing[@]}" >&2
}

# Brings the qvupdate target of a preset up to date (configuring it first if needed).
# Returns non-zero when configuring or building fails.
build_preset() {
  local preset="$1"
  if [ ! -f "$ROOT/build/$preset/CMakeCache.txt" ]; then
    (cd "$ROOT" && cmake --preset "$preset") >&2 || return 1
  fi
  (cd "$ROOT" && cmake --build --preset "$preset" --target qvupdate) >&2
}

# Prints the path of an up-to-date host qvupdate (RelWithDebInfo). Falls back to a private
# build without tests when the preset does not build (others may be editing its tests),
# and to the existing executable, with a warning, when neither builds.
host_exe() {
  if build_preset host; then
    echo "$ROOT/build/host/qvupdate"
  elif cmake -S "$ROOT" -B "$FALLBACK_BUILD" -DBUILD_TESTING=OFF \
         -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2 &&
       cmake --build "$FALLBACK_BUILD" --target qvupdate -j 2 >&2; then
    note "host preset did not build; using $FALLBACK_BUILD"
    echo "$FALLBACK_BUILD/qvupdate"
  elif [ -x "$ROOT/build/host/qvupdate" ]; then
    note "WARNING: nothing builds; measuring the existing build/host/qvupdate"
    echo "$ROOT/build/host/qvupdate"
  else
    note "no host build"
    return 1
  fi
}

# Prints the path of the Win32 executable, building it when mingw-w64 is present; prints
# nothing when there is none.
win32_exe() {
  local exe="$ROOT/build/win32/qvupdate.exe"
  if command -v "$MINGW_PREFIX-g++" >/dev/null; then
    build_preset win32 || note "WARNING: win32 preset did not build"
  fi
  if [ -f "$exe" ]; then echo "$exe"; fi
}

# Prints the build type recorded in the CMake cache of the executable's build tree.
build_type() {
  sed -n 's/^CMAKE_BUILD_TYPE:STRING=//p' "$(dirname "$1")/CMakeCache.txt" 2>/dev/null
}

# Prints the machine: cores, CPU model, memory, kernel, load.
print_machine() {
  echo "## Machine"
  echo
  echo "- cores (nproc): $(nproc)"
  echo "- CPU: $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)"
  echo "- memory: $(awk '/^MemTotal:/ { printf "%.1f GiB", $2 / 1048576 }' /proc/meminfo)"
  echo "- kernel: $(uname -sr)"
  echo "- load average at start: $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "- tools: $(hyperfine --version), $(cc --version | head -n 1)"
}

# Prints the revision measured: the commit and whether the tree has local changes.
print_revision() {
  local commit dirty=""
  commit="$(git -C "$ROOT" rev-parse --short HEAD 2>/dev/null || echo unknown)"
  [ -z "$(git -C "$ROOT" status --porcelain 2>/dev/null)" ] || dirty=" plus uncommitted changes"
  echo "- revision: $commit$dirty"
}

# Prints the Win32 executable's size, stripped size and imported DLLs.
print_win32() {
  local exe="$1" stripped
  echo "## Win32 executable"
  echo
  if [ -z "$exe" ]; then
    echo "- not built (no mingw-w64 toolchain, no build/win32/qvupdate.exe)"
    return 0
  fi
  stripped="$(mktemp)"
  "$MINGW_PREFIX-strip" -o "$stripped" "$exe"
  echo "- file: ${exe#"$ROOT"/} ($(build_type "$exe"))"
  echo "- size: $(stat -c %s "$exe") bytes; stripped: $(stat -c %s "$stripped") bytes"
  echo "- imported DLLs: $("$MINGW_PREFIX-objdump" -p "$exe" |
    awk '/DLL Name:/ { printf "%s%s", sep, $3; sep = ", " }')"
  rm -f "$stripped"
}

# Prints the Win32 executable's start-up under Wine, when both are here. Arguments go to
# tools/bench_wine.py. Returns its exit status.
print_wine_startup() {
  local exe="$1"
  shift
  echo "## Start-up under Wine"
  echo
  if [ -z "$exe" ] || ! command -v wine >/dev/null; then
    echo "- not measured (no Wine or no build/win32/qvupdate.exe)"
    return 0
  fi
  echo "- $(wine --version)"
  echo
  python3 "$ROOT/tools/bench_wine.py" --exe "$exe" "$@"
}

main() {
  local host win32 status=0 wine_args=() bench_args=()
  while [ $# -gt 0 ]; do
    case "$1" in
      --wine-runs) wine_args+=(--runs "$2"); shift 2 ;;
      --strict) wine_args+=(--strict); bench_args+=(--strict); shift ;;
      *) bench_args+=("$1"); shift ;;
    esac
  done
  install_tools
  host="$(host_exe)"
  win32="$(win32_exe)"

  echo "# qvupdate benchmark"
  echo
  echo "- command: \`$COMMAND\` (in $ROOT)"
  echo "- date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  print_revision
  echo "- host build: ${host#"$ROOT"/} ($(build_type "$host"))"
  echo
  print_machine
  echo
  python3 "$ROOT/tools/bench.py" --exe "$host" ${bench_args[@]+"${bench_args[@]}"} || status=$?
  echo
  print_win32 "$win32"
  echo
  print_wine_startup "$win32" ${wine_args[@]+"${wine_args[@]}"} || status=$?
  return "$status"
}

main "$@"
