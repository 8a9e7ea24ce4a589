#!/usr/bin/env bash
# End-to-end run of `q7d -connect` over a lossy link: 1 % of the UDP IP
# packets in each direction are dropped on the veths (set_udp_loss), and a
# file fetched through the tunnel must arrive whole.
#
#   lossy_e2e.sh BUILD_DIR mtu|jumbo|superframe
#
#   mtu         the reference service keeps every reply datagram within the
#               path MTU (no IP fragments from it at all); 20 MB
#   superframe  large batches cut into superframe fragments; 20 MB
#   jumbo       replies in batches of up to 64 KiB per datagram, which the
#               kernel sends as ~45 IP fragments; 2 MB. Each lost fragment
#               leaves an incomplete datagram in the client's reassembly
#               queue for 30 s, and once 4 MiB of them pile up (about 5 MB
#               into a transfer at this loss) the kernel drops every
#               fragmented datagram until they expire: the download stalls
#               and only small frames get through.
# The last two are slower at this loss (one lost piece loses a whole batch)
# but must complete. No timing is asserted.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/topology.sh"
source "$here/lib/service.sh"

source "$here/lib/check.sh"

case "$case_name" in
mtu) replies='{"replies": "mtu"}' ;;
jumbo) replies='{"replies": "jumbo"}' ;;
superframe) replies='{"replies": "jumbo", "superframe_over": 1400, "superframe_fragment": 1200}' ;;
*) echo "unknown case $case_name" >&2; exit 2 ;;
esac

trap topo_down EXIT
topo_up
start_web
mib=20
[ "$case_name" = jumbo ] && mib=2
head -c $((mib * 1024 * 1024)) /dev/urandom > "$Q7_E2E_DIR/www/big.bin"
want_sum=$(sha256sum < "$Q7_E2E_DIR/www/big.bin" | cut -d' ' -f1)
write_scenario 1400
python3 - "$Q7_E2E_DIR/scenario.json" "$replies" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
doc["data"].update(json.loads(sys.argv[2]))
json.dump(doc, open(sys.argv[1], "w"), indent=1)
PY
start_service
start_q7d -route 0.0.0.0/0
check "ping through q7 before the loss" in_client ping -c 2 -W 2 -q 10.88.0.2

# Counts the IP fragments of the service's datagrams as they reach the
# client, before the loss rule sees them.
in_client nft -f - <<'NFT'
table netdev q7frag {
  chain ingress {
    type filter hook ingress device "c0" priority -10; policy accept;
    ip saddr 10.77.0.2 ip protocol udp ip frag-off & 0x3fff != 0 counter
  }
}
NFT
set_udp_loss 10

rc=0
in_client curl -s -S --max-time 300 -o "$Q7_E2E_DIR/got.bin" http://10.88.0.2:8080/big.bin || rc=$?
check "curl completes at 1 % loss (exit $rc)" test "$rc" = 0
got_size=$(stat -c %s "$Q7_E2E_DIR/got.bin" 2>/dev/null || echo 0)
check "$mib MB arrived ($got_size bytes)" test "$got_size" = $((mib * 1024 * 1024))
check "sha256 matches" test "$(sha256sum < "$Q7_E2E_DIR/got.bin" | cut -d' ' -f1)" = "$want_sum"

dropped=$(in_client nft list table netdev q7loss | sed -n 's/.*counter packets \([0-9]*\).*/\1/p')
frags=$(in_client nft list table netdev q7frag | sed -n 's/.*counter packets \([0-9]*\).*/\1/p' )
echo "service datagrams' IP fragments seen by the client: $frags; UDP packets dropped on c0: $dropped"
check "the loss rule dropped packets" test "${dropped:-0}" -gt 0
case "$case_name" in
mtu | superframe) check "no IP fragments from the service" test "$frags" = 0 ;;
jumbo) check "the service's replies were IP-fragmented" test "$frags" -gt 0 ;;
esac
check "q7d still runs" kill -0 "$Q7D_PID"
kill -TERM "$Q7D_PID"
wait "$Q7D_PID" || true

if [ "$fails" -gt 0 ]; then
  echo "--- client.log"; cat "$Q7_E2E_DIR/client.log"; echo "--- server.log"; tail -20 "$Q7_E2E_DIR/server.log"
  exit 1
fi
