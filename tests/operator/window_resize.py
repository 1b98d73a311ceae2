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
SETTLE_S = 40.0   # generous: a busy machine repaints late
# The caret: a line one or two pixels wide, as tall as the field's text.
CARET_MAX_W, CARET_MAX_H = 3, 40
# The board's soft shadow is blurred over the part of the window that is painted again, and
# comes out one step lighter or darker here and there depending on that part; a shift of the
# layout changes pixels by far more.
SHADE = 2
# A few lone pixels of an edge's smoothing may come out otherwise after a part of the window
# was painted again; a layout that moved differs in thousands.
STRAY = 4


def differ(a, b, i):
    return a[i:i + 3] != b[i:i + 3] and max(abs(a[i + c] - b[i + c]) for c in range(3)) > SHADE


def differences(a, b, w):
    """The pixels (x, y) that differ."""
    return [((i // 4) % w, (i // 4) // w) for i in range(0, len(a), 4) if differ(a, b, i)]


def beyond_caret(points):
    """The differing pixels that are not the caret: the caret is the column with most of them,
    if they lie in one run no taller than a line of text (it may have blinked, or stopped
    blinking shown or hidden, between the two pictures)."""
    if not points:
        return points
    columns = {}
    for x, y in points:
        columns.setdefault(x, []).append(y)
    cx = max(columns, key=lambda x: len(columns[x]))
    ys = columns[cx]
    if max(ys) - min(ys) >= CARET_MAX_H:
        return points
    top, bottom = min(ys), max(ys)
    return [(x, y) for x, y in points
            if not (abs(x - cx) < CARET_MAX_W and top - 1 <= y <= bottom + 1)]


def as_fresh(fresh, now, w):
    return len(beyond_caret(differences(fresh, now, w))) <= STRAY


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
    # The fresh picture is the page at rest: two captures a moment apart agree (the caret
    # aside, which may be on or off in either).
    last = [op.capture()]

    def at_rest():
        time.sleep(0.3)
        now = op.capture()
        same, last[0] = as_fresh(last[0], now, op.w), now
        return now if same else None
    fresh = p.wait_until("the control window at rest after the start", at_rest, SETTLE_S, 0.2)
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
            return as_fresh(fresh, now, op.w)
        try:
            p.wait_until("the page as at a fresh start after %dx%d" % (w, h), same_as_fresh, SETTLE_S, 0.3)
        except p.CheckFailed:
            left = beyond_caret(differences(fresh, last[0], op.w))
            p.save_artifact("fresh.png", op.w, op.h, fresh)
            p.save_artifact("after-%dx%d.png" % (w, h), op.w, op.h, last[0])
            for x, y in left[:10]:
                i = (y * op.w + x) * 4
                log("pixel %d,%d: %s at start, %s now" % (x, y, tuple(fresh[i:i + 3]), tuple(last[0][i:i + 3])))
            xs, ys = [x for x, _ in left], [y for _, y in left]
            raise p.CheckFailed("after %dx%d and back, %d pixels besides the caret differ from a fresh "
                                "start, in %s" % (w, h, len(left), (min(xs), min(ys), max(xs), max(ys))))
        log("after %dx%d and back: as at a fresh start" % (w, h))


if __name__ == "__main__":
    p.main(check)
