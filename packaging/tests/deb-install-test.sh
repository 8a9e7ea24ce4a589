#!/usr/bin/env bash
# Installs a q7d .deb with dpkg in an isolated root and checks what the
# package does, without the host's package database or files ever seeing it:
# a private mount namespace puts overlays (upper layer on a tmpfs) over /usr,
# /etc and /var, and an empty tmpfs over /run so that the maintainer scripts
# find no running systemd to talk to.
#
#   deb-install-test.sh PACKAGE.deb
set -euo pipefail
deb=$(realpath "${1:?usage: deb-install-test.sh PACKAGE.deb}")
if [ "${2:-}" != "--inside" ]; then
  exec unshare --mount --propagation private --pid --fork "$0" "$deb" --inside
fi

source "$(dirname "$0")/overlay-root.sh"
overlay_root /tmp/q7-deb-root.XXXXXX
mount -t tmpfs tmpfs /run
printf '#!/bin/sh\nexit 101\n' > /usr/sbin/policy-rc.d  # and no service is ever started
chmod 755 /usr/sbin/policy-rc.d

failures=0
check() {  # name, command...
  local name=$1
  shift
  if "$@"; then echo "ok   $name"; else echo "FAIL $name"; failures=$((failures + 1)); fi
}
status() { dpkg-query -W -f='${Status}' q7d 2>/dev/null || true; }
unit=/lib/systemd/system/q7d.service

dpkg -i "$deb"
check "installed" test "$(status)" = "install ok installed"
check "enabled for multi-user.target" test -L /etc/systemd/system/multi-user.target.wants/q7d.service
help=$(/usr/sbin/q7d -h 2>&1) && rc=0 || rc=$?
check "q7d -h runs" test "$rc:${help%%$'\n'*}" = "0:Usage of /usr/sbin/q7d:"
verify=$(systemd-analyze verify "$unit" 2>&1) && rc=0 || rc=$?
[ -z "$verify" ] || echo "$verify"
check "systemd-analyze verify" test "$rc" = 0 -a -z "$(grep -i 'q7d' <<<"$verify")"
# The unit's sandbox, as systemd rates it (0 safest to 10; 7.8 without one).
security=$(systemd-analyze security --offline=true --threshold=35 "$unit" 2>&1) && rc=0 || rc=$?
echo "systemd-analyze security: $(tail -n1 <<<"$security")"
check "exposure of q7d.service at most 3.5" test "$rc" = 0

# An update as the panel installs it: dpkg -i from inside the service, which
# has only the unit's capability set.
caps=$(sed -n 's/^CapabilityBoundingSet=//p' "$unit" | tr 'A-Z' 'a-z' | sed 's/cap_/+/g; s/ /,/g')
check "upgrade within the unit's capabilities" setpriv --bounding-set "-all,$caps" dpkg -i "$deb"
check "installed after the upgrade" test "$(status)" = "install ok installed"

mkdir -p /etc/q7d
echo '{}' > /etc/q7d/config.json
dpkg -r q7d
check "remove deletes the program" test ! -e /usr/sbin/q7d
check "remove keeps /etc/q7d" test -f /etc/q7d/config.json
dpkg -P q7d
check "purge deletes /etc/q7d" test ! -e /etc/q7d
check "purge forgets the package" test -z "$(status)"
[ "$failures" -eq 0 ] || { echo "$failures check(s) failed"; exit 1; }
