#!/usr/bin/env bash
# What TLS costs: the same work over plain TCP and over TLS, through one
# nymgw that takes both (tls = allowed, a certificate made for the run by
# openssl), every answer checked:
# - small calls: bench/smallcalls call (ECHO, 15 characters and a one-line
#   table of 80 bytes each way, over one connection) to bench/smallcalls
#   serve, caller and server both plain or both under TLS;
# - a big table: nymcall reads MIB MiB of 80-byte lines (bench/make_lines)
#   and calls ZQEL_WRITE_FILE of nymfiler, which writes it to a file
#   (checked: size and MD5), caller and server both plain or both under TLS.
# Plain and TLS alternate RUNS times each. Prints every run, the medians,
# the ratios (TLS / plain, in calls or bytes per second) and result lines
# (RESULT|13|label|value|op|bound|details; key 13: TLS).
#
#   bench/tls.sh [CALLS [MIB [RUNS]]]     default 20000 calls, 256 MiB, 5 runs
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build),
# SEED (make_lines seed, default 1).
set -euo pipefail

. "$(dirname "$0")/common.sh"
calls=${1:-20000}
mib=${2:-256}
runs=${3:-5}
seed=${SEED:-1}
if ! [[ $calls =~ ^[1-9][0-9]{0,7}$ && $mib =~ ^[1-9][0-9]{0,4}$ && $runs =~ ^[1-9][0-9]?$ && $seed =~ ^[0-9]{1,9}$ ]]; then
  echo "usage: bench/tls.sh [CALLS [MIB [RUNS]]]" >&2
  exit 2
fi
require_programs "" nymgw nymfiler nymcall smallcalls peak_rss make_lines
command -v openssl > /dev/null || { echo "$bench_name: openssl is missing (bench/setup-deps)" >&2; exit 1; }
make_work_dir tls
clean_up_on_exit
width=80
calc() { awk "BEGIN { printf \"$1\", $2 }"; }

# A CA and the gateway's certificate for 127.0.0.1, made for this run.
(
  cd "$dir"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key -out ca.pem -days 2 \
    -subj "/CN=nym bench CA" -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign 2> /dev/null
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout gw.key -out gw.csr -subj "/CN=127.0.0.1" 2> /dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > gw.ext
  openssl x509 -req -in gw.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out gw.pem -days 2 -extfile gw.ext 2> /dev/null
) || { echo "$bench_name: openssl could not make the certificates" >&2; exit 1; }

cat > "$dir/gw.ini" <<INI
listen = 127.0.0.1:0
tls = allowed
tls_cert_file = $dir/gw.pem
tls_key_file = $dir/gw.key
INI
start_gateway --config "$dir/gw.ini"
plain_program=bench.tls.plain.$$
tls_program=bench.tls.tls.$$
# Callers' and servers' destinations, plain and under TLS.
cat > "$dir/zolnym.ini" <<INI
[PLAIN]
TYPE = R
PROGRAM_ID = $plain_program
GATEWAY_HOST = 127.0.0.1
GATEWAY_SERVICE = $port

[TLS]
TYPE = R
PROGRAM_ID = $tls_program
GATEWAY_HOST = 127.0.0.1
GATEWAY_SERVICE = $port
TLS = ON
TLS_CA_FILE = $dir/ca.pem

[FILEPLAIN]
TYPE = R
PROGRAM_ID = $plain_program.filer
GATEWAY_HOST = 127.0.0.1
GATEWAY_SERVICE = $port

[FILETLS]
TYPE = R
PROGRAM_ID = $tls_program.filer
GATEWAY_HOST = 127.0.0.1
GATEWAY_SERVICE = $port
TLS = ON
TLS_CA_FILE = $dir/ca.pem
INI
export NYM_INI=$dir/zolnym.ini
registered() { grep -c "registered program $1 " "$dir/gw.log" || true; }
wait_for_registration() {  # program, count
  for _ in $(seq 1 "$registration_polls"); do
    (( $(registered "$1") >= $2 )) && return 0
    sleep "$registration_poll_pause"
  done
  echo "$bench_name: the server of $1 did not register" >&2
  exit 1
}
"$bin/smallcalls" serve -D PLAIN 2> "$dir/server.plain.log" &
pids+=($!)
"$bin/smallcalls" serve -D TLS 2> "$dir/server.tls.log" &
pids+=($!)
mkdir -p "$dir/plain" "$dir/tls"
(cd "$dir/plain" && exec "$bin/nymfiler" -DFILEPLAIN > "$dir/filer.plain.out") &
pids+=($!)
(cd "$dir/tls" && exec "$bin/nymfiler" -DFILETLS > "$dir/filer.tls.out") &
pids+=($!)

echo "== input: $mib MiB of record-like lines (make_lines seed $seed) in $dir"
"$bin/make_lines" "$mib" "$dir/in.txt" "$seed" 2> /dev/null
lines=$(wc -l < "$dir/in.txt")
table_bytes=$((lines * width))
expected_sum=$(LC_ALL=C awk -v w="$width" '{ printf "%-*.*s", w, w, $0 }' "$dir/in.txt" | md5sum | cut -d' ' -f1)
check_output() {  # file
  local size
  size=$(stat -c %s "$1")
  if (( size != table_bytes )) || [[ $(md5sum < "$1" | cut -d' ' -f1) != "$expected_sum" ]]; then
    echo "$bench_name: $1 ($size bytes) differs from the input blank-filled to $width bytes per line" >&2
    exit 1
  fi
  rm -f "$1"
}
settle() { sync -f "$dir/in.txt" 2> /dev/null || sync; }

declare -A small_rates table_s done_calls=([plain]=0 [tls]=0) done_tables=([plain]=0 [tls]=0)
declare -A dest=([plain]=PLAIN [tls]=TLS) file_dest=([plain]=FILEPLAIN [tls]=FILETLS)
declare -A prog=([plain]=$plain_program [tls]=$tls_program)
small_run() {  # kind, run
  local out
  wait_for_registration "${prog[$1]}" $((done_calls[$1] + 1))
  out=$("$bin/smallcalls" call "${dest[$1]}" "$calls")
  done_calls[$1]=$((done_calls[$1] + 1))
  [[ $(field_of calls "$out") == "$calls" ]] || { echo "$bench_name: $1 small calls: $out" >&2; exit 1; }
  small_rates[$1]+=" $(field_of per_second "$out")"
  printf 'run %d  small calls, %-5s %10.0f calls/s  p50 %7.1f us  p99 %7.1f us\n' "$2" "$1" \
    "$(field_of per_second "$out")" "$(field_of p50_us "$out")" "$(field_of p99_us "$out")"
}
table_run() {  # kind, run
  local s
  wait_for_registration "${prog[$1]}.filer" $((done_tables[$1] + 1))
  if ! "$bin/peak_rss" "$bin/nymcall" -d "${file_dest[$1]}" -F ZQEL_WRITE_FILE -E "FILE=$dir/$1.dat" \
      -T "FILEDATA,$width,r=$dir/in.txt" 2> "$dir/call.stats"; then
    cat "$dir/call.stats" >&2
    exit 1
  fi
  done_tables[$1]=$((done_tables[$1] + 1))
  s=$(sed -n 's/^elapsed_s=\([0-9.]*\) .*/\1/p' "$dir/call.stats" | tail -n 1)
  check_output "$dir/$1.dat"
  table_s[$1]+=" $s"
  printf 'run %d  %d MiB table, %-5s %8.3f s\n' "$2" "$mib" "$1" "$s"
  settle
}

echo "== $calls small calls and a $mib MiB table per run, $runs runs each, alternating plain and TLS"
for run in $(seq 1 "$runs"); do
  if (( run % 2 )); then order=(plain tls); else order=(tls plain); fi
  for kind in "${order[@]}"; do small_run "$kind" "$run"; done
  for kind in "${order[@]}"; do table_run "$kind" "$run"; done
done
# shellcheck disable=SC2086
small_plain=$(median ${small_rates[plain]})
# shellcheck disable=SC2086
small_tls=$(median ${small_rates[tls]})
# shellcheck disable=SC2086
table_plain=$(median ${table_s[plain]})
# shellcheck disable=SC2086
table_tls=$(median ${table_s[tls]})
echo
printf 'median  small calls, plain %10.0f calls/s\n' "$small_plain"
printf 'median  small calls, TLS   %10.0f calls/s\n' "$small_tls"
printf 'median  %d MiB table, plain %8.3f s\n' "$mib" "$table_plain"
printf 'median  %d MiB table, TLS   %8.3f s\n' "$mib" "$table_tls"
printf 'ratio   small calls, TLS / plain  %6.2f  (target at least 0.85)\n' "$(calc %.4f "$small_tls / $small_plain")"
printf 'ratio   table, TLS / plain        %6.2f  (target at least 0.75)\n' "$(calc %.4f "$table_plain / $table_tls")"
echo "outputs checked: every call's answer; every table's file = input blank-filled to $width bytes per line"
echo
echo "RESULT|13|small calls, TLS / plain|$(calc %.2f "$small_tls / $small_plain")|>=|0.85|TLS $(calc %.0f "$small_tls")/s, plain $(calc %.0f "$small_plain")/s, medians of $runs alternating runs of $calls calls"
echo "RESULT|13|table $mib MiB to a file, TLS / plain|$(calc %.2f "$table_plain / $table_tls")|>=|0.75|TLS $(calc %.3f "$table_tls") s, plain $(calc %.3f "$table_plain") s, medians of $runs alternating runs"
