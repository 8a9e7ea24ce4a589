#!/usr/bin/env bash
# End-to-end runs of `q7d -connect` over QUIC against the reference service,
# whose QUIC endpoint is ngtcp2 (an independent implementation).
#
#   quic_e2e.sh BUILD_DIR datagrams|stream|auto|oversize
#     datagrams  QUIC datagrams at the default tunnel MTU: full-size packets
#                cross once the client has found the path's packet size;
#                ping, curl, iperf3 both ways; status "quic"
#     stream     the node offers no datagrams: one stream carries the frames
#     auto       UDP to the data port dropped: the node's choice quic fails, then
#                udp, and automatic mode settles on tcp
#     oversize   the path to the node drops large packets, so full-size tunnel
#                packets fit no QUIC datagram: after 15 s of refusals the
#                connection is closed and the run ends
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

# The VPN scenario with the QUIC endpoint on the data port. $1: datagrams
# (true/false); $2: the tunnel MTU the node announces (default none, so the
# client's default 1360 applies).
write_quic_scenario() {
  write_scenario "${2:-0}"
  python3 - "$Q7_E2E_DIR/scenario.json" "$1" <<'PY'
import json, sys
path, dgrams = sys.argv[1], sys.argv[2] == "true"
d = json.load(open(path))
d["data"]["quic"] = {"datagrams": dgrams}
json.dump(d, open(path, "w"), indent=1)
PY
}

stop_and_check_clean() {
  kill -TERM "$Q7D_PID"
  local rc=0; wait "$Q7D_PID" || rc=$?
  check "SIGTERM ends q7d with status 0" test "$rc" = 0
  check "no q7 interface left" in_client sh -c '! ip link show q7 2>/dev/null'
}

iperf_runs() {
  bg_start inet_exec iperf3 -s -B 10.88.0.2 -1 >/dev/null 2>&1
  sleep 0.3
  check "iperf3 upload through q7" in_client iperf3 -c 10.88.0.2 -t 5 -J --logfile "$Q7_E2E_DIR/iperf-up.json"
  bg_start inet_exec iperf3 -s -B 10.88.0.2 -1 >/dev/null 2>&1
  sleep 0.3
  check "iperf3 download through q7" in_client iperf3 -c 10.88.0.2 -t 5 -R -J --logfile "$Q7_E2E_DIR/iperf-down.json"
  for f in up down; do
    python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(sys.argv[2], "%.1f Mbit/s" % (d["end"]["sum_received"]["bits_per_second"]/1e6))' \
      "$Q7_E2E_DIR/iperf-$f.json" "$f" || true
  done
}

case "$case_name" in
datagrams|stream)
  dgrams=true; mode=datagrams
  [ "$case_name" = stream ] && { dgrams=false; mode="a stream"; }
  start_web
  head -c 2000000 /dev/urandom > "$Q7_E2E_DIR/www/blob"
  write_quic_scenario "$dgrams"
  start_service
  start_q7d -transport quic -route 0.0.0.0/0
  check "ping reaches the internet namespace through q7" in_client ping -c 3 -W 2 -q 10.88.0.2
  check "the tunnel has the default MTU" in_client sh -c 'ip link show q7 | grep -q "mtu 1360 "'
  # 1332 bytes of ICMP payload make a 1360-byte IP packet, which must not be fragmented.
  check "full-size packets cross the tunnel" in_client ping -M do -s 1332 -c 3 -W 2 -q 10.88.0.2
  check "curl fetches the page through q7" test "$(in_client curl -s -m 5 http://10.88.0.2:8080/)" = "hello through the tunnel"
  check "curl fetches 2 MB intact" test "$(in_client curl -s -m 20 http://10.88.0.2:8080/blob | sha256sum)" = "$(sha256sum < "$Q7_E2E_DIR/www/blob")"
  iperf_runs
  check "status names the transport" test "$(json_field transport)" = quic
  check "the node carries the session over $mode" grep -q "quic data: session [0-9a-f]* over $mode" "$Q7_E2E_DIR/server.log"
  stop_and_check_clean
  check "the node saw the connection close" wait_for_line "$Q7_E2E_DIR/server.log" 5 "quic data: session [0-9a-f]* connection closed"
  check "no packet was refused as too large" sh -c "! grep -q '^quic datagrams: oversize=[1-9]' '$Q7_E2E_DIR/client.log'"
  ;;
auto)
  write_quic_scenario true
  # The node's first choice is quic; UDP to the data port is dropped.
  python3 - "$Q7_E2E_DIR/scenario.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1])); d["control"]["open"]["transport"] = "quic"
json.dump(d, open(sys.argv[1], "w"), indent=1)
PY
  start_service
  server_drop "udp dport 8700"
  start_q7d -transport auto -route 0.0.0.0/0
  check "status names tcp" test "$(json_field transport)" = tcp
  check "ping through the fallback" in_client ping -c 3 -W 2 -q 10.88.0.2
  # The fallback's log lines go to the session log, which is silent until
  # the packet loop runs; the node's log shows the attempts in order.
  check "sessions opened for quic, udp, then tcp" test "$(sed -n 's/^control: session [0-9a-f]* created (\([a-z]*\),.*/\1/p; s/^session [0-9a-f]* created (\([a-z]*\),.*/\1/p' "$Q7_E2E_DIR/server.log" | tr '\n' ' ')" = "quic udp tcp "
  stop_and_check_clean
  ;;
oversize)
  # Packets of more than 1330 bytes to the node's data port vanish: the
  # client's packets stay below that size, and full-size tunnel packets of
  # the default MTU fit no datagram.
  write_quic_scenario true
  server_drop "udp dport 8700 meta length gt 1330"
  start_service
  start_q7d -transport quic -route 0.0.0.0/0
  check "small packets pass" in_client ping -c 2 -W 2 -q 10.88.0.2
  # One full-size packet a second: each one is refused.
  started=$(date +%s)
  ( in_client ping -i 1 -s 1300 -W 1 -w 40 10.88.0.2 >/dev/null 2>&1 || true ) &
  pinger=$!
  rc=0; timeout 40 tail --pid="$Q7D_PID" -f /dev/null || true
  wait "$Q7D_PID" || rc=$?
  ended=$(date +%s)
  kill "$pinger" 2>/dev/null || true
  grep -E '^q7:|^q7d:|^quic' "$Q7_E2E_DIR/client.log" || true
  check "the run ends by itself with status 1" test "$rc" = 1
  check "after at least 15 s of refusals" test $((ended - started)) -ge 15
  check "the watchdog's line" grep -Eq '^q7: quic-путь не несёт полный пакет \(предел [0-9]+ байт\) дольше 15s — закрываю соединение, переподключение выберет живой транспорт \(oversize=[0-9]+ dropped=0\)$' "$Q7_E2E_DIR/client.log"
  check "the session's counters" grep -Eq '^quic datagrams: oversize=[1-9][0-9]* dropped=0 за сессию$' "$Q7_E2E_DIR/client.log"
  check "the tunnel stopped with an error" grep -q '^q7d: tunnel stopped: ' "$Q7_E2E_DIR/client.log"
  check "no q7 interface left" in_client sh -c '! ip link show q7 2>/dev/null'
  check "status disconnected" test "$(json_field state)" = disconnected
  ;;
*)
  echo "unknown case $case_name" >&2; exit 2 ;;
esac

if [ "$fails" -gt 0 ]; then
  echo "--- client.log"; tail -40 "$Q7_E2E_DIR/client.log"; echo "--- server.log"; tail -30 "$Q7_E2E_DIR/server.log"
  exit 1
fi
