# Sourceable: a private PipeWire session (D-Bus session bus, pipewire, wireplumber) in a
# new runtime folder, for tests, benchmarks and demos on machines without a desktop session.
#
#   source scripts/lib/pipewire-session.sh
#   pw_session_start || exit 1     # exports XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS
#   ...                            # PW_SESSION_PIPEWIRE_PID, PW_SESSION_WIREPLUMBER_PID: their pids
#   pw_session_stop
#
# Each step waits for its own readiness sign, at most PW_SESSION_TIMEOUT seconds (default 10).
# Daemon output goes to $XDG_RUNTIME_DIR/*.log.

source "$(dirname "${BASH_SOURCE[0]}")/processes.sh"

PW_SESSION_PIDS=()
PW_SESSION_DIR=

_pw_session_wait() {  # description, command...
  local what=$1; shift
  ready_within "${PW_SESSION_TIMEOUT:-10}" "$@" && return 0
  echo "pw_session_start: $what not ready in ${PW_SESSION_TIMEOUT:-10} s" >&2
  return 1
}

_pw_session_default_metadata() {
  pw-cli ls Metadata 2>/dev/null | grep -q 'metadata.name = "default"'
}

pw_session_start() {
  local dir
  dir=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-pw.XXXXXX") || return 1
  chmod 700 "$dir"
  export XDG_RUNTIME_DIR=$dir
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
  unset PIPEWIRE_REMOTE
  PW_SESSION_DIR=$dir
  PW_SESSION_PIDS=()

  dbus-daemon --session --nofork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    </dev/null >"$dir/dbus.log" 2>&1 &
  PW_SESSION_PIDS+=($!)
  _pw_session_wait "dbus-daemon" test -S "$dir/bus" || { pw_session_stop; return 1; }

  pipewire </dev/null >"$dir/pipewire.log" 2>&1 &
  PW_SESSION_PIPEWIRE_PID=$!
  export PW_SESSION_PIPEWIRE_PID
  PW_SESSION_PIDS+=($!)
  _pw_session_wait "pipewire" pw-cli info 0 || { pw_session_stop; return 1; }

  wireplumber </dev/null >"$dir/wireplumber.log" 2>&1 &
  PW_SESSION_WIREPLUMBER_PID=$!
  export PW_SESSION_WIREPLUMBER_PID
  PW_SESSION_PIDS+=($!)
  _pw_session_wait "wireplumber" _pw_session_default_metadata || { pw_session_stop; return 1; }
  return 0
}

# Helpers that the session bus started for programs of this session (GTK's accessibility bus,
# the portals and their permission store) outlive the bus: end them with it.
pw_session_sweep() {
  local env pid
  [ -n "${PW_SESSION_DIR:-}" ] || return 0
  for env in /proc/[0-9]*/environ; do
    pid=${env#/proc/}; pid=${pid%/environ}
    { tr '\0' '\n' <"$env"; } 2>/dev/null | grep -qx "XDG_RUNTIME_DIR=$PW_SESSION_DIR" || continue
    case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
      xdg-*|at-spi*) kill "$pid" 2>/dev/null ;;
      dbus-daemon) grep -q 'at-spi' "/proc/$pid/cmdline" 2>/dev/null && kill "$pid" 2>/dev/null ;;
    esac
  done
  if mountpoint -q "$PW_SESSION_DIR/doc" 2>/dev/null; then
    umount -l "$PW_SESSION_DIR/doc" 2>/dev/null
  fi
  return 0
}

pw_session_stop() {
  local i newest_first=()
  pw_session_sweep
  # Newest first: the session manager, then the daemon, then the bus.
  for (( i=${#PW_SESSION_PIDS[@]}-1; i>=0; i-- )); do
    newest_first+=("${PW_SESSION_PIDS[$i]}")
  done
  end_processes ${newest_first[@]+"${newest_first[@]}"}
  PW_SESSION_PIDS=()
  if [ -n "${PW_SESSION_DIR:-}" ] && [ -d "$PW_SESSION_DIR" ]; then
    rm -rf "$PW_SESSION_DIR"
  fi
  PW_SESSION_DIR=
}
