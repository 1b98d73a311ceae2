#!/usr/bin/env bash
# The control window's status line through a show: consumers coming and going, the display
# page stopped and killed, PipeWire restarting; see status_line.py.
# Usage: status_line.sh <build bin folder>
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder>}
source "$(dirname "$0")/session.sh"

op_session_start "$BIN" pipewire || { op_dump; exit 1; }
export OP_ARTIFACTS=${OP_ARTIFACTS:-$OP_TMP/artifacts}
if ! python3 "$(dirname "$0")/status_line.py"; then
  op_dump
  exit 1
fi
echo "PASS"
