"""Taking the video as README.md tells, checked on what comes out.

The gst-launch-1.0 commands are read from README.md and run as written, except for what needs
another machine or a device: the receiver's SENDER becomes 127.0.0.1, and the sinks that show
a window or write to /dev/video10 become a pipe that this script reads. A known board is
posted straight to Pelmora's listener (as the display page would), and the pictures that come
out are checked at the card positions.

Run by tests/operator/run.sh, which has started Xvfb, a private PipeWire session and pelmora.
Usage: stream_check.py srt|v4l2
"""

import os
import re
import shlex
import subprocess
import sys
import threading
import time

import pelmora_harness as p

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", ".."))
TMP = os.environ["PELMORA_TMP"]
W, H = p.WIDTH, p.HEIGHT
# Eleven cards on the first row and a half, the latest (blue) on the second row.
CALLS = [17, 5, 42, 63, 8, 71, 30, 12, 55, 49, 3, 66]
SLOTS = 18  # two rows of places: the ones after the last call must stay black
# The H.264 round trip changes flat colours by a few steps (4:2:0 colour, quantisation; up
# to 5 measured). 10 keeps the board's colours apart (they differ by 29 or more in some
# channel) and catches a full/limited range mix-up (17 or more on these colours).
RGB_TOLERANCE = 10
# Uncompressed YUY2 differs from the exact conversion by rounding only.
YUV_TOLERANCE = 2
T0 = time.monotonic()


def log(msg):
    print("[%6.2f] %s" % (time.monotonic() - T0, msg), flush=True)


def fail(msg):
    print("FAIL: " + msg, file=sys.stderr, flush=True)
    sys.exit(1)


# -- README.md ---------------------------------------------------------------------------

def readme_commands():
    """Every gst-launch-1.0 command in README.md, continuation lines joined, split as the
    shell would."""
    with open(os.path.join(ROOT, "README.md")) as f:
        text = f.read().replace("\\\n", " ")
    return [shlex.split(line.strip()) for line in text.splitlines()
            if line.strip().startswith("gst-launch-1.0 ")]


def readme_command(element):
    found = [c for c in readme_commands() if element in c]
    if len(found) != 1:
        fail("README.md has %d gst-launch-1.0 commands with %s, expected one" % (len(found), element))
    return found[0]


def replaced(argv, old, new):
    """argv with the run of tokens old replaced by new; fails when old is not there."""
    for i in range(len(argv) - len(old) + 1):
        if argv[i:i + len(old)] == old:
            return argv[:i] + new + argv[i + len(old):]
    fail("no %r in the README command %s" % (" ".join(old), " ".join(argv)))


# -- pictures ----------------------------------------------------------------------------

def inside(i):
    """A 40x40 square in the middle of the place of the i-th card, clear of its border."""
    x, y = p.card_origin(i)
    return x + 30, y + 45, x + 70, y + 85


def gap_after(i):
    """A square of the black gap right of the i-th place, 8 pixels from the cards beside it."""
    x, y = p.card_origin(i)
    return x + p.CARD_W + 8, y + 45, x + p.CARD_W + p.GAP - 8, y + 85


def places(calls):
    """(name, square, expected RGB) of every checked place of the board for these calls."""
    out = []
    for i in range(SLOTS):
        colour = p.BLUE if i == len(calls) - 1 else p.PAPER if i < len(calls) else p.BLACK
        out.append(("card %d" % i, inside(i), colour[:3]))
        if i % 9 != 8:
            out.append(("gap after card %d" % i, gap_after(i), p.BLACK[:3]))
    return out


def rgba_deviations(frame, calls):
    """(name, expected, worst seen pixel, worst deviation) of each checked place of an RGBA
    picture, the worst first."""
    found = []
    for name, (x0, y0, x1, y1), want in places(calls):
        worst, worst_px = -1, None
        for y in range(y0, y1):
            row = frame[(y * W + x0) * 4:(y * W + x1) * 4]
            for o in range(0, len(row), 4):
                d = max(abs(row[o] - want[0]), abs(row[o + 1] - want[1]), abs(row[o + 2] - want[2]))
                if d > worst:
                    worst, worst_px = d, bytes(row[o:o + 3])
        found.append((name, bytes(want).hex(), worst_px.hex(), worst))
    return sorted(found, key=lambda f: -f[3])


def ycbcr(rgb, matrix):
    """8-bit limited-range Y, Cb, Cr of an RGB colour, exact (not rounded)."""
    kr, kb = {"bt709": (0.2126, 0.0722), "bt601": (0.299, 0.114)}[matrix]
    r, g, b = (c / 255 for c in rgb)
    y = kr * r + (1 - kr - kb) * g + kb * b
    return 16 + 219 * y, 128 + 224 * (b - y) / (2 * (1 - kb)), 128 + 224 * (r - y) / (2 * (1 - kr))


def yuy2_deviations(frame, calls, matrix):
    """As rgba_deviations, for a YUY2 picture (Y0 Cb Y1 Cr per two pixels)."""
    found = []
    for name, (x0, y0, x1, y1), want in places(calls):
        exp = ycbcr(want, matrix)
        worst, worst_px = -1.0, None
        x0 -= x0 % 2  # a pair of pixels starts at an even column
        for y in range(y0, y1):
            row = frame[(y * W + x0) * 2:(y * W + x1) * 2]
            for o in range(0, len(row) - 3, 4):
                got = (row[o], row[o + 1], row[o + 3])
                d = max(abs(got[k] - exp[k]) for k in range(3))
                if d > worst:
                    worst, worst_px = d, got
        found.append((name, "%.0f,%.0f,%.0f" % exp, "%d,%d,%d" % worst_px, worst))
    return sorted(found, key=lambda f: -f[3])


def describe(deviations, n=4):
    return "; ".join("%s: expected %s, worst %s (off by %.0f)" % d for d in deviations[:n])


# -- programs ----------------------------------------------------------------------------

class Pictures:
    """A program writing raw pictures of frame_bytes each into a pipe: the newest picture,
    and how many came."""

    def __init__(self, name, argv, frame_bytes, limit_s=240):
        r, w = os.pipe()
        argv = [a.replace("@FD@", str(w)) for a in argv]
        self.name = name
        self.out_path = os.path.join(TMP, name + ".out")
        self.proc = subprocess.Popen(["timeout", str(limit_s)] + argv, pass_fds=(w,),
                                     stdin=subprocess.DEVNULL, stdout=open(self.out_path, "w"),
                                     stderr=open(os.path.join(TMP, name + ".err"), "w"))
        os.close(w)
        self._pipe = os.fdopen(r, "rb", buffering=0)
        self._size = frame_bytes
        self._cond = threading.Condition()
        self.count = 0
        self.newest = None
        self.ended = False  # the pipe is closed: no more pictures
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        buf = bytearray(self._size)
        view = memoryview(buf)
        while True:
            got = 0
            while got < self._size:
                n = self._pipe.readinto(view[got:])
                if not n:
                    with self._cond:
                        self.ended = True
                        self._cond.notify_all()
                    return
                got += n
            with self._cond:
                self.newest = bytes(buf)
                self.count += 1
                self._cond.notify_all()

    def wait(self, what, good, timeout):
        """Waits for a picture for which good(picture) is None; returns the time it took.
        good returns a description of what is wrong otherwise."""
        start = time.monotonic()
        deadline = start + timeout
        seen, problem = 0, "no picture"
        while True:
            with self._cond:
                while self.count == seen:
                    left = deadline - time.monotonic()
                    if left <= 0 or self.ended:
                        fail("%s: %s not received in %.0f s (%d pictures, %s; last: %s)" % (
                            self.name, what, timeout, self.count,
                            "ended" if self.ended else "still running", problem))
                    self._cond.wait(min(left, 0.5))
                seen, frame = self.count, self.newest
            problem = good(frame)
            if problem is None:
                return time.monotonic() - start

    def stop(self):
        stop(self.proc)
        self._thread.join(5)
        self._pipe.close()


def start(name, argv, limit_s=240):
    return subprocess.Popen(["timeout", str(limit_s)] + argv, stdin=subprocess.DEVNULL,
                            stdout=open(os.path.join(TMP, name + ".out"), "w"),
                            stderr=open(os.path.join(TMP, name + ".err"), "w"))


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def post_board(calls):
    status = p.post_frame(bytes(p.expected_picture(calls)))
    if status != 200:
        fail("posting a board to Pelmora got %d" % status)
    return time.monotonic()


def rgba_check(calls):
    def good(frame):
        worst = rgba_deviations(frame, calls)
        return None if worst[0][3] <= RGB_TOLERANCE else describe(worst)
    return good


def udp_listening(port):
    out = subprocess.run(["ss", "-Hlun", "sport = :%d" % port], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True).stdout
    return bool(out.strip())


# -- the checks --------------------------------------------------------------------------

def check_srt():
    sender = readme_command("srtsink")
    receiver = readme_command("srtsrc")
    uri = [a for a in receiver if a.startswith("uri=srt://SENDER:")]
    if not uri:
        fail("the README receiver has no uri=srt://SENDER:<port>: %s" % " ".join(receiver))
    port = int(re.match(r"uri=srt://SENDER:(\d+)", uri[0]).group(1))
    receiver = [a.replace("srt://SENDER:", "srt://127.0.0.1:") for a in receiver]
    to_pipe = replaced(receiver, ["autovideosink", "sync=false"],
                       ["video/x-raw,format=RGBA", "!", "fdsink", "fd=@FD@", "sync=false"])

    if udp_listening(port):
        fail("UDP port %d is already taken on this machine" % port)
    p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
    procs, readers = [], []
    try:
        procs.append(start("sender", sender))
        p.wait_until("the sender listening on UDP %d" % port, lambda: udp_listening(port), 30)
        log("sender listens on UDP %d" % port)
        received = Pictures("receiver", to_pipe, W * H * 4)
        readers.append(received)
        procs.append(start("receiver-window", receiver))

        took = received.wait("the empty board", rgba_check([]), 60)
        log("receiver: the empty board after %.2f s" % took)
        post_board(CALLS)
        took = received.wait("the board of %d calls" % len(CALLS), rgba_check(CALLS), 30)
        worst = rgba_deviations(received.newest, CALLS)
        log("receiver: the board of %d calls %.2f s after it was posted; worst place: %s" % (
            len(CALLS), took, describe(worst, 1)))

        # The README command as written shows the pictures in a window of their size.
        def window():
            tree = subprocess.run(["xwininfo", "-root", "-tree"], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, text=True).stdout
            return [l for l in tree.splitlines() if "gst-launch-1.0" in l and " %dx%d+" % (W, H) in l]
        p.wait_until("the receiver's window (%dx%d)" % (W, H), window, 30)
        log("receiver as written: its window is open")

        # OBS's Media Source reads the stream through FFmpeg's SRT input.
        ffmpeg = Pictures("ffmpeg", ["ffmpeg", "-hide_banner", "-loglevel", "error", "-i",
                                     "srt://127.0.0.1:%d" % port, "-frames:v", "1", "-f",
                                     "rawvideo", "-pix_fmt", "rgba", "pipe:@FD@"], W * H * 4, 60)
        readers.append(ffmpeg)
        ffmpeg.wait("the board of %d calls" % len(CALLS), rgba_check(CALLS), 40)
        log("FFmpeg: the board; worst place: %s" % describe(rgba_deviations(ffmpeg.newest, CALLS), 1))
    finally:
        for r in readers:
            r.stop()
        for proc in procs:
            stop(proc)


def check_v4l2():
    bridge = readme_command("v4l2sink")
    # The device's sink becomes a pipe; -v prints the caps each pad settled on.
    to_pipe = replaced(bridge, ["v4l2sink", "device=/dev/video10"], ["fdsink", "fd=@FD@"])
    # Line-buffered, so that the caps can be read while it runs.
    to_pipe = ["stdbuf", "-oL"] + to_pipe[:1] + ["-v"] + to_pipe[1:]

    p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
    post_board(CALLS)
    bridged = Pictures("bridge", to_pipe, W * H * 2)
    try:
        bridged.wait("a first picture", lambda f: None, 60)

        def sink_caps():
            with open(bridged.out_path) as f:
                return [l for l in f if "GstFdSink:fdsink0.GstPad:sink: caps = " in l]
        caps = p.wait_until("the caps into the stand-in of v4l2sink", sink_caps, 10)
        caps = caps[-1].split("caps = ", 1)[1].strip()
        log("caps into the device: " + caps)
        for want in ("video/x-raw,", "format=(string)YUY2", "width=(int)%d" % W,
                     "height=(int)%d" % H, "framerate=(fraction)25/1"):
            if want not in caps:
                fail("the caps lack %s: %s" % (want, caps))
        # The device may settle the colorimetry; the pipe does not, and then GStreamer's
        # default for YUV pictures of more than 576 lines applies (BT.709).
        named = re.search(r"colorimetry=\(string\)([^,\s]+)", caps)
        matrix = named.group(1) if named else "bt709"
        if matrix not in ("bt709", "bt601"):
            fail("unexpected colorimetry %s: %s" % (matrix, caps))

        def board(calls):
            def good(frame):
                worst = yuy2_deviations(frame, calls, matrix)
                return None if worst[0][3] <= YUV_TOLERANCE else describe(worst)
            return good

        bridged.wait("the posted board", board(CALLS), 30)
        log("bridge: the posted board, %s within %d" % (matrix, YUV_TOLERANCE))

        # The board does not change, yet a reader of the device gets 25 pictures a second.
        before, t = bridged.count, time.monotonic()
        time.sleep(4)
        rate = (bridged.count - before) / (time.monotonic() - t)
        log("bridge: %.1f pictures a second while the board stays" % rate)
        if rate < 15:
            fail("only %.1f pictures a second while the board stays" % rate)

        # A change still goes through at once.
        calls = CALLS + [24]
        post_board(calls)
        took = bridged.wait("the next board", board(calls), 10)
        log("bridge: the next board %.2f s after it was posted" % took)
    finally:
        bridged.stop()


if __name__ == "__main__":
    {"srt": check_srt, "v4l2": check_v4l2}[sys.argv[1]]()
    print("PASS")
