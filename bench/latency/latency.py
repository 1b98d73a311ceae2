"""End-to-end latency of Pelmora, measured from outside as a user sees it.

Run by latency.sh (Xvfb and a private PipeWire session are up; no pelmora runs yet).
  start   process start -> control window -> listening on 45300 -> "Pelmora" node ->
          first frame at a consumer that links as soon as the node is there
  call    operator's Return on a typed number (xdotool) -> consumer holds the changed frame
  post    a frame POSTed straight to 127.0.0.1:45300 -> consumer holds it (the native half)
With --strace the application runs under strace (accept calls only, seccomp-filtered) and the
call figures are split at the moment the display page's connection is accepted.
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "tests", "operator"))
import pelmora_operator as p  # noqa: E402


def ms(ns):
    return ns / 1e6


def pct(values, q):
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(q / 100 * len(v) + 0.5)) - 1))
    return v[k]


def summary(name, values):
    return "%-44s n=%3d  p50 %7.1f ms  p95 %7.1f ms  min %7.1f  max %7.1f" % (
        name, len(values), pct(values, 50), pct(values, 95), min(values), max(values))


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
    final = list(range(1, count + 1))
    try:
        video.wait_for(final, before, 30)
        reached = True
    except p.CheckFailed:
        reached = False
    time.sleep(3)   # anything still on its way
    seen = []
    for h in video.hashes(before):
        f = video.frame(h)
        seen.append(p.cards_shown(f) if f is not None else None)
    last = video.frame(video.hashes(video.count() - 1)[0])
    return reached, seen, p.board_mismatch(last, final) is None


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
    a = ap.parse_args()
    calls = min(a.calls, 75)

    cmd = [os.path.join(a.bin, "pelmora")]
    if a.strace:
        cmd = ["strace", "-f", "--seccomp-bpf", "-ttt", "-e", "trace=accept,accept4",
               "-o", a.strace] + cmd
    out = open(os.environ.get("BENCH_TMP", "/tmp") + "/pelmora.log", "w")
    call_log = open(a.call_log, "w") if a.call_log else None
    t_start = time.time_ns()
    app = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=out, stderr=out)
    video = None
    try:
        op = p.Operator(timeout=120)
        t_window = time.time_ns()
        p.wait_until("listening", p.port_answers, 120, 0.01)
        t_listen = time.time_ns()
        p.wait_until("node", p.node_listed, 120, 0.01)
        t_node = time.time_ns()
        video = p.Consumer(limit_s=900, keep=24)
        first = video.wait_for([], 0, 120)
        t_first = video.log[first][0]
        print("start (one run):")
        for name, t in (("control window mapped", t_window), ("listening on 45300", t_listen),
                        ("PipeWire node listed", t_node), ("first frame (empty board) at consumer",
                                                          t_first)):
            print("  %-40s %8.1f ms after process start" % (name, ms(t - t_start)))

        p.run("xdotool", "mousemove", "1900", "1060")
        op.click(int(op.w * 0.4), op.h - 101)
        at = first
        key_ms, split_page, split_native, xdo_ms, conns = [], [], [], [], []
        split_first = []
        for n in range(1, calls + 1):
            op.keys(*str(n))                      # digits first; the Return is timed alone
            time.sleep(0.15)                      # let the field take them (not timed)
            before = video.count()
            t0 = time.time_ns()
            p.run("xdotool", "key", "Return")
            t1 = time.time_ns()
            # The next frame that differs from the one shown now.
            shown = video.hashes(at, at + 1)[0]
            while True:
                i = p.wait_until("frame after call %d" % n,
                                 lambda: video.count() > before and video.count(), 60, 0.002)
                hs = video.hashes(before, i)
                new = [k for k, h in enumerate(hs) if h != shown]
                if new:
                    at = before + new[0]
                    break
                before = i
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
        bad = p.board_mismatch(video.frame(video.hashes(at, at + 1)[0]),
                               list(range(1, calls + 1)))
        if bad:
            raise p.CheckFailed("last frame is not the board of %d calls: %s" % (calls, bad))

        # The native half alone: frames POSTed straight to the receiver.
        post_ms, reply_ms = [], []
        colours = [bytes((c, 255 - c, 40, 255)) * (p.WIDTH * p.HEIGHT) for c in (10, 200)]
        for k in range(a.posts):
            before = video.count()
            t0 = time.time_ns()
            status = p.post_frame(colours[k % 2])
            t1 = time.time_ns()
            if status != 200:
                raise p.CheckFailed("POST answered %d" % status)
            i = p.wait_until("posted frame", lambda: video.count() > before and video.count(),
                             30, 0.002)
            post_ms.append(ms(video.log[before][0] - t0))
            reply_ms.append(ms(t1 - t0))
            del i

        print("\ncalls (%d, numbers 1..%d typed, Return timed):" % (len(key_ms), calls))
        print("  " + summary("Return -> changed frame at consumer", key_ms))
        print("  " + summary("  of which the xdotool command itself", xdo_ms))
        if a.strace and split_page:
            print("  " + summary("  Return -> first connection (preflight) accepted",
                                 split_first))
            print("  " + summary("  Return -> last connection (POST) accepted", split_page))
            print("  " + summary("  POST accepted -> frame at consumer", split_native))
            print("  connections accepted per call: %s" % sorted(set(conns)))
        if post_ms:
            print("\nframes POSTed straight to 127.0.0.1:45300 (%d):" % len(post_ms))
            print("  " + summary("POST start -> 200 reply", reply_ms))
            print("  " + summary("POST start -> frame at consumer", post_ms))
        if a.burst:
            s_reset = p.Operator()
            s_reset.click(3 * op.w // 4, op.h - 45)
            time.sleep(2)
            s_reset.keys("Return")
            video.wait_for([], at, 30)
            op.click(int(op.w * 0.4), op.h - 101)
            reached, seen, last_ok = burst(op, video, a.burst)
            print("\nburst of %d calls typed at once: final board %s; last frame received "
                  "is the final board: %s" % (a.burst, "received" if reached else
                                               "NEVER received", last_ok))
            print("  cards in each frame received, in arrival order: %s" % seen)
    finally:
        if video:
            video.stop()
        # Under strace the application is strace's child: end it first, by its own id.
        try:
            with open("/proc/%d/task/%d/children" % (app.pid, app.pid)) as f:
                kids = [int(k) for k in f.read().split()]
        except OSError:
            kids = []
        if a.strace:
            for k in kids:
                try:
                    os.kill(k, 15)
                except OSError:
                    pass
        if app.poll() is None:
            app.terminate()
            try:
                app.wait(10)
            except subprocess.TimeoutExpired:
                app.kill()
                app.wait()


if __name__ == "__main__":
    try:
        main()
    except p.CheckFailed as e:
        print("FAIL: %s" % e, file=sys.stderr)
        sys.exit(1)
