"""The hidden display window stays while other programs of the desktop try to close it, with a
real consumer of the video and the status line read as the operator reads it:

  1. a close request (WM_DELETE_WINDOW, what a window manager sends for wmctrl -c or a
     taskbar's Close) to the hidden window: refused; the window is still there, still hidden;
  2. its native window destroyed by another X client (xdotool windowclose), twice: the window
     is there again, hidden, with a native window of its own;

after each, a call reaches the video, the board on air is never another, and the line stays
as it was (nothing of the video stopped).

Run by run.sh (Xvfb, a private PipeWire session, pelmora).
"""

import time

import pelmora_harness as p

ONE = "Vídeo publicado como «Pelmora»: lo toma 1 programa."
DISPLAY_TITLE = "Pelmora"
SHOWN_S = 5.0   # generous, for a state the shell takes at once
log = p.log


def display_windows():
    """Every window titled as the display window, shown or not."""
    out = p.run("xdotool", "search", "--name", "^%s$" % DISPLAY_TITLE, check=False).split()
    return [int(w) for w in out if p.window_title(int(w)) == DISPLAY_TITLE]


def exists(wid):
    return "Map State" in p.run("xwininfo", "-id", str(wid), check=False)


def check_after(g, status, since, what, number):
    windows = p.wait_until("the display window after %s" % what, display_windows, SHOWN_S)
    if len(windows) != 1:
        raise p.CheckFailed("after %s: %d display windows %s" % (what, len(windows), windows))
    if p.viewable(windows[0]):
        raise p.CheckFailed("after %s the display window is shown" % what)
    if p.ended(g.app):
        raise p.CheckFailed("pelmora ended after %s" % what)
    g.call_unaided(number, "after %s" % what)
    g.on_air_unchanged(g.at, "after %s" % what)
    changed = status.texts()[since:]
    if changed:
        raise p.CheckFailed("after %s the line changed: %s" % (what, changed))
    log("ok: after %s: one hidden display window (0x%x), the call on the video, the line %r"
        % (what, windows[0], status.now()))
    return windows[0]


def main():
    g = p.Game()
    try:
        run(g)
    finally:
        g.video.stop()


def run(g):
    status = p.StatusLine()
    status.wait_for(ONE, 0, 60)
    g.call_unaided(17, "first call")
    (window,) = p.wait_until("the hidden display window", display_windows, SHOWN_S)

    since = len(status.texts())
    p.send_close_request(window)
    time.sleep(1.0)   # the request is handled at once; give a close time to show
    if not exists(window):
        raise p.CheckFailed("the display window 0x%x is gone after a close request" % window)
    kept = check_after(g, status, since, "a close request", 5)
    if kept != window:
        raise p.CheckFailed("a close request replaced the display window (0x%x, then 0x%x)" % (window, kept))

    for number in (42, 63):
        since = len(status.texts())
        p.run("xdotool", "windowclose", str(window))
        p.wait_until("window 0x%x destroyed" % window, lambda: not exists(window), SHOWN_S)
        window = check_after(g, status, since, "its native window destroyed", number)


if __name__ == "__main__":
    p.main(main)
