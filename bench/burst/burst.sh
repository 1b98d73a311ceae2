#!/usr/bin/env bash
# 75 calls typed at full speed against calls made one at a time: the time from the last
# Return to the full board on the video (a real PipeWire consumer), and the process tree's
# memory after three games. Starts its own Xvfb and PipeWire session; runs a new pelmora for
# each scenario. Port 45300 must be free (run it in a network namespace of its own on a
# shared machine: unshare -n bash -c 'ip link set lo up; bench/burst/burst.sh').
#
#   bench/burst/burst.sh [build folder, default build/] [scenario...]
#
# Scenarios (default: paced fast fast-cpu2):
#   paced        3 games, each call typed once the one before is on the video
#   fast         3 games of 75 calls in one burst of key presses
#   fast-cpu2    the same under stress-ng --cpu 2
#   fast-heavy   10 games under stress-ng --cpu 6 --io 2 --hdd 2
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
shift || true
scenarios=("$@")
[ ${#scenarios[@]} -gt 0 ] || scenarios=(paced fast fast-cpu2)
source "$root/scripts/lib/app-session.sh"
app_bench_session "$build" 7200 || exit 1
status=0
for s in "${scenarios[@]}"; do
  case "$s" in
    paced) args=(--mode paced) ;;
    fast) args=(--mode fast) ;;
    fast-cpu2) args=(--mode fast --stress "--cpu 2") ;;
    fast-heavy) args=(--mode fast --games 10 --stress "--cpu 6 --io 2 --hdd 2") ;;
    *) echo "unknown scenario $s" >&2; exit 2 ;;
  esac
  echo "== $s (load $(cut -d' ' -f1-3 /proc/loadavg))"
  python3 "$root/bench/burst/burst.py" "$build/bin" --label "$s" "${args[@]}" || status=1
  for _ in $(seq 1 100); do app_listening_45300 || break; sleep 0.1; done
done
exit $status
