#!/usr/bin/env bash
# Where q7d spends its time under load: one iperf3 run through the q7d
# tunnel (TCP, 1 stream by default) while `perf record` samples the q7d
# process (and, with PROFILE_SERVER=1, the reference service instead).
#
#   sudo bash bench/tunnel/profile.sh [SECONDS] [STREAMS]
# Q7_BENCH_BUILD picks the build directory (default: build). The report
# goes to standard output; perf.data stays in the printed directory.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
cd "$(dirname "$0")/../.."
SECS=${1:-8}
STREAMS=${2:-1}
command -v perf >/dev/null || { echo "perf is not installed (linux-perf)" >&2; exit 1; }
OUT_PREFIX=q7prof
source bench/tunnel/common.sh

topo_up
in_inet ip addr add 10.88.0.3/24 dev i0
write_scenario 1400
start_service
start_q7d -route 10.88.0.3/32
in_client ping -c 2 -W 2 -q 10.88.0.3 >/dev/null || { echo "q7d path down" >&2; exit 1; }
TARGET=$(pid_of "$Q7_NS_CLIENT" q7d)
[ "${PROFILE_SERVER:-0}" = 1 ] && TARGET=$(pid_of "$Q7_NS_SERVER" q7-testserver)
bg_start inet_exec iperf3 -s -p 5201 -B 10.88.0.3 >/dev/null 2>&1
sleep 0.5
in_client iperf3 -c 10.88.0.3 -t "$SECS" -P "$STREAMS" > "$OUT/iperf.txt" &
IPERF=$!
sleep 1
perf record -q -F 2000 -e cpu-clock -g -p "$TARGET" -o "$OUT/perf.data" -- sleep $((SECS - 2)) 2>/dev/null
wait $IPERF
tail -4 "$OUT/iperf.txt"
perf report -i "$OUT/perf.data" --no-children --percent-limit 0.7 --stdio -g none --sort sym 2>/dev/null | grep -v '^#' | sed '/^$/d' | head -60
echo "perf data: $OUT/perf.data"
