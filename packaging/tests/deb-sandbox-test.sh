#!/usr/bin/env bash
# q7d.service as installed by the .deb, under a real systemd with every
# sandboxing setting of the unit in force: the panel's self-update installs
# a newer package with dpkg -i from inside the service, whose maintainer
# scripts then restart it; the panel answers; the tunnels it starts (over
# QUIC, then with the server's direct policy out of the WAN) carry traffic.
#
#   deb-sandbox-test.sh BUILD_DIR
#
# The packages hold the test builds of q7d (the test service's hosts and
# keys): the first one's panel runs its first update round a second after it
# starts and finds the newer one on the reference service.
#
# systemd runs as PID 1 of its own PID, mount, cgroup, UTS and IPC namespaces
# inside the client namespace of tests/e2e/lib/topology.sh, with the unit
# files of the test's minimal targets and of q7d.service alone, so it starts
# nothing of the host's. As in deb-install-test.sh, a private mount namespace
# puts overlays over /usr, /etc and /var, so the host's package database and
# files never see the package. Its cgroups are made below this script's own.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "skipped: needs root" >&2; exit 77; }
build=$(cd "${1:?usage: deb-sandbox-test.sh BUILD_DIR}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
[ -x /lib/systemd/systemd ] || { echo "skipped: no systemd" >&2; exit 77; }
if [ "${2:-}" != "--inside" ]; then
  exec unshare --mount --propagation private "$0" "$build" --inside
fi

Q7_BUILD=$build
source "$top/tests/e2e/lib/topology.sh"
source "$top/tests/e2e/lib/service.sh"
source "$top/tests/e2e/lib/check.sh"
source "$top/tests/e2e/lib/panel.sh"

source "$here/overlay-root.sh"
overlay_root /tmp/q7-sandbox.XXXXXX
# Services are started (and restarted) for real here.
rm -f /usr/sbin/policy-rc.d

sd_wrapper=""
sd_pid=""
cgroups=()
cleanup() {
  set +e
  [ -z "$sd_pid" ] && [ -n "$sd_wrapper" ] && sd_pid=$(pgrep -P "$sd_wrapper")
  if [ -n "$sd_pid" ]; then
    # The end of PID 1 ends every process of its namespace.
    kill -KILL $sd_pid 2>/dev/null
    for _ in $(seq 50); do kill -0 $sd_pid 2>/dev/null || break; sleep 0.1; done
  fi
  [ -n "$sd_wrapper" ] && kill -KILL "$sd_wrapper" 2>/dev/null
  # A cgroup can be removed once the last of its processes is gone.
  for cg in "${cgroups[@]}"; do
    for _ in $(seq 50); do
      [ -d "$cg" ] || break
      find "$cg" -depth -type d -exec rmdir {} + 2>/dev/null
      sleep 0.1
    done
  done
  topo_down
  umount -l "$scratch" 2>/dev/null
  rmdir "$scratch" 2>/dev/null
}
trap cleanup EXIT

# ---- the packages ----------------------------------------------------------------
pkgs=/var/cache/q7-sandbox
mkdir -p "$pkgs"
first=$("$top/packaging/deb/build-deb.sh" "$build/testbuild/q7d-update" amd64 "$pkgs/first")
newer_dir=$(mktemp -d "$pkgs/newer.XXXXXX")
dpkg-deb -R "$("$top/packaging/deb/build-deb.sh" "$build/testbuild/q7d" amd64 "$pkgs/plain")" "$newer_dir"
sed -i 's/^Version: .*/Version: 0.5.63+b702/' "$newer_dir/DEBIAN/control"
newer=$pkgs/q7d_0.5.63+b702_amd64.deb
dpkg-deb --root-owner-group -Zxz -b "$newer_dir" "$newer" >/dev/null
newer_sum=$(sha256sum "$newer" | cut -d' ' -f1)

# ---- the network and the reference service --------------------------------------
topo_up
start_web
write_scenario 1400 '{"direct_ips": ["10.99.1.0/24"]}'
/usr/bin/python3 - "$Q7_E2E_DIR/scenario.json" "$build" "$newer" <<'PY'
import json, sys
p, build, pkg = sys.argv[1:]
s = json.load(open(p))
# The data port serves QUIC: the tunnels below load GnuTLS inside the sandbox.
s["data"]["quic"] = {"datagrams": True}
s["authority"]["update"] = {"signing_key": build + "/testkeys/manifest-key.pem", "current_build": 702,
                            "arch": "amd64", "package_file": pkg,
                            "download_url": "http://authority.q7.test:8480/pkg/q7d.deb"}
json.dump(s, open(p, "w"))
PY
start_service
cat "$Q7_E2E_DIR/hosts" >> /etc/hosts

# ---- systemd -----------------------------------------------------------------------
# Unit files: empty targets for those that a service's default dependencies
# and q7d.service itself name, and q7d.service wherever dpkg puts it. The
# search path adds /etc/systemd/system, where deb-systemd-helper enables the
# unit (deb-systemd-invoke starts only an enabled one), but not
# /lib/systemd/system: the host's services wanted there are never found.
units=/etc/q7-sandbox-units
mkdir -p "$units"
for t in q7-sandbox sysinit basic shutdown network-online network multi-user; do
  printf '[Unit]\nDescription=%s\nDefaultDependencies=no\n' "$t" > "$units/$t.target"
done
ln -s /lib/systemd/system/q7d.service "$units/q7d.service"
# Its output to a file: no journal runs here.
mkdir -p "$units/q7d.service.d"
printf '[Service]\nStandardOutput=append:/var/log/q7d-sandbox.log\nStandardError=inherit\n' \
  > "$units/q7d.service.d/output.conf"
: > /var/log/q7d-sandbox.log

# A child cgroup of this script's own in every hierarchy for systemd to own.
cg_name=q7-sandbox-$$
while IFS=: read -r _ ctrls path; do
  case "$ctrls" in "") dir=unified ;; name=*) dir=${ctrls#name=} ;; *) dir=$ctrls ;; esac
  cg=/sys/fs/cgroup/$dir${path%/}/$cg_name
  mkdir "$cg"
  cgroups+=("$cg")
  if [ -f "$cg/cpuset.cpus" ]; then
    cat "${cg%/*}/cpuset.cpus" > "$cg/cpuset.cpus"
    cat "${cg%/*}/cpuset.mems" > "$cg/cpuset.mems"
  fi
done < /proc/self/cgroup
grep -E '^cgroup2? /sys/fs/cgroup/' /proc/self/mounts > "$scratch/cgroup-mounts"

nsenter --net="/run/netns/$Q7_NS_CLIENT" bash -c '
  for cg in "${@:2}"; do echo $$ > "$cg/cgroup.procs"; done
  exec unshare --pid --fork --mount --propagation private --cgroup --uts --ipc bash -c "
    set -e
    mount -t proc proc /proc
    mount -t sysfs sysfs /sys
    mount -t tmpfs -o mode=755 cgroup /sys/fs/cgroup
    while read -r _ dir type opts _; do
      mkdir -p \"\$dir\"
      mount -t \"\$type\" -o \"\$opts\" cgroup \"\$dir\"
    done < \"\$0\"
    mount -t tmpfs -o mode=755 run /run
    mount -t tmpfs -o mode=1777 tmp /tmp
    exec env container=q7-sandbox SYSTEMD_UNIT_PATH=/etc/q7-sandbox-units:/etc/systemd/system \
      /lib/systemd/systemd --system --unit=q7-sandbox.target --log-target=console" "$1"
' q7-sandbox "$scratch/cgroup-mounts" "${cgroups[@]}" > "$scratch/systemd.log" 2>&1 &
sd_wrapper=$!
for _ in $(seq 100); do
  p=$(pgrep -P "$sd_wrapper" || true)
  [ -n "$p" ] && [ "$(cat "/proc/$p/comm" 2>/dev/null)" = systemd ] && sd_pid=$p
  [ -n "$sd_pid" ] && [ -S "/proc/$sd_pid/root/run/systemd/private" ] && break
  sleep 0.1
done
[ -n "$sd_pid" ] || { cat "$scratch/systemd.log"; echo "FAIL: systemd did not start" >&2; exit 1; }
in_sd() { nsenter -t "$sd_pid" -m -p -n -u -i -C "$@"; }
for _ in $(seq 100); do
  [ "$(in_sd systemctl is-system-running 2>/dev/null)" = running ] && break
  sleep 0.1
done
check "systemd runs as the service manager" test "$(in_sd systemctl is-system-running)" = running

# ---- install: the service starts under the unit's settings ------------------------
status() { dpkg-query -W -f='${Status} ${Version}' q7d 2>/dev/null || true; }
main_pid() { in_sd systemctl show -p MainPID --value q7d.service; }
in_service() { in_sd cat "/proc/$(main_pid)/$1"; }  # a file of the main process's /proc
in_sd dpkg -i "$first" > "$scratch/dpkg.log" 2>&1 || cat "$scratch/dpkg.log"
check "installed" test "$(status)" = "install ok installed 0.5.63"
first_pid=$(main_pid)
check "q7d.service started" test "$(in_sd systemctl is-active q7d.service)" = active -a "$first_pid" != 0
sandbox=$(in_sd systemctl show q7d.service -p ProtectHome -p PrivateTmp -p ProtectKernelTunables -p DevicePolicy \
  -p RestrictAddressFamilies -p MemoryDenyWriteExecute -p NoNewPrivileges -p SystemCallArchitectures)
check "the unit's sandbox is what systemd applies" test "$(sort <<<"$sandbox")" = "DevicePolicy=closed
MemoryDenyWriteExecute=yes
NoNewPrivileges=yes
PrivateTmp=yes
ProtectHome=yes
ProtectKernelTunables=yes
RestrictAddressFamilies=AF_INET AF_INET6 AF_NETLINK AF_UNIX
SystemCallArchitectures=native"

# ---- the self-update, from inside the service ---------------------------------------
updated=no
for _ in $(seq 300); do
  if [ "$(status)" = "install ok installed 0.5.63+b702" ] \
    && [ "$(in_sd systemctl is-active q7d.service)" = active ] && [ "$(main_pid)" != "$first_pid" ] \
    && [ "$(in_sd readlink "/proc/$(main_pid)/exe")" = /usr/sbin/q7d ]; then
    updated=yes
    break
  fi
  sleep 0.1
done
check "the panel installed the newer package and the service restarted" test "$updated" = yes
check "the update was checked and installed" grep -qx \
  "q7d update: sha256 ок, ставлю dpkg -i (служба перезапустится сама)" /var/log/q7d-sandbox.log
check "the service now runs the new program" cmp -s <(in_service exe) "$newer_dir/usr/sbin/q7d"
check "its sandbox is in force: no new privileges, a seccomp filter" \
  test "$(in_service status | grep -E '^(NoNewPrivs|Seccomp):' | tr -s '\t ' ' ')" = "NoNewPrivs: 1
Seccomp: 2"
if [ "$updated" != yes ]; then
  tail -20 /var/log/q7d-sandbox.log; cat "$scratch/dpkg.log"; in_sd systemctl status q7d.service --no-pager || true
fi

# ---- the panel and a tunnel it starts ------------------------------------------------
PANEL=$Q7_CLIENT_IP:911
TOKEN=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' /etc/q7d/config.json)
check "the panel serves its page" test "$(code "$(req "http://$PANEL/")")" = 200
r=$(api /api/config -X POST -d "{\"link\": \"q7://10.77.0.2:8603/$Q7_KEY\", \"transport\": \"quic\",
  \"auto_update\": false}")
check "settings saved" test "$(code "$r")" = 200
r=$(api /api/connect -X POST -d "")
check "connect accepted" test "$(code "$r") $(body "$r")" = '200 {"ok":true}'
check "the tunnel connects over QUIC" \
  poll 20 'd["running"] and d["status"]["state"] == "connected" and d["status"]["transport"] == "quic"'
check "curl through the tunnel" test "$(ip netns exec "$Q7_NS_CLIENT" curl -s -m 5 http://10.88.0.2:8080/)" = \
  "hello through the tunnel"
child=$(tunnel_children)
child=${child%%$'\n'*}
check "the tunnel runs inside q7d.service" grep -q '/system.slice/q7d.service$' "/proc/${child:-0}/cgroup"
r=$(api /api/disconnect -X POST -d "")
check "disconnect" test "$(code "$r")" = 200
check "q7 interface removed" ip netns exec "$Q7_NS_CLIENT" sh -c '! ip link show q7 2>/dev/null'
# Once more with the server's direct policy out of the WAN and the torrent
# bypass: a route through the WAN gateway and the nftables direct set.
api /api/config -X POST -d "{\"link\": \"q7://10.77.0.2:8603/$Q7_KEY\", \"transport\": \"quic\", \"ru_direct\": true,
  \"torrent_bypass\": true, \"auto_update\": false}" >/dev/null
api /api/connect -X POST -d "" >/dev/null
check "the tunnel connects with ru-direct" poll 20 'd["running"] and d["status"]["state"] == "connected"'
check "curl through it" test "$(ip netns exec "$Q7_NS_CLIENT" curl -s -m 5 http://10.88.0.2:8080/)" = \
  "hello through the tunnel"
route=$(ip -n "$Q7_NS_CLIENT" -4 route show 10.99.1.0/24)
check "the direct prefix goes out of the WAN" grep -q "via 10.77.0.2 dev c0" <<<"$route"
check "and is in the direct set" ip netns exec "$Q7_NS_CLIENT" nft get element inet fw4 q7_direct4 '{ 10.99.1.1 }'
api /api/disconnect -X POST -d "" >/dev/null
logs=$(body "$(api /api/logs)")
check "the sandbox refused nothing the tunnel did" bash -c '! grep -Eqi "not permitted|permission denied" <<<"$0"' "$logs"

echo "systemd-analyze security q7d.service: $(in_sd systemd-analyze security q7d.service 2>/dev/null | tail -n1)"
in_sd systemctl stop q7d.service
check "the service stops cleanly" test "$(in_sd systemctl is-active q7d.service)" = inactive
[ "$fails" -eq 0 ] || { echo "$fails check(s) failed"; tail -30 /var/log/q7d-sandbox.log; exit 1; }
