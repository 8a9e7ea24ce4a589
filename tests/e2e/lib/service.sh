# The reference service and q7d inside the topology of topology.sh.
# Needs Q7_BUILD (the build directory) set by the caller.

Q7_TESTSERVER="${Q7_BUILD}/testbuild/q7-testserver"
# Another q7d may be given as Q7D_TEST (a router build: a script that execs
# it under its qemu-user emulator, see packaging/tests/router-tunnel-e2e.sh).
: "${Q7D_TEST:=${Q7_BUILD}/testbuild/q7d}"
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
  : > "$Q7_E2E_DIR/server.log"
  bg_start server_exec "$Q7_TESTSERVER" --scenario "$Q7_E2E_DIR/scenario.json" > "$Q7_E2E_DIR/server.log" 2>&1
  wait_for_line "$Q7_E2E_DIR/server.log" 10 "q7-testserver: ready" || { cat "$Q7_E2E_DIR/server.log"; return 1; }
  # The service's names, for the client's private /etc/hosts.
  echo "10.77.0.2 clock.q7.test authority.q7.test ctl.q7.test" > "$Q7_E2E_DIR/hosts"
}

# Starts q7d -connect in the client namespace with extra arguments; its
# output goes to client.log and its pid to Q7D_PID. The service's names
# resolve through the private /etc/hosts.
start_q7d() {
  # Empty the log here, not only in the background job: the job opens it
  # later, and a wait for a line must not find the previous run's.
  : > "$Q7_E2E_DIR/client.log"
  ( client_exec sh -c 'cat "$0" >> /etc/hosts; exec "$@"' "$Q7_E2E_DIR/hosts" \
    "$Q7D_TEST" -link "q7://10.77.0.2:8603/$Q7_KEY" -connect "$@" ) > "$Q7_E2E_DIR/client.log" 2>&1 &
  Q7D_PID=$!
  wait_for_line "$Q7_E2E_DIR/client.log" 20 "^connected:" || { cat "$Q7_E2E_DIR/client.log"; return 1; }
}

status_file() { cat "$Q7_E2E_DIR/run/q7d.status"; }

# The pid of the q7d process running in the client namespace.
q7d_pid() {
  local p
  for p in $(ip netns pids "$Q7_NS_CLIENT"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = q7d ] && { echo "$p"; return; }
  done
}

# q7d in a PID namespace of its own together with the LAN's dnsmasq (which
# forwards to the tunnel's DNS server), so that its `killall -HUP dnsmasq`
# reaches that dnsmasq and nothing else. Output in client.log.
start_q7d_with_lan_dns() {
  echo "10.1.1.1 lan-printer" > "$Q7_E2E_DIR/lan-hosts"
  echo "nameserver 127.0.0.1" > "$Q7_E2E_DIR/etc-up/resolv.conf"
  rm -f "$Q7_E2E_DIR/lan-dns.log"
  : > "$Q7_E2E_DIR/client.log"
  ( client_exec unshare --pid --fork --mount-proc sh -c '
      cat "$0" >> /etc/hosts
      dnsmasq --keep-in-foreground --no-resolv --no-hosts --addn-hosts="$1" --server=10.88.0.2 \
        --listen-address=127.0.0.1 --bind-interfaces --user=root --log-facility="$2" --log-queries &
      until grep -q "read $1" "$2" 2>/dev/null; do sleep 0.1; done
      shift 2
      "$@"' "$Q7_E2E_DIR/hosts" "$Q7_E2E_DIR/lan-hosts" "$Q7_E2E_DIR/lan-dns.log" \
      "$Q7D_TEST" -link "q7://10.77.0.2:8603/$Q7_KEY" -connect "$@" ) > "$Q7_E2E_DIR/client.log" 2>&1 &
  Q7D_WRAPPER=$!
  wait_for_line "$Q7_E2E_DIR/client.log" 20 "^connected:" || { cat "$Q7_E2E_DIR/client.log"; return 1; }
  Q7D_PID=$(q7d_pid)
}

# Stops the q7d of start_q7d_with_lan_dns; returns its exit status.
stop_q7d() {
  kill -TERM "$Q7D_PID"
  local rc=0
  wait "$Q7D_WRAPPER" || rc=$?
  return $rc
}
