"""The video as a real PipeWire client reads it (gst-launch pipewiresrc), frame by frame.
"""

import hashlib
import os
import subprocess
import tempfile
import threading
import time
from collections import OrderedDict

from pelmora_check import CheckFailed, end_process, log
from pelmora_board import WIDTH, HEIGHT, FRAME_BYTES, board_mismatch
from pelmora_png import save_artifact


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
