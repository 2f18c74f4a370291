#!/usr/bin/env bash
# A call per process: the time from starting a process to its exit, for
# - nymcall making one small call (ECHO with one short export parameter and
#   a one-line table of 80 bytes) through nymgw to a registered server
#   (bench/smallcalls serve),
# - a trivial program (bench/pingpong ping PORT 1) that connects to the
#   plain relay (bench/plain_relay) and makes one 100-byte round trip.
# Each repetition times one process of each kind, alternating which goes
# first; the relay, echo and the server's registration are set up before
# the clock starts. Prints the medians per process, their ratio and its
# result line (RESULT|5|label|value|op|bound|details; key 5: the call per
# process).
#
#   bench/onecall.sh [REPETITIONS]     default 200
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

. "$(dirname "$0")/common.sh"
reps=${1:-200}
if ! [[ $reps =~ ^[1-9][0-9]{0,4}$ ]]; then
  echo "usage: bench/onecall.sh [REPETITIONS]   (1..99999)" >&2
  exit 2
fi
require_programs "" nymgw nymcall smallcalls pingpong plain_relay elapsed_us
make_work_dir onecall
clean_up_on_exit
# A process is timed only once what it talks to is up, so poll finely.
file_poll_pause=0.01
registration_polls=1000
registration_poll_pause=0.005
us_of() { sed -n 's/^elapsed_us=\([0-9]*\)$/\1/p' "$1" | tail -n 1; }

start_gateway
program=bench.onecall.$$
start_smallcalls_server "$dir/server.log"
write_destination
printf '%080d\n' 0 | tr 0 x > "$dir/line.txt"

nym_once() {  # repetition number -> microseconds on stdout
  wait_registered "$1" "the server"
  if ! NYM_INI="$dir/zolnym.ini" "$bin/elapsed_us" "$bin/nymcall" -d BENCH -F ECHO \
      -E "IN=$(printf '%015d' "$1")" -T "LINE,80,r=$dir/line.txt" 2> "$dir/nym.time"; then
    cat "$dir/nym.time" >&2
    exit 1
  fi
  us_of "$dir/nym.time"
}

plain_once() {  # -> microseconds on stdout
  start_echo_and_relay
  if ! "$bin/elapsed_us" "$bin/pingpong" ping "$relay_port" 1 > /dev/null 2> "$dir/plain.time"; then
    cat "$dir/plain.time" >&2
    exit 1
  fi
  wait "$relay_pid" "$echo_pid"
  us_of "$dir/plain.time"
}

nym_us=()
plain_us=()
echo "== $reps repetitions, one process of each kind per repetition, alternating"
for rep in $(seq 1 "$reps"); do
  if (( rep % 2 )); then
    plain_us+=("$(plain_once)")
    nym_us+=("$(nym_once "$rep")")
  else
    nym_us+=("$(nym_once "$rep")")
    plain_us+=("$(plain_once)")
  fi
done
plain=$(median "${plain_us[@]}")
nym=$(median "${nym_us[@]}")
echo
printf 'median  pingpong ping, one round trip via relay  %8.0f us per process\n' "$plain"
printf 'median  nymcall, one call via nymgw              %8.0f us per process\n' "$nym"
awk -v n="$nym" -v p="$plain" 'BEGIN { printf "ratio   nymcall / plain                          %8.2f  (target at most 1.30)\n", n / p }'
echo
awk -v n="$nym" -v p="$plain" -v r="$reps" 'BEGIN {
  printf "RESULT|5|a call per process, nymcall / plain program|%.2f|<=|1.3|nymcall %.0f us, plain %.0f us, medians of %d alternating repetitions\n", n / p, n, p, r }'
