#!/usr/bin/env bash
# Slow links: the table round trip of bench/roundtrip.sh over a link of
# limited rate, with the table data on the wire uncompressed, lz4 and zstd.
#
# nymcall reads a table of 80-byte lines (bench/make_lines: record-like text,
# about 10% of the lines shorter) and calls ZQEL_WRITE_FILE through nymgw;
# nymfiler writes the table to a file and returns it; nymcall writes the
# returned table to a file. The run makes two network namespaces, "caller"
# (nymcall) and "server" (nymgw and nymfiler, listening on the server's veth
# address), joined by a veth pair with a private /30, and limits BOTH
# directions with tc's token bucket filter, first to 1 Gbit/s, then to
# 100 Mbit/s. At each rate:
# - one plain TCP transfer of the input file from the caller to the server
#   namespace, nothing but the bytes: what the link carries in practice;
# - RUNS rounds of one call per setting (off, lz4, zstd: COMPRESSION of the
#   destination), the order rotated each round. Every returned table and
#   every server file is checked against the input blank-filled to 80 bytes
#   a line.
# Prints each run, the medians, the bytes on the wire (both directions,
# headers included, counted at the caller's veth) and the ratios
# uncompressed / compressed, then RESULT lines (key 7: slow-link packing):
# below 1 Gbit/s the speedup of the faster codec (at least 1.5), from
# 1 Gbit/s up that of each codec (at least 1.0: packing must not cost time
# where the link is fast).
#
#   sudo bench/slowlink.sh [MIB [RUNS]]    input size (default 256), rounds (default 3)
#
# Needs: root (namespaces and tc), iproute2 (ip, tc), perl (its core socket
# module only, for the plain transfer), and nymgw, nymfiler, nymcall,
# make_lines, peak_rss and elapsed_us of the optimised build:
#   cmake --preset default && cmake --build build
# Environment: NYM_BIN (programs, default build/bin), SLOWLINK_RATES (tc
# rates, default "1gbit 100mbit"), KEEP=1 keeps the work folder.
# Everything it makes (namespaces, veth pair, qdiscs, processes, the work
# folder) goes away when it ends, also on an error or Ctrl-C.
set -euo pipefail

. "$(dirname "$0")/common.sh"
. "$(dirname "$0")/netns.sh"
mib=${1:-256}
runs=${2:-3}
if ! [[ $mib =~ ^[1-9][0-9]{0,5}$ && $runs =~ ^[1-9][0-9]?$ ]]; then
  echo "usage: bench/slowlink.sh [MIB [RUNS]]   (MiB 1..999999, rounds 1..99)" >&2
  exit 2
fi
rates=${SLOWLINK_RATES:-1gbit 100mbit}
for rate in $rates; do
  if ! [[ $rate =~ ^[1-9][0-9]{0,5}(kbit|mbit|gbit)$ ]]; then
    echo "$bench_name: SLOWLINK_RATES: '$rate' is not N followed by kbit, mbit or gbit" >&2
    exit 2
  fi
done
require_programs "" nymgw nymfiler nymcall make_lines peak_rss elapsed_us
netns_require
command -v perl > /dev/null || { echo "$bench_name: perl is missing (apt-get install perl-base)" >&2; exit 1; }

# The destination's COMPRESSION key exists only where the documentation
# lists it; without it the run measures the uncompressed calls only.
codecs=(off)
if grep -q '^| `COMPRESSION`' "$bench_root/docs/configuration.md" 2> /dev/null; then
  codecs=(off lz4 zstd)
  compression=1
else
  echo "$bench_name: compression not available (no COMPRESSION key in docs/configuration.md): uncompressed runs only"
  compression=0
fi

make_work_dir slowlink
bench_keep_dir=${KEEP:-0}
slowlink_cleanup() {
  netns_remove
  cleanup
}
trap slowlink_cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

width=80
echo "== input: $mib MiB of table lines (make_lines, seed 1) in $dir"
"$bin/make_lines" "$mib" "$dir/in.txt" 1 > /dev/null 2> "$dir/make_lines.log" ||
  { cat "$dir/make_lines.log" >&2; exit 1; }
bytes=$(stat -c %s "$dir/in.txt")
lines=$(wc -l < "$dir/in.txt")
# What the returned table and the server's file must hold: every line
# blank-filled to 80 bytes, no line breaks.
expected_sum=$(LC_ALL=C awk -v w="$width" '{ printf "%-*s", w, $0 }' "$dir/in.txt" | md5sum | cut -d' ' -f1)
table_bytes=$((lines * width))
echo "   $lines lines, $bytes bytes; table $table_bytes bytes"

echo "== link: namespaces $ns_caller ($ns_caller_addr) and $ns_server ($ns_server_addr)"
netns_create

program=bench.slowlink.$$
printf 'allow_servers = %s\nallow_callers = %s\n' "$ns_server_addr" "$ns_caller_addr" > "$dir/gw.ini"
ip netns exec "$ns_server" "$bin/nymgw" --listen "$ns_server_addr:0" --config "$dir/gw.ini" \
  --port-file "$dir/gw.port" 2> "$dir/gw.log" &
pids+=($!)
wait_for_file "$dir/gw.port" "nymgw"
port=$(cat "$dir/gw.port")
(cd "$dir" && exec ip netns exec "$ns_server" "$bin/nymfiler" -a "$program" -g "$ns_server_addr" -x "$port" \
  > "$dir/filer.out" 2> "$dir/filer.log") &
pids+=($!)
calls=0

write_ini() {  # codec
  {
    printf '[BENCH]\nTYPE=R\nPROGRAM_ID=%s\nGATEWAY_HOST=%s\nGATEWAY_SERVICE=%s\n' "$program" "$ns_server_addr" "$port"
    if ((compression)); then printf 'COMPRESSION=%s\n' "$1"; fi
  } > "$dir/zolnym.$1.ini"
}
for codec in "${codecs[@]}"; do write_ini "$codec"; done

# One call with CODEC; sets call_s (elapsed seconds) and wire (bytes on the
# link both ways).
one_call() {  # codec
  local before
  rm -f "$dir/returned.dat" "$dir/server.dat"
  calls=$((calls + 1))
  wait_registered "$calls" "nymfiler"
  before=$(netns_wire_bytes)
  if ! ip netns exec "$ns_caller" env NYM_INI="$dir/zolnym.$1.ini" "$bin/peak_rss" "$bin/nymcall" -d BENCH \
      -F ZQEL_WRITE_FILE -E "FILE=$dir/server.dat" -T "FILEDATA,$width,r=$dir/in.txt,w=$dir/returned.dat" \
      2> "$dir/call.stats"; then
    echo "$bench_name: the call with COMPRESSION=$1 failed:" >&2
    cat "$dir/call.stats" >&2
    exit 1
  fi
  wire=$(($(netns_wire_bytes) - before))
  call_s=$(sed -n 's/^elapsed_s=\([0-9.]*\) .*/\1/p' "$dir/call.stats" | tail -n 1)
  [[ $(md5sum < "$dir/returned.dat" | cut -d' ' -f1) == "$expected_sum" ]] ||
    { echo "$bench_name: COMPRESSION=$1: the returned table differs from the input" >&2; exit 1; }
  cmp -s "$dir/returned.dat" "$dir/server.dat" ||
    { echo "$bench_name: COMPRESSION=$1: the server's file differs from the input" >&2; exit 1; }
}

rate_label() {  # 100mbit -> "100 Mbit/s"
  local n=${1%%[a-z]*} unit=${1##*[0-9]}
  echo "$n ${unit^}/s"
}
mib_of() { awk -v b="$1" 'BEGIN { printf "%.1f", b / 1048576 }'; }
mbits_of() { awk -v b="$1" -v s="$2" 'BEGIN { printf "%.1f", b * 8 / s / 1e6 }'; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }

declare -A times wires plain_s round_s pairs
results=()
rates_done=0
for rate in $rates; do
  netns_shape "$rate"
  echo
  echo "== $(rate_label "$rate"): $ns_shaping, both directions"
  plain_s[$rate]=$(netns_plain_transfer "$dir/in.txt" "$dir")
  echo "plain TCP transfer of the input: ${plain_s[$rate]} s, $(mbits_of "$bytes" "${plain_s[$rate]}") Mbit/s"
  for round in $(seq 1 "$runs"); do
    n=${#codecs[@]}
    for i in $(seq 0 $((n - 1))); do
      codec=${codecs[$(((i + round - 1) % n))]}
      one_call "$codec"
      times[$rate $codec]+=" $call_s"
      wires[$rate $codec]+=" $wire"
      printf 'run %d  %-5s %8.2f s %9s Mbit/s of table  %9s MiB on the wire\n' "$round" "$codec" "$call_s" \
        "$(mbits_of "$table_bytes" "$call_s")" "$(mib_of "$wire")"
      round_s[$codec]=$call_s
    done
    for codec in "${codecs[@]:1}"; do
      r=$(ratio "${round_s[off]}" "${round_s[$codec]}")
      pairs[$rate $codec]+=" $r"
      echo "run $round  off / $codec = $r"
    done
  done

  # Medians and ratios; the faster codec is the one to pick for this rate.
  declare -A med
  details=""
  best="" best_ratio=0
  for codec in "${codecs[@]}"; do
    # shellcheck disable=SC2086
    med[$codec]=$(median ${times[$rate $codec]})
    # shellcheck disable=SC2086
    wire_med=$(median ${wires[$rate $codec]})
    line="median $codec $(printf '%.2f' "${med[$codec]}") s, $(mib_of "$wire_med") MiB on the wire"
    if [[ $codec == off ]]; then
      line+=", $(ratio "${plain_s[$rate]}" "${med[off]}")x the plain transfer's speed"
      wire_off_med=$wire_med
      details+="off $(printf '%.2f' "${med[off]}") s (wire $(mib_of "$wire_med") MiB)"
    else
      r=$(ratio "${med[off]}" "${med[$codec]}")
      line+=", off / $codec = $r, wire bytes $(ratio "$wire_med" "$wire_off_med") of off's"
      details+=", $codec $(printf '%.2f' "${med[$codec]}") s ($r; pair ratios${pairs[$rate $codec]}; wire $(mib_of "$wire_med") MiB)"
      if awk -v a="$r" -v b="$best_ratio" 'BEGIN { exit !(a > b) }'; then best=$codec best_ratio=$r; fi
      if awk -v a="$wire_med" -v b="$wire_off_med" 'BEGIN { exit !(a > 0.9 * b) }'; then
        line+=" (hardly smaller: were the programs built without NYM_COMPRESSION?)"
      fi
    fi
    echo "$line"
  done
  # Below 1 Gbit/s the fastest codec must gain at least 1.5x; from 1 Gbit/s
  # up no codec may lose time, whichever a destination picks.
  tail="$details; plain TCP $(mbits_of "$bytes" "${plain_s[$rate]}") Mbit/s; $mib MiB, medians of $runs alternating runs"
  if (($(netns_rate_bits "$rate") >= 1000000000)); then
    for codec in "${codecs[@]:1}"; do
      results+=("RESULT|7|$(rate_label "$rate"), uncompressed / $codec|$(ratio "${med[off]}" "${med[$codec]}")|>=|1.0|$tail")
    done
  elif [[ -n $best ]]; then
    results+=("RESULT|7|$(rate_label "$rate"), uncompressed / $best (the faster codec)|$best_ratio|>=|1.5|$tail")
  fi
  unset med
  rates_done=$((rates_done + 1))
done
# A step that failed inside the loop (an arithmetic error abandons the loop
# without stopping the script) must not pass for a complete run.
rate_count=$(wc -w <<< "$rates")
if ((rates_done != rate_count)); then
  echo "$bench_name: only $rates_done of $rate_count rates were measured" >&2
  exit 1
fi

echo
echo "== $mib MiB, $lines lines; every returned table and server file checked"
if ((compression)); then
  printf '%s\n' "${results[@]}"
else
  echo "compression not available: no ratios to report"
fi
