"""OBS Studio's PipeWire camera source as the checks drive it: obs_driver (obs_driver.cpp), a
libobs program running "Video Capture Device (PipeWire)" alone on a canvas, asked through its
standard input. Its log (OBS's own) is kept in the session's folder.
"""

import os
import queue
import re
import subprocess
import threading
import time

import pelmora_harness as p

DRIVER = os.path.join(os.environ.get("PELMORA_BIN", ""), "obs_driver")
# The camera source's lists and their labels in OBS's Properties window.
LISTS = {"device_id": "Device", "pixelformat": "Video Format", "resolution": "Resolution",
         "framerate": "Frame Rate"}
# OBS's own numbers of the pixel formats (libobs's enum video_format), as its frames carry them.
OBS_FORMATS = {1: "I420", 2: "NV12", 4: "YUY2", 5: "UYVY", 6: "RGBA", 7: "BGRA", 8: "BGRX"}


class PropertyList:
    def __init__(self, name, label):
        self.name, self.label, self.items = name, label, []  # (index, label, value, disabled)

    def labels(self):
        return [label for _, label, _, disabled in self.items if not disabled]

    def index_of(self, label):
        for index, l, _, disabled in self.items:
            if l == label and not disabled:
                return index
        return None


class Obs:
    """One obs_driver, its canvas at `fps` (OBS's Settings > Video)."""

    _count = 0

    def __init__(self, fps="30/1", limit_s=300):
        Obs._count += 1
        self.log_path = os.path.join(os.environ["PELMORA_TMP"], "obs-%d.err" % Obs._count)
        self._log_file = open(self.log_path, "w")
        # OBS keeps its settings under the user's configuration folder: a folder of this
        # session's own, so that OBS runs side by side never read each other's half-written
        # files (OBS 30.2.3 crashed at start so).
        env = dict(os.environ, XDG_CONFIG_HOME=os.path.join(os.environ["PELMORA_TMP"], "obs-config"))
        self.proc = subprocess.Popen(["timeout", str(limit_s), DRIVER, "--fps", fps],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self._log_file, text=True, bufsize=1, env=env)
        self._lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        self.banner = self._line(60)
        if not self.banner.startswith("obs "):
            raise p.CheckFailed("obs_driver did not start: %r; its log: %s" % (self.banner, self.log_tail()))
        p.log("OBS: %s" % self.banner)

    def _read(self):
        for line in self.proc.stdout:
            self._lines.put(line.rstrip("\n"))
        self._lines.put(None)

    def _line(self, timeout):
        try:
            line = self._lines.get(timeout=timeout)
        except queue.Empty:
            raise p.CheckFailed("obs_driver gave no answer in %.0f s" % timeout)
        if line is None:
            raise p.CheckFailed("obs_driver ended (status %s); its log: %s" % (self.proc.poll(), self.log_tail()))
        return line

    def ask(self, command, timeout=30):
        """The answer's lines, up to "done"; an "error" fails the check."""
        try:
            self.proc.stdin.write(command + "\n")
            self.proc.stdin.flush()
        except BrokenPipeError:
            raise p.CheckFailed("obs_driver ended (status %s) before %r; its log: %s"
                                % (self.proc.wait(), command, self.log_tail()))
        lines = []
        while True:
            line = self._line(timeout)
            if line == "done":
                return lines
            if line.startswith("error "):
                raise p.CheckFailed("OBS, %r: %s" % (command, line[6:]))
            lines.append(line)

    @staticmethod
    def _lists(lines):
        lists = {}
        for line in lines:
            kind, _, rest = line.partition(" ")
            fields = rest.split("\t")
            if kind == "property" and fields[2] == "list":
                lists[fields[0]] = PropertyList(fields[0], fields[1])
            elif kind == "item":
                lists[fields[0]].items.append((int(fields[1]), fields[2], fields[3], len(fields) > 4))
        return lists

    def lists(self):
        """The Properties window's lists as it shows them when opened now."""
        return self._lists(self.ask("lists"))

    def updates(self):
        return int(self.ask("updates")[0].split()[1])

    def devices(self, names, timeout=60):
        """Waits until the Device list has all these; returns the lists. The lists are read
        only after the source has asked for it, as OBS's window does (the source fills them
        from another thread)."""
        seen = [0]

        def listed():
            n = self.updates()
            if n == seen[0]:
                return None
            seen[0] = n
            lists = self.lists()
            return lists if all(lists["device_id"].index_of(name) is not None for name in names) else None

        return p.wait_until("%s in OBS's Device list" % names, listed, timeout, 0.2)

    def choose(self, name, index):
        """The operator picks an entry; the lists as the window then shows them."""
        return self._lists(self.ask("choose %s %d" % (name, index)))

    def set(self, name, value):
        """A setting given outright, not through the window's lists."""
        return self._lists(self.ask("set %s %s" % (name, value)))

    def count(self):
        """(frames taken, ms, (shortest, longest gap in ms since the last count) or None,
        (obs format, "WxH", linesize) of the last frame or None)."""
        frames = at = gaps = frame = None
        for line in self.ask("count"):
            w = line.split()
            if w[0] == "frames":
                frames, at = int(w[1]), float(w[3])
            elif w[0] == "gaps":
                gaps = (float(w[1]), float(w[2]))
            elif w[0] == "frame":
                frame = (int(w[1]), w[2], int(w[4]))
        return frames, at, gaps, frame

    def grab(self):
        """The canvas as OBS rendered it last: (RGBA bytes, width, height, frames taken)."""
        path = os.path.join(os.environ["PELMORA_TMP"], "obs-canvas.raw")
        w = self.ask("grab " + path)[0].split()
        with open(path, "rb") as f:
            return f.read(), int(w[1]), int(w[2]), int(w[3])

    def output(self):
        """OBS's video output's next picture: (bytes, width, height)."""
        path = os.path.join(os.environ["PELMORA_TMP"], "obs-output.raw")
        w = self.ask("output " + path)[0].split()
        with open(path, "rb") as f:
            return f.read(), int(w[1]), int(w[2])

    def rendered(self):
        w = self.ask("rendered")[0].split()
        return int(w[1]), int(w[3])

    def wait_frames(self, more, timeout):
        """Waits until the source has taken `more` frames after now; returns the count."""
        start = self.count()[0]
        return p.wait_until("OBS taking %d more frames (from %d)" % (more, start),
                            lambda: (lambda n: n if n >= start + more else None)(self.count()[0]),
                            timeout, 0.1)

    def rate(self, seconds, app=None):
        """Frames a second over a window of `seconds`, the window's shortest and longest gaps
        (ms), and, given the application's pid, the share of one core its whole process tree
        used meanwhile."""
        cpu = TreeCpu(app) if app else None
        n0, t0, _, _ = self.count()
        time.sleep(seconds)
        n1, t1, gaps, _ = self.count()
        return (n1 - n0) * 1000.0 / (t1 - t0), gaps, cpu.share() if cpu else None

    def log_text(self):
        if not self._log_file.closed:
            self._log_file.flush()
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def log_tail(self, n=15):
        return " | ".join(self.log_text().splitlines()[-n:])

    def negotiations(self):
        """Each format OBS's stream negotiated, in order: (format, "WxH", "N/D"), from the
        lines OBS logs for it."""
        found, current = [], None
        for line in self.log_text().splitlines():
            m = re.search(r"\[pipewire\]\s+(Format|Size|Framerate): (.*)", line)
            if not m:
                continue
            key, value = m.groups()
            if key == "Format":
                f = re.search(r"VideoFormat:(\w+)", value)
                current = [f.group(1) if f else value]
            elif current is not None:
                current.append(value.strip())
                if key == "Framerate":
                    found.append(tuple(current))
                    current = None
        return found

    def quit(self):
        """Ends the driver: the source is released first, so its stream leaves PipeWire."""
        if self.proc.poll() is None:
            try:
                self.proc.stdin.write("quit\n")
                self.proc.stdin.flush()
                self.proc.wait(30)
            except (BrokenPipeError, subprocess.TimeoutExpired):
                pass
        p.end_process(self.proc)
        self._log_file.close()


class TreeCpu:
    """The share of one core a process and all its descendants use from now on: the CPU time
    of each of their threads, in nanoseconds (schedstat), against the time passed."""

    def __init__(self, pid):
        self.pid = pid
        self.start, self.at = self._ns(), time.monotonic()

    def _ns(self):
        out = {}
        for q in p.tree(self.pid):
            try:
                tasks = os.listdir("/proc/%d/task" % q)
            except OSError:
                continue
            for task in tasks:
                try:
                    with open("/proc/%d/task/%s/schedstat" % (q, task)) as f:
                        out[(q, task)] = int(f.read().split()[0])
                except OSError:
                    pass
        return out

    def share(self):
        now, at = self._ns(), time.monotonic()
        used = sum(t - self.start.get(key, 0) for key, t in now.items())
        return 100.0 * used / 1e9 / (at - self.at)

    def each(self):
        """The share of each process by name: {name: %}."""
        now, at = self._ns(), time.monotonic()
        out = {}
        for (q, task), t in now.items():
            st = p.stat(q)
            name = st[0] if st else str(q)
            out[name] = out.get(name, 0.0) + 100.0 * (t - self.start.get((q, task), 0)) / 1e9 / (at - self.at)
        return out
