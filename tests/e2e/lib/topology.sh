# Network namespaces for end-to-end runs, sourced by tests and the demo.
#
#   client  (Q7_NS_CLIENT)    c0 10.77.0.1/24, default route via 10.77.0.2
#   server  (Q7_NS_SERVER)    s0 10.77.0.2/24, s1 10.88.0.1/24, forwards and NATs
#   internet (Q7_NS_INET)     i0 10.88.0.2/24, runs the test web server
#
# The server namespace forwards only what comes out of the reference
# service's TUN, so traffic from the client reaches the internet namespace
# only through the tunnel. Nothing here touches the host's own network.
#
# The client runs q7d in a private mount namespace whose /etc is an overlay
# (so /etc/q7d, /etc/config and /etc/hosts are the test's own) and whose /run
# is a directory of the test (so the status file can be read from outside).

: "${Q7_E2E_TAG:=$$}"
Q7_NS_CLIENT="q7c-$Q7_E2E_TAG"
Q7_NS_SERVER="q7s-$Q7_E2E_TAG"
Q7_NS_INET="q7i-$Q7_E2E_TAG"
Q7_CLIENT_IP=10.77.0.1
Q7_SERVER_IP=10.77.0.2
Q7_INET_IP=10.88.0.2

# Namespaces are named after the run's PID. One of that name already there
# was left by a run that died (its PID is this run's now): end what still
# runs in it and take it away before making ours.
netns_add() {
  if [ -e "/run/netns/$1" ]; then
    local p
    for p in $(ip netns pids "$1" 2>/dev/null); do kill -KILL "$p" 2>/dev/null || true; done
    ip netns delete "$1" 2>/dev/null || true
  fi
  ip netns add "$1"
}

topo_up() {
  Q7_E2E_DIR=$(mktemp -d /tmp/q7e2e.XXXXXX)
  export Q7_E2E_DIR
  mkdir -p "$Q7_E2E_DIR"/{run,etc-up,etc-work,www}
  netns_add "$Q7_NS_CLIENT"
  netns_add "$Q7_NS_SERVER"
  netns_add "$Q7_NS_INET"
  ip link add c0 netns "$Q7_NS_CLIENT" type veth peer name s0 netns "$Q7_NS_SERVER"
  ip link add s1 netns "$Q7_NS_SERVER" type veth peer name i0 netns "$Q7_NS_INET"
  ip -n "$Q7_NS_CLIENT" addr add 10.77.0.1/24 dev c0
  ip -n "$Q7_NS_SERVER" addr add 10.77.0.2/24 dev s0
  ip -n "$Q7_NS_SERVER" addr add 10.88.0.1/24 dev s1
  ip -n "$Q7_NS_INET" addr add 10.88.0.2/24 dev i0
  for ns in "$Q7_NS_CLIENT" "$Q7_NS_SERVER" "$Q7_NS_INET"; do
    ip -n "$ns" link set lo up
  done
  ip -n "$Q7_NS_CLIENT" link set c0 up
  ip -n "$Q7_NS_SERVER" link set s0 up
  ip -n "$Q7_NS_SERVER" link set s1 up
  ip -n "$Q7_NS_INET" link set i0 up
  ip -n "$Q7_NS_CLIENT" route add default via 10.77.0.2
  ip -n "$Q7_NS_INET" route add default via 10.88.0.1
  ip netns exec "$Q7_NS_SERVER" sysctl -qw net.ipv4.ip_forward=1
  # Forward only tunnelled traffic (it arrives on the service's TUN) and
  # masquerade it towards the internet namespace.
  ip netns exec "$Q7_NS_SERVER" nft -f - <<'NFT'
table inet q7srv {
  chain forward {
    type filter hook forward priority 0; policy drop;
    ct state established,related accept
    iifname "q7srv*" oifname "s1" accept
  }
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname "s1" masquerade
  }
}
NFT
  # The router's firewall table with the direct set the client fills.
  ip netns exec "$Q7_NS_CLIENT" nft -f - <<'NFT'
table inet fw4 {
  set q7_direct4 { type ipv4_addr; flags interval; }
}
NFT
}

topo_down() {
  local pid ns
  for pid in ${Q7_E2E_PIDS:-}; do kill "$pid" 2>/dev/null || true; done
  # Whatever still runs inside the namespaces goes too.
  for ns in "$Q7_NS_CLIENT" "$Q7_NS_SERVER" "$Q7_NS_INET"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  for pid in ${Q7_E2E_PIDS:-}; do wait "$pid" 2>/dev/null || true; done
  Q7_E2E_PIDS=""
  ip netns del "$Q7_NS_CLIENT" 2>/dev/null || true
  ip netns del "$Q7_NS_SERVER" 2>/dev/null || true
  ip netns del "$Q7_NS_INET" 2>/dev/null || true
  if [ -n "${Q7_E2E_DIR:-}" ]; then rm -rf "$Q7_E2E_DIR"; fi
  return 0
}

# Runs a command in the client namespace with the private /etc and /run.
in_client() { ( client_exec "$@" ); }

# Replaces the current (sub)shell with a command in the client namespace, so
# that `( client_exec CMD ) &` gives the command's own pid in $!.
client_exec() {
  exec ip netns exec "$Q7_NS_CLIENT" unshare --mount --propagation private \
    env Q7_E2E_DIR="$Q7_E2E_DIR" sh -c '
      # Commands started at the same moment mount the same overlay at once;
      # the kernel can refuse one of them for an instant (ENOENT on the
      # work directory), so try again briefly.
      for i in 1 2 3 4 5 6 7 8 9 10; do
        mount -t overlay overlay -o lowerdir=/etc,upperdir="$Q7_E2E_DIR/etc-up",workdir="$Q7_E2E_DIR/etc-work" /etc 2>/dev/null && break
        [ "$i" = 10 ] && { echo "q7-client: cannot mount the private /etc" >&2; exit 1; }
        sleep 0.1
      done &&
      mount --bind "$Q7_E2E_DIR/run" /run &&
      mkdir -p /etc/q7d /etc/config &&
      exec "$@"' q7-client "$@"
}

in_server() { ip netns exec "$Q7_NS_SERVER" "$@"; }
# Drops what the server namespace receives matching each rule given (for
# example "udp dport 8700"), from a table of its own (inet q7drop).
server_drop() {
  in_server nft list table inet q7drop >/dev/null 2>&1 || {
    in_server nft add table inet q7drop
    in_server nft add chain inet q7drop input '{ type filter hook input priority -10; policy accept; }'
  }
  local r
  for r in "$@"; do in_server nft add rule inet q7drop input $r drop; done
}
in_inet() { ip netns exec "$Q7_NS_INET" "$@"; }
server_exec() { exec ip netns exec "$Q7_NS_SERVER" "$@"; }
inet_exec() { exec ip netns exec "$Q7_NS_INET" "$@"; }

# Starts a background process and remembers its pid for topo_down. Use the
# *_exec forms (or a plain command) so that the pid is the command's own.
bg_start() {
  ( "$@" ) &
  Q7_E2E_PIDS="${Q7_E2E_PIDS:-} $!"
}

# Waits until a file contains a line, or fails after $2 seconds.
wait_for_line() {
  local file=$1 timeout=$2 pattern=$3 i=0
  while [ $i -lt $((timeout * 10)) ]; do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
    i=$((i + 1))
  done
  echo "timed out waiting for '$pattern' in $file" >&2
  return 1
}

# A small web server in the internet namespace serving $Q7_E2E_DIR/www.
start_web() {
  echo "hello through the tunnel" > "$Q7_E2E_DIR/www/index.html"
  bg_start inet_exec python3 -m http.server 8080 --bind 10.88.0.2 --directory "$Q7_E2E_DIR/www" >/dev/null 2>&1
  local i=0
  until ip netns exec "$Q7_NS_INET" bash -c 'exec 3<>/dev/tcp/10.88.0.2/8080' 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 50 ] && return 1; sleep 0.1
  done
}

# IPv6 beside the IPv4 topology, as on a dual-stack access network: global
# addresses on the client's WAN link (c0 2001:db8:77::1, s0 2001:db8:77::2)
# and in the internet namespace (i0 2001:db8:88::2, s1 2001:db8:88::1); the
# server namespace routes IPv6 between them outside any tunnel.
Q7_CLIENT_IP6=2001:db8:77::1
Q7_SERVER_IP6=2001:db8:77::2
Q7_INET_IP6=2001:db8:88::2
topo_add_ipv6() {
  ip -n "$Q7_NS_CLIENT" addr add 2001:db8:77::1/64 dev c0 nodad
  ip -n "$Q7_NS_SERVER" addr add 2001:db8:77::2/64 dev s0 nodad
  ip -n "$Q7_NS_SERVER" addr add 2001:db8:88::1/64 dev s1 nodad
  ip -n "$Q7_NS_INET" addr add 2001:db8:88::2/64 dev i0 nodad
  ip -n "$Q7_NS_CLIENT" -6 route add default via 2001:db8:77::2
  ip -n "$Q7_NS_INET" -6 route add default via 2001:db8:88::1
  ip netns exec "$Q7_NS_SERVER" sysctl -qw net.ipv6.conf.all.forwarding=1
  ip netns exec "$Q7_NS_SERVER" nft add rule inet q7srv forward meta nfproto ipv6 accept
}

# The link-local address of a namespace's interface: link_local NS DEV
link_local() {
  ip -n "$1" -6 addr show dev "$2" scope link | awk '/inet6/ { sub("/.*", "", $2); print $2; exit }'
}

# Lossy link: drops a random PERMILLE thousandths of the UDP IP packets that
# arrive on the client's c0 and on the server's s0, so both directions lose
# packets. IP fragments after the first carry no UDP header but keep the
# protocol field, so `ip protocol udp` drops them too: a datagram sent as
# several fragments is lost when any one of them is. TCP on the raw veth
# path is not touched. 0 removes the rules.
set_udp_loss() {
  local permille=$1 ns_dev ns dev
  for ns_dev in "$Q7_NS_CLIENT:c0" "$Q7_NS_SERVER:s0"; do
    ns=${ns_dev%%:*} dev=${ns_dev#*:}
    ip netns exec "$ns" nft delete table netdev q7loss 2>/dev/null || true
    # A segmented send (UDP_SEGMENT) crosses a veth as one packet of up to
    # 64 datagrams, and the peer's ingress rule would drop whole runs. With
    # loss on, each end cuts what it sends into wire packets first, so the
    # rule drops datagrams one by one.
    ip -n "$ns" link set dev "$dev" gso_max_segs "$([ "$permille" -gt 0 ] && echo 1 || echo 65535)"
    [ "$permille" -gt 0 ] || continue
    ip netns exec "$ns" nft -f - <<NFT
table netdev q7loss {
  chain ingress {
    type filter hook ingress device "$dev" priority 0; policy accept;
    ip protocol udp numgen random mod 1000 < $permille counter drop
  }
}
NFT
  done
}

# A "domestic" network on the client's WAN side, reached through the WAN and
# never through the tunnel: namespace Q7_NS_HOME with h0 10.99.0.2/24 behind
# s2 10.99.0.1/24 of the server namespace, which forwards the client's WAN
# traffic there (every packet counted in its "wan-home" rule). Remove it with
# topo_down_home before topo_down.
Q7_NS_HOME="q7h-$Q7_E2E_TAG"
Q7_HOME_IP=10.99.0.2
topo_add_home() {
  netns_add "$Q7_NS_HOME"
  ip link add s2 netns "$Q7_NS_SERVER" type veth peer name h0 netns "$Q7_NS_HOME"
  ip -n "$Q7_NS_SERVER" addr add 10.99.0.1/24 dev s2
  ip -n "$Q7_NS_HOME" addr add 10.99.0.2/24 dev h0
  ip -n "$Q7_NS_HOME" link set lo up
  ip -n "$Q7_NS_HOME" link set h0 up
  ip -n "$Q7_NS_SERVER" link set s2 up
  ip -n "$Q7_NS_HOME" route add default via 10.99.0.1
  ip netns exec "$Q7_NS_SERVER" nft insert rule inet q7srv forward iifname s0 oifname s2 counter comment '"wan-home"'
  ip netns exec "$Q7_NS_SERVER" nft add rule inet q7srv forward iifname s0 oifname s2 accept
}
topo_down_home() {
  local pid
  for pid in $(ip netns pids "$Q7_NS_HOME" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  ip netns del "$Q7_NS_HOME" 2>/dev/null || true
}
in_home() { ip netns exec "$Q7_NS_HOME" "$@"; }
home_exec() { exec ip netns exec "$Q7_NS_HOME" "$@"; }

# The client's WAN may also reach the internet namespace directly (as a real
# WAN does), counted in the server namespace's "wan-inet" rule.
topo_open_wan_to_inet() {
  ip netns exec "$Q7_NS_SERVER" nft insert rule inet q7srv forward iifname s0 oifname s1 counter comment '"wan-inet"'
  ip netns exec "$Q7_NS_SERVER" nft add rule inet q7srv forward iifname s0 oifname s1 accept
}

# Packets counted by the server namespace's forward rule with that comment.
wan_counter() {
  ip netns exec "$Q7_NS_SERVER" nft list chain inet q7srv forward |
    awk -v c="\"$1\"" '$0 ~ c { for (i = 1; i < NF; i++) if ($i == "packets") { print $(i + 1); exit } }'
}
