#!/usr/bin/env bash
# End-to-end runs of the WebSocket transport: q7d against nginx terminating
# TLS on port 443 of the node with a certificate of a test CA, proxying the
# upgrade to the reference service's WebSocket endpoint. The CA is trusted
# only inside q7d's private mount namespace (its own /etc/ssl/certs).
#
#   ws_e2e.sh BUILD_DIR tunnel|control|faults
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
command -v nginx >/dev/null || { echo "SKIP: nginx is not installed"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/topology.sh"
source "$here/lib/service.sh"
source "$here/lib/ws.sh"
source "$here/lib/check.sh"
json_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$Q7_E2E_DIR/run/q7d.status" "$1"; }

trap topo_down EXIT
topo_up
pki=$Q7_E2E_DIR/pki
mkdir -p "$pki" "$Q7_E2E_DIR/nginx"

# Query mode over WebSocket; output (both streams) on stdout.
query_ws() {
  in_client sh -c 'cat "$0" >> /etc/hosts; exec "$@"' "$Q7_E2E_DIR/hosts" \
    timeout 30 "$Q7D_TEST" -link "q7://10.77.0.2:8603/$Q7_KEY" -transport ws 2>&1 || true
}

nothing_left() {
  in_client sh -c '! ip link show q7 2>/dev/null' && ! in_client ip -4 route show | grep "dev q7" >/dev/null
}

make_ca good
make_ca rogue

case "$case_name" in
tunnel)
  issue good
  trust_in_client good
  start_web
  write_ws_scenario
  start_service
  start_nginx
  start_q7d -route 0.0.0.0/0 -transport ws
  check "ping reaches the internet namespace through q7 over ws" in_client ping -c 3 -W 2 -q 10.88.0.2
  check "curl fetches the page through q7 over ws" \
    test "$(in_client curl -s -m 5 http://10.88.0.2:8080/)" = "hello through the tunnel"
  check "status names the transport ws" test "$(json_field transport)" = ws
  check "the data lane went through the WebSocket endpoint" grep -q "ws: upgrade /api/v3/sync/stream" "$Q7_E2E_DIR/server.log"
  check "the control exchange went through the WebSocket endpoint" \
    grep -q "ws: upgrade /api/v3/sync/channel" "$Q7_E2E_DIR/server.log"
  kill -TERM "$Q7D_PID"
  rc=0; wait "$Q7D_PID" || rc=$?
  check "SIGTERM ends q7d with status 0" test "$rc" = 0
  check "nothing left behind" nothing_left
  ;;
control)
  issue good
  trust_in_client good
  write_ws_scenario
  start_service
  start_nginx
  out=$(query_ws)
  echo "$out"
  check "query over ws prints the profile" grep -q "e2e" <<<"$out"
  check "the exchange went through the WebSocket endpoint" grep -q "ws: upgrade /api/v3/sync/channel" "$Q7_E2E_DIR/server.log"
  check "the host trusts no test CA" bash -c '! openssl verify -CAfile /etc/ssl/certs/ca-certificates.crt "$0" >/dev/null 2>&1' "$pki/node.crt"
  ;;
faults)
  # A wrong Sec-WebSocket-Accept from the service.
  issue good
  trust_in_client good
  write_ws_scenario bad_accept
  start_service
  start_nginx
  out=$(query_ws)
  echo "$out"
  check "wrong accept value refused" grep -q "ws upgrade: неверный Sec-WebSocket-Accept" <<<"$out"
  rc=0; start_q7d -route 0.0.0.0/0 -transport ws >/dev/null 2>&1 || rc=$?
  check "connect over ws refuses the wrong accept value" grep -q "ws upgrade: неверный Sec-WebSocket-Accept" "$Q7_E2E_DIR/client.log"
  check "nothing left behind after the refusal" nothing_left
  [ -n "${Q7D_PID:-}" ] && { kill -TERM "$Q7D_PID" 2>/dev/null || true; wait "$Q7D_PID" 2>/dev/null || true; }

  # A certificate from a CA the client does not trust.
  kill "$(cat "$Q7_E2E_DIR/nginx/nginx.pid")"; sleep 0.5
  issue rogue
  write_ws_scenario
  start_nginx
  out=$(query_ws)
  echo "$out"
  check "untrusted certificate refused" grep -q "ws tls: certificate verify failed" <<<"$out"

  # A server that closes the connection during the upgrade.
  kill "$(cat "$Q7_E2E_DIR/nginx/nginx.pid")"; sleep 0.5
  issue good
  start_nginx close
  out=$(query_ws)
  echo "$out"
  check "server closing during the upgrade" grep -q "ws upgrade: EOF" <<<"$out"
  check "nothing left behind" nothing_left
  ;;
esac
exit $((fails > 0))
