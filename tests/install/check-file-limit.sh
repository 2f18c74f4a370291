#!/usr/bin/env bash
# The limit on open files against max_connections: nymgw warns at start
# when its RLIMIT_NOFILE is below what max_connections needs, and the
# LimitNOFILE= of nymgw.service is enough for the largest max_connections.
# check-file-limit.sh NYMGW UNIT_TEMPLATE WORK_DIR
set -euo pipefail
nymgw=$1 unit=$2 work=$3
rm -rf "$work"
mkdir -p "$work"
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

unit_limit=$(sed -n 's/^LimitNOFILE=//p' "$unit")
[ -n "$unit_limit" ] || { echo "FAIL: $unit sets no LimitNOFILE" >&2; exit 1; }
# The largest max_connections the settings reader takes, as it says when
# given one out of range.
printf 'max_connections = 0\n' >"$work/range.ini"
largest=$("$nymgw" --check-config "$work/range.ini" 2>&1 | sed -n 's/.*max_connections: expected a whole number from 1 to \([0-9]*\)$/\1/p' || true)
[ -n "$largest" ] || { echo "FAIL: nymgw does not say the range of max_connections" >&2; exit 1; }

# start_gateway NAME FILE_LIMIT MAX_CONNECTIONS: starts nymgw with that
# limit on open files, waits until it listens, stops it, and leaves its log
# in NAME.log. Returns 2 when the limit cannot be set here.
start_gateway() {
  local name=$1 limit=$2 connections=$3
  printf 'listen = 127.0.0.1:0\nmax_connections = %s\nmax_handshakes = 128\n' "$connections" >"$work/$name.ini"
  (ulimit -n "$limit") 2>/dev/null || return 2
  (
    ulimit -n "$limit"
    exec "$nymgw" --config "$work/$name.ini" --port-file "$work/$name.port"
  ) 2>"$work/$name.log" &
  local pid=$! tries=200
  until [ -s "$work/$name.port" ]; do
    tries=$((tries - 1))
    if [ $tries -eq 0 ] || ! kill -0 $pid 2>/dev/null; then
      kill $pid 2>/dev/null || true
      wait $pid 2>/dev/null || true
      cat "$work/$name.log" >&2
      return 1
    fi
    sleep 0.05
  done
  kill -TERM $pid
  wait $pid || true
}

warning="max_connections $largest needs up to"
start_gateway low 1024 "$largest" || bad "nymgw did not start with 1024 open files"
grep -q "warn: $warning [0-9]* open files, but RLIMIT_NOFILE allows 1024" "$work/low.log" ||
  { cat "$work/low.log" >&2; bad "no warning with max_connections $largest and 1024 open files"; }

start_gateway default 1024 256 || bad "nymgw did not start with max_connections 256"
if grep -q "RLIMIT_NOFILE" "$work/default.log"; then
  cat "$work/default.log" >&2
  bad "a warning with max_connections 256 and 1024 open files"
fi

# The unit's limit leaves room for the largest max_connections by the
# gateway's own measure: under a limit that can be set here (the hard limit
# may be below the unit's), a max_connections with the same room above it,
# or with 1023 when the room is larger, brings no warning.
room=$((unit_limit - largest))
[ $room -gt 0 ] || bad "LimitNOFILE=$unit_limit is not above max_connections $largest"
[ $room -lt 1023 ] && scaled=$((1024 - room)) || scaled=1
start_gateway room 1024 $scaled || bad "nymgw did not start with max_connections $scaled"
if grep -q "RLIMIT_NOFILE" "$work/room.log"; then
  cat "$work/room.log" >&2
  bad "LimitNOFILE=$unit_limit leaves too little room above max_connections $largest"
fi

[ $fail -eq 0 ] || exit 1
echo "file limit checked"
rm -rf "$work"
