#!/usr/bin/env bash
# The PipeWire daemon and its session manager restart ten times under a running pelmora; see
# pipewire_restart.py for the checks. Usage: pipewire_restart.sh <build bin folder>
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder>}
source "$(dirname "$0")/session.sh"

op_session_start "$BIN" pipewire || { op_dump; exit 1; }
export OP_ARTIFACTS=${OP_ARTIFACTS:-$OP_TMP/artifacts}
if ! python3 "$(dirname "$0")/pipewire_restart.py"; then
  op_dump
  [ -d "$OP_ARTIFACTS" ] && OP_KEEP_TMP=1
  exit 1
fi
