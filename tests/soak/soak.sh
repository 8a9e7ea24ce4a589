#!/usr/bin/env bash
# Fault soak: the real `q7d -web` keeps a tunnel to the reference service up
# while iperf3 (rate-limited) and a ping run through it and faults come on a
# schedule, each with the panel's settings saved through the API meanwhile:
#
#   service   the reference service killed, restarted a few seconds later
#   wan       the client's WAN veth down for 20 s, then up again
#   udp       UDP from the client to the node dropped by nft
#   silent    the data node stops answering (SIGUSR1/SIGUSR2 of the service)
#   kill9     the tunnel child killed with SIGKILL
#
# Reported: the time from each fault's end to the first ping answer, the
# pings lost, iperf3's bytes; RSS, open descriptors and threads of the panel
# and of the tunnel child after the first connect and at the end; the status
# file and the panel's state sampled every 200 ms. Checks (a failed one makes
# the exit status 1): recovery within 10 s of each fault's end (40 s for a
# silent node); the panel's RSS within 5 % and its descriptors and threads
# unchanged; the status never "connected" while no tunnel child runs or no q7
# interface exists, nor for longer than the watchdog allows while nothing
# passes; no route, address, interface or nft table left after the final
# stop; the access key in no output. Also reported: the packets that left
# the client's WAN for the internet network outside the tunnel (counted where
# they arrive, in the server namespace); with --kill-switch none may.
#
#   soak.sh [--short|--long|--minutes N] [--kill-switch] [BUILD_DIR]
#     --short    one round of the six faults, about 3 minutes (the default)
#     --long     rounds for 30 minutes, with the UDP drop and the silent node
#                long enough for the watchdog and the transport fallback
#     --minutes  like --long for N minutes
#     --kill-switch  the panel's kill switch on (setting kill_switch)
# BUILD_DIR defaults to build/ of the source tree. The report goes to standard
# output and, with the raw logs, to $Q7_SOAK_OUT (default BUILD_DIR/soak).
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
here=$(cd "$(dirname "$0")" && pwd)
mode=short minutes=0 build="" kill_switch=false
while [ $# -gt 0 ]; do
  case $1 in
  --short) mode=short ;;
  --long) mode=long minutes=30 ;;
  --minutes) mode=long minutes=$2; shift ;;
  --kill-switch) kill_switch=true ;;
  -*) echo "usage: soak.sh [--short|--long|--minutes N] [--kill-switch] [BUILD_DIR]" >&2; exit 2 ;;
  *) build=$1 ;;
  esac
  shift
done
Q7_BUILD=$(cd "${build:-$here/../../build}" && pwd)
e2e=$here/../e2e
: "${Q7_E2E_TAG:=soak$$}"
source "$e2e/lib/topology.sh"
source "$e2e/lib/service.sh"
source "$e2e/lib/check.sh"
source "$e2e/lib/panel.sh"
Q7_KEY=SoakKey-4d8e1f07a9c35b62  # distinctive, so that a leak is found
OUT=${Q7_SOAK_OUT:-$Q7_BUILD/soak}
rm -rf "$OUT"; mkdir -p "$OUT"

# Fault lengths in seconds, and the quiet time between two faults.
if [ "$mode" = short ]; then
  T_SERVICE=4 T_WAN=20 T_UDP=15 T_SILENT=10 GAP=6
else
  # Long enough for the watchdog (30-33 s) to end the run: the UDP drop then
  # needs the fallback to TCP, the silent node a reconnect after it.
  T_SERVICE=8 T_WAN=20 T_UDP=50 T_SILENT=45 GAP=20
fi
RECOVERY_LIMIT=10 SILENT_RECOVERY_LIMIT=40
now() { date +%s.%N | cut -c1-14; }
say() { printf '%s %s\n' "$(date +%T)" "$*"; }

BG=""
cleanup() {
  local p
  for p in $BG; do kill "$p" 2>/dev/null || true; done
  for p in $BG; do wait "$p" 2>/dev/null || true; done
  topo_down
}
trap cleanup EXIT
topo_up || exit 77
write_scenario 1400
start_service
SERVER_PID=${Q7_E2E_PIDS##* }
CONF="$Q7_E2E_DIR/etc-up/q7d/config.json"
PANEL=10.77.0.1:911
CLIENT_ROUTER_DEFAULT="default via $Q7_SERVER_IP dev c0"

# What the client namespace holds before the first connect.
# (sorted: a link that went down and up may list its routes in a new order).
net_state() {
  {
    ip -n "$Q7_NS_CLIENT" -4 route show table all
    ip -n "$Q7_NS_CLIENT" -6 route show table all
    ip -n "$Q7_NS_CLIENT" rule show
    ip -n "$Q7_NS_CLIENT" -6 rule show
    ip -n "$Q7_NS_CLIENT" -o addr show | awk '{ $1 = ""; print }'
    ip -n "$Q7_NS_CLIENT" -o link show | awk -F': ' '{ print "link " $2 }'
    ip netns exec "$Q7_NS_CLIENT" nft list tables
  } | sort
}
# The WAN link's IPv6 link-local address settles (duplicate detection) first.
for i in $(seq 50); do
  [ -z "$(ip -n "$Q7_NS_CLIENT" -6 addr show tentative)" ] && break
  sleep 0.1
done
net_state > "$OUT/net-before.txt"
# Every plain packet from the client's WAN towards the internet network left
# outside the tunnel (tunnelled traffic reaches the server encapsulated).
in_server nft -f - <<'NFT'
table inet q7leak {
  chain pre {
    type filter hook prerouting priority -300; policy accept;
    iifname "s0" ip daddr 10.88.0.0/24 counter
  }
}
NFT
wan_leaks() { in_server nft list chain inet q7leak pre | awk '/counter/ { for (i = 1; i <= NF; i++) if ($i == "packets") print $(i + 1) }'; }

start_panel "$OUT/panel.log" "$PANEL"
TOKEN=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$CONF")
SETTINGS="{\"link\": \"q7://10.77.0.2:8603/$Q7_KEY\", \"transport\": \"auto\", \"route_mode\": \"full\", \"kill_switch\": $kill_switch}"
check "settings saved" test "$(code "$(api /api/config -X POST -d "$SETTINGS")")" = 200
check "connect accepted" test "$(code "$(api /api/connect -X POST -d "")")" = 200
check "connected" poll 30 'd["running"] and d["status"]["state"] == "connected"'

# ---- traffic: iperf3 at 20 Mbit/s in runs of 10 s, a ping every 200 ms -------
bg() { ( exec "$@" ) & BG="$BG $!"; }
bg ip netns exec "$Q7_NS_INET" iperf3 -s -B "$Q7_INET_IP" --rcv-timeout 4000 --idle-timeout 20 > "$OUT/iperf3-server.log" 2>&1
sleep 0.5
bg ip netns exec "$Q7_NS_CLIENT" bash -c '
  while :; do
    timeout 25 iperf3 -c "$0" -b 20M -t 10 -i 1 --forceflush --timestamps="%s " --connect-timeout 2000 \
      --snd-timeout 4000 2>&1 || echo "$(date +%s) run failed"
    sleep 0.5
  done' "$Q7_INET_IP" > "$OUT/iperf3.log"
bg ip netns exec "$Q7_NS_CLIENT" ping -D -O -n -i 0.2 -W 1 "$Q7_INET_IP" > "$OUT/ping.log" 2>&1
# The sampler: status file, the panel's state, the q7 interface and the
# tunnel children, every 200 ms.
bg env Q7_TOKEN="$TOKEN" ip netns exec "$Q7_NS_CLIENT" python3 "$here/sampler.py" \
  "$PANEL" "$Q7_E2E_DIR/run/q7d.status" "$PANEL_PID" "$OUT/samples.tsv"

# The panel's tunnel child (its only child process).
child_of_panel() { cat /proc/"$PANEL_PID"/task/*/children 2>/dev/null | tr ' ' '\n' | sed '/^$/d'; }
# Resource figures of one process: RSS in KiB, open descriptors, threads.
resources() {
  [ -n "$1" ] && [ -d "/proc/$1" ] || { echo "- - -"; return; }
  # Descriptors: the fewest of five readings 0.1 s apart. The sampler asks
  # the panel's API five times a second, so one reading can catch its
  # connection open; a leaked descriptor is in every reading.
  local fds n i
  fds=$(ls "/proc/$1/fd" | wc -l)
  for i in 1 2 3 4; do
    sleep 0.1
    n=$(ls "/proc/$1/fd" 2>/dev/null | wc -l)
    [ "$n" -lt "$fds" ] && fds=$n
  done
  echo "$(awk '/^VmRSS/ { print $2 }' "/proc/$1/status") $fds $(ls "/proc/$1/task" | wc -l)"
}
# What a process's descriptors point at, for the logs.
fd_list() {
  [ -n "$1" ] || return 0
  ls -l "/proc/$1/fd" 2>/dev/null | awk 'NR > 1 { print $9, $11 }'
  ip netns exec "$Q7_NS_CLIENT" ss -tuanp 2>/dev/null | grep "pid=$1," || true
}
# Waits until a ping answered after time $1 (at most $2 s); prints that time.
first_reply_after() {
  local since=$1 limit=$2 t
  local until=$(( ${since%.*} + limit + 1 ))
  while :; do
    t=$(awk -v s="$since" '/bytes from/ { t = substr($1, 2, length($1) - 2); if (t + 0 >= s + 0) { print t; exit } }' "$OUT/ping.log")
    [ -n "$t" ] && { echo "$t"; return 0; }
    [ "$(date +%s)" -gt "$until" ] && return 1
    sleep 0.2
  done
}
check "ping through the tunnel" first_reply_after "$(now)" 20 >/dev/null
sleep 5  # a few seconds of traffic before the first figures
CHILD_START=$(child_of_panel)
status_transport() { python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["transport"])' "$Q7_E2E_DIR/run/q7d.status"; }
status_transport > "$OUT/child-transport.txt"
read -r P_RSS0 P_FD0 P_TH0 <<<"$(resources "$PANEL_PID")"
read -r C_RSS0 C_FD0 C_TH0 <<<"$(resources "$CHILD_START")"
{ echo "panel $PANEL_PID"; fd_list "$PANEL_PID"; echo "child $CHILD_START"; fd_list "$CHILD_START"; } > "$OUT/fds-start.txt"
say "start: panel rss=${P_RSS0}KiB fds=$P_FD0 threads=$P_TH0; child rss=${C_RSS0}KiB fds=$C_FD0 threads=$C_TH0"

# ---- the faults ------------------------------------------------------------------
# Each fault: start, settings saved through the API in its middle, end;
# the times go to faults.tsv (name, start, end, settings status, its latency).
save_settings() {
  local t0 t1 r
  t0=$(now)
  r=$(api /api/config -X POST -d "$SETTINGS")
  t1=$(now)
  echo "$(code "$r") $(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.3f", b - a }')"
}
fault_during() {  # fault_during SECONDS: waits, saving the settings halfway
  local half
  half=$(awk -v d="$1" 'BEGIN { printf "%.1f", d / 2 }')
  sleep "$half"
  SAVED=$(save_settings)
  sleep "$half"
}
run_fault() {
  local name=$1 start end limit=$RECOVERY_LIMIT
  SAVED="- -"
  say "fault $name"
  start=$(now)
  case $name in
  service)
    kill "$SERVER_PID"; wait "$SERVER_PID" 2>/dev/null || true
    fault_during "$T_SERVICE"
    mv "$Q7_E2E_DIR/server.log" "$OUT/server.log.$start"
    start_service
    SERVER_PID=${Q7_E2E_PIDS##* }
    ;;
  wan)
    ip -n "$Q7_NS_CLIENT" link set c0 down
    fault_during "$T_WAN"
    ip -n "$Q7_NS_CLIENT" link set c0 up
    # As the router's own network manager does once the link is back.
    ip -n "$Q7_NS_CLIENT" route replace $CLIENT_ROUTER_DEFAULT
    ;;
  udp)
    server_drop "ip saddr $Q7_CLIENT_IP meta l4proto udp"
    fault_during "$T_UDP"
    in_server nft delete table inet q7drop
    ;;
  silent)
    kill -USR1 "$SERVER_PID"
    fault_during "$T_SILENT"
    kill -USR2 "$SERVER_PID"
    limit=$SILENT_RECOVERY_LIMIT
    ;;
  kill9)
    local c; c=$(child_of_panel)
    [ -n "$c" ] && kill -9 $c
    SAVED=$(save_settings)
    ;;
  esac
  end=$(now)
  local rec
  rec=$(first_reply_after "$end" 90) || rec=-
  printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$name" "$start" "$end" "$rec" "$limit" "$SAVED" >> "$OUT/faults.tsv"
  say "  recovered: $([ "$rec" = - ] && echo never || awk -v a="$end" -v b="$rec" 'BEGIN { printf "%.1f s after the end", b - a }')"
  settle
}
# Quiet time after a fault, at least until the tunnel has been connected for
# longer than the panel's back-off reset horizon (30 s), so that each fault
# meets a settled tunnel and its recovery is its own.
settle() {
  sleep "$GAP"
  local i since
  for i in $(seq 120); do
    since=$(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["since"] if d["state"] == "connected" else "")' \
      "$Q7_E2E_DIR/run/q7d.status" 2>/dev/null || true)
    [ -n "$since" ] && [ $(( $(date +%s) - since )) -ge 32 ] && return 0
    sleep 0.5
  done
}

ORDER="service wan udp silent kill9"
T_BEGIN=$(date +%s)
if [ "$mode" = short ]; then
  for f in $ORDER; do run_fault "$f"; done
else
  # Rounds until the time is up; a round ends with kill9, so the final child
  # runs on the transport of the first one (udp).
  round_len=$((T_SERVICE + T_WAN + T_UDP + T_SILENT + 5 * 35 + 40))
  while [ $(( $(date +%s) - T_BEGIN + round_len )) -le $((minutes * 60)) ] || [ ! -s "$OUT/faults.tsv" ]; do
    for f in $ORDER; do run_fault "$f"; done
  done
fi

# ---- end figures and the final stop --------------------------------------------
sleep 3
CHILD_END=$(child_of_panel)
status_transport >> "$OUT/child-transport.txt"
{ echo "panel $PANEL_PID"; fd_list "$PANEL_PID"; echo "child $CHILD_END"; fd_list "$CHILD_END"; } > "$OUT/fds-end.txt"
read -r P_RSS1 P_FD1 P_TH1 <<<"$(resources "$PANEL_PID")"
read -r C_RSS1 C_FD1 C_TH1 <<<"$(resources "$CHILD_END")"
check "the tunnel carries at the end" first_reply_after "$(now)" 10 >/dev/null
api /api/logs > "$OUT/ringlog.json" || true
for p in $(ip netns pids "$Q7_NS_CLIENT"); do { tr '\0' ' ' < "/proc/$p/cmdline"; echo; } 2>/dev/null || true; done > "$OUT/cmdlines.txt"
for p in $BG; do kill "$p" 2>/dev/null || true; done
for p in $BG; do wait "$p" 2>/dev/null || true; done
BG=""
LEAKS=$(wan_leaks)
echo "$LEAKS" > "$OUT/wan-leaks.txt"
say "kill switch $kill_switch: $LEAKS packet(s) left through the WAN outside the tunnel"
if [ "$kill_switch" = true ]; then
  check "the kill switch held through every fault" test "$(state | python3 -c 'import json,sys; print(json.load(sys.stdin)["kill_switch_active"])')" = True
  check "no traffic left through the WAN outside the tunnel" test "$LEAKS" = 0
fi
check "disconnect" test "$(code "$(api /api/disconnect -X POST -d "")")" = 200
kill -TERM "$PANEL_PID"
rc=0; wait "$PANEL_PID" || rc=$?
check "the panel ends with status 0" test "$rc" = 0
# Whatever the test itself changed in the WAN is back as it was.
net_state > "$OUT/net-after.txt"
check "no route, rule, address, interface or nft table left behind" diff "$OUT/net-before.txt" "$OUT/net-after.txt"
check "no q7d process left" test -z "$(for p in $(ip netns pids "$Q7_NS_CLIENT"); do cat /proc/$p/comm; done 2>/dev/null | grep -x q7d)"
cp "$Q7_E2E_DIR/run/q7d.status" "$OUT/status.final" 2>/dev/null || true

# ---- the report -----------------------------------------------------------------
# (In an if, so that a failed report still lets the checks below run.)
if ! python3 "$here/report.py" "$OUT" "$mode" \
  "$P_RSS0 $P_FD0 $P_TH0" "$P_RSS1 $P_FD1 $P_TH1" "$C_RSS0 $C_FD0 $C_TH0" "$C_RSS1 $C_FD1 $C_TH1" | tee "$OUT/report.txt"; then
  fails=$((fails + 1))
fi
# The service's own log is not the client's output; the settings file holds
# the link by design and shows that the key can be found at all.
check "the access key is searchable (settings file)" grep -qF "$Q7_KEY" "$CONF"
check "the access key in no output" bash -c '! grep -rlF "$0" "$1" --exclude="server.log*"' "$Q7_KEY" "$OUT"
if [ "$fails" -gt 0 ]; then
  echo "--- $fails failed; logs in $OUT"
  exit 1
fi
echo "soak passed; logs in $OUT"
