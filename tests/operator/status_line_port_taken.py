"""Another program holds 127.0.0.1:45300 when pelmora starts: the bind line is written once,
both windows are there, the status line says that the video is not published and why, and
stays so; pelmora keeps running until the operator quits it (Ctrl+Q, no number called).
Run by run.sh with --port-held (pelmora started without waiting for a listener), which checks
that it ends with status 0 after the script.
"""

import time

import pelmora_harness as p

TAKEN = "Sin vídeo: otro programa ocupa el puerto 45300. Anota los números cantados, cierra ese programa y vuelve a abrir Pelmora."
BIND_LINE = "Failed to bind HTTP server on 127.0.0.1:45300: "
STEP_S = 40


def bind_lines():
    with open(p.output("pelmora.err"), encoding="utf-8", errors="replace") as f:
        return [l for l in f.read().splitlines() if l.startswith(BIND_LINE)]


def main():
    app = p.app_pid()
    status = p.StatusLine()
    p.wait_until("the bind line", bind_lines, 90)
    op = p.Operator(timeout=90)
    if not p.run("xdotool", "search", "--name", "^Pelmora$", check=False).split():
        raise p.CheckFailed("no display window")
    i, _ = status.wait_for(TAKEN, 0, 90)
    # The publisher starts a second later and withdraws its source (the channel has closed):
    # the line keeps saying why, the one thing the operator can act on.
    time.sleep(3)
    if status.texts()[i:] != [TAKEN]:
        raise p.CheckFailed("the line changed to %s" % status.texts()[i:])
    if p.ended(app):
        raise p.CheckFailed("pelmora ended")
    # The setup hook ran once: one bind, one line.
    if len(bind_lines()) != 1:
        raise p.CheckFailed("the bind line written %d times: %s" % (len(bind_lines()), bind_lines()))
    p.log("ok: one bind line, both windows, %r, and nothing else since" % TAKEN)

    p.wait_until("the control window has the keyboard",
                 lambda: p.focused_window() == int(op.win), STEP_S, 0.1)
    op.keys("ctrl+q")
    p.wait_until("pelmora ended after Ctrl+Q", lambda: p.ended(app), STEP_S, 0.1)
    p.log("ok: Ctrl+Q ended pelmora")


if __name__ == "__main__":
    p.main(main)
