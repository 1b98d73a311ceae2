"""The number field's keys as an operator presses them, with NumLock on and off, checked on the
video a real PipeWire client reads: the keypad's digit keys type their digits and its Enter
calls, whatever NumLock says; the arrow keys and the mouse wheel never change what was typed;
a page message open when the next number is typed does not eat it; and keys sent 1 ms apart
(a key macro, a stream deck's text key) make the same calls as the same keys typed by hand,
with a page message opening and closing between them or not.

Keypad keys are sent as the keypad's physical keys (their NumLock-off keysyms: KP_End is the
key marked 1); the X server's NumLock state decides what they send, as on a real keyboard.

Run by run.sh with Xvfb (no window manager), a private PipeWire session and pelmora started.
"""

import ctypes
import ctypes.util
import os

import pelmora_harness as p

STEP_S = 40

log = p.log

# The keypad's physical key for each digit (what it sends with NumLock off).
KEYPAD = {"0": "KP_Insert", "1": "KP_End", "2": "KP_Down", "3": "KP_Next", "4": "KP_Left",
          "5": "KP_Begin", "6": "KP_Right", "7": "KP_Home", "8": "KP_Up", "9": "KP_Prior"}
MOD2 = 0x10   # the modifier NumLock sets on X11


def numlock_on():
    """Whether the X server's NumLock is on: its modifier, as the pointer's state reports it."""
    x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XDefaultRootWindow.restype = ctypes.c_ulong
    x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(os.environ["DISPLAY"].encode())
    if not dpy:
        raise p.CheckFailed("cannot open the display")
    try:
        ulong, c_int, mask = ctypes.c_ulong, ctypes.c_int, ctypes.c_uint()
        root, child = ulong(), ulong()
        rx, ry, wx, wy = c_int(), c_int(), c_int(), c_int()
        x.XQueryPointer.argtypes = [ctypes.c_void_p, ulong] + [ctypes.c_void_p] * 7
        x.XQueryPointer(dpy, x.XDefaultRootWindow(dpy), ctypes.byref(root), ctypes.byref(child),
                        ctypes.byref(rx), ctypes.byref(ry), ctypes.byref(wx), ctypes.byref(wy),
                        ctypes.byref(mask))
        return bool(mask.value & MOD2)
    finally:
        x.XCloseDisplay(dpy)


def set_numlock(on):
    if numlock_on() != on:
        p.typed("Num_Lock")
    p.wait_until("NumLock %s" % ("on" if on else "off"), lambda: numlock_on() == on, 10, 0.05)


def keypad(digits):
    return [KEYPAD[d] for d in digits]


class Desk(p.Game):
    """The video shows how many numbers are called and that each card has digits; which
    numbers they are is read from the control page's marks, since a slip of one key (5 stepped
    to 7) draws a card much like the right one."""

    cells = None   # (x of column 0, y of row 0, pitch) on the window

    def marked(self):
        """The numbers marked on the control page, from where its marked cells are."""
        x0, y0, pitch = self.cells
        out = set()
        for b in self.op.boxes_of(self.op.capture(), p.CALLED_CELL):
            col = round(((b[0] + b[2]) / 2 - x0) / pitch)
            row = round(((b[1] + b[3]) / 2 - y0) / pitch)
            out.add(row * 15 + col + 1 if 0 <= col < 15 and 0 <= row < 5 else None)
        return out

    def learn_cells(self):
        """Where the cells are, from the marks of the first two calls: 17 (column 1, row 1)
        and 9 (column 8, row 0). Cells are square with equal gaps: one pitch both ways."""
        def two():
            b = self.op.boxes_of(self.op.capture(), p.CALLED_CELL)
            return b if len(b) == 2 else None
        boxes = p.wait_until("two marked cells", two, STEP_S, 0.3)
        (b9, b17) = sorted(boxes, key=lambda b: b[1])
        c9, c17 = [((b[0] + b[2]) / 2, (b[1] + b[3]) / 2) for b in (b9, b17)]
        px, py = (c9[0] - c17[0]) / 7, c17[1] - c9[1]
        if not (30 < px < 90 and abs(px - py) < 0.1 * px):
            raise p.CheckFailed("implausible cell pitch %.1f x %.1f: not 17 and 9 marked" % (px, py))
        self.cells = (c17[0] - px, c9[1], (px + py) / 2)
        log("cells: column 0 at x=%.0f, row 0 at y=%.0f, pitch %.1f" % self.cells)

    def expect(self, numbers, what):
        super().expect(numbers, what)
        if self.cells is None and len(numbers) == 2:
            self.learn_cells()
        if self.cells is not None:
            p.wait_until("%s: the control page marks %s" % (what, sorted(numbers)),
                         lambda: self.marked() == set(numbers), STEP_S, 0.3)

    def field(self):
        return int(self.op.w * 0.4), self.op.h - 101

    def typed_calls(self, numlock, keys, calls, what):
        """Keys typed with no click, NumLock as given: the number `calls` reaches the video,
        or with None, nothing changes on the video."""
        set_numlock(numlock)
        since = self.video.count()
        p.typed(*keys)
        what = "%s (NumLock %s)" % (what, "on" if numlock else "off")
        if calls is None:
            self.unchanged_until_next(since, what)
            log("ok: %s: nothing called (the video checked up to the next call)" % what)
        else:
            self.expect(self.numbers + [calls], "%s: %d called" % (what, calls))
            self.unchanged_until_next(self.at, what)

    def message_then(self, numlock, trigger, typed, calls, what, delay_ms=None):
        """A page message shown by `trigger`; the keys `typed` at once while it shows (with
        `delay_ms`, that far apart): the message closes and they call `calls`."""
        set_numlock(numlock)
        since = self.video.count()
        p.typed(*trigger)
        found = p.wait_until("%s: the message over the control window" % what,
                             lambda: p.dialogs_over(self.op.win), STEP_S, 0.05)
        p.wait_until("%s: the message has the keyboard" % what,
                     lambda: p.focused_window() == found[0], STEP_S, 0.05)
        self.unchanged_until_next(since, what + ": the message")
        if delay_ms is None:
            p.typed(*typed)
        else:
            p.typed_at(delay_ms, *typed)
        self.expect(self.numbers + [calls], "%s: %d called" % (what, calls))
        p.wait_until("%s: the message closed" % what, lambda: not p.viewable(found[0]), STEP_S, 0.1)
        if p.dialogs_over(self.op.win):
            raise p.CheckFailed("%s: a message is still open" % what)

    def at_macro_speed(self, send, calls, what):
        """Keys sent 1 ms apart with no click, by `send`: the numbers `calls` reach the video,
        in that order, as the same keys typed by hand call them; no message is left open and
        nothing else is called."""
        send()
        self.expect(self.numbers + calls, what)
        p.wait_until("%s: no message left open" % what, lambda: not p.dialogs_over(self.op.win), STEP_S, 0.1)
        self.unchanged_until_next(self.at, what)
        log("ok: %s: %s called" % (what, calls))


def main():
    desk = Desk()
    try:
        desk.expect([], "start")
        for numlock in (True, False):
            n = 17 if numlock else 18
            # The keypad's digits and its Enter.
            desk.typed_calls(numlock, keypad(str(n)) + ["KP_Enter"], n, "keypad %d Enter" % n)
            single = "9" if numlock else "8"
            desk.typed_calls(numlock, keypad(single) + ["KP_Enter"], int(single), "keypad %s Enter" % single)
            pair = "32" if numlock else "23"
            desk.typed_calls(numlock, keypad(pair) + ["KP_Enter"], int(pair), "keypad %s Enter" % pair)
            # Keypad digits and the main row mixed, called with the main Return.
            mixed = 46 if numlock else 64
            desk.typed_calls(numlock, [str(mixed)[0]] + keypad(str(mixed)[1]) + ["Return"], mixed,
                             "%s then keypad %s, Return" % tuple(str(mixed)))
            # The arrow keys change nothing: neither an empty field nor one with a number.
            base = 5 if numlock else 6
            desk.typed_calls(numlock, [str(base), "Up", "Up", "Return"], base, "%d Up Up Return" % base)
            base = 50 if numlock else 60
            desk.typed_calls(numlock, ["5" if numlock else "6", "0", "Down", "Return"], base,
                             "%d Down Return" % base)
        # An arrow by mistake on the empty field, then Return: no number, the range message.
        set_numlock(True)
        for arrow in ("Up", "Down"):
            since = desk.video.count()
            p.typed(arrow, "Return")
            d = p.wait_until("%s Return: the range message" % arrow, lambda: p.dialogs_over(desk.op.win),
                             STEP_S, 0.05)[0]
            p.wait_until("the message has the keyboard", lambda: p.focused_window() == d, STEP_S, 0.05)
            p.typed("Return")
            p.wait_until("the message closed", lambda: not p.viewable(d), STEP_S, 0.1)
            desk.unchanged_until_next(since, "%s then Return on the empty field" % arrow)
            log("ok: %s then Return on the empty field: the range message, nothing called" % arrow)

        # The mouse wheel over the field, with the keyboard in it: the number typed stays.
        x, y = desk.field()
        p.typed("7")
        p.run("xdotool", "mousemove", "--window", desk.op.win, str(x), str(y))
        p.run("xdotool", "click", "--repeat", "3", "4", "click", "--repeat", "5", "5")
        p.run("xdotool", "mousemove", "1900", "1060")
        desk.typed_calls(True, ["Return"], 7, "7, the wheel over the field, Return")

        # A page message open when the next number is typed: the message closes, the number
        # is called, from the main row and from the keypad in both NumLock states.
        desk.message_then(True, ["5", "Return"], ["6", "3", "Return"], 63, "5 (called) Return, then 6 3 Return")
        desk.message_then(True, ["1", "7", "Return"], keypad("71") + ["KP_Enter"], 71,
                          "17 (called) Return, then keypad 7 1 Enter")
        desk.message_then(False, ["1", "8", "KP_Enter"], keypad("72") + ["KP_Enter"], 72,
                          "18 (called) keypad Enter, then keypad 7 2 Enter")
        desk.message_then(True, ["Return"], ["7", "3", "Return"], 73, "nothing typed, Return, then 7 3 Return")
        # Return still closes a message, and the next number is typed after it as before.
        since = desk.video.count()
        p.typed("6", "3", "Return")
        d = p.wait_until("the message", lambda: p.dialogs_over(desk.op.win), STEP_S, 0.05)[0]
        p.wait_until("the message has the keyboard", lambda: p.focused_window() == d, STEP_S, 0.05)
        p.typed("Return")
        p.wait_until("the message closed by Return", lambda: not p.viewable(d), STEP_S, 0.1)
        desk.unchanged_until_next(since, "63 (called), Return closes the message")
        p.wait_until("the control window has the keyboard again",
                     lambda: p.focused_window() == int(desk.op.win), STEP_S, 0.05)
        desk.call_unaided(74, "after the message closed by Return")

        # Keys 1 ms apart, as a key macro sends them. By hand, each of these sequences makes
        # exactly these calls (the cases above): a message that opens between two keys takes
        # the keys after it in order, a digit closes it and lands in the field.
        fast = [
            (["5", "Return", "1", "Return"], [1], "5 (called) Return 1 Return"),
            (["4", "Return"], [4], "then 4 Return"),
            (["1", "2", "Return", "3", "4", "Return"], [12, 34], "12 Return 34 Return"),
            (["9", "Return", "Return", "2", "Return"], [2], "9 (called) Return, Return closes the message, 2 Return"),
            (["1", "7", "Return", "2", "1", "Return"], [21], "17 (called) Return 21 Return"),
            (["6", "3", "Return", "Escape", "3", "6", "Return"], [36],
             "63 (called) Return, Escape closes the message, 36 Return"),
        ]
        for keys, calls, what in fast:
            desk.at_macro_speed(lambda: p.typed_at(1, *keys), calls, what + ", keys 1 ms apart")
        set_numlock(False)
        desk.at_macro_speed(lambda: p.typed_at(1, *keypad("19") + ["KP_Enter"]), [19],
                            "keypad 1 9 Enter (NumLock off), keys 1 ms apart")
        desk.at_macro_speed(lambda: p.typed_at(1, *keypad("5") + ["KP_Enter"] + keypad("20") + ["KP_Enter"]),
                            [20], "keypad 5 (called) Enter 2 0 Enter (NumLock off), keys 1 ms apart")
        set_numlock(True)
        desk.at_macro_speed(lambda: p.text_typed_at(1, "38\r"), [38],
                            "a macro tool typing \"38\" and Return, 1 ms apart")
        # Typed at a message that already shows, 1 ms apart.
        desk.message_then(True, ["4", "6", "Return"], ["5", "5", "Return"], 55,
                          "46 (called) Return, then 5 5 Return 1 ms apart", delay_ms=1)
        # The reset question (a click), answered and followed by a number in one go, 1 ms a
        # key: Return keeps the game (its default answer), the number after it is called.
        since = desk.video.count()
        desk.op.click(3 * desk.op.w // 4, desk.op.h - 45)
        question = p.wait_until("the reset question", lambda: p.dialogs_over(desk.op.win), STEP_S, 0.05)[0]
        p.wait_until("the reset question has the keyboard", lambda: p.focused_window() == question, STEP_S, 0.05)
        # The quiet time kept here: typed at once (1 ms a key) the moment the question has the
        # keyboard, a key of the four was lost in 1 run of 6, never after it.
        desk.on_air_unchanged(since, "the reset question")
        desk.at_macro_speed(lambda: p.typed_at(1, "Return", "4", "5", "Return"), [45],
                            "the reset question, then Return 4 5 Return 1 ms apart")
        # No call follows the last one: its board is checked after a quiet time.
        desk.unchanged_at_the_end()
    except Exception:
        p.capture_window(desk.op)
        raise
    finally:
        set_numlock(True)
        desk.video.stop()


if __name__ == "__main__":
    p.main(main)
