#!/usr/bin/env bash
# Every benchmark in one command, with a summary of every checked figure.
#
#   bench/run-all.sh [--quick] [--out FILE]
#
# Builds the programs the benchmarks need in the optimised build (build/ of
# this tree, configured with the default preset when it is missing; or the
# build whose bin/ NYM_BIN names), then runs, one after the other:
#   bench/roundtrip.sh 256 and 1024  round-trip time beside its reference;
#        gateway memory (nymgw's peak, and here its growth from 256 to 1024
#        MiB) and caller/server memory (nymcall's and nymfiler's peaks)
#   bench/smallcalls_zmq.sh          small-call rate beside a plain ping-pong
#        and a broker (bench/smallcalls.sh, without the broker, where
#        zmq_reqrep could not be built)
#   bench/python_smallcalls.sh       small calls from Python beside the same
#        calls from C (skipped where the module nym is not built)
#   bench/onecall.sh                 call per process
#   bench/manycallers.sh             many callers: 1000 at once, 8 servers
#   bench/slowlink.sh                slow-link packing: shaped links,
#        compressed or not; only as root where network namespaces can be
#        made, else reported as skipped with the reason
#   bench/peers_smallcalls.sh        small calls beside gRPC and NATS
#   bench/peers_manycallers.sh       200 callers beside gRPC and NATS
#   bench/peers_onecall.sh           a call per process beside gRPC
#   bench/peers_bigtable.sh 256 and 1024   a big table beside gRPC
#        (these four need grpc_bench, nats_bench and nats-server, which
#        bench/setup-deps installs; else reported as skipped)
#   bench/tls.sh                     small calls and a 256 MiB table, TLS
#        beside plain
#   bench/tls_flood.sh               junk certificate lists in TLS
#        handshakes: their cost to nymgw, and TLS registrations under a flood
#        of them beside the same without
#   bench/gateway_syscalls.sh        nymgw's system calls and wake-ups per
#        relayed call (perf or strace; else reported as skipped)
#   bench/library_syscalls.sh        the caller's and the server's system
#        calls per small call (perf or strace; else reported as skipped)
# Each script prints RESULT|key|label|value|op|bound|details lines, where the
# key (1 to 7, 9 to 14, 17 to 19) says which of the figures above the line belongs to; they are
# collected into a table: what is measured (the key's name), label, value,
# bound, pass or FAIL, details. A script that fails counts as a FAIL row of
# what it measures. docs/performance.md gives the reason for each bound.
#
# --quick   small sizes and short counts (64 and 128 MiB, a few thousand
#           calls, 100 callers): a smoke check that everything runs, NOT
#           the figures.
# --out F   also writes the whole log and the summary to F.
#
# Exit status: 0 when every row passed (skipped measurements aside), 1 when
# any failed, 2 on a usage error. Environment: NYM_BIN as for every script
# here.
set -uo pipefail

usage() { echo "usage: bench/run-all.sh [--quick] [--out FILE]" >&2; exit 2; }
quick=0
out=
while (( $# )); do
  case $1 in
    --quick) quick=1 ;;
    --out) (( $# >= 2 )) && [[ -n $2 ]] || usage; out=$2; shift ;;
    *) usage ;;
  esac
  shift
done

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
if [[ -n ${NYM_BIN:-} ]]; then
  build=$(cd "$NYM_BIN/.." 2> /dev/null && pwd) || { echo "run-all: NYM_BIN=$NYM_BIN does not exist" >&2; exit 1; }
else
  build=$root/build
fi
export NYM_BIN=$build/bin

# The log is written as the run goes, so a run cut short leaves what it did.
step_log=$(mktemp /tmp/nym-run-all.XXXXXX)
if [[ -n $out ]]; then
  log=$out
  : > "$log" || { rm -f "$step_log"; echo "run-all: cannot write $out" >&2; exit 1; }
  trap 'rm -f "$step_log"' EXIT
else
  log=$(mktemp /tmp/nym-run-all.XXXXXX)
  trap 'rm -f "$step_log" "$log"' EXIT
fi
# Everything printed goes to the terminal and into the log.
say() { printf '%s\n' "$*" | tee -a "$log"; }

if (( quick )); then
  say "== QUICK SMOKE RUN: small sizes and short counts; these are NOT the benchmark figures"
  sizes=(64 128)
  roundtrip_runs=3
  small_args=(2000 3)
  onecall_args=(20)
  many_args=(100 10 2 8)
  slow_args=(16 1)
  peer_small_args=(2000 3)
  peer_many_args=(100 2 3 8)
  peer_onecall_args=(20)
  peer_sizes=(128)
  peer_table_runs=3
  tls_args=(2000 64 3)
  flood_args=(50 30 2)
  syscall_args=(2000)
else
  sizes=(256 1024)
  roundtrip_runs=3
  small_args=()
  onecall_args=()
  many_args=()
  slow_args=()
  peer_small_args=()
  peer_many_args=()
  peer_onecall_args=()
  peer_sizes=(256 1024)
  peer_table_runs=5
  tls_args=()
  flood_args=()
  syscall_args=()
fi
say "== $(date -u '+%Y-%m-%d %H:%M:%S UTC'), commit $(git -C "$root" rev-parse --short HEAD 2> /dev/null || echo unknown), $(nproc) cores, build $build"

# The build: optimised and 64-bit only, since other figures mean nothing.
if [[ ! -f $build/CMakeCache.txt ]]; then
  if [[ $build != "$root/build" ]]; then
    echo "run-all: $build is not a configured build (no CMakeCache.txt)" >&2
    exit 1
  fi
  (cd "$root" && cmake --preset default) 2>&1 | tee -a "$log"
  (( PIPESTATUS[0] == 0 )) || { echo "run-all: configuring $build failed" >&2; exit 1; }
fi
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
build_type=$(cache_value CMAKE_BUILD_TYPE)
if [[ $build_type != Release && $build_type != RelWithDebInfo ]] || [[ $(cache_value NYM_SANITIZE) == ON ]] ||
    [[ $(cache_value NYM_M32) == ON ]]; then
  echo "run-all: $build is not the optimised 64-bit build (type '$build_type'); use the default preset" >&2
  exit 1
fi
targets=(nymgw nymfiler nymcall peak_rss plain_relay roundtrip_ref make_lines smallcalls pingpong manycallers elapsed_us tls_flood)
have_zmq=0
if cmake --build "$build" --target help 2> /dev/null | grep -q '^zmq_reqrep:'; then
  have_zmq=1
  targets+=(zmq_reqrep)
fi
have_python=0
if cmake --build "$build" --target help 2> /dev/null | grep -q '^nym_python:'; then
  have_python=1
  targets+=(nym_python)
fi
# The gRPC and NATS peers, where bench/setup-deps installed their packages.
have_peers=1
why_no_peers=
for peer in grpc_bench nats_bench; do
  if cmake --build "$build" --target help 2> /dev/null | grep -q "^$peer:"; then
    targets+=("$peer")
  else
    have_peers=0
    why_no_peers="$peer is not built (run bench/setup-deps as root, then configure $build again)"
  fi
done
if (( have_peers )) && ! command -v nats-server > /dev/null; then
  have_peers=0
  why_no_peers="nats-server is missing (run bench/setup-deps as root)"
fi
say "== building: ${targets[*]}"
cmake --build "$build" --target "${targets[@]}" 2>&1 | tail -n 5 | tee -a "$log"
(( PIPESTATUS[0] == 0 )) || { echo "run-all: the build failed" >&2; exit 1; }

# The name of what each key of a RESULT line measures; 1-3 stands for the
# three figures of one round trip, in the row of a round trip that failed.
declare -A measure=(
  [1]="round-trip time" [2]="gateway memory" [3]="caller/server memory" [4]="small-call rate"
  [5]="call per process" [6]="many callers" [7]="slow-link packing" [17]="Python small-call rate"
  [1-3]="round trip"
  [9]="small calls vs peers" [10]="many callers vs peers" [11]="call/process vs gRPC" [12]="big table vs gRPC"
  [13]="TLS" [14]="gateway syscalls" [18]="TLS handshake flood" [19]="library syscalls"
)
measure_name() { echo "${measure[$1]:-$1}"; }

# Result rows: "key|label|value|op|bound|details|verdict".
rows=()
failed=0
skipped=()

# Runs one script with its output shown and logged, then collects its
# result lines; a failing script or one without result lines adds a FAIL row.
run_step() {  # key, name, script, args...
  local key=$1 name=$2 status lines line
  shift 2
  say ""
  say "== $name: bench/$(basename "$1") ${*:2}"
  "$@" 2>&1 | tee "$step_log" | tee -a "$log"
  status=${PIPESTATUS[0]}
  lines=$(grep '^RESULT|' "$step_log")
  while IFS= read -r line; do
    [[ -n $line ]] && add_row "${line#RESULT|}"
  done <<< "$lines"
  if (( status != 0 )) || [[ -z $lines ]]; then
    rows+=("$key|$name|-|-|-|bench/$(basename "$1") exited with status $status$([[ -z $lines ]] && echo ', no result lines')|FAIL")
    failed=1
  fi
  step_results=$lines
}

# Checks VALUE OP BOUND and adds the row with its verdict.
add_row() {  # "key|label|value|op|bound|details"
  local key label value op bound details verdict
  IFS='|' read -r key label value op bound details <<< "$1"
  verdict=$(awk -v v="$value" -v op="$op" -v b="$bound" 'BEGIN {
    if (v !~ /^-?[0-9]+(\.[0-9]+)?$/ || b !~ /^-?[0-9]+(\.[0-9]+)?$/) { print "FAIL"; exit }
    ok = (op == "<=") ? v + 0 <= b + 0 : (op == ">=") ? v + 0 >= b + 0 : (op == "<") ? v + 0 < b + 0 : (op == ">") ? v + 0 > b + 0 : 0
    print ok ? "pass" : "FAIL" }')
  [[ $verdict == pass ]] || failed=1
  rows+=("$key|$label|$value|$op|$bound|$details|$verdict")
}

gw_peaks=()
for mib in "${sizes[@]}"; do
  run_step 1-3 "round trip $mib MiB" "$here/roundtrip.sh" "$mib" "$roundtrip_runs"
  gw_peaks+=("$(grep '^RESULT|2|' <<< "$step_results" | head -n 1 | cut -d'|' -f4)")
done
if [[ -n ${gw_peaks[0]} && -n ${gw_peaks[1]} ]]; then
  add_row "$(awk -v a="${gw_peaks[0]}" -v b="${gw_peaks[1]}" -v s="${sizes[0]}" -v t="${sizes[1]}" 'BEGIN {
    printf "2|nymgw peak growth, %d MiB / %d MiB|%.3f|<=|1.1|nymgw %.2f MiB at %d MiB, %.2f MiB at %d MiB", t, s, b / a, b, t, a, s }')"
else
  rows+=("2|nymgw peak growth, ${sizes[1]} MiB / ${sizes[0]} MiB|-|-|-|a round trip gave no nymgw peak|FAIL")
  failed=1
fi

if (( have_zmq )); then
  run_step 4 "small calls" "$here/smallcalls_zmq.sh" "${small_args[@]}"
else
  say "== small calls: zmq_reqrep is not built (no libzmq3-dev), so the broker reference is left out"
  skipped+=("$(measure_name 4) beside the broker: zmq_reqrep not built; install libzmq3-dev and configure again")
  run_step 4 "small calls" "$here/smallcalls.sh" "${small_args[@]}"
fi
if (( have_python )); then
  run_step 17 "small calls from Python" "$here/python_smallcalls.sh" "${small_args[@]}"
else
  say ""
  say "== $(measure_name 8): skipped: the module nym is not built (NYM_PYTHON off, or no pybind11-dev)"
  skipped+=("$(measure_name 8): the module nym is not built; install pybind11-dev and configure again")
fi
run_step 5 "a call per process" "$here/onecall.sh" "${onecall_args[@]}"
run_step 6 "many callers" "$here/manycallers.sh" "${many_args[@]}"

# The slow links need root, ip and tc, and namespaces that can really be made
# (a container may refuse them even to root).
why_no_slowlink() {
  [[ -f $here/slowlink.sh ]] || { echo "bench/slowlink.sh does not exist"; return; }
  [[ $(id -u) == 0 ]] || { echo "it needs root (network namespaces and tc)"; return; }
  command -v ip > /dev/null && command -v tc > /dev/null || { echo "ip or tc is missing (iproute2)"; return; }
  local probe=nym-run-all-probe-$$
  if ! ip netns add "$probe" 2> /dev/null; then
    echo "'ip netns add' is refused here"
    return
  fi
  ip netns delete "$probe" 2> /dev/null
}
reason=$(why_no_slowlink)
if [[ -z $reason ]]; then
  run_step 7 "slow links" "$here/slowlink.sh" "${slow_args[@]}"
else
  say ""
  say "== $(measure_name 7): skipped: $reason"
  skipped+=("$(measure_name 7): $reason")
fi

# Beside gRPC and NATS.
if (( have_peers )); then
  run_step 9 "small calls beside gRPC and NATS" "$here/peers_smallcalls.sh" "${peer_small_args[@]}"
  run_step 10 "many callers beside gRPC and NATS" "$here/peers_manycallers.sh" "${peer_many_args[@]}"
  run_step 11 "a call per process beside gRPC" "$here/peers_onecall.sh" "${peer_onecall_args[@]}"
  for mib in "${peer_sizes[@]}"; do
    run_step 12 "a $mib MiB table beside gRPC" "$here/peers_bigtable.sh" "$mib" "$peer_table_runs"
  done
else
  say ""
  say "== beside gRPC and NATS: skipped: $why_no_peers"
  skipped+=("beside gRPC and NATS ($(measure_name 9), $(measure_name 10), $(measure_name 11), $(measure_name 12)): $why_no_peers")
fi
if command -v openssl > /dev/null; then
  run_step 13 "TLS beside plain" "$here/tls.sh" "${tls_args[@]}"
  run_step 18 "TLS handshakes with junk certificate lists" "$here/tls_flood.sh" "${flood_args[@]}"
else
  say ""
  say "== $(measure_name 13), $(measure_name 18): skipped: openssl is missing"
  skipped+=("$(measure_name 13), $(measure_name 18): openssl is missing")
fi
if command -v perf > /dev/null || command -v strace > /dev/null; then
  run_step 14 "the gateway's system calls per call" "$here/gateway_syscalls.sh" "${syscall_args[@]}"
  run_step 19 "the library's system calls per call" "$here/library_syscalls.sh" "${syscall_args[@]}"
else
  say ""
  say "== $(measure_name 14), $(measure_name 19): skipped: neither perf nor strace is installed (bench/setup-deps)"
  skipped+=("$(measure_name 14), $(measure_name 19): neither perf nor strace is installed (bench/setup-deps)")
fi

# The summary.
{
  echo
  if (( quick )); then
    echo "== SUMMARY of a QUICK SMOKE RUN (small sizes; not the benchmark figures)"
  else
    echo "== SUMMARY"
  fi
  printf '%-21s %-52s %10s %-9s %-6s %s\n' measures label value bound result details
  for row in "${rows[@]}"; do
    IFS='|' read -r key label value op bound details verdict <<< "$row"
    printf '%-21s %-52s %10s %-9s %-6s %s\n' "$(measure_name "$key")" "$label" "$value" "$op $bound" "$verdict" "$details"
  done
  for s in "${skipped[@]}"; do echo "skipped: $s"; done
  if (( failed )); then echo "== some figures missed their bounds or a benchmark failed"; else echo "== every figure within its bound"; fi
} | tee -a "$log"
[[ -z $out ]] || echo "log and summary written to $out"
exit "$failed"
