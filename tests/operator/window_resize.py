"""The control window after changes of its size looks exactly as a fresh start at that size:
every cell in view, nothing scrolled, pixel for pixel the same (the field's caret aside, which
blinks). Sizes tried: larger than at start, then back; smaller, then back; larger in one
direction and smaller in the other, then back. Each change is made as a window manager makes
it, in one step (xdotool windowsize); the X server of the test has no window manager.

Run by run.sh with Xvfb, a private PipeWire session and pelmora started.
"""

import time

import pelmora_harness as p

log = p.log

# (width, height) of the window in between; the window then goes back to its first size.
CYCLES = [(1500, 1000), (700, 500), (1400, 560), (800, 1000)]
SETTLE_S = 15.0
# The caret: a line one or two pixels wide, as tall as the field's text.
CARET_MAX_W, CARET_MAX_H = 3, 40
# The board's soft shadow is blurred over the part of the window that is painted again, and
# comes out one step lighter or darker here and there depending on that part; a shift of the
# layout changes pixels by far more.
SHADE = 2


def differ(a, b, i):
    return a[i:i + 3] != b[i:i + 3] and max(abs(a[i + c] - b[i + c]) for c in range(3)) > SHADE


def differences(a, b, w):
    """Bounding box (x0, y0, x1, y1) and count of the pixels that differ; None if none."""
    box, n = None, 0
    for i in range(0, len(a), 4):
        if differ(a, b, i):
            n += 1
            x, y = (i // 4) % w, (i // 4) // w
            if box is None:
                box = [x, y, x, y]
            else:
                box = [min(box[0], x), min(box[1], y), max(box[2], x), max(box[3], y)]
    return (box, n) if box else None


def only_caret(diff):
    if diff is None:
        return True
    (x0, y0, x1, y1), _ = diff
    return x1 - x0 < CARET_MAX_W and y1 - y0 < CARET_MAX_H


def resize(op, w, h, foot=None):
    """The window given the size w x h; returns once the page has been drawn at it (with its
    foot at `foot` when given: the window's first size)."""
    p.run("xdotool", "windowsize", "--sync", op.win, str(w), str(h))
    op.w, op.win_h = op._geometry()
    op.h = op.win_h

    def drawn():
        at = op._page_foot(op.capture())
        return at if at and (foot is None or at == foot) else None
    op.h = p.wait_until("the page drawn at %dx%d" % (w, h), drawn, 30, 0.3)


def check():
    op = p.Operator()
    w0, h0 = op._geometry()
    # The caret may be on or off in one capture: the fresh picture is the one the page shows
    # most of the time once it rests.
    time.sleep(1.0)
    fresh = op.capture()
    fresh_h = op.h
    log("fresh start: window %dx%d, page %d rows" % (w0, h0, fresh_h))
    for w, h in CYCLES:
        resize(op, w, h)
        log("window now %dx%d" % (op.w, op.win_h))
        time.sleep(0.5)
        resize(op, w0, h0, fresh_h)
        last = [None]

        def same_as_fresh():
            now = op.capture()
            last[0] = now
            return only_caret(differences(fresh, now, op.w))
        try:
            p.wait_until("the page as at a fresh start after %dx%d" % (w, h), same_as_fresh, SETTLE_S, 0.3)
        except p.CheckFailed:
            diff = differences(fresh, last[0], op.w)
            p.save_artifact("fresh.png", op.w, op.h, fresh)
            p.save_artifact("after-%dx%d.png" % (w, h), op.w, op.h, last[0])
            shown = [i for i in range(0, len(fresh), 4) if differ(fresh, last[0], i)][:10]
            for i in shown:
                log("pixel %d,%d: %s at start, %s now" % ((i // 4) % op.w, (i // 4) // op.w,
                                                        tuple(fresh[i:i + 3]), tuple(last[0][i:i + 3])))
            raise p.CheckFailed("after %dx%d and back, %d pixels differ from a fresh start in %s"
                                % (w, h, diff[1], diff[0]))
        log("after %dx%d and back: as at a fresh start" % (w, h))


if __name__ == "__main__":
    p.main(check)
