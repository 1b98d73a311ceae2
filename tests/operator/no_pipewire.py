"""With no PipeWire daemon at all the publisher cannot create its server: the application
says so once and keeps serving the operator; the display page's pictures are still received
and answered. Run by run.sh with --no-pipewire --alive.
"""

import pelmora_harness as p


def main():
    err = p.output("pelmora.err")
    line = "Failed to start Syphon Server: ServerCreationFailed\n"
    # The publisher waits a second before it creates its server.
    p.wait_until("the server failure on standard error", lambda: line in open(err).read(), 60)
    op = p.Operator(timeout=60)
    p.run("xdotool", "mousemove", "1900", "1060")
    # The operator goes on calling numbers: the page marks them, and every picture the display
    # page sends after the failure is still taken by the receiver (the port answers).
    op.click(int(op.w * 0.4), op.h - 101)
    op.type_number("17")
    marked = lambda: op.boxes_of(op.capture(), p.CALLED_CELL)
    p.wait_until("17 marked on the control page", lambda: len(marked()) == 1, 40, 0.3)
    op.type_number("5")
    p.wait_until("5 marked on the control page", lambda: len(marked()) == 2, 40, 0.3)
    if not p.port_answers():
        raise p.CheckFailed("port 45300 does not answer")
    status = p.post_frame(bytes((0, 255, 0, 255)) * (p.WIDTH * p.HEIGHT))
    if status != 200:
        raise p.CheckFailed("a frame POST was answered %d, not 200" % status)
    text = open(err).read()
    if text.count("Failed to start Syphon Server") != 1:
        raise p.CheckFailed("standard error:\n" + text)
    # The status line says it too, and why, from the publisher's failure on.
    status = p.StatusLine()
    none = ("Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Anota los números cantados, "
            "inicia PipeWire y vuelve a abrir Pelmora.")
    i, _ = status.wait_for(none, 0, 10)
    if status.texts()[i:] != [none]:
        raise p.CheckFailed("the status line changed to %s" % status.texts()[i:])
    p.log("ok: server failure reported once; the operator's calls and the receiver still work")
    p.log("ok: the status line: %r" % none)


if __name__ == "__main__":
    p.main(main)
