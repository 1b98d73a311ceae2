"""A page's web process stops answering during a game (stopped with SIGSTOP: a stuck graphics
driver or script looks the same): Pelmora ends it and loads the page again with the game as
it stands, as after a crash, and says so on standard error.

  1. The display page's process is stopped and a number called: the board with that call is
     on the video within the silence limit plus 2 s, never an empty or older board after it.
  2. The control page's process is stopped while the operator types: the page comes back
     with the same numbers marked, the video untouched, and the next call goes on.

The web processes are found from pelmora's process tree by pid (pelmora_web_processes).
Run by run.sh with Xvfb, a private PipeWire session and pelmora started.
"""

import os
import signal
import time

import pelmora_harness as p
import pelmora_web_processes as w

# The shell's silence limit (WindowMachine::kSilenceLimitMs): a page that has not answered for
# this long is ended and loaded again; the call made meanwhile is on the video within it plus
# the 2 s a page's recovery is promised (RECOVERY_S).
LIMIT_S = 3.0
STEP_S = 40


log = p.log


def stderr_text():
    with open(p.output("pelmora.err")) as f:
        return f.read()


def main():
    r = w.Run()
    try:
        r.expect([], "start")
        for n in (17, 5, 40):
            r.call(n)
        control, display = r.which_is_which()

        # 1. The display page stops answering; a call is made meanwhile.
        before = list(r.numbers)
        since = r.video.count()
        os.kill(display, signal.SIGSTOP)
        log("stopped the display page's web process %d" % display)
        called_at = time.time()
        r.op.type_number("33")
        i = r.expect(before + [33], "33 typed while the display page is stopped", since=since)
        took = r.arrival(i) - called_at
        log("ok: the board with 33 on the video %.2f s after the call" % took)
        if took > LIMIT_S + 2:
            raise p.CheckFailed("33 reached the video %.2f s after the call (limit %.1f s)"
                                % (took, LIMIT_S + 2))
        line = "Web process of window main stopped answering: loading its page again\n"
        if line not in stderr_text():
            raise p.CheckFailed("no line %r on standard error" % line)
        display = r.replacement(display, control)
        time.sleep(1)
        r.only_these_boards(since, [before, r.numbers], "after the display page stopped")
        log("ok: nothing but the board before and the board with 33 since the stop")
        r.call(8)

        # 2. The control page stops answering while the operator types a call.
        current = list(r.numbers)
        boxes = r.marks(len(current), "before the stop")
        since = r.video.count()
        os.kill(control, signal.SIGSTOP)
        log("stopped the control page's web process %d" % control)
        r.op.type_number("61")   # never reaches the stopped page: lost with it
        control = r.replacement(control, display)
        line = "Web process of window control stopped answering: loading its page again\n"
        p.wait_until("the control line on standard error", lambda: line in stderr_text(), STEP_S)
        p.wait_until("the control page answering again", lambda: r.answers_hover(boxes[0]),
                     STEP_S, 0.2)
        r.marks(len(current), "after it came back")
        log("ok: the control page is back with %d numbers marked" % len(current))
        i = r.call(12)
        if any(not r.shows(h, current) for h in r.video.hashes(since, i)):
            raise p.CheckFailed("the video changed before the next call")
        log("ok: the video kept the board; the next call continues the game")
    finally:
        # A stopped process left behind would never notice that pelmora has gone.
        for pid in p.web_processes(r.app):
            try:
                os.kill(pid, signal.SIGCONT)
            except OSError:
                pass
        r.video.stop()


if __name__ == "__main__":
    p.main(main)
