"""Three games of 75 calls with resets, as a long show has them, in one run of pelmora.

Run by soak.sh (Xvfb and a private PipeWire session are up). After start and after each game
it prints the memory of pelmora's whole process tree (pelmora, its web and network
processes): resident size, proportional set size (a shared page counted in shares among the
processes that map it) and unique set size (pages of the tree's own). PSS depends on other
processes as well: a consumer that maps the video's buffers, or other WebKit programs running
at the same time, take their shares of the same pages. Measure on an otherwise quiet machine. Every call waits for its board at the consumer; each game's last
picture is checked against the board of its 75 calls. Exits non-zero when a check fails or
the tree's PSS grows by more than 10 % from game 1 to the last game.
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "lib"))
import pelmora_harness as p  # noqa: E402

GROWTH_LIMIT = 0.10


def settle():
    time.sleep(3)  # let the last upload's buffers be freed and the engines go idle


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("bin")
    ap.add_argument("--games", type=int, default=3)
    a = ap.parse_args()
    log = open(os.path.join(os.environ.get("XDG_RUNTIME_DIR", "/tmp"), "pelmora.log"), "w")
    app = subprocess.Popen([os.path.join(a.bin, "pelmora")], stdin=subprocess.DEVNULL,
                           stdout=log, stderr=log)
    video = None
    rows = []
    t0 = time.monotonic()
    try:
        op = p.Operator(timeout=120)
        p.run("xdotool", "mousemove", "1900", "1060")
        p.wait_until("node", p.node_listed, 120, 0.05)
        video = p.Consumer(limit_s=3600, keep=8)
        at = video.wait_for([], 0, 120)
        settle()
        rows.append(("start",) + p.memory_kib(app.pid))
        for game in range(1, a.games + 1):
            numbers = []
            started = time.monotonic()
            for n in list(range(1, 76, 2)) + list(range(2, 76, 2)):  # all 75, not in order
                numbers.append(n)
                op.type_number(str(n))
                at = video.wait_for(numbers, at, 40)
            last = video.frame(video.hashes(at, at + 1)[0])
            bad = p.board_mismatch(last, numbers)
            if bad:
                raise p.CheckFailed("game %d: last picture is not the board of its 75 calls: %s"
                                    % (game, bad))
            took = time.monotonic() - started
            settle()
            rows.append(("game %d (75 calls, %.0f s)" % (game, took),) + p.memory_kib(app.pid))
            print("game %d: 75 calls in %.0f s, last picture is the full board" % (game, took),
                  flush=True)
            # Reset: the danger button asks first; Alt+A ("Aceptar") accepts (Return would
            # keep the game).
            op.click(3 * op.w // 4, op.h - 45)
            p.wait_until("the reset question", lambda: p.dialogs_over(op.win), 40, 0.1)
            p.typed("alt+a")
            at = video.wait_for([], at, 40)
        print("\n%-28s %10s %10s %10s  %s" % ("after", "RSS (KiB)", "PSS (KiB)", "USS (KiB)",
                                               "PSS of each process (MiB)"))
        for name, rss, pss, private, each in rows:
            print("%-28s %10d %10d %10d  %s" % (name, rss, pss, private, each))
        first, final = rows[1][2], rows[-1][2]
        growth = (final - first) / first
        print("\nPSS from game 1 to game %d: %+.1f %% (limit %+.0f %%); run took %.0f s"
              % (a.games, growth * 100, GROWTH_LIMIT * 100, time.monotonic() - t0))
        if growth > GROWTH_LIMIT:
            raise p.CheckFailed("PSS grew by %.1f %%" % (growth * 100))
    finally:
        if video:
            video.stop()
        p.end_process(app, 10)


if __name__ == "__main__":
    p.main(main)
