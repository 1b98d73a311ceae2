# Sourceable: a private headless Wayland desktop (Debian's sway, drawing in memory with the
# pixman renderer, no input devices but the virtual ones clients make, no X server), for tests
# on machines without a display. Needs XDG_RUNTIME_DIR (pipewire-session.sh makes one) and an
# unprivileged user: sway refuses to run as root.
#
#   source scripts/lib/wayland-session.sh
#   wayland_session_start [time limit in seconds, default 300] || exit 1
#   ...   # exports WAYLAND_DISPLAY, SWAYSOCK, GDK_BACKEND=wayland; DISPLAY is unset
#   wayland_session_stop
#
# One output of 1920 x 1080. A window that asks to be activated with a valid token gets the
# focus, as on the usual desktops (sway's own default only marks it urgent). sway is killed
# when the time limit passes even if the caller never stops it. With PELMORA_SWAY_DEBUG=1
# sway logs everything (its log: $WAYLAND_SESSION_DIR/sway.log).

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

WAYLAND_SESSION_PID=
WAYLAND_SESSION_WATCHDOG_PID=
WAYLAND_SESSION_DIR=

wayland_session_start() {
  local limit=${1:-300} dir i ready=
  if [ "$(id -u)" -eq 0 ]; then
    echo "wayland_session_start: sway does not run as root" >&2
    return 1
  fi
  [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ] || {
    echo "wayland_session_start: no XDG_RUNTIME_DIR" >&2
    return 1
  }
  dir=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-wayland.XXXXXX") || return 1
  WAYLAND_SESSION_DIR=$dir
  cat >"$dir/config" <<CONFIG
output HEADLESS-1 resolution 1920x1080 position 0 0
xwayland disable
focus_on_window_activation focus
exec sh -c 'printf "%s %s\\n" "\$WAYLAND_DISPLAY" "\$SWAYSOCK" >"$dir/ready.tmp" && mv "$dir/ready.tmp" "$dir/ready"'
CONFIG
  local debug=()
  [ "${PELMORA_SWAY_DEBUG:-0}" = 1 ] && debug=(--debug)
  # Started in its folder with core dumps allowed: should sway crash, the failure message can
  # say where (app-session.sh's app_display_gone).
  (cd "$dir" && { ulimit -c unlimited 2>/dev/null || true; } &&
    exec env -u DISPLAY -u WAYLAND_DISPLAY -u SWAYSOCK WLR_BACKENDS=headless WLR_LIBINPUT_NO_DEVICES=1 \
      WLR_RENDERER=pixman sway --config "$dir/config" "${debug[@]}") </dev/null >"$dir/sway.log" 2>&1 &
  WAYLAND_SESSION_PID=$!
  for i in $(seq 1 1000); do  # up to 20 s
    [ -s "$dir/ready" ] && { ready=$(cat "$dir/ready"); break; }
    kill -0 "$WAYLAND_SESSION_PID" 2>/dev/null || break
    sleep 0.02
  done
  if [ -z "$ready" ]; then
    echo "wayland_session_start: sway did not start:" >&2
    tail -n 30 "$dir/sway.log" >&2
    wayland_session_stop
    return 1
  fi
  export WAYLAND_DISPLAY=${ready%% *}
  export SWAYSOCK=${ready#* }
  export GDK_BACKEND=wayland
  unset DISPLAY
  ( sleep "$limit"; kill "$WAYLAND_SESSION_PID" 2>/dev/null ) </dev/null >/dev/null 2>&1 &
  WAYLAND_SESSION_WATCHDOG_PID=$!
  ready_within 5 swaymsg -t get_version && return 0
  echo "wayland_session_start: sway does not answer on $SWAYSOCK" >&2
  wayland_session_stop
  return 1
}

wayland_session_stop() {
  end_processes "$WAYLAND_SESSION_WATCHDOG_PID" "$WAYLAND_SESSION_PID"
  [ -n "$WAYLAND_SESSION_DIR" ] && rm -rf "$WAYLAND_SESSION_DIR"
  WAYLAND_SESSION_PID= WAYLAND_SESSION_WATCHDOG_PID= WAYLAND_SESSION_DIR=
}
