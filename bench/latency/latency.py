"""End-to-end latency of Pelmora, measured from outside as a user sees it.

Run by latency.sh (Xvfb and a private PipeWire session are up; no pelmora runs yet).
  start   process start -> control window -> listening on 45300 -> "Pelmora" node ->
          first frame at a consumer that links as soon as the node is there
  call    operator's Return on a typed number (xdotool) -> consumer holds the changed frame
  post    a frame POSTed straight to 127.0.0.1:45300 -> consumer holds it (the native half)
  ratio   call less the xdotool command, over the native half (p50 over p50, p95 over p95):
          what the pages and the web engine add, in multiples of what the native side costs
The consumer is our own PipeWire client (latency_video_probe, built beside pelmora): it notes
each frame's arrival and a few probe pixels, nothing more, so it adds no delay of its own.
With --strace the application runs under strace (accept calls only, seccomp-filtered) and the
call figures are split at the moment the display page's connection is accepted.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "lib"))
import pelmora_harness as p  # noqa: E402
from pelmora_probe import VideoProbe, board_of, pct, probe_points  # noqa: E402

# The application's web engine memory settings (what its web processes must carry).
ENGINE_VARIABLES = ("Malloc", "GLIBC_TUNABLES")


def ms(ns):
    return ns / 1e6


def summary(name, values):
    return "%-44s n=%3d  p50 %7.1f ms  p95 %7.1f ms  min %7.1f  max %7.1f" % (
        name, len(values), pct(values, 50), pct(values, 95), min(values), max(values))


def engine_settings(app_pid):
    """The memory settings each web process of the application runs with."""
    out = []
    for q, name in p.living(p.tree(app_pid), "WebKit"):
        try:
            env = p.read_environ(q)
            out.append("%s: %s" % (name, " ".join(
                "%s=%s" % (v, env[v]) for v in ENGINE_VARIABLES if v in env) or "(none)"))
        except OSError:
            pass
    return sorted(out)


def work(app_pid):
    """Minor page faults and CPU time (ms) of each process of the tree, by pid."""
    out = {}
    tick = os.sysconf("SC_CLK_TCK")
    for q in p.tree(app_pid):
        st = p.stat(q)
        if st is None:
            continue
        fields = st[2]
        out[q] = (st[0], int(fields[6]), (int(fields[10]) + int(fields[11])) * 1000 / tick)
    return out


def print_work(before, after, calls):
    print("per call, by process (minor page faults, CPU ms):")
    for q, (name, flt, cpu) in sorted(after.items(), key=lambda kv: kv[1][0]):
        if q in before:
            print("  %-18s %8.0f faults %8.1f ms" % (name, (flt - before[q][1]) / calls,
                                                   (cpu - before[q][2]) / calls))


def check_last(video, numbers):
    """The newest frame at the consumer, pixel by pixel, is the board of these calls."""
    frame = video.newest_frame()
    bad = "the probe kept no frame" if frame is None else p.board_mismatch(frame, numbers)
    if bad:
        raise p.CheckFailed("last frame is not the board of %d calls: %s" % (len(numbers), bad))
    print("last frame at the consumer checked pixel by pixel: the board of %d calls"
          % len(numbers))


def print_memory(what, pid):
    rss, pss, private, each = p.memory_kib(pid)
    print("  %-28s PSS %8d KiB  RSS %8d KiB  USS %8d KiB  (%s)" % (what, pss, rss, private,
                                                                each))


def accepts(trace_path):
    """Epoch ns of every accepted connection on the listener, from strace -ttt output."""
    out = []
    try:
        with open(trace_path) as f:
            for line in f:
                parts = line.split()
                if len(parts) > 2 and parts[2].startswith("accept") and "= -1" not in line \
                        and "resumed" not in parts[2]:
                    out.append(int(float(parts[1]) * 1e9))
                elif len(parts) > 2 and "accept" in line and "resumed>" in line \
                        and "= -1" not in line:
                    out.append(int(float(parts[1]) * 1e9))
    except FileNotFoundError:
        pass
    return out


def burst(op, video, count):
    """The operator calls numbers as fast as xdotool types them (one command); which
    pictures reach the consumer, in which order, and is the last one the final board?"""
    before = video.count()
    keys = []
    for n in range(1, count + 1):
        keys += list(str(n)) + ["Return"]
    op.keys(*keys)
    try:
        video.wait("final board of the burst", lambda k: board_of(k) == (count, True), before,
                   30)
        reached = True
    except p.CheckFailed:
        reached = False
    time.sleep(3)   # anything still on its way
    with video._lock:
        keys = [k for _, k in video.log[before:]]
    seen = []
    for k in keys:
        n, ok = board_of(k)
        if not seen or seen[-1] != (n if ok else "?%s" % n):
            seen.append(n if ok else "?%s" % n)
    return reached, seen, bool(keys) and board_of(keys[-1]) == (count, True)


def percentile_pair(values):
    return pct(values, 50), pct(values, 95)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--calls", type=int, default=40)
    ap.add_argument("--posts", type=int, default=30)
    ap.add_argument("--strace", metavar="LOG")
    ap.add_argument("--call-log", metavar="FILE",
                    help="write each call's times (epoch ms: Return, xdotool done, frame)")
    ap.add_argument("--burst", type=int, default=0,
                    help="afterwards, reset and call 1..N in one burst of key presses")
    ap.add_argument("--memory", action="store_true",
                    help="print the process tree's memory at start and after the calls")
    ap.add_argument("--faults", action="store_true",
                    help="print each process's page faults and CPU time per call")
    ap.add_argument("--app-env", action="append", default=[], metavar="NAME=VALUE",
                    help="start pelmora with this in its environment (for trying settings on "
                         "a build that does not set them itself)")
    a = ap.parse_args()
    calls = min(a.calls, 75)
    tmp = os.environ.get("BENCH_TMP", "/tmp")

    cmd = [os.path.join(a.bin, "pelmora")]
    if a.strace:
        cmd = ["strace", "-f", "--seccomp-bpf", "-ttt", "-e", "trace=accept,accept4",
               "-o", a.strace] + cmd
    out = open(tmp + "/pelmora.log", "w")
    call_log = open(a.call_log, "w") if a.call_log else None
    t_start = time.time_ns()
    env = dict(os.environ)
    env.update(kv.split("=", 1) for kv in a.app_env)
    app = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=out, env=env)
    video = None
    try:
        op = p.Operator(timeout=120)
        t_window = time.time_ns()
        p.wait_until("listening", p.port_answers, 120, 0.01)
        t_listen = time.time_ns()
        p.wait_until("node", p.node_listed, 120, 0.01)
        t_node = time.time_ns()
        video = VideoProbe(os.path.join(a.bin, "latency_video_probe"), probe_points(),
                           tmp + "/last-frame.rgba")
        first = video.wait("first frame (empty board)", lambda k: board_of(k) == (0, True), 0,
                           120)
        t_first = video.log[first][0]
        print("start (one run):")
        for name, t in (("control window mapped", t_window), ("listening on 45300", t_listen),
                        ("PipeWire node listed", t_node), ("first frame (empty board) at consumer",
                                                          t_first)):
            print("  %-40s %8.1f ms after process start" % (name, ms(t - t_start)))
        pelmora_pid = app.pid
        if a.strace:
            pelmora_pid = p.wait_until("pelmora under strace", lambda: next(
                (q for q in p.tree(app.pid) if q != app.pid), None), 10, 0.05)
        print("web engine memory settings: %s" % ("; ".join(engine_settings(pelmora_pid))
                                                  or "no web process found"))
        if a.memory:
            time.sleep(3)   # the engines idle, the start's buffers freed
            print("memory of pelmora's process tree:")
            print_memory("at start", pelmora_pid)

        p.run("xdotool", "mousemove", "1900", "1060")
        op.click(int(op.w * 0.4), op.h - 101)
        at = first
        work_before = work(pelmora_pid)
        key_ms, split_page, split_native, xdo_ms, conns = [], [], [], [], []
        split_first = []
        for n in range(1, calls + 1):
            op.keys(*str(n))                      # digits first; the Return is timed alone
            time.sleep(0.15)                      # let the field take them (not timed)
            before = video.count()
            shown = video.log[at][1]
            t0 = time.time_ns()
            p.run("xdotool", "key", "Return")
            t1 = time.time_ns()
            # The next picture that differs from the one shown now: it must be this call's.
            at = video.wait("frame after call %d" % n, lambda k: k != shown, before, 60)
            got = board_of(video.log[at][1])
            if got != (n, True):
                raise p.CheckFailed("call %d: the changed frame shows %s cards%s" % (
                    n, got[0], "" if got[1] else " (not a well-formed board)"))
            t_frame = video.log[at][0]
            key_ms.append(ms(t_frame - t0))
            if call_log:
                call_log.write("CALL %d %.1f %.1f %.1f\n" % (n, t0 / 1e6, t1 / 1e6, t_frame / 1e6))
                call_log.flush()
            xdo_ms.append(ms(t1 - t0))
            if a.strace:
                acc = [t for t in accepts(a.strace) if t0 <= t <= t_frame]
                conns.append(len(acc))
                if acc:
                    split_first.append(ms(acc[0] - t0))
                    split_page.append(ms(acc[-1] - t0))
                    split_native.append(ms(t_frame - acc[-1]))
        time.sleep(0.5)   # a re-send of the same picture may follow; nothing else may
        if a.faults:
            print_work(work_before, work(pelmora_pid), calls)
        check_last(video, list(range(1, calls + 1)))
        if a.memory:
            time.sleep(3)
            print_memory("after %d calls" % calls, pelmora_pid)

        # The native half alone: frames POSTed straight to the receiver.
        post_ms, reply_ms = [], []
        colours = [(c, 255 - c, 40, 255) for c in (10, 200)]
        bodies = [bytes(c) * (p.WIDTH * p.HEIGHT) for c in colours]
        for k in range(a.posts):
            key = "%02x%02x%02x%02x" % colours[k % 2]
            before = video.count()
            t0 = time.time_ns()
            status = p.post_frame(bodies[k % 2])
            t1 = time.time_ns()
            if status != 200:
                raise p.CheckFailed("POST answered %d" % status)
            i = video.wait("posted frame %d" % k, lambda q: q[0] == key, before, 30)
            post_ms.append(ms(video.log[i][0] - t0))
            reply_ms.append(ms(t1 - t0))
            time.sleep(0.1)   # as calls are spaced: each POST finds the receiver idle

        net_ms = [k - x for k, x in zip(key_ms, xdo_ms)]
        print("\ncalls (%d, numbers 1..%d typed, Return timed):" % (len(key_ms), calls))
        print("  " + summary("Return -> changed frame at consumer", key_ms))
        print("  " + summary("  of which the xdotool command itself", xdo_ms))
        print("  " + summary("call less the xdotool command", net_ms))
        if a.strace and split_page:
            print("  " + summary("  Return -> first connection (preflight) accepted",
                                 split_first))
            print("  " + summary("  Return -> last connection (POST) accepted", split_page))
            print("  " + summary("  POST accepted -> frame at consumer", split_native))
            print("  connections accepted per call: %s" % sorted(set(conns)))
        if post_ms:
            print("\nframes POSTed straight to 127.0.0.1:45300 (%d):" % len(post_ms))
            print("  " + summary("POST start -> 200 reply", reply_ms))
            print("  " + summary("POST start -> frame at consumer (native half)", post_ms))
            (c50, c95), (n50, n95) = percentile_pair(net_ms), percentile_pair(post_ms)
            print("\nratio, call less xdotool / native half:  p50 %.1f  p95 %.1f" % (
                c50 / n50, c95 / n95))
            print("goals: call less xdotool p50 <= 40 ms: %s (%.1f), p95 <= 70 ms: %s (%.1f)" % (
                "met" if c50 <= 40 else "NOT met", c50, "met" if c95 <= 70 else "NOT met", c95))
        if a.burst:
            s_reset = p.Operator()
            s_reset.click(3 * op.w // 4, op.h - 45)
            p.wait_until("the reset question", lambda: p.dialogs_over(s_reset.win), 30, 0.1)
            p.typed("alt+a")   # "Aceptar"; Return would keep the game
            video.wait("empty board after the reset", lambda k: board_of(k) == (0, True),
                       video.count() - 1, 30)
            op.click(int(op.w * 0.4), op.h - 101)
            reached, seen, last_ok = burst(op, video, a.burst)
            print("\nburst of %d calls typed at once: final board %s; last frame received "
                  "is the final board: %s" % (a.burst, "received" if reached else
                                               "NEVER received", last_ok))
            print("  cards in each picture received, in arrival order: %s" % seen)
            check_last(video, list(range(1, a.burst + 1)))
    finally:
        if video:
            video.stop()
        # Under strace the application is strace's child: end it first, by its own id.
        if a.strace:
            for k in p.children(app.pid):
                try:
                    os.kill(k, 15)
                except OSError:
                    pass
        p.end_process(app, 10)


if __name__ == "__main__":
    p.main(main)
