#!/bin/sh
# The OpenWrt init script's start_service against stand-ins for uci's
# config_* and procd's procd_* shell functions: the command procd would run
# for the shipped /etc/config/q7 and for edited settings, and, for the
# tunnel, that the command procd runs hands q7d the link on fd 3 while no
# argument holds the access key.
#
#   openwrt-init-test.sh
#
# Runs under /bin/sh, then once more under busybox's ash (the shell of
# OpenWrt) when busybox is installed.
here=$(cd "$(dirname "$0")/../openwrt/files" && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
shell=${Q7_INIT_TEST_SHELL:-/bin/sh}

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
# procd: CMD is the command as one line, ARGV the same words quoted for
# eval, so that the test can run exactly what procd would.
quote() { printf "'%s'" "$(printf '%s' "$1" | sed "s/'/'\\\\''/g")"; }
add_words() { for w in "$@"; do ARGV="$ARGV $(quote "$w")"; done; }
procd_open_instance() { CMD="" ARGV="" ENV="" FILES="" OPEN=1; }
procd_set_param() {
	p=$1
	shift
	case "$p" in
		command) CMD="$*" ARGV="" && add_words "$@" ;;
		env) ENV="$*" ;;
		file) FILES="$*" ;;
	esac
	return 0
}
procd_append_param() { [ "$1" = command ] && { shift; CMD="$CMD $*"; add_words "$@"; }; return 0; }
procd_close_instance() { INSTANCE="$CMD" OPEN=0; }

. "$here/q7d.init"
LINK_FILE=$tmp/q7d.link
wrap="/bin/sh -c exec \"\$@\" 3<\"\$0\" $LINK_FILE"

fail() { echo "FAIL $*"; failures=$((failures + 1)); }
case_() {  # name, want (command, or "none"), overrides...
	name=$1 want=$2
	shift 2
	OVERRIDES="$*" INSTANCE=none OPEN=0
	start_service 2>/dev/null
	if [ "$INSTANCE" = "$want" ] && [ "$OPEN" = 0 ]; then
		echo "ok   $name"
	else
		fail "$name: got '$INSTANCE', want '$want'"
	fi
	unset CONFIG_main_enabled CONFIG_main_web CONFIG_main_link CONFIG_main_transport CONFIG_main_route \
		CONFIG_main_node CONFIG_main_torrent_bypass
}
check() {  # name, command...
	name=$1
	shift
	if "$@"; then echo "ok   $name"; else fail "$name"; fi
}
no_link_file() { [ ! -e "$LINK_FILE" ]; }

# Left by an earlier start, readable by all: replaced, not written into.
for f in "$LINK_FILE" "$LINK_FILE.new"; do echo q7://old.example:8603/OLD > "$f" && chmod 644 "$f"; done
case_ "tunnel straight from the settings" \
	"$wrap /usr/sbin/q7d -connect -transport ws -route 0.0.0.0/0 -node de-1 -torrent-bypass" \
	web= link=q7://h.example:8603/KEY-s3cr3t transport=ws node=de-1 torrent_bypass=1
check "the key is on no argument" eval 'case "$INSTANCE" in *s3cr3t*) false ;; esac'
check "the link is in a file only root can read" \
	test "$(cat "$LINK_FILE")" = q7://h.example:8603/KEY-s3cr3t -a "$(ls -l "$LINK_FILE" | cut -c1-10)" = -rw-------
check "q7d is told to read fd 3" test "$ENV" = Q7_LINK_FD=3
check "procd restarts the tunnel when the link changes" test "$FILES" = "$LINK_FILE"

# What procd runs, with q7d replaced by a stand-in that records its process
# id, arguments, environment and what it reads on the descriptor it is told.
cat > "$tmp/q7d" <<'EOF'
#!/bin/sh
{ echo "$$"; echo "$*"; echo "fd=$Q7_LINK_FD"; cat <&3; } > "$(dirname "$0")/seen"
EOF
chmod 755 "$tmp/q7d"
PROG=$tmp/q7d
OVERRIDES="web= link=q7://h.example:8603/KEY-s3cr3t route=" INSTANCE=none
start_service 2>/dev/null
eval "set -- $ARGV"
[ "$1" = /bin/sh ] && shift && set -- $shell "$@"
env $ENV "$@" &
pid=$!
wait "$pid"
check "the command procd runs becomes q7d with the link on fd 3" test "$(cat "$tmp/seen")" = "$pid
-connect -transport udp
fd=3
q7://h.example:8603/KEY-s3cr3t"
PROG=/usr/sbin/q7d

case_ "tunnel without a route or node" "$wrap /usr/sbin/q7d -connect -transport udp" \
	web= link=q7://h.example:8603/KEY route=
case_ "shipped settings run the panel" "/usr/sbin/q7d -web :911"
check "the panel leaves no link file behind" no_link_file
case_ "panel on another address" "/usr/sbin/q7d -web 192.168.1.1:911" web=192.168.1.1:911
: > "$LINK_FILE"
case_ "no link and no panel starts nothing" none web=
check "and leaves no link file" no_link_file
case_ "disabled starts nothing" none enabled=0
: > "$LINK_FILE"
stop_service
check "stopping removes the link file" no_link_file

# The stopped service removes a kill switch table a run left behind.
nft() { NFT="$*"; return 1; }
NFT=none
if service_stopped && [ "$NFT" = "delete table inet q7_killswitch" ]; then
	echo "ok   the stopped service removes the kill switch table"
else
	echo "FAIL the stopped service removes the kill switch table: nft '$NFT'"
	failures=$((failures + 1))
fi

if [ -z "${Q7_INIT_TEST_SHELL:-}" ] && command -v busybox >/dev/null 2>&1; then
	echo "under busybox ash:"
	Q7_INIT_TEST_SHELL="busybox sh" busybox sh "$0" || failures=$((failures + 1))
fi
[ "$failures" -eq 0 ]
