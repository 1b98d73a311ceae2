#!/usr/bin/env bash
# An operator's session with the whole application: Xvfb, a private PipeWire session, the
# real pelmora, a real PipeWire consumer; see operator_flow.py for the checks.
# Usage: operator_flow.sh <build bin folder>
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder>}
source "$(dirname "$0")/session.sh"

op_session_start "$BIN" pipewire || { op_dump; exit 1; }
export OP_ARTIFACTS=${OP_ARTIFACTS:-$OP_TMP/artifacts}
if ! python3 "$(dirname "$0")/operator_flow.py"; then
  op_dump
  [ -d "$OP_ARTIFACTS" ] && OP_KEEP_TMP=1
  exit 1
fi
wait "$OP_APP_PID"; status=$?; OP_APP_PID=
if [ "$status" -ne 0 ]; then
  echo "FAIL: pelmora exited with status $status after Ctrl+Q" >&2; op_dump; exit 1
fi
echo "PASS: pelmora exited with status 0"
