# Shared by the tunnel benchmark scripts: builds the client and the reference
# service, sources the e2e topology helpers and sets up the teardown.
# Q7_BENCH_BUILD picks the build directory (default: build); the caller sets
# OUT_PREFIX for its scratch directory.
BUILD_DIR=${Q7_BENCH_BUILD:-build}
cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD_DIR" --target q7d-test q7-testserver >/dev/null

Q7_BUILD=$(cd "$BUILD_DIR" && pwd)
source tests/e2e/lib/topology.sh
source tests/e2e/lib/service.sh
OUT=$(mktemp -d "/tmp/${OUT_PREFIX:-q7bench}.XXXXXX")
# Under set -e nothing here may fail before topo_down has ended the service,
# the servers and the namespaces.
cleanup() {
  if [ -n "${Q7D_PID:-}" ]; then
    kill -TERM "$Q7D_PID" 2>/dev/null || true
    wait "$Q7D_PID" 2>/dev/null || true
  fi
  topo_down
}
trap cleanup EXIT

pid_of() {  # pid_of NS COMM: the first process of that name in the namespace
  local p
  for p in $(ip netns pids "$1"); do
    [ "$(cat "/proc/$p/comm" 2>/dev/null)" = "$2" ] && { echo "$p"; return 0; }
  done
  return 1
}

# nginx with a test CA named $1 in front of the service's WebSocket endpoint;
# the CA is trusted in q7d's private mount namespace only.
start_ws_front() {
  source tests/e2e/lib/ws.sh
  pki=$OUT/pki
  mkdir -p "$pki" "$Q7_E2E_DIR/nginx"
  make_ca "$1"
  issue "$1"
  trust_in_client "$1"
  start_nginx
}
