#!/usr/bin/env bash
# A big table to a server that writes it, beside gRPC client streaming:
# - nym: nymcall reads a table of 80-byte lines from a file (bench/
#   make_lines: record-like text, about 10% of the lines shorter) and calls
#   ZQEL_WRITE_FILE through nymgw; nymfiler writes the table to a file and
#   answers (the table comes back unchanged and is not written anywhere);
# - gRPC: bench/grpc_bench stream reads the same file with fgets into
#   80-byte records and streams them in 256 KiB messages directly to a
#   synchronous server, which writes them to a file and answers with the
#   bytes written.
# Both servers' files must hold the same bytes: the input blank-filled to
# 80 bytes per line (size and MD5 checked after every run). The two
# alternate RUNS times (which goes first alternates). One nymgw, one
# nymfiler and one gRPC server serve all runs, so their peaks (VmHWM) cover
# them all; the callers' peaks are the highest of their runs.
#
#   bench/peers_bigtable.sh [MIB [RUNS]]     default 256 MiB, 5 runs
#
# Prints each run, the medians, the peaks and result lines (RESULT|12|
# label|value|op|bound|details; key 12: big table beside gRPC): nym / gRPC
# (table bytes per second), nymcall's and nymfiler's peaks over the table's
# bytes.
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build),
# SEED (make_lines seed, default 1).
set -euo pipefail

. "$(dirname "$0")/common.sh"
mib=${1:-256}
runs=${2:-5}
seed=${SEED:-1}
if ! [[ $mib =~ ^[1-9][0-9]{0,4}$ && $runs =~ ^[1-9][0-9]?$ && $seed =~ ^[0-9]{1,9}$ ]]; then
  echo "usage: bench/peers_bigtable.sh [MIB [RUNS]]   (MiB 1..99999, runs 1..99; SEED a number)" >&2
  exit 2
fi
require_programs " (grpc_bench needs bench/setup-deps)" nymgw nymfiler nymcall peak_rss make_lines grpc_bench
make_work_dir peers-bigtable
clean_up_on_exit
width=80
need_kib=$((mib * 1024 * 5 / 2))
free_kib=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
if (( free_kib < need_kib )); then
  echo "$bench_name: $dir has $((free_kib / 1024)) MiB free; $((need_kib / 1024)) MiB are needed" >&2
  exit 1
fi
peak_of() { awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"; }
stats_of() {  # peak_rss's line -> "elapsed KiB"
  sed -n 's/^elapsed_s=\([0-9.]*\) maxrss_kib=\([0-9]*\) cpu_s=.*$/\1 \2/p' "$1" | tail -n 1
}
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
max_of() { printf '%s\n' "$@" | sort -g | tail -n 1; }

echo "== input: $mib MiB of record-like lines (make_lines seed $seed) in $dir"
"$bin/make_lines" "$mib" "$dir/in.txt" "$seed" 2> /dev/null
lines=$(wc -l < "$dir/in.txt")
table_bytes=$((lines * width))
expected_sum=$(LC_ALL=C awk -v w="$width" '{ printf "%-*.*s", w, w, $0 }' "$dir/in.txt" | md5sum | cut -d' ' -f1)
echo "   $lines lines, table $table_bytes bytes ($(calc %.1f "$table_bytes / 1048576") MiB)"
check_output() {  # file, what
  local size
  size=$(stat -c %s "$1")
  if (( size != table_bytes )) || [[ $(md5sum < "$1" | cut -d' ' -f1) != "$expected_sum" ]]; then
    echo "$bench_name: $2 ($1, $size bytes) differs from the input blank-filled to $width bytes per line" >&2
    exit 1
  fi
  rm -f "$1"
}
settle() { sync -f "$dir/in.txt" 2> /dev/null || sync; }

start_gateway
program=bench.bigtable.$$
(cd "$dir" && exec "$bin/nymfiler" -a "$program" -g 127.0.0.1 -x "$port" > "$dir/filer.out") &
filer_pid=$!
pids+=("$filer_pid")
write_destination
start_grpc_server
nym_done=0

nym_s=()
call_kib=()
grpc_s=()
client_kib=()
nym_run() {  # run
  wait_registered $((nym_done + 1)) "nymfiler"
  if ! NYM_INI="$dir/zolnym.ini" "$bin/peak_rss" "$bin/nymcall" -d BENCH -F ZQEL_WRITE_FILE \
      -E "FILE=$dir/server.dat" -T "FILEDATA,$width,r=$dir/in.txt" 2> "$dir/call.stats"; then
    cat "$dir/call.stats" >&2
    exit 1
  fi
  nym_done=$((nym_done + 1))
  local s kib
  read -r s kib < <(stats_of "$dir/call.stats")
  check_output "$dir/server.dat" "nymfiler's file"
  nym_s+=("$s")
  call_kib+=("$kib")
  printf 'run %d  nym        %8.3f s  [nymcall %.1f MiB]\n' "$1" "$s" "$(calc %.1f "$kib / 1024")"
  settle
}
grpc_run() {  # run
  if ! "$bin/peak_rss" "$bin/grpc_bench" stream "$grpc_port" "$dir/in.txt" "$dir/grpc_server.dat" "$width" \
      > /dev/null 2> "$dir/stream.stats"; then
    cat "$dir/stream.stats" >&2
    exit 1
  fi
  local s kib
  read -r s kib < <(stats_of "$dir/stream.stats")
  check_output "$dir/grpc_server.dat" "the gRPC server's file"
  grpc_s+=("$s")
  client_kib+=("$kib")
  printf 'run %d  gRPC       %8.3f s  [client %.1f MiB]\n' "$1" "$s" "$(calc %.1f "$kib / 1024")"
  settle
}

echo "== $runs runs each, alternating"
settle
for run in $(seq 1 "$runs"); do
  if (( run % 2 )); then nym_run "$run"; grpc_run "$run"; else grpc_run "$run"; nym_run "$run"; fi
  printf 'run %d  nym / gRPC (bytes per second) %.2f\n' "$run" "$(calc %.4f "${grpc_s[-1]} / ${nym_s[-1]}")"
done

kill -0 "$filer_pid" 2> /dev/null || { echo "$bench_name: nymfiler has gone" >&2; exit 1; }
filer_kib=$(peak_of "$filer_pid")
grpc_server_kib=$(peak_of "$grpc_pid")
call_peak=$(max_of "${call_kib[@]}")
client_peak=$(max_of "${client_kib[@]}")
nym=$(median "${nym_s[@]}")
grpc=$(median "${grpc_s[@]}")
table_mib=$(calc %.1f "$table_bytes / 1048576")
echo
echo "== $mib MiB input, $lines lines, table $table_mib MiB; medians of $runs alternating runs"
printf 'median  gRPC       %8.3f s  %8.1f MiB/s\n' "$grpc" "$(calc %.1f "$table_bytes / 1048576 / $grpc")"
printf 'median  nym        %8.3f s  %8.1f MiB/s\n' "$nym" "$(calc %.1f "$table_bytes / 1048576 / $nym")"
printf 'ratio   nym / gRPC %8.2f  (target at least 1.2)\n' "$(calc %.4f "$grpc / $nym")"
printf 'peaks   nymcall %.1f MiB, nymfiler %.1f MiB; gRPC client %.1f MiB, server %.1f MiB\n' \
  "$(calc %.1f "$call_peak / 1024")" "$(calc %.1f "$filer_kib / 1024")" "$(calc %.1f "$client_peak / 1024")" \
  "$(calc %.1f "$grpc_server_kib / 1024")"
printf 'peaks   caller + server, gRPC / nym %.2f\n' "$(calc %.4f "($client_peak + $grpc_server_kib) / ($call_peak + $filer_kib)")"
echo "outputs checked: every run's server file = input blank-filled to $width bytes per line"
echo
pairs=""
for i in "${!nym_s[@]}"; do pairs+="${pairs:+ }$(calc %.2f "${grpc_s[i]} / ${nym_s[i]}")"; done
echo "RESULT|12|table $mib MiB to a file, nym / gRPC streaming|$(calc %.2f "$grpc / $nym")|>=|1.2|nym $(calc %.3f "$nym") s, gRPC $(calc %.3f "$grpc") s, medians of $runs alternating runs; pairs $pairs"
echo "RESULT|12|nymcall peak / table bytes, $mib MiB|$(calc %.3f "$call_peak * 1024 / $table_bytes")|<=|1.1|nymcall $(calc %.1f "$call_peak / 1024") MiB (highest of $runs runs), table $table_mib MiB; gRPC client $(calc %.1f "$client_peak / 1024") MiB"
echo "RESULT|12|nymfiler peak / table bytes, $mib MiB|$(calc %.3f "$filer_kib * 1024 / $table_bytes")|<=|1.1|nymfiler $(calc %.1f "$filer_kib / 1024") MiB (VmHWM over $runs runs), table $table_mib MiB; gRPC server $(calc %.1f "$grpc_server_kib / 1024") MiB"
