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
echo "PASS"
