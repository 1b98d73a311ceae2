# Sourceable: everything an operator run needs, started here and stopped on exit.
#
#   source tests/operator/session.sh
#   op_session_start <bin folder> [pipewire|no-pipewire]  # Xvfb, PipeWire, pelmora
#   ...  $OP_APP_PID, $OP_TMP/pelmora.out, $OP_TMP/pelmora.err
#   (everything is stopped by the EXIT trap, or op_session_stop)

OP_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export PYTHONDONTWRITEBYTECODE=1
export PYTHONPATH="$OP_ROOT/tests/operator${PYTHONPATH:+:$PYTHONPATH}"
OP_TMP=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-op.XXXXXX")
OP_APP_PID=
OP_PW=0
source "$OP_ROOT/scripts/lib/x11-session.sh"
source "$OP_ROOT/scripts/lib/pipewire-session.sh"

op_session_stop() {
  if [ -n "$OP_APP_PID" ] && kill -0 "$OP_APP_PID" 2>/dev/null; then
    kill "$OP_APP_PID" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$OP_APP_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$OP_APP_PID" 2>/dev/null
    wait "$OP_APP_PID" 2>/dev/null
  fi
  OP_APP_PID=
  [ "$OP_PW" = 1 ] && pw_session_stop
  OP_PW=0
  x11_session_stop
  if [ -n "${OP_KEEP_TMP:-}" ]; then echo "kept $OP_TMP" >&2; else rm -rf "$OP_TMP"; fi
}
trap op_session_stop EXIT
trap 'exit 130' INT TERM

op_dump() {
  local f
  for f in "$OP_TMP"/*.out "$OP_TMP"/*.err; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 30 "$f"; } >&2
  done
}

op_session_start() {
  local bin=$1 mode=${2:-pipewire}
  [ -x "$bin/pelmora" ] || { echo "no $bin/pelmora" >&2; return 1; }
  x11_session_start "${OP_TIME_LIMIT:-400}" || return 1
  if [ "$mode" = pipewire ]; then
    pw_session_start || return 1
    OP_PW=1
  else
    # No daemon: a runtime folder where no PipeWire socket can be found.
    export XDG_RUNTIME_DIR=$OP_TMP/runtime
    mkdir -p -m 700 "$XDG_RUNTIME_DIR"
    unset PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS
  fi
  op_start_app "$bin"
}

# Starts pelmora and waits until it listens on 45300. Another program (a developer's own
# run) may take the port between our look and the application's bind: then try again.
op_start_app() {
  local bin=$1 attempt i
  for attempt in 1 2 3; do
    op_wait_port_free || { echo "port 45300 is held by another process" >&2; return 1; }
    "$bin/pelmora" >"$OP_TMP/pelmora.out" 2>"$OP_TMP/pelmora.err" </dev/null &
    OP_APP_PID=$!
    export OP_APP_PID OP_TMP
    for i in $(seq 1 600); do   # up to 2 minutes on a busy machine
      ss -Hltnp 'sport = :45300' | grep -q "pid=$OP_APP_PID," && return 0
      grep -q '^Failed to bind' "$OP_TMP/pelmora.err" && break
      kill -0 "$OP_APP_PID" 2>/dev/null || { echo "pelmora ended at start" >&2; return 1; }
      sleep 0.2
    done
    echo "pelmora could not listen on 45300 (attempt $attempt)" >&2
    kill "$OP_APP_PID" 2>/dev/null; wait "$OP_APP_PID" 2>/dev/null; OP_APP_PID=
  done
  return 1
}

# Another program (a developer's own run) may hold the port for a while, or an outgoing
# connection may have 45300 as its ephemeral port until its TIME-WAIT ends: free means a
# listener with address re-use, as the application's, could bind it now.
op_wait_port_free() {
  local i
  for i in $(seq 1 "${1:-450}"); do
    python3 -c 'import socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 45300))' 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
