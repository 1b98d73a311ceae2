"""Figures, not a check: how OBS Studio's camera source (obs_driver) takes Pelmora next to
GStreamer's pipewiresrc, printed as lines to read. Run by hand, through the operator harness:

    tests/operator/run.sh tests/obs/obs_measure.py build/bin --camera-portal --time-limit 1200 \\
        -- [SECONDS] [PART...]

Parts (all by default):
  rates     the rate OBS gets with 30/1 and 60/1 set in its settings outright (OBS 30.1 to 31.x
            list no rate for Pelmora), over SECONDS (default 20)
  cpu       Pelmora's whole process tree over SECONDS with nothing changing: no consumer, OBS at
            30/1 and 60/1, pipewiresrc at 30/1 and 60/1
  streams   what each one's stream asked and got, from pw-dump: formats, buffers and metadata on
            both ports, and which node drives the graph (pw-top)
  pairs     two programs at once, in each order: the rate each gets over SECONDS, whether each
            gets a call typed meanwhile, the status line
"""

import json
import subprocess
import sys
import time

import pelmora_harness as p
from obs_studio import Obs, TreeCpu

log = p.log
CARET_BLINK_S = 12.0  # GTK's gtk-cursor-blink-timeout and a margin
OBS_RATE = '{"framerate": {"numerator": %d, "denominator": %d}}'
SIZE = '{"width": %d, "height": %d}' % (p.WIDTH, p.HEIGHT)

state = {"last_key": 0.0, "numbers": []}


def quiet():
    """Waits until the caret has stopped blinking since the last key."""
    time.sleep(max(0.0, state["last_key"] + CARET_BLINK_S - time.monotonic()))


def obs_taking(rate=None, frames=10):
    """An OBS source on Pelmora; with `rate` (N, D) its size and rate set outright. Waits for
    `frames` frames (0: not at all)."""
    obs = Obs("%d/%d" % rate if rate else "30/1", limit_s=1200)
    try:
        lists = obs.devices(["Pelmora"])
        obs.choose("device_id", lists["device_id"].index_of("Pelmora"))
        if rate:
            obs.set("resolution", SIZE)
            obs.set("framerate", OBS_RATE % rate)
        if frames:
            obs.wait_frames(frames, 30)
    except p.CheckFailed:
        obs.quit()
        raise
    return obs


def gst_taking(rate, wait=True):
    video = p.Consumer(limit_s=1200, keep=4, rate=rate)
    if wait:
        try:
            video.wait_for(state["numbers"], 0, 30)
        except p.CheckFailed:
            video.stop()
            raise
    return video


def gst_rate(video, seconds):
    """Frames a second pipewiresrc got over the last `seconds`."""
    now = time.time_ns()
    with video._lock:
        arrivals = [t for t, _ in video.log if t >= now - seconds * 1e9]
    return len(arrivals) / seconds


def call(n, takers):
    """Types a number; returns, per taker, whether it got the board with it within 10 s."""
    state["numbers"].append(n)
    op = p.Operator(timeout=30)
    op.type_number(str(n))
    state["last_key"] = time.monotonic()
    got = {}
    for name, t in takers.items():
        try:
            if isinstance(t, Obs):
                p.wait_until("OBS's picture", lambda: p.board_mismatch(t.grab()[0], state["numbers"]) is None, 10, 0.2)
            else:
                t.wait_for(state["numbers"], 0, 10)
            got[name] = True
        except p.CheckFailed:
            got[name] = False
    return got


def part_rates(seconds):
    for rate in ((30, 1), (60, 1)):
        obs = obs_taking(rate)
        try:
            quiet()
            got, gaps, _ = obs.rate(seconds)
            log("rates: OBS with %d/%d set gets %.2f frames a second over %d s (gaps %s ms); negotiated %s"
                % (rate + (got, seconds, gaps, obs.negotiations()[-1])))
        finally:
            obs.quit()


def part_cpu(seconds):
    app = p.app_pid()
    quiet()
    log("cpu: no consumer: Pelmora's tree %.2f %% of one core over %d s" % (cpu_over(app, seconds), seconds))
    for rate in ((30, 1), (60, 1)):
        obs = obs_taking(rate)
        try:
            quiet()
            got, _, share = obs.rate(seconds, app)
            log("cpu: OBS at %d/%d (getting %.2f/s): Pelmora's tree %.2f %% of one core over %d s"
                % (rate + (got, share, seconds)))
        finally:
            obs.quit()
    for rate in ("30/1", "60/1"):
        video = gst_taking(rate)
        try:
            quiet()
            share = cpu_over(app, seconds)
            log("cpu: pipewiresrc at %s (getting %.2f/s): Pelmora's tree %.2f %% of one core over %d s"
                % (rate, gst_rate(video, seconds), share, seconds))
        finally:
            video.stop()


def cpu_over(app, seconds):
    cpu = TreeCpu(app)
    time.sleep(seconds)
    each = cpu.each()
    log("cpu:   by process: %s" % ", ".join("%s %.3f %%" % kv for kv in sorted(each.items())))
    return sum(each.values())


def part_caret():
    """OBS at 30/1 in the 10 s after a key, while the number field's caret blinks."""
    app = p.app_pid()
    obs = obs_taking((30, 1))
    try:
        quiet()
        log("caret: still, OBS at 30/1: Pelmora's tree %.2f %% of one core over 10 s" % cpu_over(app, 10))
        call(len(state["numbers"]) + 1, {"OBS": obs})
        log("caret: blinking after a key, OBS at 30/1: Pelmora's tree %.2f %% of one core over 8 s"
            % cpu_over(app, 8))
    finally:
        obs.quit()


def dump():
    return json.loads(subprocess.run(["pw-dump"], stdout=subprocess.PIPE, text=True, timeout=30).stdout)


def describe_params(params):
    out = {}
    for key in ("Format", "Buffers", "Meta"):
        values = params.get(key) or []
        out[key] = values
    return out


def streams_of(consumer_name):
    """The consumer's input port and Pelmora's output port, with their params, and the links."""
    objects = dump()
    nodes = {o["id"]: o for o in objects if o["type"] == "PipeWire:Interface:Node"}
    ports = [o for o in objects if o["type"] == "PipeWire:Interface:Port"]
    links = [o for o in objects if o["type"] == "PipeWire:Interface:Link"]
    pelmora = next(i for i, n in nodes.items() if n["info"]["props"].get("node.name") == "Pelmora")
    for link in links:
        info = link["info"]
        if info["output-node-id"] != pelmora:
            continue
        consumer = nodes.get(info["input-node-id"])
        name = consumer["info"]["props"].get("node.name") if consumer else "?"
        log("streams: %s: link %d %s, consumer node %s (%s) props %s"
            % (consumer_name, link["id"], info.get("state"), info["input-node-id"], name,
               {k: v for k, v in consumer["info"]["props"].items()
                if k.startswith(("node.", "media.", "stream.", "application.name"))} if consumer else {}))
        for port in ports:
            pinfo = port["info"]
            if port["id"] in (info["output-port-id"], info["input-port-id"]):
                side = "Pelmora's output" if port["id"] == info["output-port-id"] else "the consumer's input"
                log("streams: %s: %s port %d: %s" % (consumer_name, side, port["id"],
                                                     json.dumps(describe_params(pinfo.get("params", {})))))
    log("streams: %s: pw-top: %s" % (consumer_name, " | ".join(
        l.strip() for l in subprocess.run(["pw-top", "-b", "-n", "3"], stdout=subprocess.PIPE, text=True,
                                          timeout=30).stdout.splitlines()[-6:])))


def part_streams():
    obs = obs_taking()
    try:
        time.sleep(2)
        streams_of("OBS (no rate set)")
    finally:
        obs.quit()
    obs = obs_taking((60, 1))
    try:
        time.sleep(2)
        streams_of("OBS at 60/1")
    finally:
        obs.quit()
    video = gst_taking("30/1")
    try:
        time.sleep(2)
        streams_of("pipewiresrc at 30/1")
    finally:
        video.stop()


def part_pairs(seconds):
    """Two programs at once, each order: each is started and given 10 s to take the video, then
    the frames each gets over `seconds` are counted, a call is typed and each is asked whether
    it got it."""
    pairs = [
        ("OBS", None, "pipewiresrc 0/1", "0/1"),
        ("pipewiresrc 0/1", "0/1", "OBS", None),
        ("OBS", None, "pipewiresrc 60/1", "60/1"),
        ("pipewiresrc 60/1", "60/1", "OBS", None),
        ("OBS at 60/1", (60, 1), "pipewiresrc 30/1", "30/1"),
        ("pipewiresrc 30/1", "30/1", "OBS at 60/1", (60, 1)),
    ]
    texts = p.StatusLine()
    n = 20
    for first_name, first, second_name, second in pairs:
        takers = {}
        try:
            for name, what in ((first_name, first), (second_name, second)):
                takers[name] = gst_taking(what, wait=False) if name.startswith("pipewiresrc") else \
                    obs_taking(what, frames=0)
                time.sleep(10)
            quiet()
            counts0 = {name: (t.count()[0] if isinstance(t, Obs) else t.count()) for name, t in takers.items()}
            t0 = time.monotonic()
            time.sleep(seconds)
            counts1 = {name: (t.count()[0] if isinstance(t, Obs) else t.count()) for name, t in takers.items()}
            span = time.monotonic() - t0
            rates = {name: round((counts1[name] - counts0[name]) / span, 2) for name in takers}
            negotiated = {name: t.negotiations()[-1:] for name, t in takers.items() if isinstance(t, Obs)}
            n += 1
            got = call(n, takers)
            log("pairs: %s first, then %s: frames a second %s (OBS negotiated %s); call %d reached %s; "
                "status line %r" % (first_name, second_name, rates, negotiated, n, got, texts.now()))
            for name, t in takers.items():
                if not isinstance(t, Obs) and t.proc.poll() is not None:
                    log("pairs: %s ended: %s" % (name, t.proc.stderr.read().decode(errors="replace")[-300:]))
        finally:
            for t in takers.values():
                t.quit() if isinstance(t, Obs) else t.stop()
        p.wait_until("no program taking Pelmora",
                     lambda: texts.now() == "Vídeo publicado como «Pelmora»: ningún programa lo toma.", 30)


def measure(args):
    seconds = int(args[0]) if args and args[0].isdigit() else 20
    parts = [a for a in args if not a.isdigit()] or ["rates", "cpu", "streams", "pairs"]
    p.Operator(timeout=90)
    p.run("xdotool", "mousemove", "1900", "1060")
    p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
    state["last_key"] = time.monotonic()
    for part in parts:
        if part == "rates":
            part_rates(seconds)
        elif part == "cpu":
            part_cpu(seconds)
        elif part == "streams":
            part_streams()
        elif part == "caret":
            part_caret()
        elif part == "pairs":
            part_pairs(seconds)
    log("load %s" % open("/proc/loadavg").read().strip())


p.main(measure, sys.argv[1:])
