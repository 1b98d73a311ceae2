"""The listener under other programs of the machine, with a real consumer of the video and the
control window's status line read as the operator reads it:

  1. another user (nobody, through runuser) posts a red picture, with no Origin and with our
     own pages' Origin: the connection is closed unanswered, the video never shows it and the
     line does not change;
  2. sixteen uploads of this user announce 64 MiB each and send nothing: a call made beside
     them reaches the video in a call's time, and the line never says "behind";
  3. sixteen that began their bodies and stalled hold the listener's memory budget: the
     page's upload of a call made then is refused, and the page sends it again by itself;
     once the listener has closed the stalled ones, the call is on the video with no other
     call, and the line says "behind" only meanwhile;
  4. idle connections, more than the desktop's usual 1,024 open files (the test is started
     under that soft limit; pelmora raises its own to the hard limit), then 2,000: calls
     reach the video in a call's time, the line never says "behind", also after they end.

Run by run.sh (Xvfb, a private PipeWire session, pelmora).
"""

import os
import resource
import socket
import subprocess
import time

import pelmora_harness as p

ONE = "Vídeo publicado como «Pelmora»: lo toma 1 programa."
BEHIND_PREFIX = "Vídeo con retraso"
# A call is on the video within this time: the status line's own promise (it says "behind"
# for a change not on air after 2 s). Measured: 0.05-0.15 s; idle peers add nothing.
CALL_S = 2.0
# The listener closes a connection silent this long (kStallTimeout), plus the page's longest
# pause between two attempts and a generous margin for a busy machine.
STALL_S = 5.0
RESENT_S = STALL_S + 2.0 + 10.0
LINE_S = 2.0
log = p.log

# A 1230 x 1440 picture, all red, posted as another user would post it.
FOREIGN_POST = r'''
import socket, sys
origin = sys.argv[1]
body = bytes([255, 0, 0, 255]) * (1230 * 1440)
head = "POST / HTTP/1.1\r\nHost: 127.0.0.1:45300\r\nContent-Type: application/octet-stream\r\n"
if origin:
    head += "Origin: " + origin + "\r\n"
head += "Content-Length: %d\r\n\r\n" % len(body)
s = socket.create_connection(("127.0.0.1", 45300), timeout=20)
try:
    s.sendall(head.encode() + body)
    reply = s.recv(4096)
except (BrokenPipeError, ConnectionResetError):
    reply = b""
print("answered: %r" % reply[:40] if reply else "closed")
'''


class Check:
    def __init__(self):
        self.game = p.Game(keep=24)
        self.status = p.StatusLine()
        self.status.wait_for(ONE, 0, 60)

    def behind_since(self, since):
        return [t for t in self.status.texts()[since:] if t.startswith(BEHIND_PREFIX)]

    def call_in_time(self, n, what):
        """A call typed by the operator is on the video within CALL_S."""
        g = self.game
        typed = time.monotonic()
        g.op.type_number(str(n))
        g.at = g.video.wait_for(g.numbers + [n], g.at, p.Game.STEP_S)
        took = time.monotonic() - typed
        g.numbers.append(n)
        log("ok: %s: %d on the video %.2f s after Enter" % (what, n, took))
        if took > CALL_S:
            raise p.CheckFailed("%s: %d reached the video after %.2f s (limit %.1f s)" % (what, n, took, CALL_S))


def connect_idle(count):
    peers = []
    for _ in range(count):
        s = socket.socket()
        s.settimeout(20)
        s.connect(("127.0.0.1", 45300))
        peers.append(s)
    return peers


def other_user():
    out = p.run("getent", "passwd", "nobody", check=False).strip()
    if not out:
        raise p.CheckFailed("the unprivileged user nobody is not on this machine")
    return "nobody"


def foreign_pictures(c):
    if os.geteuid() != 0:
        # Posting as another user takes root here (runuser); CI runs the tests as root.
        log("SKIPPED: another user's pictures (not root: cannot post as another user)")
        return
    user = other_user()
    since = len(c.status.texts())
    at = c.game.video.count()
    for origin in ("", "pelmora://localhost"):
        got = p.run("runuser", "-u", user, "--", "python3", "-c", FOREIGN_POST, origin).strip()
        if got != "closed":
            raise p.CheckFailed("a picture posted by %s (Origin %r) was %s" % (user, origin, got))
        log("ok: %s's picture (Origin %r): connection closed unanswered" % (user, origin))
    c.game.on_air_unchanged(at, "after another user's pictures")
    if c.status.texts()[since:]:
        raise p.CheckFailed("the line changed: %s" % c.status.texts()[since:])
    c.call_in_time(21, "after another user's pictures")
    log("ok: the video kept the game's board, the line stayed %r" % c.status.now())


def announced_and_silent(c):
    header = b"POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n"
    since = len(c.status.texts())
    peers = connect_idle(16)
    for s in peers:
        s.sendall(header)
    time.sleep(0.5)
    c.call_in_time(5, "beside 16 uploads announcing 64 MiB and sending nothing")
    for s in peers:
        s.close()
    if c.behind_since(since):
        raise p.CheckFailed("the line said %r beside silent uploads" % c.behind_since(since))


def stalled_bodies(c):
    g = c.game
    header = b"POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n"
    part = b"b" * (4 << 20)
    peers = connect_idle(16)
    for s in peers:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        s.sendall(header + part)
    began = time.monotonic()
    since = len(c.status.texts())
    g.op.type_number("42")
    g.at = g.video.wait_for(g.numbers + [42], g.at, RESENT_S + p.Game.STEP_S)
    took = time.monotonic() - began
    g.numbers.append(42)
    log("ok: the call made while the budget was held is on the video %.2f s later, no other call" % took)
    for s in peers:
        s.settimeout(1)
        try:
            left = s.recv(100)
        except OSError as e:
            left = repr(e)
        if left:
            raise p.CheckFailed("a stalled upload was answered or not closed: %r" % left)
        s.close()
    log("ok: the listener had closed the stalled uploads")
    # "Behind" goes as soon as the newest board is on air: the line follows a change within
    # half a second; LINE_S leaves room for a busy machine.
    c.status.wait_for(ONE, since, LINE_S)
    log("ok: the line is back to %r with the board on air; meanwhile: %s" % (ONE, c.status.texts()[since:]))
    c.call_in_time(43, "after the stalled uploads")


def idle_flood(c, count, number):
    since = len(c.status.texts())
    peers = connect_idle(count)
    log("%d idle connections open" % count)
    c.call_in_time(number, "beside %d idle connections" % count)
    c.call_in_time(number + 1, "beside %d idle connections" % count)
    for s in peers:
        s.close()
    time.sleep(3.0)   # longer than the line's 2 s
    if c.behind_since(since):
        raise p.CheckFailed("the line said %r with the right board on air" % c.behind_since(since))
    if c.status.now() != ONE:
        raise p.CheckFailed("after %d idle connections the line says %r" % (count, c.status.now()))
    log("ok: the line never said 'behind' (%d idle connections)" % count)


def main():
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))  # this test's own peers
    c = Check()
    try:
        run(c, soft)
    finally:
        c.game.video.stop()


def run(c, started_soft):
    c.call_in_time(17, "first call")
    foreign_pictures(c)
    announced_and_silent(c)
    stalled_bodies(c)
    with open("/proc/%d/limits" % c.game.app) as f:
        line = [l for l in f if l.startswith("Max open files")][0].split()
    log("pelmora started under a soft limit of %d open files; its limits now: soft %s, hard %s"
        % (started_soft, line[3], line[4]))
    if line[3] != line[4]:
        raise p.CheckFailed("pelmora's soft limit of open files (%s) is not its hard limit (%s)" % (line[3], line[4]))
    idle_flood(c, 1090, 60)
    idle_flood(c, 2000, 70)


if __name__ == "__main__":
    p.main(main)
