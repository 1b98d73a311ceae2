"""A game whose pages' web processes are stopped or killed under it: the operator, the video
and the numbers on air, with the steps that tell the pages' processes apart, wait for one to
come back, and check every picture on the way. Used by the web process checks (a process
killed, a process that stops answering).
"""

import os
import signal
import time

import pelmora_harness as p

# The operator's promise (README, "What Pelmora does when..."): after a page's web process
# ends, the video is on the current board again within 2 s, also on a busy machine.
RECOVERY_S = 2.0
STEP_S = 40           # generous for ordinary steps: the machine may be busy with a build
ECHO_S = 2.0          # a digit typed shows in the number field (while the other page is stopped)
ECHO_ROUNDS = 5


log = p.log


def differing_pixels(a, b):
    return sum(1 for i in range(0, len(a), 4) if a[i:i + 4] != b[i:i + 4])


class Run:
    def __init__(self):
        self.app = p.app_pid()
        self.op, self.video = p.operator_and_video(keep=32)
        self.numbers = []
        self.at = 0
        self.verdicts = {}   # (hash, tuple of calls) -> board_mismatch

    # -- video -------------------------------------------------------------------------
    def expect(self, numbers, what, since=None):
        self.at = self.video.wait_for(numbers, self.at if since is None else since, STEP_S)
        self.numbers = list(numbers)
        log("ok: %s -> %s (frame #%d)" % (what, numbers, self.at))
        return self.at

    def call(self, n):
        self.op.type_number(str(n))
        return self.expect(self.numbers + [n], "%d typed" % n)

    def arrival(self, index):
        return self.video.log[index][0] / 1e9

    def shows(self, h, numbers):
        key = (h, tuple(numbers))
        if key not in self.verdicts:
            frame = self.video.frame(h)
            self.verdicts[key] = "not kept" if frame is None else p.board_mismatch(frame, numbers)
        return self.verdicts[key] is None

    def only_these_boards(self, since, boards, what):
        """Every picture from frame #since on is one of these boards, in this order: never
        the empty board, never one older than the first of them."""
        reached = 0
        for offset, h in enumerate(self.video.hashes(since)):
            which = [k for k, b in enumerate(boards) if self.shows(h, b)]
            if not which:
                frame = self.video.frame(h)
                if frame is not None:
                    p.save_artifact("unexpected-%s.png" % h[:8], p.WIDTH, p.HEIGHT, frame)
                found = "not kept" if frame is None else (
                    "the empty board" if p.board_mismatch(frame, []) is None else
                    "a board of %d cards" % p.cards_shown(frame))
                raise p.CheckFailed("%s: frame #%d is none of the boards %s (%s; against the "
                                    "last: %s)" % (what, since + offset, boards, found,
                                                   p.board_mismatch(frame, boards[-1])
                                                   if frame is not None else "-"))
            if max(which) < reached:
                raise p.CheckFailed("%s: frame #%d went back to the older board %s" % (
                    what, since + offset, boards[max(which)]))
            reached = max(reached, max(which))
        return self.video.count() - since

    # -- processes ---------------------------------------------------------------------
    def field(self):
        """The number field and its placeholder, as the control window shows them."""
        w, h = self.op.w, self.op.h
        return self.op.region(self.op.capture(), 20, h - 122, int(w * 0.6), h - 80)

    def field_at_rest(self):
        """The number field once two looks a moment apart agree (the caret aside): right after
        a call the video may be there before the window has drawn the field emptied."""
        last = [self.field()]

        def steady():
            time.sleep(0.3)
            now = self.field()
            same, last[0] = differing_pixels(last[0], now) < 150, now
            return now if same else None
        return p.wait_until("the number field at rest", steady, STEP_S, 0.1)

    def echoes_while_stopped(self, pid):
        """A digit typed into the number field while web process `pid` is stopped: does the
        control window show it? Only the control page's own process can hold it back. The
        digit is taken out again afterwards; the game is not changed."""
        base = self.field_at_rest()
        os.kill(pid, signal.SIGSTOP)
        try:
            self.op.type_number("9", enter=False)
            # With the display page's process stopped the digit shows in well under a second;
            # the control page's own process holds it back for as long as it is stopped. The
            # look is kept short of the 3 s after which the web engine takes a page that
            # does not take its input for hung (the shell would end it): a busy machine that
            # shows the digit later than this is given another round (which_is_which).
            try:
                p.wait_until("the digit shown", lambda: differing_pixels(base, self.field()) >= 150,
                             ECHO_S, 0.2)
                echoed = True
            except p.CheckFailed:
                echoed = False
        finally:
            os.kill(pid, signal.SIGCONT)
        self.op.keys("BackSpace")
        p.wait_until("number field empty again", lambda: differing_pixels(base, self.field()) < 150,
                     STEP_S, 0.3)
        return echoed

    def which_is_which(self):
        """(control page's process, display page's process), told apart by their effect."""
        procs = p.web_processes(self.app)
        if len(procs) != 2:
            raise p.CheckFailed("expected two web processes under pelmora, found %s" % procs)
        for round_ in range(ECHO_ROUNDS):
            held = [pid for pid in procs if not self.echoes_while_stopped(pid)]
            if len(held) < len(procs):   # both held back: the machine was slow, not the page
                break
        if len(held) != 1:
            raise p.CheckFailed("the control page's typing was held back by %d of the web "
                                "processes %s, not by exactly one (%d rounds)"
                                % (len(held), procs, round_ + 1))
        control = held[0]
        display = [pid for pid in procs if pid != control][0]
        log("ok: web processes: control page %d, display page %d" % (control, display))
        return control, display

    def replacement(self, gone, keep):
        """The web process that took the place of `gone` (`keep` is the other page's)."""
        def new_one():
            procs = p.web_processes(self.app)
            if gone in procs or keep not in procs:
                return None
            others = [pid for pid in procs if pid != keep]
            return others[0] if len(others) == 1 else None
        return p.wait_until("a new web process in place of %d" % gone, new_one, STEP_S, 0.1)

    def back_on_video(self, since, killed_at, boards, what):
        """Waits for the last of `boards` on the video after a kill at `killed_at`; every
        picture on the way must be one of `boards`, in order. Returns the seconds it took."""
        try:
            i = self.expect(boards[-1], what, since=since)
        except p.CheckFailed:
            self.only_these_boards(since, boards, what)   # names an unexpected picture
            raise
        took = self.arrival(i) - killed_at
        log("ok: %s on the video %.2f s after the kill" % (boards[-1], took))
        if took > RECOVERY_S:
            raise p.CheckFailed("%s: the board came %.2f s after the kill (limit %.1f s)"
                                % (what, took, RECOVERY_S))
        return took

    def kill(self, pid, what):
        since = self.video.count()
        killed_at = time.time()
        os.kill(pid, signal.SIGKILL)
        log("killed the %s page's web process %d" % (what, pid))
        return since, killed_at

    # -- control window ----------------------------------------------------------------
    def marks(self, count, what):
        """The boxes of the called cells, once the control window shows `count` of them: a
        cell takes its called look over a short transition, which may still be under way
        when the video has the call already (on a fast machine it always is)."""
        def boxes():
            b = self.op.boxes_of(self.op.capture(), p.CALLED_CELL)
            return b if len(b) == count else None
        return p.wait_until("%d numbers marked on the control page %s" % (count, what), boxes,
                            STEP_S, 0.2)

    def answers_hover(self, box, settle_s=3.0):
        """Does the page under the window answer the pointer? A called cell under it takes
        its hovered look (over a 0.15 s transition, later on a busy machine); the last picture
        of a page whose process is gone does not. Looked for until settle_s has passed."""
        x, y = (box[0] + box[2]) // 2, (box[1] + box[3]) // 2
        p.run("xdotool", "mousemove", "--window", self.op.win, str(x), str(y))
        try:
            deadline = time.monotonic() + settle_s
            while True:
                if len(self.op.boxes_of(self.op.capture(), p.HOVERED_CALLED_CELL)) == 1:
                    return True
                if time.monotonic() >= deadline:
                    return False
                time.sleep(0.1)
        finally:
            p.run("xdotool", "mousemove", "1900", "1060")
