"""The application's loopback listener, as other programs of the machine reach it.
"""


from pelmora_check import CheckFailed


def port_answers(port=45300):
    import socket
    s = socket.socket()
    s.settimeout(2)
    try:
        s.connect(("127.0.0.1", port))
        return True
    except OSError:
        return False
    finally:
        s.close()


def post_frame(body, origin=None, port=45300, timeout=20):
    """POST a body to the receiver as a browser would (one request, then the reply); returns
    the reply's status code. The receiver may answer before the body has been sent and close
    the connection, so the body goes in pieces and the reply is read as soon as it is there."""
    import select
    import socket
    head = ("POST / HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Type: application/octet-stream\r\n"
            "Content-Length: %d\r\n" % (port, len(body)))
    if origin:
        head += "Origin: %s\r\n" % origin
    head += "\r\n"
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    try:
        s.sendall(head.encode())
        view, sent = memoryview(body), 0
        while sent < len(body):
            r, w, _ = select.select([s], [s], [], timeout)
            if r:
                break
            if not w:
                raise CheckFailed("receiver neither reads nor answers")
            try:
                sent += s.send(view[sent:sent + 65536])
            except (BrokenPipeError, ConnectionResetError):
                break
        reply = b""
        while b"\r\n" not in reply:
            try:
                chunk = s.recv(4096)
            except ConnectionResetError:
                break
            if not chunk:
                break
            reply += chunk
        if not reply.startswith(b"HTTP/1."):
            raise CheckFailed("no HTTP reply: %r" % reply[:80])
        return int(reply.split()[1])
    finally:
        s.close()
