# Sourceable: a private X server (Xvfb) on a free display number, for tests and demos on
# machines without one.
#
#   source scripts/lib/x11-session.sh
#   x11_session_start [time limit in seconds, default 300] || exit 1   # exports DISPLAY
#   ...
#   x11_session_stop
#
# The server picks its own free display number (-displayfd); it is killed when the time
# limit passes even if the caller never stops it. Its screen is 1920x1080 at 24 bits, or
# PELMORA_X11_SCREEN (WIDTHxHEIGHTxDEPTH) where set.

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

X11_SESSION_PID=
X11_SESSION_WATCHDOG_PID=
X11_SESSION_DIR=

x11_session_start() {
  local limit=${1:-300} dir n i
  dir=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-x11.XXXXXX") || return 1
  X11_SESSION_DIR=$dir
  Xvfb -displayfd 3 -screen 0 "${PELMORA_X11_SCREEN:-1920x1080x24}" -nolisten tcp -noreset \
    3>"$dir/display" </dev/null >"$dir/xvfb.log" 2>&1 &
  X11_SESSION_PID=$!
  n=
  for i in $(seq 1 500); do  # up to 10 s
    n=$(head -n1 "$dir/display" 2>/dev/null)
    [ -n "$n" ] && break
    kill -0 "$X11_SESSION_PID" 2>/dev/null || break
    sleep 0.02
  done
  if [ -z "$n" ]; then
    echo "x11_session_start: Xvfb did not start:" >&2
    cat "$dir/xvfb.log" >&2
    x11_session_stop
    return 1
  fi
  export DISPLAY=":$n"
  # Time limit: whatever happens to the caller, the server goes.
  ( sleep "$limit"; kill "$X11_SESSION_PID" 2>/dev/null ) </dev/null >/dev/null 2>&1 &
  X11_SESSION_WATCHDOG_PID=$!
  ready_within 5 xdpyinfo && return 0
  echo "x11_session_start: display $DISPLAY does not answer" >&2
  x11_session_stop
  return 1
}

x11_session_stop() {
  end_processes "$X11_SESSION_WATCHDOG_PID" "$X11_SESSION_PID"
  [ -n "$X11_SESSION_DIR" ] && rm -rf "$X11_SESSION_DIR"
  X11_SESSION_PID= X11_SESSION_WATCHDOG_PID= X11_SESSION_DIR=
}
