# nginx terminating TLS for the reference service's WebSocket endpoint, with
# a test CA trusted only inside q7d's private mount namespace. Sourced after
# topology.sh and service.sh; the caller sets pki (a directory for keys and
# certificates) and creates it and $Q7_E2E_DIR/nginx.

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
