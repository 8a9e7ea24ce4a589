# The real `q7d -web` in the client namespace and its API, for end-to-end
# scripts that drive tunnels through the panel. Needs topology.sh and
# service.sh sourced; PANEL (address) and TOKEN set by the caller.

# q7d -web (or another build given as Q7D_PANEL_BIN) in the client namespace;
# output in the given log, pid in PANEL_PID.
start_panel() {
  local log=$1; shift
  : > "$log"  # emptied before the job starts: no earlier run's line may satisfy the wait
  ( client_exec sh -c 'cat "$0" >> /etc/hosts; exec "$@"' "$Q7_E2E_DIR/hosts" "${Q7D_PANEL_BIN:-$Q7D_TEST}" -web "$@" ) \
    > "$log" 2>&1 &
  PANEL_PID=$!
  Q7_E2E_PIDS="${Q7_E2E_PIDS:-} $PANEL_PID"
  wait_for_line "$log" 10 "q7d web: конфиг" || { cat "$log"; return 1; }
}
# curl in the client namespace: body, then the status code on the last line.
req() { ip netns exec "$Q7_NS_CLIENT" curl -s -m 20 -w '\n%{http_code}' "$@"; }
api() { local path=$1; shift; req -H "Authorization: Bearer $TOKEN" "$@" "http://$PANEL$path"; }
body() { sed '$d' <<<"$1"; }
code() { tail -n1 <<<"$1"; }
jq_() { /usr/bin/python3 -c 'import json,sys; d=json.loads(sys.stdin.read()); print(eval(sys.argv[1]))' "$1"; }
state() { body "$(api /api/state)"; }
logs() { body "$(api /api/logs)"; }
# poll SECONDS PYTHON-EXPR: true once the expression holds on /api/state
# (poll_logs: on /api/logs) within SECONDS.
poll_on() {
  local what=$1 i=0
  while [ $i -lt $(($2 * 5)) ]; do
    [ "$($what | jq_ "$3" 2>/dev/null)" = True ] && return 0
    sleep 0.2; i=$((i + 1))
  done
  return 1
}
poll() { poll_on state "$@"; }
poll_logs() { poll_on logs "$@"; }
# Pids of the tunnel children (q7d -connect) in the client namespace.
tunnel_children() {
  local p
  for p in $(ip netns pids "$Q7_NS_CLIENT"); do
    tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -- "-connect" >/dev/null && echo "$p"
  done
  return 0
}
