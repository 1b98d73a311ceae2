"""The pages' web processes killed during a game: each page comes back by itself, with the
game as it stands, checked on the video a real PipeWire client reads and on the control
window.

  1. The display page's web process is killed: the video shows the current board again
     within RECOVERY_S, never the empty board or an older one, and later calls reach it.
  2. Killed again, and a number is called while its page is loading: the call is not lost.
  3. The control page's web process is killed: the page comes back with the same numbers
     called (a called number typed again is refused with the page's message), the video is
     untouched, and the next call continues the same game.
  4. Both killed at once: both come back, the video on the current board in time.

Run by run.sh, which has started Xvfb, a private PipeWire session and
pelmora. Exits non-zero at the first failed check.
"""

import os
import signal
import time

import pelmora_harness as p
from pelmora_web_processes import CALLED_CELL, STEP_S, Run, differing_pixels

log = p.log


def main():
    r = Run()
    op = r.op
    try:
        r.expect([], "start")
        for n in (17, 5, 40):
            r.call(n)
        control, display = r.which_is_which()
        # The probe typed and took back a digit: the video did not move.
        r.only_these_boards(r.at, [r.numbers], "while telling the processes apart")

        # 1. The display page's process ends with nothing changing meanwhile. The page comes
        #    back and sends the current board, which the video shows (again) in time.
        current = list(r.numbers)
        since, killed_at = r.kill(display, "display")
        r.back_on_video(since, killed_at, [current], "display page back")
        display = r.replacement(display, control)
        time.sleep(1)   # anything still on its way
        n = r.only_these_boards(since, [current], "after the display page's process ended")
        log("ok: %d frames after the kill, all the current board" % n)
        r.call(8)

        # 2. Killed again, and a number called at once, while the page is loading: the board
        #    with that call is on the video in time, and nothing older comes after it.
        before = list(r.numbers)
        since, killed_at = r.kill(display, "display")
        op.type_number("33")
        r.back_on_video(since, killed_at, [before, before + [33]],
                        "33 typed while the display page was loading")
        display = r.replacement(display, control)
        time.sleep(1)
        n = r.only_these_boards(since, [before, r.numbers], "after the second ending")
        log("ok: %d frames after the kill, none empty or older" % n)
        r.call(61)

        # 3. The control page's process ends. The page comes back with the same numbers
        #    marked and sends nothing: the video is untouched.
        current = list(r.numbers)
        # The latest mark fades in over a short transition, which may outlast the call's way
        # to the video: wait for it.
        try:
            boxes = p.wait_until("%d marks on the control page" % len(current), lambda: (
                lambda b: b if len(b) == len(current) else None)(r.op.boxes_of(r.op.capture(), CALLED_CELL)),
                STEP_S, 0.2)
        except p.CheckFailed:
            raise p.CheckFailed("before the kill the control page shows %d marks, not %d"
                                % (r.marked(), len(current)))
        if not r.answers_hover(boxes[0]):
            raise p.CheckFailed("before the kill the control page does not answer the pointer")
        since, _ = r.kill(control, "control")
        control = r.replacement(control, display)
        # The window keeps showing the dead page's last picture for a while: wait until the
        # page in it answers again, then count its marks.
        p.wait_until("the control page answering again", lambda: r.answers_hover(boxes[0]),
                     STEP_S, 0.2)
        p.wait_until("%d numbers marked on the control page" % len(current),
                     lambda: r.marked() == len(current), STEP_S, 0.3)
        log("ok: the control page is back with %d numbers marked" % len(current))
        # The page holds the list: a called number typed again is refused with its message.
        calm = r.op.steady_centre(STEP_S)
        op.type_number(str(current[0]))
        shown = p.wait_until("'ya fue cantado' message for %d" % current[0],
                             lambda: r.op.centre() if differing_pixels(calm, r.op.centre()) >= 3000
                             else None, STEP_S, 0.2)
        op.keys("Return")
        p.wait_until("message gone", lambda: differing_pixels(shown, r.op.centre()) >= 3000,
                     STEP_S, 0.2)
        r.op.steady_centre(STEP_S)
        log("ok: %d typed again is refused as already called" % current[0])
        # Untouched video: nothing but the current board since the kill, up to the next
        # call, which continues the same game.
        i = r.call(12)
        r.only_these_boards(since, [current, r.numbers], "after the control page's process ended")
        if any(not r.shows(h, current) for h in r.video.hashes(since, i)):
            raise p.CheckFailed("the video changed before the next call")
        log("ok: the video kept the current board (%d frames before the next call)" % (i - since))
        r.call(75)
        if p.web_processes(r.app) != sorted([control, display]):
            raise p.CheckFailed("web processes now %s, expected %s" % (
                p.web_processes(r.app), sorted([control, display])))

        # 4. Both processes end at once: both pages come back, the video on the current
        #    board in time, and the game goes on.
        current = list(r.numbers)
        boxes = r.op.boxes_of(r.op.capture(), CALLED_CELL)
        since, killed_at = r.video.count(), time.time()
        os.kill(display, signal.SIGKILL)
        os.kill(control, signal.SIGKILL)
        log("killed both web processes, %d and %d" % (display, control))
        r.back_on_video(since, killed_at, [current], "both pages back")
        p.wait_until("two new web processes", lambda: len(
            set(p.web_processes(r.app)) - {control, display}) == 2, STEP_S, 0.1)
        p.wait_until("the control page answering again", lambda: r.answers_hover(boxes[0]),
                     STEP_S, 0.2)
        p.wait_until("%d numbers marked on the control page" % len(current),
                     lambda: r.marked() == len(current), STEP_S, 0.3)
        r.call(44)
        time.sleep(1)
        r.only_these_boards(since, [current, r.numbers], "after both processes ended")
        log("ok: both pages back, the game goes on")
    except Exception:
        p.capture_window(op)
        raise
    finally:
        r.video.stop()


if __name__ == "__main__":
    p.main(main)
