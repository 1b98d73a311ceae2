"""The control page's messages and its reset question, as the operator meets them, checked on
the video a real PipeWire client reads. Each is a dialog of the control window: titled with
the product's name (no "JavaScript", no page address), it has the keyboard as soon as it
shows, its buttons answer to their Spanish access keys (Alt+A "Aceptar", Alt+C "Cancelar"),
and a question's default answer is the safe one: Return and Escape keep the game. After each
dialog the operator types the next number straight away, with no click, and it reaches the
video.

Run by run.sh with Xvfb (no window manager), a private PipeWire session and pelmora started.
"""

import time

import pelmora_harness as p

STEP_S = 40
TITLE = "Pelmora"
WAIT_BEFORE_ANSWER_S = 5.0   # longer than the page watch's 3 s: a question may stay open

log = p.log


class Desk(p.Game):
    def reset_button(self):
        return 3 * self.op.w // 4, self.op.h - 45

    def undo_button(self):
        return self.op.w // 4, self.op.h - 45

    def dialog(self, what):
        """The dialog over the control window, once shown: checked for its title, its place
        (a dialog of the control window) and the keyboard."""
        found = p.wait_until("%s: a dialog over the control window" % what,
                             lambda: p.dialogs_over(self.op.win), STEP_S, 0.1)
        if len(found) != 1:
            raise p.CheckFailed("%s: %d dialogs over the control window" % (what, len(found)))
        d = found[0]
        title = p.window_title(d)
        if title != TITLE:
            raise p.CheckFailed("%s: the dialog's title is %r, not %r" % (what, title, TITLE))
        kind = p.window_property(d, "_NET_WM_WINDOW_TYPE")
        if kind != "_NET_WM_WINDOW_TYPE_DIALOG":
            raise p.CheckFailed("%s: window type %s" % (what, kind))
        p.wait_until("%s: the dialog has the keyboard" % what, lambda: p.focused_window() == d,
                     STEP_S, 0.1)
        if p.stacking().index(d) > p.stacking().index(int(self.op.win)):
            raise p.CheckFailed("%s: the dialog is below the control window" % what)
        log("ok: %s: dialog %r over the control window, with the keyboard" % (what, title))
        return d

    def closed(self, d, what):
        p.wait_until("%s: the dialog closed" % what, lambda: not p.viewable(d), STEP_S, 0.1)

    def message(self, trigger, answer, what, next_number):
        """A page message: shown as a dialog, closed with `answer`; the board stays, and the
        next number typed with no click reaches the video."""
        since = self.video.count()
        trigger()
        d = self.dialog(what)
        p.typed(*answer)
        self.closed(d, what)
        self.on_air_unchanged(since, what)
        self.call_unaided(next_number, what)

    def reset_kept(self, answer, what, next_number, wait=0.0):
        """The reset question answered with a safe answer: the game stays on the video, and
        the next number typed with no click is added to it."""
        since = self.video.count()
        self.op.click(*self.reset_button())
        d = self.dialog(what)
        time.sleep(wait)
        p.typed(*answer)
        self.closed(d, what)
        self.on_air_unchanged(since, what)
        self.call_unaided(next_number, what)

    def reset_accepted(self, answer, what, first_number):
        """The reset question accepted: a new game, the empty board on the video; then the
        first number of the new game typed with no click."""
        self.op.click(*self.reset_button())
        d = self.dialog(what)
        answer(d)
        self.closed(d, what)
        self.expect([], "%s: new game" % what)
        self.call_unaided(first_number, what)


def main():
    desk = Desk()
    op = desk.op
    try:
        desk.expect([], "start")
        # The number field has the keyboard at start.
        desk.call_unaided(17, "start")
        desk.call_unaided(5, "start")

        # The page's messages, each closed a different way.
        desk.message(lambda: op.type_number("17"), ["Return"], "17 called again, Return", 42)
        desk.message(lambda: op.type_number("", enter=True), ["alt+a"],
                     "nothing typed, Alt+A", 63)
        desk.message(lambda: op.type_number("5"), ["Escape"], "5 called again, Escape", 8)

        # The reset question: Return and Escape keep the game (Return after a wait longer than
        # the page watch's), Alt+C too.
        desk.reset_kept(["Return"], "reset, Return", 9, wait=WAIT_BEFORE_ANSWER_S)
        desk.reset_kept(["Escape"], "reset, Escape", 10)
        desk.reset_kept(["alt+c"], "reset, Alt+C (Cancelar)", 11)
        with open(p.output("pelmora.err"), encoding="utf-8") as f:
            stuck = "stopped answering" in f.read()
        if stuck:
            raise p.CheckFailed("the control page was taken for stuck while its question was open")

        # Its accepting answer: Alt+A, then a click on "Aceptar" (the right-hand button).
        desk.reset_accepted(lambda d: p.typed("alt+a"), "reset, Alt+A (Aceptar)", 33)

        def click_accept(d):
            info = p.run("xwininfo", "-id", str(d))
            w = int(info.split("Width:")[1].split()[0])
            h = int(info.split("Height:")[1].split()[0])
            p.run("xdotool", "mousemove", "--window", str(d), str(3 * w // 4), str(h - 16), "click", "1")
            p.run("xdotool", "mousemove", "1900", "1060")
        desk.reset_accepted(click_accept, "reset, click on Aceptar", 21)

        # Nothing left to take back: "Deshacer Último" says so.
        op.click(*desk.undo_button())
        desk.expect([], "undo")
        desk.message(lambda: op.click(*desk.undo_button()), ["Return"], "nothing to take back, Return", 70)
    except Exception:
        p.capture_window(op)
        raise
    finally:
        desk.video.stop()


if __name__ == "__main__":
    p.main(main)
