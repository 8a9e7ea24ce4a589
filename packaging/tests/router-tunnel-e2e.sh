#!/usr/bin/env bash
# A static router q7d (test settings) under its qemu-user emulator brings a
# tunnel up over one transport in the namespace topology of the end-to-end
# tests, against the host build's reference service: the TUN interface, its
# routes through the real `ip`, a ping, a page and a short iperf3 run each
# way through the tunnel, the status file's transport, and a clean stop on
# SIGTERM.
#
#   router-tunnel-e2e.sh HOST_BUILD ROUTER_Q7D_TEST QEMU ARCH udp|quic
set -euo pipefail
usage="usage: router-tunnel-e2e.sh HOST_BUILD ROUTER_Q7D_TEST QEMU ARCH udp|quic"
[ "$(id -u)" -eq 0 ] || { echo "router-tunnel-e2e.sh: needs root (network namespaces)" >&2; exit 1; }
Q7_BUILD=$(cd "${1:?$usage}" && pwd)
router_q7d=$(realpath "${2:?$usage}")
qemu=$(command -v "${3:?$usage}") || { echo "router-tunnel-e2e.sh: $3 is not installed" >&2; exit 1; }
arch=${4:?$usage}
transport=${5:?$usage}
case "$transport" in udp|quic) ;; *) echo "$usage" >&2; exit 2 ;; esac
e2e=$(cd "$(dirname "$0")/../../tests/e2e" && pwd)
source "$e2e/lib/topology.sh"
source "$e2e/lib/service.sh"
source "$e2e/lib/check.sh"

trap topo_down EXIT
topo_up
# start_q7d runs $Q7D_TEST; here that is the emulator with the router's
# executable (exec all the way down, so the pid start_q7d keeps is qemu's,
# which hands SIGTERM to the program).
Q7D_TEST=$Q7_E2E_DIR/q7d
printf '#!/bin/sh\nexec "%s" "%s" "$@"\n' "$qemu" "$router_q7d" > "$Q7D_TEST"
chmod 755 "$Q7D_TEST"

start_web
write_scenario 0
if [ "$transport" = quic ]; then
  python3 - "$Q7_E2E_DIR/scenario.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["data"]["quic"] = {"datagrams": True}
json.dump(d, open(sys.argv[1], "w"), indent=1)
PY
fi
start_service
t0=$SECONDS
start_q7d -transport "$transport" -route 0.0.0.0/0 || { cat "$Q7_E2E_DIR/server.log"; exit 1; }
echo "  ($arch $transport: connected after $((SECONDS - t0)) s under $(basename "$qemu"))"
check "$arch $transport: ping reaches the internet namespace through q7" in_client ping -c 3 -W 3 -q 10.88.0.2
check "$arch $transport: curl fetches the page through q7" \
  test "$(in_client curl -s -m 10 http://10.88.0.2:8080/)" = "hello through the tunnel"
# A short bulk run each way: the batched paths (recvmmsg, segmentation
# offload on send, GRO on receive) carry traffic only under load.
for dir in upload download; do
  bg_start inet_exec iperf3 -s -B 10.88.0.2 -1 >/dev/null 2>&1
  sleep 0.3
  check "$arch $transport: iperf3 $dir through q7" in_client iperf3 -c 10.88.0.2 -t 2 $([ $dir = download ] && echo -R) \
    -J --logfile "$Q7_E2E_DIR/iperf-$dir.json"
  python3 -c 'import json,sys; print("  (%s: %.0f Mbit/s under emulation)" % (sys.argv[2], json.load(open(sys.argv[1]))["end"]["sum_received"]["bits_per_second"] / 1e6))' \
    "$Q7_E2E_DIR/iperf-$dir.json" "$dir" || true
done
check "$arch $transport: the status file names the transport" \
  python3 -c 'import json,sys; sys.exit(json.load(open(sys.argv[1]))["transport"] != sys.argv[2])' \
  "$Q7_E2E_DIR/run/q7d.status" "$transport"
kill -TERM "$Q7D_PID"
rc=0; wait "$Q7D_PID" || rc=$?
check "$arch $transport: SIGTERM ends q7d with status 0" test "$rc" = 0
check "$arch $transport: no q7 interface left" in_client sh -c '! ip link show q7 2>/dev/null'
if [ "$fails" -ne 0 ]; then
  echo "--- client.log"; cat "$Q7_E2E_DIR/client.log"
  echo "--- server.log"; tail -n 30 "$Q7_E2E_DIR/server.log"
fi
[ "$fails" -eq 0 ]
