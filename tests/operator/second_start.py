"""Pelmora started again while it runs, with a game on, checked on the video a real PipeWire
client reads and on the X display (no window manager runs, as in a kiosk session):

- with the launcher's startup notification id (DESKTOP_STARTUP_ID): the running control
  window comes to the front with the keyboard, and the id reaches its display (the client
  leader's _NET_STARTUP_ID); the next number, typed with no click, reaches the video;
- while the quit question is open and another window covers both: the question stays on top
  of its window and keeps the keyboard (Escape, typed as it comes, answers it), the game goes
  on with no click;
- while the running Pelmora's main thread is stopped (SIGSTOP): the second start gives up
  within a few seconds, with one line on standard error and status 75, and opens nothing;
  once the first goes on (SIGCONT), so does the game.

Run by run.sh with Xvfb, a private bus and PipeWire session and pelmora started.
"""

import os
import signal
import subprocess
import time

import pelmora_harness as p
from pelmora_harness import QUESTION, BROUGHT_TO_FRONT as ALREADY_RUNNING

STEP_S = 40
NOT_ANSWERING = "Pelmora is running but does not answer: nothing was opened\n"
NOT_ANSWERING_STATUS = 75
GIVE_UP_WITHIN_S = 8.0   # the running one has 3 s to answer; start-up around it is quick

log = p.log


class Desk(p.Game):
    def __init__(self):
        super().__init__()
        self.cover = None

    def covered(self):
        """Another window over the control window, with the keyboard."""
        before = set(p.stacking())
        self.cover = subprocess.Popen(["gst-launch-1.0", "-q", "videotestsrc", "pattern=black", "!",
                                       "ximagesink"], stdin=subprocess.DEVNULL,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        win = p.wait_until("the covering window", lambda: [
            w for w in p.shown_windows() if w not in before], STEP_S, 0.2)[0]
        p.run("xdotool", "windowsize", "--sync", str(win), str(self.op.w), str(self.op.h))
        p.run("xdotool", "windowmove", "--sync", str(win), "0", "0")
        p.run("xdotool", "windowraise", str(win))
        p.run("xdotool", "windowfocus", "--sync", str(win))
        if p.focused_window() != win:
            raise p.CheckFailed("the covering window does not have the keyboard")
        return win

    def uncover(self):
        if self.cover is not None:
            p.end_process(self.cover)
            self.cover = None

    def one_instance(self, what):
        if len(p.windows_titled("Bingo Control")) != 1:
            raise p.CheckFailed("%s: %d control windows" % (what, len(p.windows_titled("Bingo Control"))))
        listeners = p.run("ss", "-Hltnp", "sport = :45300")
        if listeners.count("pid=") != 1 or "pid=%d," % self.app not in listeners:
            raise p.CheckFailed("%s: 45300 held by: %s" % (what, listeners))


def with_startup_id(desk):
    what = "second start with a startup id"
    cover = desk.covered()
    token = "pelmora-launcher-%d" % os.getpid()
    second, took = p.start_again({"DESKTOP_STARTUP_ID": token})
    if second.returncode != 0 or second.stdout != ALREADY_RUNNING or second.stderr:
        raise p.CheckFailed("%s: status %d, stdout %r, stderr %r" % (what, second.returncode, second.stdout,
                                                                      second.stderr))
    p.wait_until("%s: the control window has the keyboard" % what,
                 lambda: p.focused_window() == int(desk.op.win), STEP_S, 0.1)
    stack = p.stacking()
    if stack.index(int(desk.op.win)) > stack.index(cover):
        raise p.CheckFailed("%s: the control window is still below the covering one" % what)
    leader = p.window_property(desk.op.win, "WM_CLIENT_LEADER")
    got = p.window_property(int(leader, 16), "_NET_STARTUP_ID") if leader else None
    if got != '"%s"' % token:
        raise p.CheckFailed("%s: the running one's startup id is %s, not %r" % (what, got, token))
    log("ok: %s: status 0 in %.1f s, the control window in front with the keyboard, startup id %s"
        % (what, took, got))
    desk.call_unaided(44, what)
    desk.uncover()
    desk.one_instance(what)


def with_question_open(desk):
    what = "second start while the quit question is open"
    desk.op.keys("ctrl+q")
    question = p.wait_until("the quit question", lambda: p.windows_titled(QUESTION), STEP_S, 0.1)[0]
    p.wait_until("the quit question has the keyboard", lambda: p.focused_window() == question, STEP_S, 0.1)
    cover = desk.covered()
    second, _ = p.start_again()
    if second.returncode != 0 or second.stdout != ALREADY_RUNNING:
        raise p.CheckFailed("%s: status %d, stdout %r" % (what, second.returncode, second.stdout))

    def question_on_top():
        stack = p.stacking()
        return stack.index(question) < stack.index(int(desk.op.win)) < stack.index(cover) \
            and p.focused_window() == question
    p.wait_until("%s: the question on top of its window, both above the covering one, the "
                 "question with the keyboard" % what, question_on_top, STEP_S, 0.1)
    time.sleep(1.0)   # nothing raises the control window over it afterwards
    if not question_on_top():
        raise p.CheckFailed("%s: the question did not stay on top with the keyboard" % what)
    log("ok: %s: the question stays on top of its window, with the keyboard" % what)
    p.typed("Escape")
    p.wait_until("the question answered", lambda: not p.viewable(question), STEP_S, 0.1)
    desk.call_unaided(45, what)
    desk.uncover()
    desk.one_instance(what)


def with_first_stopped(desk):
    what = "second start while the running one is stopped"
    before = set(p.stacking())
    os.kill(desk.app, signal.SIGSTOP)
    try:
        second, took = p.start_again(timeout=60)
        time.sleep(2.0)   # a window it would open would be there by now
        new = [w for w in p.shown_windows() if w not in before]
    finally:
        os.kill(desk.app, signal.SIGCONT)
    if second.returncode != NOT_ANSWERING_STATUS or second.stderr != NOT_ANSWERING or second.stdout:
        raise p.CheckFailed("%s: status %d, stdout %r, stderr %r" % (what, second.returncode, second.stdout,
                                                                      second.stderr))
    if took > GIVE_UP_WITHIN_S:
        raise p.CheckFailed("%s: it took %.1f s to give up" % (what, took))
    if new:
        raise p.CheckFailed("%s: new windows %s" % (what, new))
    log("ok: %s: status %d after %.1f s, %r on standard error, nothing opened"
        % (what, second.returncode, took, second.stderr.strip()))
    desk.one_instance(what)
    # Back on its feet, it takes the late request and the game goes on.
    p.wait_until("the control window has the keyboard", lambda: p.focused_window() == int(desk.op.win),
                 STEP_S, 0.1)
    desk.call_unaided(46, what + ", then going on")


def main():
    desk = Desk()
    try:
        desk.expect([], "start")
        desk.call_unaided(17, "start")
        with_startup_id(desk)
        with_question_open(desk)
        with_first_stopped(desk)
    except Exception:
        p.capture_window(desk.op)
        raise
    finally:
        desk.uncover()
        desk.video.stop()


if __name__ == "__main__":
    p.main(main)
