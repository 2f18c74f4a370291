#!/usr/bin/env bash
# Makes the certificates the TLS tests use, in the folder given: a CA and
# certificates it signs (the gateway's for localhost and 127.0.0.1, one for
# another host name, one already expired, and client certificates), and a
# second CA with a gateway certificate of its own, which the first CA's
# users must not trust; a gateway certificate that ends in a few days, and
# a client certificate below an intermediate CA, its file holding the chain. EC P-256 keys, so that making them takes little time.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1.key" 2>/dev/null; }

ca() {  # ca NAME
  key "$1"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -subj "/CN=nym test $1" -days 3650 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

signed() {  # signed NAME CA CN DAYS [SAN [EXTENSION]]
  local name=$1 by=$2 cn=$3 days=$4 san=${5:-} extension=${6:-}
  key "$name"
  openssl req -new -key "$name.key" -out "$name.csr" -subj "/CN=$cn" 2>/dev/null
  : >"$name.ext"
  [ -n "$san" ] && echo "subjectAltName=$san" >>"$name.ext"
  [ -n "$extension" ] && echo "$extension" >>"$name.ext"
  openssl x509 -req -in "$name.csr" -CA "$by.pem" -CAkey "$by.key" -CAcreateserial \
    -out "$name.pem" -days "$days" -extfile "$name.ext" 2>/dev/null
  rm -f "$name.csr" "$name.ext"
}

ca ca
ca other-ca
# Expires the second it is made: made first, so that it has expired by the
# time the others are done.
signed expired ca localhost 0 "DNS:localhost,IP:127.0.0.1"
signed gateway ca localhost 30 "DNS:localhost,IP:127.0.0.1"
signed wrong-host ca elsewhere.example 30 "DNS:elsewhere.example"
signed other-gateway other-ca localhost 30 "DNS:localhost,IP:127.0.0.1"
signed filer ca filer-a 30 "DNS:filer-a.example"
signed rogue ca rogue 30 "DNS:rogue.example"
signed stranger other-ca filer-a 30 "DNS:filer-a.example"
signed soon ca localhost 5 "DNS:localhost,IP:127.0.0.1"
signed intermediate ca "nym test intermediate" 30 "" "basicConstraints=critical,CA:TRUE
keyUsage=critical,keyCertSign,cRLSign"
signed deep intermediate deep-filer 30 "DNS:deep-filer.example"
cat intermediate.pem >>deep.pem
# The expired certificate's end must lie in the past, to the second.
end=$(date -d "$(openssl x509 -in expired.pem -noout -enddate | cut -d= -f2)" +%s)
while [ "$(date +%s)" -le "$end" ]; do sleep 0.2; done
