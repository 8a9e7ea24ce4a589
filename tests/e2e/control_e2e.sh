#!/usr/bin/env bash
# End to end: the q7d command line, and query mode against the reference
# service's control channel over real sockets.
#
#   control_e2e.sh cli|query|faults BUILD_DIR
#
# Runs in a private network namespace with only loopback, so the fixed
# control port 8603 and every lookup stay inside it. 127.0.0.1 is a built-in
# trusted host of the test build, so no manifest is needed. KEEP=1 leaves the
# work directory for a look.
set -uo pipefail

part=${1:?usage: control_e2e.sh cli|query|faults BUILD_DIR}
build=$(cd "${2:?usage: control_e2e.sh cli|query|faults BUILD_DIR}" && pwd)

if [ "${3:-}" != "--inside" ]; then
  if unshare --net true 2>/dev/null; then
    exec unshare --net "$0" "$part" "$build" --inside
  elif unshare --map-root-user --net true 2>/dev/null; then
    exec unshare --map-root-user --net "$0" "$part" "$build" --inside
  fi
  echo "SKIP: cannot create a network namespace" >&2
  exit 77
fi
ip link set lo up

q7d=$build/testbuild/q7d
server=$build/testbuild/q7-testserver
work=$(mktemp -d /tmp/q7-control-e2e.XXXXXX)
server_pid=""
cleanup() {
  stop_server
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY Q7_RU_DIRECT
export HOME=$work XDG_CONFIG_HOME=$work/config

failures=0
check() {  # name, want, got
  if [ "$2" != "$3" ]; then
    echo "FAIL $1"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$3") | head -20
    failures=$((failures + 1))
  else
    echo "ok   $1"
  fi
}

# Runs q7d; leaves $out, $err (exact bytes, trailing newline kept as "|") and $rc.
run_q7d() {
  "$q7d" "$@" >"$work/out" 2>"$work/err"
  rc=$?
  out="$(cat "$work/out"; printf '|')"
  err="$(cat "$work/err"; printf '|')"
}

starts=0
start_server() {  # scenario file
  stop_server
  # A fresh log per start: the previous one already holds a "ready" line.
  starts=$((starts + 1))
  log=$work/server-$starts.log
  "$server" --scenario "$1" >"$log" 2>&1 &
  server_pid=$!
  for _ in $(seq 200); do
    grep -q "q7-testserver: ready" "$log" 2>/dev/null && return 0
    kill -0 "$server_pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "reference service did not start:"
  cat "$log"
  exit 1
}

stop_server() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null
    wait "$server_pid" 2>/dev/null
    server_pid=""
  fi
}

scenario() {  # file, extra keys of the "control" section
  cat >"$1" <<EOF
{"control": {"listen": "127.0.0.1", "secret": "ACCESS/KEY", "max_skew_seconds": 300,
  "profile": {
    "username": "alice", "expires_at": "2026-01-31T00:00:00Z", "current_tariff_name": "  ",
    "max_connections": 3, "active_sessions": 2, "transport": " QUIC ", "cipher": "ChaCha",
    "nodes": [
      {"id": " de-1 ", "name": "Германия — Франкфурт, основной узел", "host": "de1.q7.test", "control_port": 8603,
       "online": true, "load_percent": 37},
      {"id": "nl-1", "name": "NL", "host": "nl1.q7.test", "control_port": 9603}
    ]$2}}}
EOF
}

usage_listing="Usage of $q7d:
  -connect
    	bring up the tunnel (Linux only): open data session, create TUN, route -route into it
  -link string
    	q7:// activation link, e.g. q7://host:8603/ACCESS_KEY
  -list-nodes
    	print the profile's nodes as TSV (id\\tname\\thost\\tport\\tonline\\tload) and exit — used by the LuCI node picker
  -node string
    	preferred node id to connect through (empty = server default; ids come from the profile's node list)
  -route string
    	CIDR to route into the tunnel in -connect mode (e.g. 0.0.0.0/0 or 10.0.0.0/24)
  -ru-direct
    	router only: route the server's direct policy (e.g. .ru) OUT the WAN, bypassing the tun, with a STRICT kill-switch (also enabled by Q7_RU_DIRECT=1)
  -torrent-bypass
    	route detected BitTorrent/P2P traffic OUT the WAN instead of the tunnel (same detector as the Windows client; needs the direct-route worker, i.e. use together with -ru-direct or on its own — /32 routes go via the WAN)
  -transport string
    	data transport preference: udp|tcp|quic|ws (ws — маскировка под сайт на :443; quic недоступен в сборках -tags noquic) (default \"udp\")
  -web string
    	Linux only: run the web control panel on this address (e.g. :911 or 127.0.0.1:911) — a self-contained UI that supervises the tunnel, replacing LuCI+uci
  -web-token string
    	auth token for the web panel (overrides the saved one; empty keeps/creates one)
"

profile_text="authorized:  127.0.0.1:9000
user:        alice
expires:     2026-01-31T00:00:00Z
tariff:      —
devices:     2 active / 3 max
transport:   quic   cipher: chacha20-poly1305
nodes:       2
  - Германия — Франкфурт, основной узел de1.q7.test:8603  [online, load 37%]
  - NL                     nl1.q7.test:9603  [offline, load 0%]
"

# The link's port (9000) is only displayed: the control connection goes to 8603.
link='q7://127.0.0.1:9000/ACCESS%2FKEY'
fetch_prefix='q7d: fetch profile from 127.0.0.1:8603: '
link_prefix='q7d: fetch profile from 127.0.0.1:9000: '

case $part in
cli)
  run_q7d -h
  check "-h prints the listing" "0 | ${usage_listing}|" "$rc $out $err"
  run_q7d -help
  check "-help prints the listing" "0 ${usage_listing}|" "$rc $err"
  run_q7d -bogus "$link"
  check "unknown flag" "2 | flag provided but not defined: -bogus
${usage_listing}|" "$rc $out $err"
  run_q7d -connect=maybe
  check "malformed boolean" "2 invalid boolean value \"maybe\" for -connect: parse error
${usage_listing}|" "$rc $err"
  run_q7d -transport tcp
  check "missing link" "2 | usage: q7d -link q7://HOST:PORT/ACCESS_KEY
|" "$rc $out $err"
  run_q7d 'q7://127.0.0.1:0/KEY'
  check "bad link" "1 | q7d: parse link: invalid control port
|" "$rc $out $err"
  run_q7d -transport ' WS ' 127.0.0.1:8603/KEY  # nothing listens on 443 here
  check "ws carrier" "1 ${fetch_prefix}dial tcp 127.0.0.1:443: connect: connection refused
|" "$rc $err"
  run_q7d 127.0.0.1:8603/KEY
  case "$rc $err" in
    "1 ${fetch_prefix}dial tcp 127.0.0.1:8603: connect: "[Cc]"onnection refused"*) check "dead port" x x ;;
    *) check "dead port" "1 ${fetch_prefix}dial tcp 127.0.0.1:8603: connect: connection refused" "$rc $err" ;;
  esac
  ;;

query)
  scenario "$work/good.json" ""
  start_server "$work/good.json"
  run_q7d -link "$link"
  check "profile printed" "0 ${profile_text}| |" "$rc $out $err"
  run_q7d 127.0.0.1:9000/ACCESS%2FKEY
  check "positional link without scheme" "0 ${profile_text}|" "$rc $out"
  run_q7d -list-nodes -link "$link"
  check "node table" "0 de-1	Германия — Франкфурт, основной узел	de1.q7.test	8603	1	37
nl-1	NL	nl1.q7.test	9603	0	0
| |" "$rc $out $err"

  scenario "$work/blocked.json" ', "connection_blocked": true, "connection_blocked_reason": "подписка истекла"'
  start_server "$work/blocked.json"
  run_q7d -link "$link"
  check "blocked account" "1 ${profile_text}| q7d: access blocked: подписка истекла
|" "$rc $out $err"
  run_q7d -list-nodes -link "$link"
  check "blocked account, node table" "0 |" "$rc $err"
  ;;

faults)
  for f in 'refuse:подписка не найдена:подписка не найдена' 'refuse::profile request rejected' \
           'close::EOF' 'truncate::unexpected EOF' 'bad_length::aead frame bad length' \
           'short_plaintext::aead response too short' 'json_truncated::aead response truncated' \
           'wrong_key::cipher: message authentication failed' 'stall::i/o timeout'; do
    IFS=: read -r fault message want <<<"$f"
    cat >"$work/fault.json" <<EOF
{"control": {"listen": "127.0.0.1", "secret": "ACCESS/KEY", "profile": {"username": "alice"},
  "fault": "$fault", "message": "$message"}}
EOF
    start_server "$work/fault.json"
    run_q7d -link "$link"
    check "fault $fault${message:+ with a message}" "1 | ${link_prefix}${want}
|" "$rc $out $err"
  done

  # A fault for "open" leaves "profile" alone.
  cat >"$work/fault.json" <<EOF
{"control": {"listen": "127.0.0.1", "secret": "ACCESS/KEY", "profile": {"username": "alice"},
  "faults": {"open": {"fault": "refuse", "message": "no sessions"}}}}
EOF
  start_server "$work/fault.json"
  run_q7d -list-nodes -link "$link"
  check "per-action fault" "0 |" "$rc $err"

  # A key the server does not know: it drops the connection unanswered.
  run_q7d -link 'q7://127.0.0.1:8603/OTHER'
  check "unknown access key" "1 ${fetch_prefix}EOF
|" "$rc $err"

  # An answer of the wrong shape is a decoding error, not a crash.
  cat >"$work/fault.json" <<EOF
{"control": {"listen": "127.0.0.1", "secret": "ACCESS/KEY", "json_text": {"profile": "{\"status\":\"ok\",\"max_connections\":\"3\"}"}}}
EOF
  start_server "$work/fault.json"
  run_q7d -link "$link"
  case "$rc $err" in
    "1 ${link_prefix}decode control response: "*max_connections*) check "wrong JSON type" x x ;;
    *) check "wrong JSON type" "1 ${link_prefix}decode control response: ...max_connections..." "$rc $err" ;;
  esac
  ;;
*)
  echo "unknown part $part" >&2
  exit 2
  ;;
esac

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "all checks passed"
