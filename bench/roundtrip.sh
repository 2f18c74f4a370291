#!/usr/bin/env bash
# Round-trip benchmark: a table of 80-byte lines pushed through
# nymcall -> nymgw -> nymfiler (ZQEL_WRITE_FILE writes it to a file) and
# back to nymcall, which writes the returned table to a file. Beside it, for
# scale: cat of the same file, and the same bytes through a plain TCP relay
# to an echo server (bench/plain_relay).
#
#   bench/roundtrip.sh [MIB]      size of the input file in MiB, default 1024
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build),
# BENCH_DIR (scratch folder, default a new one under /tmp; removed at the end
# unless KEEP=1). Prints elapsed time, throughput and peak memory (peak_rss
# for the commands, VmHWM for nymgw and nymfiler), and checks every output.
set -euo pipefail

. "$(dirname "$0")/common.sh"
mib=${1:-1024}
if ! [[ $mib =~ ^[1-9][0-9]{0,5}$ ]]; then
  echo "usage: bench/roundtrip.sh [MIB]   (a whole number of MiB, 1..999999)" >&2
  exit 2
fi
require_programs "" nymgw nymfiler nymcall peak_rss plain_relay
dir=${BENCH_DIR:-$(mktemp -d /tmp/nym-roundtrip.XXXXXX)}
mkdir -p "$dir"
width=80
lines=$((mib * 1024 * 1024 / width))
bytes=$((lines * width))

bench_keep_dir=${KEEP:-0}
clean_up_on_exit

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

mib_of() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

row() {  # label, elapsed seconds, CPU seconds of all its processes, per-process note
  awk -v label="$1" -v s="$2" -v cpu="$3" -v b="$bytes" -v note="$4" \
    'BEGIN { printf "%-30s %8.2f s %8.1f MiB/s %8.2f s  %s\n", label, s, b / 1048576 / s, cpu, note }'
}

echo "== input: $lines lines of $width bytes ($bytes bytes) in $dir"
awk -v n="$lines" 'BEGIN {
  pad = sprintf("%68s", ""); gsub(/ /, "x", pad)
  for (i = 1; i <= n; i++) printf "%010d %s\n", i, pad
}' > "$dir/in.txt"
# What the returned table and the server's file must hold: each 79-byte
# text line blank-filled to 80 bytes, no line breaks.
expected_sum=$(tr '\n' ' ' < "$dir/in.txt" | md5sum | cut -d' ' -f1)

echo "== cat"
"$bin/peak_rss" cat "$dir/in.txt" > "$dir/cat.out" 2> "$dir/cat.stats"
cmp -s "$dir/in.txt" "$dir/cat.out" || { echo "roundtrip: cat copy differs" >&2; exit 1; }
read -r cat_s cat_kib cat_cpu < <(stats_of "$dir/cat.stats")
rm -f "$dir/cat.out"

echo "== plain TCP relay: send -> relay -> echo -> relay -> send"
"$bin/peak_rss" "$bin/plain_relay" echo "$dir/echo.port" "$dir/echo.out" 2> "$dir/echo.stats" &
pids+=($!)
wait_for_file "$dir/echo.port" "plain_relay echo"
"$bin/peak_rss" "$bin/plain_relay" relay "$dir/relay.port" "$(cat "$dir/echo.port")" 2> "$dir/relay.stats" &
pids+=($!)
wait_for_file "$dir/relay.port" "plain_relay relay"
"$bin/peak_rss" "$bin/plain_relay" send "$(cat "$dir/relay.port")" "$dir/in.txt" "$dir/relay.out" 2> "$dir/send.stats"
wait
pids=()
cmp -s "$dir/in.txt" "$dir/relay.out" || { echo "roundtrip: relayed bytes differ" >&2; exit 1; }
cmp -s "$dir/in.txt" "$dir/echo.out" || { echo "roundtrip: echoed file differs" >&2; exit 1; }
read -r send_s send_kib send_cpu < <(stats_of "$dir/send.stats")
read -r _ relay_kib relay_cpu < <(stats_of "$dir/relay.stats")
read -r _ echo_kib echo_cpu < <(stats_of "$dir/echo.stats")
rm -f "$dir/relay.out" "$dir/echo.out"

echo "== nymcall -> nymgw -> nymfiler -> nymgw -> nymcall"
start_gateway
program=bench.roundtrip.$$
(cd "$dir" && exec "$bin/nymfiler" -a "$program" -g 127.0.0.1 -x "$port" > "$dir/filer.out") &
filer_pid=$!
pids+=($filer_pid)
wait_registered 1 "nymfiler"
write_destination
if ! NYM_INI="$dir/zolnym.ini" "$bin/peak_rss" "$bin/nymcall" -d BENCH -F ZQEL_WRITE_FILE \
    -E "FILE=$dir/server.dat" -T "FILEDATA,$width,r=$dir/in.txt,w=$dir/returned.dat" 2> "$dir/call.stats"; then
  cat "$dir/call.stats" >&2
  exit 1
fi
gw_kib=$(peak_of "$gw_pid")
gw_cpu=$(cpu_of "$gw_pid")
filer_kib=$(peak_of "$filer_pid")
filer_cpu=$(cpu_of "$filer_pid")
read -r call_s call_kib call_cpu < <(stats_of "$dir/call.stats")
[[ $(md5sum < "$dir/returned.dat" | cut -d' ' -f1) == "$expected_sum" ]] ||
  { echo "roundtrip: the returned table differs from the input" >&2; exit 1; }
cmp -s "$dir/returned.dat" "$dir/server.dat" || { echo "roundtrip: the server's file differs" >&2; exit 1; }

echo
echo "== results: $mib MiB, $lines lines; throughput = input bytes / elapsed"
echo "   peak memory and CPU seconds (user + system) of each process in [ ]"
printf '%-30s %10s %14s %10s\n' "" "elapsed" "throughput" "CPU"
sum() { awk -v a="$1" -v b="${2:-0}" -v c="${3:-0}" 'BEGIN { printf "%.3f", a + b + c }'; }
row "cat FILE > copy" "$cat_s" "$cat_cpu" "[cat $(mib_of "$cat_kib") MiB]"
row "plain relay round trip" "$send_s" "$(sum "$send_cpu" "$relay_cpu" "$echo_cpu")" \
  "[send $(mib_of "$send_kib") MiB ${send_cpu} s, relay $(mib_of "$relay_kib") MiB ${relay_cpu} s, echo $(mib_of "$echo_kib") MiB ${echo_cpu} s]"
row "nym round trip" "$call_s" "$(sum "$call_cpu" "$gw_cpu" "$filer_cpu")" \
  "[nymcall $(mib_of "$call_kib") MiB ${call_cpu} s, nymgw $(mib_of "$gw_kib") MiB ${gw_cpu} s, nymfiler $(mib_of "$filer_kib") MiB ${filer_cpu} s]"
echo "outputs checked: returned table = server's file = input blank-filled to $width bytes per line"
