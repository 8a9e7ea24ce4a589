#!/usr/bin/env bash
# Side-by-side tunnel throughput on one namespace topology, in one run:
#   raw   - plain forwarding over the veths (the limit)
#   q7d   - q7d over UDP to the reference service (VPN node)
#   wg    - wireguard-go from Debian's package, both ends
# All three paths exist at once (each reaches its own address in the
# internet namespace), and the measurements are interleaved over several
# repetitions: iperf3 TCP with 1 and 4 streams, a small-packet UDP rate and
# ping RTT. Prints medians with min and max, the ratios q7d/raw and
# q7d/wireguard-go, CPU-seconds per GB of every tunnel process and its peak
# RSS, and the reference service's own CPU load (it must not be the limit).
#
# With -l, a loss table instead: for each loss level (percent of the UDP IP
# packets dropped on each side's veth, see set_udp_loss), iperf3 TCP with one
# stream through q7d and wireguard-go, upload and download (-R), with the
# reference service's CPU share. The raw path carries TCP, so it sees no
# loss and is left out of that table.
#
# With -d MS, the tunnels' UDP carriers (q7d's data port and WireGuard's port)
# pass a user-space relay in the server namespace that holds every datagram
# MS milliseconds in each direction (delay_relay.c; the kernel has no
# netem), so the round trip grows by 2 x MS. The relay costs CPU of its own.
#
# With -t tcp:N, q7d runs over N TCP lanes (1 to 8) instead of UDP; the
# delay relay and the loss rules act on UDP only, so they leave q7d's lanes
# alone.
#
# With -t quic (or quic-stream), q7d runs over QUIC to the reference
# service's ngtcp2 endpoint on the same data port, with datagrams (or one
# stream); the node then announces a tunnel MTU of 1200, which a 1280-byte
# QUIC packet carries whole.
#
#   sudo bash bench/tunnel/run.sh [-t tcp:N|quic|quic-stream] [-d MS] [REPS] [SECONDS]
#   sudo bash bench/tunnel/run.sh -l "0 0.1 1 3" [-d MS] [REPS] [SECONDS]
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
cd "$(dirname "$0")/../.."
LOSS_LEVELS=""
DELAY_MS=0
TCP_LANES=0
QUIC_MODE=""
while getopts "l:d:t:" opt; do
  case $opt in
    l) LOSS_LEVELS=$OPTARG ;;
    d) DELAY_MS=$OPTARG ;;
    t) if [[ $OPTARG =~ ^quic(-stream)?$ ]]; then QUIC_MODE=$OPTARG; continue; fi
       [[ $OPTARG =~ ^tcp:([1-8])$ ]] || { echo "bad transport $OPTARG (tcp:1 to tcp:8, quic, quic-stream)" >&2; exit 2; }
       TCP_LANES=${BASH_REMATCH[1]} ;;
    *) echo "usage: run.sh [-t tcp:N|quic|quic-stream] [-l \"LOSS% ...\"] [-d MS] [REPS] [SECONDS]" >&2; exit 2 ;;
  esac
done
[[ $DELAY_MS =~ ^[0-9]+$ ]] || { echo "bad delay $DELAY_MS" >&2; exit 2; }
shift $((OPTIND - 1))
REPS=${1:-3}
SECS=${2:-8}
# Loss in thousandths (the nft rule's unit); 0.1 % is the finest step.
permille() { awk -v p="$1" 'BEGIN { printf "%d", p * 10 + 0.5 }'; }
for l in $LOSS_LEVELS; do
  [[ $l =~ ^[0-9]+(\.[0-9])?$ ]] && [ "$(permille "$l")" -le 1000 ] || { echo "bad loss level $l" >&2; exit 2; }
done

bash scripts/install-deps
for p in wireguard-go wireguard-tools; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" ||
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$p" >/dev/null
done
OUT_PREFIX=q7bench
source bench/tunnel/common.sh

topo_up
if [ "$DELAY_MS" -gt 0 ]; then
  # Before any tunnel starts: NAT is decided on a flow's first packet.
  cc -O2 -o "$OUT/delay_relay" bench/tunnel/delay_relay.c
  bg_start server_exec "$OUT/delay_relay" 18700 10.77.0.2 8700 "$DELAY_MS" >/dev/null
  bg_start server_exec "$OUT/delay_relay" 61820 10.77.0.2 51820 "$DELAY_MS" >/dev/null
  in_server nft -f - <<'NFT'
table ip q7delay {
  chain prerouting {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "s0" udp dport 8700 redirect to :18700
    iifname "s0" udp dport 51820 redirect to :61820
  }
}
NFT
  echo "$DELAY_MS" > "$OUT/delay"
fi
# Three addresses in the internet namespace, one per path.
in_inet ip addr add 10.88.0.3/24 dev i0
in_inet ip addr add 10.88.0.4/24 dev i0
# The raw path and the WireGuard path are forwarded as well.
in_server nft add rule inet q7srv forward iifname "s0" oifname "s1" ip daddr 10.88.0.2 accept
in_server nft add rule inet q7srv forward iifname "wg0" oifname "s1" accept

# q7d carries 10.88.0.3 only.
write_scenario 1400
Q7D_ARGS=(-route 10.88.0.3/32)
if [ "$TCP_LANES" -gt 0 ]; then
  python3 - "$Q7_E2E_DIR/scenario.json" "$TCP_LANES" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
if int(sys.argv[2]) > 1:
    d["control"]["open"]["data_conn_count"] = int(sys.argv[2])
json.dump(d, open(sys.argv[1], "w"))
PY
  Q7D_ARGS+=(-transport tcp)
  echo "tcp:$TCP_LANES" > "$OUT/transport"
fi
if [ -n "$QUIC_MODE" ]; then
  write_scenario 1200
  python3 - "$Q7_E2E_DIR/scenario.json" "$QUIC_MODE" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["data"]["quic"] = {"datagrams": sys.argv[2] == "quic"}
json.dump(d, open(sys.argv[1], "w"))
PY
  Q7D_ARGS+=(-transport quic)
  echo "$QUIC_MODE" > "$OUT/transport"
fi
start_service
start_q7d "${Q7D_ARGS[@]}"

# wireguard-go at both ends; 10.88.0.4 goes through it.
wg genkey > "$OUT/c.key"; wg pubkey < "$OUT/c.key" > "$OUT/c.pub"
wg genkey > "$OUT/s.key"; wg pubkey < "$OUT/s.key" > "$OUT/s.pub"
in_server env WG_PROCESS_FOREGROUND=1 wireguard-go wg0 >/dev/null 2>&1 &
in_client env WG_PROCESS_FOREGROUND=1 wireguard-go wg0 >/dev/null 2>&1 &
for i in $(seq 50); do
  in_server ip link show wg0 >/dev/null 2>&1 && in_client ip link show wg0 >/dev/null 2>&1 && break
  sleep 0.1
done
in_server wg set wg0 private-key "$OUT/s.key" listen-port 51820 peer "$(cat "$OUT/c.pub")" allowed-ips 10.9.0.2/32
in_client wg set wg0 private-key "$OUT/c.key" peer "$(cat "$OUT/s.pub")" allowed-ips 10.9.0.0/24,10.88.0.4/32 endpoint 10.77.0.2:51820
in_server ip addr add 10.9.0.1/24 dev wg0; in_server ip link set wg0 mtu 1420 up
in_client ip addr add 10.9.0.2/24 dev wg0; in_client ip link set wg0 mtu 1420 up
in_client ip route add 10.88.0.4/32 dev wg0
WG_CLIENT_PID=$(pid_of "$Q7_NS_CLIENT" wireguard-go)
WG_SERVER_PID=$(pid_of "$Q7_NS_SERVER" wireguard-go)
Q7D_REAL_PID=$(pid_of "$Q7_NS_CLIENT" q7d)
SERVER_PID=$(pid_of "$Q7_NS_SERVER" q7-testserver)

in_client ping -c 2 -W 2 -q 10.88.0.3 >/dev/null || { echo "q7d path down" >&2; exit 1; }
in_client ping -c 2 -W 2 -q 10.88.0.4 >/dev/null || { echo "wireguard path down" >&2; exit 1; }

# One server per address: a UDP test is answered from the address it was
# sent to only when the server is bound to it.
bg_start inet_exec iperf3 -s -p 5201 -B 10.88.0.2 >/dev/null 2>&1
bg_start inet_exec iperf3 -s -p 5202 -B 10.88.0.3 >/dev/null 2>&1
bg_start inet_exec iperf3 -s -p 5203 -B 10.88.0.4 >/dev/null 2>&1
sleep 0.5

# A tunnel process that died counts as 0 ticks (and its tests fail) rather
# than ending the whole run.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat" 2>/dev/null || echo 0; }
# Per-thread ticks of a process, one "tid ticks" line each: the busiest
# thread shows whether a single task is the limit.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do echo "${t##*/} $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null)"; done
}
hz=$(getconf CLK_TCK)
echo "$SECS" > "$OUT/secs"

# One measurement: KIND TEST -> appends "kind test value cpu..." to results.
measure() {
  local kind=$1 test=$2 dst port json
  case $kind in raw) dst=10.88.0.2 port=5201 ;; q7d) dst=10.88.0.3 port=5202 ;; wg) dst=10.88.0.4 port=5203 ;; esac
  local pids=""
  case $kind in q7d) pids="$Q7D_REAL_PID $SERVER_PID" ;; wg) pids="$WG_CLIENT_PID $WG_SERVER_PID" ;; esac
  local before=() p
  for p in $pids; do
    before+=("$(cpu_ticks "$p")")
    thread_ticks "$p" > "$OUT/threads.$kind.$test.$rep.$p.before"
  done
  case $test in
    tcp1) json=$(in_client iperf3 -c "$dst" -p "$port" -t "$SECS" -J) ;;
    tcp4) json=$(in_client iperf3 -c "$dst" -p "$port" -t "$SECS" -P 4 -J) ;;
    udp64) json=$(in_client iperf3 -c "$dst" -p "$port" -t "$SECS" -u -l 64 -b 40M -J) ;;
    ping) json=$(in_client ping -c 50 -i 0.02 -q "$dst" | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|{"rtt_ms": \1}|p') ;;
    # Loss table: one stream up (client sends) or down (-R, server sends).
    # A tunnel that died under the test must not hang the run.
    up_*) json=$(timeout $((SECS + 30)) ip netns exec "$Q7_NS_CLIENT" iperf3 -c "$dst" -p "$port" -t "$SECS" -J) || true ;;
    down_*) json=$(timeout $((SECS + 30)) ip netns exec "$Q7_NS_CLIENT" iperf3 -c "$dst" -p "$port" -t "$SECS" -R -J) || true ;;
  esac
  local cpus="" i=0
  for p in $pids; do
    cpus="$cpus $(( $(cpu_ticks "$p") - ${before[$i]} ))"
    thread_ticks "$p" > "$OUT/threads.$kind.$test.$rep.$p.after"
    i=$((i + 1))
  done
  echo "$json" > "$OUT/$kind.$test.$rep.json"
  echo "$kind $test $rep$cpus" >> "$OUT/cpu.txt"
}

# q7d ends itself when its data path stays silent for 30 s; in the loss
# table a dead tunnel is started again (and counted) so that one failure
# does not empty every later cell.
restarts=0
ensure_q7d() {
  kill -0 "$Q7D_PID" 2>/dev/null && return 0
  restarts=$((restarts + 1))
  echo "q7d ended ($(grep '^q7d:' "$Q7_E2E_DIR/client.log" | tail -1)); starting it again" >&2
  cp "$Q7_E2E_DIR/client.log" "$OUT/client.$restarts.log"
  start_q7d "${Q7D_ARGS[@]}"
  Q7D_REAL_PID=$(pid_of "$Q7_NS_CLIENT" q7d)
}

if [ -n "$LOSS_LEVELS" ]; then
  echo "$LOSS_LEVELS" > "$OUT/loss"
  for l in $LOSS_LEVELS; do
    pm=$(permille "$l")
    set_udp_loss "$pm"
    for rep in $(seq "$REPS"); do
      for test in up down; do
        for kind in q7d wg; do
          ensure_q7d
          echo "loss $l %, rep $rep: $kind $test" >&2
          measure "$kind" "${test}_$pm"
        done
      done
    done
  done
  set_udp_loss 0
  cat /proc/loadavg > "$OUT/loadavg"
  echo "$restarts" > "$OUT/restarts"
  python3 bench/tunnel/report.py "$OUT" "$hz" "pid:$SERVER_PID=q7-testserver"
  exit 0
fi

for rep in $(seq "$REPS"); do
  for test in tcp1 tcp4 udp64 ping; do
    for kind in raw q7d wg; do
      echo "rep $rep: $kind $test" >&2
      measure "$kind" "$test"
    done
  done
done

rss() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo "exited"; }
python3 bench/tunnel/report.py "$OUT" "$hz" \
  "pid:$Q7D_REAL_PID=q7d" "pid:$SERVER_PID=q7-testserver" \
  "pid:$WG_CLIENT_PID=wireguard-go client" "pid:$WG_SERVER_PID=wireguard-go server" \
  "q7d=$(rss "$Q7D_REAL_PID")" "q7-testserver=$(rss "$SERVER_PID")" \
  "wireguard-go(client)=$(rss "$WG_CLIENT_PID")" "wireguard-go(server)=$(rss "$WG_SERVER_PID")"
