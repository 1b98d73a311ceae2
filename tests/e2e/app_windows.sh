#!/usr/bin/env bash
# The application: both windows exist, only "Bingo Control" is on screen at 1024 wide and
# (under its menu bar) 768 high, "Pelmora" is never mapped; the setup hook has started the
# loopback listener; Ctrl+Q ends the process.
source "$(dirname "$0")/lib.sh"
e2e_session pipewire
e2e_wait 90 e2e_port_free || e2e_fail "port 45300 is held by another process"
e2e_start pelmora --help -x ignored  # arguments are ignored
e2e_wait 60 e2e_has_window "Bingo Control" || e2e_fail "no control window"
e2e_wait 30 e2e_has_window "Pelmora" || e2e_fail "no display window"
control=$(e2e_window "Bingo Control")
display=$(e2e_window "Pelmora")
[ "$(e2e_map_state "$control")" = "IsViewable" ] || e2e_fail "control window not mapped"
read -r w h <<<"$(e2e_geometry "$control")"
[ "$w" = 1024 ] || e2e_fail "control window width $w"
# The page area is 1024 x 768; the menu bar sits above it in the same window.
{ [ "$h" -ge 768 ] && [ "$h" -le 830 ]; } || e2e_fail "control window height $h"
e2e_wait 20 e2e_listening_45300 || e2e_fail "the setup hook did not start the listener"
sleep 2
[ "$(e2e_map_state "$display")" = "IsUnMapped" ] || e2e_fail "display window is mapped"
[ "$(e2e_windows "Bingo Control" | wc -l)" = 1 ] || e2e_fail "control window twice"
[ "$(e2e_windows "Pelmora" | wc -l)" = 1 ] || e2e_fail "display window twice"
grep -q "Failed to bind" "$E2E_TMP/pelmora.err" && e2e_fail "bind failed"

e2e_keys "$control" ctrl+q
e2e_wait 15 e2e_app_exited || e2e_fail "Ctrl+Q did not end the process"
e2e_app_status || e2e_fail "exit status $? after Ctrl+Q"
echo "PASS"
