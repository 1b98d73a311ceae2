"""The operator at the X display: xdotool input, captures of the control window, the
display's windows (stacking, titles, dialogs, the focus) and the status line's mark.
"""

import os
import subprocess

from pelmora_check import CheckFailed, run, wait_until, log
from pelmora_png import save_artifact


# The mark beside the status line's text, as the operator sees it: the desktop's error icon
# (red), warning icon (orange) or check mark (dark grey, neither red nor orange).
# Its field: the first of the line, left of the text.
MARK_FIELD_PX = 48


MARK_MIN_PX = 6   # pixels of a colour that make a mark of it, at 16 x 16


def mark_of(op):
    """"act", "passing", "ok", or "none", from one capture of the window's status line."""
    foot, op.h = op.h, op.win_h   # the capture down to the window's foot, the line included
    try:
        data = op.capture()
    finally:
        op.h = foot
    red = orange = dark = 0
    for y in range(op.h, op.win_h):
        for x in range(0, min(MARK_FIELD_PX, op.w)):
            r, g, b = data[(y * op.w + x) * 4:(y * op.w + x) * 4 + 3]
            if r > 170 and g < 90 and b < 90:
                red += 1
            elif r > 200 and 90 <= g <= 200 and b < 110:
                orange += 1
            elif r + g + b < 3 * 110 and max(r, g, b) - min(r, g, b) < 40:
                dark += 1
    log("mark field: %d red, %d orange, %d dark grey pixels" % (red, orange, dark))
    if red >= MARK_MIN_PX and orange < MARK_MIN_PX:
        return "act"
    if orange >= MARK_MIN_PX and red < MARK_MIN_PX:
        return "passing"
    if dark >= MARK_MIN_PX and red < MARK_MIN_PX and orange < MARK_MIN_PX:
        return "ok"
    return "none"


# The control page's looks of a called cell, as a capture of its window shows them.
CALLED_CELL = (0xFA, 0xFA, 0xFB)          # a called cell's background
HOVERED_CALLED_CELL = (0xDC, 0xD0, 0xBD)  # the same, under the pointer

class Operator:
    """The operator at the control window: xdotool input and captures of the window."""

    def __init__(self, title="Bingo Control", timeout=60):
        self.win = wait_until("window %r" % title, lambda: self._find(title), timeout)
        self.w, self.win_h = self._geometry()
        # The status line sits under the page, in the same window: positions and captures
        # are of the window down to the page's foot (self.h).
        self.h = self.win_h
        self.h = wait_until("the control page drawn", lambda: self._page_foot(self.capture()),
                            timeout, 0.3)

    @staticmethod
    def _find(title):
        out = subprocess.run(["xdotool", "search", "--name", "^%s$" % title],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, text=True).stdout.split()
        for wid in out:
            name = subprocess.run(["xdotool", "getwindowname", wid], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True).stdout.strip()
            if name == title and "IsViewable" in run("xwininfo", "-id", wid, check=False):
                return wid
        return None

    def _geometry(self):
        info = run("xwininfo", "-id", self.win)
        w = int(info.split("Width:")[1].split()[0])
        h = int(info.split("Height:")[1].split()[0])
        return w, h

    def focus(self):
        subprocess.run(["xdotool", "windowfocus", "--sync", self.win], timeout=10,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def keys(self, *keys):
        """Keys pressed as an operator at the window presses them: to whatever has the
        keyboard, with no focus given by the test, so that a window that lost the keyboard
        shows as keys that go nowhere. Where an operator would click first, the test clicks."""
        typed(*keys)

    def type_number(self, text, enter=True):
        """A number typed into whatever has the keyboard now: no click into the field, no
        focus given to the window by the test."""
        self.keys(*(list(text) + (["Return"] if enter else [])))

    def click(self, x, y):
        """Click at (x, y) relative to the window."""
        run("xdotool", "mousemove", "--window", self.win, str(x), str(y), "click", "1")
        # Away again, so that no hover look or tooltip stays on the window.
        run("xdotool", "mousemove", "1900", "1060")

    def _page_foot(self, data):
        """Rows down to the page's last one: the page is dark, the native status line under it
        light (as the menu bar above it). Looked for in a column right of the status text;
        None while the page is not drawn yet."""
        x = self.w - 60

        def dark(y):
            r, g, b = data[(y * self.w + x) * 4:(y * self.w + x) * 4 + 3]
            return r + g + b < 3 * 80
        if not dark(self.win_h // 2):
            return None
        return next(y + 1 for y in range(self.win_h - 1, self.win_h // 2 - 1, -1) if dark(y))

    def capture(self):
        """The window's pixels down to the page's foot, RGBA rows, via GStreamer's X image
        source."""
        path = "/tmp/pelmora-op-cap-%d.rgba" % os.getpid()
        run("timeout", "20", "gst-launch-1.0", "-q", "ximagesrc", "xid=%d" % int(self.win),
            "num-buffers=1", "use-damage=false", "!", "videoconvert", "!",
            "video/x-raw,format=RGBA", "!", "filesink", "location=" + path, timeout=30)
        with open(path, "rb") as f:
            data = f.read()
        os.unlink(path)
        if len(data) != self.w * self.win_h * 4:
            raise CheckFailed("capture of %d bytes for %dx%d" % (len(data), self.w, self.win_h))
        return data[:self.w * self.h * 4]

    def answer(self, window, *keys):
        """Keys pressed at a question of the application: it must have the keyboard by itself,
        as it takes it when it shows; the test gives it none."""
        wait_until("the question %s has the keyboard" % window,
                   lambda: focused_window() == int(window), 20, 0.1)
        typed(*keys)

    def centre(self):
        """The middle of the window's page."""
        w, h = self.w, self.h
        return self.region(self.capture(), w // 4, h // 4, 3 * w // 4, 3 * h // 4)

    def steady_centre(self, timeout):
        """The middle of the window once two captures in a row agree (marks on the board
        fade in over a short transition)."""
        last = [self.centre()]

        def steady():
            now = self.centre()
            same, last[0] = now == last[0], now
            return now if same else None
        return wait_until("control window at rest", steady, timeout, 0.2)

    def region(self, data, x0, y0, x1, y1):
        out = bytearray()
        for y in range(y0, y1):
            out += data[(y * self.w + x0) * 4:(y * self.w + x1) * 4]
        return bytes(out)

    def boxes_of(self, data, rgb, min_px=200):
        """Bounding boxes of the connected areas of this colour (called cells: #fafafb)."""
        col = bytes(rgb)
        w, h = self.w, self.h
        mask = bytearray(w * h)
        for y in range(h):
            row = data[y * w * 4:(y + 1) * w * 4]
            start = 0
            while True:
                p = row.find(col, start)
                if p < 0:
                    break
                if p % 4 == 0:
                    mask[y * w + p // 4] = 1
                start = p + 1
        boxes = []
        seen = bytearray(w * h)
        for i in range(w * h):
            if mask[i] and not seen[i]:
                stack = [i]
                seen[i] = 1
                xs, ys, n = [], [], 0
                x0 = y0 = 10 ** 9
                x1 = y1 = -1
                while stack:
                    j = stack.pop()
                    n += 1
                    x, y = j % w, j // w
                    x0, x1, y0, y1 = min(x0, x), max(x1, x), min(y0, y), max(y1, y)
                    for k in (j - 1, j + 1, j - w, j + w):
                        if 0 <= k < w * h and mask[k] and not seen[k] and abs(k % w - x) <= 1:
                            seen[k] = 1
                            stack.append(k)
                if n >= min_px:
                    boxes.append((x0, y0, x1, y1))
        return boxes


def viewable(wid):
    return "IsViewable" in run("xwininfo", "-id", str(wid), check=False)


def stacking():
    """The root window's children, top of the stack first (as xwininfo lists them)."""
    ids = []
    for line in run("xwininfo", "-root", "-children").splitlines():
        line = line.strip()
        if line.startswith("0x"):
            ids.append(int(line.split()[0], 16))
    return ids


def shown_windows():
    """The viewable top-level windows, top of the stack first."""
    return [w for w in stacking() if viewable(w)]


def windows_titled(title):
    """Viewable windows with exactly this title."""
    out = subprocess.run(["xdotool", "search", "--name", "^%s$" % title], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout.split()
    return [int(w) for w in out if viewable(w)
            and subprocess.run(["xdotool", "getwindowname", w], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True).stdout.strip() == title]


def window_property(wid, name):
    """The value of an X property of a window as xprop prints it after " = " (a window id
    after "# "); None when the window has none."""
    out = run("xprop", "-id", str(wid), name, check=False).strip()
    if "=" in out:
        return out.split("=", 1)[1].strip()
    if "# " in out:
        return out.split("# ", 1)[1].strip()
    return None


def window_title(wid):
    value = window_property(wid, "_NET_WM_NAME")
    return value.strip('"') if value else None


def transient_for(wid):
    value = window_property(wid, "WM_TRANSIENT_FOR")
    return int(value, 16) if value else None


def dialogs_over(win):
    """The viewable windows that belong to `win` as its dialogs (transient for it)."""
    return [w for w in shown_windows() if transient_for(w) == int(win)]


def send_close_request(wid):
    """Asks a window to close as a window manager or a desktop tool does (wmctrl -c, a
    taskbar's Close): the WM_DELETE_WINDOW client message, sent to the window by an X client
    of its own (Xlib through ctypes)."""
    import ctypes

    class ClientMessage(ctypes.Structure):
        _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                    ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                    ("message_type", ctypes.c_ulong), ("format", ctypes.c_int), ("l", ctypes.c_long * 5)]

    class Event(ctypes.Union):
        _fields_ = [("xclient", ClientMessage), ("pad", ctypes.c_long * 24)]

    x = ctypes.CDLL("libX11.so.6")
    x.XOpenDisplay.argtypes, x.XOpenDisplay.restype = [ctypes.c_char_p], ctypes.c_void_p
    x.XInternAtom.argtypes, x.XInternAtom.restype = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int], ctypes.c_ulong
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x.XOpenDisplay(None)
    if not display:
        raise CheckFailed("cannot open the X display")
    try:
        e = Event()
        e.xclient.type = 33  # ClientMessage
        e.xclient.window = int(wid)
        e.xclient.format = 32
        e.xclient.message_type = x.XInternAtom(display, b"WM_PROTOCOLS", 0)
        e.xclient.l[0] = x.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
        e.xclient.l[1] = 0  # CurrentTime
        if not x.XSendEvent(display, int(wid), 0, 0, ctypes.byref(e)):
            raise CheckFailed("the close request could not be sent")
        x.XSync(display, 0)
    finally:
        x.XCloseDisplay(display)


def focused_window():
    return int(run("xdotool", "getwindowfocus").strip())


def typed(*keys):
    """Keys pressed as they come, to whichever window has the keyboard: no click, no focus
    given by the test (what an operator's next keys do)."""
    run("xdotool", "key", "--clearmodifiers", *keys)


def typed_at(delay_ms, *keys):
    """Keys sent `delay_ms` milliseconds apart, as a key macro, a stream deck's text key or a
    key-sending tool sends them (xdotool's own pace, which typed() keeps, is 12 ms); to whichever
    window has the keyboard, as typed() does."""
    run("xdotool", "key", "--clearmodifiers", "--delay", str(delay_ms), *keys)


def text_typed_at(delay_ms, text):
    """A text typed `delay_ms` milliseconds apart per key, as a macro tool types one. A
    carriage return ("\\r") is the Return key; a line feed ("\\n") would be xdotool's Linefeed
    key, which no keyboard has."""
    run("xdotool", "type", "--clearmodifiers", "--delay", str(delay_ms), text)


def capture_window(op):
    """Keeps a picture of the control window, as it is when a check has failed."""
    try:
        save_artifact("control-window.png", op.w, op.h, op.capture())
    except Exception as e:  # the window may be gone
        log("no capture of the control window: %s" % e)
