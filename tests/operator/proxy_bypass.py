"""Pelmora started with proxy variables in its environment, as on many school and office
machines, naming a proxy on loopback that answers every request with 502 and notes its
request line: the display page's uploads still reach the listener directly (each call typed
reaches the video), and the proxy never sees a request for the listener.

Run by run.sh with --env for the variables; the proxy's port is the first argument.
"""

import socket
import sys
import threading
import time

import pelmora_harness as p

PROXY_VARIABLES = ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                   "ALL_PROXY")


class Proxy:
    """Answers 502 to whatever comes, on its own thread; keeps each request's first line."""

    def __init__(self, port):
        self.lines = []
        self._lock = threading.Lock()
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(64)
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._answer, args=(conn,), daemon=True).start()

    def _answer(self, conn):
        try:
            conn.settimeout(10)
            data = b""
            while b"\r\n" not in data and len(data) < 8192:
                chunk = conn.recv(4096)
                if not chunk:
                    break
                data += chunk
            with self._lock:
                self.lines.append(data.split(b"\r\n", 1)[0].decode("latin-1"))
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n"
                         b"Connection: close\r\n\r\n")
        except OSError:
            pass
        finally:
            conn.close()

    def seen(self):
        with self._lock:
            return list(self.lines)


def main(port):
    proxy = Proxy(port)
    # The proxy works and is the one the variables name: a request through it gets its 502.
    with socket.create_connection(("127.0.0.1", port), timeout=10) as s:
        s.sendall(b"GET http://example.invalid/ HTTP/1.1\r\nHost: example.invalid\r\n\r\n")
        reply = s.recv(100)
    if not reply.startswith(b"HTTP/1.1 502"):
        raise p.CheckFailed("the test's proxy answered %r" % reply)
    own = p.read_environ(p.app_pid())
    named = sorted(v for v in PROXY_VARIABLES if ("127.0.0.1:%d" % port) in own.get(v, ""))
    if not named:
        raise p.CheckFailed("pelmora was not started with a proxy variable naming port %d" % port)
    p.log("pelmora runs with %s naming the proxy on port %d" % (", ".join(named), port))

    op, video = p.operator_and_video(keep=8)
    try:
        at = video.wait_for([], 0, 90)
        numbers = []
        for n in (17, 5, 42):
            numbers.append(n)
            op.type_number(str(n))
            at = video.wait_for(numbers, at, 40)
            p.log("call %d reached the video" % n)
        time.sleep(1)
        to_listener = [line for line in proxy.seen()
                       if line != "GET http://example.invalid/ HTTP/1.1"]
        if to_listener:
            raise p.CheckFailed("the proxy was asked: %s" % to_listener)
        p.log("ok: the proxy saw nothing but the test's own request")
    finally:
        video.stop()


if __name__ == "__main__":
    p.main(main, int(sys.argv[1]))
