#!/usr/bin/env bash
# The library's cost per small call at each end: CALLS small calls (default
# 20000; bench/smallcalls call, ECHO with 15 characters and a one-line
# table of 80 bytes, over one connection) through nymgw to bench/smallcalls
# serve, with the system calls of the caller and of the server counted: by
# `perf stat` (tracepoint raw_syscalls:sys_enter, and the reads, writes and
# polls one by one) where perf can trace here, else by `strace -c -f`. The
# caller is counted from its start to its end (its start, NymOpen and
# NymClose are a few dozen system calls in all), the server while the calls
# run and until it has registered again. Every answer is checked. Prints
# the counts and system calls per call, and result lines
# (RESULT|19|label|value|op|bound|details; key 19: the library's system
# calls per call).
#
#   bench/library_syscalls.sh [CALLS]     default 20000
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build),
# TRACER (perf or strace: use that one).
set -euo pipefail

. "$(dirname "$0")/common.sh"
calls=${1:-20000}
if ! [[ $calls =~ ^[1-9][0-9]{0,7}$ ]]; then
  echo "usage: bench/library_syscalls.sh [CALLS]" >&2
  exit 2
fi
require_programs "" nymgw smallcalls
make_work_dir library-syscalls
clean_up_on_exit

choose_tracer

start_gateway
program=bench.libsyscalls.$$
start_smallcalls_server "$dir/server.log"
server_pid=${pids[-1]}
write_destination
wait_registered 1 "the server"

# The calls a receive and a send are made of, counted one by one.
detail_calls=(read recvfrom recvmsg poll ppoll sendto sendmsg write)
case $tracer in
  perf)
    events=(raw_syscalls:sys_enter)
    for c in "${detail_calls[@]}"; do events+=("syscalls:sys_enter_$c"); done
    trace_server() { exec perf stat -x, -o "$dir/server.out" -p "$server_pid" $(printf -- '-e %s ' "${events[@]}"); }
    trace_caller() { perf stat -x, -o "$dir/caller.out" $(printf -- '-e %s ' "${events[@]}") -- "$@"; }
    ;;
  strace)
    trace_server() { exec strace -c -f -o "$dir/server.out" -p "$server_pid"; }
    trace_caller() { strace -c -f -o "$dir/caller.out" "$@"; }
    ;;
  *) echo "$bench_name: TRACER must be perf or strace" >&2; exit 2 ;;
esac

trace_server &
tracer_pid=$!
pids+=($tracer_pid)
# Give the tracer time to attach before the first call.
sleep 1
kill -0 "$tracer_pid" 2> /dev/null || { echo "$bench_name: $tracer could not attach to the server" >&2; exit 1; }
out=$(NYM_INI="$dir/zolnym.ini" trace_caller "$bin/smallcalls" call BENCH "$calls")
[[ $(field_of calls "$out") == "$calls" ]] || { echo "$bench_name: the calls failed: $out" >&2; exit 1; }
wait_registered 2 "the server"
kill -INT "$tracer_pid"
wait "$tracer_pid" 2> /dev/null || true

# Reads a tracer's counts into the array named by the second argument:
# total and one entry per system call of detail_calls.
read_counts() {  # file, array name
  local -n into=$2
  [[ -s $1 ]] || { echo "$bench_name: $tracer wrote no counts to $1" >&2; exit 1; }
  case $tracer in
    perf)
      # CSV lines: value,unit,event,...
      while IFS=, read -r value _ event _; do
        [[ $value =~ ^[0-9]+$ ]] || continue
        case $event in
          raw_syscalls:sys_enter) into[total]=$value ;;
          syscalls:sys_enter_*) into[${event#syscalls:sys_enter_}]=$value ;;
        esac
      done < "$1"
      ;;
    strace)
      # The summary table: % time, seconds, usecs/call, calls, [errors,] name.
      local -a f
      while read -r -a f; do
        (( ${#f[@]} >= 5 )) || continue
        [[ ${f[3]} =~ ^[0-9]+$ ]] || continue
        into[${f[-1]}]=${f[3]}
      done < "$1"
      ;;
  esac
  (( ${into[total]:-0} > 0 )) || { echo "$bench_name: $tracer counted no system calls in $1" >&2; exit 1; }
}

per() { awk -v n="$1" -v d="$2" 'BEGIN { printf "%.2f", n / d }'; }
declare -A caller_count server_count
read_counts "$dir/caller.out" caller_count
read_counts "$dir/server.out" server_count

# "recvfrom 1.00, sendmsg 1.00": the detail calls made, per call.
details_of() {  # array name
  local -n counts=$1
  local c text=""
  for c in "${detail_calls[@]}"; do
    (( ${counts[$c]:-0} > 0 )) && text+="${text:+, }$c $(per "${counts[$c]}" "$calls")"
  done
  echo "$text"
}
caller_details=$(details_of caller_count)
server_details=$(details_of server_count)

echo "== $calls small calls through nymgw, counted by $tracer"
printf '%-7s system calls %10d  %6s per call  (%s)\n' caller "${caller_count[total]}" \
  "$(per "${caller_count[total]}" "$calls")" "$caller_details"
printf '%-7s system calls %10d  %6s per call  (%s)\n' server "${server_count[total]}" \
  "$(per "${server_count[total]}" "$calls")" "$server_details"
echo
# A receive that waits is one read; a call sends its message in one
# sendmsg: 2 per call at each end, plus the share of the start and end
# (the caller's start is about 190 system calls: 0.1 per call over 2000).
echo "RESULT|19|caller system calls per small call|$(per "${caller_count[total]}" "$calls")|<=|2.2|over $calls calls, the caller's start and NymOpen included ($tracer): $caller_details"
echo "RESULT|19|server system calls per small call|$(per "${server_count[total]}" "$calls")|<=|2.2|over $calls calls, the next registration included ($tracer): $server_details"
