#!/usr/bin/env bash
# Starts the pelmora command of an unpacked package tree under Xvfb with a private PipeWire
# session, as a user would start it, and checks what a PipeWire consumer receives and which
# files the running process took (see packaged_app.py).
# Usage: start_packaged.sh <usr folder of the tree> <build folder>
set -uo pipefail
usr=$(cd "${1:?usage: $0 <usr folder> <build folder>}" && pwd -P)
build=$(cd "${2:?usage: $0 <usr folder> <build folder>}" && pwd -P)
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../operator/session.sh"

op_session_start "$usr/bin" pipewire || { op_dump; exit 1; }
if ! python3 "$here/packaged_app.py" "$usr" "$build"; then
  op_dump
  exit 1
fi
