# With 127.0.0.1:45300 taken by another process, the application writes the bind line once
# and keeps running with both windows.
# Run by tests/operator/run.sh --port-held (the port held, then pelmora started, not waited for).
app_wait 60 grep -q "^Failed to bind HTTP server on 127.0.0.1:45300: " "$PELMORA_TMP/pelmora.err" \
  || app_fail "no bind line"
app_wait 30 app_has_window "Bingo Control" || app_fail "no control window"
app_has_window "Pelmora" || app_fail "no display window"
sleep 3
app_exited && app_fail "the application ended"
n=$(grep -c "^Failed to bind HTTP server on 127.0.0.1:45300: " "$PELMORA_TMP/pelmora.err")
[ "$n" = 1 ] || app_fail "bind line written $n times (the setup hook ran more than once?)"
app_wait 30 app_has_keyboard "Bingo Control" || app_fail "the control window did not take the keyboard"
app_keys ctrl+q
app_wait 15 app_exited || app_fail "Ctrl+Q did not end the process"
