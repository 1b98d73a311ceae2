#!/usr/bin/env bash
# Closing the control window (Close Window, Ctrl+W) ends the whole process, hidden display
# window and loopback listener included.
source "$(dirname "$0")/lib.sh"
e2e_session pipewire
e2e_wait 90 e2e_port_free || e2e_fail "port 45300 is held by another process"
e2e_start pelmora
e2e_wait 60 e2e_has_window "Bingo Control" || e2e_fail "no control window"
e2e_wait 20 e2e_listening_45300 || e2e_fail "no listener"
e2e_keys "$(e2e_window "Bingo Control")" ctrl+w
e2e_wait 15 e2e_app_exited || e2e_fail "closing the control window left the process running"
e2e_app_status || e2e_fail "exit status $?"
e2e_listening_45300 && e2e_fail "port 45300 still held"
echo "PASS"
