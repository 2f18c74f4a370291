#!/usr/bin/env bash
# A group of three gateways under faults. Three nymgw on 127.0.0.2, .3 and
# .4 (each with its monitoring port), two nymfiler servers registered with
# all three (GATEWAYS in their destination), and callers that reach the
# group through HAProxy in TCP mode on 127.0.0.1 (health check: GET /healthz
# on each gateway's monitoring port), or with --direct through GATEWAYS in
# their own destination (no balancer). LOOPS concurrent loops make CALLS
# calls of ZQEL_WRITE_FILE with nymcall, each call appending a table of its
# own (1 to 5 lines naming the call) to a file of its own, while:
#   - at 20% of the calls gateway 1 is killed (SIGKILL), and started again
#     at 40% (at least MIN_DOWN seconds later);
#   - at 55% gateway 2 is stopped (SIGTERM: it drains and exits), and
#     started again at 75% (at least MIN_DOWN seconds after it exited).
# A call whose nymcall failed before its connection was open (the first line
# of its error block names "open") never sent a CALL, so its loop opens again
# after a pause, for at most OPEN_RETRY_S seconds (0: never); a call that
# fails later is never made again.
#
# Afterwards every call is checked:
#   - succeeded: nymcall exited 0, its returned table (w= file) and the
#     server's file each hold exactly the call's table;
#   - failed: nymcall exited non-zero with an error block; the server's file
#     is either missing (not executed) or holds the table once (executed, the
#     answer lost with its gateway);
#   - duplicate: a server's file holding the table more than once (the call
#     executed twice; appending makes that visible); must be none;
#   - anything else (a hung nymcall, a wrong table, a file no call names,
#     a failure without a message) is counted as unexplained; must be none.
# The time for the servers to come back to each restarted gateway is the
# time from its start until each nymfiler has registered there again (the
# library's trace of each server, TRACE=1), beside the time until the
# gateway's /metrics shows a registration; the library
# retries a gateway with a backoff (1 s doubling to 60 s, with jitter), so
# the bound is the pause reached while the gateway was down (at most twice
# the time it was down, plus a second), at most 60 s.
#
#   bench/gateway_group_faults.sh [--direct] [CALLS [LOOPS]]   default 2000 20
#
# Prints the counts (succeeded, failed by error text, opens made again by
# error text, files written, duplicates, re-registration times) and
# RESULT|16|label|value|op|bound|details lines (key 16: gateway group
# faults). Needs: haproxy (installed with apt-get when missing and run as
# root; not for --direct), curl and ss (iproute2).
# Environment: NYM_BIN (programs, default build/bin of the optimised build),
# KEEP=1 keeps the work folder, MIN_DOWN (seconds, default 5), OPEN_RETRY_S
# (default 30).
set -euo pipefail

. "$(dirname "$0")/common.sh"
mode=haproxy
if [[ ${1:-} == --direct ]]; then
  mode=direct
  shift
fi
calls=${1:-2000}
loops=${2:-20}
min_down=${MIN_DOWN:-5}
open_retry_s=${OPEN_RETRY_S:-30}
if ! [[ $calls =~ ^[1-9][0-9]{0,5}$ && $loops =~ ^[1-9][0-9]{0,2}$ && $min_down =~ ^[0-9]{1,3}$ &&
        $open_retry_s =~ ^[0-9]{1,4}$ ]] || (( calls < loops )); then
  echo "usage: bench/gateway_group_faults.sh [--direct] [CALLS [LOOPS]]   (calls >= loops; MIN_DOWN, OPEN_RETRY_S seconds)" >&2
  exit 2
fi
require_programs "" nymgw nymfiler nymcall
for tool in curl ss timeout date; do
  command -v "$tool" > /dev/null || { echo "$bench_name: $tool is missing" >&2; exit 1; }
done
if [[ $mode == haproxy ]] && ! command -v haproxy > /dev/null; then
  if [[ $(id -u) != 0 ]]; then
    echo "$bench_name: haproxy is missing; install it (apt-get install haproxy) or run as root, or use --direct" >&2
    exit 1
  fi
  echo "== installing haproxy"
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends haproxy > /dev/null ||
    { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends haproxy > /dev/null; } ||
    { echo "$bench_name: installing haproxy failed" >&2; exit 1; }
fi
make_work_dir group-faults
bench_keep_dir=${KEEP:-0}
# Besides what common.sh stops: the servers' restart loops are told to
# stop first, then their nymfiler processes are ended.
loop_pids=()
stop_servers() {
  touch "$dir/stop"
  local n
  for n in 1 2; do [[ -s $dir/srv$n/pid ]] && kill "$(cat "$dir/srv$n/pid")" 2> /dev/null || true; done
}
trap 'stop_servers; cleanup' EXIT
mkdir -p "$dir/files" "$dir/in" "$dir/ret" "$dir/err" "$dir/results" "$dir/srv1" "$dir/srv2"
now() { date +%s.%N; }
since() { awk -v a="$1" -v b="$(now)" 'BEGIN { printf "%.2f", b - a }'; }
program=bench.group.$$

# --- the gateways ------------------------------------------------------------
gw_addr=(- 127.0.0.2 127.0.0.3 127.0.0.4)
gw_port=(- 0 0 0)
gw_mon=(- 0 0 0)
gw_pid=(- 0 0 0)
# Starts gateway G; the first time on ports the system picks, later on the
# same ports again (so that the servers' and the balancer's lists stay right).
start_group_gateway() {  # g
  local g=$1 addr=${gw_addr[$1]}
  cat > "$dir/gw$g.ini" <<INI
listen = $addr:${gw_port[$g]}
monitor_listen = $addr:${gw_mon[$g]}
max_connections = 1024
max_handshakes = 512
INI
  rm -f "$dir/gw$g.port" "$dir/gw$g.mon"
  "$bin/nymgw" --config "$dir/gw$g.ini" --port-file "$dir/gw$g.port" --monitor-port-file "$dir/gw$g.mon" \
    2>> "$dir/gw$g.log" &
  gw_pid[g]=$!
  pids+=("${gw_pid[g]}")
  wait_for_file "$dir/gw$g.port" "nymgw $g on $addr"
  wait_for_file "$dir/gw$g.mon" "nymgw $g's monitoring port"
  gw_port[g]=$(cat "$dir/gw$g.port")
  gw_mon[g]=$(cat "$dir/gw$g.mon")
}
metric() {  # g, metric name: the sum over its label sets, 0 when unreachable
  { curl -fsS --max-time 2 "http://${gw_addr[$1]}:${gw_mon[$1]}/metrics" 2> /dev/null || true; } |
    awk -v m="$2" '$1 == m || index($1, m "{") == 1 { s += $2 } END { printf "%.0f\n", s }'
}
for g in 1 2 3; do start_group_gateway "$g"; done
gateways="${gw_addr[1]}:${gw_port[1]}, ${gw_addr[2]}:${gw_port[2]}, ${gw_addr[3]}:${gw_port[3]}"

# --- the balancer --------------------------------------------------------------
# A free port on 127.0.0.1: the system's choice is not available to HAProxy,
# so take a random one that nothing listens on, and try again if the bind fails.
free_port() {
  local p
  while :; do
    p=$((20000 + RANDOM % 20000))
    [[ -z $(ss -Hltn "sport = :$p") ]] && { echo "$p"; return; }
  done
}
write_haproxy_cfg() {
  cat > "$dir/haproxy.cfg" <<CFG
global
    maxconn 4096

defaults
    mode tcp
    timeout connect 2s
    timeout client 120s
    timeout server 120s
    # A gateway that refuses the connection (down, not yet seen by the
    # check) is tried again once, then another gateway is taken: nothing
    # has been sent to it yet.
    retries 1
    option redispatch 1

frontend nym_callers
    bind 127.0.0.1:$ha_port
    default_backend nym_gateways

backend nym_gateways
    balance leastconn
    option httpchk
    http-check send meth GET uri /healthz
    http-check expect status 200
    default-server inter 500ms fall 2 rise 2
    server gw1 ${gw_addr[1]}:${gw_port[1]} check addr ${gw_addr[1]} port ${gw_mon[1]}
    server gw2 ${gw_addr[2]}:${gw_port[2]} check addr ${gw_addr[2]} port ${gw_mon[2]}
    server gw3 ${gw_addr[3]}:${gw_port[3]} check addr ${gw_addr[3]} port ${gw_mon[3]}

listen stats
    mode http
    bind 127.0.0.1:$stats_port
    stats enable
    stats uri /stats
CFG
}
# The balancer's view of each gateway: "gw1=UP gw2=DOWN ..."
haproxy_states() {
  curl -fsS --max-time 2 "http://127.0.0.1:$stats_port/stats;csv" 2> /dev/null |
    awk -F, '$1 == "nym_gateways" && $2 ~ /^gw/ { printf "%s%s=%s", sep, $2, $18; sep = " " }'
}
if [[ $mode == haproxy ]]; then
  for attempt in 1 2 3 4 5; do
    ha_port=$(free_port)
    stats_port=$(free_port)
    write_haproxy_cfg
    haproxy -db -f "$dir/haproxy.cfg" > "$dir/haproxy.log" 2>&1 &
    ha_pid=$!
    pids+=("$ha_pid")
    for _ in $(seq 1 100); do
      [[ $(haproxy_states) == "gw1=UP gw2=UP gw3=UP" ]] && break
      kill -0 "$ha_pid" 2> /dev/null || break
      sleep 0.1
    done
    [[ $(haproxy_states) == "gw1=UP gw2=UP gw3=UP" ]] && break
    kill "$ha_pid" 2> /dev/null || true
    wait "$ha_pid" 2> /dev/null || true
    (( attempt < 5 )) || { echo "$bench_name: haproxy did not come up:" >&2; tail -n 5 "$dir/haproxy.log" >&2; exit 1; }
  done
fi

# --- the destinations and the servers --------------------------------------------
{
  printf '[FILER]\nTYPE=R\nPROGRAM_ID=%s\nGATEWAYS=%s\nTRACE=1\n\n' "$program" "$gateways"
  printf '[DIRECT]\nTYPE=R\nPROGRAM_ID=%s\nGATEWAYS=%s\nGATEWAY_ORDER=random\n\n' "$program" "$gateways"
  [[ $mode == direct ]] ||
    printf '[BALANCED]\nTYPE=R\nPROGRAM_ID=%s\nGATEWAY_HOST=127.0.0.1\nGATEWAY_SERVICE=%s\n' "$program" "$ha_port"
} > "$dir/zolnym.ini"
export NYM_INI=$dir/zolnym.ini
destination=$([[ $mode == direct ]] && echo DIRECT || echo BALANCED)

# Each server runs as under systemd's Restart=always: started again when it
# ends. Both write below the same base folder, so a call's file is the same
# whichever server takes it.
start_server() {  # n
  (
    cd "$dir/srv$1"
    while [[ ! -e $dir/stop ]]; do
      NYMFILER_BASE_DIR=$dir/files "$bin/nymfiler" -DFILER >> "$dir/srv$1/out.log" 2>&1 &
      echo $! > "$dir/srv$1/pid"
      wait $! && status=0 || status=$?
      [[ -e $dir/stop ]] || echo "$(date -u +%T.%N) nymfiler ended with status $status" >> "$dir/srv$1/ends.log"
      sleep 0.2
    done
  ) &
  pids+=($!)
}
start_server 1
start_server 2
# Registered: both servers at every gateway (idle or busy).
for g in 1 2 3; do
  for _ in $(seq 1 500); do
    (( $(metric "$g" nym_gateway_registrations) >= 2 )) && break
    sleep 0.02
  done
  (( $(metric "$g" nym_gateway_registrations) >= 2 )) ||
    { echo "$bench_name: the servers did not register with gateway $g" >&2; tail -n 20 "$dir/srv1/out.log" >&2; exit 1; }
done

# --- the callers ---------------------------------------------------------------
# Call ID's table: 1 to 5 lines that name the call, so that every file is
# different and a second execution doubles it.
write_table() {  # id, file
  local n=$((1 + $1 % 5)) k
  for k in $(seq 1 "$n"); do printf 'call %06d line %d of %d, written once %s\n' "$1" "$k" "$n" "$program"; done > "$2"
}
caller_loop() {  # loop number
  local loop=$1 j id started status tries first
  for j in $(seq 1 $((calls / loops))); do
    id=$(( (loop - 1) * (calls / loops) + j ))
    write_table "$id" "$dir/in/$id.txt"
    started=$(now)
    tries=0
    while :; do
      tries=$((tries + 1))
      timeout -k 5 120 "$bin/nymcall" -d "$destination" -F ZQEL_WRITE_FILE -E "FILE=/c$id.dat" -E APPEND=X \
        -T "FILEDATA,80,r=$dir/in/$id.txt,w=$dir/ret/$id.dat" 2> "$dir/err/$id.txt" && status=0 || status=$?
      (( status != 0 )) || break
      first=$(head -n 1 "$dir/err/$id.txt")
      # Refused or unreachable before the call: nothing was sent, so open again.
      [[ $first == "NYM error : operation/code open" ]] || break
      awk -v a="$started" -v b="$(now)" -v lim="$open_retry_s" 'BEGIN { exit !(b - a < lim) }' || break
      cp "$dir/err/$id.txt" "$dir/err/$id.open.$tries"
      sleep 0.02
    done
    echo "$id $status $tries" >> "$dir/results/$loop"
  done
}
calls=$(( (calls / loops) * loops ))
done_calls() { cat "$dir/results/"* 2> /dev/null | wc -l; }
# Waits until PERCENT of the calls are done, or no loop is left.
wait_progress() {  # percent
  local pid alive
  while (( $(done_calls) * 100 < $1 * calls )); do
    alive=0
    for pid in "${loop_pids[@]}"; do kill -0 "$pid" 2> /dev/null && alive=1 && break; done
    (( alive )) || return 0
    sleep 0.05
  done
}

# Records when gateway G's /metrics first shows a registration (or a
# session) after T0; writes the seconds to FILE.
watch_return() {  # g, t0, file
  local g=$1 t0=$2 out=$3 m=-
  # The longest pause between tries is 60 s.
  while awk -v a="$t0" -v b="$(now)" 'BEGIN { exit !(b - a < 100) }'; do
    if (( $(metric "$g" nym_gateway_registrations) + $(metric "$g" nym_gateway_sessions_started_total) > 0 )); then
      m=$(since "$t0")
      break
    fi
    sleep 0.1
  done
  echo "$m" > "$out"
}
# When server N registered at gateway G first after STAMP (local time, as
# the trace writes it; T0 the same moment in seconds): the library's trace
# of each server (TRACE=1, dev_nym in its folder) names every registration
# with its gateway, to the millisecond. Prints the seconds, or - for never.
server_back() {  # n, g, stamp, t0
  local when
  when=$(awk -v s="$3" -v w="${gw_addr[$2]}:${gw_port[$2]}" \
    '$4 == "NymAccept" && $5 == "registered" && $NF == w && ($1 " " $2) >= s { print $1 " " $2; exit }' \
    "$dir/srv$1/dev_nym" 2> /dev/null || true)
  if [[ -z $when ]]; then echo -; return; fi
  awk -v a="$(date -d "$when" +%s.%N)" -v b="$4" 'BEGIN { printf "%.2f\n", a - b }'
}
stamp() { date '+%Y-%m-%d %H:%M:%S.%3N'; }

echo "== $calls calls from $loops loops through $([[ $mode == direct ]] && echo "GATEWAYS ($gateways)" ||
  echo "HAProxy on 127.0.0.1:$ha_port"), gateways $gateways"
t_start=$(now)
for loop in $(seq 1 "$loops"); do
  caller_loop "$loop" &
  loop_pids+=($!)
  pids+=($!)
done

log_event() { printf '%7.2f s  %5d calls done  %s\n' "$(since "$t_start")" "$(done_calls)" "$*" | tee -a "$dir/events.log"; }
states() { [[ $mode == direct ]] || echo " [haproxy: $(haproxy_states)]"; }

wait_progress 20
t_kill=$(now)
kill -KILL "${gw_pid[1]}"
wait "${gw_pid[1]}" 2> /dev/null || true
log_event "gateway 1 killed (SIGKILL)$(states)"
wait_progress 40
while awk -v a="$t_kill" -v b="$(now)" -v m="$min_down" 'BEGIN { exit !(b - a < m) }'; do sleep 0.1; done
down1=$(since "$t_kill")
start_group_gateway 1
t_up1=$(now)
stamp_up1=$(stamp)
log_event "gateway 1 started again after $down1 s$(states)"
watch_return 1 "$t_up1" "$dir/back1" &
watch1=$!

wait_progress 55
t_term=$(now)
kill -TERM "${gw_pid[2]}"
log_event "gateway 2 stopped (SIGTERM)$(states)"
status=0
wait "${gw_pid[2]}" 2> /dev/null || status=$?
drained=$(since "$t_term")
t_exit=$(now)
log_event "gateway 2 exited with status $status after draining $drained s$(states)"
wait_progress 75
while awk -v a="$t_exit" -v b="$(now)" -v m="$min_down" 'BEGIN { exit !(b - a < m) }' &&
    (( $(done_calls) < calls )); do sleep 0.1; done
down2=$(since "$t_term")
start_group_gateway 2
t_up2=$(now)
stamp_up2=$(stamp)
log_event "gateway 2 started again, $down2 s after SIGTERM$(states)"
watch_return 2 "$t_up2" "$dir/back2" &
watch2=$!

wait "${loop_pids[@]}"
elapsed=$(since "$t_start")
log_event "all loops done$(states)"
wait "$watch1" "$watch2"
stop_servers

# --- checking every call ----------------------------------------------------------
succeeded=0 failed=0 written=0 written_failed=0 duplicates=0 unexplained=0
declare -A fail_texts=() open_texts=()
opens_again=0
# The text of an error block: operation, key and message, with the program
# ID and port numbers left out so that equal failures count together.
error_text() {  # file
  awk -v p="$program" '/^NYM error : / { sub(/^NYM error : /, ""); op = $0 } /^key +: / { sub(/^key +: /, ""); key = $0 }
    /^message +: / { sub(/^message +: /, ""); msg = $0 }
    END { s = op " | " key " | " msg; while (i = index(s, p)) s = substr(s, 1, i - 1) "PROGRAM" substr(s, i + length(p)); print s }' "$1" |
    sed -E 's/:[0-9]{2,5}\b/:PORT/g'
}
# The checks use shell built-ins only (no process per call): 2000 calls
# with a few processes each would take minutes on a loaded machine.
# The table of a file as the server writes it: each line blank-filled to 80.
blank_fill_to() {  # file, variable
  local -n filled=$2
  local line
  filled=
  while IFS= read -r line || [[ -n $line ]]; do
    printf -v line '%-80.80s' "$line"
    filled+=$line
  done < "$1"
}
read_to() {  # file, variable
  local -n whole=$2
  whole=
  IFS= read -r -d '' whole < "$1" || true
}
repeat_to() {  # text, count, variable
  local -n repeated=$3
  local i
  repeated=
  for (( i = 0; i < $2; i++ )); do repeated+=$1; done
}
note() { echo "  $*" >> "$dir/unexplained.log"; unexplained=$((unexplained + 1)); }
cat "$dir/results/"* | sort -n > "$dir/all-results"
while read -r id status tries; do
  for f in "$dir/err/$id".open.*; do
    [[ -e $f ]] || continue
    opens_again=$((opens_again + 1))
    t=$(error_text "$f")
    open_texts[$t]=$(( ${open_texts[$t]:-0} + 1 ))
  done
  blank_fill_to "$dir/in/$id.txt" expected
  server_file=$dir/files/c$id.dat
  copies=0
  if [[ -e $server_file ]]; then
    read_to "$server_file" content
    size=${#content}
    repeat_to "$expected" $((size / ${#expected})) copies_expected
    if (( size > 0 && size % ${#expected} == 0 )) && [[ $content == "$copies_expected" ]]; then
      copies=$((size / ${#expected}))
    else
      note "call $id: the server's file holds something else ($size bytes)"
      continue
    fi
    written=$((written + 1))
  fi
  (( copies <= 1 )) || { duplicates=$((duplicates + 1)); note "call $id: executed $copies times"; }
  if (( status == 0 )); then
    if (( copies == 0 )); then
      note "call $id: succeeded without a server file"
    elif read_to "$dir/ret/$id.dat" returned && [[ $returned != "$expected" ]]; then
      note "call $id: the returned table differs"
    else
      succeeded=$((succeeded + 1))
    fi
  elif (( status >= 124 )); then
    note "call $id: nymcall did not end (status $status)"
  elif ! read -r first < "$dir/err/$id.txt" || [[ $first != "NYM error"* ]]; then
    note "call $id: failed (status $status) without an error block: $(head -c 200 "$dir/err/$id.txt")"
  else
    failed=$((failed + 1))
    (( copies == 0 )) || written_failed=$((written_failed + 1))
    t=$(error_text "$dir/err/$id.txt")
    fail_texts[$t]=$(( ${fail_texts[$t]:-0} + 1 ))
  fi
done < "$dir/all-results"
results=$(wc -l < "$dir/all-results")
(( results == calls )) || note "$((calls - results)) calls have no result"
files=$(find "$dir/files" -type f | wc -l)
(( files == written )) || note "$((files - written)) files in the servers' folder belong to no call"
read -r b1m < "$dir/back1"
read -r b2m < "$dir/back2"
b1s1=$(server_back 1 1 "$stamp_up1" "$t_up1")
b1s2=$(server_back 2 1 "$stamp_up1" "$t_up1")
b2s1=$(server_back 1 2 "$stamp_up2" "$t_up2")
b2s2=$(server_back 2 2 "$stamp_up2" "$t_up2")
latest() { awk -v a="$1" -v b="$2" 'BEGIN { if (a == "-" || b == "-") print "-"; else print (a > b ? a : b) }'; }
back1=$(latest "$b1s1" "$b1s2")
back2=$(latest "$b2s1" "$b2s2")
# The library's pauses between tries are 1 s doubling to 60 s, each drawn
# from the upper half of its span (P/2 to P). The pauses before the one in
# which the gateway came back add up to at least half of (its P - 1), and
# to at most DOWN, so that pause is at most 2 DOWN + 1 s (and 60 s); one
# second more for the tries, the process and the polling here.
bound_of() { awk -v d="$1" 'BEGIN { w = 2 * d + 1; if (w > 60) w = 60; printf "%.1f", w + 1 }'; }
bound1=$(bound_of "$down1")
bound2=$(bound_of "$down2")
restarts=$(find "$dir/srv1" "$dir/srv2" -name ends.log -exec cat {} + | wc -l)

echo
echo "== counts ($mode, $calls calls from $loops loops, $elapsed s)"
printf '%-28s %6d  (returned table and server file checked)\n' "succeeded" "$succeeded"
printf '%-28s %6d  (nymcall exit status non-zero with an error block), by error text:\n' "failed" "$failed"
for t in "${!fail_texts[@]}"; do printf '    %6d  %s\n' "${fail_texts[$t]}" "$t"; done | sort -rn
printf '%-28s %6d  (failed before the call was sent, opened again), by error text:\n' "opens made again" "$opens_again"
for t in "${!open_texts[@]}"; do printf '    %6d  %s\n' "${open_texts[$t]}" "$t"; done | sort -rn
printf '%-28s %6d  (%d of them by calls that failed: executed, the answer lost)\n' "files written" "$written" "$written_failed"
printf '%-28s %6d\n' "duplicates" "$duplicates"
printf '%-28s %6d\n' "unexplained" "$unexplained"
printf '%-28s %6d  (nymfiler processes that ended and were started again)\n' "server restarts" "$restarts"
printf '%-28s server 1 %s s, server 2 %s s, first registration in /metrics %s s (down %s s; bound %s s)\n' \
  "back to gateway 1 (SIGKILL)" "$b1s1" "$b1s2" "$b1m" "$down1" "$bound1"
printf '%-28s server 1 %s s, server 2 %s s, first registration in /metrics %s s (drained %s s, down %s s; bound %s s)\n' \
  "back to gateway 2 (SIGTERM)" "$b2s1" "$b2s2" "$b2m" "$drained" "$down2" "$bound2"
[[ ! -s $dir/unexplained.log ]] || { echo "unexplained:"; head -n 20 "$dir/unexplained.log"; }
echo "events:"
sed 's/^/  /' "$dir/events.log"
echo
label="$mode, $calls calls"
echo "RESULT|16|calls succeeded or failed with a definite error, $label|$((succeeded + failed))|>=|$calls|$succeeded succeeded, $failed failed, $opens_again opens made again"
echo "RESULT|16|calls executed twice, $label|$duplicates|<=|0|$written files written, $written_failed of them by failed calls"
echo "RESULT|16|unexplained outcomes, $label|$unexplained|<=|0|hung calls, wrong tables, stray files, failures without a message"
echo "RESULT|16|servers back to gateway 1 after SIGKILL, s|${back1/-/999}|<=|$bound1|down $down1 s; per server $b1s1 s, $b1s2 s"
echo "RESULT|16|servers back to gateway 2 after SIGTERM, s|${back2/-/999}|<=|$bound2|down $down2 s after SIGTERM, $drained s of it draining; per server $b2s1 s, $b2s2 s"
