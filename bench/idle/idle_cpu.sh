#!/usr/bin/env bash
# What pelmora costs while nothing changes: its CPU time (all threads, user + system) over
# SECONDS seconds of an idle show, after a settling time, with one PipeWire consumer linked.
# Also the main thread's own CPU time (nanoseconds, from schedstat) and wake-ups (voluntary
# context switches) in that time.
# Usage: bench/idle/idle_cpu.sh <build bin folder> [seconds, default 60]
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder> [seconds]}
SECS=${2:-60}
source "$(dirname "$0")/../../scripts/lib/app-session.sh"
{ app_session_start pipewire && app_start "$BIN"; } || { app_dump; exit 1; }
python3 - "$SECS" <<'PY'
import os, sys, time
import pelmora_harness as p

secs = int(sys.argv[1])
app = p.app_pid()
hz = os.sysconf("SC_CLK_TCK")
p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
video = p.Consumer(limit_s=secs + 120, keep=2)
video.wait_for([], 0, 60)
time.sleep(10)   # the pages' start-up work is over


def main_ns():
    return int(open("/proc/%d/task/%d/schedstat" % (app, app)).read().split()[0])


def main_switches():
    for line in open("/proc/%d/status" % app):
        if line.startswith("voluntary_ctxt_switches"):
            return int(line.split()[1])


t0, n0, s0, w0 = p.cpu_ticks(app), main_ns(), main_switches(), time.monotonic()
time.sleep(secs)
t1, n1, s1, w1 = p.cpu_ticks(app), main_ns(), main_switches(), time.monotonic()
span = w1 - w0
print("idle %.0f s: %d ticks of CPU in all threads (%.2f %% of one core); main thread %.1f ms "
      "(%.3f %%), woke %d times (%.1f/s)"
      % (span, t1 - t0, 100.0 * (t1 - t0) / hz / span, (n1 - n0) / 1e6,
         100.0 * (n1 - n0) / 1e9 / span, s1 - s0, (s1 - s0) / span))
video.stop()
PY
