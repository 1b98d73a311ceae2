#!/usr/bin/env bash
# A page's web process stops answering during a game (SIGSTOP): Pelmora ends it and
# loads the page again with the game as it stands; see page_hang.py.
# Usage: page_hang.sh <build bin folder>
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder>}
source "$(dirname "$0")/session.sh"

op_session_start "$BIN" pipewire || { op_dump; exit 1; }
export OP_ARTIFACTS=${OP_ARTIFACTS:-$OP_TMP/artifacts}
if ! python3 "$(dirname "$0")/page_hang.py"; then
  op_dump
  [ -d "$OP_ARTIFACTS" ] && OP_KEEP_TMP=1
  exit 1
fi
echo "PASS"
