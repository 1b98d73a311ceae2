# Sourceable: a private headless desktop of GNOME's or KDE's own compositor (Debian's mutter
# or KWin, drawing in memory, no X server), natively on Wayland, for tests on machines without
# a display. Needs the session's bus and runtime folder (pipewire-session.sh makes them): the
# compositor's sockets and D-Bus interfaces go there.
#
#   source scripts/lib/desktop-session.sh
#   desktop_session_start gnome|kde [WIDTHxHEIGHT, default 1280x800] [time limit s, default 300]
#   ...   # exports WAYLAND_DISPLAY, GDK_BACKEND=wayland, DESKTOP_SESSION_KIND; DISPLAY is unset
#   desktop_session_stop
#
# gnome: mutter --headless with one virtual monitor, its remote desktop and screen cast
# interfaces on the bus (the tests' keys and screenshots). kde: kwin_wayland --virtual, with
# its fake input protocol and its scripting interface open to every client of the session (the
# tests' keys and window list). KWin 6 draws with OpenGL only on a DRM render node; without one
# (a machine with no GPU) it draws with QPainter and offers no screenshot interface
# (org.kde.KWin.ScreenShot2) and no screen cast (zkde_screencast), which KWin 5.27 offers here:
# the tests read KWin's windows, not its screen. Debian's kwin_wayland carries a
# file capability that a container may refuse to run; a copy under the same file name, in the
# session's folder, has none (and the name is what KWin's Qt platform plugin looks for).
# The compositor is killed when the time limit passes even if the caller never stops it; its
# log is $DESKTOP_SESSION_DIR/compositor.log.

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

DESKTOP_SESSION_PID=
DESKTOP_SESSION_WATCHDOG_PID=
DESKTOP_SESSION_DIR=

desktop_session_start() {
  local kind=${1:?gnome or kde} size=${2:-1280x800} limit=${3:-300} dir socket
  [ -n "${XDG_RUNTIME_DIR:-}" ] && [ -d "$XDG_RUNTIME_DIR" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || {
    echo "desktop_session_start: no session bus and runtime folder" >&2
    return 1
  }
  dir=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-desktop.XXXXXX") || return 1
  DESKTOP_SESSION_DIR=$dir
  socket=pelmora-$kind-$$
  case "$kind" in
    gnome)
      env -u DISPLAY -u WAYLAND_DISPLAY mutter --headless --virtual-monitor "$size" --no-x11 \
        --wayland-display "$socket" </dev/null >"$dir/compositor.log" 2>&1 &
      ;;
    kde)
      mkdir "$dir/bin" && cp /usr/bin/kwin_wayland "$dir/bin/kwin_wayland" || return 1
      env -u DISPLAY -u WAYLAND_DISPLAY KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 \
        XDG_CONFIG_HOME="$dir/config" QT_LOGGING_RULES="kwin_scripting=true" \
        "$dir/bin/kwin_wayland" --virtual --width "${size%x*}" --height "${size#*x}" --socket "$socket" \
        --no-lockscreen --no-global-shortcuts --no-kactivities </dev/null >"$dir/compositor.log" 2>&1 &
      ;;
    *) echo "desktop_session_start: unknown desktop $kind" >&2; return 1 ;;
  esac
  DESKTOP_SESSION_PID=$!
  ( sleep "$limit"; kill "$DESKTOP_SESSION_PID" 2>/dev/null ) </dev/null >/dev/null 2>&1 &
  DESKTOP_SESSION_WATCHDOG_PID=$!
  if ! ready_within 30 _desktop_session_ready "$kind" "$socket"; then
    echo "desktop_session_start: $kind's compositor did not start:" >&2
    tail -n 30 "$dir/compositor.log" >&2
    desktop_session_stop
    return 1
  fi
  export WAYLAND_DISPLAY=$socket GDK_BACKEND=wayland DESKTOP_SESSION_KIND=$kind DESKTOP_SESSION_DIR
  unset DISPLAY
  return 0
}

_desktop_session_ready() {
  kill -0 "$DESKTOP_SESSION_PID" 2>/dev/null || return 1
  [ -S "$XDG_RUNTIME_DIR/$2" ] || return 1
  case "$1" in
    gnome) gdbus introspect --session --dest org.gnome.Mutter.RemoteDesktop --object-path /org/gnome/Mutter/RemoteDesktop ;;
    # The interface the tests read KWin's windows through, whatever KWin draws with.
    kde) gdbus introspect --session --dest org.kde.KWin --object-path /Scripting ;;
  esac | grep -q 'interface org.'
}

desktop_session_stop() {
  end_processes "$DESKTOP_SESSION_WATCHDOG_PID" "$DESKTOP_SESSION_PID"
  if [ -n "$DESKTOP_SESSION_DIR" ]; then
    [ "${PELMORA_DESKTOP_KEEP_LOG:-0}" = 1 ] && cp "$DESKTOP_SESSION_DIR/compositor.log" "${PELMORA_TMP:-/tmp}/compositor.log"
    rm -rf "$DESKTOP_SESSION_DIR"
  fi
  DESKTOP_SESSION_PID= DESKTOP_SESSION_WATCHDOG_PID= DESKTOP_SESSION_DIR=
}
