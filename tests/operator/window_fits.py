"""The control window as it opens on the screen of this X server (no window manager): wholly
on the screen, its status line included, at the scale of the environment (GDK_SCALE); on a
screen that holds it, the page at its configured 1024 x 768 points. The number field has the
keyboard, and a number typed with no click is marked on the page at that size.

Usage: window_fits.py <fits|unchanged>
  fits       the screen is too small for the window as configured: it must have given way
  unchanged  the screen holds it: the page is 1024 x 768 points

Run by run.sh with Xvfb (its screen from PELMORA_X11_SCREEN) and pelmora started; no PipeWire
is needed.
"""

import os
import sys

import pelmora_harness as p

STEP_S = 40
PAGE = (1024, 768)

log = p.log


def geometry(wid):
    info = p.run("xwininfo", "-id", str(wid))

    def field(name):
        return int(info.split(name + ":")[1].split()[0])
    return (field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height"))


def page_top(op, data):
    """The first row of the page: the light menu bar above it, the dark page below."""
    x = op.w - 60
    for y in range(op.h):
        r, g, b = data[(y * op.w + x) * 4:(y * op.w + x) * 4 + 3]
        if r + g + b < 3 * 80:
            return y
    raise p.CheckFailed("no page in the window")


def check(expect):
    scale = int(os.environ.get("GDK_SCALE", "1"))
    root = geometry(p.run("xwininfo", "-root").split("Window id:")[1].split()[0])
    screen_w, screen_h = root[2], root[3]
    op = p.Operator(timeout=90)
    x, y, w, h = geometry(op.win)
    log("screen %dx%d, GDK_SCALE %d, GDK_DPI_SCALE %s: the window %dx%d at (%d,%d)" % (
        screen_w, screen_h, scale, os.environ.get("GDK_DPI_SCALE", "1"), w, h, x, y))
    if x < 0 or y < 0 or x + w > screen_w or y + h > screen_h:
        raise p.CheckFailed("the window %dx%d at (%d,%d) is not wholly on the %dx%d screen"
                            % (w, h, x, y, screen_w, screen_h))
    # The status line is the window's foot: below the page, inside the window, on the screen.
    status = op.win_h - op.h
    if status < 10 * scale:
        raise p.CheckFailed("no status line under the page (%d rows)" % status)
    top = page_top(op, op.capture())
    page = (op.w, op.h - top)
    log("the page %dx%d pixels from row %d, the status line %d rows under it" % (page + (top, status)))
    want = (PAGE[0] * scale, PAGE[1] * scale)
    if expect == "unchanged" and page != want:
        raise p.CheckFailed("on a screen that holds it the page is %dx%d pixels, not %dx%d" % (page + want))
    if expect == "fits" and page == want:
        raise p.CheckFailed("the screen cannot hold the window, yet the page keeps %dx%d" % want)

    # The page at that size: the number field has the keyboard, a number typed is marked.
    op.type_number("17")

    def marked():
        # A cell's size, at least: not the pointer, which the captures of this screen show.
        boxes = op.boxes_of(op.capture(), p.CALLED_CELL)
        return [b for b in boxes if min(b[2] - b[0], b[3] - b[1]) >= 20 * scale]
    try:
        p.wait_until("17 marked on the control page", lambda: len(marked()) == 1, STEP_S, 0.3)
    except p.CheckFailed:
        p.capture_window(op)
        raise
    log("ok: 17 typed with no click is marked on the page")


if __name__ == "__main__":
    p.main(check, sys.argv[1], what="window on a %s screen" % os.environ.get("PELMORA_X11_SCREEN", "1920x1080x24"))
