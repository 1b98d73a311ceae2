#!/usr/bin/env bash
# Slips of the operator's hand during a game (the page menu, reload keys, a second start,
# quitting): none changes the board on air or ends the game unasked; see operator_slips.py.
# Usage: operator_slips.sh <build bin folder>
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder>}
source "$(dirname "$0")/session.sh"
export OP_BIN=$BIN
fail() { echo "FAIL: $*" >&2; op_dump; [ -d "${OP_ARTIFACTS:-}" ] && OP_KEEP_TMP=1; exit 1; }

# Each phase on a fresh start; the status pelmora ends with is checked here.
ended_with() {  # expected status
  wait "$OP_APP_PID"; local status=$?; OP_APP_PID=
  [ "$status" -eq "$1" ] || fail "pelmora ended with status $status, expected $1"
}

op_session_start "$BIN" pipewire || { op_dump; exit 1; }
export OP_ARTIFACTS=${OP_ARTIFACTS:-$OP_TMP/artifacts}
python3 "$(dirname "$0")/operator_slips.py" game || fail "the game phase"
ended_with 0

op_start_app "$BIN" || fail "second run did not start"
python3 "$(dirname "$0")/operator_slips.py" no-game || fail "the phase without a game"
ended_with 0

op_start_app "$BIN" || fail "third run did not start"
python3 "$(dirname "$0")/operator_slips.py" session-end || fail "the session's end"
ended_with $((128 + 15))
echo "PASS"
