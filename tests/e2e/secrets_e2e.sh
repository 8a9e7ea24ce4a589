#!/usr/bin/env bash
# No access key in the clear wherever a full run leaves traces. With a
# distinctive key: query mode (profile and node list), `q7d -connect` run
# directly, and the panel (its self-update round against the reference
# service, then a connect and a disconnect through its API). Captured: every
# standard output and error, the status file, the ring log (/api/logs), the
# files beside the settings file in /etc/q7d, the authority cache, and the
# argument lists and environments of every process in the client namespace,
# sampled while they run. The settings file itself holds the link by design
# and serves as the check that the key is searchable at all.
#
# The directly started runs take the link on fd 3 (Q7_LINK_FD), as the panel
# hands it to its child: a link given with -link is on the command line by
# the user's own choice.
#
#   secrets_e2e.sh BUILD_DIR
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/topology.sh"
source "$here/lib/service.sh"
source "$here/lib/check.sh"
source "$here/lib/panel.sh"
Q7_KEY=ScanKey-7c41e0b9d2f35a86
LINK="q7://10.77.0.2:8603/$Q7_KEY"

SAMPLER=""
# Runs under set -e: nothing here may fail before topo_down has ended the
# reference service, the web server and everything else in the namespaces.
cleanup() {
  if [ -n "$SAMPLER" ]; then
    kill "$SAMPLER" 2>/dev/null || true
    wait "$SAMPLER" 2>/dev/null || true
  fi
  topo_down
}
trap cleanup EXIT
topo_up || exit 77
start_web
write_scenario 1400
OUT=$Q7_E2E_DIR/out
mkdir -p "$OUT" "$Q7_E2E_DIR/xdg"
export XDG_CONFIG_HOME=$Q7_E2E_DIR/xdg
head -c 4096 /dev/urandom > "$Q7_E2E_DIR/pkg.deb"
/usr/bin/python3 - "$Q7_E2E_DIR/scenario.json" "$Q7_BUILD/testkeys/manifest-key.pem" "$Q7_E2E_DIR/pkg.deb" \
  "$(dpkg --print-architecture)" <<'PY'
import json, sys
p, key, pkg, arch = sys.argv[1:]
s = json.load(open(p))
s["authority"]["update"] = {"signing_key": key, "current_build": 702, "arch": arch, "package_file": pkg,
                            "download_url": "http://authority.q7.test:8480/pkg/q7d.deb", "fault": "wrong_checksum"}
json.dump(s, open(p, "w"))
PY
start_service

# Every process of the client namespace: its argument list, and for q7d its
# environment too, every 50 ms.
(
  set +e  # processes end between listing and reading
  while :; do
    for p in $(ip netns pids "$Q7_NS_CLIENT" 2>/dev/null); do
      tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null && echo
      [ "$(cat "/proc/$p/comm" 2>/dev/null)" = q7d ] && tr '\0' '\n' < "/proc/$p/environ" 2>/dev/null
    done
    sleep 0.05
  done
) > "$OUT/processes" 2>/dev/null &
SAMPLER=$!

# q7d in the client namespace with the link on fd 3: OUTNAME ARGS...
q7d_handed() {
  local name=$1; shift
  ( client_exec sh -c 'cat "$0" >> /etc/hosts; exec "$@"' "$Q7_E2E_DIR/hosts" env Q7_LINK_FD=3 "$Q7D_TEST" "$@" ) \
    3<<<"$LINK" > "$OUT/$name.out" 2> "$OUT/$name.err"
}

# ---- query mode ------------------------------------------------------------------
check "query mode prints the profile" q7d_handed query
check "the profile names the account" grep -q e2e "$OUT/query.out"
check "node list" q7d_handed nodes -list-nodes
check "the node list names the node" grep -q "^n1	" "$OUT/nodes.out"

# ---- q7d -connect run directly ---------------------------------------------------------
q7d_handed connect -connect -route 0.0.0.0/0 &
CONNECT_PID=$!
Q7_E2E_PIDS="${Q7_E2E_PIDS:-} $CONNECT_PID"
check "direct tunnel up" wait_for_line "$OUT/connect.out" 20 "^connected:"
check "ping through the direct tunnel" ip netns exec "$Q7_NS_CLIENT" ping -c 2 -i 0.2 -W 2 -q 10.88.0.2
cp "$Q7_E2E_DIR/run/q7d.status" "$OUT/status-direct-connected"
kill -TERM "$(q7d_pid)"
rc=0; wait "$CONNECT_PID" || rc=$?
check "direct tunnel ends with status 0" test "$rc" = 0

# ---- the panel: an update round, then a tunnel through the API ------------------------
# The update build's first round comes a second after start; /tmp is its own
# (the package download lands there). The test's directory (under /tmp) and
# the build directory (wherever it is) stay at their paths in the new /tmp.
PANEL=10.77.0.1:911
( client_exec bash -c 'cat "$0" >> /etc/hosts && source "$1" && private_tmp mode=1777 "$Q7_E2E_DIR" "$2" &&
    shift 2 && exec "$@"' "$Q7_E2E_DIR/hosts" "$here/lib/private_tmp.sh" "$Q7_BUILD" \
  "$Q7_BUILD/testbuild/q7d-update" -web "$PANEL" ) > "$OUT/panel.out" 2> "$OUT/panel.err" &
PANEL_PID=$!
Q7_E2E_PIDS="${Q7_E2E_PIDS:-} $PANEL_PID"
check "panel up" wait_for_line "$OUT/panel.out" 10 "q7d web: конфиг"
check "the update round downloaded and checked the package" wait_for_line "$OUT/panel.out" 15 "q7d update: sha256 не совпал"
TOKEN=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$Q7_E2E_DIR/etc-up/q7d/config.json")
# The body goes on curl's standard input: in its arguments the key would be
# in this test's own process list, which the sampler scans.
r=$(api /api/config -X POST -d @- <<<"{\"link\": \"$LINK\", \"transport\": \"udp\", \"route_mode\": \"full\", \"torrent_bypass\": true}")
check "config saved" test "$(code "$r")" = 200
check "connect accepted" test "$(code "$(api /api/connect -X POST -d "")")" = 200
check "panel tunnel connected" poll 20 'd["status"]["state"] == "connected"'
check "ping through the panel's tunnel" ip netns exec "$Q7_NS_CLIENT" ping -c 2 -i 0.2 -W 2 -q 10.88.0.2
cp "$Q7_E2E_DIR/run/q7d.status" "$OUT/status-panel-connected"
logs > "$OUT/ringlog-connected"
check "disconnect" test "$(code "$(api /api/disconnect -X POST -d "")")" = 200
logs > "$OUT/ringlog-disconnected"
check "the ring log holds the run" grep -q "туннель остановлен" "$OUT/ringlog-disconnected"
kill -TERM "$PANEL_PID"
rc=0; wait "$PANEL_PID" || rc=$?
check "panel ends with status 0" test "$rc" = 0
kill "$SAMPLER" 2>/dev/null || true
wait "$SAMPLER" 2>/dev/null || true
SAMPLER=""

# ---- the scan ---------------------------------------------------------------------------
check "the settings file holds the key (the scan can see it)" grep -qF -- "$Q7_KEY" "$Q7_E2E_DIR/etc-up/q7d/config.json"
check "the sampler saw the direct tunnel" grep -q -- "-connect -route 0.0.0.0/0" "$OUT/processes"
check "the sampler saw the panel and its child" grep -q -- "-connect -transport udp" "$OUT/processes"
cp -r "$Q7_E2E_DIR/run" "$OUT/run"
find "$Q7_E2E_DIR/etc-up/q7d" -mindepth 1 ! -name config.json -exec cp -r {} "$OUT/" \;
cp -r "$Q7_E2E_DIR/xdg" "$OUT/xdg"
ls -R "$OUT" | sed 's/^/  /'
leaks=$(grep -rliF -- "$Q7_KEY" "$OUT" || true)
check "the key appears nowhere" test -z "$leaks"
[ -n "$leaks" ] && echo "key found in: $leaks"

if [ "$fails" -gt 0 ]; then
  for f in "$OUT"/*.out "$OUT"/*.err; do echo "--- $f"; cat "$f"; done
  exit 1
fi
