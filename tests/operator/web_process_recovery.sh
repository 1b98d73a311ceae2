#!/usr/bin/env bash
# The pages' web processes end during a game (a WebKit crash, the out-of-memory killer):
# each page comes back by itself with the game as it stands; see web_process_recovery.py.
# Usage: web_process_recovery.sh <build bin folder>
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder>}
source "$(dirname "$0")/session.sh"

op_session_start "$BIN" pipewire || { op_dump; exit 1; }
export OP_ARTIFACTS=${OP_ARTIFACTS:-$OP_TMP/artifacts}
if ! python3 "$(dirname "$0")/web_process_recovery.py"; then
  op_dump
  [ -d "$OP_ARTIFACTS" ] && OP_KEEP_TMP=1
  exit 1
fi
echo "PASS"
