"""PipeWire and WirePlumber restart under a running pelmora, as `systemctl --user restart
pipewire wireplumber` does in the middle of a show.

Run by run.sh (Xvfb, a private PipeWire session, pelmora). Each
time the daemons are killed by the process ids this test knows and started again in the same
runtime folder; a new consumer must then get the current board from the source by itself,
within 2 s of the daemons being ready, and never another picture. While no daemon answers,
calls still go through the listener, pelmora's CPU stays near zero, and after ten restarts
its descriptors, threads and memory are where they were.
"""

import os
import time

import pelmora_harness as p

ROUNDS = 10
# The operator's promise: once PipeWire is back, a program that takes the video again has the
# current board within 2 s (README: measured 0.2-0.5 s), the consumer's own start included.
BACK_WITHIN_S = 2.0
log = p.log


def main():
    app = p.app_pid()
    op = p.Operator(timeout=90)
    p.run("xdotool", "mousemove", "1900", "1060")
    p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
    daemons = p.Daemons()
    try:
        run_rounds(app, op, daemons)
    finally:
        daemons.kill()  # the pairs started here are this test's to stop


def run_rounds(app, op, daemons):
    numbers = []
    video = p.Consumer(limit_s=120)
    try:
        for n in (17, 5, 42):
            numbers.append(n)
            op.type_number(str(n))
        at = video.wait_for(numbers, 0, 40)
        log("ok: %s on the video (frame #%d)" % (numbers, at))
    finally:
        video.stop()

    baseline = None
    back_times = []
    hz = os.sysconf("SC_CLK_TCK")
    for round_ in range(ROUNDS):
        daemons.kill()
        if round_ == 0:
            # While away the listener answers and the newest picture is kept: a call made
            # now is what the source shows when it comes back.
            numbers.append(63)
            op.type_number("63")
            time.sleep(1.0)
            ticks = p.cpu_ticks(app)
            time.sleep(3.0)
            used = (p.cpu_ticks(app) - ticks) / hz
            log("pelmora used %.2f s of CPU in 3 s without a daemon" % used)
            if used > 0.15:
                raise p.CheckFailed("%.2f s of CPU in 3 s without a daemon: busy waiting" % used)
            if not p.port_answers():
                raise p.CheckFailed("the listener does not answer while the daemon is away")
        else:
            time.sleep(0.3)
        ready = daemons.start()
        p.wait_until("node Pelmora back", p.node_listed, BACK_WITHIN_S + 3, 0.02)
        video = p.Consumer(limit_s=60)
        try:
            at = video.wait_for(numbers, 0, BACK_WITHIN_S + 5)
            took = time.monotonic() - ready
            first = video.hashes(0, 1)[0]
            if at != 0 or p.board_mismatch(video.frame(first), numbers) is not None:
                raise p.CheckFailed("round %d: first picture after the restart is not the "
                                    "current board" % round_)
            back_times.append(took)
            log("round %d: current board %s back %.2f s after the daemons were ready"
                % (round_, numbers, took))
            if took > BACK_WITHIN_S:
                raise p.CheckFailed("round %d: the board came back %.2f s after the daemons "
                                    "were ready (limit %.1f s)" % (round_, took, BACK_WITHIN_S))
            if round_ == ROUNDS - 1:
                # Later calls reach the video as before.
                numbers.append(8)
                op.type_number("8")
                at = video.wait_for(numbers, at + 1, 40)
                log("ok: a call after the last restart reaches the video (frame #%d)" % at)
        finally:
            video.stop()
        if round_ == 0:
            time.sleep(0.5)
            baseline = p.fd_and_thread_counts(app), p.pss_kib(app)
            log("after the first restart: %d descriptors, %d threads, PSS %d KiB"
                % (baseline[0] + (baseline[1],)))

    log("board back after the daemons were ready: %s s" % ", ".join("%.2f" % t for t in back_times))
    # Threads of the listener and of the web engine come and go by themselves, and on a busy
    # machine the last ones may take a while to end: only growth that stays is a leak. One
    # connection's lost buffers would be 4 pictures of 7 MB.
    seen = []

    def back_to_baseline():
        counts, pss = p.fd_and_thread_counts(app), p.pss_kib(app)
        seen[:] = [counts, pss]
        return (counts[0] <= baseline[0][0] and counts[1] <= baseline[0][1]
                and pss - baseline[1] <= 8 * 1024)
    try:
        p.wait_until("descriptors, threads and memory back where they were",
                     back_to_baseline, 30, 0.5)
    finally:
        log("after %d restarts: %d descriptors, %d threads, PSS %d KiB (after the first: "
            "%d, %d, %d KiB)" % ((ROUNDS,) + tuple(seen[0]) + (seen[1],) + tuple(baseline[0])
                                 + (baseline[1],)))
    log("ok: %d restarts, current board back each time" % ROUNDS)


if __name__ == "__main__":
    p.main(main)
