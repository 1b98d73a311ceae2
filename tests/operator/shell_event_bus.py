"""Two real web views of the shell, in its test program (shell_harness, built beside the
tests): events between them arrive intact and only where addressed, hostile payloads run no
script, the grant refuses what it must, the setup hook runs once after both windows exist, and
the URL opener takes exactly the links it should.

Run by run.sh with --x-only --no-app: an X server, and the shell's test program in place of
pelmora.
"""

import os
import subprocess

import pelmora_harness as p

RUN_S = 90   # the program gives itself 60 s, then ends with a failure of its own

# The opener got exactly the links it should take over, then the direct calls; nothing
# outside its scope.
OPENED = [
    "opened url: https://example.org/blank",
    "opened url: http://example.org/ctrl",
    "opened url: mailto:a@example.org",
    "opened url: tel:+34600000000",
    "opened url: https://example.org/direct",
    "revealed: /tmp",
]


def main():
    out, err = p.output("shell_harness.out"), p.output("shell_harness.err")
    with open(out, "w") as o, open(err, "w") as e:
        done = subprocess.run([os.path.join(os.environ["PELMORA_BIN"], "shell_harness"), "60"],
                              stdin=subprocess.DEVNULL, stdout=o, stderr=e, timeout=RUN_S)
    with open(out, encoding="utf-8") as f:
        lines = f.read().splitlines()
    with open(err, encoding="utf-8", errors="replace") as f:
        errors = f.read()
    print("\n".join(lines), flush=True)
    if done.returncode != 0:
        raise p.CheckFailed("the shell's test program ended with status %d" % done.returncode)
    if "hook: windows=2 sender=1 receiver=1" not in lines:
        raise p.CheckFailed("the setup hook did not see both windows")
    if lines.count("hook runs: 1") != 1:
        raise p.CheckFailed("the setup hook did not run exactly once")
    if "CRITICAL" in errors:
        raise p.CheckFailed("critical warnings: %s" % [l for l in errors.splitlines() if "CRITICAL" in l])
    opened = [l for l in lines if l.startswith(("opened url: ", "revealed: "))]
    if opened != OPENED:
        raise p.CheckFailed("the opener's calls differ: %s" % opened)
    p.log("ok: events, grant, setup hook and opener as they should be")


if __name__ == "__main__":
    p.main(main)
