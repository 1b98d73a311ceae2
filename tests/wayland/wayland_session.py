"""One operator's session on a Wayland desktop, with Pelmora running natively on it
(GDK_BACKEND=wayland, no X display), checked on the video it publishes.

Run by run.sh (through tests/operator/run.sh), which has started a private PipeWire session,
a headless sway and pelmora, and checks that pelmora ends with status 0 after "Salir".
The keys go through the compositor's virtual keyboard, with no click, as an operator types
into the number field the window opens with.

Usage: wayland_session.py <wl_keys program>
"""

import os
import subprocess
import sys

import pelmora_harness as p
import pelmora_wayland as wl
from pelmora_harness import APP_ID, ASKS_FOR_ATTENTION, BROUGHT_TO_FRONT, CONTROL, QUESTION

STEP_S = 40  # generous: the machine may be busy with a build
log = p.log


def second_start(line, env_extra=None):
    """Pelmora started again: this one line (None: either), status 0; returns the line."""
    env = dict(os.environ)
    env.update(env_extra or {})
    second = subprocess.run([os.path.join(os.environ["PELMORA_BIN"], "pelmora")], env=env,
                            stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if second.returncode != 0:
        raise p.CheckFailed("second start ended with status %d (stderr %r)"
                            % (second.returncode, second.stderr))
    if second.stdout not in ((line,) if line else (BROUGHT_TO_FRONT, ASKS_FOR_ATTENTION)):
        raise p.CheckFailed("second start printed %r, expected %r" % (second.stdout, line))
    return second.stdout


def no_token_line():
    """What sway does with a second start from a terminal, no launcher's token, after the
    operator has typed into the window (measured): sway 1.7 (Debian 12) brings the window to
    the front, as it takes any activation token, the one GTK asks for itself among them; sway
    1.10 (Debian 13) takes a token only when it was asked for from the surface that has the
    keyboard, which the window is not, and marks it urgent instead. None: a release between,
    not measured (either line, and it must be true)."""
    version = wl.sway_version()
    if version <= (1, 7):
        return BROUGHT_TO_FRONT
    if version >= (1, 10):
        return ASKS_FOR_ATTENTION
    return None


def said_truly(line, control):
    """What the window did after a second start is what its line said: in front with the
    keyboard, or marked as asking for attention with the keyboard left where it was."""
    if line == BROUGHT_TO_FRONT:
        if (wl.focused() or {}).get("id") != control["id"]:
            raise p.CheckFailed("the line says the window came to the front, but the focus is on %s"
                                % wl.describe(wl.focused()))
    else:
        p.wait_until("the control window marked as asking for attention",
                     lambda: one_control_window().get("urgent"), STEP_S, 0.2)
        if focus_comes(control, 3):
            raise p.CheckFailed("the line says the window asks for attention, but it came to the front")
    log("ok: second start: status 0, %r, and so it is" % line.strip())


def one_control_window():
    found = wl.named(CONTROL)
    if len(found) != 1:
        raise p.CheckFailed("%d windows %r: %s" % (len(found), CONTROL,
                                                   [wl.describe(w) for w in found]))
    return found[0]


def check(kb_program):
    kb = wl.Keyboard(kb_program)
    video = None
    try:
        # The control window, known to the compositor by the launcher's name, with the focus.
        control = wl.wait_window(CONTROL, 90)
        if control.get("app_id") != APP_ID:
            raise p.CheckFailed("the control window's app_id is %r, expected %r"
                                % (control.get("app_id"), APP_ID))
        if control.get("pid") != p.app_pid():
            raise p.CheckFailed("the control window belongs to pid %s, not pelmora's %d"
                                % (control.get("pid"), p.app_pid()))
        p.wait_until("the control window focused",
                     lambda: (wl.focused() or {}).get("id") == control["id"], STEP_S, 0.2)
        log("ok: the control window %dx%d, app_id %s, focused" % (
            control["rect"]["width"], control["rect"]["height"], control["app_id"]))

        # The empty board, then three calls typed with no click.
        p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
        video = p.Consumer(limit_s=int(os.environ.get("PELMORA_CONSUMER_LIMIT", "400")), keep=12)
        at = video.wait_for([], timeout=60)
        log("ok: the empty board on the video (frame #%d)" % at)
        numbers = []
        for n in (17, 5, 42):
            kb.type_number(str(n))
            numbers.append(n)
            at = video.wait_for(numbers, at, STEP_S)
            log("ok: %d typed -> %s on the video (frame #%d)" % (n, numbers, at))
        board = video.hashes(at, at + 1)[0]

        # The quit question: Escape keeps the game.
        kb.key("ctrl+q")
        question = wl.wait_window(QUESTION, STEP_S)
        log("ok: Ctrl+Q asks: %s" % wl.describe(question))
        kb.key("Escape")
        wl.wait_gone(QUESTION, STEP_S)
        if p.ended(p.app_pid()):
            raise p.CheckFailed("Escape at the quit question ended Pelmora")
        log("ok: Escape closed the question, Pelmora runs")

        # A second start from a terminal, the focus elsewhere (an empty workspace): without a
        # launcher's token the compositor decides whether the window comes to the front or
        # only asks for attention (each release as measured); the line must say which, status
        # 0, one control window.
        away(control)
        line = second_start(no_token_line())
        one_control_window()
        said_truly(line, control)

        # A second start as a launcher makes it: the operator's click in the launcher's own
        # window (it has the keyboard), which asks for an activation token for the program it
        # starts, in its own name and with its keyboard focus' serial.
        away(control)
        kb.window("Launcher")
        p.wait_until("the launcher's window has the keyboard", kb.has_keyboard, STEP_S, 0.2)
        token = kb.token(APP_ID)
        if not token:
            raise p.CheckFailed("no activation token from the compositor")
        second_start(BROUGHT_TO_FRONT, {"XDG_ACTIVATION_TOKEN": token})
        one_control_window()
        log("ok: second start with the launcher's activation token: status 0, one line, one "
            "control window")
        if not focus_comes(control, STEP_S):
            raise p.CheckFailed("after a second start with the launcher's token the focus is on %s"
                                % wl.describe(wl.focused()))
        if kb.has_keyboard():
            raise p.CheckFailed("the launcher's window still has the keyboard")
        kb.close_window()
        # ... and the keyboard where the operator types: the next number with no click.
        kb.type_number("9")
        numbers.append(9)
        at = video.wait_for(numbers, at, STEP_S)
        board = video.hashes(at, at + 1)[0]
        log("ok: the control window has the focus after the launcher's token, and 9 typed with "
            "no click -> %s on the video (frame #%d)" % (numbers, at))

        # The game is still on: the video still shows it, and quitting asks again.
        if set(video.hashes(at)) - {board}:
            raise p.CheckFailed("the video changed after the three calls: %d other pictures"
                                % len(set(video.hashes(at)) - {board}))
        wl.swaymsg("[app_id=%s] focus" % APP_ID.replace(".", r"\."))
        p.wait_until("the control window focused again",
                     lambda: (wl.focused() or {}).get("id") == control["id"], STEP_S, 0.2)
        kb.key("ctrl+q")
        wl.wait_window(QUESTION, STEP_S)
        log("ok: the game is kept: the video unchanged, Ctrl+Q asks again")
        kb.key("alt+s")
        p.wait_app_gone(p.app_pid(), "'Salir' (Alt+S)", STEP_S)
        log("ok: Alt+S ('Salir') ended Pelmora")
    finally:
        kb.close()
        if video is not None:
            video.stop()


def away(control):
    """The keyboard focus on an empty workspace, away from the control window."""
    wl.swaymsg("workspace", "2")
    p.wait_until("the focus away from the control window",
                 lambda: (wl.focused() or {}).get("id") != control["id"], STEP_S, 0.2)


def focus_comes(control, timeout=10):
    try:
        p.wait_until("the control window focused", lambda: (wl.focused() or {}).get("id") == control["id"],
                     timeout, 0.2)
        return True
    except p.CheckFailed:
        return False


if __name__ == "__main__":
    p.main(check, sys.argv[1], what="Wayland session")
