# Pieces shared by the benchmark scripts; sourced, not run:
#   . "$(dirname "$0")/common.sh"
#
# Sets `bin` (NYM_BIN, default build/bin of the optimised build) and
# `bench_name` (the script's file name without .sh, used in messages).
# Functions work in `$dir` (the work folder), kill the processes listed in
# `pids` at exit, and find the gateway's log at "$dir/gw.log".

bench_root=$(cd "$(dirname "$0")/.." && pwd)
bin=${NYM_BIN:-$bench_root/build/bin}
bench_name=$(basename "$0" .sh)

# How long to wait for a port file or a registration: polls and the pause
# between them. A script may set other values after sourcing.
file_polls=500
file_poll_pause=0.02
registration_polls=500
registration_poll_pause=0.02

# Stops with the build hint unless every named program is in $bin.
# NOTE is added after "build it first" (e.g. which package a program needs).
require_programs() {  # note, program...
  local note=$1 program
  shift
  for program in "$@"; do
    if [[ ! -x $bin/$program ]]; then
      echo "$bench_name: $bin/$program is missing; build it first$note:" >&2
      echo "  cmake --preset default && cmake --build build --target $*" >&2
      exit 1
    fi
  done
}

# The work folder and the exit trap that stops what the script started.
# Setting bench_keep_dir=1 leaves the folder in place.
pids=()
bench_keep_dir=0
make_work_dir() {  # name part of the folder under /tmp
  dir=$(mktemp -d "/tmp/nym-$1.XXXXXX")
}
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  if [[ $bench_keep_dir != 1 ]]; then rm -rf "$dir"; fi
}
clean_up_on_exit() { trap cleanup EXIT; }

wait_for_file() {  # file, what
  for _ in $(seq 1 "$file_polls"); do
    [[ -s $1 ]] && return 0
    sleep "$file_poll_pause"
  done
  echo "$bench_name: $2 did not come up" >&2
  exit 1
}

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

# The value of per_second=... in a program's result line.
rate_of() { sed -n 's/.*per_second=\([0-9.]*\).*/\1/p' <<< "$1"; }

# Starts nymgw on a port of the system's choice (or with ARGS in place of
# "--listen 127.0.0.1:0"), logging to $dir/gw.log; sets gw_pid and port.
start_gateway() {  # [args...]
  (( $# )) || set -- --listen 127.0.0.1:0
  "$bin/nymgw" "$@" --port-file "$dir/gw.port" 2> "$dir/gw.log" &
  gw_pid=$!
  pids+=($gw_pid)
  wait_for_file "$dir/gw.port" "nymgw"
  port=$(cat "$dir/gw.port")
}

# The destination BENCH for the callers: $program through the gateway on $port.
write_destination() {
  printf '[BENCH]\nTYPE=R\nPROGRAM_ID=%s\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=%s\n' "$program" "$port" > "$dir/zolnym.ini"
}

# A bench/smallcalls server of $program registered at the gateway on $port.
start_smallcalls_server() {  # log file
  "$bin/smallcalls" serve "$port" "$program" 2> "$1" &
  pids+=($!)
}

# Servers of $program register again after every session, so the gateway's
# log counts one line per registration.
registrations() { grep -c "registered program $program" "$dir/gw.log" || true; }
wait_registered() {  # count, who
  for _ in $(seq 1 "$registration_polls"); do
    (( $(registrations) >= $1 )) && return 0
    sleep "$registration_poll_pause"
  done
  echo "$bench_name: $2 did not register" >&2
  exit 1
}

# A fresh pingpong echo behind a plain_relay; sets echo_pid, relay_pid and
# relay_port.
start_echo_and_relay() {
  rm -f "$dir/echo.port" "$dir/relay.port"
  "$bin/pingpong" echo "$dir/echo.port" &
  echo_pid=$!
  wait_for_file "$dir/echo.port" "pingpong echo"
  "$bin/plain_relay" relay "$dir/relay.port" "$(cat "$dir/echo.port")" &
  relay_pid=$!
  wait_for_file "$dir/relay.port" "plain_relay relay"
  relay_port=$(cat "$dir/relay.port")
}

# One run of $calls 100-byte round trips through the relay; prints the
# pingpong result line.
plain_pingpong_run() {
  start_echo_and_relay
  "$bin/pingpong" ping "$relay_port" "$calls"
  wait "$relay_pid" "$echo_pid"
}

# One run of $calls small nym calls once the server has registered COUNT
# times; prints the smallcalls result line.
nym_smallcalls_run() {  # count
  wait_registered "$1" "the server"
  NYM_INI="$dir/zolnym.ini" "$bin/smallcalls" call BENCH "$calls"
}

# The rate lines of the round-trip scripts: one run, and the median with the
# time of one round trip.
print_run_rate() {  # run, label, round trips per second
  printf 'run %d  %-27s%10.0f round trips/s\n' "$1" "$2" "$3"
}
print_median_rate() {  # label, round trips per second
  printf 'median  %-27s%10.0f round trips/s  (%.1f us each)\n' "$1" "$2" "$(awk -v r="$2" 'BEGIN { print 1e6 / r }')"
}

# Runs COMMAND (which prints a per_second=... line), adds its rate to the
# array named ARRAY and prints the run's line.
record_rate() {  # run, label, array name, command...
  local run=$1 label=$2 out
  local -n recorded_rates=$3
  shift 3
  out=$("$@")
  recorded_rates+=("$(rate_of "$out")")
  print_run_rate "$run" "$label" "${recorded_rates[-1]}"
}

# The comparison peers (bench/grpc_bench, bench/nats_bench, built where
# bench/setup-deps installed their packages).

# A bench/grpc_bench server on a port of the system's choice; sets
# grpc_pid and grpc_port.
start_grpc_server() {
  rm -f "$dir/grpc.port"
  "$bin/grpc_bench" serve "$dir/grpc.port" 2> "$dir/grpc_server.log" &
  grpc_pid=$!
  pids+=($grpc_pid)
  wait_for_file "$dir/grpc.port" "grpc_bench serve"
  grpc_port=$(cat "$dir/grpc.port")
}

# Debian's nats-server on a loopback port of its choice; sets nats_pid and
# nats_url.
start_nats_server() {
  command -v nats-server > /dev/null || { echo "$bench_name: nats-server is missing (bench/setup-deps)" >&2; exit 1; }
  nats-server -a 127.0.0.1 -p -1 -l "$dir/nats.log" &
  nats_pid=$!
  pids+=($nats_pid)
  local nats_port=
  for _ in $(seq 1 "$file_polls"); do
    if [[ -f $dir/nats.log ]] && grep -q 'Server is ready' "$dir/nats.log"; then
      nats_port=$(sed -n 's/.*Listening for client connections on 127\.0\.0\.1:\([0-9]*\).*/\1/p' "$dir/nats.log" | head -n 1)
      break
    fi
    sleep "$file_poll_pause"
  done
  [[ -n $nats_port ]] || { echo "$bench_name: nats-server did not come up" >&2; exit 1; }
  nats_url=nats://127.0.0.1:$nats_port
}

# COUNT bench/nats_bench responders of queue group "bench" on $nats_subject,
# each subscribed before this returns.
start_nats_responders() {  # count
  local i
  for i in $(seq 1 "$1"); do
    rm -f "$dir/responder.$i.ready"
    "$bin/nats_bench" respond "$nats_url" "$nats_subject" bench > "$dir/responder.$i.ready" 2> "$dir/responder.$i.log" &
    pids+=($!)
  done
  for i in $(seq 1 "$1"); do
    wait_for_file "$dir/responder.$i.ready" "nats_bench responder $i"
  done
}

# The value of NAME=... in a program's result line.
field_of() { sed -n "s/.*\\b$1=\\([0-9.]*\\).*/\\1/p" <<< "$2" | head -n 1; }

# Sets tracer to how system calls are counted: TRACER when set, else perf
# where it can attach to a process's tracepoints here, else strace; ends the
# script when neither can.
choose_tracer() {
  tracer=${TRACER:-}
  [[ -n $tracer ]] && return 0
  if command -v perf > /dev/null && perf stat -e raw_syscalls:sys_enter -o /dev/null true 2> /dev/null; then
    tracer=perf
  elif command -v strace > /dev/null; then
    tracer=strace
  else
    echo "$bench_name: neither perf nor strace can trace here (bench/setup-deps installs them)" >&2
    exit 1
  fi
}
