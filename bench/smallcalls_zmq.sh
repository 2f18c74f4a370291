#!/usr/bin/env bash
# Small calls beside both references, in one run: round trips per second of
# - nym calls over one connection through nymgw (bench/smallcalls call:
#   NymCallReceive of ECHO, one short export parameter, a one-line table of
#   80 bytes, answered by bench/smallcalls serve),
# - a plain 100-byte TCP ping-pong through bench/plain_relay,
# - a 100-byte request/reply through a broker (bench/zmq_reqrep: REQ ->
#   ROUTER/DEALER proxy -> REP).
# The three alternate, RUNS times each; prints every run, the medians and
# the ratios nym / plain and nym / broker.
#
#   bench/smallcalls_zmq.sh [CALLS [RUNS]]     default 20000 calls, 3 runs
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
calls=${1:-20000}
runs=${2:-3}
if ! [[ $calls =~ ^[1-9][0-9]{0,7}$ && $runs =~ ^[1-9][0-9]?$ ]]; then
  echo "usage: bench/smallcalls_zmq.sh [CALLS [RUNS]]" >&2
  exit 2
fi
bin=${NYM_BIN:-$root/build/bin}
for program in nymgw smallcalls pingpong plain_relay zmq_reqrep; do
  if [[ ! -x $bin/$program ]]; then
    echo "smallcalls_zmq: $bin/$program is missing; build it first (zmq_reqrep needs libzmq3-dev):" >&2
    echo "  cmake --preset default && cmake --build build --target nymgw smallcalls pingpong plain_relay zmq_reqrep" >&2
    exit 1
  fi
done
dir=$(mktemp -d /tmp/nym-smallcalls-zmq.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT

wait_for_file() {  # file, what
  for _ in $(seq 1 500); do
    [[ -s $1 ]] && return 0
    sleep 0.02
  done
  echo "smallcalls_zmq: $2 did not come up" >&2
  exit 1
}
rate_of() { sed -n 's/.*per_second=\([0-9.]*\).*/\1/p' <<< "$1"; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# One gateway and one server for all nym runs; the server registers again
# after each caller has gone.
"$bin/nymgw" --listen 127.0.0.1:0 --port-file "$dir/gw.port" 2> "$dir/gw.log" &
pids+=($!)
wait_for_file "$dir/gw.port" "nymgw"
port=$(cat "$dir/gw.port")
program=bench.smallcalls.$$
"$bin/smallcalls" serve "$port" "$program" 2> "$dir/server.log" &
pids+=($!)
printf '[BENCH]\nTYPE=R\nPROGRAM_ID=%s\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=%s\n' "$program" "$port" > "$dir/zolnym.ini"

# One broker and one replying server for all broker runs.
"$bin/zmq_reqrep" broker "$dir/broker.ports" 2> "$dir/broker.log" &
pids+=($!)
wait_for_file "$dir/broker.ports" "zmq_reqrep broker"
read -r front back < "$dir/broker.ports"
"$bin/zmq_reqrep" server "$back" 2> "$dir/zmq_server.log" &
pids+=($!)

registrations() { grep -c "registered program $program" "$dir/gw.log" || true; }
wait_registered() {  # count
  for _ in $(seq 1 500); do
    (( $(registrations) >= $1 )) && return 0
    sleep 0.02
  done
  echo "smallcalls_zmq: the server did not register" >&2
  exit 1
}

nym_run() {  # run number
  wait_registered "$1"
  NYM_INI="$dir/zolnym.ini" "$bin/smallcalls" call BENCH "$calls"
}

plain_run() {
  rm -f "$dir/echo.port" "$dir/relay.port"
  "$bin/pingpong" echo "$dir/echo.port" &
  local echo_pid=$!
  wait_for_file "$dir/echo.port" "pingpong echo"
  "$bin/plain_relay" relay "$dir/relay.port" "$(cat "$dir/echo.port")" &
  local relay_pid=$!
  wait_for_file "$dir/relay.port" "plain_relay relay"
  "$bin/pingpong" ping "$(cat "$dir/relay.port")" "$calls"
  wait "$relay_pid" "$echo_pid"
}

zmq_run() { "$bin/zmq_reqrep" client "$front" "$calls"; }

nym_rates=()
plain_rates=()
zmq_rates=()
echo "== $calls round trips per run, $runs runs each, alternating"
for run in $(seq 1 "$runs"); do
  out=$(plain_run)
  plain_rates+=("$(rate_of "$out")")
  printf 'run %d  plain ping-pong via relay  %10.0f round trips/s\n' "$run" "${plain_rates[-1]}"
  out=$(zmq_run)
  zmq_rates+=("$(rate_of "$out")")
  printf 'run %d  request/reply via broker   %10.0f round trips/s\n' "$run" "${zmq_rates[-1]}"
  out=$(nym_run "$run")
  nym_rates+=("$(rate_of "$out")")
  printf 'run %d  nym calls via nymgw        %10.0f round trips/s\n' "$run" "${nym_rates[-1]}"
done
plain=$(median "${plain_rates[@]}")
zmq=$(median "${zmq_rates[@]}")
nym=$(median "${nym_rates[@]}")
per_call() { awk -v r="$1" 'BEGIN { print 1e6 / r }'; }
echo
printf 'median  plain ping-pong via relay  %10.0f round trips/s  (%.1f us each)\n' "$plain" "$(per_call "$plain")"
printf 'median  request/reply via broker   %10.0f round trips/s  (%.1f us each)\n' "$zmq" "$(per_call "$zmq")"
printf 'median  nym calls via nymgw        %10.0f round trips/s  (%.1f us each)\n' "$nym" "$(per_call "$nym")"
awk -v n="$nym" -v p="$plain" 'BEGIN { printf "ratio   nym / plain                %10.2f  (target at least 0.80)\n", n / p }'
awk -v n="$nym" -v z="$zmq" 'BEGIN { printf "ratio   nym / broker               %10.2f  (target at least 2.00)\n", n / z }'
