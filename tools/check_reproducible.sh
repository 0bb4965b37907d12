#!/usr/bin/env bash
# Builds the win32 package twice, one after the other, from two copies of the source in
# different directories, under a different umask, time zone and locale, and fails unless
# qvupdate.exe, the ZIP and SHA256SUMS come out byte for byte the same and name neither
# build's directories. Both trees live in build/reproducible/, removed when they agree and
# kept for a look when they do not.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
work=$here/build/reproducible
rm -rf "$work"
mkdir -p "$work/first"

# holds_path FILE PATH: whether FILE holds PATH as bytes or as UTF-16 (resource strings).
holds_path() {
  /usr/bin/python3 -c 'import sys
data, path = open(sys.argv[1], "rb").read(), sys.argv[2]
sys.exit(0 if path.encode() in data or path.encode("utf-16-le") in data else 1)' "$1" "$2"
}

# build_package SOURCE BUILD: configures the win32 preset of SOURCE into BUILD, without
# the tests, and builds the package target there.
build_package() {
  (cd "$1" && cmake --preset win32 -B "$2" -DBUILD_TESTING=OFF >/dev/null)
  cmake --build "$2" --target package -j2 >/dev/null
}

first_source=$here
first=$work/first/build
second_source=$work/second-tree-elsewhere/source
second=$work/second-tree-elsewhere/build-of-the-copy
# A clone at the same commit with the same changes, or a copy outside git.
tools/copy_source.sh "$second_source"

echo "reproducible: building the package in $first"
(umask 022 && TZ=UTC LC_ALL=C build_package "$first_source" "$first")
sleep 2  # a ZIP keeps times in steps of two seconds
echo "reproducible: building the package in $second"
(umask 077 && TZ=Pacific/Kiritimati LC_ALL=C.UTF-8 build_package "$second_source" "$second")

failed=0
zip=$(cd "$first" && ls qvupdate-*-win32.zip)
for file in qvupdate.exe "$zip" SHA256SUMS; do
  if ! cmp -s "$first/$file" "$second/$file"; then
    echo "reproducible: FAIL $file differs between the two builds:"
    cmp -l "$first/$file" "$second/$file" | head -5 || true
    failed=1
  fi
  for directory in "$first_source" "$first" "$second_source" "$second"; do
    if holds_path "$first/$file" "$directory" || holds_path "$second/$file" "$directory"; then
      echo "reproducible: FAIL $file holds the path $directory"
      failed=1
    fi
  done
done
if [ $failed -ne 0 ]; then
  echo "reproducible: the two trees are kept in $work"
  exit 1
fi
echo "reproducible: qvupdate.exe, $zip and SHA256SUMS are identical in both builds"
sed 's/^/reproducible:   /' "$first/SHA256SUMS"
rm -rf "$work"
