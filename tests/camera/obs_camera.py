"""The video taken as OBS Studio's PipeWire camera source takes it, by our OBS-like client
(camera_client): Pelmora's formats are listed by that source's rules, the first entry taken
at its highest rate, and the operator's calls reach it; while nothing changes the current
board comes again at that rate. Then GStreamer's pipewiresrc takes it, alone each time (the
consumers of one node share its format), with no rate asked and with 25/1, 30/1, 60/1 and the
variable rate asked, and settles on the rate asked.

Run by tests/operator/run.sh (Xvfb, a private PipeWire session, pelmora).
"""

import os
import re
import subprocess

import pelmora_harness as p

log = p.log
CLIENT = os.path.join(os.environ["PELMORA_BIN"], "camera_client")
CANVAS_RATES = {"60/1", "50/1", "30/1", "25/1"}
# pipewiresrc's caps rate -> the rate it must settle on.
GSTREAMER_RATES = [("", "30/1"), ("25/1", "25/1"), ("30/1", "30/1"), ("60/1", "60/1"), ("0/1", "0/1")]


def listed_entries():
    lines = p.run(CLIENT, "list", "Pelmora").splitlines()
    log("listed: %s" % lines)
    entries = {}
    for line in lines:
        m = re.fullmatch(r"entry (\d+) (\S+) (\d+x\d+) rates (\S+)", line)
        if m:
            entries[int(m.group(1))] = (m.group(2), m.group(3), set(m.group(4).split(",")))
    return lines, entries


def check():
    op = p.Operator(timeout=90)
    p.run("xdotool", "mousemove", "1900", "1060")
    p.wait_until("PipeWire node Pelmora", p.node_listed, 90)

    lines, entries = listed_entries()
    first = entries.get(0)
    if first is None or first[:2] != ("RGBA", "%dx%d" % (p.WIDTH, p.HEIGHT)):
        raise p.CheckFailed("the first entry is not listed as RGBA 1230x1440: %s" % lines)
    if not CANVAS_RATES <= first[2]:
        raise p.CheckFailed("the first entry's rates %s lack some of %s" % (first[2], CANVAS_RATES))

    video = p.Consumer(limit_s=300, keep=8,
                       command=lambda fd: [CLIENT, "take", "Pelmora", "--raw", str(fd)])
    try:
        p.wait_until("the client's format", lambda: "format RGBA 1230x1440 rate 60/1" in video.lines(), 30)
        at = video.wait_for([], 0, 60)
        log("ok: the empty board (frame #%d)" % at)
        numbers = []
        for n in (17, 5, 42):
            numbers.append(n)
            op.type_number(str(n))
            at = video.wait_for(numbers, at, 40)
            log("ok: %s (frame #%d)" % (numbers, at))
        # Nothing changes now: the board comes again at 60 a second; a second's worth.
        since = video.count()
        p.wait_until("60 repeats of the board", lambda: video.count() >= since + 60, 30)
        board = video.hashes(at, at + 1)[0]
        others = [h for h in video.hashes(since) if h != board]
        if others:
            raise p.CheckFailed("%d pictures since #%d are not the board on air" % (len(others), since))
        log("ok: %d repeats of the board while nothing changed" % (video.count() - since))
    finally:
        video.stop()
    log("client: %s" % [l for l in video.lines() if not l.startswith("frames")])

    for asked, expected in GSTREAMER_RATES:
        caps = "video/x-raw,format=RGBA" + (",framerate=" + asked if asked else "")
        out = subprocess.run(
            ["timeout", "30", "gst-launch-1.0", "-v", "pipewiresrc", "target-object=Pelmora",
             "num-buffers=1", "!", "videoconvert", "!", caps, "!", "fakesink"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        rates = set(re.findall(r"pipewiresrc0\.GstPad:src: caps = .*?framerate=\(fraction\)(\d+/\d+)", out.stdout))
        log("pipewiresrc asked %r: rates %s, status %d" % (asked or "nothing", rates, out.returncode))
        if out.returncode != 0 or rates != {expected}:
            raise p.CheckFailed("pipewiresrc asked %r settled on %s (status %d), expected %s"
                                % (asked or "nothing", rates, out.returncode, expected))


p.main(check)
