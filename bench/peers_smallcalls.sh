#!/usr/bin/env bash
# Small calls beside gRPC and NATS, one caller, back to back, in one run:
# - nym: NymCallReceive of ECHO over one connection through nymgw to
#   bench/smallcalls serve (15 characters and a one-line table of 80 bytes
#   each way);
# - gRPC: unary Echo calls over one channel directly to a synchronous
#   server, no broker (bench/grpc_bench call), the same bytes each way;
# - NATS: request-reply through Debian's nats-server to one responder
#   (bench/nats_bench call), the same bytes each way.
# Beside them, as the references that bound what any relayed call can do
# on this machine: 100-byte TCP ping-pong through bench/plain_relay (the
# same hops as a call through nymgw, with no protocol at all) and the same
# ping-pong directly (the hops of a direct gRPC call).
# The five alternate (nym, gRPC, NATS, the two ping-pongs), RUNS times;
# every answer of every run is checked. Prints every run with its rate and p50/p99 latency, the
# medians, the ratios, and result lines (RESULT|9|label|value|op|bound|
# details; key 9: small calls beside gRPC and NATS).
#
#   bench/peers_smallcalls.sh [CALLS [RUNS]]     default 20000 calls, 5 runs
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

. "$(dirname "$0")/common.sh"
calls=${1:-20000}
runs=${2:-5}
if ! [[ $calls =~ ^[1-9][0-9]{0,7}$ && $runs =~ ^[1-9][0-9]?$ ]]; then
  echo "usage: bench/peers_smallcalls.sh [CALLS [RUNS]]" >&2
  exit 2
fi
require_programs " (grpc_bench and nats_bench need bench/setup-deps)" nymgw smallcalls grpc_bench nats_bench \
  pingpong plain_relay
make_work_dir peers-smallcalls
clean_up_on_exit

start_gateway
program=bench.peers.$$
start_smallcalls_server "$dir/server.log"
write_destination
start_grpc_server
start_nats_server
nats_subject=bench.echo
start_nats_responders 1

declare -A rates p50s p99s
kinds=(nym grpc nats relay direct)
declare -A names=([nym]="nym calls via nymgw" [grpc]="gRPC unary, direct" [nats]="NATS request-reply"
  [relay]="ping-pong via relay" [direct]="ping-pong, direct")
direct_pingpong_run() {
  rm -f "$dir/echo.port"
  "$bin/pingpong" echo "$dir/echo.port" &
  echo_pid=$!
  wait_for_file "$dir/echo.port" "pingpong echo"
  "$bin/pingpong" ping "$(cat "$dir/echo.port")" "$calls"
  wait "$echo_pid"
}
run_kind() {  # kind, run
  local out
  case $1 in
    nym) out=$(nym_smallcalls_run "$2") ;;
    grpc) out=$("$bin/grpc_bench" call "$grpc_port" "$calls") ;;
    nats) out=$("$bin/nats_bench" call "$nats_url" "$nats_subject" "$calls") ;;
    relay) out=$(plain_pingpong_run) ;;
    direct) out=$(direct_pingpong_run) ;;
  esac
  [[ $(field_of calls "$out") == "$calls" ]] || { echo "$bench_name: $1: unexpected output: $out" >&2; exit 1; }
  rates[$1]+=" $(field_of per_second "$out")"
  p50s[$1]+=" $(field_of p50_us "$out")"
  p99s[$1]+=" $(field_of p99_us "$out")"
  printf 'run %d  %-22s %10.0f calls/s  p50 %7.1f us  p99 %7.1f us\n' "$2" "${names[$1]}" \
    "$(field_of per_second "$out")" "$(field_of p50_us "$out")" "$(field_of p99_us "$out")"
}

echo "== $calls calls per run, one caller, $runs runs each, alternating nym, gRPC, NATS and the ping-pongs"
for run in $(seq 1 "$runs"); do
  for kind in "${kinds[@]}"; do run_kind "$kind" "$run"; done
done
declare -A rate p50 p99
echo
for kind in "${kinds[@]}"; do
  # shellcheck disable=SC2086
  rate[$kind]=$(median ${rates[$kind]})
  # shellcheck disable=SC2086
  p50[$kind]=$(median ${p50s[$kind]})
  # shellcheck disable=SC2086
  p99[$kind]=$(median ${p99s[$kind]})
  printf 'median  %-22s %10.0f calls/s  p50 %7.1f us  p99 %7.1f us\n' "${names[$kind]}" "${rate[$kind]}" \
    "${p50[$kind]}" "${p99[$kind]}"
done
awk -v n="${rate[nym]}" -v g="${rate[grpc]}" -v s="${rate[nats]}" 'BEGIN {
  printf "ratio   nym / gRPC             %10.2f  (target at least 1.25)\n", n / g
  printf "ratio   nym / NATS             %10.2f  (target at least 1.50)\n", n / s }'
awk -v n="${rate[nym]}" -v g="${rate[grpc]}" -v r="${rate[relay]}" -v d="${rate[direct]}" 'BEGIN {
  printf "ratio   nym / ping-pong via relay  %6.2f  (the same hops, no protocol: the ceiling of a relayed call)\n", n / r
  printf "ratio   ping-pong via relay / gRPC %6.2f  (that ceiling beside gRPC direct)\n", r / g
  printf "ratio   ping-pong direct / via relay %4.2f  (what the extra hop costs)\n", d / r }'
echo
detail() {  # kind
  printf 'nym %.0f/s (p50 %.0f us, p99 %.0f us), %s %.0f/s (p50 %.0f us, p99 %.0f us); medians of %d alternating runs of %d calls' \
    "${rate[nym]}" "${p50[nym]}" "${p99[nym]}" "$2" "${rate[$1]}" "${p50[$1]}" "${p99[$1]}" "$runs" "$calls"
}
echo "RESULT|9|small calls, nym / gRPC unary direct|$(awk -v n="${rate[nym]}" -v p="${rate[grpc]}" 'BEGIN { printf "%.2f", n / p }')|>=|1.25|$(detail grpc gRPC)"
echo "RESULT|9|small calls, nym / NATS request-reply|$(awk -v n="${rate[nym]}" -v p="${rate[nats]}" 'BEGIN { printf "%.2f", n / p }')|>=|1.5|$(detail nats NATS)"
