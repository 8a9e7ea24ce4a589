#!/usr/bin/env bash
# End-to-end runs of the flow router: `q7d -connect -ru-direct` answering
# direct names with fake addresses and dialing their flows out of the WAN,
# with a real dnsmasq as the LAN resolver whose upstream is reached through
# the tunnel. The WAN's own resolver (the test build's fallback name server)
# runs in the server namespace on 10.77.0.2.
#
#   flow_e2e.sh BUILD_DIR router|selftest-no|probe-fails
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/topology.sh"
source "$here/lib/service.sh"
source "$here/lib/check.sh"
fixture="$here/lib/flow_fixture.py"
cleanup() { topo_down_home; topo_down; }
trap cleanup EXIT
topo_up
topo_add_home

# q7d behind a LAN dnsmasq (in a PID namespace of its own for q7d's killall)
# whose upstream is $1: through the tunnel (10.88.0.2) or straight out of the
# WAN (10.77.0.2).
start_q7d_lan() {
  local upstream=$1; shift
  echo "10.1.1.1 lan-printer" > "$Q7_E2E_DIR/lan-hosts"
  echo "nameserver 127.0.0.1" > "$Q7_E2E_DIR/etc-up/resolv.conf"
  : > "$Q7_E2E_DIR/client.log"
  ( client_exec unshare --pid --fork --mount-proc sh -c '
      cat "$0" >> /etc/hosts
      dnsmasq --keep-in-foreground --no-resolv --no-hosts --addn-hosts="$1" --server="$3" --no-negcache \
        --listen-address=127.0.0.1 --bind-interfaces --user=root --log-facility="$2" --log-queries &
      until grep -q "read $1" "$2" 2>/dev/null; do sleep 0.1; done
      shift 3
      "$@"' "$Q7_E2E_DIR/hosts" "$Q7_E2E_DIR/lan-hosts" "$Q7_E2E_DIR/lan-dns.log" "$upstream" \
      "$Q7D_TEST" -link "q7://10.77.0.2:8603/$Q7_KEY" -connect "$@" ) > "$Q7_E2E_DIR/client.log" 2>&1 &
  Q7D_WRAPPER=$!
  wait_for_line "$Q7_E2E_DIR/client.log" 25 "^connected:" || { cat "$Q7_E2E_DIR/client.log"; return 1; }
  Q7D_PID=$(q7d_pid)
}

# The WAN resolver: home names and the probe host answer with home addresses.
start_wan_dns() {
  bg_start server_exec dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address=10.77.0.2 \
    --bind-interfaces --user=root --log-facility="$Q7_E2E_DIR/wan-dns.log" --log-queries "$@"
  wait_for_line "$Q7_E2E_DIR/wan-dns.log" 10 "started" >/dev/null
}
# The tunnel's DNS server in the internet namespace: it knows only real
# addresses, the home names among them (so a fake answer can only come
# from the flow router).
start_inet_dns() {
  bg_start inet_exec dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address=10.88.0.2 \
    --bind-interfaces --user=root --log-facility="$Q7_E2E_DIR/inet-dns.log" --log-queries \
    --address=/home.test/10.88.0.77 --address=/tunnel.test/10.88.0.2
  wait_for_line "$Q7_E2E_DIR/inet-dns.log" 10 "started" >/dev/null
}
start_home() {
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$Q7_E2E_DIR/tls.key" -out "$Q7_E2E_DIR/tls.crt" \
    -subj /CN=shop.home.test -days 1 2>/dev/null
  : > "$Q7_E2E_DIR/sni.log"
  bg_start home_exec python3 "$fixture" https-sni 443 "$Q7_E2E_DIR/tls.crt" "$Q7_E2E_DIR/tls.key" "$Q7_E2E_DIR/sni.log"
  mkdir -p "$Q7_E2E_DIR/home" && echo "hello from home" > "$Q7_E2E_DIR/home/index.html"
  bg_start home_exec python3 -m http.server 8080 --bind 10.99.0.2 --directory "$Q7_E2E_DIR/home" >/dev/null 2>&1
  bg_start home_exec python3 "$fixture" udp-echo 10.99.0.2 7777
  bg_start inet_exec python3 "$fixture" udp-echo 10.88.0.2 7777
  for _ in $(seq 50); do in_home bash -c 'exec 3<>/dev/tcp/10.99.0.2/8080' 2>/dev/null && break; sleep 0.1; done
}
fake() { [[ "$1" =~ ^198\.1[89]\. ]]; }
resolve() { in_client getent ahostsv4 "$1" | awk 'NR==1 {print $1}'; }
policy='{"dns_servers": ["10.88.0.2"], "direct_domains": ["shop.home.test", ".home.test"]}'
log=$Q7_E2E_DIR/client.log

write_scenario 1400 "$policy"
start_service
start_inet_dns
start_web
start_home

case "$case_name" in
router)
  start_wan_dns --address=/home.test/10.99.0.2 --address=/probe.q7.test/10.99.0.2 \
    $(for i in $(seq 100 139); do printf -- '--host-record=big.home.test,10.99.0.%s ' "$i"; done)
  start_q7d_lan 10.88.0.2 -route 0.0.0.0/0 -ru-direct
  check "router started" grep -qx "flow-router: включён — 2 доменных правил, прямой выход через c0, FakeIP 198.18.0.0/15 (маршрутизация по ДОМЕНУ, IP больше не пиннятся); self-test перехвата DNS — в ближайшие ~30с" "$log"
  check "probe went through the WAN resolver" grep -q "query\[A\] probe.q7.test" "$Q7_E2E_DIR/wan-dns.log"
  check "fake range routed into the TUN" bash -c 'ip -n "$0" -4 route show 198.18.0.0/15 | grep -q "dev q7"' "$Q7_NS_CLIENT"
  addr=$(resolve shop.home.test)
  check "a direct name resolves to a fake address ($addr)" fake "$addr"
  check "the tunnel's DNS server never saw it" bash -c '! grep -q "query\[A\] shop.home.test" "$0"' "$Q7_E2E_DIR/inet-dns.log"
  before=$(wan_counter wan-home)
  check "curl over TLS reaches the domestic server" \
    test "$(in_client curl -sk -m 10 https://shop.home.test/)" = "hello from home"
  check "with the right server name" grep -qx "shop.home.test" "$Q7_E2E_DIR/sni.log"
  check "it left through the WAN" test "$(wan_counter wan-home)" -gt "$before"
  check "the WAN resolver answered the dial" grep -q "query\[A\] shop.home.test from 10.77.0.1" "$Q7_E2E_DIR/wan-dns.log"
  check "UDP echo to a direct name through the WAN" \
    test "$(in_client python3 "$fixture" udp-ask echo.home.test 7777 ping-direct)" = "ping-direct"
  check "a non-direct name goes through the tunnel" \
    test "$(in_client curl -s -m 5 http://tunnel.test:8080/)" = "hello through the tunnel"
  check "UDP echo to a non-direct name through the tunnel" \
    test "$(in_client python3 "$fixture" udp-ask tunnel.test 7777 ping-tunnel)" = "ping-tunnel"
  wait_for_line "$log" 20 "^flow-router: self-test OK" || true
  check "self-test confirmed" grep -Eq "^flow-router: self-test OK — (shop.home.test → 198\.1[89]\.[0-9.]+ \(перехват DNS подтверждён через 127.0.0.1:53\)|движок уже перехватил [0-9]+ DNS-запрос\(ов\) из живого трафика)$" "$log"
  check "no learning path" bash -c '! grep -q "^ru-direct: restored\|^ru-direct: prewarm" "$0"' "$log"
  read -r ok refused other < <(in_client python3 "$fixture" many shop.home.test 8080 200)
  check "200 parallel connections: at most 128 accepted ($ok), the rest refused ($refused, other $other)" \
    bash -c "[ $ok -le 128 ] && [ $ok -ge 100 ] && [ $refused -ge 72 ] && [ $other -eq 0 ]"
  for _ in $(seq 50); do [ "$(in_client curl -s -m 2 http://shop.home.test:8080/)" = "hello from home" ] && break; sleep 0.2; done
  check "slots come back once those connections end" \
    test "$(in_client curl -s -m 5 http://shop.home.test:8080/)" = "hello from home"
  # A port scan whose SYN-ACKs the host resets, then datagrams whose first
  # fragment alone arrives: neither holds a flow slot afterwards.
  resets() { in_client awk '/^Tcp:/ && ++n == 2 { print $15 }' /proc/net/snmp; }
  before=$(resets)
  in_client python3 "$fixture" scan shop.home.test 8080 300 || true
  check "every SYN of the scan got a SYN-ACK (the host reset $(( $(resets) - before )))" \
    test "$(( $(resets) - before ))" -ge 300
  in_client python3 "$fixture" fragments echo.home.test 7777 200 || true
  check "a new TCP flow relays at once after 300 reset handshakes and 200 unfinished datagrams" \
    test "$(in_client curl -s -m 5 http://shop.home.test:8080/)" = "hello from home"
  check "and a new UDP flow" \
    test "$(in_client python3 "$fixture" udp-ask echo.home.test 7777 after-scan)" = "after-scan"
  # A name with 40 addresses: its UDP answer is truncated, and the WAN
  # resolver asks again over TCP.
  for i in $(seq 100 139); do ip -n "$Q7_NS_HOME" addr add "10.99.0.$i/24" dev h0; done
  check "a name whose WAN answer is truncated is dialled" \
    test "$(in_client curl -sk -m 10 https://big.home.test/)" = "hello from home"
  check "the WAN resolver was asked again after the truncated answer" \
    test "$(grep -c "query\[A\] big.home.test from 10.77.0.1" "$Q7_E2E_DIR/wan-dns.log")" -ge 2
  rc=0; stop_q7d || rc=$?
  check "SIGTERM ends q7d with status 0" test "$rc" = 0
  check "fake range route removed" bash -c '! ip -n "$0" -4 route show | grep -q 198.18' "$Q7_NS_CLIENT"
  ;;
router-kill-switch)
  # The tunnel run straight from /etc/config/q7 with the kill switch on: the
  # flow router's own dials and lookups out of the WAN still pass the table,
  # while what else would leave outside the tunnel is refused.
  mkdir -p "$Q7_E2E_DIR/etc-up/config"
  printf "config q7 'main'\n\toption web ''\n\toption kill_switch '1'\n" > "$Q7_E2E_DIR/etc-up/config/q7"
  start_wan_dns --address=/home.test/10.99.0.2 --address=/probe.q7.test/10.99.0.2
  start_q7d_lan 10.88.0.2 -route 0.0.0.0/0 -ru-direct
  check "the run holds the kill switch" bash -c 'ip netns exec "$0" nft list table inet q7_killswitch >/dev/null' "$Q7_NS_CLIENT"
  check "router started" grep -q "^flow-router: включён" "$log"
  before=$(wan_counter wan-home)
  check "curl over TLS to a direct name reaches the domestic server" \
    test "$(in_client curl -sk -m 10 https://shop.home.test/)" = "hello from home"
  check "it left through the WAN" test "$(wan_counter wan-home)" -gt "$before"
  check "UDP echo to a direct name through the WAN" \
    test "$(in_client python3 "$fixture" udp-ask echo.home.test 7777 ping-direct)" = "ping-direct"
  check "a non-direct name goes through the tunnel" \
    test "$(in_client curl -s -m 5 http://tunnel.test:8080/)" = "hello through the tunnel"
  rc=0
  in_client curl -s -o /dev/null -m 5 --interface c0 http://10.99.0.2:8080/ || rc=$?
  check "an unmarked connection bound to the WAN is refused at once (curl $rc)" test "$rc" = 7
  rc=0; stop_q7d || rc=$?
  check "SIGTERM ends q7d with status 0" test "$rc" = 0
  check "and the stopped run took the table away" \
    bash -c '! ip netns exec "$0" nft list table inet q7_killswitch >/dev/null 2>&1' "$Q7_NS_CLIENT"
  ;;
selftest-no)
  # The LAN resolver asks the WAN's server directly: queries never cross the TUN.
  start_wan_dns --address=/home.test/10.99.0.2 --address=/probe.q7.test/10.99.0.2
  start_q7d_lan 10.77.0.2 -route 0.0.0.0/0 -ru-direct
  check "router started" grep -q "^flow-router: включён" "$log"
  wait_for_line "$log" 45 "^flow-router: DNS-перехват НЕ подтверждён" || true
  check "five attempts saw real answers" test "$(grep -c "^flow-router: self-test попытка [1-5]/5: shop.home.test ответил реальным адресом, не FakeIP$" "$log")" = 5
  check "not confirmed" grep -qx "flow-router: DNS-перехват НЕ подтверждён (LAN-DNS идёт мимо туннеля?) — движок отключён, возврат на старый прямой путь" "$log"
  wait_for_line "$log" 10 "^ru-direct: prewarm pinned" || true
  check "the learning path started (prewarm)" grep -q "^ru-direct: prewarm pinned 1 address(es) from 1 concrete direct_domain(s)$" "$log"
  check "a direct name now resolves to its real address" test "$(resolve shop.home.test)" = 10.99.0.2
  rc=0; stop_q7d || rc=$?
  check "SIGTERM ends q7d with status 0" test "$rc" = 0
  ;;
probe-fails)
  start_wan_dns --address=/home.test/10.99.0.2
  start_q7d_lan 10.88.0.2 -route 0.0.0.0/0 -ru-direct
  check "probe failure logged" grep -Eq "^flow-router: проба прямого выхода через c0 не прошла \(.*probe.q7.test.*\) — остаёмся на старом прямом пути$" "$log"
  check "no router started" bash -c '! grep -q "^flow-router: включён" "$0"' "$log"
  check "no fake range route" bash -c '! ip -n "$0" -4 route show | grep -q 198.18' "$Q7_NS_CLIENT"
  check "a direct name resolves to the tunnel DNS answer" test "$(resolve shop.home.test)" = 10.88.0.77
  stop_q7d || true
  ;;
esac

if [ "$fails" -gt 0 ]; then
  echo "--- client.log"; cat "$log"
  for f in lan-dns.log wan-dns.log inet-dns.log sni.log; do
    [ -f "$Q7_E2E_DIR/$f" ] && { echo "--- $f"; tail -30 "$Q7_E2E_DIR/$f"; }
  done
  exit 1
fi
