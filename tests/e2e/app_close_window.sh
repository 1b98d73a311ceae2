#!/usr/bin/env bash
set -uo pipefail
# Closing the control window (Close Window, Ctrl+W) ends the whole process, hidden display
# window and loopback listener included.
source "$(dirname "$0")/../../scripts/lib/app-session.sh"
BIN=${1:?usage: $0 <build bin folder>}
app_up 170 "$BIN"
app_wait 30 app_has_keyboard "Bingo Control" || app_fail "the control window did not take the keyboard"
app_keys ctrl+w
app_wait 15 app_exited || app_fail "closing the control window left the process running"
app_status || app_fail "exit status $?"
app_listening_45300 && app_fail "port 45300 still held"
echo "PASS"
