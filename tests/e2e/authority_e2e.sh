#!/usr/bin/env bash
# End to end: q7d's query mode authorizes a control host through the signed
# infrastructure manifest served by the reference service.
#
#   authority_e2e.sh BUILD_DIR
#
# Runs as root in private mount and network namespaces: /etc/hosts is the
# test's own (the authority, clock and control names point at 127.0.0.1),
# nothing leaves the namespace's loopback, and the manifest cache lives under
# a temporary XDG_CONFIG_HOME. KEEP=1 leaves the work directory for a look.
set -euo pipefail

build=$(cd "${1:?usage: authority_e2e.sh BUILD_DIR}" && pwd)

if [ "${2:-}" != "--inside" ]; then
  unshare --mount --net true 2>/dev/null || { echo "skipped: cannot create namespaces" >&2; exit 77; }
  exec unshare --mount --net --propagation private "$0" "$build" --inside
fi

bin=$build/testbuild
work=$(mktemp -d /tmp/q7-authority-e2e.XXXXXX)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then
    kill "$server_pid" 2>/dev/null || true
    wait "$server_pid" 2>/dev/null || true
  fi
  [ -n "${KEEP:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

ip link set lo up
cat >"$work/hosts" <<'EOF'
127.0.0.1 localhost
127.0.0.1 authority.q7.test clock.q7.test listed.q7.test unlisted.q7.test capital.q7.test
EOF
mount --bind "$work/hosts" /etc/hosts

cat >"$work/infra.src.json" <<'EOF'
{
  "expires_at": "2999-01-01T00:00:00Z",
  "trusted_control_hosts": [
    {"host": "listed.q7.test", "status": "active", "weight": 1.50},
    {"host": "capital.q7.test", "status": "Active"},
    {"host": "10.9.9.9", "status": "active"}
  ]
}
EOF
"$bin/q7-sign-manifest" --key "$build/testkeys/manifest-key.pem" --in "$work/infra.src.json" --out "$work/infra.json"
cat >"$work/scenario.json" <<EOF
{
  "authority": {"listen": "127.0.0.1:8480", "infra_file": "$work/infra.json"},
  "control": {"listen": "127.0.0.1", "port": 8603, "secret": "ACCESS_KEY",
              "profile": {"username": "e2e-user"}}
}
EOF

"$bin/q7-testserver" --scenario "$work/scenario.json" >"$work/server.log" 2>&1 &
server_pid=$!
for _ in $(seq 100); do
  grep -q "q7-testserver: ready" "$work/server.log" && break
  sleep 0.1
done
grep -q "q7-testserver: ready" "$work/server.log" || { cat "$work/server.log" >&2; echo "FAIL: server did not start" >&2; exit 1; }

export XDG_CONFIG_HOME=$work/cfg
cache="$XDG_CONFIG_HOME/Q7 VPN/authority-infra.json"

# q7d LINK: sets rc, out and err.
query() {
  set +e
  "$bin/q7d" -link "$1" >"$work/out" 2>"$work/err"
  rc=$?
  set -e
  out=$(cat "$work/out")
  err=$(cat "$work/err")
}

expect_refused() {
  local host=$1
  query "q7://$host:8603/ACCESS_KEY"
  [ "$rc" = 1 ] || fail "$host: exit $rc, want 1"
  [ "$err" = "q7d: authorize $host: Неавторизованный сервис" ] || fail "$host: stderr '$err'"
}

# Authorized: the profile is fetched from the control server and printed.
expect_authorized() {
  local host=$1
  query "q7://$host:8603/ACCESS_KEY"
  [ "$rc" = 0 ] || fail "$host: exit $rc, stderr '$err'"
  [ -z "$err" ] || fail "$host: stderr '$err'"
  case "$out" in
    "authorized:  $host:8603"*"user:        e2e-user"*) ;;
    *) fail "$host: stdout '$out'" ;;
  esac
}

expect_refused unlisted.q7.test
[ ! -e "$cache" ] || fail "a manifest that does not list the host was cached"
expect_refused capital.q7.test  # "Active" is not "active"
expect_refused 10.9.9.9         # addresses never come from the manifest

expect_authorized listed.q7.test
[ -f "$cache" ] || fail "the verified manifest was not cached"
[ "$(stat -c %a "$cache")" = 600 ] || fail "cache file mode $(stat -c %a "$cache")"
[ "$(stat -c %a "$(dirname "$cache")")" = 700 ] || fail "cache directory mode"
grep -q '"weight": 1.50' "$cache" || fail "cache lost the number's literal text"
grep -q "GET /.well-known/q7/infra.json -> 200" "$work/server.log" || fail "no manifest request reached the server"

# With the authority serving a badly signed manifest, the cached one still
# vouches for the host, without a fetch.
cat >"$work/infra.json" <<'EOF'
{"trusted_control_hosts": [{"host": "unlisted.q7.test", "status": "active"}], "signature": "MEUCIQ=="}
EOF
requests=$(grep -c "GET /.well-known/q7/infra.json" "$work/server.log")
expect_authorized LISTED.Q7.TEST
[ "$(grep -c "GET /.well-known/q7/infra.json" "$work/server.log")" = "$requests" ] ||
  fail "a cached host caused a manifest fetch"
expect_refused unlisted.q7.test

# A tampered cache is not trusted (and the authority is gone).
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""
sed -i 's/"listed.q7.test"/"unlisted.q7.test"/' "$cache"
grep -q '"unlisted.q7.test"' "$cache" || fail "cache not tampered"
expect_refused unlisted.q7.test
expect_refused listed.q7.test

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "authority e2e: ok"
