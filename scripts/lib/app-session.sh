# Sourceable: the whole application in a session of its own, for tests, benchmarks and the
# demo (the tests through tests/operator/run.sh). Everything started here is stopped by the
# EXIT trap (or app_session_stop).
#
#   source scripts/lib/app-session.sh
#   app_session_start [pipewire|no-pipewire|x-only] [time limit s]  # Xvfb, bus, PipeWire
#       (with PELMORA_SESSION_DISPLAY=wayland: bus, PipeWire and a headless sway instead of
#       Xvfb, pelmora on Wayland natively; only the pipewire mode, and not as root; with
#       PELMORA_SESSION_DISPLAY=gnome or kde: mutter or KWin from desktop-session.sh, its
#       screen PELMORA_DESKTOP_SCREEN, default 1280x800)
#   app_start <bin folder>          # pelmora, returned once it listens on 45300
#   app_launch <bin folder> <program> [args...]   # any program of the build, not waited for
#   app_hold_port                   # 45300 held as another program would
#   camera_portal_start "$PELMORA_TMP"   # the camera portal (camera-portal.sh)
#   ...  $PELMORA_APP_PID, $PELMORA_TMP/<program>.out and .err, $PELMORA_ARTIFACTS
#   app_session_stop
#
# Python scripts run from here import pelmora_harness (this folder is on PYTHONPATH); it
# reads the same variables.

PELMORA_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
source "$PELMORA_LIB/x11-session.sh"
source "$PELMORA_LIB/wayland-session.sh"
source "$PELMORA_LIB/desktop-session.sh"
source "$PELMORA_LIB/pipewire-session.sh"
source "$PELMORA_LIB/camera-portal.sh"
export PYTHONDONTWRITEBYTECODE=1
export PYTHONPATH="$PELMORA_LIB${PYTHONPATH:+:$PYTHONPATH}"
PELMORA_TMP=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-app.XXXXXX")
# Where a failed check leaves pictures; the temporary folder is kept when there are any.
PELMORA_ARTIFACTS=${PELMORA_ARTIFACTS:-$PELMORA_TMP/artifacts}
PELMORA_APP_PID=
export PELMORA_TMP PELMORA_ARTIFACTS PELMORA_APP_PID
_APP_PW=0
_APP_KEEP=0
_APP_HOLDER_PID=

# Benchmarks: a session of `limit` seconds for the video probe of the build folder `build`,
# with port 45300 free; BENCH_TMP is where the benchmark keeps what it measures.
app_bench_session() {
  local build=$1 limit=$2
  export BENCH_TMP=$PELMORA_TMP
  if app_listening_45300; then
    echo "port 45300 is in use: stop the other pelmora first" >&2; return 1
  fi
  if [ ! -x "$build/bin/latency_video_probe" ]; then
    echo "no $build/bin/latency_video_probe: build it (cmake --build $build --target latency_video_probe)" >&2
    return 1
  fi
  app_session_start pipewire "$limit"
}

app_session_stop() {
  app_stop
  [ -n "$_APP_HOLDER_PID" ] && kill "$_APP_HOLDER_PID" 2>/dev/null
  _APP_HOLDER_PID=
  camera_portal_stop
  wayland_session_stop
  desktop_session_stop
  [ "$_APP_PW" = 1 ] && pw_session_stop
  _APP_PW=0
  x11_session_stop
  if [ "$_APP_KEEP" = 1 ]; then echo "kept $PELMORA_TMP" >&2; else rm -rf "$PELMORA_TMP"; fi
}
trap app_session_stop EXIT
trap 'exit 130' INT TERM

# Ends the application if it still runs: asked first, killed after 5 s.
app_stop() {
  if [ -n "$PELMORA_APP_PID" ] && kill -0 "$PELMORA_APP_PID" 2>/dev/null; then
    kill "$PELMORA_APP_PID" 2>/dev/null
    for _ in $(seq 1 50); do kill -0 "$PELMORA_APP_PID" 2>/dev/null || break; sleep 0.1; done
    kill -9 "$PELMORA_APP_PID" 2>/dev/null
    wait "$PELMORA_APP_PID" 2>/dev/null
  fi
  PELMORA_APP_PID=
}

app_dump() {
  local f
  for f in "$PELMORA_TMP"/*.out "$PELMORA_TMP"/*.err; do
    [ -s "$f" ] && { echo "--- $f"; tail -n 40 "$f"; } >&2
  done
  return 0
}

# The session's display server (Xvfb, sway, mutter or KWin) when it is no longer there: a
# line that says so and how it ended, the end of its log, and the log kept with the pictures.
# Silent while it runs. A check that failed because the display went says so first.
app_display_gone() {
  local name pid log status how
  if [ -n "${WAYLAND_SESSION_PID:-}" ]; then
    name=sway pid=$WAYLAND_SESSION_PID log=$WAYLAND_SESSION_DIR/sway.log
  elif [ -n "${DESKTOP_SESSION_PID:-}" ]; then
    name="${DESKTOP_SESSION_KIND:-the desktop}'s compositor" pid=$DESKTOP_SESSION_PID
    log=$DESKTOP_SESSION_DIR/compositor.log
  elif [ -n "${X11_SESSION_PID:-}" ]; then
    name=Xvfb pid=$X11_SESSION_PID log=$X11_SESSION_DIR/xvfb.log
  else
    return 1
  fi
  kill -0 "$pid" 2>/dev/null && return 1
  wait "$pid" 2>/dev/null
  status=$?
  if [ "$status" -gt 128 ]; then
    how="killed by SIG$(kill -l $((status - 128)) 2>/dev/null || echo $((status - 128)))"
    [ $((status - 128)) -eq 15 ] && how="$how (the session's time limit, or another program)"
  else
    how="ended with status $status"
  fi
  echo "the display server died: $name (pid $pid) $how while the check ran" >&2
  if [ -s "$log" ]; then
    echo "--- the end of its log ($log)" >&2
    tail -n 30 "$log" >&2
    mkdir -p "$PELMORA_ARTIFACTS" && cp "$log" "$PELMORA_ARTIFACTS/"
  fi
  # A core it left in its folder (sway is started so), read where gdb is installed.
  local core program
  for core in "$(dirname "$log")"/core*; do
    [ -f "$core" ] || continue
    program=$(command -v "${name%% *}" 2>/dev/null)
    if command -v gdb >/dev/null 2>&1 && [ -n "$program" ]; then
      echo "--- where it crashed (gdb, $core)" >&2
      timeout 60 gdb -batch -nx -ex "bt 25" "$program" "$core" 2>/dev/null | grep -E "^#" | awk "!seen[\$0]++" >&2
    else
      echo "--- it left a core ($core); gdb would say where it crashed" >&2
    fi
  done
  return 0
}

# A failed check: what the programs said, and the folder kept when it holds pictures.
app_fail() {
  echo "FAIL: $*" >&2
  app_display_gone && echo "FAIL: $* (its display server had died: see above)" >&2
  app_dump
  [ -d "$PELMORA_ARTIFACTS" ] && _APP_KEEP=1
  exit 1
}

# X server; with "pipewire" (the default) a private bus and PipeWire session too; with
# "no-pipewire" a runtime folder where no PipeWire socket and no bus can be found.
app_session_start() {
  local mode=${1:-pipewire}
  if [ "${PELMORA_SESSION_DISPLAY:-x11}" = wayland ]; then
    # The compositor's sockets go into the PipeWire session's runtime folder.
    [ "$mode" = pipewire ] || { echo "app_session_start: Wayland only with PipeWire" >&2; return 1; }
    pw_session_start || return 1
    _APP_PW=1
    wayland_session_start "${2:-400}"
    return
  fi
  case "${PELMORA_SESSION_DISPLAY:-x11}" in
    gnome|kde)
      [ "$mode" = pipewire ] || { echo "app_session_start: desktops only with PipeWire" >&2; return 1; }
      pw_session_start || return 1
      _APP_PW=1
      desktop_session_start "$PELMORA_SESSION_DISPLAY" "${PELMORA_DESKTOP_SCREEN:-1280x800}" "${2:-400}"
      return ;;
  esac
  x11_session_start "${2:-400}" || return 1
  case "$mode" in
    pipewire) pw_session_start || return 1; _APP_PW=1 ;;
    no-pipewire)
      export XDG_RUNTIME_DIR=$PELMORA_TMP/runtime
      mkdir -p -m 700 "$XDG_RUNTIME_DIR"
      unset PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS ;;
    x-only) ;;
    *) echo "app_session_start: unknown mode $mode" >&2; return 1 ;;
  esac
}

# Starts a program of the build in the background: app_launch <bin> <name> [args...]
app_launch() {
  local bin=$1 name=$2; shift 2
  [ -x "$bin/$name" ] || { echo "no $bin/$name" >&2; return 1; }
  "$bin/$name" "$@" >"$PELMORA_TMP/$name.out" 2>"$PELMORA_TMP/$name.err" </dev/null &
  PELMORA_APP_PID=$!
  export PELMORA_APP_PID
}

# Starts pelmora and waits until it listens on 45300. Another program (a developer's own
# run) may take the port between our look and the application's bind: then try again.
app_start() {
  local bin=$1 attempt i
  shift
  for attempt in 1 2 3; do
    app_wait_port_free || { echo "port 45300 is held by another process" >&2; return 1; }
    app_launch "$bin" pelmora "$@" || return 1
    for i in $(seq 1 600); do   # up to 2 minutes on a busy machine
      ss -Hltnp 'sport = :45300' | grep -q "pid=$PELMORA_APP_PID," && return 0
      grep -q '^Failed to bind' "$PELMORA_TMP/pelmora.err" && break
      kill -0 "$PELMORA_APP_PID" 2>/dev/null || { echo "pelmora ended at start" >&2; return 1; }
      sleep 0.2
    done
    echo "pelmora could not listen on 45300 (attempt $attempt)" >&2
    kill "$PELMORA_APP_PID" 2>/dev/null; wait "$PELMORA_APP_PID" 2>/dev/null; PELMORA_APP_PID=
  done
  return 1
}

# Free when a listener with address re-use, as the application's, could bind it now. A
# listener is not the only thing in the way: an outgoing connection of another program (or of
# an earlier test) whose ephemeral local port happens to be 45300 blocks the bind as well,
# until its TIME-WAIT ends.
app_port_free() {
  python3 -c 'import socket; s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1); s.bind(("127.0.0.1", 45300))' 2>/dev/null
}
app_wait_port_free() { app_wait "${1:-90}" app_port_free; }
app_listening_45300() { ss -Hltn 'sport = :45300' | grep -q .; }

# Holds 127.0.0.1:45300 as another program would, until the session ends.
app_hold_port() {
  app_wait_port_free || { echo "port 45300 is held by another process" >&2; return 1; }
  python3 -c '
import socket, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 45300)); s.listen(1)
print("bound", flush=True); time.sleep(100000)' >"$PELMORA_TMP/holder.out" 2>&1 &
  _APP_HOLDER_PID=$!
  app_wait 10 grep -q bound "$PELMORA_TMP/holder.out" || { echo "could not take the port" >&2; return 1; }
}

# Waits until a command succeeds: app_wait <seconds> <command...>
app_wait() {
  local limit=$1; shift
  local deadline=$(( $(date +%s) + limit ))
  until "$@"; do
    [ "$(date +%s)" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

app_exited() { ! kill -0 "$PELMORA_APP_PID" 2>/dev/null; }
# Exit status of the application once it has ended by itself.
app_status() { wait "$PELMORA_APP_PID"; local s=$?; PELMORA_APP_PID=; return $s; }

# The windows whose title is exactly this (xdotool's own match ignores case).
app_windows() {
  local id
  for id in $(xdotool search --name "^$1\$" 2>/dev/null); do
    [ "$(xdotool getwindowname "$id" 2>/dev/null)" = "$1" ] && echo "$id"
  done
}
app_window() { app_windows "$1" | head -n1; }
app_has_window() { [ -n "$(app_window "$1")" ]; }
app_map_state() { xwininfo -id "$1" | sed -n 's/^ *Map State: //p'; }
app_geometry() {  # width height
  xwininfo -id "$1" | awk '/^ *Width:/ {w=$2} /^ *Height:/ {h=$2} END {print w, h}'
}

# Key presses as an operator makes them: to whatever has the keyboard, with no focus given by
# the test (the control window takes it when it first shows, with no window manager too).
app_keys() {
  xdotool key --clearmodifiers "$@"
}
# True when the window titled $1 has the keyboard.
app_has_keyboard() { [ "$(xdotool getwindowfocus 2>/dev/null)" = "$(app_window "$1")" ]; }
