#!/usr/bin/env bash
# End-to-end run of the web panel: the real `q7d -web` in the client namespace
# drives a real tunnel to the reference service, shows the account and relays
# news and support to the service's client web API.
#
#   panel_e2e.sh BUILD_DIR
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/topology.sh"
source "$here/lib/service.sh"
source "$here/lib/check.sh"
source "$here/lib/panel.sh"

trap topo_down EXIT
topo_up
start_web
write_scenario 1400
/usr/bin/python3 - "$Q7_E2E_DIR/scenario.json" <<'PY'
import json, sys
p = sys.argv[1]
s = json.load(open(p))
s["control"]["profile"]["support_url"] = "http://10.77.0.2:8481/support/"
s["control"]["profile"]["service_name"] = "Q7 Test"
s["client_api"] = {"listen": "10.77.0.2:8481",
                   "news": [{"title": "Hello", "body_html": "<b>news</b>", "published_at": "2026-12-01T10:00:00Z"}],
                   "support_messages": [{"sender": "ai", "text": "Hi, how can we help?", "kind": "text"}],
                   "support_typing": "ai"}
json.dump(s, open(p, "w"))
PY
start_service

CONF="$Q7_E2E_DIR/etc-up/q7d/config.json"
PANEL=10.77.0.1:911

# ---- start in token mode -----------------------------------------------------
start_panel "$Q7_E2E_DIR/panel.log" "$PANEL"
TOKEN=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$CONF")
check "start-up line names the file, not the token" \
  grep -qx "q7d web: панель на http://$PANEL/  (токен: /etc/q7d/config.json)" "$Q7_E2E_DIR/panel.log"
check "second start-up line" grep -qx "q7d web: конфиг /etc/q7d/config.json, статус /var/run/q7d.status" "$Q7_E2E_DIR/panel.log"
check "a 32-hex-digit token was generated" grep -Eqx '[0-9a-f]{32}' <<<"$TOKEN"
check "settings file mode 0600" test "$(stat -c %a "$CONF")" = 600

# ---- token guard -------------------------------------------------------------
for how in none wrong short lower; do
  case $how in
  none) r=$(req "http://$PANEL/api/state") ;;
  wrong) r=$(req -H "Authorization: Bearer ${TOKEN//[0-9a-f]/x}" "http://$PANEL/api/state") ;;
  short) r=$(req -H "X-Q7-Token: ${TOKEN:0:31}" "http://$PANEL/api/state") ;;
  lower) r=$(req -H "Authorization: bearer $TOKEN" -H "X-Q7-Token: $TOKEN" "http://$PANEL/api/state") ;;
  esac
  check "401 неверный токен ($how)" test "$(code "$r") $(body "$r")" = "401 неверный токен"
done
check "token in X-Q7-Token" test "$(code "$(req -H "X-Q7-Token: $TOKEN" "http://$PANEL/api/logs")")" = 200
check "token in the query" test "$(code "$(req "http://$PANEL/api/logs?token=$TOKEN")")" = 200
r=$(req -D - "http://$PANEL/")
check "the page needs no token" grep -q "^HTTP/1.1 200" <<<"$r"
check "the page is HTML" grep -qi "^Content-Type: text/html; charset=utf-8" <<<"$r"
for p in /index.html /api/state/ /api/nope; do
  r=$(api "$p")
  check "404 for $p" test "$(code "$r") $(body "$r")" = "404 404 page not found"
done

# ---- cross-site and host rules -------------------------------------------------
r=$(api /api/disconnect -X POST -d "" -H "Origin: http://evil.example")
check "a foreign Origin is refused" test "$(code "$r") $(body "$r")" = "403 запрос с чужого сайта отклонён"
r=$(api /api/state -H "Host: router.lan:911" -H "Origin: http://router.lan:911")
check "the router's host name with its own Origin works" test "$(code "$r")" = 200

# ---- state and settings --------------------------------------------------------
s=$(state)
check "state: not running, disconnected" test "$(jq_ '(d["running"], d["status"]["state"], d["version"])' <<<"$s")" = \
  "(False, 'disconnected', 'q7d/0.5.63')"
check "state never shows the token" test "$(jq_ 'd["config"]["token"]' <<<"$s")" = ""
check "the token is nowhere in the state" bash -c '! grep -q "$0" <<<"$1"' "$TOKEN" "$s"
check "traffic not live without a tunnel" test "$(jq_ 'd["traffic"]["live"]' <<<"$s")" = False
r=$(api /api/config)
check "GET /api/config: 400 битый JSON" test "$(code "$r") $(body "$r")" = "400 битый JSON"
r=$(api /api/config -X POST -d '{"link": ')
check "broken JSON: 400" test "$(code "$r")" = 400
r=$(api /api/config -X POST -d "{\"link\": \" 10.77.0.2:8603/$Q7_KEY \", \"transport\": \" UDP \", \"route_mode\": \"\",
  \"ru_direct\": false, \"auto_update\": false, \"token\": \"stolen\"}")
check "config saved" test "$(code "$r") $(body "$r")" = '200 {"ok":true}'
c=$(state | jq_ '(d["config"]["link"], d["config"]["transport"], d["config"]["route_mode"], d["config"]["torrent_bypass"], d["config"]["torrent_bypass_set"])')
check "config normalised" test "$c" = "('q7://10.77.0.2:8603/$Q7_KEY', 'udp', 'full', False, True)"
check "posted token ignored" test "$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$CONF")" = "$TOKEN"

# ---- account relays ------------------------------------------------------------
p=$(body "$(api /api/profile)")
check "profile over the control channel" test "$(jq_ '(d["username"], d["nodes"][0]["id"], d["service_name"])' <<<"$p")" = \
  "('e2e', 'n1', 'Q7 Test')"
n=$(body "$(api /api/news -X POST -d "")")
check "news relayed" test "$(jq_ 'd["news"][0]["title"]' <<<"$n")" = Hello
check "news request carried key, device and version" grep -Eq \
  "^client-api: POST /news/list key=ok device=q7d-[0-9a-f]{16} model=q7d-linux version=q7d/0.5.63 ctype=application/json$" \
  "$Q7_E2E_DIR/server.log"
r=$(api /api/support/send -X POST --data-urlencode "text=   ")
check "blank message: 400 пустое сообщение" test "$(code "$r") $(body "$r")" = "400 пустое сообщение"
r=$(api /api/support/send -X POST --data-urlencode "text= привет & hi ")
check "message sent" test "$(code "$r")" = 200
check "message reached the service as a form with the key" grep -Eq \
  '^client-api: POST /support/send key=ok .* kind=text text="привет & hi" body="client_version=q7d%2F0.5.63&device_id=q7d-[0-9a-f]{16}&device_model=q7d-linux&message_kind=text&secret=KEY&text=' \
  "$Q7_E2E_DIR/server.log"
l=$(body "$(api /api/support/list -X POST -d "")")
check "support list relayed with the sent message" test "$(jq_ '(d["support_messages"][-1]["text"], d["support_typing"])' <<<"$l")" = \
  "('привет & hi', 'ai')"
check "one send request only" test "$(grep -c 'POST /support/send' "$Q7_E2E_DIR/server.log")" = 1

# ---- connect and disconnect ----------------------------------------------------
r=$(api /api/connect -X POST -d "")
check "connect accepted" test "$(code "$r") $(body "$r")" = '200 {"ok":true}'
check "state follows to connected" poll 20 'd["running"] and d["status"]["state"] == "connected"'
r=$(api /api/connect -X POST -d "")
check "a second connect is refused" test "$(code "$r") $(body "$r")" = "400 туннель уже запущен"
child=""
for p in $(ip netns pids "$Q7_NS_CLIENT"); do
  tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -- "-connect" >/dev/null && child=$p
done
check "tunnel child found" test -n "$child"
check "the link is not on the child's command line" bash -c '! tr "\0" " " < "/proc/$0/cmdline" | grep -q "$1"' "$child" "$Q7_KEY"
check "nor in its environment" bash -c '! grep -q "$1" "/proc/$0/environ"' "$child" "$Q7_KEY"
before=$(state | jq_ 'd["traffic"]["rx_bytes"]')
check "ping through the panel's tunnel" ip netns exec "$Q7_NS_CLIENT" ping -c 3 -i 0.2 -W 2 -q 10.88.0.2
check "curl through the panel's tunnel" test "$(ip netns exec "$Q7_NS_CLIENT" curl -s -m 5 http://10.88.0.2:8080/)" = \
  "hello through the tunnel"
sleep 0.6
s=$(state)
check "traffic live and counting" test "$(jq_ 'd["traffic"]["live"] and d["traffic"]["rx_bytes"] > '"$before" <<<"$s")" = True
check "rates reported" test "$(jq_ 'd["traffic"]["rx_bits_sec"] > 0' <<<"$s")" = True
logs=$(body "$(api /api/logs)")
check "log starts with the masked command line" test "$(jq_ 'd["lines"][0][9:]' <<<"$logs")" = \
  "\$ q7d -connect -link q7://10.77.0.2:8603/*** -transport udp -route 0.0.0.0/0"
check "log holds the child's output" grep -q "connected:" <<<"$logs"
r=$(api /api/disconnect -X POST -d "")
check "disconnect" test "$(code "$r") $(body "$r")" = '200 {"ok":true}'
s=$(state)
check "not running after disconnect" test "$(jq_ '(d["running"], d["status"]["state"], d["traffic"]["live"])' <<<"$s")" = \
  "(False, 'disconnected', False)"
logs=$(body "$(api /api/logs)")
check "log ends with туннель остановлен" test "$(jq_ 'd["lines"][-1][9:]' <<<"$logs")" = "туннель остановлен"
check "no key in the log" bash -c '! grep -q "$0" <<<"$1"' "$Q7_KEY" "$logs"
check "q7 interface removed" ip netns exec "$Q7_NS_CLIENT" sh -c '! ip link show q7 2>/dev/null'

# ---- shutdown with a tunnel running ---------------------------------------------
api /api/connect -X POST -d "" >/dev/null
poll 20 'd["status"]["state"] == "connected"' || true
kill -TERM "$PANEL_PID"
rc=0; wait "$PANEL_PID" || rc=$?
check "SIGTERM ends the panel with status 0" test "$rc" = 0
check "signal line" grep -qx "q7d web: получен сигнал terminated, останавливаюсь" "$Q7_E2E_DIR/panel.log"
check "the tunnel child went first" bash -c '! ip netns pids "$0" | xargs -r -I{} cat /proc/{}/cmdline 2>/dev/null | tr "\0" " " | grep -q -- -connect' "$Q7_NS_CLIENT"
check "q7 interface removed at shutdown" ip netns exec "$Q7_NS_CLIENT" sh -c '! ip link show q7 2>/dev/null'
check "the token never reached standard output" bash -c '! grep -q "$0" "$1"' "$TOKEN" "$Q7_E2E_DIR/panel.log"

# ---- loopback mode ----------------------------------------------------------------
PANEL=127.0.0.1:912
start_panel "$Q7_E2E_DIR/panel2.log" "$PANEL"
check "loopback start-up line" grep -qx "q7d web: панель на http://$PANEL/ (локальный режим, без токена)" "$Q7_E2E_DIR/panel2.log"
check "loopback: no token needed" test "$(code "$(req "http://$PANEL/api/state")")" = 200
check "loopback: localhost by name" test "$(code "$(req -H "Host: localhost:912" "http://$PANEL/api/state")")" = 200
r=$(req -H "Host: rebind.evil.example:912" "http://$PANEL/api/state")
check "loopback: a foreign Host is refused" test "$(code "$r") $(body "$r")" = \
  "403 панель без токена открывается только по локальному адресу"
check "loopback: the stored token stays in the file" test \
  "$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$CONF")" = "$TOKEN"
kill -INT "$PANEL_PID"; wait "$PANEL_PID" || true
check "SIGINT line" grep -qx "q7d web: получен сигнал interrupt, останавливаюсь" "$Q7_E2E_DIR/panel2.log"

if [ "$fails" -gt 0 ]; then
  echo "--- panel.log"; cat "$Q7_E2E_DIR/panel.log"; echo "--- server.log"; tail -30 "$Q7_E2E_DIR/server.log"
  exit 1
fi
