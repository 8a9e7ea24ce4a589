#!/usr/bin/env bash
# The flow router against the kernel's direct path, in one run: a domestic
# iperf3 server in the home namespace (10.99.0.2), reached from the client
# namespace once straight out of the WAN (kernel forwarding only) and once
# through q7d's flow router (a direct name answered with a fake address,
# terminated in the user-space stack and dialled out of the WAN). Each
# repetition runs iperf3 with one TCP stream, upload and download (-R), on
# both paths in turn. Reports the medians (min..max), the flow/direct ratio,
# q7d's CPU-seconds per GB moved through the flow router and its peak RSS,
# and q7d's resident set with 0 and with 128 idle flows held open
# (flow_hold.py), the difference being the memory the flows cost.
#
#   sudo bash bench/tunnel/flow.sh [REPS] [SECONDS]    # default 3 x 8 s
# Q7_BENCH_BUILD picks the build directory (default: build). With
# FLOW_PROFILE=1 the first flow-router upload and download also run under
# `perf record -g` and the reports are printed at the end.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "run as root" >&2; exit 1; }
cd "$(dirname "$0")/../.."
REPS=${1:-3}
SECS=${2:-8}
FLOWS=128
OUT_PREFIX=q7flowbench
source bench/tunnel/common.sh
cleanup() {
  if [ -n "${HOLD_PID:-}" ]; then kill "$HOLD_PID" 2>/dev/null || true; fi
  if [ -n "${Q7D_PID:-}" ]; then
    kill -TERM "$Q7D_PID" 2>/dev/null || true
    wait "$Q7D_WRAPPER" 2>/dev/null || true
  fi
  topo_down_home
  topo_down
}
trap cleanup EXIT
hold=bench/tunnel/flow_hold.py

topo_up
topo_add_home
# The direct names resolve to the home namespace through the WAN's resolver;
# the tunnel's resolver (reached through q7d) knows nothing of them.
write_scenario 1400 '{"dns_servers": ["10.88.0.2"], "direct_domains": [".home.test"]}'
start_service
bg_start inet_exec dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address=10.88.0.2 \
  --bind-interfaces --user=root --log-facility="$OUT/inet-dns.log"
bg_start server_exec dnsmasq --keep-in-foreground --no-resolv --no-hosts --listen-address=10.77.0.2 \
  --bind-interfaces --user=root --log-facility="$OUT/wan-dns.log" \
  --address=/home.test/10.99.0.2 --address=/probe.q7.test/10.99.0.2
bg_start home_exec iperf3 -s -p 5201 -B 10.99.0.2 >/dev/null 2>&1
bg_start home_exec python3 "$hold" serve 10.99.0.2 9000
bg_start home_exec python3 "$hold" serve 10.99.0.2 443  # q7d's start-up probe dials it
for port in 5201 9000 443; do
  for _ in $(seq 50); do in_home bash -c "exec 3<>/dev/tcp/10.99.0.2/$port" 2>/dev/null && break; sleep 0.1; done
done

# q7d with a LAN dnsmasq forwarding through the tunnel (in a PID namespace of
# their own, for q7d's killall of dnsmasq). Only the tunnel resolver's
# address goes into the tunnel, so 10.99.0.2 itself is reached over the WAN.
echo "nameserver 127.0.0.1" > "$Q7_E2E_DIR/etc-up/resolv.conf"
( client_exec unshare --pid --fork --mount-proc sh -c '
    cat "$0" >> /etc/hosts
    dnsmasq --keep-in-foreground --no-resolv --no-hosts --server=10.88.0.2 --no-negcache \
      --listen-address=127.0.0.1 --bind-interfaces --user=root --log-facility="$1" &
    until grep -q "started" "$1" 2>/dev/null; do sleep 0.1; done
    shift
    exec "$@"' "$Q7_E2E_DIR/hosts" "$OUT/lan-dns.log" \
    "$Q7D_TEST" -link "q7://10.77.0.2:8603/$Q7_KEY" -connect -route 10.88.0.0/24 -ru-direct ) \
  > "$OUT/client.log" 2>&1 &
Q7D_WRAPPER=$!
wait_for_line "$OUT/client.log" 25 "^flow-router: включён" || { cat "$OUT/client.log"; exit 1; }
Q7D_PID=$(q7d_pid)
FAKE=$(in_client getent ahostsv4 iperf.home.test | awk 'NR==1 {print $1}')
[[ $FAKE =~ ^198\.1[89]\. ]] || { echo "iperf.home.test resolved to '$FAKE', not a fake address" >&2; cat "$OUT/client.log"; exit 1; }

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk "/$2/ {print \$2}" "/proc/$1/status"; }

# Memory: warm the router with one flow, then 0 and FLOWS idle flows.
in_client python3 "$hold" hold mem.home.test 9000 1 >/dev/null 2>&1 & HOLD_PID=$!
sleep 1; kill "$HOLD_PID"; wait "$HOLD_PID" 2>/dev/null || true; HOLD_PID=""
sleep 1
rss0=$(rss_kib "$Q7D_PID" VmRSS)
thr0=$(ls "/proc/$Q7D_PID/task" | wc -l)
( client_exec python3 "$hold" hold mem.home.test 9000 "$FLOWS" ) > "$OUT/hold.out" 2>&1 & HOLD_PID=$!
wait_for_line "$OUT/hold.out" 60 "^ready $FLOWS" || { cat "$OUT/hold.out"; exit 1; }
held=$(ip netns exec "$Q7_NS_CLIENT" ss -Htn state established dst 10.99.0.2 dport = :9000 | wc -l)  # q7d's dials
sleep 1
rss128=$(rss_kib "$Q7D_PID" VmRSS)
thr128=$(ls "/proc/$Q7D_PID/task" | wc -l)
kill "$HOLD_PID"; wait "$HOLD_PID" 2>/dev/null || true; HOLD_PID=""
echo "$rss0 $rss128 $held $thr0 $thr128" > "$OUT/rss"

run() {  # run KIND DIR REP DST
  local kind=$1 dir=$2 rep=$3 dst=$4 args=() c0 c1 prof=""
  [ "$dir" = down ] && args=(-R)
  [ "${FLOW_PROFILE:-0}" = 1 ] && [ "$kind" = flow ] && [ "$rep" = 1 ] && prof=1
  c0=$(cpu_ticks "$Q7D_PID")
  in_client timeout $((SECS + 30)) iperf3 -c "$dst" -p 5201 -t "$SECS" -J "${args[@]}" > "$OUT/$kind.$dir.$rep.json" &
  local ip=$!
  if [ -n "$prof" ]; then
    sleep 1
    perf record -q -F 2000 -e cpu-clock -g -p "$Q7D_PID" -o "$OUT/perf.$dir.data" -- sleep $((SECS - 2)) 2>/dev/null
  fi
  wait "$ip" || true
  c1=$(cpu_ticks "$Q7D_PID")
  echo $((c1 - c0)) > "$OUT/$kind.$dir.$rep.ticks"
}
for rep in $(seq "$REPS"); do
  for dir in up down; do
    run direct "$dir" "$rep" 10.99.0.2
    run flow "$dir" "$rep" "$FAKE"
  done
done
hwm=$(rss_kib "$Q7D_PID" VmHWM)

python3 - "$OUT" "$REPS" "$(getconf CLK_TCK)" "$hwm" "$FLOWS" <<'PY'
import json, statistics, sys
out, reps, hz, hwm, flows = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
def one(kind, d, r):
    try:
        j = json.load(open(f"{out}/{kind}.{d}.{r}.json"))
        b = j["end"]["sum_received"]["bytes"]
        return b * 8 / j["end"]["sum_received"]["seconds"] / 1e6, b, int(open(f"{out}/{kind}.{d}.{r}.ticks").read())
    except Exception:
        return None
def fmt(v):
    if not v: return "failed"
    m = statistics.median(v)
    return f"{m:.0f} ({min(v):.0f}..{max(v):.0f})" if len(v) > 1 else f"{m:.0f}"
print("iperf3, 1 TCP stream, Mbit/s: median (min..max) over", reps, "repetitions")
print("| direction | kernel direct | flow router | ratio per rep | median ratio | q7d CPU-s/GB (flow) |")
print("|---|---|---|---|---|---|")
for d in ("up", "down"):
    dr = [one("direct", d, r) for r in range(1, reps + 1)]
    fr = [one("flow", d, r) for r in range(1, reps + 1)]
    ratios = [f[0] / x[0] for x, f in zip(dr, fr) if x and f]
    cpu = [f[2] / hz / (f[1] / 1e9) for f in fr if f and f[1]]
    print(f"| {d} | {fmt([x[0] for x in dr if x])} | {fmt([f[0] for f in fr if f])} | "
          f"{' '.join(f'{r:.2f}' for r in ratios)} | {statistics.median(ratios) if ratios else 0:.2f} | "
          f"{' '.join(f'{c:.2f}' for c in cpu)} |")
rss0, rss128, held, thr0, thr128 = map(int, open(f"{out}/rss").read().split())
print()
print(f"q7d RSS, KiB: 0 flows {rss0}, {flows} idle flows {rss128} ({held} dialled out), "
      f"extra {rss128 - rss0} KiB ({(rss128 - rss0) / 1024:.2f} MiB); peak over the run {hwm}")
print(f"q7d threads: 0 flows {thr0}, {flows} idle flows {thr128}")
PY
if [ "${FLOW_PROFILE:-0}" = 1 ]; then
  for dir in up down; do
    echo "--- perf, flow router, $dir"
    perf report -i "$OUT/perf.$dir.data" --no-children --percent-limit 1 --stdio -g none --sort sym 2>/dev/null |
      grep -v '^#' | sed '/^$/d' | head -40
  done
  echo "perf data: $OUT/perf.{up,down}.data"
fi
