#!/usr/bin/env bash
# Signs the release: builds the win32 package when needed, signs qvupdate.exe with
# Authenticode (SHA-256) and writes into DIR the signed qvupdate.exe, its detached
# signature qvupdate.exe.sig, the release ZIP holding the signed exe and SHA256SUMS of the
# three. The unsigned package in the build tree stays as it was.
#
#   tools/sign.sh --cert CHAIN.pem --key KEY [--pkcs11-module MODULE.so] [--pin-file FILE]
#                 [--timestamp URL]... [--build-dir BUILD] --out DIR
#
# CHAIN.pem: the code-signing certificate and the CA certificates above it. KEY: a PKCS#11
# URI (pkcs11:token=...;object=...) of the key in a token or HSM, reached through
# MODULE.so, or a PEM key file. The PIN (or the PEM file's pass phrase) is read from FILE
# only. The signing time is SOURCE_DATE_EPOCH, else 1980-01-01 as the ZIP's entries: the
# same build signed with the same RSA key gives the same bytes. Each --timestamp URL is
# tried in turn for an RFC 3161 time stamp (which makes every signing differ). BUILD is
# build/win32 by default. On any failure DIR is left as it was.
set -euo pipefail

fail() {
  echo "sign: $*" >&2
  exit 1
}

usage() {
  echo "usage:" >&2
  sed -n 's/^#   /  /p' "$0" >&2
  exit 2
}

cert="" key="" module="" pin_file="" out="" timestamps=()
build=$(dirname "$0")/../build/win32
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || usage
  case $1 in
    --cert) cert=$2 ;;
    --key) key=$2 ;;
    --pkcs11-module) module=$2 ;;
    --pin-file) pin_file=$2 ;;
    --timestamp) timestamps+=("$2") ;;
    --build-dir) build=$2 ;;
    --out) out=$2 ;;
    *) usage ;;
  esac
  shift 2
done
[ -n "$cert" ] && [ -n "$key" ] && [ -n "$out" ] || usage
# Paths as given, from the caller's directory; the rest runs in the source tree.
absolute() { [ -z "$1" ] || realpath -m -- "$1"; }
cert=$(absolute "$cert") module=$(absolute "$module") pin_file=$(absolute "$pin_file")
out=$(absolute "$out") build=$(absolute "$build")
[[ $key == pkcs11:* ]] || key=$(absolute "$key")
cd "$(dirname "$0")/.."

for tool in osslsigncode openssl cmake sha256sum /usr/bin/python3; do
  command -v "$tool" >/dev/null || fail "$tool is missing (tools/setup.sh installs it)"
done
[ -r "$cert" ] || fail "cannot read the certificate chain $cert"
[ -z "$pin_file" ] || [ -r "$pin_file" ] || fail "cannot read the PIN file $pin_file"
if [[ $key == pkcs11:* ]]; then
  [ -n "$module" ] || fail "a PKCS#11 key needs --pkcs11-module, the token's PKCS#11 module"
  [ -r "$module" ] || fail "cannot read the PKCS#11 module $module"
  engines=$(openssl version -e | sed -n 's/^ENGINESDIR: "\(.*\)"$/\1/p')
  [ -f "$engines/pkcs11.so" ] ||
    fail "OpenSSL's PKCS#11 engine is missing (install libengine-pkcs11-openssl)"
else
  [ -z "$module" ] || fail "--pkcs11-module goes with a pkcs11: key URI, not a key file"
  [ -r "$key" ] || fail "cannot read the key file $key"
fi
epoch=${SOURCE_DATE_EPOCH:-315532800}
[[ $epoch =~ ^[0-9]+$ ]] || fail "SOURCE_DATE_EPOCH is \"$epoch\", not a number of seconds"

mkdir -p "$(dirname "$out")"
stage=$(mktemp -d "$(dirname "$out")/.sign.XXXXXX")
trap 'rm -rf "$stage"' EXIT
log=$stage/log

# The signing certificate is the one certificate of the chain that is no CA; Windows
# accepts it for programs only with the code-signing extended key usage.
awk -v dir="$stage" '/-BEGIN CERTIFICATE-/ { n++ } n { print > (dir "/cert" n ".pem") }' "$cert"
signers=0
for file in "$stage"/cert*.pem; do
  [ -e "$file" ] || fail "$cert holds no PEM certificate"
  extensions=$(openssl x509 -in "$file" -noout -ext basicConstraints,extendedKeyUsage 2>&1) ||
    fail "$cert holds a certificate openssl cannot read"
  grep -q 'CA:TRUE' <<<"$extensions" && continue
  signers=$((signers + 1))
  subject=$(openssl x509 -in "$file" -noout -subject | sed 's/^subject=//')
  grep -q 'Code Signing' <<<"$extensions" ||
    fail "the certificate \"$subject\" in $cert lacks the code-signing extended key usage:" \
      "Windows would not accept it for a program"
done
[ $signers -eq 1 ] || fail "$cert holds $signers certificates that are no CA, not one"

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake --preset win32 -B "$build" >"$log" 2>&1 ||
    { tail -20 "$log" >&2; fail "configuring the win32 build in $build failed"; }
fi
cmake --build "$build" --target package -j2 >"$log" 2>&1 ||
  { tail -20 "$log" >&2; fail "building the package in $build failed"; }
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
zip=qvupdate-$version-win32.zip
[ -f "$build/$zip" ] || fail "the build left no $build/$zip"

sign=(osslsigncode sign -h sha256 -time "$epoch" -n "QuorVale Update Launcher"
      -certs "$cert" -key "$key")
[ -z "$module" ] || sign+=(-pkcs11module "$module")
[ -z "$pin_file" ] || sign+=(-readpass "$pin_file")
for url in "${timestamps[@]}"; do sign+=(-ts "$url"); done
if ! "${sign[@]}" -in "$build/qvupdate.exe" -out "$stage/qvupdate.exe" >"$log" 2>&1; then
  if grep -q 'PIN incorrect\|PIN_INCORRECT\|PIN_LEN_RANGE' "$log"; then
    fail "the token refused the PIN in ${pin_file:-(none given: --pin-file)}"
  elif grep -q 'No PIN code was entered\|Login to token failed' "$log"; then
    fail "the token needs a PIN: --pin-file FILE"
  elif grep -q 'consistency of a private key' "$log"; then
    fail "the certificate in $cert does not match the key $key"
  elif grep -q 'private key was not found\|Failed to \(load private\|read\) key' "$log"; then
    fail "cannot load the key $key"
  elif [ ${#timestamps[@]} -gt 0 ] && grep -qi 'timestamp\|HTTP failure\|Connecting to' "$log"; then
    fail "no time-stamp server answered (tried ${timestamps[*]})"
  fi
  # osslsigncode never prints the PIN; the filter makes sure of it.
  if [ -n "$pin_file" ] && [ -s "$pin_file" ]; then
    grep -vF -f "$pin_file" "$log" | tail -20 >&2 || true
  else
    tail -20 "$log" >&2
  fi
  fail "osslsigncode could not sign $build/qvupdate.exe"
fi

osslsigncode extract-signature -in "$stage/qvupdate.exe" -out "$stage/qvupdate.exe.sig" \
  >"$log" 2>&1 || { cat "$log" >&2; fail "cannot extract the signature"; }
# What verify-release.sh does with a rebuilt exe must give the signed bytes back.
/usr/bin/python3 tools/release_files.py attach "$build/qvupdate.exe" "$stage/qvupdate.exe.sig" \
  "$stage/attached.exe"
cmp -s "$stage/attached.exe" "$stage/qvupdate.exe" ||
  fail "the detached signature attached to $build/qvupdate.exe does not give the signed exe"
/usr/bin/python3 tools/release_files.py repack "$build/$zip" "$stage/qvupdate.exe" "$stage/$zip"
chmod 755 "$stage/qvupdate.exe"
chmod 644 "$stage/qvupdate.exe.sig" "$stage/$zip"
(cd "$stage" && sha256sum qvupdate.exe qvupdate.exe.sig "$zip" >SHA256SUMS)

mkdir -p "$out"
for file in qvupdate.exe qvupdate.exe.sig "$zip" SHA256SUMS; do
  mv -f "$stage/$file" "$out/$file"
done
stamp="no time stamp"
[ ${#timestamps[@]} -eq 0 ] || stamp="time-stamped"
echo "sign: signed qvupdate $version as of $(date -u -d "@$epoch" '+%Y-%m-%d %H:%M:%S UTC')," \
  "$stamp; wrote qvupdate.exe, qvupdate.exe.sig, $zip and SHA256SUMS to $out"
