#!/usr/bin/env bash
# Taking the video as README.md tells (stream_check.py): the SRT stream to another machine,
# sent and received on the loopback address, or the bridge to a V4L2 device up to the device.
# Xvfb, a private PipeWire session and the real pelmora are started here.
# Usage: stream.sh <build bin folder> srt|v4l2
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder> srt|v4l2}
CHECK=${2:?usage: $0 <build bin folder> srt|v4l2}
source "$(dirname "$0")/../operator/session.sh"

op_session_start "$BIN" pipewire || { op_dump; exit 1; }
if ! python3 "$(dirname "$0")/stream_check.py" "$CHECK"; then
  op_dump
  exit 1
fi
