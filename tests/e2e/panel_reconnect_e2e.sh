#!/usr/bin/env bash
# The panel keeps the tunnel up: the real `q7d -web` brings a tunnel child
# that was killed back after its back-off, and /api/disconnect or the panel's
# shutdown during a back-off ends the attempts with nothing left behind.
#
#   panel_reconnect_e2e.sh BUILD_DIR
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/topology.sh"
source "$here/lib/service.sh"
source "$here/lib/check.sh"
source "$here/lib/panel.sh"

trap topo_down EXIT
topo_up || exit 77
start_web
write_scenario 1400
start_service
SERVER_PID=${Q7_E2E_PIDS##* }
CONF="$Q7_E2E_DIR/etc-up/q7d/config.json"
PANEL=10.77.0.1:911
routes() { ip -n "$Q7_NS_CLIENT" -4 route show table all; }
ROUTES_BEFORE=$(routes)

start_panel "$Q7_E2E_DIR/panel.log" "$PANEL"
TOKEN=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$CONF")
r=$(api /api/config -X POST -d "{\"link\": \"q7://10.77.0.2:8603/$Q7_KEY\", \"transport\": \"udp\", \"route_mode\": \"full\"}")
check "config saved" test "$(code "$r")" = 200

# ---- a killed tunnel comes back ------------------------------------------------
check "connect accepted" test "$(code "$(api /api/connect -X POST -d "")")" = 200
check "connected" poll 20 'd["running"] and d["status"]["state"] == "connected"'
first=$(tunnel_children)
check "one tunnel child" test "$(wc -w <<<"$first")" = 1
[ -n "$first" ] && kill -9 $first
check "the ring log announces the first attempt after the kill" poll_logs 10 \
  '[l[9:] for l in d["lines"]][-2:] == ["туннель завершился: signal: killed", "переподключение через 1s (попытка 1)"]'
check "connected again" poll 20 'd["running"] and d["status"]["state"] == "connected"'
second=$(tunnel_children)
check "a new tunnel child" test -n "$second" -a "$second" != "$first"
check "ping through the restarted tunnel" ip netns exec "$Q7_NS_CLIENT" ping -c 3 -i 0.2 -W 2 -q 10.88.0.2
check "the restart echoed its masked command line" test \
  "$(logs | jq_ 'sum(l[9:] == "$ q7d -connect -link q7://10.77.0.2:8603/*** -transport udp -route 0.0.0.0/0" for l in d["lines"])')" = 2
check "disconnect" test "$(code "$(api /api/disconnect -X POST -d "")")" = 200
check "routes as before the first connect" test "$(routes)" = "$ROUTES_BEFORE"

# ---- attempts that fail, ended by /api/disconnect during a back-off -------------
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
check "connect accepted with the service down" test "$(code "$(api /api/connect -X POST -d "")")" = 200
check "the third failed attempt is announced" poll_logs 20 \
  'd["lines"][-1][9:] == "переподключение через 4s (попытка 3)"'
check "state during the back-off: running, reconnecting" poll 3 \
  'd["running"] and d["status"]["state"] == "reconnecting"'
check "the back-off doubled" test "$(logs | jq_ 'sum(l[9:] == "переподключение через 2s (попытка 2)" for l in d["lines"])')" = 1
r=$(api /api/connect -X POST -d "")
check "connect during the back-off is refused" test "$(code "$r") $(body "$r")" = "400 туннель уже запущен"
check "disconnect during the back-off" test "$(code "$(api /api/disconnect -X POST -d "")")" = 200
check "state after: not running, not reconnecting" test \
  "$(state | jq_ '(d["running"], d["status"]["state"] != "reconnecting")')" = "(False, True)"
n=$(logs | jq_ 'len(d["lines"])')
sleep 4  # the back-off that was cut short
check "no attempt after the disconnect" test "$(logs | jq_ 'len(d["lines"])')" = "$n"
check "no tunnel child" test -z "$(tunnel_children)"
check "no q7 interface" ip netns exec "$Q7_NS_CLIENT" sh -c '! ip link show q7 2>/dev/null'
check "no route left behind" test "$(routes)" = "$ROUTES_BEFORE"

# ---- the panel's shutdown during a back-off ----------------------------------------
api /api/connect -X POST -d "" >/dev/null
check "back-off again" poll 20 'd["status"]["state"] == "reconnecting"'
kill -TERM "$PANEL_PID"
rc=0; wait "$PANEL_PID" || rc=$?
check "the panel ends with status 0" test "$rc" = 0
check "no tunnel child after the shutdown" test -z "$(tunnel_children)"
check "no q7 interface after the shutdown" ip netns exec "$Q7_NS_CLIENT" sh -c '! ip link show q7 2>/dev/null'

if [ "$fails" -gt 0 ]; then
  echo "--- panel.log"; cat "$Q7_E2E_DIR/panel.log"; echo "--- logs"; logs 2>/dev/null || true
  exit 1
fi
