#!/usr/bin/env bash
# Checks the sources' layout and runs clang-tidy (tools/lint.sh); builds every preset, with
# any compiler warning an error, and runs every test: the host build, the same under
# AddressSanitizer and UndefinedBehaviorSanitizer, the fuzzers for a few seconds each, and
# the Windows executable under Wine; then builds the release package twice and compares
# the bytes, and signs it with throwaway keys and proves the signed release from another
# clone.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/setup.sh

echo "=== lint"
tools/lint.sh

for preset in host asan fuzz win32; do
  echo "=== $preset"
  cmake --preset "$preset" -DQV_WERROR=ON >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done

echo "=== reproducible"
tools/check_reproducible.sh

echo "=== signing"
tools/check_signing.sh
