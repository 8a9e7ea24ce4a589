#!/usr/bin/env bash
# End-to-end runs of `q7d -connect` against the reference service in network
# namespaces: traffic through the tunnel, routes, status file, teardown on
# SIGTERM, the liveness watchdog and the MSS clamp.
#
#   tunnel_e2e.sh BUILD_DIR basic|silent|mtu|hang
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/topology.sh"
source "$here/lib/service.sh"

source "$here/lib/check.sh"
json_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$Q7_E2E_DIR/run/q7d.status" "$1"; }

trap topo_down EXIT
topo_up

case "$case_name" in
basic)
  start_web
  write_scenario 1400
  start_service
  start_q7d -route 0.0.0.0/0
  routes=$(in_client ip -4 route show)
  check "ping reaches the internet namespace through q7" in_client ping -c 3 -W 2 -q 10.88.0.2
  check "curl fetches the page through q7" test "$(in_client curl -s -m 5 http://10.88.0.2:8080/)" = "hello through the tunnel"
  check "both halves routed into q7" grep -q "0.0.0.0/1 dev q7" <<<"$routes"
  check "second half routed into q7" grep -q "128.0.0.0/1 dev q7" <<<"$routes"
  check "default route kept" grep -q "default via 10.77.0.2 dev c0" <<<"$routes"
  check "node and control host pinned through the WAN" grep -q "^10.77.0.2 via 10.77.0.2 dev c0" <<<"$routes"
  check "tunnel address on q7" in_client sh -c 'ip -4 addr show dev q7 | grep -q "inet 10.8.0.2/32"'
  check "MTU of q7 is the server's" in_client sh -c 'ip link show q7 | grep -q "mtu 1400"'
  check "status connected" test "$(json_field state)" = connected
  check "status names the node" test "$(json_field node)" = "Test node"
  check "status names the transport" test "$(json_field transport)" = udp
  check "traffic counted on q7" in_client sh -c 'test "$(cat /sys/class/net/q7/statistics/tx_packets)" -gt 0'
  kill -TERM "$Q7D_PID"
  rc=0; wait "$Q7D_PID" || rc=$?
  routes=$(in_client ip -4 route show)
  check "SIGTERM ends q7d with status 0" test "$rc" = 0
  check "no q7 interface left" in_client sh -c '! ip link show q7 2>/dev/null'
  check "no tunnel route left" bash -c '! grep -q "dev q7" <<<"$0"' "$routes"
  check "no pinned host route left" bash -c '! grep -q "^10.77.0.2 via" <<<"$0"' "$routes"
  check "default route still there" grep -q "default via 10.77.0.2 dev c0" <<<"$routes"
  check "status disconnected" test "$(json_field state)" = disconnected
  check "no last_error after a signal" test -z "$(json_field last_error)"
  ;;
silent)
  write_scenario 1400
  start_service
  start_q7d -route 0.0.0.0/0
  # The node stops answering; the client keeps sending.
  server_drop "udp dport 8700"
  in_client ping -i 0.5 -w 45 -q 10.88.0.2 >/dev/null 2>&1 &
  pinger=$!
  start=$(date +%s)
  rc=0; timeout 60 tail --pid="$Q7D_PID" -f /dev/null || true
  wait "$Q7D_PID" || rc=$?
  took=$(( $(date +%s) - start ))
  kill "$pinger" 2>/dev/null || true
  echo "q7d ended after ${took}s with status $rc"
  check "exit status 1" test "$rc" = 1
  check "ended within about 33 s" test "$took" -le 36
  check "watchdog error line" grep -Eq "^q7d: tunnel stopped: data path silent for 3[0-9]s with active upload$" "$Q7_E2E_DIR/client.log"
  check "watchdog log line" grep -q "Туннель молчит 3[0-9]s при активной отправке — переподключаемся" "$Q7_E2E_DIR/client.log"
  check "status disconnected with the error" test "$(json_field last_error)" = "$(sed -n 's/^q7d: //p' "$Q7_E2E_DIR/client.log")"
  check "interface removed" in_client sh -c '! ip link show q7 2>/dev/null'
  ;;
mtu)
  start_web
  write_scenario 0
  start_service
  start_q7d -route 0.0.0.0/0
  check "MTU 1360 when the server sends none" in_client sh -c 'ip link show q7 | grep -q "mtu 1360"'
  # A route that advertises a larger MSS than the tunnel carries: the SYN
  # leaves with MSS 1460 and must reach the server clamped to 1320.
  in_client ip route add 10.88.0.2/32 dev q7 advmss 1460
  in_server nft add table inet q7mss
  in_server nft add chain inet q7mss clampcheck '{ type filter hook forward priority -10; policy accept; }'
  in_server nft add rule inet q7mss clampcheck iifname "q7srv0" tcp flags syn tcp option maxseg size 1320 counter
  in_server nft add rule inet q7mss clampcheck iifname "q7srv0" tcp flags syn tcp option maxseg size 1460 counter
  check "curl works with the clamped MSS" test "$(in_client curl -s -m 5 http://10.88.0.2:8080/)" = "hello through the tunnel"
  counters=$(in_server nft list chain inet q7mss clampcheck)
  echo "$counters" | grep counter
  check "SYN arrived with MSS 1320" grep -Eq "size 1320 counter packets [1-9]" <<<"$counters"
  check "no SYN arrived with MSS 1460" grep -Eq "size 1460 counter packets 0 " <<<"$counters"
  kill -TERM "$Q7D_PID"; wait "$Q7D_PID" || true
  ;;
hang)
  # A teardown command that never ends: an `nft` that hangs when asked to
  # remove the IPv6 guard while there is one (the purge at the start finds
  # none). The teardown kills it at its limit and goes on, and a second
  # signal meanwhile does not cut the teardown short.
  real_nft=$(command -v nft)
  mkdir -p "$Q7_E2E_DIR/bin"
  cat > "$Q7_E2E_DIR/bin/nft" <<EOF
#!/bin/sh
if [ "\$*" = "delete table ip6 q7_v6guard" ] && "$real_nft" list table ip6 q7_v6guard >/dev/null 2>&1; then
  exec sleep 600
fi
exec "$real_nft" "\$@"
EOF
  chmod +x "$Q7_E2E_DIR/bin/nft"
  export PATH="$Q7_E2E_DIR/bin:$PATH"
  write_scenario 1400
  start_service
  start_q7d -route 0.0.0.0/0
  kill -TERM "$Q7D_PID"
  sleep 1  # into the hanging removal
  kill -TERM "$Q7D_PID" 2>/dev/null || true
  kill -INT "$Q7D_PID" 2>/dev/null || true
  rc=0; wait "$Q7D_PID" || rc=$?
  routes=$(in_client ip -4 route show)
  check "q7d ends with status 0 despite the second signals" test "$rc" = 0
  check "the hanging command is reported" grep -qx \
    "teardown: nft delete table ip6 q7_v6guard did not end within 5s and was killed; going on" "$Q7_E2E_DIR/client.log"
  check "the hanging command is gone" bash -c '! ip netns pids "$0" | xargs -r ps -o args= -p | grep -qx "sleep 600"' \
    "$Q7_NS_CLIENT"
  check "the rest of the teardown ran: no q7 interface left" in_client sh -c '! ip link show q7 2>/dev/null'
  check "no pinned host route left" bash -c '! grep -q "^10.77.0.2 via" <<<"$0"' "$routes"
  check "status disconnected" test "$(json_field state)" = disconnected
  ;;
*)
  echo "unknown case $case_name" >&2; exit 2 ;;
esac

if [ "$fails" -gt 0 ]; then
  echo "--- client.log"; cat "$Q7_E2E_DIR/client.log"; echo "--- server.log"; tail -20 "$Q7_E2E_DIR/server.log"
  exit 1
fi
