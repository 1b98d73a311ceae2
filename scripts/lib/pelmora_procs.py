"""The application's processes, from /proc and as started: its session's output, its
process tree (its web engine's among them), their counts, memory and environment; a second
start; its end.
"""

import os
import subprocess
import time

from pelmora_check import wait_until
from pelmora_listener import port_answers


def start_again(env=None, timeout=60):
    """Starts pelmora once more, as a second click on the launcher does; returns
    (the finished process, seconds it took)."""
    start = time.monotonic()
    done = subprocess.run([os.path.join(os.environ["PELMORA_BIN"], "pelmora")],
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, **(env or {})))
    return done, time.monotonic() - start


def wait_app_gone(pid, what, timeout):
    """The application has ended (after `what`) and its port is free."""
    wait_until("pelmora ended after %s" % what, lambda: ended(pid), timeout, 0.2)
    wait_until("port 45300 freed", lambda: not port_answers(), timeout)


def app_pid():
    return int(os.environ["PELMORA_APP_PID"])


def output(name):
    """Path of a program's output in the session: "pelmora.out", "pelmora.err"."""
    return os.path.join(os.environ["PELMORA_TMP"], name)


def stat(pid):
    """(name, state, the fields after the state) of a process; None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    rest = text[text.rindex(")") + 2:].split()
    return text[text.index("(") + 1:text.rindex(")")], rest[0], rest[1:]


def ended(pid):
    """Gone, or ended and not yet reaped."""
    st = stat(pid)
    return st is None or st[1] == "Z"


def children(pid):
    found = []
    try:
        for task in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, task)) as f:
                found += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return sorted(set(found))


def tree(pid):
    """pid and all its descendants."""
    out, todo = [], [pid]
    while todo:
        q = todo.pop()
        out.append(q)
        todo += children(q)
    return out


def living(pids, prefix=""):
    """(pid, name) of those of these processes whose name starts so, ended ones left out."""
    out = []
    for q in pids:
        st = stat(q)
        if st and st[0].startswith(prefix) and st[1] not in "ZX":
            out.append((q, st[0]))
    return sorted(out)


def web_processes(app):
    """Process ids of the application's WebKit web processes (its children)."""
    return [q for q, _ in living(children(app), "WebKitWebProces")]


def engine_processes(app):
    """(pid, name) of all the application's WebKit processes (web, network)."""
    return living(tree(app)[1:], "WebKit")


def cpu_ticks(pid):
    """User and system time, in clock ticks."""
    fields = stat(pid)[2]
    return int(fields[10]) + int(fields[11])


def descriptors(pid):
    """{descriptor: what it refers to} of a process; one closed meanwhile is left out."""
    out = {}
    for fd in os.listdir("/proc/%d/fd" % pid):
        try:
            out[int(fd)] = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            pass
    return out


def epoll_watched(pid, fds):
    """The descriptors that an epoll instance among `fds` watches."""
    watched = set()
    for fd, target in fds.items():
        if target != "anon_inode:[eventpoll]":
            continue
        try:
            with open("/proc/%d/fdinfo/%d" % (pid, fd)) as f:
                watched |= {int(line.split()[1]) for line in f if line.startswith("tfd:")}
        except OSError:
            pass
    return watched


def fd_and_thread_counts(pid):
    """(descriptors, threads) of pelmora, its web engine's own timers left out. WebKitGTK 2.54
    (Debian 13) gives each of its run-loop timers (in its JavaScript engine's library) a timer
    descriptor of its own, made and closed as the engine's timers come and go, and polled by
    GLib's main loop; 2.50 (Debian 12) has none. PipeWire's loops watch all their descriptors,
    their timers among them, with epoll: a timer descriptor that no epoll instance of the
    process watches is the web engine's, and every other descriptor counts."""
    fds = descriptors(pid)
    watched = epoll_watched(pid, fds)
    engine = {fd for fd, target in fds.items() if target == "anon_inode:[timerfd]" and fd not in watched}
    return len(fds) - len(engine), len(os.listdir("/proc/%d/task" % pid))


def pss_kib(pid):
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                return int(line.split()[1])
    return -1


def memory_kib(pid):
    """(rss, pss, private, PSS of each process by name) of the whole tree, KiB."""
    rss = pss = private = 0
    each = []
    for q in tree(pid):
        try:
            with open("/proc/%d/comm" % q) as f:
                name = f.read().strip()
            with open("/proc/%d/smaps_rollup" % q) as f:
                for line in f:
                    if line.startswith("Rss:"):
                        rss += int(line.split()[1])
                    elif line.startswith(("Private_Clean:", "Private_Dirty:")):
                        private += int(line.split()[1])
                    elif line.startswith("Pss:"):
                        pss += int(line.split()[1])
                        each.append("%s %d" % (name, int(line.split()[1]) // 1024))
        except OSError:
            pass
    return rss, pss, private, ", ".join(sorted(each))


def read_environ(pid):
    """A process's environment as it was started. The C library (2.36) cuts GLIBC_TUNABLES
    at each ':' in place while it parses it: the pieces are joined again."""
    with open("/proc/%d/environ" % pid, "rb") as f:
        entries = [e.decode(errors="replace") for e in f.read().split(b"\0") if e]
    env, last = {}, None
    for e in entries:
        if last == "GLIBC_TUNABLES" and e.startswith("glibc."):
            env[last] += ":" + e
            continue
        name, _, value = e.partition("=")
        env[name], last = value, name
    return env
