#!/usr/bin/env bash
# Small calls beside both references, in one run: round trips per second of
# - nym calls over one connection through nymgw (bench/smallcalls call:
#   NymCallReceive of ECHO, one short export parameter, a one-line table of
#   80 bytes, answered by bench/smallcalls serve),
# - a plain 100-byte TCP ping-pong through bench/plain_relay,
# - a 100-byte request/reply through a broker (bench/zmq_reqrep: REQ ->
#   ROUTER/DEALER proxy -> REP).
# The three alternate, RUNS times each; prints every run, the medians and
# the ratios nym / plain and nym / broker, then a result line
# (RESULT|4|label|value|op|bound|details; key 4: the small-call rate) for
# each ratio.
#
#   bench/smallcalls_zmq.sh [CALLS [RUNS]]     default 20000 calls, 3 runs
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

. "$(dirname "$0")/common.sh"
calls=${1:-20000}
runs=${2:-3}
if ! [[ $calls =~ ^[1-9][0-9]{0,7}$ && $runs =~ ^[1-9][0-9]?$ ]]; then
  echo "usage: bench/smallcalls_zmq.sh [CALLS [RUNS]]" >&2
  exit 2
fi
require_programs " (zmq_reqrep needs libzmq3-dev)" nymgw smallcalls pingpong plain_relay zmq_reqrep
make_work_dir smallcalls-zmq
clean_up_on_exit

# One gateway and one server for all nym runs; the server registers again
# after each caller has gone.
start_gateway
program=bench.smallcalls.$$
start_smallcalls_server "$dir/server.log"
write_destination

# One broker and one replying server for all broker runs.
"$bin/zmq_reqrep" broker "$dir/broker.ports" 2> "$dir/broker.log" &
pids+=($!)
wait_for_file "$dir/broker.ports" "zmq_reqrep broker"
read -r front back < "$dir/broker.ports"
"$bin/zmq_reqrep" server "$back" 2> "$dir/zmq_server.log" &
pids+=($!)

zmq_run() { "$bin/zmq_reqrep" client "$front" "$calls"; }

nym_rates=()
plain_rates=()
zmq_rates=()
echo "== $calls round trips per run, $runs runs each, alternating"
for run in $(seq 1 "$runs"); do
  record_rate "$run" "plain ping-pong via relay" plain_rates plain_pingpong_run
  record_rate "$run" "request/reply via broker" zmq_rates zmq_run
  record_rate "$run" "nym calls via nymgw" nym_rates nym_smallcalls_run "$run"
done
plain=$(median "${plain_rates[@]}")
zmq=$(median "${zmq_rates[@]}")
nym=$(median "${nym_rates[@]}")
echo
print_median_rate "plain ping-pong via relay" "$plain"
print_median_rate "request/reply via broker" "$zmq"
print_median_rate "nym calls via nymgw" "$nym"
awk -v n="$nym" -v p="$plain" 'BEGIN { printf "ratio   nym / plain                %10.2f  (target at least 0.80)\n", n / p }'
awk -v n="$nym" -v z="$zmq" 'BEGIN { printf "ratio   nym / broker               %10.2f  (target at least 2.00)\n", n / z }'
echo
awk -v n="$nym" -v p="$plain" -v c="$calls" -v r="$runs" 'BEGIN {
  printf "RESULT|4|small calls, nym / plain ping-pong via relay|%.2f|>=|0.8|nym %.0f/s, plain %.0f/s, medians of %d alternating runs of %d round trips\n", n / p, n, p, r, c }'
awk -v n="$nym" -v z="$zmq" -v c="$calls" -v r="$runs" 'BEGIN {
  printf "RESULT|4|small calls, nym / broker request/reply|%.2f|>=|2|nym %.0f/s, broker %.0f/s, medians of %d alternating runs of %d round trips\n", n / z, n, z, r, c }'
