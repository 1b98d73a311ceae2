#!/usr/bin/env bash
# Where a call's time goes: builds a traced copy of the application (this checkout's HEAD
# with trace.patch applied: time marks from both pages, the receiver and the publisher),
# runs the latency benchmark's calls on it, and splits each call into its stages.
#
#   bench/latency/split.sh [calls, default 30]
#
# The copy lives in a temporary folder and is removed afterwards; the checkout is untouched.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
calls=${1:-30}
work=$(mktemp -d "${TMPDIR:-/tmp}/pelmora-split.XXXXXX")
cleanup() { git -C "$root" worktree remove --force "$work/src" >/dev/null 2>&1; rm -rf "$work"; }
trap cleanup EXIT
trap 'exit 130' INT TERM
git -C "$root" worktree add --detach "$work/src" HEAD >/dev/null || exit 1
git -C "$work/src" apply "$root/bench/latency/trace.patch" || exit 1
cmake -S "$work/src" -B "$work/build" -DPELMORA_WERROR=OFF >/dev/null || exit 1
cmake --build "$work/build" -j"$(nproc)" --target pelmora pelmora_syphon_framework \
  latency_video_probe >/dev/null || exit 1

source "$root/scripts/lib/app-session.sh"
export BENCH_TMP="$work"
trap 'app_session_stop; cleanup' EXIT
app_session_start pipewire 900 || exit 1
python3 "$root/bench/latency/latency.py" "$work/build/bin" --calls "$calls" --posts 0 \
  --call-log "$work/calls.log" || exit 1
echo
python3 "$root/bench/latency/split.py" "$work/calls.log" "$work/pelmora.log"
