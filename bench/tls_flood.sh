#!/usr/bin/env bash
# A flood of TLS handshakes whose clients send junk certificate lists named
# like the gateway's client CA, beside legitimate TLS registrations: what a
# junk handshake costs nymgw (its CPU time per handshake, against a
# registration's), and how long a registration takes while 30 junk
# handshakes a second come in, against the same registrations without them.
# One nymgw with tls = required and tls_client_ca_file, certificates made for
# the run by openssl; bench/tls_flood does the handshakes and prints every
# figure and the result lines (RESULT|18|label|value|op|bound|details; key
# 18: TLS handshake flood).
#
#   bench/tls_flood.sh [REGISTRATIONS [RATE [SECONDS]]]   default 200, 30 a second, at least 3 s
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

. "$(dirname "$0")/common.sh"
count=${1:-200}
rate=${2:-30}
seconds=${3:-3}
if ! [[ $count =~ ^[1-9][0-9]{0,4}$ && $rate =~ ^[1-9][0-9]{0,3}$ && $seconds =~ ^[1-9][0-9]{0,2}$ ]]; then
  echo "usage: bench/tls_flood.sh [REGISTRATIONS [RATE [SECONDS]]]" >&2
  exit 2
fi
require_programs "" nymgw tls_flood
command -v openssl > /dev/null || { echo "$bench_name: openssl is missing (bench/setup-deps)" >&2; exit 1; }
make_work_dir tls-flood
clean_up_on_exit

# A CA, the gateway's certificate for 127.0.0.1 and a client certificate,
# made for this run.
(
  cd "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=nym bench CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2> /dev/null
  for name in gw client; do
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout $name.key -out $name.csr \
      -subj "/CN=bench-$name" 2> /dev/null
  done
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > gw.ext
  openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out gw.pem -days 2 -extfile gw.ext 2> /dev/null
  openssl x509 -req -in client.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out client.pem -days 2 2> /dev/null
) || { echo "$bench_name: openssl could not make the certificates" >&2; exit 1; }

cat > "$dir/gw.ini" <<INI
listen = 127.0.0.1:0
tls_cert_file = $dir/gw.pem
tls_key_file = $dir/gw.key
tls_client_ca_file = $dir/ca.pem
INI
start_gateway --config "$dir/gw.ini"
echo "== $count registrations and junk handshakes, then registrations under $rate junk handshakes a second"
"$bin/tls_flood" "$port" "$dir" "$gw_pid" "$count" "$rate" "$seconds"
