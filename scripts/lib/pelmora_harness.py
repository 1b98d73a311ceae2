"""The whole application as tests, benchmarks and the demo drive it: the Python side of
app-session.sh, which starts the session and the application and passes them on in
PELMORA_APP_PID, PELMORA_TMP (the programs' output) and PELMORA_ARTIFACTS (pictures of a
failure).

Standard library only. Pieces:
  Consumer  - a real PipeWire client (gst-launch pipewiresrc) whose raw RGBA frames are read
              as they arrive; every frame is logged (arrival time, hash), the newest distinct
              pictures are kept for checking.
  board_mismatch - what the board picture for a list of called numbers must look like (the
              board's geometry and colours from board.json, which the page tests read too).
  Operator  - xdotool key presses and clicks into the control window, and captures of that
              window (gst ximagesrc).
  windows   - the X display's windows: stacking order, titles, dialogs over a window, the
              focus; a second start of the application.
  StatusLine - the control window's status line, read from the application's output;
              mark_of, the mark beside its text.
  Daemons   - the session's PipeWire daemons, killed and started again under the application.
  process tree - the application's processes (its web engine's among them) from /proc.
  main      - runs a check script: timed log lines, PASS or FAIL, a picture of the control
              window when a check fails.
"""

import hashlib
import json
import os
import subprocess
import tempfile
import threading
import time
from collections import OrderedDict

# The board picture's geometry and colours, from the one file the page tests read too.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "board.json")) as _f:
    BOARD = json.load(_f)
WIDTH, HEIGHT = BOARD["width"], BOARD["height"]
FRAME_BYTES = WIDTH * HEIGHT * 4
BLUE = bytes(BOARD["blue"] + [0xFF])
PAPER = bytes(BOARD["paper"] + [0xFF])
BLACK = bytes(BOARD["black"] + [0xFF])
CARD_W, CARD_H, GAP, PAD = BOARD["card_width"], BOARD["card_height"], BOARD["gap"], BOARD["pad"]
COLUMNS = BOARD["columns"]
FRAME_BORDER, CARD_BORDER = BOARD["frame_border"], BOARD["card_border"]


class CheckFailed(Exception):
    pass


def card_origin(index):
    """Top-left corner of the card of the index-th call (0 = oldest)."""
    return PAD + (CARD_W + GAP) * (index % COLUMNS), PAD + (CARD_H + GAP) * (index // COLUMNS)


def cards_shown(frame, most=75):
    """How many cards a board picture holds, counted from the first: a card's corner pixel
    inside the outer frame is its blue border, the place after the last card is black."""
    n = 0
    while n < most:
        x, y = card_origin(n)
        o = ((y + 1) * WIDTH + x + 1) * 4
        if y + 1 >= HEIGHT - FRAME_BORDER or frame[o:o + 4] != BLUE:
            break
        n += 1
    return n


def _text_zone(x, y):
    """Inside the card's border: where the digits are drawn (font-dependent)."""
    b = CARD_BORDER
    return x + b, y + 20, x + CARD_W - b, min(y + CARD_H - b, HEIGHT)


def expected_picture(numbers):
    """The board for this list, except the pixels of the digits."""
    img = bytearray(BLACK * (WIDTH * HEIGHT))
    last = len(numbers) - 1
    for i in range(len(numbers)):
        x, y = card_origin(i)
        fill = BLUE if i == last else PAPER
        for row in range(y, min(y + CARD_H, HEIGHT)):
            inner = CARD_BORDER <= row - y < CARD_H - CARD_BORDER
            line = (BLUE * CARD_BORDER + fill * (CARD_W - 2 * CARD_BORDER) + BLUE * CARD_BORDER
                    if inner else BLUE * CARD_W)
            off = (row * WIDTH + x) * 4
            img[off:off + CARD_W * 4] = line
    # Outer frame, over everything.
    b = FRAME_BORDER
    for row in range(HEIGHT):
        off = row * WIDTH * 4
        if row < b or row >= HEIGHT - b:
            img[off:off + WIDTH * 4] = BLUE * WIDTH
        else:
            img[off:off + b * 4] = BLUE * b
            img[off + (WIDTH - b) * 4:off + WIDTH * 4] = BLUE * b
    return img


def board_mismatch(frame, numbers):
    """None when the frame shows exactly this list of calls, else a description of the
    first difference. Digits are checked for presence (enough pixels of the text colour
    where the number is drawn) rather than pixel by pixel, since their shape is the font's."""
    if len(frame) != FRAME_BYTES:
        return "frame of %d bytes" % len(frame)
    if frame[3::4] != b"\xff" * (WIDTH * HEIGHT):
        i = next(i for i in range(WIDTH * HEIGHT) if frame[i * 4 + 3] != 0xFF)
        return "alpha %d at (%d,%d)" % (frame[i * 4 + 3], i % WIDTH, i // WIDTH)
    exp = expected_picture(numbers)
    last = len(numbers) - 1
    for i in range(len(numbers)):
        x, y = card_origin(i)
        x0, y0, x1, y1 = _text_zone(x, y)
        if y0 >= HEIGHT - FRAME_BORDER:
            continue
        ink = PAPER if i == last else BLUE
        zone = bytearray()
        for row in range(y0, min(y1, HEIGHT - FRAME_BORDER)):
            a, b = (row * WIDTH + x0) * 4, (row * WIDTH + x1) * 4
            exp[a:b] = frame[a:b]
            zone += frame[a:b]
        if zone.count(ink) < 100:
            return "card %d (number %d at %d,%d): digits not found (%d pixels of ink)" % (
                i, numbers[i], x, y, zone.count(ink))
    if exp == frame:
        return None
    for row in range(HEIGHT):
        a = row * WIDTH * 4
        if exp[a:a + WIDTH * 4] != frame[a:a + WIDTH * 4]:
            for col in range(WIDTH):
                p = a + col * 4
                if exp[p:p + 4] != frame[p:p + 4]:
                    return "pixel (%d,%d) is %s, expected %s" % (
                        col, row, frame[p:p + 4].hex(), exp[p:p + 4].hex())
    return "differs"


class Consumer:
    """gst-launch pipewiresrc reading the "Pelmora" node, raw RGBA through a pipe. It asks for
    the variable rate (changes only) unless `rate` names another ("" for none asked).
    `command(fd)`, if given, is another program that writes the pictures to fd."""

    def __init__(self, limit_s=600, keep=12, target="Pelmora", rate="0/1", command=None):
        r, w = os.pipe()
        caps = "video/x-raw,format=RGBA,width=%d,height=%d" % (WIDTH, HEIGHT)
        if rate:
            caps += ",framerate=" + rate
        argv = command(w) if command else [
            "gst-launch-1.0", "-q", "pipewiresrc", "target-object=" + target, "!", "videoconvert",
            "!", caps, "!", "fdsink", "fd=%d" % w, "sync=false"]
        # Another program's own lines are kept in a file that lines() reads.
        self._out = tempfile.TemporaryFile("w+") if command else None
        self.proc = subprocess.Popen(
            ["timeout", str(limit_s)] + argv,
            pass_fds=(w,), stdin=subprocess.DEVNULL, stdout=self._out or subprocess.DEVNULL,
            stderr=subprocess.PIPE)
        os.close(w)
        self._pipe = os.fdopen(r, "rb", buffering=0)
        self._lock = threading.Condition()
        self.log = []            # (arrival, ns since the epoch; sha1 hex) per frame
        self._keep = keep
        self._frames = OrderedDict()  # hash -> bytes, newest distinct pictures
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        buf = bytearray(FRAME_BYTES)
        view = memoryview(buf)
        while True:
            got = 0
            while got < FRAME_BYTES:
                n = self._pipe.readinto(view[got:])
                if not n:
                    with self._lock:
                        self._lock.notify_all()
                    return
                got += n
            t = time.time_ns()
            frame = bytes(buf)
            h = hashlib.sha1(frame).hexdigest()
            with self._lock:
                self.log.append((t, h))
                self._frames.pop(h, None)
                self._frames[h] = frame
                while len(self._frames) > self._keep:
                    self._frames.popitem(last=False)
                self._lock.notify_all()

    def _dump_newest(self):
        """Saves the newest picture where a failed check can be looked at."""
        if self._frames:
            h, frame = next(reversed(self._frames.items()))
            save_artifact("newest-frame-%s.png" % h[:8], WIDTH, HEIGHT, frame)

    def lines(self):
        """What the program given as `command` has printed so far."""
        self._out.seek(0)
        return self._out.read().splitlines()

    def count(self):
        with self._lock:
            return len(self.log)

    def frame(self, h):
        with self._lock:
            return self._frames.get(h)

    def wait_for(self, numbers, since=0, timeout=40.0):
        """Waits for a frame, the since-th or later, that shows exactly these calls.
        Returns its index in the log."""
        deadline = time.monotonic() + timeout
        verdicts = {}
        i = since
        last_problem = "no frame after #%d" % since
        while True:
            with self._lock:
                while i >= len(self.log):
                    left = deadline - time.monotonic()
                    if left <= 0 or self.proc.poll() is not None:
                        self._dump_newest()
                        raise CheckFailed("board %s not received in %.0f s (%d frames in all; "
                                          "last: %s)" % (list(numbers), timeout, len(self.log),
                                                         last_problem))
                    self._lock.wait(min(left, 0.5))
                _, h = self.log[i]
                frame = self._frames.get(h)
            if h not in verdicts and frame is not None:
                verdicts[h] = board_mismatch(frame, numbers)
            if h in verdicts:
                if verdicts[h] is None:
                    return i
                last_problem = verdicts[h]
            i += 1

    def hashes(self, start, end=None):
        with self._lock:
            return [h for _, h in self.log[start:end]]

    def stop(self):
        end_process(self.proc)
        self._thread.join(5)
        self._pipe.close()


def end_process(proc, timeout=5):
    """Asks a process started here to end; killed if it has not after `timeout` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run(*cmd, check=True, timeout=30):
    return subprocess.run(cmd, check=check, timeout=timeout, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout


def wait_until(what, pred, timeout=30.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise CheckFailed("%s: not within %.0f s" % (what, timeout))
        time.sleep(step)


class StatusLine:
    """The control window's status line as the operator reads it: the application prints each
    new text of it on standard output as one line, "Status: <text>"."""

    PREFIX = "Status: "

    def __init__(self, path=None):
        self.path = path or output("pelmora.out")

    def texts(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return [l[len(self.PREFIX):].rstrip("\n") for l in f if l.startswith(self.PREFIX)]
        except FileNotFoundError:
            return []

    def now(self):
        t = self.texts()
        return t[-1] if t else None

    def wait_for(self, want, since=0, timeout=30.0):
        """Waits until a text from the since-th on is `want` (a text, or a test of one);
        returns (its index, time.monotonic() when it was seen)."""
        test = want if callable(want) else (lambda t: t == want)
        deadline = time.monotonic() + timeout
        while True:
            texts = self.texts()
            for i in range(since, len(texts)):
                if test(texts[i]):
                    return i, time.monotonic()
            if time.monotonic() >= deadline:
                raise CheckFailed("status line: %r not shown within %.1f s (shown since: %s)"
                                  % (want if not callable(want) else "<test>", timeout,
                                     texts[since:]))
            time.sleep(0.02)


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


def node_listed(name="Pelmora"):
    out = subprocess.run(["pw-cli", "ls", "Node"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return ('node.name = "%s"' % name) in out


class Daemons:
    """The session's pipewire + wireplumber at first, then the pair this test starts."""

    def __init__(self):
        self.pids = [int(os.environ["PW_SESSION_WIREPLUMBER_PID"]),
                     int(os.environ["PW_SESSION_PIPEWIRE_PID"])]
        self.own = []

    def kill(self):
        for pid in self.pids:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        for proc in self.own:
            proc.wait(timeout=10)
        self.pids, self.own = [], []

    def start(self):
        """Returns the time (monotonic) at which both are ready."""
        log_dir = os.environ["XDG_RUNTIME_DIR"]
        for name, ready in (("pipewire", lambda: run("pw-cli", "info", "0", check=False)
                             .find("id: 0") >= 0),
                            ("wireplumber", lambda: 'metadata.name = "default"' in
                             run("pw-cli", "ls", "Metadata", check=False))):
            with open(os.path.join(log_dir, name + "-restarted.log"), "ab") as out:
                proc = subprocess.Popen([name], stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT)
            self.own.append(proc)
            self.pids.insert(0, proc.pid)
            wait_until(name + " ready", ready, 10, 0.02)
        return time.monotonic()


def port_answers(port=45300):
    import socket
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def post_frame(body, origin=None, port=45300, timeout=20):
    """POST a body to the receiver as a browser would (one request, then the reply); returns
    the reply's status code. The receiver may answer before the body has been sent and close
    the connection, so the body goes in pieces and the reply is read as soon as it is there."""
    import select
    import socket
    head = ("POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\n" % (port, len(body)))
    if origin:
        head += "Origin: %s\r\n" % origin
    head += "\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(head.encode())
        view, sent = memoryview(body), 0
        while sent < len(body):
            r, w, _ = select.select([s], [s], [], timeout)
            if r:
                break
            if not w:
                raise CheckFailed("receiver neither reads nor answers")
            try:
                sent += s.send(view[sent:sent + 65536])
            except (BrokenPipeError, ConnectionResetError):
                break
        reply = b""
        while b"\r\n" not in reply:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                break
            if not chunk:
                break
            reply += chunk
        if not reply.startswith(b"HTTP/1."):
            raise CheckFailed("no HTTP reply: %r" % reply[:80])
        return int(reply.split()[1])
    finally:
        s.close()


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


# The windows on the X display, as xwininfo and xprop read them (no window manager runs).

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


def start_again(env=None, timeout=60):
    """Starts pelmora once more, as a second click on the launcher does; returns
    (the finished process, seconds it took)."""
    start = time.monotonic()
    done = subprocess.run([os.path.join(os.environ["PELMORA_BIN"], "pelmora")],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return done, time.monotonic() - start


def typed(*keys):
    """Keys pressed as they come, to whichever window has the keyboard: no click, no focus
    given by the test (what an operator's next keys do)."""
    run("xdotool", "key", "--clearmodifiers", *keys)


def operator_and_video(keep):
    """The operator at the control window, the pointer parked off it (no window manager:
    nothing stays hovered), and a consumer of the video once its source is listed."""
    op = Operator(timeout=90)
    run("xdotool", "mousemove", "1900", "1060")
    wait_until("PipeWire node Pelmora", node_listed, 90)
    return op, Consumer(limit_s=int(os.environ.get("PELMORA_CONSUMER_LIMIT", "400")), keep=keep)


class Game:
    """A game under test: the operator, the video, the numbers on air and the newest frame
    that showed them. Scripts add the steps of their own."""

    STEP_S = 40     # generous for ordinary steps: the machine may be busy
    QUIET_S = 2.0   # how long the board on air must stay as it is after something that may not change it

    def __init__(self, keep=16):
        self.app = app_pid()
        self.op, self.video = operator_and_video(keep=keep)
        self.numbers = []
        self.at = 0

    def expect(self, numbers, what):
        self.at = self.video.wait_for(numbers, self.at, self.STEP_S)
        self.numbers = list(numbers)
        log("ok: %s -> %s (frame #%d)" % (what, numbers, self.at))

    def call_unaided(self, n, what="the next number"):
        """The next number typed straight away: no click, no focus given by the test."""
        self.op.type_number(str(n))
        self.expect(self.numbers + [n], "%s: %d typed with no click" % (what, n))

    def on_air_unchanged(self, since, what):
        """Every picture since frame #since shows the current board."""
        time.sleep(self.QUIET_S)
        for i, h in enumerate(self.video.hashes(since)):
            frame = self.video.frame(h)
            problem = "not kept" if frame is None else board_mismatch(frame, self.numbers)
            if problem:
                empty = frame is not None and board_mismatch(frame, []) is None
                raise CheckFailed("%s: frame #%d is not the board on air %s (%s%s)" % (
                    what, since + i, self.numbers, problem, "; the EMPTY board" if empty else ""))


def wait_app_gone(pid, what, timeout):
    """The application has ended (after `what`) and its port is free."""
    wait_until("pelmora ended after %s" % what, lambda: ended(pid), timeout, 0.2)
    wait_until("port 45300 freed", lambda: not port_answers(), timeout)


def write_png(path, width, height, rgba):
    """RGBA rows to a PNG file (for looking at a frame or a capture when a check fails)."""
    import struct
    import zlib

    def chunk(kind, data):
        c = struct.pack(">I", len(data)) + kind + data
        return c + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\0" + rgba[y * width * 4:(y + 1) * width * 4] for y in range(height))
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n")
        f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)))
        f.write(chunk(b"IDAT", zlib.compress(raw, 6)))
        f.write(chunk(b"IEND", b""))


def save_artifact(name, width, height, rgba):
    """Keeps a picture where a failed check can be looked at (PELMORA_ARTIFACTS), if set."""
    where = os.environ.get("PELMORA_ARTIFACTS")
    if where:
        os.makedirs(where, exist_ok=True)
        write_png(os.path.join(where, name), width, height, rgba)


# The session started by app-session.sh.

def app_pid():
    return int(os.environ["PELMORA_APP_PID"])


def output(name):
    """Path of a program's output in the session: "pelmora.out", "pelmora.err"."""
    return os.path.join(os.environ["PELMORA_TMP"], name)


# The process tree, from /proc.

def stat(pid):
    """(name, state, the fields after the state) of a process; None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    rest = text[text.rindex(")") + 2:].split()
    return text[text.index("(") + 1:text.rindex(")")], rest[0], rest[1:]


def ended(pid):
    """Gone, or ended and not yet reaped."""
    st = stat(pid)
    return st is None or st[1] == "Z"


def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return sorted(set(found))


def tree(pid):
    """pid and all its descendants."""
    out, todo = [], [pid]
    while todo:
        q = todo.pop()
        out.append(q)
        todo += children(q)
    return out


def living(pids, prefix=""):
    """(pid, name) of those of these processes whose name starts so, ended ones left out."""
    out = []
    for q in pids:
        st = stat(q)
        if st and st[0].startswith(prefix) and st[1] not in "ZX":
            out.append((q, st[0]))
    return sorted(out)


def web_processes(app):
    """Process ids of the application's WebKit web processes (its children)."""
    return [q for q, _ in living(children(app), "WebKitWebProces")]


def engine_processes(app):
    """(pid, name) of all the application's WebKit processes (web, network)."""
    return living(tree(app)[1:], "WebKit")


def cpu_ticks(pid):
    """User and system time, in clock ticks."""
    fields = stat(pid)[2]
    return int(fields[10]) + int(fields[11])


def fd_and_thread_counts(pid):
    return (len(os.listdir("/proc/%d/fd" % pid)), len(os.listdir("/proc/%d/task" % pid)))


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return -1


def memory_kib(pid):
    """(rss, pss, private, PSS of each process by name) of the whole tree, KiB."""
    rss = pss = private = 0
    each = []
    for q in tree(pid):
        try:
            with open("/proc/%d/comm" % q) as f:
                name = f.read().strip()
            with open("/proc/%d/smaps_rollup" % q) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        private += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
                        each.append("%s %d" % (name, int(line.split()[1]) // 1024))
        except OSError:
            pass
    return rss, pss, private, ", ".join(sorted(each))


def read_environ(pid):
    """A process's environment as it was started. The C library (2.36) cuts GLIBC_TUNABLES
    at each ':' in place while it parses it: the pieces are joined again."""
    with open("/proc/%d/environ" % pid, "rb") as f:
        entries = [e.decode(errors="replace") for e in f.read().split(b"\0") if e]
    env, last = {}, None
    for e in entries:
        if last == "GLIBC_TUNABLES" and e.startswith("glibc."):
            env[last] += ":" + e
            continue
        name, _, value = e.partition("=")
        env[name], last = value, name
    return env


# Running a check script.

T0 = time.monotonic()


def log(msg):
    print("[%7.2f] %s" % (time.monotonic() - T0, msg), flush=True)


def capture_window(op):
    """Keeps a picture of the control window, as it is when a check has failed."""
    try:
        save_artifact("control-window.png", op.w, op.h, op.capture())
    except Exception as e:  # the window may be gone
        log("no capture of the control window: %s" % e)


def main(check, *args, what=""):
    """Runs check(*args); a failed check ends the script with status 1 and its reason."""
    import sys
    suffix = " (%s)" % what if what else ""
    try:
        check(*args)
    except CheckFailed as e:
        log("FAIL%s: %s" % (suffix, e))
        sys.exit(1)
    log("PASS" + suffix)
