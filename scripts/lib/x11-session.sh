# Sourceable: a private X server (Xvfb) on a free display number, for tests and demos on
# machines without one.
#
#   source scripts/lib/x11-session.sh
#   x11_session_start [time limit in seconds, default 300] || exit 1   # exports DISPLAY
#   ...
#   x11_session_stop
#
# The display number is claimed here, across sessions: a session in a network of its own
# (own-network.sh) sees no other's X server (their sockets are abstract, per namespace), so a
# server's own search for a free number (-displayfd) would pick the same one as the session
# beside it, and the two would share the files /tmp keeps by number (the compiled keymap, the
# socket file). The server is killed when the time limit passes even if the caller never
# stops it. Its screen is 1920x1080 at 24 bits, or PELMORA_X11_SCREEN (WIDTHxHEIGHTxDEPTH)
# where set.

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

X11_SESSION_PID=
X11_SESSION_WATCHDOG_PID=
X11_SESSION_DIR=
X11_SESSION_LOCK_FD=

# Claims a display number no X server of the machine's files shows and no other session holds
# (a lock on /tmp/.pelmora-x11-<n>.lock, kept while the session lasts): sets X11_SESSION_NUMBER.
# Numbers from 300 on, where servers that search for themselves (from 0) do not come.
_x11_claim_number() {
  local n fd first=$((300 + RANDOM % 600))
  for n in $(seq "$first" 899) $(seq 300 $((first - 1))); do
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    exec {fd}>>"/tmp/.pelmora-x11-$n.lock" || continue
    if flock -n "$fd"; then
      # Taken meanwhile by a server that is no session of ours: the next number.
      if [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; then
        exec {fd}>&-
        continue
      fi
      X11_SESSION_LOCK_FD=$fd X11_SESSION_NUMBER=$n
      return 0
    fi
    exec {fd}>&-
  done
  return 1
}

x11_session_start() {
  local limit=${1:-300} dir attempt
  dir=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-x11.XXXXXX") || return 1
  X11_SESSION_DIR=$dir
  for attempt in 1 2 3; do
    _x11_claim_number || { echo "x11_session_start: no free display number" >&2; break; }
    # The lock stays with this shell, not with the server.
    Xvfb ":$X11_SESSION_NUMBER" -screen 0 "${PELMORA_X11_SCREEN:-1920x1080x24}" -nolisten tcp \
      -noreset {X11_SESSION_LOCK_FD}>&- </dev/null >"$dir/xvfb.log" 2>&1 &
    X11_SESSION_PID=$!
    export DISPLAY=":$X11_SESSION_NUMBER"
    if ready_within 10 _x11_session_answers; then
      # Time limit: whatever happens to the caller, the server goes.
      ( sleep "$limit"; kill "$X11_SESSION_PID" 2>/dev/null ) </dev/null >/dev/null 2>&1 &
      X11_SESSION_WATCHDOG_PID=$!
      return 0
    fi
    echo "x11_session_start: Xvfb on $DISPLAY did not start (attempt $attempt):" >&2
    cat "$dir/xvfb.log" >&2
    end_processes "$X11_SESSION_PID"
    exec {X11_SESSION_LOCK_FD}>&-
    X11_SESSION_PID= X11_SESSION_LOCK_FD=
  done
  x11_session_stop
  return 1
}

# Our server answers (and has not ended: another one on that number would answer too).
_x11_session_answers() {
  kill -0 "$X11_SESSION_PID" 2>/dev/null && xdpyinfo >/dev/null 2>&1
}

x11_session_stop() {
  end_processes "$X11_SESSION_WATCHDOG_PID" "$X11_SESSION_PID"
  [ -n "$X11_SESSION_LOCK_FD" ] && exec {X11_SESSION_LOCK_FD}>&-
  [ -n "$X11_SESSION_DIR" ] && rm -rf "$X11_SESSION_DIR"
  X11_SESSION_PID= X11_SESSION_WATCHDOG_PID= X11_SESSION_DIR= X11_SESSION_LOCK_FD=
}
