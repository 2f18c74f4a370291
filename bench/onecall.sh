#!/usr/bin/env bash
# A call per process: the time from starting a process to its exit, for
# - nymcall making one small call (ECHO with one short export parameter and
#   a one-line table of 80 bytes) through nymgw to a registered server
#   (bench/smallcalls serve),
# - a trivial program (bench/pingpong ping PORT 1) that connects to the
#   plain relay (bench/plain_relay) and makes one 100-byte round trip.
# Each repetition times one process of each kind, alternating which goes
# first; the relay, echo and the server's registration are set up before
# the clock starts. Prints the medians per process and their ratio.
#
#   bench/onecall.sh [REPETITIONS]     default 200
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
reps=${1:-200}
if ! [[ $reps =~ ^[1-9][0-9]{0,4}$ ]]; then
  echo "usage: bench/onecall.sh [REPETITIONS]   (1..99999)" >&2
  exit 2
fi
bin=${NYM_BIN:-$root/build/bin}
for program in nymgw nymcall smallcalls pingpong plain_relay elapsed_us; do
  if [[ ! -x $bin/$program ]]; then
    echo "onecall: $bin/$program is missing; build it first:" >&2
    echo "  cmake --preset default && cmake --build build --target nymgw nymcall smallcalls pingpong plain_relay elapsed_us" >&2
    exit 1
  fi
done
dir=$(mktemp -d /tmp/nym-onecall.XXXXXX)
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
    sleep 0.01
  done
  echo "onecall: $2 did not come up" >&2
  exit 1
}
us_of() { sed -n 's/^elapsed_us=\([0-9]*\)$/\1/p' "$1" | tail -n 1; }
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

"$bin/nymgw" --listen 127.0.0.1:0 --port-file "$dir/gw.port" 2> "$dir/gw.log" &
pids+=($!)
wait_for_file "$dir/gw.port" "nymgw"
port=$(cat "$dir/gw.port")
program=bench.onecall.$$
"$bin/smallcalls" serve "$port" "$program" 2> "$dir/server.log" &
pids+=($!)
printf '[BENCH]\nTYPE=R\nPROGRAM_ID=%s\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=%s\n' "$program" "$port" > "$dir/zolnym.ini"
printf '%080d\n' 0 | tr 0 x > "$dir/line.txt"

registrations() { grep -c "registered program $program" "$dir/gw.log" || true; }
wait_registered() {  # count
  for _ in $(seq 1 1000); do
    (( $(registrations) >= $1 )) && return 0
    sleep 0.005
  done
  echo "onecall: the server did not register" >&2
  exit 1
}

nym_once() {  # repetition number -> microseconds on stdout
  wait_registered "$1"
  if ! NYM_INI="$dir/zolnym.ini" "$bin/elapsed_us" "$bin/nymcall" -d BENCH -F ECHO \
      -E "IN=$(printf '%015d' "$1")" -T "LINE,80,r=$dir/line.txt" 2> "$dir/nym.time"; then
    cat "$dir/nym.time" >&2
    exit 1
  fi
  us_of "$dir/nym.time"
}

plain_once() {  # -> microseconds on stdout
  rm -f "$dir/echo.port" "$dir/relay.port"
  "$bin/pingpong" echo "$dir/echo.port" &
  local echo_pid=$!
  wait_for_file "$dir/echo.port" "pingpong echo"
  "$bin/plain_relay" relay "$dir/relay.port" "$(cat "$dir/echo.port")" &
  local relay_pid=$!
  wait_for_file "$dir/relay.port" "plain_relay relay"
  if ! "$bin/elapsed_us" "$bin/pingpong" ping "$(cat "$dir/relay.port")" 1 > /dev/null 2> "$dir/plain.time"; then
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
