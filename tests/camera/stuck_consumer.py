"""A program that links to the video and never gives a buffer back (camera_client --hold)
cannot stop the video for the others: with it linked, every call reaches a healthy consumer
beside it; once it has gone, calls still reach that one, and a consumer that links afterwards
gets the board at once and the next call. The status line says meanwhile that a program holds
the pictures (never the check mark), and no more once it has gone.

Each buffer the stuck program takes stays busy (its Busy count never comes down), so the
source runs out of free buffers within a few pictures and must take them back itself.

Run by tests/operator/run.sh (Xvfb, a private PipeWire session, pelmora):
    tests/operator/run.sh tests/camera/stuck_consumer.py build/bin
"""

import os

import pelmora_harness as p

log = p.log
CLIENT = os.path.join(os.environ["PELMORA_BIN"], "camera_client")
STEP_S = 40   # generous: the machine may be busy
# Both ask for the rate the stuck one chooses (its first entry's highest): the consumers of one
# node share its format.
RATE = "60/1"
HELD = ("Vídeo publicado como «Pelmora»: un programa que lo toma no devuelve las imágenes y puede "
        "mostrarlo parado.")
ONE = "Vídeo publicado como «Pelmora»: lo toma 1 programa."
# The source reports a program holding the pictures after 3 s of taking buffers back.
HELD_S = 3.0 + 5.0


def check():
    status = p.StatusLine()
    op = p.Operator(timeout=90)
    p.run("xdotool", "mousemove", "1900", "1060")
    p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
    healthy = p.Consumer(limit_s=300, keep=8, rate=RATE)
    stuck = p.Consumer(limit_s=300, keep=2,
                       command=lambda fd: [CLIENT, "take", "Pelmora", "--hold", "--raw", str(fd)])
    late = None
    try:
        numbers = []
        at = healthy.wait_for(numbers, 0, STEP_S)
        p.wait_until("the stuck program holding buffers",
                     lambda: any(l.startswith("held ") for l in stuck.lines()), STEP_S)
        # More calls than the source has buffers: each is taken back at least once.
        for n in (17, 5, 42, 63, 8, 21):
            numbers.append(n)
            op.type_number(str(n))
            at = healthy.wait_for(numbers, at, STEP_S)
            log("ok: %s with the stuck program linked (frame #%d)" % (numbers, at))
        held = [l for l in stuck.lines() if l.startswith("held ")]
        log("the stuck program holds %s buffers" % (held[-1].split()[1] if held else 0))
        status.wait_for(HELD, 0, HELD_S)
        log("ok: the line says a program holds the pictures")
        since = len(status.texts())
        stuck.stop()
        status.wait_for(ONE, since, STEP_S)
        log("ok: and no more once it has gone")
        for n in (2, 44):
            numbers.append(n)
            op.type_number(str(n))
            at = healthy.wait_for(numbers, at, STEP_S)
            log("ok: %s after the stuck program has gone (frame #%d)" % (numbers, at))
        late = p.Consumer(limit_s=300, keep=4, rate=RATE)
        late.wait_for(numbers, 0, STEP_S)
        log("ok: a consumer linked afterwards gets the board on air")
        numbers.append(55)
        op.type_number("55")
        healthy.wait_for(numbers, at, STEP_S)
        late.wait_for(numbers, 0, STEP_S)
        log("ok: and both get the next call")
    finally:
        for c in (healthy, stuck, late):
            if c is not None:
                c.stop()


p.main(check)
