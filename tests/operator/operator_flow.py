"""One operator's session against the running application, checked on the video it publishes.

Run by run.sh, which has started Xvfb, a private PipeWire session and pelmora, and checks
that pelmora ends with status 0 after the script's Ctrl+Q.
"""

import subprocess
import time

import pelmora_harness as p

STEP_S = 40                         # generous: the machine may be busy with a build


log = p.log


class Session:
    def __init__(self):
        self.op, self.video = p.operator_and_video(keep=24)
        self.numbers = []
        self.at = 0          # log index of the frame showing self.numbers
        self.cells = None    # (x of column 0, y of row 0, pitch x, pitch y) on the window

    # -- video -------------------------------------------------------------------------
    def expect(self, numbers, what):
        self.at = self.video.wait_for(numbers, self.at, STEP_S)
        self.numbers = list(numbers)
        shown = numbers if len(numbers) <= 12 else numbers[:3] + ["..."] + numbers[-3:]
        log("ok: %s -> %s (frame #%d)" % (what, shown, self.at))

    def expect_unchanged_then(self, numbers, what, action):
        """action must not change the picture: run it, then make a known change; every frame
        before that change must still be the current picture."""
        before = self.video.count()
        current = self.video.hashes(self.at, self.at + 1)[0]
        action()
        self.change_by_keys(numbers, "then " + str(numbers[-1]) if numbers else "then reset")
        seen = set(self.video.hashes(before, self.at))
        if seen - {current}:
            self.describe(seen - {current}, before)
            raise p.CheckFailed("%s changed the picture (%d other pictures before the next "
                                "change)" % (what, len(seen - {current})))
        log("ok: %s changed nothing (%d frames in between)" % (what, self.at - before))

    def describe(self, hashes, since):
        """Where the unexpected pictures came from, for the failure message."""
        allh = self.video.hashes(0)
        for h in hashes:
            idx = [i for i, x in enumerate(allh) if x == h]
            frame = self.video.frame(h)
            log("other picture %s at frames %s (first seen #%d, checks since #%d): %s" % (
                h[:8], idx, idx[0], since,
                "not kept" if frame is None else p.board_mismatch(frame, self.numbers)))
            if frame is not None:
                p.save_artifact("other-%s.png" % h[:8], p.WIDTH, p.HEIGHT, frame)

    # -- control window ----------------------------------------------------------------
    def field(self):
        # The number field: left of the submit button, above the actions row.
        return int(self.op.w * 0.4), self.op.h - 101

    def button(self, which):
        y = self.op.h - 45
        return (self.op.w // 4, y) if which == "undo" else (3 * self.op.w // 4, y)

    def change_by_keys(self, numbers, what):
        self.op.type_number(str(numbers[-1]))
        self.expect(numbers, what)

    def click_cell(self, n, numbers):
        x0, y0, px, py = self.cells
        col, row = (n - 1) % 15, (n - 1) // 15
        self.op.click(int(x0 + col * px), int(y0 + row * py))
        p.run("xdotool", "mousemove", "1900", "1060")
        self.expect(numbers, "click on %d" % n)

    def called_boxes(self, count):
        def boxes():
            b = self.op.boxes_of(self.op.capture(), p.CALLED_CELL)
            return b if len(b) == count else None
        return p.wait_until("%d marked cells on the control page" % count, boxes, STEP_S, 0.3)

    def boards_shown(self, h, calls):
        """How many of these calls the picture with hash h shows (a board of the first k),
        or None when it is no such board."""
        frame = self.video.frame(h)
        if frame is None:
            return None
        k = p.cards_shown(frame, len(calls))
        return k if p.board_mismatch(frame, calls[:k]) is None else None

    def answer_dialog(self, trigger, key):
        """trigger() makes the page show a message or a question, a dialog of the control
        window that takes the keyboard; wait until it shows, answer with key (typed as it
        comes, the dialog has the keyboard) and wait until it has gone."""
        trigger()
        p.wait_until("dialog shown", lambda: p.dialogs_over(self.op.win), STEP_S, 0.2)
        p.typed(key)
        p.wait_until("dialog gone", lambda: not p.dialogs_over(self.op.win), STEP_S, 0.2)

    def changed_from(self, before, least=3000):
        now = self.op.centre()
        differ = sum(1 for i in range(0, len(now), 4) if now[i:i + 4] != before[i:i + 4])
        return now if differ >= least else None


def main():
    s = Session()
    op = s.op
    try:
        s.expect([], "start")

        # The number field has the focus at start: the first call is typed straight away.
        s.change_by_keys([17], "17 typed")

        # Where the board's cells are, from the marks the page shows for 17 and 5.
        (b17,) = s.called_boxes(1)
        s.change_by_keys([17, 5], "5 typed")
        b5 = [b for b in s.called_boxes(2) if b != b17][0]
        c17 = ((b17[0] + b17[2]) / 2, (b17[1] + b17[3]) / 2)
        c5 = ((b5[0] + b5[2]) / 2, (b5[1] + b5[3]) / 2)
        px, py = (c5[0] - c17[0]) / 3, c17[1] - c5[1]      # 17: column 1 row 1; 5: column 4 row 0
        s.cells = (c17[0] - px, c5[1], px, py)
        log("cells: column 0 at x=%.0f, row 0 at y=%.0f, pitch %.1f x %.1f" % s.cells)
        if not (40 < px < 90 and 40 < py < 90):
            raise p.CheckFailed("implausible cell pitch %.1f x %.1f" % (px, py))

        s.click_cell(12, [17, 5, 12])
        op.click(*s.button("undo"))
        s.expect([17, 5], "undo")
        s.click_cell(12, [17, 5, 12])
        s.click_cell(5, [17, 12])             # a click on a called number takes it out
        s.click_cell(5, [17, 12, 5])          # and back in, as the latest call
        op.click(*s.field())
        numbers = [17, 12, 5]
        for n in (40, 41, 42, 43, 44, 45, 60):
            numbers.append(n)
            s.change_by_keys(list(numbers), "%d typed" % n)   # ten: the tenth at (45, 205)

        # Refused entries. 0 and 76 are stopped by the field's own range check (the page
        # keeps them in the field, which the operator then clears); 17 is refused by the page
        # with its message, answered with Return.
        for bad in ("0", "76"):
            def enter_out_of_range(bad=bad):
                op.type_number(bad)
                op.keys(*["BackSpace"] * 4)
            numbers.append(61 if bad == "0" else 62)
            s.expect_unchanged_then(list(numbers), "entry %s" % bad, enter_out_of_range)
        numbers.append(63)
        s.expect_unchanged_then(
            list(numbers), "entry of the called 17",
            lambda: s.answer_dialog(lambda: op.type_number("17"), "Return"))

        # A foreign web origin posting a picture of its own.
        red = bytes((255, 0, 0, 255)) * (p.WIDTH * p.HEIGHT)
        status = {}

        def foreign_post():
            status["post"] = p.post_frame(red, origin="http://evil.example")
        numbers.append(64)
        s.expect_unchanged_then(list(numbers), "POST from http://evil.example", foreign_post)
        if status["post"] != 403:
            raise p.CheckFailed("foreign origin's POST answered %s, not 403" % status["post"])
        log("ok: foreign origin's POST answered 403")

        # Reset: cancelled with Escape, then accepted with its access key (Alt+A, "Aceptar";
        # Return gives the safe answer).
        numbers.append(65)
        s.expect_unchanged_then(
            list(numbers), "reset cancelled with Escape",
            lambda: s.answer_dialog(lambda: op.click(*s.button("reset")), "Escape"))
        s.answer_dialog(lambda: op.click(*s.button("reset")), "alt+a")
        s.expect([], "reset accepted with Alt+A")

        # Quick calls: twelve numbers typed in one go. Every picture that reaches the video
        # is one of the boards in between, in calling order, and the video ends on the last.
        op.click(*s.field())
        burst = list(range(1, 13))
        before = s.video.count()
        op.keys(*[k for n in burst for k in list(str(n)) + ["Return"]])
        s.expect(burst, "12 calls typed at once")
        time.sleep(2)   # anything still on its way
        order = [s.boards_shown(h, burst) for h in s.video.hashes(before)]
        if None in order or order != sorted(order) or order[-1] != len(burst):
            raise p.CheckFailed("after quick calls the video showed boards of %s calls, in "
                                "this order (None: not a board of these calls)" % order)
        log("ok: quick calls arrived in order: boards of %s calls" % order)

        # The whole game: calls 73 to 75 at y = 1325.
        for n in range(13, 76):
            s.change_by_keys(list(range(1, n + 1)), "%d typed" % n)

        # Ctrl+Q with a game on asks first; answered "Salir" (Alt+S) it ends the process and
        # frees the port.
        op.keys("ctrl+q")
        question = p.wait_until("the quit question", quit_question, STEP_S, 0.2)
        op.answer(question, "alt+s")
        p.wait_app_gone(p.app_pid(), "Ctrl+Q", STEP_S)
        log("ok: Ctrl+Q, answered 'Salir', ended the process, port freed")
    except Exception:
        p.capture_window(op)
        raise
    finally:
        s.video.stop()


def quit_question():
    """The quit question's window, once shown."""
    out = subprocess.run(["xdotool", "search", "--name", "^Salir de Pelmora$"],
                         stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout.split()
    shown = [w for w in out if "IsViewable" in p.run("xwininfo", "-id", w, check=False)]
    return shown[0] if shown else None


if __name__ == "__main__":
    p.main(main)
