#!/usr/bin/env bash
# Many callers: one nymgw holding CALLERS concurrent caller connections
# (default 1000), served by SERVERS registered servers (default 8, each a
# bench/smallcalls serve process, registering again after every session).
# bench/manycallers forks the callers and releases them together; each
# opens one connection and waits in the gateway for a free server; once the
# gateway holds all callers' connections at once the paired ones start, and
# each makes CALLS checked ECHO calls and closes (an open refused as "not registered", while
# every server is between two sessions, is made again after a pause). Beside it, for scale, one caller alone
# making the same number of calls over one connection (bench/smallcalls
# call). Alternates the two RUNS times; prints calls per second (counted
# from the moment all callers were held), how many caller connections the
# gateway held at once, and its peak memory (VmHWM); then result lines
# (RESULT|6|label|value|op|bound|details; key 6: many callers) for the
# callers answered and held and the gateway's peak.
#
#   bench/manycallers.sh [CALLERS [CALLS [RUNS [SERVERS]]]]
#                        default 1000 callers, 50 calls each, 3 runs, 8 servers
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

. "$(dirname "$0")/common.sh"
callers=${1:-1000}
calls=${2:-50}
runs=${3:-3}
servers=${4:-8}
if ! [[ $callers =~ ^[1-9][0-9]{0,3}$ && $calls =~ ^[1-9][0-9]{0,4}$ && $runs =~ ^[1-9][0-9]?$ &&
        $servers =~ ^[1-9][0-9]?$ ]]; then
  echo "usage: bench/manycallers.sh [CALLERS [CALLS [RUNS [SERVERS]]]]   (callers 1..9999, servers 1..99)" >&2
  exit 2
fi
require_programs "" nymgw smallcalls manycallers
# The gateway holds a descriptor per caller and server, and the callers'
# processes are this shell's children.
want_fds=$((2 * (callers + servers) + 64))
ulimit -n "$want_fds" 2> /dev/null || ulimit -n "$(ulimit -Hn)"
if (( $(ulimit -n) < callers + servers + 32 )); then
  echo "manycallers: the descriptor limit ($(ulimit -n)) is too low for $callers callers" >&2
  exit 1
fi
make_work_dir manycallers
clean_up_on_exit
field_of() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" <<< "$2" | head -n 1; }

# Room for every caller and server, all of them in their handshake at once
# (they are released together), and every caller may wait for a server
# as long as the whole run could take.
cat > "$dir/gw.ini" <<INI
listen = 127.0.0.1:0
max_connections = $((callers + servers + 64))
max_handshakes = $((callers + servers + 64))
max_waiting_per_program = $((callers + 64))
busy_wait_ms = 600000
INI
start_gateway --config "$dir/gw.ini"
program=bench.manycallers.$$
for s in $(seq 1 "$servers"); do
  start_smallcalls_server "$dir/server.$s.log"
done
write_destination
wait_registered "$servers" "the servers"

many_rates=()
one_rates=()
held=()
total=$((callers * calls))
echo "== $callers callers x $calls calls ($total calls) through one nymgw to $servers servers; $runs runs, alternating"
for run in $(seq 1 "$runs"); do
  if ! out=$(NYM_INI="$dir/zolnym.ini" "$bin/manycallers" BENCH "$callers" "$calls" "$gw_pid" 2> "$dir/many.err"); then
    echo "$out" >&2
    head -n 20 "$dir/many.err" >&2
    exit 1
  fi
  [[ $(field_of calls "$out") == "$total" && $(field_of failed "$out") == 0 ]] ||
    { echo "manycallers: not every call was answered: $out" >&2; exit 1; }
  many_rates+=("$(field_of per_second "$out")")
  held+=("$(field_of held_at_once "$out")")
  (( ${held[-1]} >= callers )) || echo "manycallers: warning: the gateway held only ${held[-1]} callers at once" >&2
  printf 'run %d  %4d callers at once      %10.0f calls/s  (%d connections held at once after %.2f s; %d opens refused as not registered, made again)\n' \
    "$run" "$callers" "${many_rates[-1]}" "${held[-1]}" "$(field_of seconds_to_hold "$out")" "$(field_of retried_opens "$out")"
  # Let every server register again before the single caller opens.
  sleep 0.5
  out=$(NYM_INI="$dir/zolnym.ini" "$bin/smallcalls" call BENCH "$total")
  one_rates+=("$(field_of per_second "$out")")
  printf 'run %d     1 caller, one server     %10.0f calls/s\n' "$run" "${one_rates[-1]}"
  sleep 0.5
done
gw_kib=$(awk '/^VmHWM:/ { print $2 }' "/proc/$gw_pid/status")
many=$(median "${many_rates[@]}")
one=$(median "${one_rates[@]}")
echo
printf 'median  %4d callers at once      %10.0f calls/s, every answer checked\n' "$callers" "$many"
printf 'median     1 caller, one server     %10.0f calls/s\n' "$one"
awk -v m="$many" -v o="$one" 'BEGIN { printf "ratio   many / one                 %10.2f\n", m / o }'
awk -v k="$gw_kib" 'BEGIN { printf "nymgw   peak memory (VmHWM)        %10.1f MiB  (target below 256)\n", k / 1024 }'
echo
# A run where a call went unanswered has stopped the script above, so here
# every caller of every run was answered.
echo "RESULT|6|callers answered, $callers at once x $calls calls|$callers|>=|$callers|every call of $runs runs answered and checked; median $(printf '%.0f' "$many") calls/s ($servers servers; one caller alone $(printf '%.0f' "$one") calls/s)"
echo "RESULT|6|callers held at once by nymgw|$(printf '%s\n' "${held[@]}" | sort -n | head -n 1)|>=|$callers|lowest of $runs runs"
awk -v k="$gw_kib" -v c="$callers" 'BEGIN { printf "RESULT|6|nymgw peak, %d callers|%.1f|<|256|MiB (VmHWM)\n", c, k / 1024 }'
