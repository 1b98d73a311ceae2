#!/usr/bin/env bash
set -uo pipefail
# A start-up failure (here: no X display to build the windows on) ends the process with
# status 101 and its message on standard error, after the framework search line.
source "$(dirname "$0")/../../scripts/lib/app-session.sh"
BIN=${1:?usage: $0 <build bin folder>}
env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$BIN/pelmora" \
  >"$PELMORA_TMP/pelmora.out" 2>"$PELMORA_TMP/pelmora.err" </dev/null
status=$?
[ $status -eq 101 ] || app_fail "exit status $status"
grep -q "^error while running application: " "$PELMORA_TMP/pelmora.err" || app_fail "no message"
[ "$(grep -c 'Syphon framework' "$PELMORA_TMP/pelmora.out" "$PELMORA_TMP/pelmora.err" | awk -F: '{s+=$2} END {print s}')" = 1 ] \
  || app_fail "the framework search did not run first"
echo "PASS"
