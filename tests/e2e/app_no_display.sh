#!/usr/bin/env bash
# A start-up failure (here: no X display to build the windows on) ends the process with
# status 101 and its message on standard error, after the framework search line.
source "$(dirname "$0")/lib.sh"
env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$E2E_BIN/pelmora" \
  >"$E2E_TMP/pelmora.out" 2>"$E2E_TMP/pelmora.err" </dev/null
status=$?
[ $status -eq 101 ] || e2e_fail "exit status $status"
grep -q "^error while running application: " "$E2E_TMP/pelmora.err" || e2e_fail "no message"
[ "$(grep -c 'Syphon framework' "$E2E_TMP/pelmora.out" "$E2E_TMP/pelmora.err" | awk -F: '{s+=$2} END {print s}')" = 1 ] \
  || e2e_fail "the framework search did not run first"
echo "PASS"
