"""Splits each call of a traced run (split.sh) into its stages.

  split.py CALL_LOG APP_LOG

CALL_LOG holds latency.py's per-call lines (Return pressed, xdotool done, frame at the
consumer); APP_LOG is the traced application's output, with one "TIMING <stage> <epoch ms>"
mark per stage from the pages (through the web view's console), the receiver and the
publisher. For each call the first mark of each stage after its Return is taken.
"""

import os
import re
import statistics
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..",
                                "scripts", "lib"))
from pelmora_probe import pct  # noqa: E402

STAGES = [
    ("return", "xdotool key Return started"),
    ("submit", "control page: form submitted"),
    ("emit", "control page: event emitted"),
    ("draw-start", "display page: event handled, drawing starts"),
    ("draw-end", "display page: board drawn"),
    ("readback-end", "display page: getImageData done"),
    ("fetch-call", "display page: fetch called"),
    ("header-POST", "receiver: POST header read"),
    ("body-done", "receiver: whole body read, queued"),
    ("fetch-done", "display page: fetch answered"),
    ("published", "publisher: send_frame returned"),
    ("consumer", "consumer holds the changed frame"),
]


def main():
    calls = []
    with open(sys.argv[1]) as f:
        for line in f:
            parts = line.split()
            if len(parts) == 5 and parts[0] == "CALL":
                calls.append({"return": float(parts[2]), "consumer": float(parts[4])})
    marks = []
    with open(sys.argv[2], errors="replace") as f:
        for line in f:
            m = re.search(r"TIMING (\S+) (\d+(?:\.\d+)?)", line)
            if m:
                marks.append((m.group(1), float(m.group(2))))
    for c in calls:
        for name, t in marks:
            if c["return"] <= t <= c["consumer"] + 1 and name not in c:
                c[name] = t
    print("%d calls; ms between successive stages (p50 / p95 / max):" % len(calls))
    names = [s for s, _ in STAGES]
    for (a, _), (b, what) in zip(STAGES, STAGES[1:]):
        d = [c[b] - c[a] for c in calls if a in c and b in c]
        if d:
            print("  %-13s -> %-13s %6.1f %6.1f %6.1f   %s" % (a, b, statistics.median(d),
                                                          pct(d, 95), max(d), what))
    total = [c["consumer"] - c["return"] for c in calls]
    if total:
        print("  %-30s %6.1f %6.1f %6.1f" % ("return -> consumer (total)", statistics.median(total),
                                           pct(total, 95), max(total)))
    missing = [n for n in names if not any(n in c for c in calls)]
    if missing:
        print("  no marks for: %s" % ", ".join(missing))


if __name__ == "__main__":
    main()
