"""The operator on GNOME's or KDE's own compositor (desktop-session.sh's mutter or KWin): the
keyboard through the compositor's own input interface (mutter_input, or wl_keys on KWin's
fake input device), the screen as the compositor shows it (mutter's screen cast, read with
GStreamer), and on KWin the windows as KWin knows them (a KWin script reports them). The video
and the rest come from pelmora_harness as on X11.

Standard library only.
"""

import json
import os
import re
import tempfile
import time
import urllib.parse

import pelmora_harness as p
import pelmora_wayland as wl


class Keyboard(wl.Keyboard):
    """wl_keys or mutter_input: the same commands and answers; mutter_input's first line
    names its screen cast's PipeWire node."""

    def __init__(self, program, timeout=30):
        self.node = None
        super().__init__(program, timeout)

    def _answer(self, timeout):
        line = super()._answer(timeout)
        if line.startswith("ready "):
            self.node = int(line.split()[1])
            return "ready"
        return line


def screen_size():
    w, h = os.environ.get("PELMORA_DESKTOP_SCREEN", "1280x800").split("x")
    return int(w), int(h)


def screenshot(kb):
    """The whole screen, RGBA rows: on GNOME from mutter's screen cast (its PipeWire node)."""
    w, h = screen_size()
    fd, path = tempfile.mkstemp(suffix=".rgba")
    os.close(fd)
    try:
        p.run("timeout", "30", "gst-launch-1.0", "-q", "pipewiresrc", "path=%d" % kb.node, "always-copy=true",
              "num-buffers=1", "!", "videoconvert", "!", "video/x-raw,format=RGBA,width=%d,height=%d" % (w, h),
              "!", "filesink", "location=" + path, timeout=40)
        with open(path, "rb") as f:
            data = f.read()
    finally:
        os.unlink(path)
    if len(data) != w * h * 4:
        raise p.CheckFailed("screenshot of %d bytes for %dx%d" % (len(data), w, h))
    return data


# What the screen shows of the control window: the light title bar and menu bar above the
# dark page, the light status line under it. A row of the window is light when most of it is
# (a title's or a status text's letters take little of a row).

def _light(px):
    return min(px[0], px[1], px[2]) > 170


def window_bands(data, w, h):
    """The control window as the screen shows it: {"left", "right"} (its menu bar's extent),
    {"top", "bars"} (the first row and height of the light band of title bar and menu bar),
    {"status_top", "status"} (the light band under the page: its first row and height). None
    when no window shows."""
    def light_run(y):
        row, best, x = data[y * w * 4:(y + 1) * w * 4], (0, 0), 0
        while x < w:
            if _light(row[x * 4:x * 4 + 3]):
                x0 = x
                while x < w and _light(row[x * 4:x * 4 + 3]):
                    x += 1
                if x - x0 > best[1] - best[0]:
                    best = (x0, x)
            x += 1
        return best
    # The menu bar: the widest light run in the screen's upper half.
    menu_y, (x0, x1) = max(((y, light_run(y)) for y in range(0, h // 2, 2)), key=lambda t: t[1][1] - t[1][0])
    if x1 - x0 < 300:
        return None

    def light_row(y):
        row = data[(y * w + x0) * 4:(y * w + x1) * 4]
        n = sum(1 for i in range(0, len(row), 16) if _light(row[i:i + 3]))
        return n >= 0.75 * ((x1 - x0 + 3) // 4)
    top = menu_y
    while top > 0 and light_row(top - 1):
        top -= 1
    bottom = menu_y
    while bottom < h and light_row(bottom):
        bottom += 1
    # Under the page (at least a hundred rows of it), the status line.
    y = bottom
    while y < h and (not light_row(y) or y - bottom < 100):
        y += 1
    status_top = y
    while y < h and light_row(y):
        y += 1
    return {"left": x0, "right": x1, "top": top, "bars": bottom - top, "status_top": status_top,
            "status": y - status_top}


# KWin's own view of its windows, from a KWin script that writes them to KWin's log.

def kwin_windows(log_path, timeout=20):
    """The windows KWin manages: caption, app_id (desktopFileName), frame geometry, whether it
    is a dialog, the transient parent's caption, keyboard focus, whether it asks for
    attention."""
    mark = "pelmora-windows-%d" % time.monotonic_ns()
    script = """
var out = [];
// KWin 6 lists its windows with windowList(); 5.27 had clientList().
var clients = workspace.windowList ? workspace.windowList() : workspace.clientList();
for (var i = 0; i < clients.length; ++i) {
    var c = clients[i];
    if (!c.normalWindow && !c.dialog) continue;
    var g = c.frameGeometry;
    out.push({caption: c.caption, app_id: c.desktopFileName, resource: c.resourceClass + "",
              x: g.x, y: g.y, width: g.width, height: g.height, dialog: c.dialog,
              transient_for: c.transientFor ? c.transientFor.caption : null,
              active: c.active, attention: c.demandsAttention});
}
print("%s " + encodeURIComponent(JSON.stringify(out)));
""" % mark
    fd, path = tempfile.mkstemp(suffix=".js")
    with os.fdopen(fd, "w") as f:
        f.write(script)
    os.chmod(path, 0o644)
    try:
        out = p.run("gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
                    "--method", "org.kde.kwin.Scripting.loadScript", path, mark)
        sid = int(re.search(r"-?\d+", out).group(0))
        if sid < 0:
            raise p.CheckFailed("KWin did not load the script (%s)" % out.strip())
        # Loaded scripts run when the scripting is started (again).
        p.run("gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
              "--method", "org.kde.kwin.Scripting.start")

        # Written URI-encoded: KWin's log quotes and escapes what a script prints.
        found_line = re.compile(re.escape(mark) + r" ([A-Za-z0-9%._~!*'()-]+)")

        def reported():
            with open(log_path, encoding="utf-8", errors="replace") as f:
                m = found_line.search(f.read())
            return json.loads(urllib.parse.unquote(m.group(1))) if m else None
        found = p.wait_until("KWin's list of windows", reported, timeout, 0.1)
        p.run("gdbus", "call", "--session", "--dest", "org.kde.KWin", "--object-path", "/Scripting",
              "--method", "org.kde.kwin.Scripting.unloadScript", mark, check=False)
        return found
    finally:
        os.unlink(path)
