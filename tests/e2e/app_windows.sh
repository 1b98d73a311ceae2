# The application: both windows exist, only "Bingo Control" is on screen at 1024 wide and
# (under its menu bar) 768 high, "Pelmora" is never mapped; the setup hook has started the
# loopback listener; Ctrl+Q ends the process.
# Run by tests/operator/run.sh --window "Bingo Control", pelmora started with arguments (which
# it ignores).
app_wait 30 app_has_window "Pelmora" || app_fail "no display window"
control=$(app_window "Bingo Control")
display=$(app_window "Pelmora")
[ "$(app_map_state "$control")" = "IsViewable" ] || app_fail "control window not mapped"
read -r w h <<<"$(app_geometry "$control")"
[ "$w" = 1024 ] || app_fail "control window width $w"
# The page area is 1024 x 768; the menu bar sits above it in the same window.
{ [ "$h" -ge 768 ] && [ "$h" -le 830 ]; } || app_fail "control window height $h"
app_wait 20 app_listening_45300 || app_fail "the setup hook did not start the listener"
sleep 2
[ "$(app_map_state "$display")" = "IsUnMapped" ] || app_fail "display window is mapped"
[ "$(app_windows "Bingo Control" | wc -l)" = 1 ] || app_fail "control window twice"
[ "$(app_windows "Pelmora" | wc -l)" = 1 ] || app_fail "display window twice"
grep -q "Failed to bind" "$PELMORA_TMP/pelmora.err" && app_fail "bind failed"

app_wait 30 app_has_keyboard "Bingo Control" || app_fail "the control window did not take the keyboard"
app_keys ctrl+q
app_wait 15 app_exited || app_fail "Ctrl+Q did not end the process"
app_status || app_fail "exit status $? after Ctrl+Q"
