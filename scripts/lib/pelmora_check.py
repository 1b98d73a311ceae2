"""Running a check script: its failures, waits, commands and timed log lines.
"""

import subprocess
import time


class CheckFailed(Exception):
    pass


def end_process(proc, timeout=5):
    """Asks a process started here to end; killed if it has not after `timeout` seconds."""
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def run(*cmd, check=True, timeout=30):
    return subprocess.run(cmd, check=check, timeout=timeout, stdin=subprocess.DEVNULL,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True).stdout


def wait_until(what, pred, timeout=30.0, step=0.1):
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() >= deadline:
            raise CheckFailed("%s: not within %.0f s" % (what, timeout))
        time.sleep(step)


T0 = time.monotonic()


def log(msg):
    print("[%7.2f] %s" % (time.monotonic() - T0, msg), flush=True)


def main(check, *args, what=""):
    """Runs check(*args); a failed check ends the script with status 1 and its reason."""
    import sys
    suffix = " (%s)" % what if what else ""
    try:
        check(*args)
    except CheckFailed as e:
        log("FAIL%s: %s" % (suffix, e))
        sys.exit(1)
    log("PASS" + suffix)
