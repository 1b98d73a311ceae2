#!/usr/bin/env bash
# Builds and runs the frame output benchmark inside a private PipeWire session.
# Usage: bench/syphon/run.sh [build folder, default build]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
cmake --build "$build" -j2 --target syphon_send_frame_bench >/dev/null
source scripts/lib/pipewire-session.sh
pw_session_start
trap pw_session_stop EXIT
"$build/bin/syphon_send_frame_bench"
