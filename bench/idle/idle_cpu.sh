#!/usr/bin/env bash
# What pelmora costs while nothing changes: its CPU time (all threads, user + system) over
# SECONDS seconds of an idle show, after a settling time, with one PipeWire consumer linked
# that asks for RATE (default 0/1, changes only; 30/1 or 60/1 as a camera reader; "none" for
# no consumer at all).
# Also the main thread's own CPU time (nanoseconds, from schedstat) and wake-ups (voluntary
# context switches) in that time, and the CPU time of the whole process tree (pelmora, its web
# and network processes), each process's share too. The control page's number field has the
# caret, as after start.
# Usage: bench/idle/idle_cpu.sh <build bin folder> [seconds, default 60] [rate]
set -uo pipefail
BIN=${1:?usage: $0 <build bin folder> [seconds]}
SECS=${2:-60}
RATE=${3:-0/1}
source "$(dirname "$0")/../../scripts/lib/app-session.sh"
{ app_session_start pipewire && app_start "$BIN"; } || { app_dump; exit 1; }
python3 - "$SECS" "$RATE" <<'PY'
import os, sys, time
import pelmora_harness as p

secs = int(sys.argv[1])
rate = sys.argv[2]
app = p.app_pid()
hz = os.sysconf("SC_CLK_TCK")
p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
video = None
if rate != "none":
    video = p.Consumer(limit_s=secs + 120, keep=2, rate=rate)
    video.wait_for([], 0, 60)
time.sleep(10)   # the pages' start-up work is over


def main_ns():
    return int(open("/proc/%d/task/%d/schedstat" % (app, app)).read().split()[0])


def main_switches():
    for line in open("/proc/%d/status" % app):
        if line.startswith("voluntary_ctxt_switches"):
            return int(line.split()[1])


def tree_ticks():
    out = {}
    for q in p.tree(app):
        st = p.stat(q)
        if st is not None:
            out[q] = (st[0], int(st[2][10]) + int(st[2][11]))
    return out


tt0 = tree_ticks()
t0, n0, s0, w0 = p.cpu_ticks(app), main_ns(), main_switches(), time.monotonic()
time.sleep(secs)
t1, n1, s1, w1 = p.cpu_ticks(app), main_ns(), main_switches(), time.monotonic()
tt1 = tree_ticks()
span = w1 - w0
each = sorted((name, ticks - tt0[q][1]) for q, (name, ticks) in tt1.items() if q in tt0)
total = sum(t for _, t in each)
print("consumer asking %s" % rate)
print("idle %.0f s, whole tree: %d ticks (%.2f %% of one core): %s; load %s"
      % (span, total, 100.0 * total / hz / span,
         ", ".join("%s %.2f %%" % (n, 100.0 * t / hz / span) for n, t in each),
         open("/proc/loadavg").read().split()[0]))
print("idle %.0f s: %d ticks of CPU in all threads (%.2f %% of one core); main thread %.1f ms "
      "(%.3f %%), woke %d times (%.1f/s)"
      % (span, t1 - t0, 100.0 * (t1 - t0) / hz / span, (n1 - n0) / 1e6,
         100.0 * (n1 - n0) / 1e9 / span, s1 - s0, (s1 - s0) / span))
if video:
    video.stop()
PY
