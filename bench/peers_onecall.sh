#!/usr/bin/env bash
# A call per process beside gRPC: the time from starting a process to its
# exit, for
# - nymcall making one small call (ECHO, 15 characters and a one-line table
#   of 80 bytes) through nymgw to a registered server (bench/smallcalls
#   serve),
# - a minimal gRPC client (bench/grpc_bench once) making one Echo call of
#   the same bytes directly to a synchronous server.
# Each repetition times one process of each kind, alternating which goes
# first; both servers are up (and nym's registered) before the clock
# starts. Prints the medians per process, calls per second of each (one
# over the median) and the result line (RESULT|11|label|value|op|bound|
# details; key 11: a call per process beside gRPC).
#
#   bench/peers_onecall.sh [REPETITIONS]     default 200
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

. "$(dirname "$0")/common.sh"
reps=${1:-200}
if ! [[ $reps =~ ^[1-9][0-9]{0,4}$ ]]; then
  echo "usage: bench/peers_onecall.sh [REPETITIONS]   (1..99999)" >&2
  exit 2
fi
require_programs " (grpc_bench needs bench/setup-deps)" nymgw nymcall smallcalls grpc_bench elapsed_us
make_work_dir peers-onecall
clean_up_on_exit
file_poll_pause=0.01
registration_polls=1000
registration_poll_pause=0.005
us_of() { sed -n 's/^elapsed_us=\([0-9]*\)$/\1/p' "$1" | tail -n 1; }

start_gateway
program=bench.onecall.$$
start_smallcalls_server "$dir/server.log"
write_destination
printf '%080d\n' 0 | tr 0 x > "$dir/line.txt"
start_grpc_server

nym_once() {  # repetition number -> microseconds on stdout
  wait_registered "$1" "the server"
  if ! NYM_INI="$dir/zolnym.ini" "$bin/elapsed_us" "$bin/nymcall" -d BENCH -F ECHO \
      -E "IN=$(printf '%015d' "$1")" -T "LINE,80,r=$dir/line.txt" 2> "$dir/nym.time"; then
    cat "$dir/nym.time" >&2
    exit 1
  fi
  us_of "$dir/nym.time"
}

grpc_once() {  # -> microseconds on stdout
  if ! "$bin/elapsed_us" "$bin/grpc_bench" once "$grpc_port" 2> "$dir/grpc.time"; then
    cat "$dir/grpc.time" >&2
    exit 1
  fi
  us_of "$dir/grpc.time"
}

nym_us=()
grpc_us=()
echo "== $reps repetitions, one process of each kind per repetition, alternating"
for rep in $(seq 1 "$reps"); do
  if (( rep % 2 )); then
    nym_us+=("$(nym_once "$rep")")
    grpc_us+=("$(grpc_once)")
  else
    grpc_us+=("$(grpc_once)")
    nym_us+=("$(nym_once "$rep")")
  fi
done
grpc=$(median "${grpc_us[@]}")
nym=$(median "${nym_us[@]}")
echo
printf 'median  grpc_bench once, one Echo call         %8.0f us per process  (%6.1f calls/s)\n' "$grpc" "$(awk -v u="$grpc" 'BEGIN { print 1e6 / u }')"
printf 'median  nymcall, one call via nymgw            %8.0f us per process  (%6.1f calls/s)\n' "$nym" "$(awk -v u="$nym" 'BEGIN { print 1e6 / u }')"
awk -v n="$nym" -v g="$grpc" 'BEGIN { printf "ratio   calls/s nym / gRPC                     %8.2f  (target at least 3)\n", g / n }'
echo
awk -v n="$nym" -v g="$grpc" -v r="$reps" 'BEGIN {
  printf "RESULT|11|a call per process, nymcall / minimal gRPC client (calls/s)|%.2f|>=|3|nymcall %.0f us, gRPC client %.0f us per process, medians of %d alternating repetitions\n", g / n, n, g, r }'
