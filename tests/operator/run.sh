#!/usr/bin/env bash
# Runs one check script (Python, or JavaScript for node) against the whole application in a
# session of its own (scripts/lib/app-session.sh): Xvfb, a private bus and PipeWire session,
# the real pelmora listening on 45300. The script finds them through pelmora_harness.
#
#   run.sh <script> <bin folder> [options] [-- script arguments]
#
# Options:
#   --no-pipewire       no PipeWire daemon and no bus at all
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
mode=pipewire port_held=0 portal=0 exits= alive=0 limit=400 phases=() args=()
while [ $# -gt 0 ]; do
  case "$1" in
    --no-pipewire) mode=no-pipewire ;;
    --port-held) port_held=1 ;;
    --camera-portal) portal=1 ;;
    --env) export "${2:?--env NAME=VALUE}"; shift ;;
    --exits) exits=${2:?--exits STATUS}; shift ;;
    --alive) alive=1 ;;
    --phase) phases+=("${2:?--phase ARG:STATUS}"); shift ;;
    --time-limit) limit=${2:?--time-limit S}; shift ;;
    --) shift; args=("$@"); break ;;
    *) echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
source "$(dirname "$0")/../../scripts/lib/app-session.sh"
export PELMORA_BIN=$BIN

case "$SCRIPT" in
  *.js) runner=(node "$SCRIPT") ;;
  *) runner=(python3 "$SCRIPT") ;;
esac

app_session_start "$mode" "$limit" || app_fail "no session"
if [ "$port_held" = 1 ]; then
  app_hold_port || app_fail "could not take the port"
  # Started without waiting for a listener: it cannot have one.
  app_launch "$BIN" pelmora || app_fail "no pelmora"
else
  app_start "$BIN" || app_fail "pelmora did not start"
fi

if [ "$portal" = 1 ]; then
  for _ in $(seq 1 150); do
    pw-cli ls Node 2>/dev/null | grep -q 'node.name = "Pelmora"' && break
    sleep 0.2
  done
  # The portal reads the cameras once when it starts (1.16): start it once the source is
  # there. The camera permission is given beforehand, as a user's "Grant Access" would store it.
  camera_portal_start "$PELMORA_TMP" || app_fail "no camera portal"
  present=$(camera_portal_is_camera_present)
  [ "$present" = "(<true>,)" ] || app_fail "the camera portal says IsCameraPresent $present"
fi

# Each phase but the first on a fresh start; the status pelmora ends with is checked here.
[ ${#phases[@]} -gt 0 ] || phases=(":$exits")
first=1
for phase in "${phases[@]}"; do
  arg=${phase%:*} status=${phase##*:}
  if [ "$first" = 0 ]; then
    app_start "$BIN" || app_fail "pelmora did not start again for the phase $arg"
  fi
  first=0
  "${runner[@]}" ${arg:+"$arg"} ${args[@]+"${args[@]}"} || {
    [ "$portal" = 1 ] && tail -n 20 "$PELMORA_TMP/portal.log" >&2
    app_fail "$(basename "$SCRIPT")${arg:+ $arg}"
  }
  if [ -n "$status" ]; then
    app_status; got=$?
    [ "$got" -eq "$status" ] || app_fail "pelmora ended with status $got, expected $status"
  fi
done
if [ "$alive" = 1 ]; then
  kill -0 "$PELMORA_APP_PID" 2>/dev/null || app_fail "pelmora ended"
fi
echo "PASS"
