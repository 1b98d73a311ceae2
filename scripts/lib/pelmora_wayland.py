"""The operator on a Wayland desktop (wayland-session.sh's sway): the keyboard, through the
compositor's virtual keyboard (the wl_keys program of the build, one keymap for the whole
session), and the windows as the compositor knows them (swaymsg -t get_tree: title, app_id,
focus, urgency). The video and the rest come from pelmora_harness as on X11.

Standard library only.
"""

import json
import select
import subprocess
import time

from pelmora_harness import CheckFailed, wait_until


class Keyboard:
    """wl_keys: one command a line, one answer a line once the compositor has handled it."""

    def __init__(self, program, timeout=20):
        self.proc = subprocess.Popen([program], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True, bufsize=1)
        ready = self._answer(timeout)
        if ready != "ready":
            raise CheckFailed("wl_keys did not start: %r %s" % (ready, self._stderr()))

    def _stderr(self):
        if self.proc.poll() is None:
            return ""
        return self.proc.stderr.read()

    def _answer(self, timeout):
        r, _, _ = select.select([self.proc.stdout], [], [], timeout)
        if not r:
            raise CheckFailed("wl_keys did not answer within %.0f s" % timeout)
        return self.proc.stdout.readline().rstrip("\n")

    def command(self, line, timeout=20):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        answer = self._answer(timeout)
        if answer == "ok" or answer.startswith("ok "):
            return answer[3:]
        raise CheckFailed("wl_keys %r: %r %s" % (line, answer, self._stderr()))

    def type(self, text):
        self.command("type " + text)

    def key(self, combo):
        self.command("key " + combo)

    def type_number(self, text):
        self.type(text)
        self.key("Return")

    def token(self, app_id=""):
        """An activation token for the program a launcher starts, asked for in the name of
        wl_keys' own window (and with the serial of its keyboard focus) while it is open and
        has the keyboard, as a launcher the operator has just used asks."""
        return self.command(("token " + app_id).strip())

    def window(self, title):
        """wl_keys' own window (a plain grey one), as another program the operator turns to."""
        self.command("window " + title)

    def has_keyboard(self):
        return self.command("focused") == "yes"

    def close_window(self):
        self.command("close")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def tree():
    out = subprocess.run(["swaymsg", "-r", "-t", "get_tree"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=10)
    if out.returncode != 0:
        raise CheckFailed("swaymsg get_tree: %s" % out.stderr.strip())
    return json.loads(out.stdout)


def _nodes(node):
    yield node
    for child in node.get("nodes", []) + node.get("floating_nodes", []):
        yield from _nodes(child)


def windows(root=None):
    """The application windows the compositor shows (tiled or floating): dicts of sway's
    view nodes (name, app_id, pid, focused, urgent, ...)."""
    root = root or tree()
    return [n for n in _nodes(root) if n.get("type") in ("con", "floating_con")
            and n.get("pid") is not None]


def named(title, root=None):
    return [w for w in windows(root) if w.get("name") == title]


def focused(root=None):
    """The node that has the keyboard focus (a window, or an empty workspace)."""
    root = root or tree()
    return next((n for n in _nodes(root) if n.get("focused")), None)


def describe(node):
    if node is None:
        return "nothing"
    return "%s %r (app_id %r)" % (node.get("type"), node.get("name"), node.get("app_id"))


def wait_window(title, timeout=60):
    try:
        return wait_until("window %r on the Wayland desktop" % title,
                          lambda: (named(title) or [None])[0], timeout, 0.2)
    except CheckFailed as e:
        root = tree()
        raise CheckFailed("%s (windows: %s; focus on %s)" % (
            e, ", ".join(describe(w) for w in windows(root)) or "none", describe(focused(root))))


def wait_gone(title, timeout=30):
    wait_until("window %r gone" % title, lambda: not named(title), timeout, 0.2)


def swaymsg(*command):
    out = subprocess.run(["swaymsg", *command], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True, timeout=10)
    if out.returncode != 0:
        raise CheckFailed("swaymsg %s: %s%s" % (" ".join(command), out.stdout, out.stderr))


def sway_version():
    """The compositor's version, as (major, minor)."""
    out = subprocess.run(["sway", "--version"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, timeout=10).stdout
    words = out.split()
    if "version" not in words or words.index("version") + 1 >= len(words):
        raise CheckFailed("sway --version: %r" % out)
    return tuple(int(n) for n in words[words.index("version") + 1].split(".")[:2])


def settle(seconds):
    time.sleep(seconds)
