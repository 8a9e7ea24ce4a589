#!/usr/bin/env bash
# The flow gateway's tests once more with TCP ended in the kernel: the same
# GoogleTest cases, with a real TUN device in a network namespace of their
# own (see tests/unit/flow/gateway_fixture.h).
#   flow_kernel_core.sh BUILD_DIR
set -euo pipefail
[ "$(id -u)" -eq 0 ] || { echo "needs root for a network namespace"; exit 77; }
unshare --net true 2>/dev/null || { echo "no network namespaces"; exit 77; }
exec unshare --net env Q7_TEST_KERNEL_CORE=1 "$1/tests/unit_flow" --gtest_filter='GatewayFixture.*:RelayHub.*'
