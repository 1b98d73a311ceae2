#!/usr/bin/env bash
# With 127.0.0.1:45300 taken by another process, the application writes the bind line once
# and keeps running with both windows.
source "$(dirname "$0")/lib.sh"
e2e_session pipewire
e2e_wait 90 e2e_port_free || e2e_fail "port 45300 is held by another process"
python3 -c '
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 45300)); s.listen(1)
print("bound", flush=True); time.sleep(120)' >"$E2E_TMP/holder.out" 2>&1 &
holder=$!
trap 'kill $holder 2>/dev/null; e2e_cleanup' EXIT
e2e_wait 10 grep -q bound "$E2E_TMP/holder.out" || e2e_fail "could not take the port"
e2e_start pelmora
e2e_wait 60 grep -q "^Failed to bind HTTP server on 127.0.0.1:45300: " "$E2E_TMP/pelmora.err" \
  || e2e_fail "no bind line"
e2e_wait 30 e2e_has_window "Bingo Control" || e2e_fail "no control window"
e2e_has_window "Pelmora" || e2e_fail "no display window"
sleep 3
e2e_app_exited && e2e_fail "the application ended"
n=$(grep -c "^Failed to bind HTTP server on 127.0.0.1:45300: " "$E2E_TMP/pelmora.err")
[ "$n" = 1 ] || e2e_fail "bind line written $n times (the setup hook ran more than once?)"
e2e_keys "$(e2e_window "Bingo Control")" ctrl+q
e2e_wait 15 e2e_app_exited || e2e_fail "Ctrl+Q did not end the process"
echo "PASS"
