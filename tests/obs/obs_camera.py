"""Pelmora taken by OBS Studio's own camera source, "Video Capture Device (PipeWire)", through
the desktop's camera portal, on a canvas of the rate given (OBS's Settings > Video), as an
operator sets it up in the source's Properties window:

- first a plain test camera (test_camera.cpp) in a source of its own: every entry of its
  "Video Format", "Resolution" and "Frame Rate" lists is chosen in turn and must give the
  stream that size and rate, measured;
- then Pelmora in a new source: the Device list shows "Pelmora"; once it is chosen, every
  entry OBS shows for it is chosen in the same way, with the board in OBS's picture;
- the board, then calls typed in the control window, in OBS's picture (its canvas read back),
  which equals to the pixel a frame taken straight from PipeWire; OBS's video output is the
  canvas's size with the width a multiple of 4;
- the rate OBS gets is the rate its stream negotiated, measured, and Pelmora's process tree
  stays cheap while OBS takes it and nothing changes;
- OBS's log has no warning or error about the format, buffers, metadata or stride.

Run by tests/operator/run.sh with --camera-portal (Xvfb, a private PipeWire session and camera
portal, pelmora).  Argument: the canvas rate, N/D.
"""
import json
import os
import re
import subprocess
import sys
import time

import pelmora_harness as p
from obs_studio import LISTS, OBS_FORMATS, Obs

log = p.log
MEASURE_S = 10.0
# The rate OBS gets, against the one negotiated: Pelmora repeats its picture every whole
# millisecond (34 ms for 30/1: 29.41 a second, 2 % short); a stream that stalls or comes at
# another rate fails.
RATE_TOLERANCE = 0.03
# Pelmora's whole process tree while OBS takes the video and nothing changes, in % of one
# core: a repeat of a picture already in a buffer costs next to nothing (0.3 % in all at 30/1);
# a repeat that copied the picture again cost 1.6 % (bench/README.md, "While nothing changes").
IDLE_CPU_LIMIT = 1.0
STEP_S = 40
TEST_CAMERA = "ObsTestCamera"
TEST_CAMERA_SIZE = (640, 480)
# GTK's gtk-cursor-blink-timeout (10 s) and a margin: the caret blinks until then.
CARET_BLINK_S = 12.0
LOG_PROBLEM = re.compile(r"obs (warning|error): .*(format|buffer|meta|stride)", re.IGNORECASE)


def fraction(text):
    num, _, den = text.partition("/")
    return int(num) / int(den)


def listed_rate(value):
    """A Frame Rate entry's value, {"framerate": {"numerator": N, "denominator": D}}, as "N/D"."""
    rate = json.loads(value)["framerate"]
    return "%d/%d" % (rate["numerator"], rate["denominator"])


def board_on_canvas(obs, numbers, timeout):
    """Waits until OBS's canvas shows exactly these calls; returns the canvas."""
    last = ["nothing rendered"]

    def shows():
        picture, w, h, _ = obs.grab()
        if (w, h) != (p.WIDTH, p.HEIGHT):
            raise p.CheckFailed("OBS's canvas is %dx%d, not %dx%d" % (w, h, p.WIDTH, p.HEIGHT))
        last[0] = p.board_mismatch(picture, numbers)
        return picture if last[0] is None else None

    try:
        return p.wait_until("OBS's picture showing %s" % numbers, shows, timeout, 0.2)
    except p.CheckFailed as e:
        raise p.CheckFailed("%s (last: %s)" % (e, last[0]))


def negotiated(obs, before, timeout=STEP_S):
    """Waits for OBS's stream to negotiate a format after the `before`-th; returns the newest."""
    found = p.wait_until("OBS's stream negotiating", lambda: obs.negotiations()[before:], timeout)
    return found[-1]


def measured_rate(obs, rate, what):
    """The rate OBS gets over MEASURE_S against `rate` ("N/D"); fails beyond the tolerance."""
    got, gaps, _ = obs.rate(MEASURE_S)
    want = fraction(rate)
    log("%s: OBS gets %.2f frames a second at %s (gaps %s ms)" % (what, got, rate, gaps))
    if abs(got - want) > RATE_TOLERANCE * want:
        raise p.CheckFailed("%s: OBS gets %.2f frames a second, its stream negotiated %s" % (what, got, rate))
    return got


def choose_every_entry(obs, picture_ok):
    """Every "Video Format", then every "Resolution" and "Frame Rate" under it, chosen in turn;
    each must give the stream that size and rate, pictures at that rate and, after each rate,
    a picture that `picture_ok` (if any) waits for. Returns what the lists offered:
    {format label: {resolution label: [rate labels]}}."""
    offered = {}
    formats = obs.lists()["pixelformat"].items
    if not formats:
        raise p.CheckFailed("OBS lists no Video Format")
    for f_index, f_label, f_value, _ in formats:
        lists = obs.choose("pixelformat", f_index)
        log("Video Format %r (%s) chosen: Resolution %s" % (f_label, f_value, lists["resolution"].labels()))
        offered[f_label] = {}
        for r_index, r_label, _, _ in lists["resolution"].items:
            before = len(obs.negotiations())
            lists = obs.choose("resolution", r_index)
            got = negotiated(obs, before)
            log("Resolution %s chosen: negotiated %s; Frame Rate %s" % (r_label, got, lists["framerate"].labels()))
            if got[1] != r_label:
                raise p.CheckFailed("Resolution %s chosen, OBS's stream has %s" % (r_label, got[1]))
            offered[f_label][r_label] = []
            for rate_index, rate_label, rate_value, _ in lists["framerate"].items:
                before = len(obs.negotiations())
                obs.choose("framerate", rate_index)
                want = listed_rate(rate_value)
                got = negotiated(obs, before)
                if got[1:] != (r_label, want):
                    raise p.CheckFailed("Frame Rate %s (%s) chosen, OBS's stream has %s" % (rate_label, rate_value, got))
                obs.wait_frames(3, STEP_S)
                if picture_ok:
                    picture_ok()
                measured_rate(obs, got[2], "Frame Rate %s chosen" % rate_label)
                offered[f_label][r_label].append(rate_label)
    return offered


def device_list(obs, names):
    """Waits until the Properties window's Device list has all these; returns the lists."""
    lists = obs.devices(names)
    labels = {name: l.label for name, l in lists.items()}
    if any(labels.get(name) != label for name, label in LISTS.items()):
        raise p.CheckFailed("the source's lists are labelled %s" % labels)
    log("Device list: %s" % lists["device_id"].labels())
    return lists


def take(obs, lists, device, form):
    """The operator chooses `device`; OBS's stream must negotiate `form` (format, size) and
    frames come, in OBS's own format `obs_format`, rows packed. Returns the negotiation."""
    before = len(obs.negotiations())
    lists = obs.choose("device_id", lists["device_id"].index_of(device))
    got = negotiated(obs, before)
    log("Device %s chosen: negotiated %s; Video Format %s" % (device, got, lists["pixelformat"].labels()))
    if got[:2] != form:
        raise p.CheckFailed("OBS's stream for %s negotiated %s, not %s" % (device, got, form))
    obs.wait_frames(3, STEP_S)
    return got


def check_log(obs):
    lines = [line for line in obs.log_text().splitlines() if LOG_PROBLEM.match(line)]
    if lines:
        raise p.CheckFailed("OBS's log: %s" % " | ".join(lines))


def start_test_camera():
    """A plain camera (test_camera.cpp): one fixed format at 30/1, in YUY2, which OBS 30.1 to
    31.x list with their sizes and rates and which their camera source asks for (it asks for
    RGBA or YUY2 whatever Video Format is chosen)."""
    proc = subprocess.Popen(
        ["timeout", "300", os.path.join(os.environ["PELMORA_BIN"], "obs_test_camera"), TEST_CAMERA,
         "%dx%d" % TEST_CAMERA_SIZE],
        stdin=subprocess.DEVNULL, stdout=open(p.output("test-camera.out"), "w"),
        stderr=open(p.output("test-camera.err"), "w"))
    p.wait_until("PipeWire node " + TEST_CAMERA, lambda: p.node_listed(TEST_CAMERA), 30)
    return proc


def check(canvas_rate):
    app = p.app_pid()
    op = p.Operator(timeout=90)
    p.run("xdotool", "mousemove", "1900", "1060")
    p.wait_until("PipeWire node Pelmora", p.node_listed, 90)

    # A plain camera first, in a source of its own: the same steps must work with it, so that a
    # failure with Pelmora points at Pelmora.
    camera = start_test_camera()
    try:
        obs = Obs(canvas_rate)
        try:
            lists = device_list(obs, ["Pelmora", TEST_CAMERA])
            take(obs, lists, TEST_CAMERA, ("YUY2", "%dx%d" % TEST_CAMERA_SIZE))
            offered = choose_every_entry(obs, None)
            log("what the window offers for %s: %s" % (TEST_CAMERA, offered))
            if not all(offered.get(f) for f in offered):
                raise p.CheckFailed("OBS lists no Resolution for %s: %s" % (TEST_CAMERA, offered))
        finally:
            obs.quit()
        check_log(obs)
    finally:
        p.end_process(camera)

    obs = Obs(canvas_rate)
    canvas = None
    numbers = []
    try:
        lists = device_list(obs, ["Pelmora"])
        take(obs, lists, "Pelmora", ("RGBA", "%dx%d" % (p.WIDTH, p.HEIGHT)))
        _, _, _, frame = obs.count()
        if frame != (6, "%dx%d" % (p.WIDTH, p.HEIGHT), p.WIDTH * 4):
            raise p.CheckFailed("OBS's frames are %s (format %s), not RGBA %dx%d in rows of %d bytes"
                                % (frame, OBS_FORMATS.get(frame[0]), p.WIDTH, p.HEIGHT, p.WIDTH * 4))
        board_on_canvas(obs, numbers, 60)
        log("ok: the empty board in OBS's picture")

        offered = choose_every_entry(obs, lambda: board_on_canvas(obs, numbers, STEP_S))
        log("what the window offers for Pelmora: %s" % offered)
        size = "%dx%d" % (p.WIDTH, p.HEIGHT)
        wrong = [r for f in offered.values() for r in f if r != size]
        if wrong:
            raise p.CheckFailed("OBS lists the resolutions %s for Pelmora, which has only %s" % (wrong, size))
        if not any(offered.values()):
            log("no Resolution is listed for any Video Format: the operator chooses no size or rate, "
                "and OBS takes what it negotiated with the device alone")

        for n in (17, 5):
            numbers.append(n)
            op.type_number(str(n))
            last_key = time.monotonic()
            board_on_canvas(obs, numbers, STEP_S)
            log("ok: %s typed, in OBS's picture" % numbers)

        output, w, h = obs.output()
        log("OBS's video output: %dx%d (the canvas %dx%d)" % (w, h, p.WIDTH, p.HEIGHT))
        if (w, h) != (p.WIDTH // 4 * 4, p.HEIGHT):
            raise p.CheckFailed("OBS's output is %dx%d" % (w, h))

        # Nothing changes now: the rate OBS gets and what Pelmora costs meanwhile, once the
        # number field's caret has stopped blinking (the toolkit's blink time-out after the
        # last key) as it does at a quiet show.
        time.sleep(max(0.0, last_key + CARET_BLINK_S - time.monotonic()))
        rate = obs.negotiations()[-1][2]
        got, gaps, cpu = obs.rate(MEASURE_S, app)
        log("nothing changing: OBS gets %.2f frames a second at %s (gaps %s ms); Pelmora's process tree "
            "%.2f %% of one core; OBS rendered/lagged %s" % (got, rate, gaps, cpu, obs.rendered()))
        if abs(got - fraction(rate)) > RATE_TOLERANCE * fraction(rate):
            raise p.CheckFailed("OBS gets %.2f frames a second, its stream negotiated %s" % (got, rate))
        if cpu > IDLE_CPU_LIMIT:
            raise p.CheckFailed("Pelmora's process tree used %.2f %% of one core while nothing changed" % cpu)
        canvas = board_on_canvas(obs, numbers, STEP_S)
    finally:
        obs.quit()
    check_log(obs)

    # The same board straight from PipeWire, OBS gone.
    video = p.Consumer(limit_s=120, keep=4)
    try:
        at = video.wait_for(numbers, 0, STEP_S)
        straight = video.frame(video.hashes(at, at + 1)[0])
    finally:
        video.stop()
    if straight != canvas:
        differ = sum(1 for i in range(0, len(canvas), 4) if canvas[i:i + 4] != straight[i:i + 4])
        p.save_artifact("obs-canvas.png", p.WIDTH, p.HEIGHT, canvas)
        p.save_artifact("pipewire-frame.png", p.WIDTH, p.HEIGHT, straight)
        raise p.CheckFailed("OBS's picture differs from PipeWire's frame in %d pixels" % differ)
    log("ok: OBS's picture equals the frame taken straight from PipeWire")


p.main(check, sys.argv[1] if len(sys.argv) > 1 else "30/1", what="OBS canvas at %s" % (sys.argv[1:] or ["30/1"])[0])
