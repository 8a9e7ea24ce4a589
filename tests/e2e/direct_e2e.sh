#!/usr/bin/env bash
# End-to-end runs of direct routing: `q7d -connect -ru-direct` learning
# direct routes from DNS answers that come back through the tunnel (with a
# real dnsmasq as the LAN resolver), keeping them across runs, and
# `-torrent-bypass` sending a real BitTorrent client's peer out of the WAN.
#
#   direct_e2e.sh BUILD_DIR learn|torrent
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
case_name=$2
here=$(cd "$(dirname "$0")" && pwd)
source "$here/lib/topology.sh"
source "$here/lib/service.sh"

source "$here/lib/check.sh"
cleanup() { topo_down_home; topo_down; }
trap cleanup EXIT
topo_up

fingerprint() { python3 -c 'import hashlib,sys; print(hashlib.sha256(sys.argv[1].encode()).hexdigest()[:16])' "$1"; }
routes_file() { echo "$Q7_E2E_DIR/etc-up/q7d/direct-routes-$1"; }
via_wan() { in_client ip -4 route show "$1" | grep "via 10.77.0.2 dev c0" >/dev/null; }
in_set() { in_client nft get element inet fw4 q7_direct4 "{ $1 }" >/dev/null 2>&1; }
set_lists() { in_client nft list set inet fw4 q7_direct4 | grep -E "$1" >/dev/null; }
not() { ! "$@"; }
lookups() { grep -c "query\[A\] $1 from" "$Q7_E2E_DIR/inet-dns.log" || true; }

case "$case_name" in
learn)
  topo_add_home
  in_home ip addr add 10.99.0.3/24 dev h0
  mkdir -p "$Q7_E2E_DIR/home"
  echo "hello from home" > "$Q7_E2E_DIR/home/index.html"
  bg_start home_exec python3 -m http.server 8080 --directory "$Q7_E2E_DIR/home" >/dev/null 2>&1
  start_web
  # The tunnel's DNS server, in the internet namespace: direct names answer
  # with home addresses, another name with the internet namespace's.
  echo "10.88.0.9 inet-only" > "$Q7_E2E_DIR/inet-hosts"
  bg_start inet_exec dnsmasq --keep-in-foreground --no-resolv --no-hosts --addn-hosts="$Q7_E2E_DIR/inet-hosts" \
    --listen-address=10.88.0.2 --bind-interfaces --user=root --log-facility="$Q7_E2E_DIR/inet-dns.log" --log-queries \
    --address=/direct.test/10.99.0.2 --address=/www.home.test/10.99.0.3 --address=/tunnel.test/10.88.0.2
  wait_for_line "$Q7_E2E_DIR/inet-dns.log" 10 "read $Q7_E2E_DIR/inet-hosts"
  policy='{"dns_servers": ["10.88.0.2"], "direct_domains": ["direct.test", ".home.test"], "direct_ips": ["10.99.1.0/24"]}'
  fp=$(fingerprint $'direct.test\n.home.test\n|10.99.1.0/24\n')
  write_scenario 1400 "$policy"
  start_service

  # First run: nothing saved yet.
  start_q7d_with_lan_dns -route 0.0.0.0/0 -ru-direct
  wait_for_line "$Q7_E2E_DIR/client.log" 10 "^ru-direct: prewarm pinned" || true
  check "no direct path for the flow router: learning instead" grep -Eq '^flow-router: проба прямого выхода через c0 не прошла \(.*\) — остаёмся на старом прямом пути$' "$Q7_E2E_DIR/client.log"
  check "static policy route applied" grep -qx "ru-direct: applied 1/1 static policy route(s)" "$Q7_E2E_DIR/client.log"
  check "static route through the WAN" via_wan 10.99.1.0/24
  check "static route in the firewall set" in_set 10.99.1.0/24
  check "nothing restored on the first run" bash -c '! grep -q "^ru-direct: restored" "$0"' "$Q7_E2E_DIR/client.log"
  check "prewarm resolved the concrete direct name" grep -qx \
    "ru-direct: prewarm pinned 1 address(es) from 1 concrete direct_domain(s)" "$Q7_E2E_DIR/client.log"
  check "prewarmed name routed through the WAN" via_wan 10.99.0.2
  check "the LAN dnsmasq got SIGHUP (reread its hosts)" \
    test "$(grep -c "read $Q7_E2E_DIR/lan-hosts" "$Q7_E2E_DIR/lan-dns.log")" = 2
  check "the upstream dnsmasq outside q7d's PID namespace was not touched" \
    test "$(grep -c "read $Q7_E2E_DIR/inet-hosts" "$Q7_E2E_DIR/inet-dns.log")" = 1
  check "a suffix-matched name is not routed before it is asked" bash -c '! ip -n "$0" -4 route show 10.99.0.3 | grep -q .' "$Q7_NS_CLIENT"
  check "lookup of a direct name through the tunnel" test "$(in_client getent ahostsv4 www.home.test | awk 'NR==1 {print $1}')" = 10.99.0.3
  for _ in $(seq 50); do via_wan 10.99.0.3 && break; sleep 0.1; done
  check "its /32 installed through the WAN gateway" via_wan 10.99.0.3
  check "and added to the firewall set" in_set 10.99.0.3
  before=$(wan_counter wan-home)
  check "curl to the direct name" test "$(in_client curl -s -m 5 http://www.home.test:8080/)" = "hello from home"
  check "it left through the WAN" test "$(wan_counter wan-home)" -gt "$before"
  check "curl to a name outside the policy goes through the tunnel" \
    test "$(in_client curl -s -m 5 http://tunnel.test:8080/)" = "hello through the tunnel"
  check "no direct route for it" bash -c '! ip -n "$0" -4 route show 10.88.0.2 | grep -q via' "$Q7_NS_CLIENT"
  check "its route is the tunnel" bash -c 'ip -n "$0" -4 route get 10.88.0.2 | grep -q "dev q7"' "$Q7_NS_CLIENT"
  check "not in the firewall set" not in_set 10.88.0.2
  rc=0; stop_q7d || rc=$?
  check "SIGTERM ends q7d with status 0" test "$rc" = 0
  check "learnt routes removed" bash -c '! ip -n "$0" -4 route show | grep -q "10.99"' "$Q7_NS_CLIENT"
  check "firewall set flushed" not set_lists '10[.]99[.]'
  check "learnt routes saved under the policy's fingerprint" grep -q "^10.99.0.3 [0-9]*$" "$(routes_file "$fp")"
  check "the file names its policy" test "$(head -1 "$(routes_file "$fp")")" = "# policy $fp"

  # Second run, same policy: the learnt routes are back before any lookup.
  asked=$(lookups www.home.test)
  start_q7d_with_lan_dns -route 0.0.0.0/0 -ru-direct
  check "restored line" grep -qx "ru-direct: restored 3 learned route(s) from /etc/q7d/direct-routes-$fp" "$Q7_E2E_DIR/client.log"
  check "restored route present at once" via_wan 10.99.0.3
  check "restored route in the firewall set" in_set 10.99.0.3
  check "no lookup was needed for it" test "$(lookups www.home.test)" = "$asked"
  check "the restored address is reached through the WAN" test "$(in_client curl -s -m 5 http://10.99.0.3:8080/)" = "hello from home"
  stop_q7d || true

  # A changed policy keeps its routes in another file.
  policy2='{"dns_servers": ["10.88.0.2"], "direct_domains": ["direct.test", ".home.test", "extra.test"], "direct_ips": ["10.99.1.0/24"]}'
  fp2=$(fingerprint $'direct.test\n.home.test\nextra.test\n|10.99.1.0/24\n')
  for pid in $(ip netns pids "$Q7_NS_SERVER"); do kill "$pid"; done
  for _ in $(seq 100); do [ -z "$(ip netns pids "$Q7_NS_SERVER")" ] && break; sleep 0.1; done
  write_scenario 1400 "$policy2"
  start_service
  start_q7d_with_lan_dns -route 0.0.0.0/0 -ru-direct
  check "changed policy restores nothing" bash -c '! grep -q "^ru-direct: restored" "$0"' "$Q7_E2E_DIR/client.log"
  check "changed policy: the old learnt route is not installed" bash -c '! ip -n "$0" -4 route show 10.99.0.3 | grep -q .' "$Q7_NS_CLIENT"
  stop_q7d || true
  check "changed policy saved to another file" test -f "$(routes_file "$fp2")"
  check "the first policy's file kept" grep -q "^10.99.0.3 " "$(routes_file "$fp")"
  ;;
torrent)
  topo_open_wan_to_inet
  start_web
  # Peer traffic that enters the tunnel would be counted here.
  in_server nft add table inet q7peer
  in_server nft add chain inet q7peer peer '{ type filter hook forward priority -10; policy accept; }'
  in_server nft add rule inet q7peer peer iifname "q7srv0" tcp dport 6881 counter
  openssl req -x509 -newkey rsa:2048 -nodes -keyout "$Q7_E2E_DIR/tls.key" -out "$Q7_E2E_DIR/tls.crt" \
    -subj /CN=10.88.0.2 -days 1 2>/dev/null
  bg_start inet_exec openssl s_server -quiet -accept 8443 -cert "$Q7_E2E_DIR/tls.crt" -key "$Q7_E2E_DIR/tls.key" -www
  mkdir -p "$Q7_E2E_DIR/seed" "$Q7_E2E_DIR/dl"
  head -c 3000000 /dev/urandom > "$Q7_E2E_DIR/seed/payload.bin"
  python3 "$here/lib/bt_fixture.py" torrent "$Q7_E2E_DIR/seed/payload.bin" http://10.88.0.2:8000/announce \
    "$Q7_E2E_DIR/payload.torrent"
  bg_start inet_exec python3 "$here/lib/bt_fixture.py" tracker 10.88.0.2 8000 10.88.0.2 6881
  aria=(aria2c --enable-dht=false --enable-dht6=false --bt-enable-lpd=false --enable-peer-exchange=false
        --summary-interval=0 --console-log-level=warn --file-allocation=none)
  bg_start inet_exec "${aria[@]}" --dir="$Q7_E2E_DIR/seed" --listen-port=6881 --seed-ratio=0.0 \
    --bt-seed-unverified=true "$Q7_E2E_DIR/payload.torrent" > "$Q7_E2E_DIR/seeder.log" 2>&1
  # The tracker and the seeder listen before the leecher asks.
  for port in 8000 6881; do
    for _ in $(seq 100); do
      in_inet bash -c "exec 3<>/dev/tcp/10.88.0.2/$port" 2>/dev/null && break
      sleep 0.1
    done
  done
  write_scenario 1400
  start_service
  start_q7d -route 0.0.0.0/0 -torrent-bypass
  check "bypass line" grep -qx "обход торрентов: включён — найденные P2P-адреса пойдут напрямую через WAN" "$Q7_E2E_DIR/client.log"
  check "HTTP through the tunnel" test "$(in_client curl -s -m 5 http://10.88.0.2:8080/)" = "hello through the tunnel"
  check "HTTPS through the tunnel" bash -c 'ip netns exec "$0" curl -sk -m 5 https://10.88.0.2:8443/ | grep -q s_server' "$Q7_NS_CLIENT"
  check "ordinary traffic was not detected" bash -c '! ip -n "$0" -4 route show 10.88.0.2 | grep -q via' "$Q7_NS_CLIENT"
  check "nothing went out of the WAN yet" test "$(wan_counter wan-inet)" = 0
  rc=0
  in_client timeout 90 "${aria[@]}" --dir="$Q7_E2E_DIR/dl" --listen-port=7001 --seed-time=0 \
    "$Q7_E2E_DIR/payload.torrent" > "$Q7_E2E_DIR/leecher.log" 2>&1 || rc=$?
  check "the torrent downloads" test "$rc" = 0
  check "the file arrived whole" cmp -s "$Q7_E2E_DIR/seed/payload.bin" "$Q7_E2E_DIR/dl/payload.bin"
  check "the peer's /32 goes through the WAN" via_wan 10.88.0.2
  echo "packets from the client forwarded out of the WAN: $(wan_counter wan-inet)"
  check "the transfer left through the WAN" test "$(wan_counter wan-inet)" -gt 20
  check "no peer packet entered the tunnel" bash -c 'ip netns exec "$0" nft list chain inet q7peer peer | grep -q "counter packets 0 "' "$Q7_NS_SERVER"
  kill -TERM "$Q7D_PID"
  rc=0; wait "$Q7D_PID" || rc=$?
  check "SIGTERM ends q7d with status 0" test "$rc" = 0
  check "the peer is saved in the torrent-bypass file" grep -q "^10.88.0.2 " "$(routes_file torrent-bypass)"
  check "and its route removed" bash -c '! ip -n "$0" -4 route show 10.88.0.2 | grep -q via' "$Q7_NS_CLIENT"
  ;;
*)
  echo "unknown case $case_name" >&2; exit 2 ;;
esac

if [ "$fails" -gt 0 ]; then
  echo "--- client.log"; cat "$Q7_E2E_DIR/client.log"; echo "--- server.log"; tail -20 "$Q7_E2E_DIR/server.log"
  echo "--- direct set"; in_client nft list set inet fw4 q7_direct4 || true
  for f in lan-dns.log inet-dns.log seeder.log leecher.log; do
    [ -f "$Q7_E2E_DIR/$f" ] && { echo "--- $f"; tail -30 "$Q7_E2E_DIR/$f"; }
  done
  exit 1
fi
