#!/usr/bin/env bash
# The web engine's memory settings reach every web and network process of a started pelmora,
# also one started after a web process ended; see web_engine_memory.py.
# Usage: web_engine_memory.sh <build bin folder>
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder>}
source "$(dirname "$0")/session.sh"

# Other values of the same variables in the environment pelmora is started from, as a user's
# own may hold: the application must replace them, not read them. Both are harmless to the
# X server and PipeWire, which get them too (perturb=0 is the C library's default; only
# WebKit reads Malloc).
export Malloc=0 GLIBC_TUNABLES=glibc.malloc.perturb=0
op_session_start "$BIN" no-pipewire || { op_dump; exit 1; }
if ! python3 "$(dirname "$0")/web_engine_memory.py"; then
  op_dump
  exit 1
fi
echo "PASS"
