# A shaped link between two network namespaces, for the benchmark scripts;
# sourced, not run:
#   . "$(dirname "$0")/netns.sh"
#
# netns_create makes two namespaces, "caller" and "server", joined by a
# veth pair with a private /30; netns_shape limits both directions to one
# rate; netns_remove takes everything away again (deleting a namespace
# deletes its end of the veth pair). Needs root and iproute2 (ip, tc).
#
# Sets: ns_caller, ns_server (namespace names), ns_caller_addr,
# ns_server_addr (their veth addresses), ns_caller_dev, ns_server_dev, and
# ns_shaping (the qdisc last set, as text). Uses bin, bench_name, pids and
# wait_for_file of bench/common.sh, which is sourced first.

# Names carry the script's process ID, so parallel runs never share one.
ns_caller=nym-slow-$$-caller
ns_server=nym-slow-$$-server
ns_caller_dev=nymc$$
ns_server_dev=nyms$$
# The addresses live only inside the two namespaces; they are still taken
# from the process ID so that two runs never show the same pair in a trace.
ns_caller_addr=10.$((200 + ($$ >> 14) % 50)).$((($$ >> 6) & 255)).$((($$ & 63) * 4 + 1))
ns_server_addr=10.$((200 + ($$ >> 14) % 50)).$((($$ >> 6) & 255)).$((($$ & 63) * 4 + 2))
ns_made=0

# Stops with a clear message unless this can make namespaces and shape them.
netns_require() {
  local tool
  for tool in ip tc; do
    if ! command -v "$tool" > /dev/null; then
      echo "$bench_name: '$tool' is missing; install iproute2 (apt-get install iproute2)" >&2
      exit 1
    fi
  done
  if [[ $(id -u) != 0 ]]; then
    echo "$bench_name: making network namespaces needs root; run it as root (sudo)" >&2
    exit 1
  fi
}

netns_exec() {  # namespace, command...
  ip netns exec "$@"
}

netns_create() {
  ns_made=1
  ip netns add "$ns_caller"
  ip netns add "$ns_server"
  ip link add "$ns_caller_dev" netns "$ns_caller" type veth peer name "$ns_server_dev" netns "$ns_server"
  ip -n "$ns_caller" addr add "$ns_caller_addr/30" dev "$ns_caller_dev"
  ip -n "$ns_server" addr add "$ns_server_addr/30" dev "$ns_server_dev"
  local ns
  for ns in "$ns_caller" "$ns_server"; do ip -n "$ns" link set lo up; done
  ip -n "$ns_caller" link set "$ns_caller_dev" up
  ip -n "$ns_server" link set "$ns_server_dev" up
}

# Token bucket on the sending side of both ends: RATE as tc writes it
# (1gbit, 100mbit). The bucket holds 1 ms at the rate (at least 64 KiB, so
# a segmentation-offload packet fits), and the queue behind it holds 10 ms
# of traffic at the rate (at least 256 KiB): enough for one TCP stream to
# keep the link full without piling up a long delay.
netns_shape() {  # rate
  local rate=$1 bits burst limit
  bits=$(netns_rate_bits "$rate")
  burst=$((bits / 8 / 1000))
  ((burst >= 65536)) || burst=65536
  limit=$((bits / 8 / 100))
  ((limit >= 262144)) || limit=262144
  ns_shaping="tbf rate $rate burst $burst limit $limit"
  ip netns exec "$ns_caller" tc qdisc replace dev "$ns_caller_dev" root tbf rate "$rate" burst "$burst" limit "$limit"
  ip netns exec "$ns_server" tc qdisc replace dev "$ns_server_dev" root tbf rate "$rate" burst "$burst" limit "$limit"
}

# A rate such as 100mbit or 1gbit in bits per second.
netns_rate_bits() {  # rate
  local n=${1%%[a-z]*} unit=${1##*[0-9]}
  case $unit in
    kbit) echo $((n * 1000)) ;;
    mbit) echo $((n * 1000000)) ;;
    gbit) echo $((n * 1000000000)) ;;
    *) echo "$bench_name: rate $1 is not N{kbit,mbit,gbit}" >&2; return 1 ;;
  esac
}

# Bytes sent plus received by the caller's end of the link so far: the
# traffic on the wire, framing and TCP/IP headers included.
netns_wire_bytes() {
  ip netns exec "$ns_caller" cat "/sys/class/net/$ns_caller_dev/statistics/tx_bytes" \
    "/sys/class/net/$ns_caller_dev/statistics/rx_bytes" | awk '{ s += $1 } END { printf "%.0f\n", s }'
}

# Stops every process still running inside the two namespaces (only what
# this script started can be there), then deletes them.
netns_remove() {
  ((ns_made)) || return 0
  local ns pid
  for ns in "$ns_caller" "$ns_server"; do
    for pid in $(ip netns pids "$ns" 2> /dev/null); do kill "$pid" 2> /dev/null || true; done
  done
  for ns in "$ns_caller" "$ns_server"; do
    for _ in 1 2 3 4 5 6 7 8 9 10; do
      [[ -z $(ip netns pids "$ns" 2> /dev/null) ]] && break
      sleep 0.1
    done
    for pid in $(ip netns pids "$ns" 2> /dev/null); do kill -KILL "$pid" 2> /dev/null || true; done
    ip netns del "$ns" 2> /dev/null || true
  done
  ns_made=0
}

# One plain TCP transfer of FILE from the caller to the server namespace,
# nothing but the bytes: a sink in the server namespace reads to the end
# and answers one byte; the sender's time, from connecting to that answer,
# goes to stdout in seconds. Uses perl's core socket module (perl-base).
netns_plain_transfer() {  # file, work folder
  local file=$1 work=$2 sink_pid out
  rm -f "$work/sink.port"
  ip netns exec "$ns_server" perl -MIO::Socket::INET -e '
    my $l = IO::Socket::INET->new(LocalAddr => $ARGV[0], LocalPort => 0, Listen => 1, ReuseAddr => 1)
      or die "sink: listen: $!\n";
    open(my $p, ">", "$ARGV[1].tmp") or die "sink: $!\n";
    print $p $l->sockport, "\n";
    close $p;
    rename("$ARGV[1].tmp", $ARGV[1]) or die "sink: $!\n";
    my $c = $l->accept or die "sink: accept: $!\n";
    my ($buf, $n, $total) = ("", 0, 0);
    while (($n = sysread($c, $buf, 1 << 20)) > 0) { $total += $n }
    defined $n or die "sink: read: $!\n";
    syswrite($c, "k");
    print STDERR "sink: $total bytes\n";
  ' "$ns_server_addr" "$work/sink.port" 2> "$work/sink.log" &
  sink_pid=$!
  pids+=("$sink_pid")
  wait_for_file "$work/sink.port" "the plain sink"
  out=$(ip netns exec "$ns_caller" "$bin/elapsed_us" perl -MIO::Socket::INET -e '
    my $s = IO::Socket::INET->new(PeerAddr => $ARGV[0], PeerPort => $ARGV[1]) or die "send: connect: $!\n";
    open(my $f, "<", $ARGV[2]) or die "send: $!\n";
    my ($buf, $n);
    while (($n = sysread($f, $buf, 1 << 20)) > 0) {
      my $off = 0;
      while ($off < $n) {
        my $w = syswrite($s, $buf, $n - $off, $off);
        defined $w or die "send: write: $!\n";
        $off += $w;
      }
    }
    $s->shutdown(1);
    sysread($s, $buf, 1) == 1 or die "send: no answer\n";
  ' "$ns_server_addr" "$(cat "$work/sink.port")" "$file" 2>&1 > /dev/null) || {
    echo "$bench_name: plain transfer failed: $out" >&2
    return 1
  }
  wait "$sink_pid" || { cat "$work/sink.log" >&2; return 1; }
  sed -n 's/^elapsed_us=\([0-9]*\)$/\1/p' <<< "$out" | awk '{ printf "%.3f\n", $1 / 1e6 }'
}
