"""One operator's session on GNOME's or KDE's own compositor (mutter or KWin, headless), with
Pelmora running natively on it (GDK_BACKEND=wayland, no X display), checked on the video it
publishes and on the screen as the compositor shows it:

- the control window wholly on the screen, title bar and status line included (on KDE from
  KWin's own list of windows, which also gives its app_id; on GNOME from a screenshot of
  mutter's screen cast);
- calls typed with no click reach the video;
- Ctrl+Q asks above the window, Escape keeps the game; the reset question (the button reached
  with Tab, as from the keyboard) kept with Return, and the next number typed with no click;
- a second start from a terminal while another program's window has the keyboard, and one
  with an activation token as a launcher gets it: the line each prints is what happened (the
  window asks for attention, the keyboard stays where it was; or it comes to the front with
  the keyboard, and the next number typed reaches the video);
- "Salir" ends Pelmora (run.sh checks the status, 0).

Run by run.sh (tests/operator/run.sh) with PELMORA_SESSION_DISPLAY=gnome or kde, which has
started the bus, PipeWire, the compositor and pelmora.

Usage: desktop_session.py <keys program> <wl_keys program>
  keys program: mutter_input on GNOME, wl_keys on KDE (KWin's fake input)
"""

import os
import subprocess
import sys

import pelmora_harness as p
import pelmora_desktop as d
from pelmora_harness import APP_ID, ASKS_FOR_ATTENTION, BROUGHT_TO_FRONT, CONTROL, QUESTION

STEP_S = 40     # generous: the machine may be busy with a build
BARS_PX = 45    # a title bar (20 px at least) over the menu bar (about 25 px)
STATUS_PX = 18  # the status line with its text: 22 px at scale 1 under X11
log = p.log


class Desk:
    def __init__(self, keys_program, window_program):
        self.kind = os.environ["DESKTOP_SESSION_KIND"]
        self.kb = d.Keyboard(keys_program)
        # Another program of the operator's, whose window may take the keyboard; it asks for
        # activation tokens in its own name, as a launcher the operator clicks does.
        self.other = d.Keyboard(window_program) if self.kind == "gnome" else self.kb
        self.log_path = os.path.join(os.environ["DESKTOP_SESSION_DIR"], "compositor.log")
        self.video = None
        self.numbers = []
        self.at = 0

    def windows(self, caption=None):
        found = d.kwin_windows(self.log_path)
        return [w for w in found if caption is None or w["caption"] == caption]

    def shot(self):
        w, h = d.screen_size()
        return d.screenshot(self.kb), w, h

    def call(self, n, what):
        self.kb.type_number(str(n))
        self.numbers.append(n)
        self.at = self.video.wait_for(self.numbers, self.at, STEP_S)
        log("ok: %s: %d typed with no click -> %s on the video (frame #%d)" % (what, n, self.numbers, self.at))

    def unchanged_since(self, since, what):
        for h in set(self.video.hashes(since)):
            frame = self.video.frame(h)
            if frame is None or p.board_mismatch(frame, self.numbers):
                raise p.CheckFailed("%s: the video changed" % what)

    # -- the window on the screen ------------------------------------------------------
    def wholly_on_screen(self):
        sw, sh = d.screen_size()
        if self.kind == "kde":
            control = p.wait_until("the control window in KWin's list", lambda: self.windows(CONTROL), 60, 0.5)
            if len(control) != 1:
                raise p.CheckFailed("%d control windows: %s" % (len(control), control))
            c = control[0]
            if c["app_id"] != APP_ID:
                raise p.CheckFailed("the control window's app_id is %r, not %r" % (c["app_id"], APP_ID))
            if c["x"] < 0 or c["y"] < 0 or c["x"] + c["width"] > sw or c["y"] + c["height"] > sh:
                raise p.CheckFailed("the control window's frame %dx%d at (%d,%d) is not wholly on the %dx%d "
                                    "screen" % (c["width"], c["height"], c["x"], c["y"], sw, sh))
            log("ok: the control window (app_id %s), its frame %dx%d at (%d,%d), wholly on the %dx%d screen"
                % (c["app_id"], c["width"], c["height"], c["x"], c["y"], sw, sh))
        if self.kind == "gnome":
            # The window may show before its page is drawn (all of it then reads as bars): the
            # bands are read until the page is there, the last reading judged.
            seen = []

            def drawn():
                seen[:] = [d.window_bands(*self.shot())]
                b = seen[0]
                return b if b and b["bars"] < sh // 2 and b["status"] >= STATUS_PX else None
            try:
                bands = p.wait_until("the control window drawn on the screen", drawn, 60, 0.5)
            except p.CheckFailed:
                bands = seen[0] if seen and seen[0] else {"bars": 0, "status": 0}
            if bands["bars"] < BARS_PX or bands["status"] < STATUS_PX or bands["bars"] >= sh // 2:
                data, w, h = self.shot()
                p.save_artifact("screen.png", w, h, data)
                raise p.CheckFailed("the screen shows %d rows of title and menu bar and %d of the status line: "
                                    "part of the window is off the screen (%s)" % (bands["bars"], bands["status"],
                                                                                  bands))
            log("ok: the screen shows the whole control window: %d rows of title and menu bar from row %d, "
                "the status line's %d rows ending at row %d of %d" % (
                    bands["bars"], bands["top"], bands["status"], bands["status_top"] + bands["status"], sh))

    # -- questions -----------------------------------------------------------------------
    def question_shown(self, what):
        """A question over the control window: on KDE a window of it (transient for it, which
        KWin keeps above it) with the keyboard, on
        GNOME the middle of the window turned light (the dialog over the dark page)."""
        if self.kind == "kde":
            def dialog():
                found = [w for w in self.windows() if w["transient_for"] == CONTROL]
                return found if found and found[0]["active"] else None
            try:
                found = p.wait_until("%s: a dialog of the control window with the keyboard" % what, dialog,
                                     STEP_S, 0.3)
            except p.CheckFailed as e:
                raise p.CheckFailed("%s (windows: %s)" % (e, self.windows()))
            log("ok: %s: the question %r over the control window, with the keyboard" % (what, found[0]["caption"]))
        else:
            try:
                p.wait_until("%s: the question over the middle of the window" % what, self.middle_light,
                             STEP_S, 0.3)
            except p.CheckFailed:
                data, w, h = self.shot()
                p.save_artifact("screen.png", w, h, data)
                raise
            log("ok: %s: the question shows over the control window" % what)

    def question_gone(self, what):
        if self.kind == "kde":
            p.wait_until("%s: the question closed" % what,
                         lambda: not [w for w in self.windows() if w["transient_for"] == CONTROL], STEP_S, 0.3)
        else:
            p.wait_until("%s: the question closed" % what, lambda: not self.middle_light(), STEP_S, 0.3)

    def middle_light(self):
        """A light area wider than anything on the page (a dialog) between the window's bars
        and its status line."""
        data, w, h = self.shot()
        bands = d.window_bands(data, w, h)
        if bands is None:
            return False
        for y in range(bands["top"] + bands["bars"] + 10, bands["status_top"] - 10, 4):
            run = 0
            for x in range(bands["left"], bands["right"], 2):
                o = (y * w + x) * 4
                run = run + 2 if d._light(data[o:o + 3]) else 0
                if run >= 300:
                    return True
        return False

    def keep_game(self, keys, answer, what):
        since = self.video.count()
        for k in keys:
            self.kb.key(k)
        self.question_shown(what)
        self.kb.key(answer)
        self.question_gone(what)
        if p.ended(p.app_pid()):
            raise p.CheckFailed("%s: Pelmora ended" % what)
        self.unchanged_since(since, what)
        log("ok: %s: %s kept the game" % (what, answer))

    # -- second starts -------------------------------------------------------------------
    def second_start(self, env_extra=None):
        env = dict(os.environ, **(env_extra or {}))
        done = subprocess.run([os.path.join(os.environ["PELMORA_BIN"], "pelmora")], env=env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        if done.returncode != 0 or done.stdout not in (BROUGHT_TO_FRONT, ASKS_FOR_ATTENTION) or done.stderr:
            raise p.CheckFailed("second start: status %d, stdout %r, stderr %r" % (done.returncode, done.stdout,
                                                                                  done.stderr))
        return done.stdout

    def other_has_keyboard(self):
        return self.other.command("focused") == "yes"

    def said_truly(self, line, what):
        if line == BROUGHT_TO_FRONT:
            p.wait_until("%s: the other window lost the keyboard" % what, lambda: not self.other_has_keyboard(),
                         STEP_S, 0.2)
            self.call(self.numbers[-1] + 1, what)
        else:
            if self.kind == "kde":
                p.wait_until("%s: the control window asks for attention" % what,
                             lambda: self.windows(CONTROL)[0]["attention"], STEP_S, 0.3)
            p.run("sleep", "2")
            if not self.other_has_keyboard():
                raise p.CheckFailed("%s: the line says the window asks for attention, but the other window "
                                    "lost the keyboard" % what)
        log("ok: %s: %r, and so it is" % (what, line.strip()))


def check(keys_program, window_program):
    desk = Desk(keys_program, window_program)
    try:
        desk.wholly_on_screen()
        p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
        desk.video = p.Consumer(limit_s=int(os.environ.get("PELMORA_CONSUMER_LIMIT", "400")), keep=12)
        desk.at = desk.video.wait_for([], timeout=60)
        # A fresh seat may take its first key as held already: a harmless one first.
        desk.kb.key("Shift_L")
        desk.call(17, "start")
        desk.call(5, "start")

        desk.keep_game(["ctrl+q"], "Escape", "Ctrl+Q, the quit question")
        # From the number field: the call button, the undo button, the reset button.
        desk.keep_game(["Tab", "Tab", "Tab", "Return"], "Return", "the reset question")
        desk.call(42, "after the reset question")

        # Another program's window takes the keyboard; Pelmora started again from a terminal.
        desk.other.command("window Elsewhere")
        p.wait_until("the other window has the keyboard", desk.other_has_keyboard, STEP_S, 0.2)
        line = desk.second_start()
        desk.said_truly(line, "second start with no token")
        if line == BROUGHT_TO_FRONT:
            desk.other.command("close")
            desk.other.command("window Elsewhere again")
            p.wait_until("the other window has the keyboard", desk.other_has_keyboard, STEP_S, 0.2)
        # As a launcher starts it: a token asked for in the name of the window with the keyboard.
        token = desk.other.token(APP_ID)
        line = desk.second_start({"XDG_ACTIVATION_TOKEN": token})
        if line != BROUGHT_TO_FRONT:
            raise p.CheckFailed("second start with the launcher's token: %r" % line)
        desk.said_truly(line, "second start with an activation token")

        desk.kb.key("ctrl+q")
        desk.question_shown("Ctrl+Q at the end")
        desk.kb.key("alt+s")
        p.wait_app_gone(p.app_pid(), "'Salir' (Alt+S)", STEP_S)
        log("ok: Alt+S ('Salir') ended Pelmora")
    finally:
        for kb in {desk.kb, desk.other}:
            kb.close()
        if desk.video is not None:
            desk.video.stop()


if __name__ == "__main__":
    p.main(check, sys.argv[1], sys.argv[2], what="%s session" % os.environ.get("DESKTOP_SESSION_KIND"))
