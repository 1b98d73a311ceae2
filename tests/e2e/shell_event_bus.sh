# Two real web views of the shell: events between them arrive intact and only where
# addressed, hostile payloads run no script, the grant refuses what it must; the setup hook
# runs once after both windows exist.
# Run by tests/operator/run.sh --x-only --no-app: the shell's test program in place of pelmora.
app_launch "$PELMORA_BIN" shell_harness 60
app_wait 90 app_exited || app_fail "harness did not finish"
app_status
status=$?
cat "$PELMORA_TMP/shell_harness.out"
[ $status -eq 0 ] || app_fail "harness exit status $status"
grep -qx 'hook: windows=2 sender=1 receiver=1' "$PELMORA_TMP/shell_harness.out" \
  || app_fail "the hook did not see both windows"
grep -qx 'hook runs: 1' "$PELMORA_TMP/shell_harness.out" || app_fail "hook runs"
if grep -q "CRITICAL" "$PELMORA_TMP/shell_harness.err"; then app_fail "critical warnings"; fi
# The opener got exactly the links it should take over, then the direct calls; nothing
# outside its scope.
expected='opened url: https://example.org/blank
opened url: http://example.org/ctrl
opened url: mailto:a@example.org
opened url: tel:+34600000000
opened url: https://example.org/direct
revealed: /tmp'
actual=$(grep -E '^(opened url|revealed): ' "$PELMORA_TMP/shell_harness.out")
[ "$actual" = "$expected" ] || app_fail "opener calls differ: $actual"
