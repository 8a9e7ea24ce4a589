# The reference service and q7d inside the topology of topology.sh.
# Needs Q7_BUILD (the build directory) set by the caller.

Q7_TESTSERVER="${Q7_BUILD}/testbuild/q7-testserver"
Q7D_TEST="${Q7_BUILD}/testbuild/q7d"
Q7_KEY=E2EKEY-9f2c

# Writes a scenario for a VPN node in the server namespace. $1: tunnel MTU
# the server announces (0 = none); $2: the routing policy's JSON (default {}).
write_scenario() {
  local mtu=${1:-1400} routing=${2:-"{}"}
  cat > "$Q7_E2E_DIR/scenario.json" <<JSON
{
  "control": {"listen": "10.77.0.2", "port": 8603, "secret": "$Q7_KEY",
    "profile": {"username": "e2e", "expires_at": "2027-01-01", "current_tariff_name": "Test",
      "max_connections": 3, "active_sessions": 1, "transport": "udp", "cipher": "chacha20-poly1305",
      "nodes": [{"id": "n1", "name": "Test node", "host": "10.77.0.2", "control_port": 8603,
                 "online": true, "load_percent": 10}]},
    "open": {"transport": "udp", "cipher": "chacha20-poly1305", "tunnel_pool": "10.8.0.0/24", "honor_preference": true,
             "tunnel_mtu": $mtu, "routing": $routing}},
  "data": {"listen": "10.77.0.2", "port": 8700},
  "vpn": {"tun": "q7srv0", "address": "10.8.0.1/24", "mtu": 1500},
  "authority": {"listen": "10.77.0.2:8480"}
}
JSON
}

start_service() {
  bg_start server_exec "$Q7_TESTSERVER" --scenario "$Q7_E2E_DIR/scenario.json" > "$Q7_E2E_DIR/server.log" 2>&1
  wait_for_line "$Q7_E2E_DIR/server.log" 10 "q7-testserver: ready" || { cat "$Q7_E2E_DIR/server.log"; return 1; }
}

# Starts q7d -connect in the client namespace with extra arguments; its
# output goes to client.log and its pid to Q7D_PID. The service's names
# resolve through the private /etc/hosts.
start_q7d() {
  echo "10.77.0.2 clock.q7.test authority.q7.test ctl.q7.test" > "$Q7_E2E_DIR/hosts"
  ( client_exec sh -c 'cat "$0" >> /etc/hosts; exec "$@"' "$Q7_E2E_DIR/hosts" \
    "$Q7D_TEST" -link "q7://10.77.0.2:8603/$Q7_KEY" -connect "$@" ) > "$Q7_E2E_DIR/client.log" 2>&1 &
  Q7D_PID=$!
  wait_for_line "$Q7_E2E_DIR/client.log" 20 "^connected:" || { cat "$Q7_E2E_DIR/client.log"; return 1; }
}

status_file() { cat "$Q7_E2E_DIR/run/q7d.status"; }
