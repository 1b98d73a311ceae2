#!/usr/bin/env bash
# A long show in one run: three games of 75 calls with a reset after each, the whole process
# tree's memory after each game, each game's last picture checked at a PipeWire consumer.
# Starts its own Xvfb and PipeWire session and pelmora.
#
#   bench/soak/soak.sh [build folder, default build/] [games, default 3]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
games=${2:-3}
source "$root/scripts/lib/app-session.sh"
if app_listening_45300; then
  echo "port 45300 is in use: stop the other pelmora first" >&2; exit 1
fi
app_session_start pipewire 1800 || exit 1
python3 "$root/bench/soak/soak.py" "$build/bin" --games "$games"
