#!/usr/bin/env bash
# Small calls from Python: round trips per second of Connection.call in the
# module nym (one short export parameter, a one-line table of 80 bytes)
# beside the same calls made in C by bench/smallcalls, over one connection
# each through nymgw to the same bench/smallcalls server. The two alternate,
# RUNS times each; prints every run, the medians, their ratio and its
# result line (RESULT|17|label|value|op|bound|details; key 17: the Python
# small-call rate).
#
#   bench/python_smallcalls.sh [CALLS [RUNS]]     default 20000 calls, 3 runs
#
# Environment: NYM_BIN (programs, default build/bin of the optimised build);
# the module is taken from python/ beside that bin/.
set -euo pipefail

. "$(dirname "$0")/common.sh"
calls=${1:-20000}
runs=${2:-3}
if ! [[ $calls =~ ^[1-9][0-9]{0,7}$ && $runs =~ ^[1-9][0-9]?$ ]]; then
  echo "usage: bench/python_smallcalls.sh [CALLS [RUNS]]" >&2
  exit 2
fi
require_programs "" nymgw smallcalls
python_dir=$(cd "$bin/.." && pwd)/python
python=/usr/bin/python3
if [[ ! -f $python_dir/nym/__init__.py ]]; then
  echo "$bench_name: the module nym is not built in $python_dir; build it first:" >&2
  echo "  cmake --preset default && cmake --build build --target nym_python" >&2
  exit 1
fi
make_work_dir python-smallcalls
clean_up_on_exit

start_gateway
program=bench.pysmallcalls.$$
start_smallcalls_server "$dir/server.log"
write_destination

python_smallcalls_run() {  # count
  wait_registered "$1" "the server"
  NYM_INI="$dir/zolnym.ini" PYTHONPATH="$python_dir" "$python" "$(dirname "$0")/python_smallcalls.py" BENCH "$calls"
}

c_rates=()
python_rates=()
echo "== $calls round trips per run, $runs runs each, alternating"
for run in $(seq 1 "$runs"); do
  record_rate "$run" "C calls via nymgw" c_rates nym_smallcalls_run $((2 * run - 1))
  record_rate "$run" "Python calls via nymgw" python_rates python_smallcalls_run $((2 * run))
done
c=$(median "${c_rates[@]}")
py=$(median "${python_rates[@]}")
echo
print_median_rate "C calls via nymgw" "$c"
print_median_rate "Python calls via nymgw" "$py"
awk -v p="$py" -v c="$c" 'BEGIN { printf "ratio   Python / C                 %10.2f  (target at least 0.50)\n", p / c }'
echo
awk -v p="$py" -v c="$c" -v n="$calls" -v r="$runs" 'BEGIN {
  printf "RESULT|17|small calls, Python / C|%.2f|>=|0.5|Python %.0f/s, C %.0f/s, medians of %d alternating runs of %d round trips\n", p / c, p, c, r, n }'
