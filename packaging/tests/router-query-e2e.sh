#!/usr/bin/env bash
# A static router q7d (test settings) under its qemu-user emulator runs one
# query against the reference service on loopback. Its control host is a name, found
# once through /etc/hosts and once through the name server of
# /etc/resolv.conf (dnsmasq), since the static build resolves names without
# the C library's NSS. Private network and mount namespaces keep the port,
# /etc/hosts and /etc/resolv.conf to this test.
#
#   router-query-e2e.sh Q7_TESTSERVER ROUTER_Q7D_TEST QEMU ARCH
set -euo pipefail
usage="usage: router-query-e2e.sh Q7_TESTSERVER ROUTER_Q7D_TEST QEMU ARCH"
server=$(realpath "${1:?$usage}")
q7d=$(realpath "${2:?$usage}")
qemu=$(command -v "${3:?$usage}") || { echo "router-query-e2e.sh: $3 is not installed" >&2; exit 1; }
arch=${4:?$usage}
if [ "${5:-}" != "--inside" ]; then
  exec unshare --net --mount --propagation private "$0" "$server" "$q7d" "$qemu" "$arch" --inside
fi
ip link set lo up
work=$(mktemp -d /tmp/q7-router-query.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
export HOME=$work XDG_CONFIG_HOME=$work/config
unset Q7_RU_DIRECT http_proxy https_proxy HTTP_PROXY HTTPS_PROXY

cat > "$work/scenario.json" <<'JSON'
{"control": {"listen": "127.0.0.1", "secret": "ROUTERKEY",
  "profile": {"username": "router", "expires_at": "2027-01-01", "current_tariff_name": "Router",
    "max_connections": 1, "active_sessions": 0, "transport": "udp", "cipher": "chacha20-poly1305",
    "nodes": [{"id": "n1", "name": "Node", "host": "ctl.q7.test", "control_port": 8603, "online": true,
               "load_percent": 5}]}}}
JSON
"$server" --scenario "$work/scenario.json" > "$work/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  grep -q "q7-testserver: ready" "$work/server.log" && break
  sleep 0.05
done
grep -q "q7-testserver: ready" "$work/server.log" || { cat "$work/server.log"; exit 1; }

touch "$work/hosts" "$work/resolv.conf"
mount --bind "$work/hosts" /etc/hosts
mount --bind "$work/resolv.conf" /etc/resolv.conf
want="authorized:  ctl.q7.test:8603
user:        router"
failures=0
query() {  # name
  local out rc
  local t0=$SECONDS
  out=$("$qemu" "$q7d" -link q7://ctl.q7.test:8603/ROUTERKEY 2>&1) && rc=0 || rc=$?
  echo "  ($1: $((SECONDS - t0)) s)"
  if [ "$rc" = 0 ] && [ "$(head -2 <<<"$out")" = "$want" ]; then
    echo "ok   $1"
  else
    echo "FAIL $1 (exit $rc)"
    echo "$out"
    failures=$((failures + 1))
  fi
}

# The name in /etc/hosts; the name server listed answers nothing.
echo "127.0.0.1 localhost ctl.q7.test" > "$work/hosts"
echo "nameserver 127.0.0.53" > "$work/resolv.conf"
query "$arch query, host name from /etc/hosts"

# The name only in DNS, from dnsmasq on loopback.
echo "127.0.0.1 localhost" > "$work/hosts"
echo "nameserver 127.0.0.1" > "$work/resolv.conf"
dnsmasq --keep-in-foreground --log-facility=- --conf-file=/dev/null --no-resolv --no-hosts --user=root --pid-file= \
  --listen-address=127.0.0.1 --bind-interfaces --address=/ctl.q7.test/127.0.0.1 2> "$work/dnsmasq.log" &
pids+=($!)
for _ in $(seq 100); do
  grep -q "started" "$work/dnsmasq.log" && break
  sleep 0.05
done
query "$arch query, host name from the name server"
[ "$failures" -eq 0 ]
