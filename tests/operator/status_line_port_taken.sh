#!/usr/bin/env bash
# Another program holds 127.0.0.1:45300 when pelmora starts: the status line says that the
# video is not published and why, and stays so. Usage: status_line_port_taken.sh <bin folder>
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder>}
source "$(dirname "$0")/session.sh"
fail() { echo "FAIL: $*" >&2; op_dump; exit 1; }

x11_session_start "${OP_TIME_LIMIT:-180}" || exit 1
pw_session_start || exit 1
OP_PW=1
op_wait_port_free || fail "port 45300 is held by another process"
python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 45300)); s.listen(1)
print("bound", flush=True); time.sleep(170)' >"$OP_TMP/holder.out" 2>&1 &
holder=$!
trap 'kill $holder 2>/dev/null; op_session_stop' EXIT
for _ in $(seq 1 100); do grep -q bound "$OP_TMP/holder.out" && break; sleep 0.1; done
grep -q bound "$OP_TMP/holder.out" || fail "could not take the port"

"$BIN/pelmora" >"$OP_TMP/pelmora.out" 2>"$OP_TMP/pelmora.err" </dev/null &
OP_APP_PID=$!
export OP_APP_PID OP_TMP
python3 - <<'PY' || fail "status line"
import time
import pelmora_operator as p

TAKEN = "Sin vídeo: otro programa ocupa el puerto 45300. Ciérrelo y vuelva a abrir Pelmora."
status = p.StatusLine()
i, _ = status.wait_for(TAKEN, 0, 90)
# The publisher starts a second later and withdraws its source (the channel has closed):
# the line keeps saying why, the one thing the operator can act on.
time.sleep(3)
if status.texts()[i:] != [TAKEN]:
    raise p.CheckFailed("the line changed to %s" % status.texts()[i:])
print("ok: %r, and nothing else since" % TAKEN)
PY
kill -0 "$OP_APP_PID" 2>/dev/null || fail "pelmora ended"
echo PASS
