"""The benchmarks' consumer of the video: latency_video_probe (a plain PipeWire client built
beside pelmora) reading a few probe pixels of each frame, what those pixels say of the board,
and the percentiles the benchmarks report.
"""

import os
import signal
import subprocess
import threading
import time

import pelmora_harness as p


def pct(values, q):
    v = sorted(values)
    k = max(0, min(len(v) - 1, int(round(q / 100 * len(v) + 0.5)) - 1))
    return v[k]


# Probe pixels are compared as hex text, as the probe prints them.
BLUE, PAPER, BLACK = p.BLUE.hex(), p.PAPER.hex(), p.BLACK.hex()


def probe_points():
    """Per card place: its top-left border pixel (blue once the card is there, black before)
    and a pixel of its fill (blue on the latest call, paper on the others); the outer frame."""
    points = [(1, 1)]
    for i in range(75):
        x, y = p.card_origin(i)
        points += [(x + 1, y + 1), (x + 10, y + 10)]
    return points


def board_of(key):
    """(cards shown, is the board well formed) from a frame's probe pixels."""
    if key[0] != BLUE:
        return None, False
    corners, fills = key[1::2], key[2::2]
    n = 0
    while n < len(corners) and corners[n] == BLUE:
        n += 1
    if any(c != BLACK for c in corners[n:]):
        return n, False
    ok = (n == 0 or fills[n - 1] == BLUE) and all(f == PAPER for f in fills[:max(0, n - 1)])
    return n, ok


class VideoProbe:
    """latency_video_probe reading the "Pelmora" node: per frame, its arrival (CLOCK_REALTIME,
    taken in the consumer's process callback) and its probe pixels; on request, the newest
    frame in full."""

    def __init__(self, exe, points, last_frame):
        self.last_frame = last_frame
        self._err = open(os.environ.get("BENCH_TMP", "/tmp") + "/probe.log", "w")
        self._dumps = 0
        self.proc = subprocess.Popen(
            [exe, "--last-frame", last_frame] + ["%d,%d" % xy for xy in points],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=self._err, text=True)
        self._lock = threading.Condition()
        self.log = []   # (arrival ns since the epoch, probe pixels) per frame
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self):
        for line in self.proc.stdout:
            parts = line.split()
            if len(parts) >= 2 and parts[0] == "F":
                with self._lock:
                    self.log.append((int(parts[1]), tuple(parts[2:])))
                    self._lock.notify_all()
            elif parts and parts[0] == "D":
                with self._lock:
                    self._dumps += 1
                    self._lock.notify_all()
        with self._lock:
            self._lock.notify_all()

    def count(self):
        with self._lock:
            return len(self.log)

    def wait(self, what, pred, since, timeout):
        """Index of the first frame from the since-th on whose probe pixels satisfy pred."""
        deadline = time.monotonic() + timeout
        i = since
        with self._lock:
            while True:
                while i < len(self.log):
                    if pred(self.log[i][1]):
                        return i
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    raise p.CheckFailed("%s: not at the consumer within %.0f s (%d frames in "
                                        "all)" % (what, timeout, len(self.log)))
                self._lock.wait(min(left, 0.5))

    def newest_frame(self):
        """The newest frame's pixels, rows from the top (None if the probe could not say)."""
        with self._lock:
            want = self._dumps + 1
        self.proc.send_signal(signal.SIGUSR1)
        deadline = time.monotonic() + 20
        with self._lock:
            while self._dumps < want and time.monotonic() < deadline and self.proc.poll() is None:
                self._lock.wait(0.5)
            if self._dumps < want:
                return None
        try:
            with open(self.last_frame, "rb") as f:
                return f.read()
        except OSError:
            return None

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self._thread.join(5)
