#!/usr/bin/env bash
# Checks the layout of every C and C++ source against .clang-format, then runs clang-tidy
# with .clang-tidy over the program's code: the core and the POSIX backend as the host
# preset compiles them, the Windows backend as the win32 preset does (mingw-w64 headers).
# Fails on any difference or finding. Configures either preset that has no
# compile_commands.json yet.
set -euo pipefail
cd "$(dirname "$0")/.."
format=clang-format-14
tidy=clang-tidy-14

echo "lint: clang-format"
git ls-files -z '*.c' '*.cpp' '*.h' | xargs -0 "$format" --dry-run --Werror

for preset in host win32; do
  [ -f "build/$preset/compile_commands.json" ] || cmake --preset "$preset" >/dev/null
done

# run_tidy PRESET FILE...: clang-tidy on FILEs, two at a time, with PRESET's compile flags
# and the arguments in extra.
run_tidy() {
  local preset=$1
  shift
  printf '%s\0' "$@" | xargs -0 -n 2 -P 2 "$tidy" --quiet -p "build/$preset" "${extra[@]}" 2> >(
    grep -v ' warnings\? generated\.$' >&2 || true)
}

echo "lint: clang-tidy"
extra=()
run_tidy host launcher/*.cpp version_check/*.cpp registry/*.cpp platform/utf8.cpp \
  platform/posix/*.cpp
# clang, told the target by the compiler's name, finds mingw-w64's C headers but not g++'s
# C++ library: its directories come from g++ itself.
for dir in $(i686-w64-mingw32-g++ -xc++ -E -v /dev/null 2>&1 | grep '^ /.*/c++'); do
  extra+=("--extra-arg=-isystem$dir")
done
run_tidy win32 platform/win/*.cpp
echo "lint: clean"
