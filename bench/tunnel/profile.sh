#!/usr/bin/env bash
# Where q7d spends its time under load: one iperf3 run through the q7d
# tunnel (TCP, 1 stream by default) while `perf record` samples the q7d
# process (and, with PROFILE_SERVER=1, the reference service instead).
#
#   sudo bash bench/tunnel/profile.sh [-t udp|tcp:N|ws|quic] [-R] [SECONDS] [STREAMS]
# -t picks q7d's transport (default udp; ws runs behind nginx with a test CA
# as in run.sh), -R measures the download direction (iperf3 -R).
# PERF_CALLGRAPH replaces perf's -g (e.g. "--call-graph dwarf,16384" for call
# chains through libraries built without frame pointers). PROFILE_STRACE=1
# counts the target's system calls (`strace -c -f`) instead of sampling it.
# Q7_BENCH_BUILD picks the build directory (default: build). The report
# (iperf3's summary, q7d's CPU-seconds per GB received and per thread, the
# flat profile) goes to standard output; perf.data stays in the printed
# directory (`perf report -i DIR/perf.data -g` for the call graphs).
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
cd "$(dirname "$0")/../.."
TRANSPORT=udp
REVERSE=""
while getopts "t:R" opt; do
  case $opt in
    t) TRANSPORT=$OPTARG ;;
    R) REVERSE=-R ;;
    *) echo "usage: profile.sh [-t udp|tcp:N|ws|quic] [-R] [SECONDS] [STREAMS]" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[[ $TRANSPORT =~ ^(udp|ws|quic|tcp:[1-8])$ ]] || { echo "bad transport $TRANSPORT" >&2; exit 2; }
SECS=${1:-8}
STREAMS=${2:-1}
command -v perf >/dev/null || { echo "perf is not installed (linux-perf)" >&2; exit 1; }
OUT_PREFIX=q7prof
source bench/tunnel/common.sh

topo_up
in_inet ip addr add 10.88.0.3/24 dev i0
Q7D_ARGS=(-route 10.88.0.3/32)
if [ "$TRANSPORT" = ws ]; then
  start_ws_front prof
  write_ws_scenario none
  Q7D_ARGS+=(-transport ws)
elif [ "$TRANSPORT" = quic ]; then
  # QUIC datagrams at the client's default tunnel MTU, as run.sh measures them.
  write_scenario 0
  python3 - "$Q7_E2E_DIR/scenario.json" "${Q7_BENCH_QUIC_CC:-cubic}" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
d["data"]["quic"] = {"datagrams": True, "cc": sys.argv[2]}
json.dump(d, open(sys.argv[1], "w"))
PY
  Q7D_ARGS+=(-transport quic)
else
  write_scenario 1400
  if [[ $TRANSPORT == tcp:* ]]; then
    Q7D_ARGS+=(-transport tcp)
    python3 - "$Q7_E2E_DIR/scenario.json" "${TRANSPORT#tcp:}" <<'PY'
import json, sys
d = json.load(open(sys.argv[1]))
if int(sys.argv[2]) > 1:
    d["control"]["open"]["data_conn_count"] = int(sys.argv[2])
json.dump(d, open(sys.argv[1], "w"))
PY
  fi
fi
start_service
start_q7d "${Q7D_ARGS[@]}"
in_client ping -c 2 -W 2 -q 10.88.0.3 >/dev/null || { echo "q7d path down" >&2; exit 1; }
Q7D=$(pid_of "$Q7_NS_CLIENT" q7d)
TARGET=$Q7D
[ "${PROFILE_SERVER:-0}" = 1 ] && TARGET=$(pid_of "$Q7_NS_SERVER" q7-testserver)
bg_start inet_exec iperf3 -s -p 5201 -B 10.88.0.3 >/dev/null 2>&1
sleep 0.5
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
thread_ticks() { local t; for t in /proc/"$1"/task/*; do echo "$(cat "$t/comm") ${t##*/} $(awk '{print $14 + $15}' "$t/stat")"; done; }
SERVICE=$(pid_of "$Q7_NS_SERVER" q7-testserver)
NGINX=""
[ "$TRANSPORT" = ws ] && NGINX="$(cat "$Q7_E2E_DIR/nginx/nginx.pid") $(pgrep -P "$(cat "$Q7_E2E_DIR/nginx/nginx.pid")" | tr '\n' ' ')"
group_ticks() { local p s=0; for p in "$@"; do s=$((s + $(ticks "$p" 2>/dev/null || echo 0))); done; echo $s; }
s0=$(group_ticks "$SERVICE"); n0=$(group_ticks $NGINX)
t0=$(ticks "$Q7D")
thread_ticks "$Q7D" > "$OUT/threads.before"
in_client iperf3 -c 10.88.0.3 -t "$SECS" -P "$STREAMS" $REVERSE -J > "$OUT/iperf.json" &
IPERF=$!
sleep 1
if [ "${PROFILE_STRACE:-0}" = 1 ]; then
  timeout -s INT $((SECS - 2)) strace -c -f -p "$TARGET" -o "$OUT/strace.txt" 2>/dev/null || true
else
  perf record -q -F 2000 -e cpu-clock ${PERF_CALLGRAPH:--g} -p "$TARGET" -o "$OUT/perf.data" -- sleep $((SECS - 2)) 2>/dev/null
fi
wait $IPERF
t1=$(ticks "$Q7D")
s1=$(group_ticks "$SERVICE"); n1=$(group_ticks $NGINX)
thread_ticks "$Q7D" > "$OUT/threads.after"
python3 - "$OUT/iperf.json" "$((t1 - t0))" "$(getconf CLK_TCK)" "$OUT/threads.before" "$OUT/threads.after" \
  "$((s1 - s0))" "$((n1 - n0))" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["end"]["sum_received"]
ticks, hz = int(sys.argv[2]), int(sys.argv[3])
gb = r["bytes"] / 1e9
print(f"received {r['bits_per_second'] / 1e6:.0f} Mbit/s, {gb:.2f} GB in {r['seconds']:.1f} s")
print(f"q7d: {ticks / hz:.2f} CPU-s, {ticks / hz / gb:.2f} CPU-s per GB, {ticks / hz / r['seconds']:.2f} cores")
for name, t in (("reference service", int(sys.argv[6])), ("nginx", int(sys.argv[7]))):
    if t > 0:
        print(f"{name}: {t / hz / gb:.2f} CPU-s per GB, {t / hz / r['seconds']:.2f} cores")
before = {l.split()[1]: (l.split()[0], int(l.split()[2])) for l in open(sys.argv[4])}
rows = []
for l in open(sys.argv[5]):
    name, tid, t = l.split()
    rows.append((int(t) - before.get(tid, (name, 0))[1], name, tid))
for t, name, tid in sorted(rows, reverse=True)[:6]:
    if t > 0:
        print(f"  thread {name} ({tid}): {t / hz / r['seconds']:.2f} cores")
PY
if [ "${PROFILE_STRACE:-0}" = 1 ]; then
  head -25 "$OUT/strace.txt"
  exit 0
fi
perf report -i "$OUT/perf.data" --no-children --percent-limit 0.7 --stdio -g none --sort sym 2>/dev/null | grep -v '^#' | sed '/^$/d' | head -60
echo "perf data: $OUT/perf.data"
