# Checks of an end-to-end script: each prints "ok" or "FAIL" with its
# description and the failures are counted in $fails, so one run reports
# every broken behaviour instead of stopping at the first.
fails=0
check() {  # check DESCRIPTION COMMAND...
  local what=$1; shift
  if "$@"; then echo "ok   - $what"; else echo "FAIL - $what"; fails=$((fails + 1)); fi
}
