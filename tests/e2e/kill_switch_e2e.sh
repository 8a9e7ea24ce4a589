#!/usr/bin/env bash
# The kill switch through the real `q7d -web`, with a LAN host behind the
# client: while the tunnel is wanted but down (a killed child, a stopped
# service), the LAN host's and the client's own TCP and UDP to an "internet"
# address are refused at once and nothing of it leaves through the WAN, while
# the reconnect still reaches the control host and brings the tunnel back.
# /api/disconnect and the panel's SIGTERM leave no table; a table left by a
# killed panel goes at the next start when the switch is off; with the switch
# off nothing is refused (and the leak counter shows what the switch stops).
# With ru-direct the direct range still leaves through the WAN; the tunnel run
# straight from procd holds the table itself with option kill_switch.
#
#   kill_switch_e2e.sh BUILD_DIR
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/topology.sh"
source "$here/lib/service.sh"
source "$here/lib/check.sh"
source "$here/lib/panel.sh"

Q7_NS_LAN="q7l-$Q7_E2E_TAG"
trap 'ip netns del "$Q7_NS_LAN" 2>/dev/null || true; topo_down' EXIT
topo_up || exit 77
start_web
write_scenario 1400
start_service
SERVER_PID=${Q7_E2E_PIDS##* }

# The LAN: a host at 192.168.50.2 behind the client, which forwards it and
# masquerades what leaves by the tunnel or the WAN, as a router's firewall does.
netns_add "$Q7_NS_LAN"
ip link add l0 netns "$Q7_NS_LAN" type veth peer name c1 netns "$Q7_NS_CLIENT"
ip -n "$Q7_NS_LAN" link set lo up
ip -n "$Q7_NS_LAN" link set l0 up
ip -n "$Q7_NS_LAN" addr add 192.168.50.2/24 dev l0
ip -n "$Q7_NS_LAN" route add default via 192.168.50.1
ip -n "$Q7_NS_CLIENT" addr add 192.168.50.1/24 dev c1
ip -n "$Q7_NS_CLIENT" link set c1 up
ip netns exec "$Q7_NS_CLIENT" sysctl -qw net.ipv4.ip_forward=1
ip netns exec "$Q7_NS_CLIENT" nft -f - <<'NFT'
table ip q7e2enat {
  chain postrouting {
    type nat hook postrouting priority 100;
    oifname { "q7", "c0" } masquerade
  }
}
NFT
# Every plain packet from the client's WAN towards the internet network is a
# leak: tunnelled traffic reaches the server encapsulated, to 10.77.0.2.
# Counted afresh from each reset_leaks.
reset_leaks() {
  in_server nft -f - <<'NFT'
table inet q7leak
delete table inet q7leak
table inet q7leak {
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    iifname "s0" ip daddr 10.88.0.0/24 counter
  }
}
NFT
}
reset_leaks
leaks() { in_server nft list chain inet q7leak pre | awk '/counter/ { for (i = 1; i <= NF; i++) if ($i == "packets") print $(i + 1) }'; }

# probe NS tcp|udp: how a connection to the internet address ends, and after how long.
probe() {
  ip netns exec "$1" python3 - "$2" <<'PY'
import socket, sys, time
kind = sys.argv[1]
t = time.monotonic()
try:
    if kind == "tcp":
        socket.create_connection(("10.88.0.2", 8080), timeout=3).close()
        out = "connected"
    else:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.settimeout(3)
        s.connect(("10.88.0.2", 9999))
        s.send(b"x")
        s.recv(16)
        out = "answered"
except socket.timeout:
    out = "timeout"
except OSError as e:
    out = "refused"
print(out if time.monotonic() - t < 1 else out + "-slow")
PY
}
# Both hosts, both protocols refused within a second.
all_refused() {
  local ns k
  for ns in "$Q7_NS_LAN" "$Q7_NS_CLIENT"; do
    for k in tcp udp; do
      [ "$(probe "$ns" "$k")" = refused ] || { echo "  $ns $k: $(probe "$ns" "$k")"; return 1; }
    done
  done
}
table_present() { ip netns exec "$Q7_NS_CLIENT" nft list table inet q7_killswitch >/dev/null 2>&1; }
no_table() { ! table_present; }
lan_fetch() { ip netns exec "$Q7_NS_LAN" curl -sf -m 5 -o /dev/null http://10.88.0.2:8080/; }

CONF="$Q7_E2E_DIR/etc-up/q7d/config.json"
PANEL=10.77.0.1:911
start_panel "$Q7_E2E_DIR/panel.log" "$PANEL"
TOKEN=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$CONF")
save() {  # save KILL_SWITCH
  api /api/config -X POST -d "{\"link\": \"q7://10.77.0.2:8603/$Q7_KEY\", \"transport\": \"udp\", \"route_mode\": \"full\", \"kill_switch\": $1}"
}

# ---- connected with the switch on ------------------------------------------------
check "config saved with the switch on" test "$(code "$(save true)")" = 200
check "stored" test "$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["kill_switch"])' "$CONF")" = True
check "no table before the connect" no_table
check "connect accepted" test "$(code "$(api /api/connect -X POST -d "")")" = 200
check "the table holds" table_present
check "connected" poll 20 'd["running"] and d["status"]["state"] == "connected" and d["kill_switch_active"]'
check "the LAN host reaches the internet through the tunnel" lan_fetch
check "so does the client itself" ip netns exec "$Q7_NS_CLIENT" curl -sf -m 5 -o /dev/null http://10.88.0.2:8080/

# ---- a killed tunnel child, then a stopped service -----------------------------------
reset_leaks
child=$(tunnel_children)
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
[ -n "$child" ] && kill -9 $child
check "the child's death starts the back-off" poll_logs 10 \
  'any(l[9:] == "переподключение через 1s (попытка 1)" for l in d["lines"])'
check "refused at once right after the kill" all_refused
check "the back-off goes on" poll_logs 20 'd["lines"][-1][9:] == "переподключение через 4s (попытка 3)"'
check "still refused during the back-off" all_refused
check "the state reports the switch holding" test "$(state | jq_ '(d["status"]["state"], d["kill_switch_active"])')" = "('reconnecting', True)"
check "nothing left through the WAN" test "$(leaks)" = 0

start_service
SERVER_PID=${Q7_E2E_PIDS##* }
check "the reconnect reaches the control host and the tunnel comes back" poll 40 \
  'd["running"] and d["status"]["state"] == "connected"'
check "the LAN host is back on the internet" lan_fetch
check "no leak during the whole outage" test "$(leaks)" = 0

# ---- disconnect and shutdown leave no table ------------------------------------------
check "disconnect" test "$(code "$(api /api/disconnect -X POST -d "")")" = 200
check "no table after the disconnect" no_table
check "state: the switch no longer holds" test "$(state | jq_ 'd["kill_switch_active"]')" = False
api /api/connect -X POST -d "" >/dev/null
check "the table again with the next connect" table_present
check "switching off in the settings removes it at once" test "$(code "$(save false)")" = 200
check "no table once switched off" no_table
check "switching on while connected takes hold at once" test "$(code "$(save true)")" = 200
check "the table after switching on" table_present
kill -TERM "$PANEL_PID"
rc=0; wait "$PANEL_PID" || rc=$?
check "the panel ends with status 0" test "$rc" = 0
check "no table after the panel's SIGTERM" no_table

# ---- a table left by a killed panel ---------------------------------------------------
start_panel "$Q7_E2E_DIR/panel2.log" "$PANEL"
api /api/connect -X POST -d "" >/dev/null
check "connected under the second panel" poll 20 'd["status"]["state"] == "connected"'
for p in $(tunnel_children); do kill -9 "$p"; done
kill -9 "$PANEL_PID"; wait "$PANEL_PID" 2>/dev/null || true
check "the killed panel's table stays" table_present
check "and keeps refusing" all_refused
start_panel "$Q7_E2E_DIR/panel3.log" "$PANEL"
check "a new panel with the switch on replaces it" table_present
check "and reports it holding" test "$(state | jq_ 'd["kill_switch_active"]')" = True
kill -9 "$PANEL_PID"; wait "$PANEL_PID" 2>/dev/null || true
/usr/bin/python3 - "$CONF" <<'PY'
import json, sys
c = json.load(open(sys.argv[1])); c["kill_switch"] = False
json.dump(c, open(sys.argv[1], "w"), indent=2)
PY
start_panel "$Q7_E2E_DIR/panel4.log" "$PANEL"
check "a new panel with the switch off removes it" no_table

# ---- the switch off: nothing changes from today -----------------------------------------
api /api/connect -X POST -d "" >/dev/null
check "connected with the switch off" poll 20 'd["status"]["state"] == "connected" and not d["kill_switch_active"]'
reset_leaks
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
for p in $(tunnel_children); do kill -9 "$p"; done
check "back-off without the switch" poll 10 'd["status"]["state"] == "reconnecting"'
check "no table" no_table
check "the LAN host's TCP is not refused (it leaks and hangs)" test "$(probe "$Q7_NS_LAN" tcp)" = timeout-slow
check "the leak counter sees it" test "$(leaks)" -gt 0
api /api/disconnect -X POST -d "" >/dev/null
kill -TERM "$PANEL_PID"; wait "$PANEL_PID" 2>/dev/null || true

# ---- ru-direct: the direct destinations keep leaving through the WAN ----------------------
# A direct range the server namespace answers itself, outside the tunnel.
write_scenario 1400 '{"direct_ips": ["10.66.0.0/24"]}'
start_service
SERVER_PID=${Q7_E2E_PIDS##* }
in_server ip addr add 10.66.0.1/32 dev lo
mkdir -p "$Q7_E2E_DIR/direct-www" && echo direct > "$Q7_E2E_DIR/direct-www/index.html"
bg_start server_exec python3 -m http.server 8081 --bind 10.66.0.1 --directory "$Q7_E2E_DIR/direct-www" >/dev/null 2>&1
# The tunnel's `killall -HUP dnsmasq` must reach no dnsmasq outside the test:
# this panel runs in a PID namespace of its own.
( client_exec unshare --pid --fork --kill-child --mount-proc sh -c 'cat "$0" >> /etc/hosts; exec "$@"' \
    "$Q7_E2E_DIR/hosts" "$Q7D_TEST" -web "$PANEL" ) > "$Q7_E2E_DIR/panel5.log" 2>&1 &
PANEL_PID=$!
Q7_E2E_PIDS="${Q7_E2E_PIDS:-} $PANEL_PID"
wait_for_line "$Q7_E2E_DIR/panel5.log" 10 "q7d web: конфиг" || cat "$Q7_E2E_DIR/panel5.log"
r=$(api /api/config -X POST -d "{\"link\": \"q7://10.77.0.2:8603/$Q7_KEY\", \"route_mode\": \"full\", \"ru_direct\": true, \"kill_switch\": true}")
check "ru-direct with the switch saved" test "$(code "$r")" = 200
api /api/connect -X POST -d "" >/dev/null
check "ru-direct: connected with the switch holding" poll 30 'd["status"]["state"] == "connected" and d["kill_switch_active"]'
direct_routed() { ip netns exec "$Q7_NS_CLIENT" ip -o route get 10.66.0.1 | grep 'dev c0' >/dev/null; }
check "ru-direct: the direct range is routed out of the WAN" direct_routed
check "ru-direct: and let through the kill switch" sh -c \
  "ip netns exec $Q7_NS_CLIENT nft list set inet q7_killswitch direct4 | grep -q 10.66.0.0/24"
direct_fetch() { ip netns exec "$1" curl -sf -m 5 http://10.66.0.1:8081/ | grep -x direct >/dev/null; }
check "ru-direct: the client reaches the direct destination through the WAN" direct_fetch "$Q7_NS_CLIENT"
check "ru-direct: so does the LAN host" direct_fetch "$Q7_NS_LAN"
check "ru-direct: the rest still goes through the tunnel" lan_fetch
check "disconnect" test "$(code "$(api /api/disconnect -X POST -d "")")" = 200
check "ru-direct: no table after the disconnect" no_table
# unshare ignores SIGTERM while it waits: the panel itself gets it.
for p in $(ip netns pids "$Q7_NS_CLIENT"); do
  tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -- "q7d -web" >/dev/null && kill -TERM "$p"
done
wait "$PANEL_PID" 2>/dev/null || true
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true

# ---- the tunnel straight from procd: option kill_switch in /etc/config/q7 ----------------
uci() {  # uci KILL_SWITCH
  printf "config q7 'main'\n\toption web ''\n\toption ru_direct '0'\n\toption kill_switch '%s'\n" "$1" \
    > "$Q7_E2E_DIR/etc-up/config/q7"
}
mkdir -p "$Q7_E2E_DIR/etc-up/config"
uci 1
start_service
SERVER_PID=${Q7_E2E_PIDS##* }
start_q7d -route 0.0.0.0/0
check "procd run: the table holds while it runs" table_present
check "procd run: the LAN host reaches the internet" lan_fetch
kill -9 "$Q7D_PID"; wait "$Q7D_PID" 2>/dev/null || true
check "procd run: a killed run leaves the table" table_present
kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
reset_leaks
rc=0; in_client "$Q7D_TEST" -link "q7://10.77.0.2:8603/$Q7_KEY" -connect -route 0.0.0.0/0 > "$Q7_E2E_DIR/failed-run.log" 2>&1 || rc=$?
check "procd run: the next run fails against the stopped service" test "$rc" = 1
check "procd run: the failed run keeps the table for procd's next start" table_present
check "procd run: refused meanwhile" all_refused
check "procd run: nothing left through the WAN" test "$(leaks)" = 0
start_service
SERVER_PID=${Q7_E2E_PIDS##* }
start_q7d -route 0.0.0.0/0
kill -TERM "$Q7D_PID"
rc=0; wait "$Q7D_PID" || rc=$?
check "procd run: a stopped run ends with status 0" test "$rc" = 0
check "procd run: and takes the table away" no_table
in_client nft -f - <<'NFT'
table inet q7_killswitch {
  chain output { type filter hook output priority filter; policy drop; }
}
NFT
uci 0
start_q7d -route 0.0.0.0/0
check "procd run: with the switch off a leftover table goes at the start" no_table
kill -TERM "$Q7D_PID"; wait "$Q7D_PID" 2>/dev/null || true
rm -f "$Q7_E2E_DIR/etc-up/config/q7"

if [ "$fails" -gt 0 ]; then
  echo "--- failed-run.log"; tail -20 "$Q7_E2E_DIR/failed-run.log" 2>/dev/null || true
  echo "--- client.log"; tail -20 "$Q7_E2E_DIR/client.log" 2>/dev/null || true
  for f in panel.log panel2.log panel3.log panel4.log; do echo "--- $f"; tail -20 "$Q7_E2E_DIR/$f" 2>/dev/null || true; done
  echo "--- logs"; logs 2>/dev/null || true
  exit 1
fi
