"""The application's windows as it starts (with command-line arguments, which it ignores):
one control window, shown, and one display window, never shown once its page has drawn and
sent the first picture; the listener bound. With no number called, closing the control window
(Close Window, Ctrl+W) ends the whole process, hidden display window and listener included.

Run by run.sh (Xvfb, a private PipeWire session, pelmora), which checks that pelmora ends with
status 0 after the script.
"""

import pelmora_harness as p

STEP_S = 40
DISPLAY_TITLE = "Pelmora"

log = p.log


def windows_titled(title):
    """Every window with exactly this title, shown or not."""
    out = p.run("xdotool", "search", "--name", "^%s$" % title, check=False).split()
    return [int(w) for w in out if p.window_title(int(w)) == title]


def main():
    app = p.app_pid()
    op = p.Operator(timeout=90)
    # The display page has drawn and sent its first picture: its window is made and has been
    # through everything its start does.
    p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
    controls, displays = windows_titled(p.CONTROL), windows_titled(DISPLAY_TITLE)
    if controls != [int(op.win)]:
        raise p.CheckFailed("control windows %s, expected the one shown (0x%x)" % (controls, int(op.win)))
    if len(displays) != 1:
        raise p.CheckFailed("%d display windows: %s" % (len(displays), displays))
    if p.viewable(displays[0]):
        raise p.CheckFailed("the display window is shown")
    with open(p.output("pelmora.err"), encoding="utf-8", errors="replace") as f:
        if "Failed to bind" in f.read():
            raise p.CheckFailed("the listener could not bind")
    log("ok: one control window shown, one display window (0x%x) hidden, the listener bound"
        % displays[0])

    p.wait_until("the control window has the keyboard",
                 lambda: p.focused_window() == int(op.win), STEP_S, 0.1)
    op.keys("ctrl+w")
    p.wait_app_gone(app, "Ctrl+W", STEP_S)
    log("ok: Ctrl+W with no number called ended the process, port freed")


if __name__ == "__main__":
    p.main(main)
