"""The memory settings the shell gives WebKit's processes (native/shell/gui/web_engine_memory.cpp)
are in the environment of every web and network process of a started pelmora, replacing the
values the application was started with, and again in the web process that WebKit starts when
a page's process has ended.

Run by run.sh, which has started Xvfb and pelmora with other values
of the same variables in its environment.
"""

import os
import signal
import time

import pelmora_harness as p

EXPECTED = {
    "Malloc": "1",
    "GLIBC_TUNABLES": "glibc.malloc.hugetlb=1:glibc.malloc.mmap_threshold=33554432:"
                      "glibc.malloc.trim_threshold=1073741824",
}
STARTED_WITH = {"Malloc": "0", "GLIBC_TUNABLES": "glibc.malloc.perturb=0"}


def check(pid, name):
    env = p.read_environ(pid)
    for var, want in EXPECTED.items():
        if env.get(var) != want:
            raise p.CheckFailed("%s (%d): %s=%r, expected %r" % (name, pid, var, env.get(var), want))
    p.log("ok: %s (%d) carries %s" % (name, pid, ", ".join(sorted(EXPECTED))))


def main():
    app = p.app_pid()
    # The test means something only if pelmora itself was started with other values.
    own = p.read_environ(app)
    for var, value in STARTED_WITH.items():
        if own.get(var) != value:
            raise p.CheckFailed("pelmora was started with %s=%r, not %r" % (var, own.get(var), value))

    def both_pages_and_network():
        found = p.engine_processes(app)
        names = [n for _, n in found]
        if names.count("WebKitWebProces") >= 2 and "WebKitNetworkP" in " ".join(names):
            return found
        return None

    found = p.wait_until("two web processes and a network process", both_pages_and_network, 90, 0.2)
    for pid, name in found:
        check(pid, name)

    # A page whose web process ends gets a new one, started later: it must carry them too.
    victim = next(pid for pid, name in found if name == "WebKitWebProces")
    before = {pid for pid, _ in found}
    os.kill(victim, signal.SIGKILL)
    new = p.wait_until("a new web process", lambda: [
        (pid, name) for pid, name in p.engine_processes(app)
        if name == "WebKitWebProces" and pid not in before], 60, 0.2)
    time.sleep(0.5)  # let it finish exec'ing before its environment is read
    for pid, name in new:
        check(pid, name)


if __name__ == "__main__":
    p.main(main)
