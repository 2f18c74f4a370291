#!/usr/bin/env bash
# Many callers beside gRPC and NATS: CALLERS caller processes (default 200)
# calling for SECONDS (default 10), every answer checked, calls answered
# while the clock ran counted:
# - nym: through one nymgw to SERVERS registered servers (default 8,
#   bench/smallcalls serve); each caller makes sessions of CALLS calls
#   (default 50: open, calls, close) one after the other, so the callers
#   waiting in the gateway take turns (bench/manycallers --seconds);
# - gRPC: one synchronous server, each caller with its own channel,
#   connected before the clock starts, calling back to back
#   (bench/grpc_bench crowd);
# - NATS: through nats-server to a queue group of SERVERS responders, each
#   caller with its own connection, connected before the clock starts
#   (bench/nats_bench crowd).
# The three alternate RUNS times (default 5). Prints every run, the medians,
# the ratios and result lines (RESULT|10|label|value|op|bound|details; key
# 10: many callers beside gRPC and NATS).
#
#   bench/peers_manycallers.sh [CALLERS [SECONDS [RUNS [SERVERS [CALLS]]]]]
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

. "$(dirname "$0")/common.sh"
callers=${1:-200}
seconds=${2:-10}
runs=${3:-5}
servers=${4:-8}
calls=${5:-50}
if ! [[ $callers =~ ^[1-9][0-9]{0,3}$ && $seconds =~ ^[1-9][0-9]{0,3}$ && $runs =~ ^[1-9][0-9]?$ &&
        $servers =~ ^[1-9][0-9]?$ && $calls =~ ^[1-9][0-9]{0,4}$ ]]; then
  echo "usage: bench/peers_manycallers.sh [CALLERS [SECONDS [RUNS [SERVERS [CALLS]]]]]" >&2
  exit 2
fi
require_programs " (grpc_bench and nats_bench need bench/setup-deps)" nymgw smallcalls manycallers grpc_bench nats_bench
want_fds=$((4 * (callers + servers) + 64))
ulimit -n "$want_fds" 2> /dev/null || ulimit -n "$(ulimit -Hn)"
make_work_dir peers-manycallers
clean_up_on_exit

cat > "$dir/gw.ini" <<INI
listen = 127.0.0.1:0
max_connections = $((callers + servers + 64))
max_handshakes = $((callers + servers + 64))
max_waiting_per_program = $((callers + 64))
busy_wait_ms = 600000
INI
start_gateway --config "$dir/gw.ini"
program=bench.peers.$$
for s in $(seq 1 "$servers"); do
  start_smallcalls_server "$dir/server.$s.log"
done
write_destination
wait_registered "$servers" "the servers"
start_grpc_server
start_nats_server
nats_subject=bench.echo
start_nats_responders "$servers"

declare -A rates
kinds=(nym grpc nats)
declare -A names=([nym]="nym, $servers servers" [grpc]="gRPC, one sync server" [nats]="NATS, $servers responders")
run_kind() {  # kind, run
  local out
  case $1 in
    nym) out=$(NYM_INI="$dir/zolnym.ini" "$bin/manycallers" BENCH "$callers" "$calls" --seconds "$seconds" 2> "$dir/crowd.err") ;;
    grpc) out=$("$bin/grpc_bench" crowd "$grpc_port" "$callers" "$seconds" 2> "$dir/crowd.err") ;;
    nats) out=$("$bin/nats_bench" crowd "$nats_url" "$nats_subject" "$callers" "$seconds" 2> "$dir/crowd.err") ;;
  esac || { echo "$bench_name: $1: $out" >&2; head -n 20 "$dir/crowd.err" >&2; exit 1; }
  if [[ $(field_of failed "$out") != 0 || $(field_of callers "$out") != "$callers" ]]; then
    echo "$bench_name: $1: not every caller was answered: $out" >&2
    head -n 20 "$dir/crowd.err" >&2
    exit 1
  fi
  rates[$1]+=" $(field_of per_second "$out")"
  printf 'run %d  %-24s %10.0f calls/s  (%s calls in %.2f s)\n' "$2" "${names[$1]}" "$(field_of per_second "$out")" \
    "$(field_of calls "$out")" "$(field_of seconds "$out")"
  # Let every nym server register again before the next run.
  [[ $1 != nym ]] || sleep 1
}

echo "== $callers callers for $seconds s; $runs runs each, alternating nym, gRPC, NATS"
for run in $(seq 1 "$runs"); do
  for kind in "${kinds[@]}"; do run_kind "$kind" "$run"; done
done
declare -A rate
echo
for kind in "${kinds[@]}"; do
  # shellcheck disable=SC2086
  rate[$kind]=$(median ${rates[$kind]})
  printf 'median  %-24s %10.0f calls/s, every answer checked\n' "${names[$kind]}" "${rate[$kind]}"
done
awk -v n="${rate[nym]}" -v g="${rate[grpc]}" -v s="${rate[nats]}" 'BEGIN {
  printf "ratio   nym / gRPC               %10.2f  (target at least 2)\n", n / g
  printf "ratio   nym / NATS               %10.2f  (target at least 1)\n", n / s }'
echo
detail() {  # kind, name
  printf 'nym %.0f calls/s (sessions of %d calls), %s %.0f calls/s; medians of %d alternating runs of %d s' \
    "${rate[nym]}" "$calls" "$2" "${rate[$1]}" "$runs" "$seconds"
}
echo "RESULT|10|$callers callers, nym ($servers servers) / gRPC (one sync server)|$(awk -v n="${rate[nym]}" -v p="${rate[grpc]}" 'BEGIN { printf "%.2f", n / p }')|>=|2|$(detail grpc gRPC)"
echo "RESULT|10|$callers callers, nym / NATS ($servers responders)|$(awk -v n="${rate[nym]}" -v p="${rate[nats]}" 'BEGIN { printf "%.2f", n / p }')|>=|1|$(detail nats NATS)"
