# A start-up failure (here: no X display to build the windows on) ends the process with
# status 101 and its message on standard error, after the framework search line.
# Run by tests/operator/run.sh --no-session: nothing is started for it.
env -u DISPLAY -u WAYLAND_DISPLAY timeout 60 "$PELMORA_BIN/pelmora" \
  >"$PELMORA_TMP/pelmora.out" 2>"$PELMORA_TMP/pelmora.err" </dev/null
status=$?
[ $status -eq 101 ] || app_fail "exit status $status"
grep -q "^error while running application: " "$PELMORA_TMP/pelmora.err" || app_fail "no message"
[ "$(grep -c 'Syphon framework' "$PELMORA_TMP/pelmora.out" "$PELMORA_TMP/pelmora.err" | awk -F: '{s+=$2} END {print s}')" = 1 ] \
  || app_fail "the framework search did not run first"
