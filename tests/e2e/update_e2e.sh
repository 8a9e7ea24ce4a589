#!/usr/bin/env bash
# End to end: the real panel (`q7d -web`, built with its first update round
# one second after start) runs its update loop against the reference
# service's signed update manifest. A real .deb of q7d (the test build's
# binary as /usr/sbin/q7d) is installed with the real `dpkg -i`.
#
#   update_e2e.sh BUILD_DIR CASE
#
# CASE: install, bad_signature, wrong_checksum, no_arch_keys, oversize,
# redirect_loop (the reference service's faults) or disabled (auto_update
# switched off in /etc/q7d/config.json).
#
# Everything runs in private mount and network namespaces: /tmp is a tmpfs of
# its own (the build directory stays reachable at its path, also when it lives
# under /tmp), /var/lib/dpkg, /usr/sbin, /var/log and /etc are overlays whose
# changes live in that tmpfs, so the host's package database and files never
# see the package (checked from outside afterwards). A link planted at
# /tmp/tolvane-update.deb towards a victim file must never be written through.
set -euo pipefail

build=$(cd "${1:?usage: update_e2e.sh BUILD_DIR CASE}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
case_=${2:?usage: update_e2e.sh BUILD_DIR CASE}

if [ "${3:-}" != "--inside" ]; then
  unshare --mount --net true 2>/dev/null || { echo "skipped: cannot create namespaces" >&2; exit 77; }
  command -v dpkg-deb >/dev/null || { echo "skipped: no dpkg-deb" >&2; exit 77; }
  known_before=no
  dpkg-query -W q7d >/dev/null 2>&1 && known_before=yes
  sbin_before=$(sha256sum /usr/sbin/q7d 2>/dev/null || echo none)
  rc=0
  unshare --mount --net --propagation private "$0" "$build" "$case_" --inside || rc=$?
  if [ "$known_before" = no ] && dpkg -l q7d >/dev/null 2>&1; then
    echo "FAIL: the host's package database knows q7d after the test" >&2
    rc=1
  fi
  if [ "$(sha256sum /usr/sbin/q7d 2>/dev/null || echo none)" != "$sbin_before" ]; then
    echo "FAIL: the host's /usr/sbin/q7d changed" >&2
    rc=1
  fi
  exit "$rc"
fi

bin=$build/testbuild
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
ip link set lo up
source "$here/lib/private_tmp.sh"
private_tmp size=512m,mode=1777 "$build"
work=$(mktemp -d /tmp/q7-update-e2e.XXXXXX)
for d in /var/lib/dpkg /usr/sbin /var/log /etc; do
  o=$work/overlay/$(echo "$d" | tr / _)
  mkdir -p "$o/upper" "$o/work"
  mount -t overlay q7-update-root -o "lowerdir=$d,upperdir=$o/upper,workdir=$o/work" "$d"
done

server_pid=""
panel_pid=""
cleanup() {
  for p in $panel_pid $server_pid; do kill "$p" 2>/dev/null && wait "$p" 2>/dev/null || true; done
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL ($case_): $*" >&2
  failures=$((failures + 1))
}

printf '127.0.0.1 localhost\n127.0.0.1 authority.q7.test\n' >/etc/hosts
arch=$(dpkg --print-architecture)

# The package: the test build's q7d under a higher build number.
mkdir -p "$work/pkg/DEBIAN" "$work/pkg/usr/sbin"
cp "$bin/q7d" "$work/pkg/usr/sbin/q7d"
cat >"$work/pkg/DEBIAN/control" <<EOF
Package: q7d
Version: 0.5.63+b702
Architecture: $arch
Maintainer: q7d tests <tests@q7.test>
Section: net
Priority: optional
Description: q7d VPN client daemon (end-to-end test package)
EOF
dpkg-deb --root-owner-group -Znone -b "$work/pkg" "$work/q7d.deb" >/dev/null
deb_sum=$(sha256sum "$work/q7d.deb" | cut -d' ' -f1)

fault=$case_
case "$case_" in install | disabled) fault="" ;; esac
url=http://authority.q7.test:8480/pkg/q7d.deb
cat >"$work/scenario.json" <<EOF
{"authority": {"listen": "127.0.0.1:8480",
  "update": {"signing_key": "$build/testkeys/manifest-key.pem", "current_build": 702, "arch": "$arch",
             "package_file": "$work/q7d.deb", "download_url": "$url", "fault": "$fault"}}}
EOF
"$bin/q7-testserver" --scenario "$work/scenario.json" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 300); do
  grep -q "q7-testserver: ready" "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "q7-testserver: ready" "$work/server.log" || { cat "$work/server.log" >&2; echo "FAIL: server did not start" >&2; exit 1; }

if [ "$case_" = disabled ]; then
  mkdir -p /etc/q7d
  echo '{"auto_update": false, "auto_update_set": true}' >/etc/q7d/config.json
fi
echo precious >"$work/victim"
ln -s "$work/victim" /tmp/tolvane-update.deb

announce="q7d update: доступна сборка 702 (у нас 701) — скачиваю $url"
case "$case_" in
  install) want="$announce
q7d update: sha256 ок, ставлю dpkg -i (служба перезапустится сама)" ;;
  bad_signature) want="q7d update: манифест: invalid authority signature" ;;
  wrong_checksum) want="$announce
q7d update: sha256 не совпал: $deb_sum != $(printf %s "$deb_sum" | sha256sum | cut -d' ' -f1)" ;;
  no_arch_keys) want="q7d update: в манифесте нет полей для архитектуры $arch" ;;
  oversize) want="$announce
q7d update: sha256 не совпал: $(head -c 209715200 /dev/zero | sha256sum | cut -d' ' -f1) != $(head -c 210763776 /dev/zero | sha256sum | cut -d' ' -f1)" ;;
  redirect_loop) want="$announce
q7d update: скачивание: GET $url: stopped after 10 redirects" ;;
  disabled) want="" ;;
  *) echo "unknown case $case_" >&2; exit 2 ;;
esac

# The panel in loopback mode; its update loop's first round comes a second
# after it starts. It runs until the round's last line (and, for an install,
# dpkg's record of it) is there, then stops on SIGTERM.
"$bin/q7d-update" -web 127.0.0.1:9911 >"$work/panel.log" 2>&1 &
panel_pid=$!
want_lines=$(printf '%s' "$want" | grep -c . || true)
for _ in $(seq 900); do
  kill -0 "$panel_pid" 2>/dev/null || break
  have=$(grep -c '^q7d update:' "$work/panel.log" || true)
  if [ "$case_" = disabled ]; then
    # Nothing to wait for: give the round (due at one second) two more.
    grep -q "q7d web:" "$work/panel.log" && sleep 3 && break
  elif [ "$have" -ge "$want_lines" ]; then
    [ "$case_" != install ] && break
    grep -qs "status installed q7d:$arch 0.5.63+b702" /var/log/dpkg.log && break
  fi
  sleep 0.1
done
kill -0 "$panel_pid" 2>/dev/null || fail "the panel ended by itself: $(tail -5 "$work/panel.log")"
kill -TERM "$panel_pid" 2>/dev/null || true
wait "$panel_pid" 2>/dev/null || true
grep '^q7d update:' "$work/panel.log" >"$work/out" || true
[ "$(cat "$work/out")" = "$want" ] || fail "output:
$(cat "$work/out")
want:
$want"

# What reached the reference service.
manifest_gets=$(grep -c "GET /.well-known/q7/update-linux.json -> 200" "$work/server.log" || true)
package_gets=$(grep -c "GET /pkg/q7d.deb" "$work/server.log" || true)
case "$case_" in
  disabled) [ "$manifest_gets$package_gets" = 00 ] || fail "requests made with auto_update off" ;;
  bad_signature | no_arch_keys) [ "$manifest_gets$package_gets" = 10 ] || fail "requests: $manifest_gets manifest, $package_gets package" ;;
  redirect_loop) [ "$package_gets" -gt 10 ] || fail "only $package_gets package requests in the redirect loop" ;;
  *) [ "$manifest_gets$package_gets" = 11 ] || fail "requests: $manifest_gets manifest, $package_gets package" ;;
esac

[ "$(cat "$work/victim")" = precious ] || fail "the victim behind the planted link was written"
status=$(dpkg-query -W -f='${Status} ${Version}' q7d 2>/dev/null || true)
if [ "$case_" = install ]; then
  [ "$status" = "install ok installed 0.5.63+b702" ] || fail "package state '$status'"
  cmp -s "$bin/q7d" /usr/sbin/q7d || fail "/usr/sbin/q7d is not the packaged binary"
  [ -f /tmp/tolvane-update.deb ] && [ ! -L /tmp/tolvane-update.deb ] || fail "the package file is not a regular file"
  cmp -s "$work/q7d.deb" /tmp/tolvane-update.deb || fail "the package file does not hold the package"
  [ "$(stat -c %a /tmp/tolvane-update.deb)" = 600 ] || fail "package file mode $(stat -c %a /tmp/tolvane-update.deb)"
  grep -q "status installed q7d:$arch 0.5.63+b702" /var/log/dpkg.log || fail "dpkg.log has no installation"
else
  [ -z "$status" ] || fail "package state '$status' after a failed update"
  [ ! -e /usr/sbin/q7d ] || fail "/usr/sbin/q7d exists"
  case "$case_" in
    wrong_checksum | oversize)
      # The planted link went when the package began to arrive; the failed
      # download leaves nothing behind.
      [ ! -e /tmp/tolvane-update.deb ] && [ ! -L /tmp/tolvane-update.deb ] || fail "a download file was left behind" ;;
    *)
      # No package arrived: nothing was created, the link is as it was.
      [ "$(readlink /tmp/tolvane-update.deb)" = "$work/victim" ] || fail "the planted link was changed" ;;
  esac
fi

if [ "$failures" -ne 0 ]; then
  echo "--- server log" >&2
  tail -20 "$work/server.log" >&2
  exit 1
fi
echo "update e2e $case_: ok"
