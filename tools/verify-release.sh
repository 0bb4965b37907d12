#!/usr/bin/env bash
# Proves that a signed release is this source: checks the release's SHA256SUMS, rebuilds
# the unsigned package from this checkout (with the SOURCE_DATE_EPOCH the release's
# SOURCE.txt names), attaches the release's detached signature to the rebuilt qvupdate.exe
# and compares the result, byte for byte, with the release's qvupdate.exe, with the exe in
# its ZIP, and, put in the rebuilt ZIP, with its ZIP. With --ca, osslsigncode also checks
# the signature's certificate chain, and its time stamp when it has one, against the root
# certificates in CA.pem.
#
#   tools/verify-release.sh DIR [--ca CA.pem] [--build-dir BUILD]
#
# DIR holds what tools/sign.sh wrote: qvupdate.exe, qvupdate.exe.sig, the ZIP and
# SHA256SUMS. BUILD (a throwaway directory by default) keeps the rebuild. Prints one line
# saying what agrees and what does not; exits with 0 only when everything agrees.
set -euo pipefail

fail() {
  echo "verify-release: $*" >&2
  exit 1
}

usage() {
  echo "usage:" >&2
  sed -n 's/^#   /  /p' "$0" >&2
  exit 2
}

release="" ca="" build=""
while [ $# -gt 0 ]; do
  case $1 in
    --ca) [ $# -ge 2 ] || usage; ca=$2; shift ;;
    --build-dir) [ $# -ge 2 ] || usage; build=$2; shift ;;
    -*) usage ;;
    *) [ -z "$release" ] || usage; release=$1 ;;
  esac
  shift
done
[ -n "$release" ] || usage
release=$(realpath -m -- "$release")
[ -z "$ca" ] || ca=$(realpath -m -- "$ca")
[ -z "$build" ] || build=$(realpath -m -- "$build")
cd "$(dirname "$0")/.."

for tool in cmake sha256sum cmp /usr/bin/python3 ${ca:+osslsigncode}; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/setup.sh installs it)"
done
[ -z "$ca" ] || [ -r "$ca" ] || fail "cannot read the root certificates $ca"
zips=("$release"/qvupdate-*-win32.zip)
[ ${#zips[@]} -eq 1 ] && [ -f "${zips[0]}" ] || fail "$release holds no single release ZIP"
zip=$(basename "${zips[0]}")
for file in qvupdate.exe qvupdate.exe.sig SHA256SUMS; do
  [ -f "$release/$file" ] || fail "$release holds no $file"
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
build=${build:-$work/build}
# files COMMAND ARG...: tools/release_files.py, which attaches, repacks and extracts.
files() {
  /usr/bin/python3 tools/release_files.py "$@"
}

# Every file of the release is listed, and has the listed checksum.
listed=$(sed 's/^[0-9a-f]\{64\}  //' "$release/SHA256SUMS" | sort | tr '\n' ' ')
expected=$(printf '%s\n' qvupdate.exe qvupdate.exe.sig "$zip" | sort | tr '\n' ' ')
sums=ok
if [ "$listed" != "$expected" ] ||
  ! (cd "$release" && sha256sum --quiet --strict -c SHA256SUMS >/dev/null 2>&1); then
  sums=FAILED
fi

epoch=$(files epoch "$release/$zip") || fail "cannot read SOURCE.txt in $zip"
[ -f "$build/CMakeCache.txt" ] ||
  cmake --preset win32 -B "$build" >"$work/log" 2>&1 ||
  { tail -20 "$work/log" >&2; fail "configuring the rebuild in $build failed"; }
(if [ -n "$epoch" ]; then export SOURCE_DATE_EPOCH=$epoch; else unset SOURCE_DATE_EPOCH; fi
 cmake --build "$build" --target package -j2 >"$work/log" 2>&1) ||
  { tail -20 "$work/log" >&2; fail "the rebuild in $build failed"; }

# same A B: "ok" when the files A and B exist and hold the same bytes, else "DIFFERS".
same() {
  cmp -s "$1" "$2" && echo ok || echo DIFFERS
}

exe=DIFFERS in_zip=DIFFERS whole_zip=DIFFERS
if files attach "$build/qvupdate.exe" "$release/qvupdate.exe.sig" "$work/signed.exe" \
  2>"$work/log"; then
  exe=$(same "$work/signed.exe" "$release/qvupdate.exe")
  files extract "$release/$zip" qvupdate.exe "$work/zipped.exe" 2>>"$work/log" &&
    in_zip=$(same "$work/signed.exe" "$work/zipped.exe")
  if [ -f "$build/$zip" ]; then
    files repack "$build/$zip" "$work/signed.exe" "$work/$zip" 2>>"$work/log" &&
      whole_zip=$(same "$work/$zip" "$release/$zip")
  fi
fi

verdict="SHA256SUMS $sums, qvupdate.exe $exe, qvupdate.exe in the ZIP $in_zip, ZIP $whole_zip"
if [ -n "$ca" ]; then
  chain=FAILED
  osslsigncode verify -CAfile "$ca" -TSA-CAfile "$ca" -in "$release/qvupdate.exe" \
    >"$work/verify" 2>&1 && chain=ok
  verdict+=", signature chain to $(basename "$ca") $chain"
fi
commit=$(sed -n 's/^Commit: //p' "$build/package/SOURCE.txt" | tr -d '\r')
if [[ $verdict == *DIFFERS* || $verdict == *FAILED* ]]; then
  echo "verify-release: $verdict: $release does NOT match the source at commit $commit"
  exit 1
fi
echo "verify-release: $verdict: $release is the source at commit $commit"
