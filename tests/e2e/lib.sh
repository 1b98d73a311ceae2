# Sourced by the end-to-end tests: a private X server, the application started in it, and
# small checks on its windows. Usage of a test: <script> <build>/bin
set -uo pipefail
E2E_BIN=${1:?usage: $0 <build bin folder>}
E2E_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
E2E_TMP=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-e2e.XXXXXX")
E2E_APP_PID=
E2E_PW=0
source "$E2E_ROOT/scripts/lib/x11-session.sh"

e2e_fail() { echo "FAIL: $*" >&2; e2e_dump; exit 1; }

e2e_dump() {
  for f in "$E2E_TMP"/*.out "$E2E_TMP"/*.err; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 40 "$f"; } >&2
  done
}

e2e_cleanup() {
  if [ -n "$E2E_APP_PID" ] && kill -0 "$E2E_APP_PID" 2>/dev/null; then
    kill "$E2E_APP_PID" 2>/dev/null
    wait "$E2E_APP_PID" 2>/dev/null
  fi
  [ "$E2E_PW" = 1 ] && pw_session_stop
  x11_session_stop
  rm -rf "$E2E_TMP"
}
trap e2e_cleanup EXIT

# X server, plus a private PipeWire session for the application's video source when the
# helper is there (without it the publisher reports that it cannot start its server).
e2e_session() {
  x11_session_start 170 || e2e_fail "no X server"
  if [ "${1:-}" = "pipewire" ] && [ -f "$E2E_ROOT/scripts/lib/pipewire-session.sh" ]; then
    source "$E2E_ROOT/scripts/lib/pipewire-session.sh"
    pw_session_start || e2e_fail "no PipeWire session"
    E2E_PW=1
  fi
}

# Starts a program of the build in the background: e2e_start <name> [args...]
e2e_start() {
  local name=$1; shift
  "$E2E_BIN/$name" "$@" >"$E2E_TMP/$name.out" 2>"$E2E_TMP/$name.err" </dev/null &
  E2E_APP_PID=$!
}

# Waits until a command succeeds: e2e_wait <seconds> <command...>
e2e_wait() {
  local limit=$1; shift
  local deadline=$(( $(date +%s) + limit ))
  until "$@"; do
    [ "$(date +%s)" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

# The windows whose title is exactly this (xdotool's own match ignores case).
e2e_windows() {
  local id
  for id in $(xdotool search --name "^$1\$" 2>/dev/null); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$1" ] && echo "$id"
  done
}
e2e_window() { e2e_windows "$1" | head -n1; }
e2e_has_window() { [ -n "$(e2e_window "$1")" ]; }
e2e_map_state() { xwininfo -id "$1" | sed -n 's/^ *Map State: //p'; }
e2e_geometry() {  # width height
  xwininfo -id "$1" | awk '/^ *Width:/ {w=$2} /^ *Height:/ {h=$2} END {print w, h}'
}
e2e_app_exited() { ! kill -0 "$E2E_APP_PID" 2>/dev/null; }
# Free when a listener with address re-use, as the application's, could bind it now. A
# listener is not the only thing in the way: an outgoing connection of another program (or of
# an earlier test) whose ephemeral local port happens to be 45300 blocks the bind as well,
# until its TIME-WAIT ends.
e2e_port_free() {
  python3 -c 'import socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 45300))' 2>/dev/null
}
e2e_listening_45300() { ss -Hltn 'sport = :45300' | grep -q .; }

# Exit status of the application once it has ended by itself.
e2e_app_status() { wait "$E2E_APP_PID"; local s=$?; E2E_APP_PID=; return $s; }

# Key presses into a window: focus it (no window manager runs), then type.
e2e_keys() {
  local id=$1; shift
  xdotool windowfocus --sync "$id" 2>/dev/null || xdotool windowfocus "$id"
  xdotool key --clearmodifiers "$@"
}
