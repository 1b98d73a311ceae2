"""A start with no PipeWire, and nobody at the window: the status line says so by itself,
within half a second of the publisher's failure, with the mark of trouble the operator must
act on beside it. Nothing is typed, clicked or focused; the window is only looked at.
Run by run.sh with --no-pipewire --alive.
"""

import os
import time

import pelmora_harness as p

FAILED = "Failed to start Syphon Server: ServerCreationFailed"
NO_PIPEWIRE = ("Sin vídeo: PipeWire no estaba en marcha al abrir Pelmora. Anota los números cantados, "
               "inicia PipeWire y vuelve a abrir Pelmora.")
LIMIT_S = 0.5   # the line's promise (README): it follows a change within half a second
STEP_S = 0.005


# File times come from the kernel's coarse clock, up to one tick behind time.time().
TICK_S = 0.01


def written(path, test, timeout):
    """When the first line of `path` that passes `test` was written, as (no earlier than, no
    later than) in time.time(): after the last look that did not have it, and, when it is the
    file's last line, at the file's modification time; before the look that found it."""
    absent_at = None
    deadline = time.monotonic() + timeout
    while True:
        before = time.time()
        with open(path, encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        hits = [i for i, l in enumerate(lines) if test(l)]
        if hits:
            seen = time.time()
            if hits[0] != len(lines) - 1:
                return absent_at, seen
            mtime = os.stat(path).st_mtime_ns / 1e9
            return max(absent_at or mtime, mtime), min(seen, mtime + TICK_S)
        absent_at = before
        if time.monotonic() >= deadline:
            raise p.CheckFailed("%s: no such line within %.0f s" % (os.path.basename(path), timeout))
        time.sleep(STEP_S)


def main():
    err, out = p.output("pelmora.err"), p.output("pelmora.out")
    status = p.StatusLine()

    # The failure, timed from below; the text, from above.
    failed, _ = written(err, lambda l: l == FAILED, 60)
    if failed is None:
        raise p.CheckFailed("the failure line was already followed by others: it cannot be timed")
    _, shown = written(out, lambda l: l == status.PREFIX + NO_PIPEWIRE, 10)
    took = shown - failed
    p.log("status line %.3f s at most after the failure (limit %.1f s)" % (took, LIMIT_S))
    if took > LIMIT_S:
        raise p.CheckFailed("the status line said %r %.3f s after the failure" % (NO_PIPEWIRE, took))

    # It stays, and nothing else comes.
    i, _ = status.wait_for(NO_PIPEWIRE, 0, 1)
    time.sleep(2.0)
    if status.texts()[i:] != [NO_PIPEWIRE]:
        raise p.CheckFailed("the status line changed to %s" % status.texts()[i:])
    if status.texts()[:i] not in ([], ["Preparando el vídeo…"]):
        raise p.CheckFailed("before it the line said %s" % status.texts()[:i])

    # The mark beside it: the desktop's error icon.
    op = p.Operator(timeout=60)
    marks = []

    def error_mark():
        marks.append(p.mark_of(op))
        return marks[-1] == "act"
    try:
        p.wait_until("the error mark beside the text", error_mark, 30, 0.3)
    except p.CheckFailed:
        raise p.CheckFailed("the mark beside the text looks like %r, not the error icon" % marks[-1])
    p.log("ok: %r, %.3f s at most after the failure, with the error mark; no input" % (NO_PIPEWIRE, took))


if __name__ == "__main__":
    p.main(main)
