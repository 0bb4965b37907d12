#!/usr/bin/env bash
# Installs what building and testing qvupdate needs on Debian: compilers, the mingw-w64
# cross compiler, 32-bit and 64-bit Wine (the tests run in a prefix of each), GoogleTest,
# clang's fuzzing runtime, clang-format and clang-tidy, valgrind, pefile (for the check of
# qvupdate.exe), pyte (a terminal emulator, for the console test), and for signing the
# release: osslsigncode, OpenSSL's PKCS#11 engine and SoftHSM2 (the token of the signing
# check).
set -euo pipefail

packages=(cmake make g++ python3 python3-pefile python3-pyte googletest libgtest-dev clang
          libclang-rt-14-dev clang-format-14 clang-tidy-14 valgrind g++-mingw-w64-i686
          binutils-mingw-w64-i686 wine wine32:i386 wine64 openssl osslsigncode
          libengine-pkcs11-openssl softhsm2)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo dpkg --add-architecture i386
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
