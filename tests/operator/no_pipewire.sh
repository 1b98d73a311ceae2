#!/usr/bin/env bash
# With no PipeWire daemon at all the publisher cannot create its server: the application
# says so once and keeps serving the operator; the display page's pictures are still
# received and answered. Usage: no_pipewire.sh <build bin folder>
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder>}
source "$(dirname "$0")/session.sh"
fail() { echo "FAIL: $*" >&2; op_dump; exit 1; }

op_session_start "$BIN" no-pipewire || { op_dump; exit 1; }
export OP_ARTIFACTS=${OP_ARTIFACTS:-$OP_TMP/artifacts}
python3 - <<'PY' || fail "operator checks"
import os, time
import pelmora_operator as p

err = os.path.join(os.environ["OP_TMP"], "pelmora.err")
line = "Failed to start Syphon Server: ServerCreationFailed\n"
# The publisher waits a second before it creates its server.
p.wait_until("the server failure on standard error", lambda: line in open(err).read(), 60)
op = p.Operator(timeout=60)
p.run("xdotool", "mousemove", "1900", "1060")
# The operator goes on calling numbers: the page marks them, and every picture the display
# page sends after the failure is still taken by the receiver (the port answers).
op.click(int(op.w * 0.4), op.h - 101)
op.type_number("17")
marked = lambda: op.boxes_of(op.capture(), (0xFA, 0xFA, 0xFB))
p.wait_until("17 marked on the control page", lambda: len(marked()) == 1, 40, 0.3)
op.type_number("5")
p.wait_until("5 marked on the control page", lambda: len(marked()) == 2, 40, 0.3)
if not p.port_answers():
    raise p.CheckFailed("port 45300 does not answer")
status = p.post_frame(bytes((0, 255, 0, 255)) * (p.WIDTH * p.HEIGHT))
if status != 200:
    raise p.CheckFailed("a frame POST was answered %d, not 200" % status)
text = open(err).read()
if text.count("Failed to start Syphon Server") != 1:
    raise p.CheckFailed("standard error:\n" + text)
# The status line says it too, and why, from the publisher's failure on.
status = p.StatusLine()
none = "Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Inicie PipeWire y vuelva a abrir Pelmora."
i, _ = status.wait_for(none, 0, 10)
if status.texts()[i:] != [none]:
    raise p.CheckFailed("the status line changed to %s" % status.texts()[i:])
print("ok: server failure reported once; the operator's calls and the receiver still work")
print("ok: the status line: %r" % none)
PY
kill -0 "$OP_APP_PID" 2>/dev/null || fail "pelmora ended"
echo PASS
