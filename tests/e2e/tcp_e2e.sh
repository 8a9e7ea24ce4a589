#!/usr/bin/env bash
# End-to-end runs of `q7d -connect` over TCP lanes against the reference
# service in network namespaces.
#
#   tcp_e2e.sh BUILD_DIR one|four|auto|killed
#     one     one lane: ping and curl, status names the transport
#     four    four lanes: two TCP flows chosen to hash to different lanes each
#             stay on their own lane (the service's per-lane counters)
#     auto    UDP to the data port dropped: automatic mode reaches tcp
#     killed  a lane reset mid-run ends the run with the error and a clean teardown
#     zero    a frame length of 0 from the node ends the run the same way
#     huge    a frame length beyond the limit (2 MiB) ends the run the same way
#     exhausted  UDP and the lane port dropped: automatic mode tries udp, quic
#             and tcp (never ws) and ends with the first error, leaving nothing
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

# The VPN scenario with `lanes` TCP lanes granted and the per-lane counters on.
write_tcp_scenario() {
  local lanes=$1
  write_scenario 1400
  python3 - "$Q7_E2E_DIR/scenario.json" "$lanes" "$Q7_E2E_DIR/lanes.json" <<'PY'
import json, sys
path, lanes, stats = sys.argv[1], int(sys.argv[2]), sys.argv[3]
d = json.load(open(path))
if lanes > 1:
    d["control"]["open"]["data_conn_count"] = lanes
d["data"]["tcp_stats"] = stats
json.dump(d, open(path, "w"), indent=1)
PY
}

# The client's upload flow hash (FNV-1a over addresses, protocol and ports)
# of TCP from the tunnel address port $1 to the web server.
flow_hash() {
  python3 - "$1" <<'PY'
import sys
h = 2166136261
for b in bytes([10, 8, 0, 2, 10, 88, 0, 2, 6]) + int(sys.argv[1]).to_bytes(2, "big") + (8080).to_bytes(2, "big"):
    h = ((h ^ b) * 16777619) & 0xFFFFFFFF
print(h)
PY
}

# q7d has ended by itself: exit status 1, the error matching $1 logged and
# kept in the status file, and nothing left behind.
check_ended_clean() {
  rc=0; timeout 20 tail --pid="$Q7D_PID" -f /dev/null || true
  wait "$Q7D_PID" || rc=$?
  routes=$(in_client ip -4 route show)
  check "exit status 1" test "$rc" = 1
  grep "^q7d:" "$Q7_E2E_DIR/client.log" || true
  check "the error ends the run" grep -Eq "^q7d: tunnel stopped: .*$1" "$Q7_E2E_DIR/client.log"
  check "no q7 interface left" in_client sh -c '! ip link show q7 2>/dev/null'
  check "no tunnel route left" bash -c '! grep -q "dev q7" <<<"$0"' "$routes"
  check "status disconnected" test "$(json_field state)" = disconnected
  check "status keeps the error" test "$(json_field last_error)" = "$(sed -n 's/^q7d: //p' "$Q7_E2E_DIR/client.log")"
}

stop_and_check_clean() {
  kill -TERM "$Q7D_PID"
  local rc=0; wait "$Q7D_PID" || rc=$?
  check "SIGTERM ends q7d with status 0" test "$rc" = 0
  check "no q7 interface left" in_client sh -c '! ip link show q7 2>/dev/null'
}

case "$case_name" in
one)
  start_web
  write_tcp_scenario 1
  start_service
  start_q7d -transport tcp -route 0.0.0.0/0
  check "ping reaches the internet namespace through q7" in_client ping -c 3 -W 2 -q 10.88.0.2
  check "curl fetches the page through q7" test "$(in_client curl -s -m 5 http://10.88.0.2:8080/)" = "hello through the tunnel"
  check "status names the transport" test "$(json_field transport)" = tcp
  check "one lane at the node" grep -q "tcp data: session [0-9a-f]* lane 0" "$Q7_E2E_DIR/server.log"
  check "no second lane" bash -c '! grep -q "lane 1$" "$0"' "$Q7_E2E_DIR/server.log"
  stop_and_check_clean
  ;;
four)
  start_web
  head -c 3000000 /dev/urandom > "$Q7_E2E_DIR/www/blob"
  write_tcp_scenario 4
  start_service
  start_q7d -transport tcp -route 0.0.0.0/0
  # Two source ports whose flows the client puts on different lanes.
  p1=41000; h1=$(flow_hash $p1)
  p2=41001; while [ $(( $(flow_hash $p2) % 4 )) = $(( h1 % 4 )) ]; do p2=$((p2 + 1)); done
  h2=$(flow_hash $p2)
  check "ping through four lanes" in_client ping -c 3 -W 2 -q 10.88.0.2
  in_client curl -s -m 20 --local-port $p1 -o /dev/null http://10.88.0.2:8080/blob &
  c1=$!
  in_client curl -s -m 20 --local-port $p2 -o /dev/null http://10.88.0.2:8080/blob &
  c2=$!
  r1=0; wait $c1 || r1=$?
  r2=0; wait $c2 || r2=$?
  check "both downloads complete" test "$r1$r2" = 00
  check "status names the transport" test "$(json_field transport)" = tcp
  check "four lanes at the node" grep -q "tcp data: session [0-9a-f]* lane 3$" "$Q7_E2E_DIR/server.log"
  # The counters are rewritten every 200 ms while they change: wait until
  # both downloads show on them.
  for _ in $(seq 100); do
    python3 - "$Q7_E2E_DIR/lanes.json" "$h1" "$h2" 2>/dev/null <<'PY' && break
import json, sys
d = json.load(open(sys.argv[1]))
down = {h: sum(l["bytes_down"] for s in d.values() for l in s["lanes"] if h in l["flows"]) for h in map(int, sys.argv[2:])}
sys.exit(0 if all(v > 2500000 for v in down.values()) else 1)
PY
    sleep 0.1
  done
  cp "$Q7_E2E_DIR/lanes.json" "$Q7_E2E_DIR/lanes-seen.json"
  cat "$Q7_E2E_DIR/lanes-seen.json" | python3 -c 'import json,sys; d=json.load(sys.stdin); [print(k, [(l["frames_up"], l["frames_down"], len(l["flows"])) for l in v["lanes"]]) for k,v in d.items()]'
  lanes_of() {  # lanes that carried flow $1, as "index:frames_up:frames_down"
    python3 - "$Q7_E2E_DIR/lanes-seen.json" "$1" <<'PY'
import json, sys
d = json.load(open(sys.argv[1])); h = int(sys.argv[2])
for s in d.values():
    for i, l in enumerate(s["lanes"]):
        if h in l["flows"]:
            print(f'{i}:{l["frames_up"]}:{l["frames_down"]}')
PY
  }
  l1=$(lanes_of "$h1"); l2=$(lanes_of "$h2")
  echo "flow $p1 on lane(s) $l1; flow $p2 on lane(s) $l2"
  check "the first flow stays on one lane" test "$(wc -w <<<"$l1")" = 1
  check "the second flow stays on one lane" test "$(wc -w <<<"$l2")" = 1
  check "the two flows use different lanes" test "${l1%%:*}" != "${l2%%:*}"
  check "no flow split across lanes" test "$(python3 -c 'import json,sys; print(sum(s["split_flows"] for s in json.load(open(sys.argv[1])).values()))' "$Q7_E2E_DIR/lanes-seen.json")" = 0
  check "replies follow each flow's lane" python3 - "$Q7_E2E_DIR/lanes-seen.json" "$h1" "$h2" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
for s in d.values():
    for h in map(int, sys.argv[2:]):
        lane = [l for l in s["lanes"] if h in l["flows"]]
        # 3 MB came back on the flow's lane.
        assert lane and lane[0]["bytes_down"] > 2500000, (h, lane and lane[0]["bytes_down"])
PY
  stop_and_check_clean
  ;;
auto)
  write_tcp_scenario 1
  start_service
  server_drop "udp dport 8700"
  start_q7d -transport auto -route 0.0.0.0/0
  check "status names tcp" test "$(json_field transport)" = tcp
  check "ping through the fallback" in_client ping -c 3 -W 2 -q 10.88.0.2
  # The server saw the attempts in the fixed order: udp (silent), quic (not
  # available in this build), tcp.
  check "sessions opened for udp, quic, then tcp" test "$(sed -n 's/^control: session [0-9a-f]* created (\([a-z]*\),.*/\1/p; s/^session [0-9a-f]* created (\([a-z]*\),.*/\1/p' "$Q7_E2E_DIR/server.log" | tr '\n' ' ')" = "udp quic tcp "
  stop_and_check_clean
  ;;
killed)
  write_tcp_scenario 4
  start_service
  start_q7d -transport tcp -route 0.0.0.0/0
  check "ping through four lanes" in_client ping -c 2 -W 2 -q 10.88.0.2
  # Reset one lane from the node's side.
  port=$(in_server ss -Htn state established '( sport = :8700 )' | awk '{print $4}' | sed -n 's/.*://p' | head -1)
  in_server ss -K state established "( sport = :8700 and dport = :$port )" >/dev/null
  check_ended_clean "(reset|EOF)"
  ;;
zero | huge)
  size=0; [ "$case_name" = huge ] && size=2097153
  write_tcp_scenario 1
  python3 - "$Q7_E2E_DIR/scenario.json" "$size" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["data"]["tcp_bad_frame_size"] = int(sys.argv[2])
json.dump(d, open(sys.argv[1], "w"), indent=1)
PY
  start_service
  start_q7d -transport tcp -route 0.0.0.0/0
  # The node answers the first tunnel packet with the bad length.
  in_client ping -c 1 -W 2 -q 10.88.0.2 >/dev/null 2>&1 || true
  check_ended_clean "invalid data frame size $size\$"
  ;;
exhausted)
  write_tcp_scenario 1
  start_service
  server_drop "udp dport 8700" "tcp dport 8700"
  ( client_exec sh -c 'cat "$0" >> /etc/hosts; exec "$@"' "$Q7_E2E_DIR/hosts" \
    "$Q7D_TEST" -link "q7://10.77.0.2:8603/$Q7_KEY" -connect -transport auto -route 0.0.0.0/0 ) \
    > "$Q7_E2E_DIR/client.log" 2>&1 &
  Q7D_PID=$!
  rc=0; timeout 150 tail --pid="$Q7D_PID" -f /dev/null || true
  wait "$Q7D_PID" || rc=$?
  routes=$(in_client ip -4 route show)
  check "exit status 1" test "$rc" = 1
  check "the first candidate's error ends the run" grep -q "udp data path did not answer ping" "$Q7_E2E_DIR/client.log"
  # ws is never a fallback candidate: the node saw an open for each of the
  # others, in the fixed order, and none for ws.
  check "sessions opened for udp, quic, then tcp only" test "$(sed -n 's/^control: session [0-9a-f]* created (\([a-z]*\),.*/\1/p' "$Q7_E2E_DIR/server.log" | tr '\n' ' ')" = "udp quic tcp "
  check "no q7 interface left" in_client sh -c '! ip link show q7 2>/dev/null'
  check "no tunnel route left" bash -c '! grep -q "dev q7" <<<"$0"' "$routes"
  check "status disconnected" test "$(json_field state)" = disconnected
  ;;
*)
  echo "unknown case $case_name" >&2; exit 2 ;;
esac

if [ "$fails" -gt 0 ]; then
  echo "--- client.log"; cat "$Q7_E2E_DIR/client.log"; echo "--- server.log"; tail -30 "$Q7_E2E_DIR/server.log"
  exit 1
fi
