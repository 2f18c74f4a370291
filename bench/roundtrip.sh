#!/usr/bin/env bash
# Round-trip benchmark: a table of 80-byte lines (bench/make_lines: record-like
# text, about 10% of the lines shorter) read by nymcall from a file, sent
# through nymgw to nymfiler (ZQEL_WRITE_FILE writes it to a file), returned
# and written to nymcall's w= file.
#
# The reference does the same work with no protocol: bench/roundtrip_ref call
# reads the file with fgets into blank-filled 80-byte records and sends them
# through bench/plain_relay's relay to bench/roundtrip_ref store, which keeps
# them, writes them to a file in large writes and sends them back; the caller
# writes what comes back to a file.
#
# Reference and nym alternate RUNS times (which goes first alternates); every
# output of every run is checked against the input blank-filled to 80 bytes
# per line. One nymgw and one nymfiler serve all nym runs of this size, so
# their peaks (VmHWM) cover them all.
#
#   bench/roundtrip.sh [MIB [RUNS]]     input size in MiB (default 256), runs (default 3)
#
# Prints each run, the medians and the result lines (RESULT|key|label|
# value|op|bound|details) for the round-trip time, nym / reference (key 1),
# the gateway's memory, nymgw's peak (key 2), and the caller's and server's
# memory, the peaks of nymcall and nymfiler over the table's bytes (key 3).
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build),
# BENCH_DIR (scratch folder, default a new one under /tmp; removed at the end
# unless KEEP=1), SEED (make_lines seed, default 1).
set -euo pipefail

. "$(dirname "$0")/common.sh"
mib=${1:-256}
runs=${2:-3}
seed=${SEED:-1}
if ! [[ $mib =~ ^[1-9][0-9]{0,4}$ && $runs =~ ^[1-9][0-9]?$ && $seed =~ ^[0-9]{1,9}$ ]]; then
  echo "usage: bench/roundtrip.sh [MIB [RUNS]]   (MiB 1..99999, runs 1..99; SEED a number)" >&2
  exit 2
fi
require_programs "" nymgw nymfiler nymcall peak_rss plain_relay roundtrip_ref make_lines
dir=${BENCH_DIR:-$(mktemp -d /tmp/nym-roundtrip.XXXXXX)}
mkdir -p "$dir"
width=80
bench_keep_dir=${KEEP:-0}
clean_up_on_exit

# The input, and two outputs of one run at a time (removed after checking),
# each a little larger than the input since short lines are blank-filled.
need_kib=$((mib * 1024 * 7 / 2))
free_kib=$(df -Pk "$dir" | awk 'NR == 2 { print $4 }')
if (( free_kib < need_kib )); then
  echo "roundtrip: $dir has $((free_kib / 1024)) MiB free; $((need_kib / 1024)) MiB are needed" >&2
  exit 1
fi

peak_of() {  # pid -> VmHWM in KiB
  awk '/^VmHWM:/ { print $2 }' "/proc/$1/status"
}
cpu_of() {  # pid -> user + system seconds so far
  awk -v tck="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.3f\n", ($12 + $13) / tck }' "/proc/$1/stat"
}
# "elapsed_s=S maxrss_kib=K cpu_s=C" from peak_rss -> "S K C"
stats_of() {
  sed -n 's/^elapsed_s=\([0-9.]*\) maxrss_kib=\([0-9]*\) cpu_s=\([0-9.]*\)$/\1 \2 \3/p' "$1" | tail -n 1
}
calc() { awk "BEGIN { printf \"$1\", $2 }"; }
max_of() { printf '%s\n' "$@" | sort -g | tail -n 1; }

echo "== input: $mib MiB of record-like lines (make_lines seed $seed) in $dir"
"$bin/make_lines" "$mib" "$dir/in.txt" "$seed" 2> /dev/null
lines=$(wc -l < "$dir/in.txt")
table_bytes=$((lines * width))
# What both outputs of every run must hold: each line blank-filled (or cut)
# to 80 bytes, nothing between them. make_lines writes no NUL and no line
# longer than 79 characters, so awk's view of a line is the table's.
expected_sum=$(LC_ALL=C awk -v w="$width" '{ printf "%-*.*s", w, w, $0 }' "$dir/in.txt" | md5sum | cut -d' ' -f1)
echo "   $lines lines, table $table_bytes bytes ($(calc %.1f "$table_bytes / 1048576") MiB)"

check_output() {  # file, what
  local size
  size=$(stat -c %s "$1")
  if (( size != table_bytes )) || [[ $(md5sum < "$1" | cut -d' ' -f1) != "$expected_sum" ]]; then
    echo "roundtrip: $2 ($1, $size bytes) differs from the input blank-filled to $width bytes per line" >&2
    exit 1
  fi
  rm -f "$1"
}

# Written data is flushed between runs, so no run pays for the previous
# one's write-back.
settle() { sync -f "$dir/in.txt" 2> /dev/null || sync; }

# The nym side: one gateway and one nymfiler (it registers again after each
# session) for every run.
start_gateway
program=bench.roundtrip.$$
(cd "$dir" && exec "$bin/nymfiler" -a "$program" -g 127.0.0.1 -x "$port" > "$dir/filer.out") &
filer_pid=$!
pids+=("$filer_pid")
write_destination
nym_done=0

ref_s=()
ref_cpu=()
ref_call_kib=()
ref_store_kib=()
nym_s=()
nym_cpu=()
call_kib=()

ref_run() {  # run
  rm -f "$dir/store.port" "$dir/relay.port"
  "$bin/peak_rss" "$bin/roundtrip_ref" store "$dir/store.port" "$dir/ref_server.dat" 2> "$dir/store.stats" &
  local store_pid=$!
  pids+=("$store_pid")
  wait_for_file "$dir/store.port" "roundtrip_ref store"
  "$bin/peak_rss" "$bin/plain_relay" relay "$dir/relay.port" "$(cat "$dir/store.port")" 2> "$dir/relay.stats" &
  local relay_pid=$!
  pids+=("$relay_pid")
  wait_for_file "$dir/relay.port" "plain_relay relay"
  if ! "$bin/peak_rss" "$bin/roundtrip_ref" call "$(cat "$dir/relay.port")" "$dir/in.txt" \
      "$dir/ref_returned.dat" "$width" 2> "$dir/call.stats"; then
    cat "$dir/call.stats" >&2
    exit 1
  fi
  if ! wait "$store_pid" || ! wait "$relay_pid"; then
    cat "$dir/store.stats" "$dir/relay.stats" >&2
    exit 1
  fi
  local s kib cpu store_kib store_cpu relay_cpu
  read -r s kib cpu < <(stats_of "$dir/call.stats")
  read -r _ store_kib store_cpu < <(stats_of "$dir/store.stats")
  read -r _ _ relay_cpu < <(stats_of "$dir/relay.stats")
  check_output "$dir/ref_server.dat" "the reference's stored file"
  check_output "$dir/ref_returned.dat" "the reference's returned file"
  ref_s+=("$s")
  ref_cpu+=("$(calc %.3f "$cpu + $store_cpu + $relay_cpu")")
  ref_call_kib+=("$kib")
  ref_store_kib+=("$store_kib")
  printf 'run %d  reference  %8.3f s  CPU %6.2f s  [call %.1f MiB, store %.1f MiB]\n' "$1" "$s" "${ref_cpu[-1]}" \
    "$(calc %.1f "$kib / 1024")" "$(calc %.1f "$store_kib / 1024")"
  settle
}

nym_run() {  # run
  wait_registered $((nym_done + 1)) "nymfiler"
  local gw_before filer_before
  gw_before=$(cpu_of "$gw_pid")
  filer_before=$(cpu_of "$filer_pid")
  if ! NYM_INI="$dir/zolnym.ini" "$bin/peak_rss" "$bin/nymcall" -d BENCH -F ZQEL_WRITE_FILE \
      -E "FILE=$dir/server.dat" -T "FILEDATA,$width,r=$dir/in.txt,w=$dir/returned.dat" 2> "$dir/call.stats"; then
    cat "$dir/call.stats" >&2
    exit 1
  fi
  nym_done=$((nym_done + 1))
  local s kib cpu
  read -r s kib cpu < <(stats_of "$dir/call.stats")
  check_output "$dir/server.dat" "nymfiler's file"
  check_output "$dir/returned.dat" "nymcall's returned table"
  nym_s+=("$s")
  nym_cpu+=("$(calc %.3f "$cpu + $(cpu_of "$gw_pid") - $gw_before + $(cpu_of "$filer_pid") - $filer_before")")
  call_kib+=("$kib")
  printf 'run %d  nym        %8.3f s  CPU %6.2f s  [nymcall %.1f MiB]\n' "$1" "$s" "${nym_cpu[-1]}" \
    "$(calc %.1f "$kib / 1024")"
  settle
}

echo "== $runs runs each, alternating (CPU: user + system of every process of the run)"
settle
for run in $(seq 1 "$runs"); do
  if (( run % 2 )); then
    ref_run "$run"
    nym_run "$run"
  else
    nym_run "$run"
    ref_run "$run"
  fi
  printf 'run %d  nym / reference %.2f\n' "$run" "$(calc %.4f "${nym_s[-1]} / ${ref_s[-1]}")"
done

kill -0 "$filer_pid" 2> /dev/null || { echo "roundtrip: nymfiler has gone" >&2; exit 1; }
gw_kib=$(peak_of "$gw_pid")
filer_kib=$(peak_of "$filer_pid")
ref=$(median "${ref_s[@]}")
nym=$(median "${nym_s[@]}")
ratio=$(calc %.2f "$nym / $ref")
pairs=""
for i in "${!nym_s[@]}"; do pairs+="${pairs:+ }$(calc %.2f "${nym_s[i]} / ${ref_s[i]}")"; done
call_peak=$(max_of "${call_kib[@]}")
table_mib=$(calc %.1f "$table_bytes / 1048576")

echo
echo "== $mib MiB input, $lines lines, table $table_mib MiB; medians of $runs alternating runs"
printf 'median  reference  %8.3f s  %8.1f MiB/s  CPU %6.2f s\n' "$ref" "$(calc %.1f "$table_bytes / 1048576 / $ref")" \
  "$(median "${ref_cpu[@]}")"
printf 'median  nym        %8.3f s  %8.1f MiB/s  CPU %6.2f s\n' "$nym" "$(calc %.1f "$table_bytes / 1048576 / $nym")" \
  "$(median "${nym_cpu[@]}")"
printf 'peaks   nymcall %.1f MiB (highest run), nymgw %.1f MiB, nymfiler %.1f MiB (VmHWM over all runs)\n' \
  "$(calc %.1f "$call_peak / 1024")" "$(calc %.1f "$gw_kib / 1024")" "$(calc %.1f "$filer_kib / 1024")"
printf 'peaks   reference call %.1f MiB, store %.1f MiB (highest run)\n' \
  "$(calc %.1f "$(max_of "${ref_call_kib[@]}") / 1024")" "$(calc %.1f "$(max_of "${ref_store_kib[@]}") / 1024")"
echo "outputs checked: every run's two files = input blank-filled to $width bytes per line"
echo
echo "RESULT|1|round trip $mib MiB, nym / reference|$ratio|<=|1.5|nym $(calc %.3f "$nym") s, reference $(calc %.3f "$ref") s, medians of $runs alternating runs; pairs $pairs"
echo "RESULT|2|nymgw peak, $mib MiB round trip|$(calc %.2f "$gw_kib / 1024")|<|64|MiB (VmHWM over $runs runs)"
echo "RESULT|3|nymcall peak / table bytes, $mib MiB|$(calc %.3f "$call_peak * 1024 / $table_bytes")|<=|1.25|nymcall $(calc %.1f "$call_peak / 1024") MiB (highest of $runs runs), table $table_mib MiB"
echo "RESULT|3|nymfiler peak / table bytes, $mib MiB|$(calc %.3f "$filer_kib * 1024 / $table_bytes")|<=|1.25|nymfiler $(calc %.1f "$filer_kib / 1024") MiB (VmHWM over $runs runs), table $table_mib MiB"
