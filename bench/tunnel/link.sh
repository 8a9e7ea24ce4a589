# An emulated WAN link for the tunnel bench, sourced after topo_up: the
# client's veth (c0) no longer meets the server's (s0) directly but passes a
# namespace of its own (Q7_NS_LINK) where lossy_relay.c moves every frame
# from l0 to l1 and back with a rate limit, a one-way delay, random loss and
# a drop-tail queue. Everything between the client and the rest crosses it:
# the tunnels' carriers and kernel TCP alike.
#
#   client c0 ==veth== l0 [link: lossy_relay] l1 ==veth== s0 server
#
# Offloads are off on all four ends so that the relay sees single packets
# with their checksums filled in (a TSO burst would be one frame of 64 KiB).
# Needs OUT (the bench's scratch directory) for the relay's binary and log.

Q7_NS_LINK="q7l-$Q7_E2E_TAG"
LINK_RELAY_PID=""
in_link() { ip netns exec "$Q7_NS_LINK" "$@"; }
link_exec() { exec ip netns exec "$Q7_NS_LINK" "$@"; }

link_up() {
  gcc -O2 -Wall -Wextra -Werror -o "$OUT/lossy_relay" bench/tunnel/lossy_relay.c
  netns_add "$Q7_NS_LINK"
  in_link sysctl -qw net.ipv6.conf.default.disable_ipv6=1
  in_link sysctl -qw net.ipv6.conf.all.disable_ipv6=1
  ip -n "$Q7_NS_CLIENT" link del c0
  ip link add c0 netns "$Q7_NS_CLIENT" type veth peer name l0 netns "$Q7_NS_LINK"
  ip link add s0 netns "$Q7_NS_SERVER" type veth peer name l1 netns "$Q7_NS_LINK"
  ip -n "$Q7_NS_CLIENT" addr add 10.77.0.1/24 dev c0
  ip -n "$Q7_NS_SERVER" addr add 10.77.0.2/24 dev s0
  local ns_dev ns dev
  for ns_dev in "$Q7_NS_CLIENT:c0" "$Q7_NS_SERVER:s0" "$Q7_NS_LINK:l0" "$Q7_NS_LINK:l1"; do
    ns=${ns_dev%%:*} dev=${ns_dev#*:}
    ip netns exec "$ns" ethtool -K "$dev" tx off tso off gso off gro off >/dev/null 2>&1 ||
      ip netns exec "$ns" ethtool -K "$dev" tx off gso off gro off >/dev/null
    ip -n "$ns" link set "$dev" up
  done
  ip -n "$Q7_NS_LINK" link set lo up
  ip -n "$Q7_NS_CLIENT" route add default via 10.77.0.2
}

# link_set MBIT ONE_WAY_MS LOSS_PCT [QUEUE_BYTES]: (re)starts the relay with
# these settings (0 0 0: no limit, the relay's own ceiling); the loss acts in
# each direction, the server-to-client one's Q7_LINK_LOSS_BACK when set. Its log is
# $OUT/relay.log (settings, then counters on each link_stats).
link_set() {
  link_stop
  local q=()
  [ -n "${4:-}" ] && q=(-q "$4")
  ( link_exec "$OUT/lossy_relay" -r "$1" -d "$2" -l "$3" -L "${Q7_LINK_LOSS_BACK:-$3}" -s "${Q7_LINK_SEED:-1}" "${q[@]}" l0 l1 ) >> "$OUT/relay.log" 2>&1 &
  LINK_RELAY_PID=$!
  # Up once it has printed its settings and ARP crosses it.
  local i
  for i in $(seq 50); do
    in_client ping -c 1 -W 1 -q 10.77.0.2 >/dev/null 2>&1 && return 0
  done
  echo "the link relay does not carry" >&2
  return 1
}

# Appends the relay's counters (since the previous call, one line per
# direction: a->b is client to server) to $OUT/relay.log and prints them.
link_stats() {
  [ -n "$LINK_RELAY_PID" ] || return 0
  local before
  before=$(wc -l < "$OUT/relay.log")
  kill -USR1 "$LINK_RELAY_PID"
  local i
  for i in $(seq 50); do
    [ "$(wc -l < "$OUT/relay.log")" -ge $((before + 2)) ] && break
    sleep 0.02
  done
  tail -n 2 "$OUT/relay.log"
}

link_stop() {
  [ -n "$LINK_RELAY_PID" ] || return 0
  kill -TERM "$LINK_RELAY_PID" 2>/dev/null || true
  wait "$LINK_RELAY_PID" 2>/dev/null || true
  LINK_RELAY_PID=""
}

link_down() {
  link_stop
  local pid
  for pid in $(ip netns pids "$Q7_NS_LINK" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  ip netns del "$Q7_NS_LINK" 2>/dev/null || true
}
