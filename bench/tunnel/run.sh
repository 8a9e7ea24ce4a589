#!/usr/bin/env bash
# Side-by-side tunnel throughput on one namespace topology, in one run:
#   raw   - plain forwarding over the veths (the limit)
#   q7d   - q7d to the reference service (VPN node), once per transport:
#           udp, tcp:1 and tcp:4 (TCP lanes), ws (WebSocket behind nginx TLS)
#   wg    - wireguard-go from Debian's package, both ends
#   ovpn  - Debian's openvpn, TLS mode over TCP, AES-128-GCM, both ends
# All paths exist at once (each reaches its own address in the internet
# namespace); q7d's transports take turns (q7d and the service start again
# for each), and the measurements are interleaved over several repetitions:
# iperf3 TCP with 1 and 4 streams in both directions (-R), 64-byte UDP at
# unlimited rate in both directions (packets the receiver got per second),
# ping RTT idle and while one TCP stream runs. Prints medians with min and
# max, the ratios to raw and between q7d's transports and the references,
# CPU-seconds per GB of every tunnel process (q7d apart from the reference
# service and nginx) and peak RSS.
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
# -t "LIST" picks q7d's transports (udp, tcp:N with N lanes from 1 to 8, ws,
# quic with datagrams, quic-stream with one stream: both against the
# service's ngtcp2 endpoint with the client's default tunnel MTU of 1360
# (the node announces none), which QUIC packets carry whole once the client
# has found the path's packet size; default "udp tcp:1 tcp:4 ws quic", and udp for the loss table, which takes the
# first). The delay relay and the loss rules act on UDP only, so they leave
# q7d's TCP lanes and WebSocket alone.
#
#   sudo bash bench/tunnel/run.sh [-t "udp tcp:1 tcp:4 ws quic"] [-d MS] [REPS] [SECONDS]
#   (Q7_BENCH_TESTS="tcp1 tcp1r tcp4 tcp4r" runs only those measurements;
#   Q7_BENCH_QUIC_CC=bbr gives the service's QUIC node ngtcp2's BBR instead of
#   its default CUBIC for what it sends: the inner TCP's ACKs on an upload)
#   sudo bash bench/tunnel/run.sh -l "0 0.1 1 3" [-t T] [-d MS] [REPS] [SECONDS]
#
# With -e "LOSS% ...", the emulated WAN link table of lossy.sh (see there):
# everything crosses lossy_relay.c (link.sh); no delay relay, no OpenVPN.
#   sudo bash bench/tunnel/run.sh -e "0 1" [-t "quic udp tcp:1"] [REPS] [SECONDS]
#   (Q7_BENCH_CCS="bbr" picks the inner congestion controls, Q7_BENCH_REFS="wg"
#   or "" the reference paths, Q7_BENCH_CEILING_REPS=1 the relay ceiling's
#   repetitions; q7d's output of each transport is kept in the run's directory
#   as client.TRANSPORT.log, with Q7_BBR_DEBUG=1 its sender's traces)
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
cd "$(dirname "$0")/../.."
LOSS_LEVELS=""
LINK_LOSS=""
DELAY_MS=0
TRANSPORTS=""
CPU_SETS=""
while getopts "l:e:d:t:c:" opt; do
  case $opt in
    c) CPU_SETS=$OPTARG ;;
    l) LOSS_LEVELS=$OPTARG ;;
    e) LINK_LOSS=$OPTARG ;;
    d) DELAY_MS=$OPTARG ;;
    t) TRANSPORTS=$OPTARG ;;
    *) echo "usage: run.sh [-t \"udp tcp:N ws quic quic-stream\"] [-c q7d=CPUS,service=CPUS,iperf=CPUS] [-l \"LOSS% ...\"] [-d MS] [REPS] [SECONDS]" >&2; exit 2 ;;
  esac
done
[[ $DELAY_MS =~ ^[0-9]+$ ]] || { echo "bad delay $DELAY_MS" >&2; exit 2; }
# -c pins q7d (and wireguard-go's and openvpn's clients), the reference
# service (and the references' server ends, nginx included) and iperf3 with
# ping to CPU sets of their own, so that each side's cores are known: q7d
# and the service size their data-path workers by the CPUs they may use.
# Each is a taskset list ("0-3", "4,6"; inside -c a comma followed by a
# number continues the list); a role left out keeps the bench's own CPUs.
CPU_Q7D="" CPU_SERVICE="" CPU_IPERF="" LAST_ROLE=""
for kv in ${CPU_SETS//,/ }; do
  case $kv in
    q7d=*) CPU_Q7D=${kv#*=} LAST_ROLE=CPU_Q7D ;;
    service=*) CPU_SERVICE=${kv#*=} LAST_ROLE=CPU_SERVICE ;;
    iperf=*) CPU_IPERF=${kv#*=} LAST_ROLE=CPU_IPERF ;;
    [0-9]*) [ -n "$LAST_ROLE" ] || { echo "bad cpu set $kv" >&2; exit 2; }
      printf -v "$LAST_ROLE" '%s,%s' "${!LAST_ROLE}" "$kv" ;;
    *) echo "bad cpu set $kv (q7d=, service=, iperf=)" >&2; exit 2 ;;
  esac
done
for c in "$CPU_Q7D" "$CPU_SERVICE" "$CPU_IPERF"; do
  [[ -z $c || $c =~ ^[0-9]+(-[0-9]+)?(,[0-9]+(-[0-9]+)?)*$ ]] || { echo "bad cpu list $c" >&2; exit 2; }
done
BENCH_CPUS=$(taskset -pc $$ | sed 's/.*: //')
# Runs what follows on CPU set $1 (empty: the bench's own): every process
# started meanwhile inherits it.
pin_to() { taskset -pc "${1:-$BENCH_CPUS}" $BASHPID >/dev/null; }
shift $((OPTIND - 1))
REPS=${1:-3}
SECS=${2:-8}
if [ -z "$TRANSPORTS" ]; then
  TRANSPORTS="udp tcp:1 tcp:4 ws quic"
  [ -n "$LOSS_LEVELS" ] && TRANSPORTS=udp
  [ -n "$LINK_LOSS" ] && TRANSPORTS="quic udp tcp:1"
fi
if [ -n "$LINK_LOSS" ]; then
  [ -z "$LOSS_LEVELS" ] && [ "$DELAY_MS" = 0 ] || { echo "-e goes without -l and -d" >&2; exit 2; }
  for l in $LINK_LOSS; do
    [[ $l =~ ^[0-9]+(\.[0-9]+)?$ ]] || { echo "bad link loss $l" >&2; exit 2; }
  done
fi
for t in $TRANSPORTS; do
  [[ $t =~ ^(udp|ws|tcp:[1-8]|quic|quic-stream)$ ]] || { echo "bad transport $t (udp, tcp:1 to tcp:8, ws, quic, quic-stream)" >&2; exit 2; }
done
[ -n "$LOSS_LEVELS" ] && TRANSPORTS=${TRANSPORTS%% *}
# Loss in thousandths (the nft rule's unit); 0.1 % is the finest step.
permille() { awk -v p="$1" 'BEGIN { printf "%d", p * 10 + 0.5 }'; }
for l in $LOSS_LEVELS; do
  [[ $l =~ ^[0-9]+(\.[0-9])?$ ]] && [ "$(permille "$l")" -le 1000 ] || { echo "bad loss level $l" >&2; exit 2; }
done

bash scripts/install-deps
OUT_PREFIX=q7bench
source bench/tunnel/common.sh
source tests/e2e/lib/ws.sh

topo_up
if [ -n "$LINK_LOSS" ]; then
  source bench/tunnel/link.sh
  trap 'cleanup; link_down' EXIT
  link_up
  link_set 0 0 0
fi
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
# One address in the internet namespace per path.
in_inet ip addr add 10.88.0.3/24 dev i0
in_inet ip addr add 10.88.0.4/24 dev i0
in_inet ip addr add 10.88.0.5/24 dev i0
# The raw path and the reference tunnels are forwarded as well.
in_server nft add rule inet q7srv forward iifname "s0" oifname "s1" ip daddr 10.88.0.2 accept
in_server nft add rule inet q7srv forward iifname "wg0" oifname "s1" accept
in_server nft add rule inet q7srv forward iifname "ovpn0" oifname "s1" accept

need_ws=0
[[ " $TRANSPORTS " == *" ws "* ]] && need_ws=1
if [ "$need_ws" = 1 ]; then
  pin_to "$CPU_SERVICE"
  start_ws_front bench
  pin_to "$CPU_IPERF"
  NGINX_PIDS=$(cat "$Q7_E2E_DIR/nginx/nginx.pid")
  for w in $(pgrep -P "$NGINX_PIDS"); do NGINX_PIDS="$NGINX_PIDS,$w"; done
fi

# q7d carries 10.88.0.3 only. use_transport T (re)starts the service and
# q7d for transport T; the q7d kind of the measurements is q7d_T ("q7d_tcp4").
Q7D_ARGS=()
TRANSPORT=""
kind_of() { local t=${1/:/}; echo "q7d_${t/-/_}"; }
rss() { awk '/VmHWM/ {print $2}' "/proc/$1/status" 2>/dev/null || echo "exited"; }
rss_idle() { awk '/VmRSS/ {print $2}' "/proc/$1/status" 2>/dev/null || echo "exited"; }
stop_q7d_and_service() {
  if [ -n "$TRANSPORT" ] && [ -n "${Q7D_REAL_PID:-}" ]; then
    # Peak RSS of this transport's q7d (the largest over the repetitions).
    local k prev now
    k=$(kind_of "$TRANSPORT")
    prev=$(cat "$OUT/rss.$k" 2>/dev/null || echo 0)
    now=$(rss "$Q7D_REAL_PID")
    [[ $now =~ ^[0-9]+$ ]] && [ "$now" -gt "$prev" ] && echo "$now" > "$OUT/rss.$k"
  fi
  if [ -n "${Q7D_PID:-}" ]; then
    kill -TERM "$Q7D_PID" 2>/dev/null || true
    wait "$Q7D_PID" 2>/dev/null || true
    Q7D_PID=""
    cat "$Q7_E2E_DIR/client.log" >> "$OUT/client.${TRANSPORT/:/}.log" 2>/dev/null || true
  fi
  if [ -n "${SERVER_PID:-}" ]; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    while kill -0 "$SERVER_PID" 2>/dev/null; do sleep 0.05; done
    SERVER_PID=""
  fi
}
use_transport() {
  [ "$TRANSPORT" = "$1" ] && kill -0 "${Q7D_PID:-0}" 2>/dev/null && return 0
  stop_q7d_and_service
  TRANSPORT=$1
  # QUIC runs at the client's default tunnel MTU.
  case $TRANSPORT in quic*) write_scenario 0 ;; *) write_scenario 1400 ;; esac
  python3 - "$Q7_E2E_DIR/scenario.json" "$TRANSPORT" "${Q7_BENCH_QUIC_CC:-cubic}" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
t = sys.argv[2]
if t.startswith("quic"):
    d["data"]["quic"] = {"datagrams": t == "quic", "cc": sys.argv[3]}
if t.startswith("tcp:") and int(t[4:]) > 1:
    d["control"]["open"]["data_conn_count"] = int(t[4:])
if t == "ws":
    d["ws"] = {"listen": "127.0.0.1", "port": 8443, "upstream": "10.77.0.2", "control_port": 8603,
               "data_port": 8700, "fault": "none"}
json.dump(d, open(sys.argv[1], "w"))
PY
  Q7D_ARGS=(-route 10.88.0.3/32)
  case $TRANSPORT in tcp:*) Q7D_ARGS+=(-transport tcp) ;; ws) Q7D_ARGS+=(-transport ws) ;; quic*) Q7D_ARGS+=(-transport quic) ;; esac
  pin_to "$CPU_SERVICE"
  start_service
  SERVER_PID=$(pid_of "$Q7_NS_SERVER" q7-testserver)
  pin_to "$CPU_Q7D"
  start_q7d "${Q7D_ARGS[@]}"
  pin_to "$CPU_IPERF"
  Q7D_REAL_PID=$(pid_of "$Q7_NS_CLIENT" q7d)
  local i
  for i in $(seq 50); do in_client ping -c 1 -W 1 -q 10.88.0.3 >/dev/null 2>&1 && break; done
  in_client ping -c 2 -W 2 -q 10.88.0.3 >/dev/null || { echo "q7d path down over $TRANSPORT" >&2; exit 1; }
  # Resident set once connected and idle (the first time per transport).
  local k
  k=$(kind_of "$TRANSPORT")
  [ -e "$OUT/rss_idle.$k" ] || rss_idle "$Q7D_REAL_PID" > "$OUT/rss_idle.$k"
  # The high-water mark so far is bring-up's; from here it counts the
  # connected tunnel under the tests' load.
  [ -e "$OUT/rss_start.$k" ] || rss "$Q7D_REAL_PID" > "$OUT/rss_start.$k"
  echo 5 > "/proc/$Q7D_REAL_PID/clear_refs" 2>/dev/null || true
}
[ -n "$CPU_SETS" ] && echo "$CPU_SETS" > "$OUT/cpu_sets"
use_transport "${TRANSPORTS%% *}"

# wireguard-go at both ends; 10.88.0.4 goes through it.
wg genkey > "$OUT/c.key"; wg pubkey < "$OUT/c.key" > "$OUT/c.pub"
wg genkey > "$OUT/s.key"; wg pubkey < "$OUT/s.key" > "$OUT/s.pub"
pin_to "$CPU_SERVICE"
in_server env WG_PROCESS_FOREGROUND=1 wireguard-go wg0 >/dev/null 2>&1 &
pin_to "$CPU_Q7D"
in_client env WG_PROCESS_FOREGROUND=1 wireguard-go wg0 >/dev/null 2>&1 &
pin_to "$CPU_IPERF"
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
in_client ping -c 2 -W 2 -q 10.88.0.4 >/dev/null || { echo "wireguard path down" >&2; exit 1; }

# OpenVPN in TLS mode over TCP (point-to-point, 10.10.0.1 <-> 10.10.0.2),
# AES-128-GCM, certificates of a CA made for this run; 10.88.0.5 goes
# through it. Data channel offload is off: user-space openvpn on both ends.
OVPN_CLIENT_PID="" OVPN_SERVER_PID=""
if [ -z "$LOSS_LEVELS$LINK_LOSS" ]; then
  ovpn=$OUT/ovpn
  mkdir -p "$ovpn"
  ec() { openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "$@" 2>/dev/null; }
  ec -x509 -days 2 -subj "/CN=ovpn bench CA" -keyout "$ovpn/ca.key" -out "$ovpn/ca.crt"
  for who in server client; do
    ec -subj "/CN=ovpn-$who" -keyout "$ovpn/$who.key" -out "$ovpn/$who.csr"
    [ $who = server ] && usage=serverAuth || usage=clientAuth
    printf 'extendedKeyUsage=%s\nkeyUsage=digitalSignature,keyAgreement\n' "$usage" > "$ovpn/$who.ext"
    openssl x509 -req -in "$ovpn/$who.csr" -CA "$ovpn/ca.crt" -CAkey "$ovpn/ca.key" -CAcreateserial -days 2 \
      -extfile "$ovpn/$who.ext" -out "$ovpn/$who.crt" 2>/dev/null
  done
  ovpn_conf() {  # ovpn_conf server|client
    cat <<CONF
dev ovpn0
dev-type tun
proto tcp-$1
port 1194
ca $ovpn/ca.crt
cert $ovpn/$1.crt
key $ovpn/$1.key
data-ciphers AES-128-GCM
cipher AES-128-GCM
disable-dco
verb 3
CONF
    if [ "$1" = server ]; then
      printf 'tls-server\ndh none\nlocal 10.77.0.2\nifconfig 10.10.0.1 10.10.0.2\n'
    else
      printf 'tls-client\nremote 10.77.0.2\nremote-cert-tls server\nifconfig 10.10.0.2 10.10.0.1\nroute 10.88.0.5 255.255.255.255\n'
    fi
  }
  ovpn_conf server > "$ovpn/server.conf"
  ovpn_conf client > "$ovpn/client.conf"
  pin_to "$CPU_SERVICE"
  bg_start server_exec openvpn --config "$ovpn/server.conf" > "$ovpn/server.log" 2>&1
  sleep 0.3
  pin_to "$CPU_Q7D"
  bg_start ip netns exec "$Q7_NS_CLIENT" openvpn --config "$ovpn/client.conf" > "$ovpn/client.log" 2>&1
  pin_to "$CPU_IPERF"
  wait_for_line "$ovpn/client.log" 20 "Initialization Sequence Completed" || { cat "$ovpn/client.log" "$ovpn/server.log"; exit 1; }
  OVPN_CLIENT_PID=$(pid_of "$Q7_NS_CLIENT" openvpn)
  OVPN_SERVER_PID=$(pid_of "$Q7_NS_SERVER" openvpn)
  in_client ping -c 2 -W 2 -q 10.88.0.5 >/dev/null || { echo "openvpn path down" >&2; exit 1; }
fi

# One server per address: a UDP test is answered from the address it was
# sent to only when the server is bound to it.
# The link table reads the receivers' 0.2 s intervals (--get-server-output).
srv=(iperf3 -s)
[ -n "$LINK_LOSS" ] && srv+=(-i 0.2)
bg_start inet_exec "${srv[@]}" -p 5201 -B 10.88.0.2 >/dev/null 2>&1
bg_start inet_exec "${srv[@]}" -p 5202 -B 10.88.0.3 >/dev/null 2>&1
bg_start inet_exec "${srv[@]}" -p 5203 -B 10.88.0.4 >/dev/null 2>&1
bg_start inet_exec "${srv[@]}" -p 5204 -B 10.88.0.5 >/dev/null 2>&1
sleep 0.5

# CPU ticks of a process, or of a comma-separated group of processes (nginx's
# master and worker). A process that died counts as 0 ticks (and its tests
# fail) rather than ending the whole run.
cpu_ticks() {
  local p sum=0 t
  for p in ${1//,/ }; do
    t=$(awk '{print $14 + $15}' "/proc/$p/stat" 2>/dev/null || echo 0)
    sum=$((sum + t))
  done
  echo "$sum"
}
# Per-thread ticks of a process (of a group: of all), one "tid ticks" line
# each: the busiest thread shows whether a single task is the limit.
thread_ticks() {
  local p t
  for p in ${1//,/ }; do
    for t in /proc/"$p"/task/*; do echo "${t##*/} $(awk '{print $14 + $15}' "$t/stat" 2>/dev/null)"; done
  done
}
hz=$(getconf CLK_TCK)
echo "$SECS" > "$OUT/secs"

# Ping RTT (ms) of 50 pings 20 ms apart as {"rtt_ms": X}.
ping_json() { in_client ping -c 50 -i 0.02 -q "$1" | sed -n 's|.*= [0-9.]*/\([0-9.]*\)/.*|{"rtt_ms": \1}|p'; }

# One measurement: KIND TEST -> appends "kind test rep cpu..." to cpu.txt and
# keeps iperf3's JSON as KIND.TEST.REP.json. The processes of each kind are
# counted in the order of report.py's roles: client end, server end(s).
measure() {
  local kind=$1 test=$2 dst port json
  case $kind in
    raw) dst=10.88.0.2 port=5201 ;;
    q7d*) dst=10.88.0.3 port=5202 ;;
    wg) dst=10.88.0.4 port=5203 ;;
    ovpn) dst=10.88.0.5 port=5204 ;;
  esac
  local pids=""
  case $kind in
    q7d_ws) pids="$Q7D_REAL_PID $SERVER_PID $NGINX_PIDS" ;;
    q7d*) pids="$Q7D_REAL_PID $SERVER_PID" ;;
    wg) pids="$WG_CLIENT_PID $WG_SERVER_PID" ;;
    ovpn) pids="$OVPN_CLIENT_PID $OVPN_SERVER_PID" ;;
  esac
  local before=() p i=0
  for p in $pids; do
    before+=("$(cpu_ticks "$p")")
    thread_ticks "$p" > "$OUT/threads.$kind.$test.$rep.$i.before"
    i=$((i + 1))
  done
  # A tunnel that died under the test must not hang the run.
  local c=(in_client timeout $((SECS + 30)) iperf3 -c "$dst" -p "$port" -t "$SECS" -J)
  case $test in
    tcp1|ceiling) json=$("${c[@]}") || true ;;
    tcp1r) json=$("${c[@]}" -R) || true ;;
    tcp4) json=$("${c[@]}" -P 4) || true ;;
    tcp4r) json=$("${c[@]}" -P 4 -R) || true ;;
    udp64) json=$("${c[@]}" -u -l 64 -b 0) || true ;;
    udp64r) json=$("${c[@]}" -u -l 64 -b 0 -R) || true ;;
    ping) json=$(ping_json "$dst") || true ;;
    # Ping while one TCP stream fills the path (upload).
    pingload)
      "${c[@]}" > "$OUT/$kind.$test.$rep.iperf" &
      local job=$!
      sleep 1
      json=$(ping_json "$dst") || true
      wait $job || true ;;
    # Loss table: one stream up (client sends) or down (-R, server sends).
    up_*) json=$("${c[@]}") || true ;;
    down_*) json=$("${c[@]}" -R) || true ;;
    # Link table: one stream up with the sender's congestion control
    # (cc_bbr_10: bbr at 1 %), the receiver's 0.2 s intervals included.
    cc_*) local cc=${test#cc_}
      json=$("${c[@]}" -C "${cc%_*}" -i 0.2 --get-server-output) || true ;;
  esac
  local cpus=""
  i=0
  for p in $pids; do
    cpus="$cpus $(( $(cpu_ticks "$p") - ${before[$i]} ))"
    thread_ticks "$p" > "$OUT/threads.$kind.$test.$rep.$i.after"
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
  pin_to "$CPU_Q7D"
  start_q7d "${Q7D_ARGS[@]}"
  pin_to "$CPU_IPERF"
  Q7D_REAL_PID=$(pid_of "$Q7_NS_CLIENT" q7d)
}

# Outside the loss table a q7d that ended starts again with its service.
ensure_transport() {
  kill -0 "$Q7D_PID" 2>/dev/null && return 0
  restarts=$((restarts + 1))
  echo "q7d over $TRANSPORT ended ($(grep '^q7d:' "$Q7_E2E_DIR/client.log" | tail -1)); starting it again" >&2
  cp "$Q7_E2E_DIR/client.log" "$OUT/client.$restarts.log"
  local t=$TRANSPORT
  TRANSPORT=""
  use_transport "$t"
}

if [ -n "$LOSS_LEVELS" ]; then
  echo "$LOSS_LEVELS" > "$OUT/loss"
  K=$(kind_of "$TRANSPORT")
  for l in $LOSS_LEVELS; do
    pm=$(permille "$l")
    set_udp_loss "$pm"
    for rep in $(seq "$REPS"); do
      for test in up down; do
        for kind in "$K" wg; do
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

if [ -n "$LINK_LOSS" ]; then
  # The relay's own ceiling first: kernel TCP through it with no limit.
  link_stats >/dev/null
  for rep in $(seq "${Q7_BENCH_CEILING_REPS:-$REPS}"); do
    echo "link ceiling, rep $rep" >&2
    measure raw ceiling
  done
  link_stats > "$OUT/relay.ceiling"
  echo "$LINK_LOSS" > "$OUT/link_loss"
  echo "${Q7_LINK_MBIT:-100} ${Q7_LINK_RTT_MS:-50} ${Q7_LINK_LOSS_BACK:--}" > "$OUT/link"
  cat /proc/loadavg > "$OUT/loadavg.start"
  for l in $LINK_LOSS; do
    pm=$(awk -v p="$l" 'BEGIN { printf "%d", p * 100 + 0.5 }')  # hundredths of a percent
    link_set "${Q7_LINK_MBIT:-100}" "$(awk -v r="${Q7_LINK_RTT_MS:-50}" 'BEGIN { print r / 2 }')" "$l" ${Q7_LINK_QUEUE:-}
    # q7d connects again over the link as it now is: a QUIC connection made
    # over the unshaped link would keep its sub-millisecond handshake RTT as
    # the path's minimum for 10 s, and its BBR would size its window to that.
    stop_q7d_and_service
    TRANSPORT=""
    for rep in $(seq "$REPS"); do
      for t in $TRANSPORTS; do
        use_transport "$t"
        for cc in ${Q7_BENCH_CCS:-bbr cubic}; do
          ensure_transport
          echo "link loss $l %, rep $rep: $(kind_of "$t") inner $cc" >&2
          link_stats >/dev/null
          measure "$(kind_of "$t")" "cc_${cc}_$pm"
          link_stats > "$OUT/relay.$(kind_of "$t").cc_${cc}_$pm.$rep"
        done
      done
      for kind in ${Q7_BENCH_REFS-wg raw}; do
        for cc in ${Q7_BENCH_CCS:-bbr cubic}; do
          echo "link loss $l %, rep $rep: $kind $cc" >&2
          link_stats >/dev/null
          measure "$kind" "cc_${cc}_$pm"
          link_stats > "$OUT/relay.$kind.cc_${cc}_$pm.$rep"
        done
      done
    done
  done
  cat /proc/loadavg > "$OUT/loadavg"
  echo "$restarts" > "$OUT/restarts"
  stop_q7d_and_service
  python3 bench/tunnel/lossy_report.py "$OUT"
  exit 0
fi

# Q7_BENCH_TESTS picks a subset (a shorter run), in this order.
TESTS=${Q7_BENCH_TESTS:-"tcp1 tcp1r tcp4 tcp4r udp64 udp64r ping pingload"}
cat /proc/loadavg > "$OUT/loadavg.start"
for rep in $(seq "$REPS"); do
  # The references run next to q7d's first transport; every transport of
  # q7d sees every repetition.
  for t in $TRANSPORTS; do
    use_transport "$t"
    kinds=$(kind_of "$t")
    [ "$t" = "${TRANSPORTS%% *}" ] && kinds="raw $kinds wg ovpn"
    for test in $TESTS; do
      for kind in $kinds; do
        [[ $kind == q7d_* ]] && ensure_transport
        echo "rep $rep: $kind $test" >&2
        measure "$kind" "$test"
      done
    done
  done
done
cat /proc/loadavg > "$OUT/loadavg"
echo "$restarts" > "$OUT/restarts"
stop_q7d_and_service

python3 bench/tunnel/report.py "$OUT" "$hz" \
  "wireguard-go client=$(rss "$WG_CLIENT_PID")" "wireguard-go server=$(rss "$WG_SERVER_PID")" \
  "openvpn client=$(rss "$OVPN_CLIENT_PID")" "openvpn server=$(rss "$OVPN_SERVER_PID")"
