#!/usr/bin/env bash
# The example settings that the packages put into /etc/nym: nymgw.ini with
# the access and users files beside it passes `nymgw --check-config` as it
# is, with each paragraph of commented keys (#key = value) uncommented
# alone, and with them uncommented one paragraph after the other until all
# are. The TLS files that the example names are made here.
# check-example-config.sh NYMGW EXAMPLES_DIR WORK_DIR
set -euo pipefail
nymgw=$1 examples=$2 work=$3
rm -rf "$work"
mkdir -p "$work/etc"
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

etc=$work/etc
cp "$examples/nymgw.ini" "$examples/access" "$examples/users" "$etc/"
# A CA of one's own for the clients and the gateway's certificate from
# another one, short-lived, for the names the example uses.
make_cert() {  # make_cert NAME CN
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "/CN=$2" \
    -keyout "$etc/$1.key" -out "$etc/$1.pem" 2>/dev/null
}
make_cert gateway gateway.example
make_cert clients-ca "nym clients CA"

# The commented keys, by paragraph (lines between blank lines): their line
# numbers, one paragraph a line.
mapfile -t paragraphs < <(awk '
  /^[[:space:]]*$/ { if (keys != "") print keys; keys = ""; next }
  /^#[a-z_]+ = / { keys = keys (keys == "" ? "" : " ") NR }
  END { if (keys != "") print keys }' "$etc/nymgw.ini")
[ ${#paragraphs[@]} -gt 0 ] || bad "no commented keys found in the example"

# check NAME LINES...: the example with those lines uncommented passes.
check() {
  local name=$1 script=""
  shift
  for n in "$@"; do script+="${n}s/^#//;"; done
  sed "$script" "$etc/nymgw.ini" >"$etc/$name.ini"
  local out
  if ! out=$("$nymgw" --check-config "$etc/$name.ini" 2>&1); then
    bad "the example with $(sed -n "$(printf '%sp;' "$@")" "$etc/nymgw.ini" | tr '\n' ' ')uncommented: $out"
  fi
  rm -f "$etc/$name.ini"
}

check as-shipped
all=()
for i in "${!paragraphs[@]}"; do
  read -ra lines <<<"${paragraphs[$i]}"
  check "alone-$i" "${lines[@]}"
  all+=("${lines[@]}")
  check "upto-$i" "${all[@]}"
done

[ $fail -eq 0 ] || exit 1
echo "example nymgw.ini: ${#all[@]} commented keys in ${#paragraphs[@]} paragraphs checked"
rm -rf "$work"
