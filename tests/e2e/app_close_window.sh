# Closing the control window (Close Window, Ctrl+W) ends the whole process, hidden display
# window and loopback listener included.
# Run by tests/operator/run.sh --window "Bingo Control" (pelmora up, its control window there).
app_wait 30 app_has_keyboard "Bingo Control" || app_fail "the control window did not take the keyboard"
app_keys ctrl+w
app_wait 15 app_exited || app_fail "closing the control window left the process running"
app_status || app_fail "exit status $?"
if app_listening_45300; then app_fail "port 45300 still held"; fi
