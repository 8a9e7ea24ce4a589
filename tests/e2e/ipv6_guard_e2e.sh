#!/usr/bin/env bash
# `q7d -connect` on a dual-stack client: while the tunnel holds the IPv4
# default route, IPv6 to global addresses is refused at once (so nothing
# leaks beside the IPv4-only tunnel) while link-local IPv6, loopback and
# answers to connections from outside keep working; teardown gives IPv6
# back; a guard table left by a killed run is replaced; a narrower route
# installs no guard. The guard leaves IPv4 alone: a lone first IPv4 fragment
# still reaches the TUN (nothing on the host reassembles IPv4 for it). A
# guard left by a run killed with SIGKILL is gone as soon as the next run
# starts, even when that run fails before it connects.
#
#   ipv6_guard_e2e.sh BUILD_DIR
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
command -v nft >/dev/null || { echo "needs nft"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/topology.sh"
source "$here/lib/service.sh"

source "$here/lib/check.sh"
# The exit status of curl -6 to the internet namespace's IPv6 web server:
# 0 fetched, 7 refused at once; a silent drop would end in 28 (time limit).
curl6_status() {
  local rc=0
  ip netns exec "$Q7_NS_CLIENT" curl -6 -s -o /dev/null -m 5 "http://[$Q7_INET_IP6]:8081/" || rc=$?
  echo "$rc"
}
guard_table() { ip netns exec "$Q7_NS_CLIENT" nft list table ip6 q7_v6guard 2>/dev/null; }
has_guard_table() { guard_table >/dev/null; }
no_guard_table() {
  ! ip netns exec "$Q7_NS_CLIENT" nft list table ip6 q7_v6guard >/dev/null 2>&1 &&
    ! ip netns exec "$Q7_NS_CLIENT" nft list table inet q7_v6guard >/dev/null 2>&1
}
leave_leftover() {  # a guard table as a killed run would leave it, marked
  ip netns exec "$Q7_NS_CLIENT" nft add table ip6 q7_v6guard
  ip netns exec "$Q7_NS_CLIENT" nft add chain ip6 q7_v6guard leftover_marker
}
# IPv4 datagrams the client namespace has queued for reassembly so far.
reasm_reqds() {
  ip netns exec "$Q7_NS_CLIENT" awk '$1 == "Ip:" { if (!c) { for (i = 2; i <= NF; i++) if ($i == "ReasmReqds") c = i }
    else print $c }' /proc/net/snmp
}
# Restarts the reference service with the "open" action refused, as a node
# that is down refuses it.
SERVER_PID=""
restart_service_node_down() {
  kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
  python3 - "$Q7_E2E_DIR/scenario.json" <<'PY'
import json, sys
s = json.load(open(sys.argv[1]))
s["control"]["faults"] = {"open": {"fault": "refuse", "message": "node is down"}}
json.dump(s, open(sys.argv[1], "w"))
PY
  start_service
  SERVER_PID=${Q7_E2E_PIDS##* }
}
stop_q7d() {
  kill -TERM "$Q7D_PID"
  local rc=0; wait "$Q7D_PID" || rc=$?
  return "$rc"
}
wait_http() {  # wait_http NS URL
  local i=0
  until ip netns exec "$1" curl -s -o /dev/null -m 1 "$2"; do
    i=$((i + 1)); [ $i -gt 50 ] && return 1; sleep 0.1
  done
}

# A LAN host behind the client (which routes for it, as a router does).
Q7_NS_LAN="q7l-$Q7_E2E_TAG"
add_lan6() {
  netns_add "$Q7_NS_LAN"
  ip link add l0 netns "$Q7_NS_LAN" type veth peer name c1 netns "$Q7_NS_CLIENT"
  ip -n "$Q7_NS_LAN" link set lo up
  ip -n "$Q7_NS_LAN" link set l0 up
  ip -n "$Q7_NS_CLIENT" link set c1 up
  ip -n "$Q7_NS_LAN" addr add 2001:db8:99::2/64 dev l0 nodad
  ip -n "$Q7_NS_CLIENT" addr add 2001:db8:99::1/64 dev c1 nodad
  ip -n "$Q7_NS_LAN" -6 route add default via 2001:db8:99::1
  ip -n "$Q7_NS_SERVER" -6 route add 2001:db8:99::/64 via 2001:db8:77::1
  ip netns exec "$Q7_NS_CLIENT" sysctl -qw net.ipv6.conf.all.forwarding=1
  # A router keeps its own default route when it forwards.
  ip -n "$Q7_NS_CLIENT" -6 route replace default via 2001:db8:77::2
}
lan_curl6_status() {
  local rc=0
  ip netns exec "$Q7_NS_LAN" curl -6 -s -o /dev/null -m 5 "http://[$Q7_INET_IP6]:8081/" || rc=$?
  echo "$rc"
}

trap 'ip netns del "$Q7_NS_LAN" 2>/dev/null || true; topo_down' EXIT
topo_up
topo_add_ipv6
add_lan6
start_web
mkdir -p "$Q7_E2E_DIR/www6" && echo "hello over ipv6" > "$Q7_E2E_DIR/www6/index.html"
bg_start inet_exec python3 -m http.server 8081 --bind "$Q7_INET_IP6" --directory "$Q7_E2E_DIR/www6" >/dev/null 2>&1
bg_start ip netns exec "$Q7_NS_CLIENT" python3 -m http.server 8082 --bind "$Q7_CLIENT_IP6" \
  --directory "$Q7_E2E_DIR/www6" >/dev/null 2>&1
wait_http "$Q7_NS_CLIENT" "http://[$Q7_INET_IP6]:8081/"
wait_http "$Q7_NS_INET" "http://[$Q7_CLIENT_IP6]:8082/"
write_scenario 1400
start_service
SERVER_PID=${Q7_E2E_PIDS##* }
server_ll=$(link_local "$Q7_NS_SERVER" s0)

check "IPv6 reaches the internet namespace before connecting" test "$(curl6_status)" = 0
check "the LAN host reaches it over IPv6 before connecting" test "$(lan_curl6_status)" = 0

# A table left behind by a killed run, then a run with the default route.
leave_leftover
start_q7d -route 0.0.0.0/0
table=$(guard_table || true)
check "guard log line" grep -qx "ipv6 guard: IPv6 to global addresses is refused while the tunnel holds the default route" \
  "$Q7_E2E_DIR/client.log"
check "guard table installed" grep -q "reject with icmpv6 admin-prohibited" <<<"$table"
check "leftover table replaced" bash -c '! grep -q leftover_marker <<<"$0"' "$table"
check "TCP over IPv6 to a global address is refused at once (curl 7)" test "$(curl6_status)" = 7
check "IPv6 forwarded from the LAN is refused at once (curl 7)" test "$(lan_curl6_status)" = 7
ping_out=$(ip netns exec "$Q7_NS_CLIENT" ping -6 -c 1 -W 2 "$Q7_INET_IP6" 2>&1 || true)
check "ping -6 to a global address is refused" grep -q "Administratively prohibited" <<<"$ping_out"
check "link-local ping works" ip netns exec "$Q7_NS_CLIENT" ping -6 -c 1 -W 2 -q "$server_ll%c0"
check "loopback ping works" ip netns exec "$Q7_NS_CLIENT" ping -6 -c 1 -W 2 -q ::1
check "a connection from outside is still answered over IPv6" \
  ip netns exec "$Q7_NS_INET" curl -6 -s -o /dev/null -m 5 "http://[$Q7_CLIENT_IP6]:8082/"
check "IPv4 goes through the tunnel" \
  test "$(in_client curl -s -m 5 http://10.88.0.2:8080/)" = "hello through the tunnel"
reasm_before=$(reasm_reqds)
check "a lone first IPv4 fragment still reaches the TUN" \
  test "$(ip netns exec "$Q7_NS_CLIENT" python3 "$here/lib/first_fragment.py" q7 10.88.0.2)" = seen
check "and nothing held it for reassembly" test "$(reasm_reqds)" = "$reasm_before"
rc=0; stop_q7d || rc=$?
check "SIGTERM ends q7d with status 0" test "$rc" = 0
check "guard table removed in teardown" no_guard_table
check "IPv6 works again after teardown" test "$(curl6_status)" = 0
check "and for the LAN host" test "$(lan_curl6_status)" = 0

# A narrower route: no guard, and a leftover one does not keep refusing IPv6.
leave_leftover
start_q7d -route 10.88.0.0/24
check "no guard log line with a narrower route" bash -c '! grep -q "ipv6 guard" "$0"' "$Q7_E2E_DIR/client.log"
check "no guard table with a narrower route" no_guard_table
check "IPv6 works with a narrower route" test "$(curl6_status)" = 0
rc=0; stop_q7d || rc=$?
check "SIGTERM ends the second run with status 0" test "$rc" = 0

# A full-tunnel run killed with SIGKILL leaves its guard behind; the next run
# fails before it connects (the node is down), and IPv6 works all the same.
start_q7d -route 0.0.0.0/0
kill -KILL "$Q7D_PID"; wait "$Q7D_PID" 2>/dev/null || true
check "a killed run leaves its guard behind" has_guard_table
restart_service_node_down
rc=0
in_client sh -c 'cat "$0" >> /etc/hosts; exec "$@"' "$Q7_E2E_DIR/hosts" \
  "$Q7D_TEST" -link "q7://10.77.0.2:8603/$Q7_KEY" -connect -route 0.0.0.0/0 >"$Q7_E2E_DIR/client.log" 2>&1 || rc=$?
check "the run against a dead node ends with status 1" test "$rc" = 1
check "and says why" grep -q "open session: node is down" "$Q7_E2E_DIR/client.log"
check "no guard table after the failed run" no_guard_table
check "IPv6 works after the failed run" test "$(curl6_status)" = 0
check "and for the LAN host" test "$(lan_curl6_status)" = 0

if [ "$fails" -gt 0 ]; then
  echo "--- client.log"; cat "$Q7_E2E_DIR/client.log"; echo "--- server.log"; tail -20 "$Q7_E2E_DIR/server.log"
  exit 1
fi
