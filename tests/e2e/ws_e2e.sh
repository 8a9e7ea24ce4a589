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
source "$here/lib/check.sh"
json_field() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$Q7_E2E_DIR/run/q7d.status" "$1"; }

trap topo_down EXIT
topo_up
pki=$Q7_E2E_DIR/pki
mkdir -p "$pki" "$Q7_E2E_DIR/nginx"

# make_ca NAME: a self-signed CA in $pki/NAME.{key,crt}.
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=q7 test $1" \
    -keyout "$pki/$1.key" -out "$pki/$1.crt" 2>/dev/null
}
# issue CA: the node's certificate (IP address 10.77.0.2) signed by CA.
issue() {
  openssl req -newkey rsa:2048 -nodes -subj "/CN=10.77.0.2" -keyout "$pki/node.key" -out "$pki/node.csr" 2>/dev/null
  printf 'subjectAltName=IP:10.77.0.2\nextendedKeyUsage=serverAuth\n' > "$pki/ext.cnf"
  openssl x509 -req -in "$pki/node.csr" -CA "$pki/$1.crt" -CAkey "$pki/$1.key" -CAcreateserial -days 2 \
    -extfile "$pki/ext.cnf" -out "$pki/node.crt" 2>/dev/null
}
# Trusts CA inside the client's mount namespace: OpenSSL's default
# certificate directory finds it by its subject hash.
trust_in_client() {
  mkdir -p "$Q7_E2E_DIR/etc-up/ssl/certs"
  cp "$pki/$1.crt" "$Q7_E2E_DIR/etc-up/ssl/certs/$(openssl x509 -hash -noout -in "$pki/$1.crt").0"
}

# start_nginx [close]: TLS on 10.77.0.2:443 proxying the upgrade to the
# reference service on 127.0.0.1:8443; "close" drops every request unanswered.
start_nginx() {
  local location='proxy_pass http://127.0.0.1:8443;
      proxy_http_version 1.1;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 3600s;
      proxy_buffering off;'
  [ "${1:-}" = close ] && location='return 444;'
  cat > "$Q7_E2E_DIR/nginx/nginx.conf" <<CONF
user root;
worker_processes 1;
pid $Q7_E2E_DIR/nginx/nginx.pid;
error_log $Q7_E2E_DIR/nginx/error.log;
daemon off;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $Q7_E2E_DIR/nginx/body;
  proxy_temp_path $Q7_E2E_DIR/nginx/proxy;
  server {
    listen 10.77.0.2:443 ssl;
    ssl_certificate $pki/node.crt;
    ssl_certificate_key $pki/node.key;
    location / {
      $location
    }
  }
}
CONF
  bg_start server_exec nginx -c "$Q7_E2E_DIR/nginx/nginx.conf" -e "$Q7_E2E_DIR/nginx/error.log"
  local i=0
  until in_server bash -c 'exec 3<>/dev/tcp/10.77.0.2/443' 2>/dev/null; do
    i=$((i + 1)); [ $i -gt 50 ] && { cat "$Q7_E2E_DIR/nginx/error.log"; return 1; }; sleep 0.1
  done
}

# The VPN node of service.sh plus the WebSocket endpoint; $1: its fault.
write_ws_scenario() {
  write_scenario 1400
  python3 - "$Q7_E2E_DIR/scenario.json" "${1:-none}" <<'PY'
import json, sys
path, fault = sys.argv[1], sys.argv[2]
s = json.load(open(path))
s["ws"] = {"listen": "127.0.0.1", "port": 8443, "upstream": "10.77.0.2", "control_port": 8603,
           "data_port": 8700, "fault": fault}
json.dump(s, open(path, "w"))
PY
}

# Query mode over WebSocket; output (both streams) on stdout.
query_ws() {
  echo "10.77.0.2 clock.q7.test authority.q7.test ctl.q7.test" > "$Q7_E2E_DIR/hosts"
  in_client sh -c 'cat "$0" >> /etc/hosts; exec "$@"' "$Q7_E2E_DIR/hosts" \
    timeout 30 "$Q7D_TEST" -link "q7://10.77.0.2:8603/$Q7_KEY" -transport ws 2>&1 || true
}

nothing_left() {
  in_client sh -c '! ip link show q7 2>/dev/null' && ! in_client ip -4 route show | grep -q "dev q7"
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
