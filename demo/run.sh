#!/bin/bash
# Runs qvupdate.exe under Wine against the demo installation in this folder:
#   D: is demo/install (the installation, "quorvale.ver" 10.37),
#   E: is demo/cd (a CD-ROM drive holding "quorvale.ver" 10.37),
#   the registry holds demo/registry.reg, and update.bat is demo/update.bat.
# Press Enter twice and update.bat prints the two directories and exits with 42.
# Builds the win32 preset first when needed. Uses a throwaway 32-bit Wine prefix that
# is removed afterwards. Exits with the exit code of qvupdate.exe (Unix keeps its low
# eight bits, so -1 shows as 255).
set -euo pipefail

demo=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$demo")
exe=$root/build/win32/qvupdate.exe

# Installs the tools, configures the win32 build when it has never been configured and brings the
# executable up to date.
build() {
  "$root/tools/setup.sh"
  if [ ! -f "$root/build/win32/CMakeCache.txt" ]; then
    (cd "$root" && cmake --preset win32)
  fi
  (cd "$root" && cmake --build --preset win32 --target qvupdate)
}

# Shuts down this prefix's wineserver and deletes the prefix (only its own files: the
# drive links are removed, not what they point to).
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$WINEPREFIX"
}

# Creates the prefix with D: and E: mapped, E: a CD-ROM drive, and the demo registry.
prepare_prefix() {
  echo "Creating a Wine prefix in $WINEPREFIX ..."
  wineboot -i >/dev/null 2>&1
  ln -sfn "$demo/install" "$WINEPREFIX/dosdevices/d:"
  ln -sfn "$demo/cd" "$WINEPREFIX/dosdevices/e:"
  wine reg add 'HKEY_LOCAL_MACHINE\Software\Wine\Drives' /v e: /d cdrom /f >/dev/null
  wine regedit /S "$(winepath -w "$demo/registry.reg")"
  # Wine's mount manager reads the drive types only when it starts: let this session
  # end so that the next one sees E: as a CD-ROM drive.
  wineserver -w
}

build
export WINEARCH=win32 WINEDEBUG=-all
# Keeps wineboot from offering to download Mono and Gecko, which the demo does not need.
export WINEDLLOVERRIDES="mscoree,mshtml="
WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/qvupdate-demo.XXXXXX")
export WINEPREFIX
trap cleanup EXIT
trap 'exit 130' INT TERM
prepare_prefix

echo
echo "Starting qvupdate.exe in $demo (it runs update.bat from there)."
echo "Press Enter at both questions: the first keeps the installation D:\\,"
echo "the second confirms the CD in E:."
echo
status=0
(cd "$demo" && wine "$exe") || status=$?
echo
echo "qvupdate.exe exited with code $status."
exit "$status"
