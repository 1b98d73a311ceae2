"""The control window's status line during a show, read as the operator reads it (each new
text is printed on standard output, see pelmora_harness.StatusLine):

  1. published, nobody takes the video (the warning mark beside it); one, then two
     consumers (gst-launch pipewiresrc; the check mark); back to one and none as they stop;
  2. the display page's web process stopped (SIGSTOP, found among the application's own
     child processes by process id) and a number called: "behind" within BEHIND_S of the
     call; once it runs again the call reaches the video and the line is back;
  3. the display page's web process killed: "loading again", then back;
  4. the PipeWire daemon stopped (SIGSTOP), its connection still open: "PipeWire not
     answering" within NO_ANSWER_S; resumed (SIGCONT): published again, and a call made while
     it was stopped reaches the video;
  5. PipeWire and WirePlumber killed: "PipeWire not answering"; started again: published.

Run by run.sh (Xvfb, a private PipeWire session, pelmora).
"""

import os
import signal
import time

import pelmora_harness as p

NOBODY = "Vídeo publicado como «Pelmora»: ningún programa lo toma."
ONE = "Vídeo publicado como «Pelmora»: lo toma 1 programa."
TWO = "Vídeo publicado como «Pelmora»: lo toman 2 programas."
LOST = "PipeWire no responde: buscándolo de nuevo. El vídeo vuelve solo cuando PipeWire vuelva."
RELOADING = "Recargando la página del vídeo tras un fallo: el vídeo mantiene el último tablero."
BEHIND = "Vídeo con retraso: un cambio enviado hace más de 2 s aún no ha salido."
# The line's promise: "behind" once a change has waited 2 s, shown within half a second of that.
BEHIND_S = 2.5
SHOWN_S = 5.0       # generous, for a state that the line follows within half a second
# From the daemon stopped to the line saying so: the output asks for a round trip every second
# and gives up on one after two, so at most three seconds, plus SHOWN_S of slack.
NO_ANSWER_S = 3.0 + SHOWN_S
STEP_S = 40
log = p.log


class Show:
    def __init__(self):
        self.app = p.app_pid()
        self.status = p.StatusLine()
        self.op = p.Operator(timeout=90)
        p.run("xdotool", "mousemove", "1900", "1060")
        self.numbers = []
        self.consumers = []

    def mark(self):
        """Where the next text will be: taken before the action whose effect is awaited."""
        return len(self.status.texts())

    def expect(self, text, what, since, timeout=SHOWN_S):
        i, seen = self.status.wait_for(text, since, timeout)
        log("ok: %s: %r" % (what, text))
        return i, seen

    def expect_mark(self, level, what):
        """The mark beside the text: drawn with the text, so it is there at the next look."""
        p.wait_until("the %s mark: %s" % (level, what), lambda: p.mark_of(self.op) == level, SHOWN_S, 0.2)
        log("ok: %s: the %s mark" % (what, level))

    def call(self, n):
        self.op.type_number(str(n))
        self.numbers.append(n)


def main():
    s = Show()
    daemons = p.Daemons()
    try:
        run(s, daemons)
    finally:
        for c in s.consumers:
            c.stop()
        daemons.kill()


def run(s, daemons):
    # 1. Consumers.
    s.expect(NOBODY, "published, nobody takes it", 0, timeout=90)
    s.expect_mark("passing", "nobody takes it")
    p.wait_until("PipeWire node Pelmora", p.node_listed, 30)
    since = s.mark()
    s.consumers.append(p.Consumer(limit_s=300, keep=16))
    s.expect(ONE, "one consumer", since, timeout=STEP_S)
    s.expect_mark("ok", "one consumer")
    since = s.mark()
    s.consumers.append(p.Consumer(limit_s=300, keep=4))
    s.expect(TWO, "two consumers", since, timeout=STEP_S)
    since = s.mark()
    s.consumers.pop().stop()
    s.expect(ONE, "one consumer again", since)
    video = s.consumers[0]
    video.wait_for([], 0, STEP_S)

    # 2. The display page stopped: a call made then is behind. The control page's process,
    # stopped instead, holds the call back itself, so nothing is sent and nothing is behind:
    # that tells the two apart.
    procs = p.web_processes(s.app)
    if len(procs) != 2:
        raise p.CheckFailed("expected two web processes under pelmora, found %s" % procs)
    display = None
    numbers = iter((17, 40))
    for pid in reversed(procs):   # the display page's is usually the newer one
        since = len(s.status.texts())
        os.kill(pid, signal.SIGSTOP)
        try:
            s.call(next(numbers))
            called = time.monotonic()
            try:
                _, seen = s.status.wait_for(BEHIND, since, BEHIND_S + 1.5)
            except p.CheckFailed:
                seen = None
        finally:
            os.kill(pid, signal.SIGCONT)
        video.wait_for(s.numbers, 0, STEP_S)
        if seen is None:
            log("web process %d stopped: no 'behind' (it is the control page's)" % pid)
            continue
        took = seen - called
        log("ok: web process %d stopped, %d called: 'behind' after %.2f s" % (pid, s.numbers[-1], took))
        if took > BEHIND_S:
            raise p.CheckFailed("'behind' %.2f s after the call (limit %.1f s)" % (took, BEHIND_S))
        s.expect(ONE, "back once the display page runs again", since)
        display = pid
        break
    if display is None:
        raise p.CheckFailed("no web process stopped made the video behind")
    log("ok: the call made while stopped is on the video: %s" % s.numbers)

    # 3. The display page's process killed: loading again, then back.
    since = len(s.status.texts())
    killed = time.monotonic()
    os.kill(display, signal.SIGKILL)
    _, seen = s.status.wait_for(RELOADING, since, SHOWN_S)
    log("ok: 'loading again' %.2f s after the kill" % (seen - killed))
    s.expect(ONE, "back after the reload", since, timeout=STEP_S)
    s.call(63)
    video.wait_for(s.numbers, 0, STEP_S)
    log("ok: later calls reach the video: %s" % s.numbers)

    # 4. The PipeWire daemon stopped, its socket still open: no error comes, only silence.
    pipewire = int(os.environ["PW_SESSION_PIPEWIRE_PID"])
    since = s.mark()
    stopped = time.monotonic()
    os.kill(pipewire, signal.SIGSTOP)
    try:
        _, seen = s.status.wait_for(LOST, since, NO_ANSWER_S)
        log("ok: 'PipeWire not answering' %.2f s after the daemon was stopped" % (seen - stopped))
        s.call(28)
        time.sleep(1.0)
        if s.status.now() != LOST:
            raise p.CheckFailed("while PipeWire is stopped the line says %r" % s.status.now())
    finally:
        os.kill(pipewire, signal.SIGCONT)
    resumed = time.monotonic()
    _, seen = s.status.wait_for(ONE, since, SHOWN_S)
    log("ok: published again %.2f s after the daemon was resumed" % (seen - resumed))
    video.wait_for(s.numbers, 0, STEP_S)
    log("ok: the call made while it was stopped is on the video: %s" % s.numbers)

    # 5. PipeWire gone mid-show, then back.
    since = s.mark()
    s.consumers.pop().stop()   # gst-launch does not reconnect by itself
    s.expect(NOBODY, "the consumer gone", since)
    since = len(s.status.texts())
    killed = time.monotonic()
    daemons.kill()
    _, seen = s.status.wait_for(LOST, since, SHOWN_S)
    log("ok: 'PipeWire not answering' %.2f s after the daemons were killed" % (seen - killed))
    time.sleep(1.0)
    if s.status.now() != LOST:
        raise p.CheckFailed("while PipeWire is away the line says %r" % s.status.now())
    ready = daemons.start()
    _, seen = s.status.wait_for(NOBODY, since, STEP_S)
    log("ok: published again %.2f s after the daemons were ready" % (seen - ready))
    p.wait_until("PipeWire node Pelmora again", p.node_listed, STEP_S)
    since = s.mark()
    s.consumers.append(p.Consumer(limit_s=120, keep=4))
    s.expect(ONE, "a consumer after the restart", since, timeout=STEP_S)
    s.consumers[0].wait_for(s.numbers, 0, STEP_S)
    log("ok: the current board after the restart")


if __name__ == "__main__":
    p.main(main)
