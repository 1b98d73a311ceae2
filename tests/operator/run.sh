#!/usr/bin/env bash
# Runs one check script against the whole application in a session of its own
# (scripts/lib/app-session.sh): Xvfb, a private bus and PipeWire session, the real pelmora
# listening on 45300. Every whole-application test goes through here: the session's start,
# its waits and its clean-up are this script's. A Python script finds the session through
# pelmora_harness, a JavaScript one (node) through the environment; a shell script (.sh) is
# read into this shell, so it has app-session.sh's functions on the session and the
# application started here ($PELMORA_BIN: the bin folder).
#
#   run.sh <script> <bin folder> [options] [-- script arguments]
#
# Options:
#   --no-pipewire       no PipeWire daemon and no bus at all
#   --x-only            the X server alone: no PipeWire session
#   --no-session        nothing started: no X server, no PipeWire, no pelmora
#   --no-app            pelmora not started: the script starts what it needs
#   --app-arg ARG       an argument pelmora is started with (repeated: in order)
#   --window TITLE      the script runs once pelmora's window with this title is there
#   --port-held         another program holds 127.0.0.1:45300 when pelmora starts
#   --camera-portal     the desktop's camera portal, started once the video source is there
#   --env NAME=VALUE    in the environment of everything started (before the session)
#   --exits STATUS      pelmora ends by itself with this status after the script
#   --alive             pelmora still runs after the script
#   --phase ARG:STATUS  one run of the script with ARG on a fresh start of pelmora, which then
#                       ends with STATUS; repeated, the phases run in order
#   --time-limit S      everything started is ended after S seconds (default 400)
set -uo pipefail
usage="usage: $0 <script> <bin folder> [options] [-- script arguments]"
SCRIPT=${1:?$usage}
BIN=${2:?$usage}
shift 2
# This script's own names start with run_: a shell script read into this shell keeps clear
# of them.
run_mode=pipewire run_app=1 run_window= run_port_held=0 run_portal=0 run_exits= run_alive=0
run_limit=400 run_phases=() run_args=() run_app_args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-pipewire) run_mode=no-pipewire ;;
    --x-only) run_mode=x-only ;;
    --no-session) run_mode=none run_app=0 ;;
    --no-app) run_app=0 ;;
    --app-arg) run_app_args+=("${2?--app-arg ARG}"); shift ;;
    --window) run_window=${2:?--window TITLE}; shift ;;
    --port-held) run_port_held=1 ;;
    --camera-portal) run_portal=1 ;;
    --env) export "${2:?--env NAME=VALUE}"; shift ;;
    --exits) run_exits=${2:?--exits STATUS}; shift ;;
    --alive) run_alive=1 ;;
    --phase) run_phases+=("${2:?--phase ARG:STATUS}"); shift ;;
    --time-limit) run_limit=${2:?--time-limit S}; shift ;;
    --) shift; run_args=("$@"); break ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
source "$(dirname "$0")/../../scripts/lib/app-session.sh"
export PELMORA_BIN=$BIN

case "$SCRIPT" in
  *.js) run_runner=(node "$SCRIPT") ;;
  *.sh) run_runner=(source "$SCRIPT") ;;
  *) run_runner=(python3 "$SCRIPT") ;;
esac

if [ "$run_mode" != none ]; then
  app_session_start "$run_mode" "$run_limit" || app_fail "no session"
fi
if [ "$run_port_held" = 1 ]; then
  app_hold_port || app_fail "could not take the port"
fi
if [ "$run_app" = 1 ]; then
  if [ "$run_port_held" = 1 ]; then
    # Started without waiting for a listener: it cannot have one.
    app_launch "$BIN" pelmora ${run_app_args[@]+"${run_app_args[@]}"} || app_fail "no pelmora"
  else
    app_start "$BIN" ${run_app_args[@]+"${run_app_args[@]}"} || app_fail "pelmora did not start"
  fi
  if [ -n "$run_window" ]; then
    app_wait 60 app_has_window "$run_window" || app_fail "no window \"$run_window\""
  fi
fi

if [ "$run_portal" = 1 ]; then
  for _ in $(seq 1 150); do
    pw-cli ls Node 2>/dev/null | grep -q 'node.name = "Pelmora"' && break
    sleep 0.2
  done
  # The portal reads the cameras once when it starts (1.16): start it once the source is
  # there. The camera permission is given beforehand, as a user's "Grant Access" would store it.
  camera_portal_start "$PELMORA_TMP" || app_fail "no camera portal"
  run_present=$(camera_portal_is_camera_present)
  [ "$run_present" = "(<true>,)" ] || app_fail "the camera portal says IsCameraPresent $run_present"
fi

# Each phase but the first on a fresh start; the status pelmora ends with is checked here.
[ ${#run_phases[@]} -gt 0 ] || run_phases=(":$run_exits")
run_first=1
for run_phase in "${run_phases[@]}"; do
  run_arg=${run_phase%:*} run_status=${run_phase##*:}
  if [ "$run_first" = 0 ]; then
    app_start "$BIN" ${run_app_args[@]+"${run_app_args[@]}"} || app_fail "pelmora did not start again for the phase $run_arg"
  fi
  run_first=0
  "${run_runner[@]}" ${run_arg:+"$run_arg"} ${run_args[@]+"${run_args[@]}"} || {
    [ "$run_portal" = 1 ] && tail -n 20 "$PELMORA_TMP/portal.log" >&2
    app_fail "$(basename "$SCRIPT")${run_arg:+ $run_arg}"
  }
  if [ -n "$run_status" ]; then
    app_status; run_got=$?
    [ "$run_got" -eq "$run_status" ] || app_fail "pelmora ended with status $run_got, expected $run_status"
  fi
done
if [ "$run_alive" = 1 ]; then
  kill -0 "$PELMORA_APP_PID" 2>/dev/null || app_fail "pelmora ended"
fi
echo "PASS"
