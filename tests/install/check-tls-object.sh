#!/usr/bin/env bash
# The library loads its TLS object (libnym32-tls.so.MAJOR) from its own
# folder, and only for a destination with TLS = ON. Copies of nymcall and the
# library, with and without the object beside them, call a closed loopback
# port: a plain destination never loads OpenSSL; a TLS destination without
# the object fails before connecting and says why; with the object it gets
# as far as the connection.
# check-tls-object.sh NYMCALL LIBRARY TLS-OBJECT SCRATCH
set -euo pipefail
nymcall=$1 library=$2 object=$3 scratch=$4
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

rm -rf "$scratch"
mkdir -p "$scratch/bin" "$scratch/lib"
cp "$nymcall" "$scratch/bin/nymcall"
soname=$(objdump -p "$library" | awk '$1 == "SONAME" {print $2}')
cp "$library" "$scratch/lib/$soname"
# Port 1 on loopback: nothing listens there.
printf '[PLAIN]\nTYPE=R\nPROGRAM_ID=P\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=1\n' > "$scratch/zolnym.ini"
printf '[SECURE]\nTYPE=R\nPROGRAM_ID=P\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=1\nTLS=ON\n' >> "$scratch/zolnym.ini"
export NYM_INI=$scratch/zolnym.ini
unset NYMFILER_BASE_DIR

call() {  # destination -> stderr of nymcall with the loader's trace of opened files
  LD_DEBUG=files "$scratch/bin/nymcall" -d "$1" -F ECHO 2>&1 >/dev/null || true
}
opens_openssl() { grep -Eq 'file=libssl\.so|file=libcrypto\.so'; }

out=$(call PLAIN)
if opens_openssl <<< "$out"; then bad "a plain destination loaded OpenSSL"; fi

out=$(call SECURE)
grep -Eq "destination SECURE has TLS = ON, but the library's TLS support cannot be used: $scratch/[a-z./]*/$(basename "$object"): cannot open shared object file" <<< "$out" ||
  bad "without the TLS object: $(grep -v '^ *[0-9]*:' <<< "$out")"

cp "$object" "$scratch/lib/"
out=$(call SECURE)
if grep -q "TLS support cannot be used" <<< "$out"; then bad "with the TLS object: $(grep -v '^ *[0-9]*:' <<< "$out")"; fi
opens_openssl <<< "$out" || bad "with the TLS object, a TLS destination did not load OpenSSL"
out=$(call PLAIN)
if opens_openssl <<< "$out"; then bad "with the TLS object, a plain destination loaded OpenSSL"; fi

rm -rf "$scratch"
[ $fail -eq 0 ] && echo "TLS object loaded only for TLS destinations"
exit $fail
