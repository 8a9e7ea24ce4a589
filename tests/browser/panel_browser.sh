#!/usr/bin/env bash
# The panel page in a real browser: headless Chromium (Debian's build, driven
# by playwright-core) against the real `q7d -web` in the client namespace,
# with a tunnel to the reference service. The browser runs in the client
# namespace too, so nothing it does can leave the machine.
#
#   panel_browser.sh BUILD_DIR
# Screenshots of every view land in BUILD_DIR/test-artifacts/browser/.
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root (network namespaces)"; exit 77; }
Q7_BUILD=$(cd "$1" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
e2e=$(cd "$here/../e2e" && pwd)
[ -x /usr/bin/chromium ] || { echo "FAIL - /usr/bin/chromium missing (scripts/install-deps installs it)"; exit 1; }
[ -d "$here/node_modules/playwright-core" ] || { echo "FAIL - playwright-core missing: run npm ci in $here (scripts/install-deps does)"; exit 1; }
source "$e2e/lib/topology.sh"
source "$e2e/lib/service.sh"

artifacts="$Q7_BUILD/test-artifacts/browser"
mkdir -p "$artifacts"
rm -f "$artifacts"/*.png

trap topo_down EXIT
topo_up
start_web
head -c 48M /dev/zero > "$Q7_E2E_DIR/www/big.bin"
write_scenario 1400
# The service's client web API for news and support, named in the profile.
python3 - "$Q7_E2E_DIR/scenario.json" <<'PY'
import json, sys
path = sys.argv[1]
sc = json.load(open(path))
sc["control"]["profile"].update({"support_url": "http://10.77.0.2:8481/support/", "service_name": "Q7 Test",
  "registered_devices": 2, "referral_link": "https://q7.test/r/e2e", "referral_balance": 150.5})
sc["client_api"] = {"listen": "10.77.0.2:8481",
  "news": [{"title": "Новые узлы", "published_at": "2026-12-01T10:00:00Z",
            "body_html": "<p>Мы добавили <b>два</b> узла.</p><img src=x onerror=\"window.pwned=1\"><script>window.pwned=2</script>"
                         "<a href=\"javascript:window.pwned=3\">подробнее</a>"}],
  "support_messages": [{"sender": "ai", "text": "\U0001F916 Здравствуйте! Чем помочь?", "kind": "text"},
                       {"sender": "ai", "text": "журнал", "kind": "log_request"}],
  "support_typing": "ai"}
json.dump(sc, open(path, "w"), ensure_ascii=False, indent=1)
PY
start_service

# The panel on the client's WAN address (not loopback, so it makes a token),
# in the private mount namespace; the service's names resolve through its /etc/hosts.
panel_addr=10.77.0.1:8911
bg_start client_exec sh -c 'cat "$0" >> /etc/hosts; exec "$@"' "$Q7_E2E_DIR/hosts" \
  "$Q7D_TEST" -web "$panel_addr" > "$Q7_E2E_DIR/panel.log" 2>&1
wait_for_line "$Q7_E2E_DIR/panel.log" 10 "q7d web: конфиг" || { cat "$Q7_E2E_DIR/panel.log"; exit 1; }
# The generated token, read where the user reads it: the panel's settings file.
token=$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["token"])' "$Q7_E2E_DIR/etc-up/q7d/config.json")

rc=0
profile=$(mktemp -d /tmp/q7browser.XXXXXX)
ip netns exec "$Q7_NS_CLIENT" env HOME="$profile" Q7_PANEL_TOKEN="$token" Q7_KEY="$Q7_KEY" \
  node "$here/panel_test.mjs" "http://$panel_addr/" "$artifacts" "$profile" "$Q7_E2E_DIR" || rc=$?
rm -rf "$profile"

if ! grep -q "client-api: POST /support/send key=ok .* text=\"Привет из браузера" "$Q7_E2E_DIR/server.log"; then
  echo "FAIL - the support message did not reach the reference service"; rc=1
fi
if grep -qF "$token" "$Q7_E2E_DIR/panel.log"; then
  echo "FAIL - the token appears in the panel's output"; rc=1
fi
if [ "$rc" -ne 0 ]; then
  echo "--- panel.log"; tail -40 "$Q7_E2E_DIR/panel.log"; echo "--- server.log"; tail -20 "$Q7_E2E_DIR/server.log"
fi
exit "$rc"
