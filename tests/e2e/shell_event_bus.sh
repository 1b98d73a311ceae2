#!/usr/bin/env bash
# Two real web views of the shell: events between them arrive intact and only where
# addressed, hostile payloads run no script, the grant refuses what it must; the setup hook
# runs once after both windows exist.
source "$(dirname "$0")/lib.sh"
e2e_session
e2e_start shell_harness 60
e2e_wait 90 e2e_app_exited || e2e_fail "harness did not finish"
e2e_app_status
status=$?
cat "$E2E_TMP/shell_harness.out"
[ $status -eq 0 ] || e2e_fail "harness exit status $status"
grep -qx 'hook: windows=2 sender=1 receiver=1' "$E2E_TMP/shell_harness.out" \
  || e2e_fail "the hook did not see both windows"
grep -qx 'hook runs: 1' "$E2E_TMP/shell_harness.out" || e2e_fail "hook runs"
if grep -q "CRITICAL" "$E2E_TMP/shell_harness.err"; then e2e_fail "critical warnings"; fi
# The opener got exactly the links it should take over, then the direct calls; nothing
# outside its scope.
expected='opened url: https://example.org/blank
opened url: http://example.org/ctrl
opened url: mailto:a@example.org
opened url: tel:+34600000000
opened url: https://example.org/direct
revealed: /tmp'
actual=$(grep -E '^(opened url|revealed): ' "$E2E_TMP/shell_harness.out")
[ "$actual" = "$expected" ] || e2e_fail "opener calls differ: $actual"
echo "PASS"
