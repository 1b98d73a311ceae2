"""What an operator can do by accident during a game, tried on the running application with
a real PipeWire client reading the video. Nothing of it may change the board on air or end
the game: after each slip the video keeps the current board, and one more call reaches it
with every earlier number still marked.

Phases (argument 1), each on a fresh start of pelmora by run.sh, which checks the status
it ends with:
  game       numbers called, then: the page menu (right-click) and what its items would do,
             keys that reload or move in a browser's history, a second start of Pelmora,
             Quit, Ctrl+Q and Ctrl+W answered with the safe answers (the question has the
             keyboard as it shows; after each, the next number is typed with no click); then
             Ctrl+Q answered "Salir" ends Pelmora (the script checks the exit status)
  no-game    nothing called: Ctrl+Q ends Pelmora at once, no question
  session-end numbers called, then the desktop session ends (SIGTERM, as a session manager
             does): Pelmora ends at once, no question
  above-75   numbers called, then 76, 99, 100 and 0 typed and Return: the number field's own
             bubble says why, in Spanish whatever the locale (read from the window's
             accessibility tree, as a screen reader reads it), nothing is called, and "1 2
             Return" typed next calls 12 (the slip does not join it); also with every key
             1 ms apart

Run by run.sh with Xvfb, a private PipeWire session and pelmora started.
"""

import os
import re
import signal
import subprocess
import sys
import time

import pelmora_harness as p
from pelmora_harness import QUESTION, BROUGHT_TO_FRONT as ALREADY_RUNNING

STEP_S = 40            # generous for ordinary steps: the machine may be busy


log = p.log


viewable = p.viewable
top_windows = p.stacking
shown_windows = p.shown_windows
titled = p.windows_titled


def listeners_45300():
    return p.run("ss", "-Hltnp", "sport = :45300")


class Game(p.Game):
    def __init__(self):
        super().__init__()
        self.next_number = iter(n for n in range(1, 76) if n not in (17, 5, 44))

    def field(self):
        return int(self.op.w * 0.4), self.op.h - 101

    def call(self, n):
        self.op.click(*self.field())
        self.op.type_number(str(n))
        self.expect(self.numbers + [n], "%d typed" % n)

    def slip(self, what, action, unaided=False):
        """The slip leaves the board on air as it is, and the game goes on; with `unaided`,
        the operator's next number, typed straight away, reaches the video."""
        since = self.video.count()
        action()
        self.on_air_unchanged(since, what)
        if p.ended(self.app):
            raise p.CheckFailed("%s: pelmora ended" % what)
        (self.call_unaided if unaided else self.call)(next(self.next_number))
        log("ok: %s: board on air unchanged, the game goes on" % what)

    # -- the page menu -----------------------------------------------------------------
    def page_menu(self, x, y, expected=False):
        """Right-click at (x, y) of the control window: the menu window shown, if any. An
        expected menu is waited for; where none is expected, a menu that has not come within a
        second counts as none."""
        before = set(shown_windows())
        p.run("xdotool", "mousemove", "--window", self.op.win, str(x), str(y), "click", "3")

        def new():
            return [w for w in shown_windows() if w not in before]
        if expected:
            try:
                return p.wait_until("a menu shown", new, STEP_S, 0.2)
            except p.CheckFailed:
                return []
        time.sleep(1.0)
        return new()

    def background(self):
        """A place of the control page with nothing on it: the header, between title and badge."""
        return self.op.w // 2 + 60, 40

    def menu_item_chosen(self, downs):
        """Right-click on the page's background and pick the downs-th item with the keys, as
        WebKit's page menu offers (Back, Forward, Stop, Reload): nothing may navigate."""
        def act():
            x, y = self.background()
            self.op.click(x, y)   # the number field loses the focus, as after any click there
            menu = self.page_menu(x, y)
            if menu:
                raise p.CheckFailed("right-click on the page's background shows a menu (%s)" % menu)
            keys = ["Down"] * downs + ["Return"]
            p.run("xdotool", "key", "--clearmodifiers", *keys)
        return act

    def field_menu_keeps_editing(self):
        """The number field's menu is still there (editing items), and closes with Escape."""
        self.op.click(*self.field())
        menu = self.page_menu(*self.field(), expected=True)
        if not menu:
            raise p.CheckFailed("right-click on the number field shows no menu")
        p.run("xdotool", "key", "Escape")
        p.wait_until("field menu closed", lambda: not any(viewable(w) for w in menu), STEP_S, 0.2)
        log("ok: the number field's editing menu still opens")

    # -- the quit question -------------------------------------------------------------
    def question(self, present=True, timeout=STEP_S):
        if present:
            return p.wait_until("the question %r" % QUESTION, lambda: titled(QUESTION), timeout, 0.2)[0]
        return None

    def asked_then(self, ask_keys, answer_keys, what):
        """Keys that quit, the question comes, answered with `answer_keys`; it goes away."""
        def act():
            self.op.keys(*ask_keys)
            dialog = self.question()
            log("ok: %s: the question is shown" % what)
            p.wait_until("%s: the question has the keyboard" % what,
                         lambda: p.focused_window() == dialog, STEP_S, 0.1)
            p.typed(*answer_keys)
            p.wait_until("the question gone", lambda: not titled(QUESTION), STEP_S, 0.2)
        return act

    # -- a second start ----------------------------------------------------------------
    def second_start(self):
        """Another window covers the control window and has the focus; Pelmora is started
        again: one line, status 0, no window, nothing bound or published; the control window
        comes to the front."""
        before = set(top_windows())
        cover = subprocess.Popen(["gst-launch-1.0", "-q", "videotestsrc", "pattern=black", "!",
                                  "ximagesink"], stdin=subprocess.DEVNULL,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            win = p.wait_until("the covering window", lambda: [
                w for w in shown_windows() if w not in before], STEP_S, 0.2)[0]
            p.run("xdotool", "windowmove", "--sync", str(win), "0", "0")
            p.run("xdotool", "windowsize", "--sync", str(win), str(self.op.w), str(self.op.h))
            p.run("xdotool", "windowraise", str(win))
            p.run("xdotool", "windowfocus", "--sync", str(win))
            stack = top_windows()
            if stack.index(win) > stack.index(int(self.op.win)):
                raise p.CheckFailed("the covering window is not above the control window")
            focus = int(p.run("xdotool", "getwindowfocus").strip())
            if focus == int(self.op.win):
                raise p.CheckFailed("the control window has the focus before the second start")
            web = p.children(self.app)
            second = subprocess.run([os.path.join(os.environ["PELMORA_BIN"], "pelmora")],
                                    stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                    timeout=60)
            if second.returncode != 0:
                raise p.CheckFailed("second start ended with status %d" % second.returncode)
            if second.stdout != ALREADY_RUNNING or second.stderr != "":
                raise p.CheckFailed("second start printed %r on stdout, %r on stderr"
                                    % (second.stdout, second.stderr))
            log("ok: second start: status 0, one line: %s" % second.stdout.strip())
            p.wait_until("the control window above the covering one", lambda: top_windows().index(
                int(self.op.win)) < top_windows().index(win), STEP_S, 0.2)
            p.wait_until("the control window focused", lambda: int(
                p.run("xdotool", "getwindowfocus").strip()) == int(self.op.win), STEP_S, 0.2)
            log("ok: the running control window came to the front, with the focus")
            if len(titled("Bingo Control")) != 1:
                raise p.CheckFailed("%d control windows" % len(titled("Bingo Control")))
            listeners = listeners_45300()
            if listeners.count("pid=") != 1 or "pid=%d," % self.app not in listeners:
                raise p.CheckFailed("45300 held by: %s" % listeners)
            nodes = p.run("pw-cli", "ls", "Node").count('node.name = "Pelmora"')
            if nodes != 1:
                raise p.CheckFailed("%d PipeWire nodes named Pelmora" % nodes)
            if p.children(self.app) != web:
                raise p.CheckFailed("the running Pelmora's processes changed: %s -> %s"
                                    % (web, p.children(self.app)))
            log("ok: one control window, one listener, one video source")
        finally:
            cover.terminate()
            cover.wait(10)


def phase_game():
    g = Game()
    op = g.op
    try:
        g.expect([], "start")
        for n in (17, 5, 44):
            g.call(n)

        # The page menu: none on the page's background; each of WebKit's former items picked
        # by its place (Back, then the next enabled ones: Reload...).
        for downs in (1, 2, 3, 4):
            g.slip("page menu, item %d chosen" % downs, g.menu_item_chosen(downs))
        g.field_menu_keeps_editing()

        # Keys that reload or move in the history in browsers, in the number field and with
        # the page itself focused.
        reload_keys = ["F5", "ctrl+r", "ctrl+shift+r", "shift+F5", "ctrl+F5", "alt+Left",
                       "alt+Right", "alt+Home", "XF86Reload", "XF86Back", "XF86Forward"]

        def keys_in(where):
            def act():
                if where == "field":
                    op.click(*g.field())
                else:
                    op.click(*g.background())
                for k in reload_keys + (["BackSpace"] if where == "page" else []):
                    op.keys(k)
                    time.sleep(0.2)
            return act
        g.slip("reload and history keys in the number field", keys_in("field"))
        g.slip("reload and history keys on the page", keys_in("page"))

        # After each, the next number is typed with no click: the keyboard is back in the
        # number field.
        g.slip("a second start", g.second_start, unaided=True)

        g.slip("Ctrl+Q, Escape", g.asked_then(["ctrl+q"], ["Escape"], "Ctrl+Q"), unaided=True)
        g.slip("Ctrl+Q, Return (the default answer)", g.asked_then(["ctrl+q"], ["Return"], "Ctrl+Q"),
               unaided=True)
        g.slip("Ctrl+W, Escape", g.asked_then(["ctrl+w"], ["Escape"], "Ctrl+W"), unaided=True)
        g.slip("File > Quit, Escape", g.asked_then(["alt+f", "q"], ["Escape"], "File > Quit"), unaided=True)

        # Quitting for real: the other answer.
        op.keys("ctrl+q")
        g.question()
        p.typed("alt+s")
        p.wait_app_gone(g.app, "'Salir'", STEP_S)
        log("ok: Ctrl+Q answered 'Salir' ended Pelmora")
    except Exception:
        p.capture_window(op)
        raise
    finally:
        g.video.stop()


def phase_no_game():
    app = p.app_pid()
    op = p.Operator(timeout=90)
    p.run("xdotool", "mousemove", "1900", "1060")
    p.wait_until("the display page's first picture posted", lambda: p.node_listed(), 90)
    op.keys("ctrl+q")
    p.wait_until("pelmora ended after Ctrl+Q", lambda: p.ended(app), STEP_S, 0.1)
    log("ok: with no number called, Ctrl+Q ended Pelmora at once")


def phase_session_end():
    g = Game()
    try:
        g.expect([], "start")
        for n in (17, 5):
            g.call(n)
        os.kill(g.app, signal.SIGTERM)
        p.wait_until("pelmora ended on SIGTERM", lambda: p.ended(g.app), 10, 0.1)
        log("ok: with numbers called, the session's end (SIGTERM) ended Pelmora at once")
    finally:
        g.video.stop()


# -- the number field's own bubble ----------------------------------------------------
# What the web view's bubble says for an entry the field refuses, by the entry.
BUBBLES = {76: "El valor debe ser menor o igual a 75", 99: "El valor debe ser menor o igual a 75",
           100: "El valor debe ser menor o igual a 75", 0: "El valor debe ser mayor o igual a 1"}


class Accessibility:
    """The application's accessibility tree (AT-SPI, as screen readers read it), through the
    session's accessibility bus with gdbus: the texts of its window's labels, the bubble's among
    them. The page's own tree, which the web engine serves from another process, is left out."""

    def __init__(self):
        try:
            out = p.run("gdbus", "call", "--session", "--dest", "org.a11y.Bus", "--object-path",
                        "/org/a11y/bus", "--method", "org.a11y.Bus.GetAddress").strip()
        except Exception as e:
            raise p.CheckFailed("no accessibility bus on the session bus (Debian's at-spi2-core "
                                "starts it): %s" % e)
        self.address = re.match(r"^\('(.*)',\)$", out).group(1)

    def _call(self, dest, path, method, *args):
        return p.run("gdbus", "call", "--address", self.address, "--dest", dest, "--object-path",
                     path, "--method", method, *args).strip()

    def _children(self, dest, path):
        # One by one, as screen readers ask: GTK's bridge leaves some out of GetChildren.
        out = self._call(dest, path, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible",
                         "ChildCount")
        count = int(re.search(r"(\d+)>", out).group(1))
        children = []
        for i in range(count):
            children += re.findall(r"\('([^']*)', objectpath '([^']*)'\)",
                                   self._call(dest, path, "org.a11y.atspi.Accessible.GetChildAtIndex", str(i)))
        return children

    def _name(self, dest, path):
        out = self._call(dest, path, "org.freedesktop.DBus.Properties.Get", "org.a11y.atspi.Accessible", "Name")
        m = re.match(r"^\(<['\"](.*)['\"]>,\)$", out)
        return m.group(1) if m else out

    def _role(self, dest, path):
        m = re.match(r"^\('(.*)',\)$", self._call(dest, path, "org.a11y.atspi.Accessible.GetRoleName"))
        return m.group(1) if m else None

    def _showing(self, dest, path):
        state = self._call(dest, path, "org.a11y.atspi.Accessible.GetState").replace("uint32", "")
        words = [int(w) for w in re.findall(r"\d+", state)]
        showing = 25  # ATSPI_STATE_SHOWING
        return len(words) > showing // 32 and bool(words[showing // 32] & (1 << (showing % 32)))

    def shown_labels(self):
        """The texts of the labels now on the screen in Pelmora's windows."""
        out = []
        for dest, path in self._children("org.a11y.atspi.Registry", "/org/a11y/atspi/accessible/root"):
            if self._name(dest, path) != p.APP_ID:
                continue
            stack = [path]
            while stack:
                node = stack.pop()
                for child_dest, child in self._children(dest, node):
                    if child_dest != dest:
                        continue  # served by the web engine's process: the page's own tree
                    role = self._role(dest, child)
                    if role == "label" and self._showing(dest, child):
                        out.append(self._name(dest, child))
                    elif role not in ("label", "menu bar", "document web"):
                        stack.append(child)
        return out


def phase_above_75():
    g = Game()
    a11y = Accessibility()
    try:
        g.expect([], "start")
        for n in (17, 5):
            g.call(n)
        undo = (g.op.w // 4, g.op.h - 45)   # "Deshacer Último"
        for slip, bubble in BUBBLES.items():
            since = g.video.count()
            g.op.type_number(str(slip))
            labels = []

            def shows():
                labels[:] = a11y.shown_labels()
                return bubble in labels
            try:
                p.wait_until("%d Return: the bubble %r" % (slip, bubble), shows, STEP_S, 0.1)
            except p.CheckFailed:
                raise p.CheckFailed("%d Return: the labels shown are %s, not the bubble %r"
                                    % (slip, labels, bubble))
            if p.dialogs_over(g.op.win):
                raise p.CheckFailed("%d Return: a page message opened beside the bubble" % slip)
            log("ok: %d Return: the bubble says %r" % (slip, bubble))
            g.on_air_unchanged(since, "%d Return" % slip)
            g.call_unaided(12, "%d Return, then" % slip)
            if any(bubble == t for t in a11y.shown_labels()):
                raise p.CheckFailed("%d Return then 12: the bubble still shows" % slip)
            # 12 taken back for the next slip, as the operator would.
            g.op.click(*undo)
            g.expect(g.numbers[:-1], "Deshacer Último")
        # The same at a key macro's speed: every key 1 ms apart, in one go.
        for slip in (76, 0):
            p.typed_at(1, *(list(str(slip)) + ["Return", "1", "2", "Return"]))
            g.expect(g.numbers + [12], "%d Return 1 2 Return, keys 1 ms apart" % slip)
            g.on_air_unchanged(g.at, "%d Return 1 2 Return, keys 1 ms apart" % slip)
            g.op.click(*undo)
            g.expect(g.numbers[:-1], "Deshacer Último")
    except Exception:
        p.capture_window(g.op)
        raise
    finally:
        g.video.stop()


if __name__ == "__main__":
    phase = sys.argv[1]
    p.main({"game": phase_game, "no-game": phase_no_game,
            "session-end": phase_session_end, "above-75": phase_above_75}[phase], what=phase)
