"""A start-up failure (here: no display of any kind to build the windows on) ends the process
with status 101 and its message on standard error; the framework search has run once before.

Run by run.sh with --no-session: nothing is started for it.
"""

import os
import subprocess

import pelmora_harness as p

FAILED = "error while running application: "


def main():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    done = subprocess.run([os.path.join(os.environ["PELMORA_BIN"], "pelmora")], env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
    if done.returncode != 101:
        raise p.CheckFailed("without a display pelmora ended with %d, not 101 (stderr %r)"
                            % (done.returncode, done.stderr))
    if not any(l.startswith(FAILED) for l in done.stderr.splitlines()):
        raise p.CheckFailed("no %r line on standard error: %r" % (FAILED, done.stderr))
    searches = (done.stdout + done.stderr).count("Syphon framework")
    if searches != 1:
        raise p.CheckFailed("the framework search's line came %d times (stdout %r, stderr %r)"
                            % (searches, done.stdout, done.stderr))
    p.log("ok: status 101, %r, the framework search once" % done.stderr.strip().splitlines()[-1])


if __name__ == "__main__":
    p.main(main)
