#!/usr/bin/env bash
# The panel's own cost: idle RSS and CPU of `q7d -web` while its tunnel child
# runs, and the latency of /api/state under 100 requests per second.
#
#   bench/panel/panel_bench.sh BUILD_DIR [IDLE_SECONDS] [LOAD_SECONDS]
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 1; }
Q7_BUILD=$(cd "$1" && pwd)
idle=${2:-20}
load=${3:-30}
here=$(cd "$(dirname "$0")" && pwd)
e2e="$here/../../tests/e2e"
source "$e2e/lib/topology.sh"
source "$e2e/lib/service.sh"

trap topo_down EXIT
topo_up
write_scenario 1400
start_service
( client_exec sh -c 'cat "$0" >> /etc/hosts; exec "$@"' "$Q7_E2E_DIR/hosts" "$Q7D_TEST" -web 10.77.0.1:911 ) \
  > "$Q7_E2E_DIR/panel.log" 2>&1 &
Q7_E2E_PIDS="${Q7_E2E_PIDS:-} $!"
wait_for_line "$Q7_E2E_DIR/panel.log" 10 "q7d web: конфиг"
token=$(sed -n 's/.*"token": "\(.*\)".*/\1/p' "$Q7_E2E_DIR/etc-up/q7d/config.json")
panel() { ip netns exec "$Q7_NS_CLIENT" curl -s -m 10 -H "Authorization: Bearer $token" "$@"; }
panel -d "{\"link\": \"q7://10.77.0.2:8603/$Q7_KEY\", \"route_mode\": \"full\"}" http://10.77.0.1:911/api/config >/dev/null
panel -X POST -d "" http://10.77.0.1:911/api/connect >/dev/null
for _ in $(seq 100); do
  panel http://10.77.0.1:911/api/state | grep '"state":"connected"' >/dev/null && break
  sleep 0.2
done

# The panel is the q7d in the client namespace started with -web.
pid=""
for p in $(ip netns pids "$Q7_NS_CLIENT"); do
  tr '\0' ' ' < "/proc/$p/cmdline" 2>/dev/null | grep -- "-web" >/dev/null && [ "$(cat /proc/$p/comm)" = q7d ] && pid=$p
done
[ -n "$pid" ] || { echo "panel process not found"; exit 1; }
ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)

t0=$(ticks)
sleep "$idle"
t1=$(ticks)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
echo "panel idle with a tunnel child: RSS $((rss / 1024)).$(( (rss % 1024) * 10 / 1024 )) MiB," \
  "CPU $(awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$idle" 'BEGIN { printf "%.2f", 100 * t / hz / s }') % of a core over ${idle}s"

# Most of the RSS is shared library text (OpenSSL, libstdc++, GnuTLS under
# its own dependencies), shared with the tunnel child; the private part is RssAnon.
grep -E '^(RssAnon|RssFile)' "/proc/$pid/status" | tr -s ' \t' ' '
grep -E '^Pss:' "/proc/$pid/smaps_rollup" | tr -s ' \t' ' '

t0=$(ticks)
ip netns exec "$Q7_NS_CLIENT" /usr/bin/python3 "$here/state_latency.py" 10.77.0.1 911 "$token" 100 "$load"
t1=$(ticks)
rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
echo "panel under load: RSS $((rss / 1024)) MiB, CPU" \
  "$(awk -v t=$((t1 - t0)) -v hz="$hz" -v s="$load" 'BEGIN { printf "%.1f", 100 * t / hz / s }') % of a core"
