#!/usr/bin/env bash
# What one nymgw costs per call, per byte and per connection, measured on
# the gateway process itself, for sizing a group of gateways
# (docs/scaling.md, "Capacity on paper"):
# - CPU per small call: the CPU time of nymgw (its threads' run time from
#   /proc/PID/task/*/schedstat, else user + system time of /proc/PID/stat) over
#   CALLS calls of bench/smallcalls (ECHO with a 15-byte parameter and one
#   80-byte line, all over one connection) to a bench/smallcalls server;
# - CPU per call with its own connection: the same over NYMCALLS runs of
#   nymcall, one process, connection and session per call (as a script that
#   starts nymcall for every call does);
# - CPU per MiB relayed: nymcall sends a table of MIB MiB of 80-byte lines to
#   nymfiler (ZQEL_WRITE_FILE) through the gateway; the bytes are the
#   gateway's own count (nym_gateway_bytes_relayed_total, both directions,
#   headers included, from its monitoring port);
# - CPU per registration and per open: PEERS servers registering at once,
#   then PEERS callers opening the program at once, each paired with one of
#   them (bench/idle_peers; the servers of a group register with every
#   gateway after every session, so this is paid per call and gateway);
# - memory per idle connection: nymgw's resident memory (VmRSS) before and
#   after PEERS registered servers that stay idle;
# - memory per session: the same after PEERS callers have opened the
#   program, each paired with one of those servers (a session adds a
#   caller's connection and the pairing to a registered server).
# CPU figures are medians of RUNS runs; memory is measured on a fresh
# gateway. Prints each figure and RESULT|15|label|value|op|bound|details
# lines (key 15: gateway capacity). The bounds are about twice the figures
# docs/scaling.md sizes a group with, measured on a loaded machine: past
# them that sizing no longer holds.
#
#   bench/gateway_capacity.sh [CALLS [NYMCALLS [MIB [PEERS [RUNS]]]]]
#                             default 20000 500 128 1000 3
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

. "$(dirname "$0")/common.sh"
calls=${1:-20000}
nymcalls=${2:-500}
mib=${3:-128}
peers=${4:-1000}
runs=${5:-3}
if ! [[ $calls =~ ^[1-9][0-9]{0,6}$ && $nymcalls =~ ^[1-9][0-9]{0,4}$ && $mib =~ ^[1-9][0-9]{0,4}$ &&
        $peers =~ ^[1-9][0-9]{0,4}$ && $runs =~ ^[1-9][0-9]?$ ]]; then
  echo "usage: bench/gateway_capacity.sh [CALLS [NYMCALLS [MIB [PEERS [RUNS]]]]]" >&2
  exit 2
fi
require_programs "" nymgw nymfiler nymcall smallcalls make_lines idle_peers
command -v curl > /dev/null || { echo "$bench_name: curl is missing (apt-get install curl)" >&2; exit 1; }
# The gateway holds a descriptor per peer; both it and idle_peers are children.
ulimit -n $((2 * peers + 256)) 2> /dev/null || ulimit -n "$(ulimit -Hn)"
if (( $(ulimit -n) < 2 * peers + 64 )); then
  echo "$bench_name: the descriptor limit ($(ulimit -n)) is too low for $peers peers" >&2
  exit 1
fi
make_work_dir capacity
clean_up_on_exit

calc() { awk "BEGIN { printf \"$1\", $2 }"; }
# CPU time of a process in nanoseconds: the run time of its threads from
# /proc/PID/task/*/schedstat (nanoseconds), or where that is missing user +
# system time from /proc/PID/stat (clock ticks, 10 ms here: too coarse for
# a few hundred calls).
if [[ -r /proc/self/schedstat ]]; then
  cpu_ns() { cat /proc/"$1"/task/*/schedstat | awk '{ s += $1 } END { printf "%.0f\n", s }'; }
else
  cpu_ns() { awk -v t="$(getconf CLK_TCK)" '{ sub(/^.*\) /, ""); printf "%.0f\n", ($12 + $13) * 1e9 / t }' "/proc/$1/stat"; }
fi
rss_kib() { awk '/^VmRSS:/ { print $2 }' "/proc/$1/status"; }
# The sum of one metric's samples on the monitoring port: all its label
# sets, or those whose labels begin as given (name{label="value").
# Polling costs the gateway CPU, so nothing polls while CPU is measured.
metric() {  # name or name{labels...
  curl -fsS --max-time 5 "http://127.0.0.1:$monitor_port/metrics" |
    awk -v m="$1" '$1 == m || index($1, (m ~ /\{/) ? m : m "{") == 1 { s += $2 } END { printf "%.0f\n", s }'
}
wait_metric() {  # name, value, what
  for _ in $(seq 1 1500); do
    (( $(metric "$1") >= $2 )) && return 0
    sleep 0.02
  done
  echo "$bench_name: $3: $1 did not reach $2 (it is $(metric "$1"))" >&2
  exit 1
}

# A gateway with room for every peer, its monitoring port on loopback.
start_capacity_gateway() {
  cat > "$dir/gw.ini" <<INI
listen = 127.0.0.1:0
monitor_listen = 127.0.0.1:0
max_connections = $((2 * peers + 64))
max_handshakes = $((2 * peers + 64))
busy_wait_ms = 600000
INI
  rm -f "$dir/gw.port" "$dir/mon.port"
  start_gateway --config "$dir/gw.ini" --monitor-port-file "$dir/mon.port"
  wait_for_file "$dir/mon.port" "nymgw's monitoring port"
  monitor_port=$(cat "$dir/mon.port")
}

# --- CPU per small call and per call with its own connection ---------------
start_capacity_gateway
program=bench.capacity.$$
start_smallcalls_server "$dir/server.log"
write_destination
wait_registered 1 "the server"
printf '%080d\n' 0 | tr 0 x > "$dir/line.txt"

small_us=()
process_us=()
sessions=0  # the server's sessions so far; it registers once more than that
echo "== nymgw CPU per call: $calls calls over one connection, $nymcalls nymcall processes; $runs runs"
for run in $(seq 1 "$runs"); do
  wait_registered $((sessions + 1)) "the server"
  before=$(cpu_ns "$gw_pid")
  NYM_INI="$dir/zolnym.ini" "$bin/smallcalls" call BENCH "$calls" > /dev/null
  sessions=$((sessions + 1))
  small_us+=("$(calc %.2f "($(cpu_ns "$gw_pid") - $before) / 1e3 / $calls")")

  before=$(cpu_ns "$gw_pid")
  for i in $(seq 1 "$nymcalls"); do
    # The server registers again after each session; wait for it (in the
    # gateway's log), as a caller that comes too soon is refused as not
    # registered.
    wait_registered $((sessions + 1)) "the server"
    if ! NYM_INI="$dir/zolnym.ini" "$bin/nymcall" -d BENCH -F ECHO -E "IN=$(printf '%015d' "$i")" \
        -T "LINE,80,r=$dir/line.txt" 2> "$dir/nymcall.err"; then
      cat "$dir/nymcall.err" >&2
      exit 1
    fi
    sessions=$((sessions + 1))
  done
  process_us+=("$(calc %.1f "($(cpu_ns "$gw_pid") - $before) / 1e3 / $nymcalls")")
  printf 'run %d  %8.2f us per small call   %8.1f us per call with its own connection\n' "$run" \
    "${small_us[-1]}" "${process_us[-1]}"
done

# --- CPU per MiB relayed ---------------------------------------------------
program=bench.capacity.files.$$
mkdir -p "$dir/files"
(cd "$dir" && NYMFILER_BASE_DIR="$dir/files" exec "$bin/nymfiler" -a "$program" -g 127.0.0.1 -x "$port" \
  > "$dir/filer.out") &
pids+=($!)
write_destination
"$bin/make_lines" "$mib" "$dir/in.txt" 1 2> /dev/null
mib_us=()
echo "== nymgw CPU per MiB relayed: a table of $mib MiB to nymfiler and back; $runs runs"
for run in $(seq 1 "$runs"); do
  wait_metric "nym_gateway_registrations{program=\"$program\"" 1 "nymfiler"
  bytes_before=$(metric nym_gateway_bytes_relayed_total)
  before=$(cpu_ns "$gw_pid")
  if ! NYM_INI="$dir/zolnym.ini" "$bin/nymcall" -d BENCH -F ZQEL_WRITE_FILE -E FILE=/table.dat \
      -T "FILEDATA,80,r=$dir/in.txt" 2> "$dir/nymcall.err"; then
    cat "$dir/nymcall.err" >&2
    exit 1
  fi
  used=$(($(cpu_ns "$gw_pid") - before))
  relayed=$(($(metric nym_gateway_bytes_relayed_total) - bytes_before))
  mib_us+=("$(calc %.0f "$used / 1e3 / ($relayed / 1048576)")")
  printf 'run %d  %8.0f us per MiB  (%.1f MiB relayed, %.2f s CPU)\n' "$run" "${mib_us[-1]}" \
    "$(calc %.1f "$relayed / 1048576")" "$(calc %.2f "$used / 1e9")"
  rm -f "$dir/files/table.dat"
done
kill "$gw_pid" && wait "$gw_pid" 2> /dev/null || true

# --- memory per idle connection and per session ----------------------------
# A fresh gateway, so that no memory freed by earlier sessions is reused.
start_capacity_gateway
program=bench.capacity.peers.$$
sleep 0.5
rss_start=$(rss_kib "$gw_pid")
# The gateway's log counts the registrations and sessions, so the waits do
# not add monitoring requests to the CPU measured.
log_count() { grep -c "$1" "$dir/gw.log" || true; }
wait_log_count() {  # text, count, what
  for _ in $(seq 1 3000); do
    (( $(log_count "$1") >= $2 )) && return 0
    sleep 0.02
  done
  echo "$bench_name: $3 did not come" >&2
  exit 1
}
before=$(cpu_ns "$gw_pid")
"$bin/idle_peers" register "$port" "$program" "$peers" > "$dir/servers.out" 2> "$dir/servers.err" &
servers_pid=$!
pids+=("$servers_pid")
wait_log_count "registered program $program" "$peers" "$peers idle servers"
per_registration=$(calc %.1f "($(cpu_ns "$gw_pid") - $before) / 1e3 / $peers")
wait_metric nym_gateway_registrations "$peers" "$peers idle servers"
sleep 0.5
rss_servers=$(rss_kib "$gw_pid")
before=$(cpu_ns "$gw_pid")
"$bin/idle_peers" open "$port" "$program" "$peers" > "$dir/callers.out" 2> "$dir/callers.err" &
callers_pid=$!
pids+=("$callers_pid")
wait_log_count "session started: program $program" "$peers" "$peers sessions"
per_open=$(calc %.1f "($(cpu_ns "$gw_pid") - $before) / 1e3 / $peers")
wait_metric nym_gateway_sessions "$peers" "$peers sessions"
sleep 0.5
rss_sessions=$(rss_kib "$gw_pid")
open_now=$(metric nym_gateway_connections_open)
kill "$callers_pid" "$servers_pid"
wait "$callers_pid" "$servers_pid" 2> /dev/null || true
per_connection=$(calc %.2f "($rss_servers - $rss_start) / $peers")
per_session=$(calc %.2f "($rss_sessions - $rss_servers) / $peers")
echo "== nymgw memory (VmRSS): $((rss_start)) KiB at start, $rss_servers KiB with $peers idle servers," \
  "$rss_sessions KiB with $peers sessions ($open_now connections open)"

small=$(median "${small_us[@]}")
process=$(median "${process_us[@]}")
per_mib=$(median "${mib_us[@]}")
echo
printf 'median  %8.2f us  nymgw CPU per small call (one connection for all calls)\n' "$small"
printf 'median  %8.1f us  nymgw CPU per call with its own connection (nymcall)\n' "$process"
printf 'median  %8.0f us  nymgw CPU per MiB relayed\n' "$per_mib"
printf '        %8.1f us  nymgw CPU per registration (connect, preamble, REGISTER)\n' "$per_registration"
printf '        %8.1f us  nymgw CPU per open paired at once (connect, preamble, OPEN, session)\n' "$per_open"
printf '        %8.2f KiB nymgw memory per idle registered server\n' "$per_connection"
printf '        %8.2f KiB nymgw memory per session (a caller paired with a registered server)\n' "$per_session"
echo
echo "RESULT|15|nymgw CPU per small call, us|$small|<=|150|median of $runs runs of $calls calls over one connection: ${small_us[*]}"
echo "RESULT|15|nymgw CPU per call with its own connection, us|$process|<=|2000|median of $runs runs of $nymcalls nymcall processes: ${process_us[*]}"
echo "RESULT|15|nymgw CPU per MiB relayed, us|$per_mib|<=|2000|median of $runs round trips of a $mib MiB table: ${mib_us[*]}"
echo "RESULT|15|nymgw CPU per registration, us|$per_registration|<=|500|$peers servers registering at once"
echo "RESULT|15|nymgw CPU per open paired at once, us|$per_open|<=|500|$peers callers opening at once, each paired with an idle server"
echo "RESULT|15|nymgw memory per idle connection, KiB|$per_connection|<=|16|VmRSS $rss_start -> $rss_servers KiB with $peers registered servers"
echo "RESULT|15|nymgw memory per session, KiB|$per_session|<=|16|VmRSS $rss_servers -> $rss_sessions KiB with $peers idle sessions"
