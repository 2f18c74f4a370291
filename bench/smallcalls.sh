#!/usr/bin/env bash
# Small calls: round trips per second of NymCallReceive (one short export
# parameter, a one-line table of 80 bytes) over one connection through
# nymgw to a server answering with NymGetData/NymSendData, beside a plain
# 100-byte TCP ping-pong through bench/plain_relay. The two alternate, RUNS
# times each; prints every run, the medians, their ratio and its result
# line (RESULT|4|label|value|op|bound|details; key 4: the small-call rate).
#
#   bench/smallcalls.sh [CALLS [RUNS]]     default 20000 calls, 3 runs
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

. "$(dirname "$0")/common.sh"
calls=${1:-20000}
runs=${2:-3}
if ! [[ $calls =~ ^[1-9][0-9]{0,7}$ && $runs =~ ^[1-9][0-9]?$ ]]; then
  echo "usage: bench/smallcalls.sh [CALLS [RUNS]]" >&2
  exit 2
fi
require_programs "" nymgw smallcalls pingpong plain_relay
make_work_dir smallcalls
clean_up_on_exit

# One gateway and one server for all nym runs; the server registers again
# after each caller has gone.
start_gateway
program=bench.smallcalls.$$
start_smallcalls_server "$dir/server.log"
write_destination

nym_rates=()
plain_rates=()
echo "== $calls round trips per run, $runs runs each, alternating"
for run in $(seq 1 "$runs"); do
  record_rate "$run" "plain ping-pong via relay" plain_rates plain_pingpong_run
  record_rate "$run" "nym calls via nymgw" nym_rates nym_smallcalls_run "$run"
done
plain=$(median "${plain_rates[@]}")
nym=$(median "${nym_rates[@]}")
echo
print_median_rate "plain ping-pong via relay" "$plain"
print_median_rate "nym calls via nymgw" "$nym"
awk -v n="$nym" -v p="$plain" 'BEGIN { printf "ratio   nym / plain                %10.2f  (target at least 0.80)\n", n / p }'
echo
awk -v n="$nym" -v p="$plain" -v c="$calls" -v r="$runs" 'BEGIN {
  printf "RESULT|4|small calls, nym / plain ping-pong via relay|%.2f|>=|0.8|nym %.0f/s, plain %.0f/s, medians of %d alternating runs of %d round trips\n", n / p, n, p, r, c }'
