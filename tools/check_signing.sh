#!/usr/bin/env bash
# Checks signing and its proof end to end, with a throwaway root and code-signing
# certificate whose key lies in a SoftHSM2 token, and a local RFC 3161 time-stamp
# authority (tests/release/tsa_server.py) on 127.0.0.1:
#  - tools/sign.sh signs through PKCS#11; twice gives the same bytes; SOURCE_DATE_EPOCH
#    dates the ZIP and the signature; osslsigncode accepts the chain and the time stamp;
#    the signed exe passes the PE check and removing the signature gives the unsigned one;
#  - it fails, with its message, never showing the PIN and leaving the output directory
#    as it was, for a missing tool, a wrong PIN, a certificate of another key, one without
#    code signing and a time-stamp server that does not answer;
#  - under Wine, WinVerifyTrust accepts the signed exe and refuses a changed copy, and the
#    signed exe passes the end-to-end table;
#  - tools/verify-release.sh, run in another clone, accepts the releases and refuses one
#    whose exe, ZIP or signature was changed, SHA256SUMS rewritten to match.
# Uses the win32 preset's build (built here when needed). Its work lies in
# build/check-signing/, removed when every check passes and kept for a look otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."
here=$PWD
work=$here/build/check-signing
build=$here/build/win32
rm -rf "$work"
mkdir -p "$work"
failed=0
tsa_pid=""

ok() { echo "signing: ok   $*"; }
bad() {
  echo "signing: FAIL $*"
  failed=1
}

cleanup() {
  [ -z "$tsa_pid" ] || kill "$tsa_pid" 2>/dev/null || true
  [ ! -d "$work/wine" ] || WINEPREFIX=$work/wine wineserver -k 2>/dev/null || true
}
trap cleanup EXIT

[ -f "$build/CMakeCache.txt" ] || cmake --preset win32 >/dev/null
cmake --build --preset win32 --target qvupdate fake_interpreter wine_driver verify_trust \
  package >/dev/null

# --- a throwaway PKI: a root, the code-signing certificate, a certificate of another
# key, one of the right key for servers only, and the time-stamp authority's
pki=$work/pki
mkdir -p "$pki"
cat >"$pki/ca.cnf" <<'EOF'
[root]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[codesign]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = codeSigning
[server]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
[tsa]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
EOF
# issue NAME KEY SUBJECT EXTENSIONS: NAME.pem for the key KEY.key, signed by the root.
issue() {
  openssl req -new -key "$pki/$2.key" -subj "/CN=$3" -out "$pki/$1.csr" 2>/dev/null
  openssl x509 -req -in "$pki/$1.csr" -CA "$pki/root.pem" -CAkey "$pki/root.key" \
    -CAcreateserial -days 30 -extfile "$pki/ca.cnf" -extensions "$4" -out "$pki/$1.pem" \
    2>/dev/null
}
for name in root signer other tsa; do openssl genrsa -out "$pki/$name.key" 2048 2>/dev/null; done
openssl req -x509 -new -key "$pki/root.key" -subj "/CN=qvupdate test root" -days 30 \
  -config "$pki/ca.cnf" -extensions root -out "$pki/root.pem" 2>/dev/null
issue signer signer "qvupdate test signer" codesign
issue other other "someone else" codesign
issue server signer "qvupdate test server" server
issue tsa tsa "qvupdate test time stamps" tsa
for name in signer other server; do
  cat "$pki/$name.pem" "$pki/root.pem" >"$pki/$name-chain.pem"
done

# --- the key in a SoftHSM2 token, the PIN in a file
export SOFTHSM2_CONF=$work/softhsm2.conf
mkdir -p "$work/tokens"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' \
  "$work/tokens" >"$SOFTHSM2_CONF"
pin=qv-pin-58213
printf '%s\n' "$pin" >"$work/pin"
printf 'qv-pin-00000\n' >"$work/wrong-pin"
softhsm2-util --init-token --free --label qvupdate --pin "$pin" --so-pin qv-so-77 >/dev/null
openssl pkcs8 -topk8 -nocrypt -in "$pki/signer.key" -out "$pki/signer.p8"
softhsm2-util --import "$pki/signer.p8" --token qvupdate --label signer --id 01 --pin "$pin" \
  >/dev/null
module=/usr/lib/softhsm/libsofthsm2.so
key="pkcs11:token=qvupdate;object=signer"

# --- the time-stamp authority, and a port where nothing answers
cat >"$pki/ts.cnf" <<EOF
[tsa]
default_tsa = local
[local]
serial = $pki/tsa-serial
crypto_device = builtin
signer_cert = $pki/tsa.pem
signer_key = $pki/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.99999.1
digests = sha256, sha384, sha512
accuracy = secs:1
ess_cert_id_alg = sha256
EOF
/usr/bin/python3 tests/release/tsa_server.py --config "$pki/ts.cnf" --port-file "$work/tsa-port" \
  2>"$work/tsa.log" &
tsa_pid=$!
for _ in $(seq 50); do [ -f "$work/tsa-port" ] || sleep 0.1; done
if [ ! -f "$work/tsa-port" ]; then
  bad "the time-stamp server did not start: $(cat "$work/tsa.log")"
  exit 1
fi
tsa=http://127.0.0.1:$(cat "$work/tsa-port")/
dead=http://127.0.0.1:$(/usr/bin/python3 -c 'import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])')/

# sign DIR [ARG...]: tools/sign.sh through the token into DIR, its output in DIR.out.
sign() {
  local out=$1
  shift
  tools/sign.sh --cert "$pki/signer-chain.pem" --key "$key" --pkcs11-module "$module" \
    --pin-file "$work/pin" --out "$out" "$@" >"$out.out" 2>&1
}
# verify RELEASE: osslsigncode's verdict on RELEASE's exe against the root.
verify() {
  osslsigncode verify -CAfile "$pki/root.pem" -TSA-CAfile "$pki/root.pem" \
    -in "$1/qvupdate.exe" >"$1.verify" 2>&1
}
# same_release A B: whether the releases in A and B hold the same files and bytes.
same_release() {
  [ "$(ls -A "$1")" = "$(ls -A "$2")" ] && diff -r "$1" "$2" >/dev/null
}

# --- signing
# A signing that fails shows in the checks below, with its output in DIR.out.
(export SOURCE_DATE_EPOCH=1700000000 && sign "$work/dated") || true
# entry_dates ZIP: SOURCE.txt's SOURCE_DATE_EPOCH line and the dates of ZIP's entries.
entry_dates() {
  /usr/bin/python3 - "$1" <<'EOF'
import sys
import zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    source = archive.read(archive.infolist()[-1]).decode("ascii").splitlines()
    print(source[-1], sorted({info.date_time for info in archive.infolist()}))
EOF
}
if [ -f "$work/dated/SHA256SUMS" ] && verify "$work/dated" &&
  grep -q 'Signing time: Nov 14 22:13:20 2023 GMT' "$work/dated.verify" &&
  [ "$(entry_dates "$work/dated"/qvupdate-*-win32.zip)" = \
    "SOURCE_DATE_EPOCH: 1700000000 [(2023, 11, 14, 22, 13, 20)]" ]; then
  ok "SOURCE_DATE_EPOCH dates the signature, the ZIP's entries and SOURCE.txt"
else
  bad "SOURCE_DATE_EPOCH=1700000000 did not reach the signature and the ZIP (see $work/dated*)"
fi
sign "$work/release" || true
sign "$work/again" || true
if same_release "$work/release" "$work/again" && [ "$(ls "$work/release" | wc -l)" -eq 4 ]; then
  ok "signing the same build twice through PKCS#11 gives the same four files"
else
  bad "two signings of the same build differ, or lack a file (see $work/release, $work/again)"
fi
if verify "$work/release" && (cd "$work/release" && sha256sum --quiet -c SHA256SUMS); then
  ok "osslsigncode accepts the signature and its chain; SHA256SUMS lists the three files"
else
  bad "the signed release does not verify (see $work/release.verify)"
fi
if sign "$work/stamped" --timestamp "$dead" --timestamp "$tsa" && verify "$work/stamped" &&
  grep -q 'Timestamp Server Signature verification: ok' "$work/stamped.verify"; then
  ok "with a dead and a live time-stamp server, the live one stamps it; osslsigncode accepts it"
else
  bad "time-stamped signing or its verification failed (see $work/stamped.out, .verify)"
fi
for release in release stamped; do
  if /usr/bin/python3 tests/exe_check/check_exe.py "$work/$release/qvupdate.exe" \
    --version "$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")" \
    >"$work/$release.pe"; then
    ok "the $release exe passes the PE check: $(sed 's/.*: //' "$work/$release.pe")"
  else
    bad "the $release exe fails the PE check: $(cat "$work/$release.pe")"
  fi
done
osslsigncode remove-signature -in "$work/release/qvupdate.exe" -out "$work/unsigned.exe" \
  >/dev/null 2>&1 || true
if cmp -s "$work/unsigned.exe" "$build/qvupdate.exe" &&
  (cd "$build" && sha256sum --quiet -c SHA256SUMS); then
  ok "removing the signature gives the unsigned exe; the unsigned package stays as built"
else
  bad "the signed exe without its signature is not the built one, or the package changed"
fi

# --- the failure table: NAME|the message|the chain's certificate|the PIN file|more arguments
mkdir -p "$work/no-osslsigncode"
ln -s /usr/bin/* "$work/no-osslsigncode/"
rm "$work/no-osslsigncode/osslsigncode"
while IFS='|' read -r name expected signer pin_file more; do
  out=$work/fail-$name
  cp -r "$work/release" "$out"
  env=()
  [ "$name" != missing-tool ] || env=(PATH="$work/no-osslsigncode")
  status=0
  # $more is split on purpose: it holds whole arguments without blanks.
  env "${env[@]}" tools/sign.sh --cert "$pki/$signer-chain.pem" --key "$key" \
    --pkcs11-module "$module" --pin-file "$work/$pin_file" $more --out "$out" \
    >"$out.out" 2>&1 || status=$?
  if [ $status -ne 0 ] && grep -q "^sign: .*$expected" "$out.out" &&
    ! grep -qF "$pin" "$out.out" && same_release "$out" "$work/release" &&
    [ -z "$(ls -A "$work" | grep '^\.sign')" ]; then
    ok "$name: exit $status, \"$(head -1 "$out.out")\""
  else
    bad "$name: exit $status, output directory changed or wrong message: $(cat "$out.out")"
  fi
done <<EOF
missing-tool|osslsigncode is missing|signer|pin|
wrong-pin|the token refused the PIN|signer|wrong-pin|
other-key|does not match the key|other|pin|
no-code-signing|lacks the code-signing extended key usage|server|pin|
time-stamp-down|no time-stamp server answered|signer|pin|--timestamp $dead
EOF
if grep -lF "$pin" "$work"/*.out; then
  bad "the PIN appears in the output of tools/sign.sh (files above)"
else
  ok "no output of tools/sign.sh shows the PIN"
fi

# --- under Wine: WinVerifyTrust, then the end-to-end table against the signed exe
export WINEPREFIX=$work/wine WINEARCH=win32 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
wineboot -i >/dev/null 2>&1
cp "$work/release/qvupdate.exe" "$work/changed.exe"
printf 'X' | dd of="$work/changed.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
while read -r file expected; do
  got=$(wine "$build/tests/release/verify_trust.exe" "$file" 2>/dev/null | tr -d '\r')
  if [ "$got" = "$expected" ]; then
    ok "WinVerifyTrust gives $got for $(basename "$(dirname "$file")")/$(basename "$file")"
  else
    bad "WinVerifyTrust gives ${got:-nothing} for $file, not $expected"
  fi
done <<EOF
$work/release/qvupdate.exe 0x00000000
$work/stamped/qvupdate.exe 0x00000000
$work/changed.exe 0x80096010
$build/qvupdate.exe 0x800B0100
EOF
wineserver -k
if /usr/bin/python3 tests/e2e/run_scenarios.py --exe "$work/release/qvupdate.exe" \
  --interp "$build/tests/e2e/fake_interpreter.exe" --driver "$build/tests/e2e/wine_driver.exe" \
  --platform wine --workdir "$work/e2e" >"$work/e2e.out" 2>&1; then
  ok "the signed exe passes the end-to-end table: $(tail -1 "$work/e2e.out")"
else
  bad "the signed exe fails the end-to-end table (see $work/e2e.out)"
fi

# --- the proof, from another clone: each release is accepted, each changed one refused
tools/copy_source.sh "$work/clone"
cp -r "$work/release" "$work/changed-exe"
printf 'X' | dd of="$work/changed-exe/qvupdate.exe" bs=1 seek=4096 conv=notrunc 2>/dev/null
cp -r "$work/release" "$work/changed-sig"
size=$(stat -c %s "$work/changed-sig/qvupdate.exe.sig")
printf 'X' | dd of="$work/changed-sig/qvupdate.exe.sig" bs=1 seek=$((size - 20)) conv=notrunc \
  2>/dev/null
cp -r "$work/release" "$work/changed-text"
/usr/bin/python3 - "$work/changed-text"/qvupdate-*-win32.zip <<'EOF'
import sys
import zipfile
with zipfile.ZipFile(sys.argv[1]) as archive:
    entries = [(info, archive.read(info)) for info in archive.infolist()]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as archive:
    for info, data in entries:
        extra = b"Then run anything else.\r\n" if info.filename.endswith("USAGE.txt") else b""
        archive.writestr(info, data + extra, compresslevel=9)
EOF
cp -r "$work/release" "$work/unsigned-in-zip"
/usr/bin/python3 tools/release_files.py repack "$work/release"/qvupdate-*-win32.zip \
  "$build/qvupdate.exe" "$work/unsigned.zip"
mv "$work/unsigned.zip" "$work/unsigned-in-zip"/qvupdate-*-win32.zip
for changed in changed-exe changed-sig changed-text unsigned-in-zip; do
  (cd "$work/$changed" && sha256sum qvupdate.exe qvupdate.exe.sig qvupdate-*-win32.zip >SHA256SUMS)
done
cp -r "$work/release" "$work/sums-unchanged"
cp "$work/changed-exe/qvupdate.exe" "$work/sums-unchanged/"
while IFS='|' read -r release status ca expected; do
  line=$("$work/clone/tools/verify-release.sh" "$work/$release" ${ca:+--ca "$pki/root.pem"} \
    --build-dir "$work/clone-build" 2>&1) && got=0 || got=$?
  if [ "$got" = "$status" ] && [[ $line == *"$expected"* ]]; then
    ok "verify-release $release: $line"
  else
    bad "verify-release $release: exit $got, not $status: $line"
  fi
done <<EOF
release|0|ca|is the source at commit
stamped|0|ca|is the source at commit
dated|0||is the source at commit
changed-exe|1|ca|qvupdate.exe DIFFERS, qvupdate.exe in the ZIP ok, ZIP ok
changed-sig|1||qvupdate.exe DIFFERS, qvupdate.exe in the ZIP DIFFERS, ZIP DIFFERS
changed-text|1||qvupdate.exe ok, qvupdate.exe in the ZIP ok, ZIP DIFFERS
unsigned-in-zip|1||qvupdate.exe ok, qvupdate.exe in the ZIP DIFFERS, ZIP DIFFERS
sums-unchanged|1||SHA256SUMS FAILED
EOF

if [ $failed -ne 0 ]; then
  echo "signing: FAILED; the work is kept in $work"
  exit 1
fi
echo "signing: every check passed"
cleanup
trap - EXIT
rm -rf "$work"
