#!/usr/bin/env bash
# End-to-end latency of the whole application: operator's key press to the changed frame at
# a PipeWire consumer, against a frame POSTed straight to the listener (the native half), and
# process start to the first frame. Starts its own Xvfb and PipeWire session, runs pelmora
# twice (plain, then under strace for the split). The consumer is latency_video_probe from
# the same build folder.
#
#   bench/latency/latency.sh [build folder, default build/] [calls, default 40]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build}
calls=${2:-40}
source "$root/scripts/lib/app-session.sh"
app_bench_session "$build" 900 || exit 1
echo "== plain run"
python3 "$root/bench/latency/latency.py" "$build/bin" --calls "$calls" --burst 15 --faults --memory \
  || exit 1
for i in $(seq 1 100); do app_listening_45300 || break; sleep 0.1; done
echo
echo "== under strace (accept calls only), for the split"
python3 "$root/bench/latency/latency.py" "$build/bin" --calls "$calls" --posts 0 \
  --strace "$BENCH_TMP/strace.log" || exit 1
