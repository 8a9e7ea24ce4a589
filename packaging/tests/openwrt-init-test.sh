#!/bin/sh
# The OpenWrt init script's start_service against stand-ins for uci's
# config_* and procd's procd_* shell functions: the command procd would run
# for the shipped /etc/config/q7 and for edited settings.
#
#   openwrt-init-test.sh
here=$(cd "$(dirname "$0")/../openwrt/files" && pwd)
failures=0

# uci: the options of section 'main' of the shipped file, then the test's
# overrides (OVERRIDE_<option>=value).
config_load() {
	eval "$(sed -n "s/^[[:space:]]*option[[:space:]]\{1,\}\([a-z_]*\)[[:space:]]\{1,\}'\(.*\)'[[:space:]]*$/CONFIG_main_\1='\2'/p" "$here/q7.config")"
	for o in $OVERRIDES; do eval "CONFIG_main_${o%%=*}='${o#*=}'"; done
}
config_get() { eval "$1=\${CONFIG_$2_$3-\$4}"; }
config_get_bool() {
	config_get "$@"
	eval "case \"\$$1\" in 1|on|true|yes|enabled) $1=1 ;; *) $1=0 ;; esac"
}
procd_open_instance() { CMD=""; OPEN=1; }
procd_set_param() { [ "$1" = command ] && { shift; CMD="$*"; }; return 0; }
procd_append_param() { [ "$1" = command ] && { shift; CMD="$CMD $*"; }; return 0; }
procd_close_instance() { INSTANCE="$CMD"; OPEN=0; }

. "$here/q7d.init"

case_() {  # name, want (command, or "none"), overrides...
	name=$1 want=$2
	shift 2
	OVERRIDES="$*" INSTANCE=none OPEN=0
	start_service 2>/dev/null
	if [ "$INSTANCE" = "$want" ] && [ "$OPEN" = 0 ]; then
		echo "ok   $name"
	else
		echo "FAIL $name: got '$INSTANCE', want '$want'"
		failures=$((failures + 1))
	fi
	unset CONFIG_main_enabled CONFIG_main_web CONFIG_main_link CONFIG_main_transport CONFIG_main_route \
		CONFIG_main_node CONFIG_main_torrent_bypass
}

case_ "shipped settings run the panel" "/usr/sbin/q7d -web :911"
case_ "panel on another address" "/usr/sbin/q7d -web 192.168.1.1:911" web=192.168.1.1:911
case_ "tunnel straight from the settings" \
	"/usr/sbin/q7d -link q7://h.example:8603/KEY -connect -transport ws -route 0.0.0.0/0 -node de-1 -torrent-bypass" \
	web= link=q7://h.example:8603/KEY transport=ws node=de-1 torrent_bypass=1
case_ "tunnel without a route or node" "/usr/sbin/q7d -link q7://h.example:8603/KEY -connect -transport udp" \
	web= link=q7://h.example:8603/KEY route=
case_ "no link and no panel starts nothing" none web=
case_ "disabled starts nothing" none enabled=0

# The stopped service removes a kill switch table a run left behind.
nft() { NFT="$*"; return 1; }
NFT=none
if service_stopped && [ "$NFT" = "delete table inet q7_killswitch" ]; then
	echo "ok   the stopped service removes the kill switch table"
else
	echo "FAIL the stopped service removes the kill switch table: nft '$NFT'"
	failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
