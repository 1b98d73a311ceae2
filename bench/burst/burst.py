"""Calls typed at full speed, as an operator who knows the numbers types them, against calls
made one at a time, in one run of pelmora.

Run by burst.sh (Xvfb and a private PipeWire session are up; no pelmora runs yet). Each game
is 75 calls (odd numbers first, then even) and a reset. With --mode fast all 75 calls go in
one xdotool command (digits and Return, 12 ms between keys: about 3 s); with --mode paced each
call is typed once the one before is on the video. The consumer is latency_video_probe (a
plain PipeWire client, built beside pelmora), which notes each frame's arrival in its process
callback. Per game: the time from the last Return (the end of the xdotool command that typed
it) to the first frame at the consumer that shows the full board, how many pictures the
consumer got, the load average; the last frame is checked pixel by pixel. After the games
(3 s later) the process tree's memory. With --stress, stress-ng runs with those arguments
from the first game to the last. Lines of pelmora's output that say a page stopped answering
are counted. Exits non-zero when a check fails.
"""

import argparse
import os
import shlex
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "scripts", "lib"))
import pelmora_harness as p  # noqa: E402
from pelmora_probe import VideoProbe, board_of, probe_points  # noqa: E402

ORDER = list(range(1, 76, 2)) + list(range(2, 76, 2))


def loadavg():
    with open("/proc/loadavg") as f:
        return float(f.read().split()[0])


def keys_for(numbers):
    keys = []
    for n in numbers:
        keys += list(str(n)) + ["Return"]
    return keys


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--mode", choices=("fast", "paced"), default="fast")
    ap.add_argument("--games", type=int, default=3)
    ap.add_argument("--stress", default="", help="stress-ng arguments, e.g. '--cpu 2'")
    ap.add_argument("--label", default="")
    a = ap.parse_args()
    tmp = os.environ.get("BENCH_TMP", "/tmp")
    log_path = os.path.join(tmp, "pelmora.log")
    out = open(log_path, "w")
    app = subprocess.Popen([os.path.join(a.bin, "pelmora")], stdin=subprocess.DEVNULL,
                           stdout=out, stderr=out)
    video = stress = None
    results = []
    try:
        op = p.Operator(timeout=180)
        p.wait_until("node", p.node_listed, 180, 0.05)
        video = VideoProbe(os.path.join(a.bin, "latency_video_probe"), probe_points(),
                           os.path.join(tmp, "last-frame.rgba"))
        video.wait("first frame (empty board)", lambda k: board_of(k) == (0, True), 0, 180)
        p.run("xdotool", "mousemove", "1900", "1060")
        op.click(int(op.w * 0.4), op.h - 101)
        time.sleep(3)
        pss_start = p.memory_kib(app.pid)[1]
        if a.stress:
            stress = subprocess.Popen(["stress-ng"] + shlex.split(a.stress) + ["--quiet"],
                                      cwd=tmp, stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(3)
        for game in range(1, a.games + 1):
            load_before = loadavg()
            before = video.count()
            numbers = []
            if a.mode == "fast":
                numbers = list(ORDER)
                op.focus()
                t_typing = time.time_ns()
                p.run("xdotool", "key", "--clearmodifiers", "--delay", "12", *keys_for(numbers),
                      timeout=120)
                t_last = time.time_ns()
            else:
                t_typing = time.time_ns()
                for n in ORDER:
                    numbers.append(n)
                    at = video.count()
                    op.type_number(str(n))
                    t_last = time.time_ns()
                    video.wait("call %d" % n, lambda k, c=len(numbers): board_of(k) == (c, True),
                               at, 120)
            full = video.wait("game %d: the full board" % game,
                              lambda k: board_of(k) == (75, True), before, 300)
            took = (video.log[full][0] - t_last) / 1e9
            frames = video.count() - before
            # What the video showed when the last Return was pressed.
            with video._lock:
                shown = [k for t, k in video.log[before:] if t <= t_last]
            at_last = board_of(shown[-1])[0] if shown else 0
            frame = video.newest_frame()
            bad = "the probe kept no frame" if frame is None else p.board_mismatch(frame, numbers)
            if bad:
                raise p.CheckFailed("game %d: last picture is not the board of its 75 calls: %s"
                                    % (game, bad))
            load_after = loadavg()
            results.append(took)
            print("%s game %d: 75 calls typed in %.1f s; last Return -> full board on the video "
                  "%.3f s; the video showed %s cards at the last Return; %d pictures at the "
                  "consumer; load %.1f -> %.1f"
                  % (a.label, game, (t_last - t_typing) / 1e9, took, at_last, frames,
                     load_before, load_after), flush=True)
            # Reset: the danger button asks first; Alt+A ("Aceptar") accepts (Return would
            # keep the game).
            op.click(3 * op.w // 4, op.h - 45)
            p.wait_until("the reset question", lambda: p.dialogs_over(op.win), 40, 0.1)
            p.typed("alt+a")
            video.wait("game %d: the empty board after the reset" % game,
                       lambda k: board_of(k) == (0, True), video.count() - 1, 120)
            op.click(int(op.w * 0.4), op.h - 101)
        if stress:
            stress.terminate()
            stress.wait(30)
            stress = None
        time.sleep(3)
        rss, pss, private, each = p.memory_kib(app.pid)
        with open(log_path) as f:
            hung = [line.strip() for line in f if "stopped answering" in line]
        print("%s summary: %d games; last Return -> full board: %s s (worst %.3f s); PSS at "
              "start %d KiB, after the games %d KiB (USS %d KiB; %s); 'stopped answering' "
              "lines: %d; load now %.1f"
              % (a.label, a.games, ", ".join("%.3f" % t for t in results), max(results),
                 pss_start, pss, private, each, len(hung), loadavg()), flush=True)
        for line in hung:
            print("  " + line)
    finally:
        if stress:
            stress.terminate()
            stress.wait(30)
        if video:
            video.stop()
        p.end_process(app, 10)


if __name__ == "__main__":
    p.main(main)
