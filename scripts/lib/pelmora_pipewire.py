"""The session's PipeWire: the source listed, the daemons killed and started again.
"""

import os
import subprocess
import time

from pelmora_check import run, wait_until


def node_listed(name="Pelmora"):
    out = subprocess.run(["pw-cli", "ls", "Node"], stdin=subprocess.DEVNULL,
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    return ('node.name = "%s"' % name) in out


class Daemons:
    """The session's pipewire + wireplumber at first, then the pair this test starts."""

    def __init__(self):
        self.pids = [int(os.environ["PW_SESSION_WIREPLUMBER_PID"]),
                     int(os.environ["PW_SESSION_PIPEWIRE_PID"])]
        self.own = []

    def kill(self):
        for pid in self.pids:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass
        for proc in self.own:
            proc.wait(timeout=10)
        self.pids, self.own = [], []

    def start(self):
        """Returns the time (monotonic) at which both are ready."""
        log_dir = os.environ["XDG_RUNTIME_DIR"]
        for name, ready in (("pipewire", lambda: run("pw-cli", "info", "0", check=False)
                             .find("id: 0") >= 0),
                            ("wireplumber", lambda: 'metadata.name = "default"' in
                             run("pw-cli", "ls", "Metadata", check=False))):
            with open(os.path.join(log_dir, name + "-restarted.log"), "ab") as out:
                proc = subprocess.Popen([name], stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT)
            self.own.append(proc)
            self.pids.insert(0, proc.pid)
            wait_until(name + " ready", ready, 10, 0.02)
        return time.monotonic()
