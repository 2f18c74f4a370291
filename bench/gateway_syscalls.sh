#!/usr/bin/env bash
# The gateway's cost per relayed small call: CALLS small calls (default
# 20000; bench/smallcalls call, ECHO with 15 characters and a one-line
# table of 80 bytes, over one connection) through nymgw to bench/smallcalls
# serve, with nymgw's system calls counted while they run: by `perf stat`
# (tracepoints raw_syscalls:sys_enter and the epoll_wait exits) where perf
# can trace here, else by `strace -c -f`. Every answer is checked. Prints
# the counts, system calls and wake-ups (epoll_wait returns) per call and
# per direction (a call crosses the gateway twice: the call one way, the
# reply the other), and result lines (RESULT|14|label|value|op|bound|
# details; key 14: the gateway's cost per call). The counts include the
# caller's one open and close, a few dozen calls in all.
#
#   bench/gateway_syscalls.sh [CALLS]     default 20000
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build),
# TRACER (perf or strace: use that one).
set -euo pipefail

. "$(dirname "$0")/common.sh"
calls=${1:-20000}
if ! [[ $calls =~ ^[1-9][0-9]{0,7}$ ]]; then
  echo "usage: bench/gateway_syscalls.sh [CALLS]" >&2
  exit 2
fi
require_programs "" nymgw smallcalls
make_work_dir gateway-syscalls
clean_up_on_exit

choose_tracer

start_gateway
program=bench.syscalls.$$
start_smallcalls_server "$dir/server.log"
write_destination
wait_registered 1 "the server"

# The per-call details: the reads and writes the relay makes.
detail_calls=(read readv recvfrom recvmsg write writev sendto sendmsg epoll_ctl)
case $tracer in
  perf)
    events=(raw_syscalls:sys_enter syscalls:sys_exit_epoll_wait syscalls:sys_exit_epoll_pwait context-switches)
    for c in "${detail_calls[@]}"; do events+=("syscalls:sys_enter_$c"); done
    perf stat -x, -o "$dir/trace.out" -p "$gw_pid" $(printf -- '-e %s ' "${events[@]}") &
    ;;
  strace)
    strace -c -f -o "$dir/trace.out" -p "$gw_pid" &
    ;;
  *) echo "$bench_name: TRACER must be perf or strace" >&2; exit 2 ;;
esac
tracer_pid=$!
pids+=($tracer_pid)
# Give the tracer time to attach before the first call.
sleep 1
kill -0 "$tracer_pid" 2> /dev/null || { echo "$bench_name: $tracer could not attach to nymgw" >&2; exit 1; }
out=$(NYM_INI="$dir/zolnym.ini" "$bin/smallcalls" call BENCH "$calls")
[[ $(field_of calls "$out") == "$calls" ]] || { echo "$bench_name: the calls failed: $out" >&2; exit 1; }
# The server's registration for the next session is counted too, as every
# session's end costs it; then the tracer stops and writes its counts.
wait_registered 2 "the server"
kill -INT "$tracer_pid"
wait "$tracer_pid" 2> /dev/null || true
[[ -s $dir/trace.out ]] || { echo "$bench_name: $tracer wrote no counts" >&2; exit 1; }

declare -A count
case $tracer in
  perf)
    # CSV lines: value,unit,event,...
    while IFS=, read -r value _ event _; do
      [[ $value =~ ^[0-9]+$ ]] || continue
      count[$event]=$value
    done < "$dir/trace.out"
    total=${count[raw_syscalls:sys_enter]:-0}
    wakeups=$(( ${count[syscalls:sys_exit_epoll_wait]:-0} + ${count[syscalls:sys_exit_epoll_pwait]:-0} ))
    switches=${count[context-switches]:-0}
    for c in "${detail_calls[@]}"; do count[$c]=${count[syscalls:sys_enter_$c]:-0}; done
    ;;
  strace)
    # The summary table: % time, seconds, usecs/call, calls, [errors,] name.
    while read -r -a f; do
      (( ${#f[@]} >= 5 )) || continue
      [[ ${f[3]} =~ ^[0-9]+$ ]] || continue
      count[${f[-1]}]=${f[3]}
    done < "$dir/trace.out"
    total=${count[total]:-0}
    wakeups=$(( ${count[epoll_wait]:-0} + ${count[epoll_pwait]:-0} ))
    switches=-
    ;;
esac
(( total > 0 )) || { echo "$bench_name: $tracer counted no system calls" >&2; cat "$dir/trace.out" >&2; exit 1; }

per() { awk -v n="$1" -v d="$2" 'BEGIN { printf "%.2f", n / d }'; }
echo "== $calls small calls through nymgw, counted by $tracer"
printf 'nymgw   system calls %10d  %6s per call  %6s per call and direction\n' "$total" "$(per "$total" "$calls")" \
  "$(per "$total" $((2 * calls)))"
printf 'nymgw   wake-ups     %10d  %6s per call  %6s per call and direction  (epoll_wait returns)\n' "$wakeups" \
  "$(per "$wakeups" "$calls")" "$(per "$wakeups" $((2 * calls)))"
[[ $switches == - ]] || printf 'nymgw   context switches %6d  %6s per call\n' "$switches" "$(per "$switches" "$calls")"
details=""
for c in "${detail_calls[@]}"; do
  (( ${count[$c]:-0} > 0 )) && details+="${details:+, }$c $(per "${count[$c]}" "$calls")"
done
echo "per call: $details"
echo
echo "RESULT|14|nymgw system calls per relayed call and direction|$(per "$total" $((2 * calls)))|<=|4|$(per "$total" "$calls") per call over $calls calls ($tracer): $details"
echo "RESULT|14|nymgw wake-ups per relayed call and direction|$(per "$wakeups" $((2 * calls)))|<=|1|epoll_wait returns, $(per "$wakeups" "$calls") per call over $calls calls ($tracer)"
