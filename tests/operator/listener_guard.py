"""The listener under other programs of the machine, with a real consumer of the video and the
control window's status line read as the operator reads it:

  1. another user (nobody, through runuser) posts a red picture, with no Origin and with our
     own pages' Origin: the connection is closed unanswered, the video never shows it and the
     line does not change;
  2. with a large socket table (another user holds tens of thousands of loopback sockets),
     another user floods the listener with IPv6 sockets connected to ::ffff:127.0.0.1: each is
     closed unanswered, and calls made meanwhile reach the video in a call's time; this user's
     own tool reaches the listener through ::ffff:127.0.0.1 and is served;
  3. sixteen uploads of this user announce 64 MiB each and send nothing: a call made beside
     them reaches the video in a call's time, and the line never says "behind";
  4. sixteen that began their bodies and stalled hold the listener's memory budget: the
     page's upload of a call made then makes room (the stalled one silent longest is closed),
     the call is on the video in a call's time, and the listener closes the stalled ones by
     the request deadline;
  5. two hundred uploads of this user that trickle a byte each second: each is closed
     unanswered by the request deadline, pelmora never serves them with more than its 64
     connection threads, and calls made meanwhile reach the video in a call's time;
  6. a picture one byte short (half-closed: 400; closed: no answer) and one sent chunked as
     curl sends from a pipe (411): nothing reaches the video, the line does not change;
  7. idle connections, more than the desktop's usual 1,024 open files (the test is started
     under that soft limit; pelmora raises its own to the hard limit), then 2,000: calls
     reach the video in a call's time, the line never says "behind", also after they end.

Run by run.sh (Xvfb, a private PipeWire session, pelmora).
"""

import os
import resource
import select
import socket
import subprocess
import threading
import time

import pelmora_harness as p

ONE = "Vídeo publicado como «Pelmora»: lo toma 1 programa."
BEHIND_PREFIX = "Vídeo con retraso"
# A call is on the video within this time: the status line's own promise (it says "behind"
# for a change not on air after 2 s). Measured: 0.05-0.15 s; idle peers add nothing.
CALL_S = 2.0
# The listener closes a connection whose request is not whole this long after its accept
# (kRequestDeadline); a busy machine may close it a little later.
DEADLINE_S = 5.0
CLOSED_BY_S = DEADLINE_S + 3.0
# Connections pelmora serves at once (kMaxConnections), each on a thread of its own.
MAX_CONNECTIONS = 64
# Another user's loopback connections that make the machine's socket table large (two sockets
# each), and how long the IPv4-mapped flood beside them lasts.
CROWD_CONNECTIONS = 20000
FLOOD_S = 10.0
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


# Another user's crowd of loopback sockets: COUNT connections to a listener of its own, both
# ends held, half of them from IPv6 sockets through ::ffff:127.0.0.1 (so in /proc/net/tcp6),
# until its standard input closes. Prints how many sockets it holds.
CROWD = r'''
import socket, sys, time
count = int(sys.argv[1])
listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(4096)
port = listener.getsockname()[1]
held = []
give_up = time.monotonic() + 60
while len(held) < 2 * count and time.monotonic() < give_up:
    batch = []
    for i in range(min(1000, count - len(held) // 2)):
        if i % 2:
            c = socket.socket(socket.AF_INET6)
            c.connect(("::ffff:127.0.0.1", port))
        else:
            c = socket.socket()
            c.connect(("127.0.0.1", port))
        batch.append(c)
    for _ in batch:
        held.append(listener.accept()[0])
    held.extend(batch)
print(len(held), flush=True)
sys.stdin.read()
'''

# Another user's flood: sixteen IPv6 sockets at a time connected to ::ffff:127.0.0.1:45300,
# each sending a preflight, until SECONDS have passed. Prints how many it made and how many of
# them were answered.
MAPPED_FLOOD = r'''
import socket, sys, time
end = time.monotonic() + float(sys.argv[1])
made = answered = 0
while time.monotonic() < end:
    peers = []
    for _ in range(16):
        s = socket.socket(socket.AF_INET6)
        s.settimeout(20)
        s.connect(("::ffff:127.0.0.1", 45300))
        try:
            s.sendall(b"OPTIONS / HTTP/1.1\r\nOrigin: pelmora://localhost\r\n\r\n")
        except OSError:
            pass
        peers.append(s)
    for s in peers:
        try:
            got = s.recv(100)
        except OSError:
            got = b""
        answered += bool(got)
        made += 1
        s.close()
print(made, answered, flush=True)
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


def read_until_closed(s, timeout):
    """What the listener writes before it closes `s` (b"" when it closes unanswered)."""
    s.settimeout(timeout)
    got = b""
    try:
        while True:
            chunk = s.recv(4096)
            if not chunk:
                return got
            got += chunk
    except ConnectionResetError:
        return got
    except socket.timeout:
        raise p.CheckFailed("the listener neither answered nor closed within %.0f s" % timeout)


def exchange(request, family=socket.AF_INET, half_close=False):
    """One request as this user's own tool sends it; everything the listener answers."""
    s = socket.socket(family)
    s.settimeout(20)
    s.connect(("::ffff:127.0.0.1" if family == socket.AF_INET6 else "127.0.0.1", 45300))
    try:
        s.sendall(request)
        if half_close:
            s.shutdown(socket.SHUT_WR)
        return read_until_closed(s, 20)
    finally:
        s.close()


def pelmora_threads(c):
    with open("/proc/%d/status" % c.game.app) as f:
        return int([l for l in f if l.startswith("Threads:")][0].split()[1])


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
    header = b"POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\n"
    part = b"b" * (4 << 20)
    peers = connect_idle(16)
    for s in peers:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 65536)
        s.sendall(header + part)
    held = time.monotonic()
    since = len(c.status.texts())
    c.call_in_time(42, "while 16 stalled uploads hold the listener's memory")
    for s in peers:
        left = read_until_closed(s, max(1.0, CLOSED_BY_S - (time.monotonic() - held)))
        if left:
            raise p.CheckFailed("a stalled upload was answered: %r" % left[:40])
        s.close()
    log("ok: the listener closed the stalled uploads unanswered within %.1f s" % (time.monotonic() - held))
    if c.behind_since(since) or c.status.now() != ONE:
        raise p.CheckFailed("beside stalled uploads the line said %s" % c.status.texts()[since:])
    log("ok: the line stayed %r" % ONE)
    c.call_in_time(43, "after the stalled uploads")


def mapped_peers_beside_a_large_socket_table(c):
    """Another user's IPv6 sockets through ::ffff:127.0.0.1, with tens of thousands of sockets
    on the machine: each is closed unanswered, and the operator's calls are on air in a call's
    time meanwhile. This user's own tool may use the same address."""
    for family, name in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::ffff:127.0.0.1")):
        got = exchange(b"OPTIONS / HTTP/1.1\r\nOrigin: pelmora://localhost\r\n\r\n", family)
        if not got.startswith(b"HTTP/1.1 204 No Content\r\n"):
            raise p.CheckFailed("this user's preflight through %s was answered %r" % (name, got[:40]))
        got = exchange(b"POST / HTTP/1.1\r\nContent-Length: 0\r\n\r\n", family)
        if not got.startswith(b"HTTP/1.1 200 OK\r\n"):
            raise p.CheckFailed("this user's empty upload through %s was answered %r" % (name, got[:40]))
        log("ok: this user's own tool through %s is served" % name)
    if os.geteuid() != 0:
        log("SKIPPED: another user's mapped sockets (not root: cannot run as another user)")
        return
    user = other_user()
    # Both ends of each connection in one process: as many processes as the limit of open
    # files (which root cannot raise in every container) asks for.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    per_process = max(1000, min(CROWD_CONNECTIONS, (hard - 100) // 2))
    counts = [per_process] * (CROWD_CONNECTIONS // per_process)
    if CROWD_CONNECTIONS % per_process:
        counts.append(CROWD_CONNECTIONS % per_process)
    crowd = [subprocess.Popen(["python3", "-c", CROWD, str(n)], user=user, group="nogroup", extra_groups=[],
                              stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True) for n in counts]
    try:
        held = sum(int(part.stdout.readline().strip() or 0) for part in crowd)
        if held != 2 * CROWD_CONNECTIONS:
            raise p.CheckFailed("%s's crowd holds %d sockets, not %d" % (user, held, 2 * CROWD_CONNECTIONS))
        with open("/proc/net/tcp") as f4, open("/proc/net/tcp6") as f6:
            rows = sum(1 for _ in f4) + sum(1 for _ in f6) - 2
        log("%s holds %d loopback sockets in %d processes; the machine's TCP tables have %d rows"
            % (user, held, len(crowd), rows))
        since = len(c.status.texts())
        flood = subprocess.Popen(["python3", "-c", MAPPED_FLOOD, str(FLOOD_S)], user=user, group="nogroup",
                                 extra_groups=[], stdout=subprocess.PIPE, text=True)
        try:
            time.sleep(0.5)   # the flood under way
            for n in (31, 32, 33):
                c.call_in_time(n, "while %s floods the listener through ::ffff:127.0.0.1" % user)
            made, answered = (int(x) for x in flood.communicate(timeout=FLOOD_S + 60)[0].split())
        finally:
            if flood.poll() is None:
                flood.kill()
                flood.wait()
        log("%s's flood: %d connections through ::ffff:127.0.0.1, %d answered" % (user, made, answered))
        if answered:
            raise p.CheckFailed("%d of %s's connections through ::ffff:127.0.0.1 were answered" % (answered, user))
        if made < 16:
            raise p.CheckFailed("%s's flood made only %d connections" % (user, made))
        if c.behind_since(since):
            raise p.CheckFailed("the line said %r during the flood" % c.behind_since(since))
    finally:
        for part in crowd:
            part.stdin.close()
        for part in crowd:
            part.wait(timeout=60)


def trickled_uploads(c):
    """Two hundred uploads of this user trickling a byte a second, the first sixteen announcing
    64 MiB: each is closed unanswered by the request deadline, pelmora serves them with no more
    than its connection threads, and the operator's calls are on air in a call's time."""
    before = pelmora_threads(c)
    since = len(c.status.texts())
    peers = []
    for i in range(200):
        s = socket.socket()
        s.settimeout(20)
        s.connect(("127.0.0.1", 45300))
        s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 67108864\r\n\r\nx" if i < 16 else b"P")
        peers.append((s, time.monotonic()))
    state = {"most": pelmora_threads(c), "answered": 0, "late": [], "open": len(peers)}

    def trickle():
        live = dict(peers)
        while live:
            readable, _, _ = select.select(list(live), [], [], 1.0)
            now = time.monotonic()
            for s in readable:
                try:
                    got = s.recv(100)
                except OSError:
                    got = b""
                if got:
                    state["answered"] += 1
                if now - live[s] > CLOSED_BY_S:
                    state["late"].append(now - live[s])
                s.close()
                del live[s]
            for s in list(live):
                if now - live[s] > CLOSED_BY_S + 5:
                    state["late"].append(now - live[s])
                    s.close()
                    del live[s]
                    continue
                try:
                    s.send(b"y")
                except OSError:
                    pass
            state["most"] = max(state["most"], pelmora_threads(c))
            state["open"] = len(live)

    worker = threading.Thread(target=trickle)
    worker.start()
    try:
        for n in (50, 51):
            c.call_in_time(n, "beside 200 trickled uploads")
    finally:
        worker.join(CLOSED_BY_S + 30)
    if worker.is_alive():
        raise p.CheckFailed("the trickled uploads did not end")
    log("trickled uploads: pelmora had %d threads before, at most %d meanwhile; %d answered, %d closed late"
        % (before, state["most"], state["answered"], len(state["late"])))
    if state["answered"]:
        raise p.CheckFailed("%d trickled uploads were answered" % state["answered"])
    if state["late"]:
        raise p.CheckFailed("trickled uploads were closed %s s after they began (limit %.0f s)"
                            % (["%.1f" % t for t in state["late"][:5]], CLOSED_BY_S))
    # Its 64 connection threads, and a few of the toolkit's own that come and go.
    if state["most"] > before + MAX_CONNECTIONS + 8:
        raise p.CheckFailed("pelmora ran %d threads for 200 trickled uploads (%d before)" % (state["most"], before))
    if c.behind_since(since):
        raise p.CheckFailed("the line said %r beside trickled uploads" % c.behind_since(since))
    log("ok: every trickled upload closed unanswered within %.0f s; at most %d threads"
        % (CLOSED_BY_S, state["most"]))


def short_and_chunked(c):
    """Uploads the listener does not take: answered with an error, nothing on the video."""
    since = len(c.status.texts())
    at = c.game.video.count()
    red = bytes([255, 0, 0, 255]) * (1230 * 1440)
    head = ("POST / HTTP/1.1\r\nHost: 127.0.0.1:45300\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\n\r\n" % len(red)).encode()
    got = exchange(head + red[:-1], half_close=True)
    if not got.startswith(b"HTTP/1.1 400 Bad Request\r\n"):
        raise p.CheckFailed("a picture one byte short was answered %r" % got[:40])
    log("ok: a picture one byte short, half-closed: 400")
    s = socket.create_connection(("127.0.0.1", 45300), timeout=20)
    s.sendall(head + red[:-1])
    s.close()
    log("ok: a picture one byte short, closed: sent")
    # The answer comes once the header is read; the rest of the body would meet a closed
    # connection, so only its first chunk is sent.
    chunked = (b"POST / HTTP/1.1\r\nHost: 127.0.0.1:45300\r\nTransfer-Encoding: chunked\r\n\r\n"
               + b"%x\r\n" % 4096 + red[:4096] + b"\r\n")
    got = exchange(chunked)
    if not got.startswith(b"HTTP/1.1 411 Length Required\r\n"):
        raise p.CheckFailed("a chunked picture was answered %r" % got[:40])
    log("ok: a chunked picture: 411")
    # curl reading the picture from a pipe sends it chunked.
    out = subprocess.run(["curl", "-sS", "--noproxy", "*", "-o", "/dev/null", "-w", "%{http_code}", "-T", "-",
                          "-X", "POST", "-H", "Content-Type: application/octet-stream", "http://127.0.0.1:45300/"],
                         input=red, stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=60)
    code = out.stdout.decode().strip()
    if code != "411":
        raise p.CheckFailed("curl's picture from a pipe was answered %r (%s)" % (code, out.stderr.decode().strip()))
    log("ok: curl -T - from a pipe: 411")
    c.game.on_air_unchanged(at, "after short and chunked pictures")
    if c.status.texts()[since:]:
        raise p.CheckFailed("the line changed: %s" % c.status.texts()[since:])
    c.call_in_time(44, "after short and chunked pictures")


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
    mapped_peers_beside_a_large_socket_table(c)
    announced_and_silent(c)
    stalled_bodies(c)
    trickled_uploads(c)
    short_and_chunked(c)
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
