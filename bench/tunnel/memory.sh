#!/usr/bin/env bash
# q7d's resident memory over one transport on the bench topology: the
# smaps breakdown (bench/tunnel/smaps.py) once connected and idle, then the
# largest total sampled while iperf3 loads the tunnel (TCP, one and four
# streams, and 64-byte UDP at an unlimited rate, upload and download), and
# VmHWM at the end. Run it under
# `flock /work/bench.lock`; the load is only there to reach the peak.
#
# -t ws takes the WebSocket carrier (nginx with a test CA in front of the
# service, TLS verified against the client's system roots) instead of UDP;
# -t quic the service's QUIC node with datagrams, at the client's default
# tunnel MTU as in run.sh.
#
# Q7_MEM_CLIENT=PATH measures that q7d binary instead of the build's (the
# same test settings, another build configuration).
#
#   sudo bash bench/tunnel/memory.sh [-t udp|tcp:N|ws|quic] [SECONDS per load]
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
cd "$(dirname "$0")/../.."
TRANSPORT=udp
while getopts "t:" opt; do
  case $opt in
    t) TRANSPORT=$OPTARG ;;
    *) echo "usage: memory.sh [-t udp|tcp:N|ws|quic] [SECONDS]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $TRANSPORT =~ ^(udp|ws|quic|tcp:[1-8])$ ]] || { echo "bad transport $TRANSPORT (udp, tcp:1 to tcp:8, ws or quic)" >&2; exit 2; }
SECS=${1:-5}
OUT_PREFIX=q7mem
source bench/tunnel/common.sh
[ -n "${Q7_MEM_CLIENT:-}" ] && Q7D_TEST=$Q7_MEM_CLIENT
topo_up
in_inet ip addr add 10.88.0.3/24 dev i0
args=(-route 10.88.0.3/32)
if [ "$TRANSPORT" = ws ]; then
  start_ws_front bench
  write_ws_scenario
  args+=(-transport ws)
elif [ "$TRANSPORT" = quic ]; then
  write_scenario 0
  python3 - "$Q7_E2E_DIR/scenario.json" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["data"]["quic"] = {"datagrams": True, "cc": "cubic"}
json.dump(d, open(sys.argv[1], "w"))
PY
  args+=(-transport quic)
elif [[ $TRANSPORT == tcp:* ]]; then
  # N TCP lanes.
  write_scenario 1400
  python3 - "$Q7_E2E_DIR/scenario.json" "${TRANSPORT#tcp:}" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["control"]["open"]["data_conn_count"] = int(sys.argv[2])
json.dump(d, open(sys.argv[1], "w"))
PY
  args+=(-transport tcp)
else
  write_scenario 1400
fi
start_service
start_q7d "${args[@]}"
pid=$(pid_of "$Q7_NS_CLIENT" q7d)
for _ in $(seq 50); do in_client ping -c 1 -W 1 -q 10.88.0.3 >/dev/null 2>&1 && break; done
bg_start inet_exec iperf3 -s -p 5202 -B 10.88.0.3 >/dev/null 2>&1
sleep 1
echo "== idle (connected, ping answered)"
python3 bench/tunnel/smaps.py "$pid"

# Sample the total every 100 ms under load; keep the breakdown of the largest.
best=0
# The loads of run.sh: TCP with one and four streams and 64-byte UDP at an
# unlimited rate, each both ways.
for args in "" "-R" "-P 4" "-P 4 -R" "-u -l 64 -b 0" "-u -l 64 -b 0 -R"; do
  # shellcheck disable=SC2086
  in_client timeout $((SECS + 20)) iperf3 -c 10.88.0.3 -p 5202 -t "$SECS" $args -f m > "$OUT/iperf.log" 2>&1 &
  job=$!
  top=0
  while kill -0 "$job" 2>/dev/null; do
    now=$(python3 bench/tunnel/smaps.py -s "$pid")
    [ "$now" -gt "$top" ] && top=$now
    if [ "$now" -gt "$best" ]; then
      best=$now
      python3 bench/tunnel/smaps.py "$pid" > "$OUT/peak.txt"
      echo "iperf3 ${args:-(upload, 1 stream)}" > "$OUT/peak.load"
    fi
    sleep 0.1
  done
  wait "$job" || true
  echo "iperf3 ${args:-(upload, 1 stream)}: $(grep -E 'receiver' "$OUT/iperf.log" | tail -1 | awk '{print $(NF-2), $(NF-1)}'), Rss up to $top KiB"
done
echo "== peak under load ($(cat "$OUT/peak.load"))"
cat "$OUT/peak.txt"
grep -E 'VmHWM|VmRSS|RssAnon|RssFile|Threads' "/proc/$pid/status"
