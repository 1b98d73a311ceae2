"""The whole application as tests, benchmarks and the demo drive it: the Python side of
app-session.sh, which starts the session and the application and passes them on in
PELMORA_APP_PID, PELMORA_TMP (the programs' output) and PELMORA_ARTIFACTS (pictures of a
failure).

Standard library only, one module per job, all read from here by the check scripts:
  pelmora_check    - running a check: CheckFailed, waits, commands, timed log lines, main.
  pelmora_board    - the board picture: geometry and colours (board.json, which the page tests
                     read too), and board_mismatch, what it must look like for a list of calls.
  pelmora_video    - Consumer, a real PipeWire client (gst-launch pipewiresrc) whose frames are
                     logged as they arrive (arrival time, hash), the newest distinct ones kept.
  pelmora_pipewire - the source listed, the session's daemons killed and started again.
  pelmora_listener - the loopback listener as other programs reach it.
  pelmora_x11      - the operator at the X display: xdotool input and captures of the control
                     window, the display's windows, the status line's mark.
  pelmora_procs    - the application's processes from /proc, its output, a second start.
  pelmora_png      - pictures of a failure.
Here: StatusLine, the control window's status line read from the application's output, and
Game, a game under test (the operator, the video, the numbers on air).
"""

import os
import time

# The pieces, one module per job; a check script reads them all from here.
from pelmora_check import *  # noqa: F401,F403
from pelmora_board import *  # noqa: F401,F403
from pelmora_png import *  # noqa: F401,F403
from pelmora_pipewire import *  # noqa: F401,F403
from pelmora_listener import *  # noqa: F401,F403
from pelmora_video import *  # noqa: F401,F403
from pelmora_x11 import *  # noqa: F401,F403
from pelmora_procs import *  # noqa: F401,F403


# The application's names and lines, as every check reads them.
APP_ID = "org.pelmora.Pelmora"
CONTROL = "Bingo Control"
QUESTION = "Salir de Pelmora"
BROUGHT_TO_FRONT = "Pelmora is already running: its window was brought to the front\n"
ASKS_FOR_ATTENTION = "Pelmora is already running: its window asks for attention\n"

class StatusLine:
    """The control window's status line as the operator reads it: the application prints each
    new text of it on standard output as one line, "Status: <text>"."""

    PREFIX = "Status: "

    def __init__(self, path=None):
        self.path = path or output("pelmora.out")

    def texts(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return [l[len(self.PREFIX):].rstrip("\n") for l in f if l.startswith(self.PREFIX)]
        except FileNotFoundError:
            return []

    def now(self):
        t = self.texts()
        return t[-1] if t else None

    def wait_for(self, want, since=0, timeout=30.0):
        """Waits until a text from the since-th on is `want` (a text, or a test of one);
        returns (its index, time.monotonic() when it was seen)."""
        test = want if callable(want) else (lambda t: t == want)
        deadline = time.monotonic() + timeout
        while True:
            texts = self.texts()
            for i in range(since, len(texts)):
                if test(texts[i]):
                    return i, time.monotonic()
            if time.monotonic() >= deadline:
                raise CheckFailed("status line: %r not shown within %.1f s (shown since: %s)"
                                  % (want if not callable(want) else "<test>", timeout,
                                     texts[since:]))
            time.sleep(0.02)


def operator_and_video(keep):
    """The operator at the control window, the pointer parked off it (no window manager:
    nothing stays hovered), and a consumer of the video once its source is listed."""
    op = Operator(timeout=90)
    run("xdotool", "mousemove", "1900", "1060")
    wait_until("PipeWire node Pelmora", node_listed, 90)
    return op, Consumer(limit_s=int(os.environ.get("PELMORA_CONSUMER_LIMIT", "400")), keep=keep)


class Game:
    """A game under test: the operator, the video, the numbers on air and the newest frame
    that showed them. Scripts add the steps of their own."""

    STEP_S = 40     # generous for ordinary steps: the machine may be busy
    QUIET_S = 2.0   # how long the board on air must stay as it is after something that may not change it

    def __init__(self, keep=16):
        self.app = app_pid()
        self.op, self.video = operator_and_video(keep=keep)
        self.numbers = []
        self.at = 0
        self._unchanged = []   # (since, the board on air, what): see unchanged_until_next

    def expect(self, numbers, what):
        at = self.video.wait_for(numbers, self.at, self.STEP_S)
        for since, board, claim in self._unchanged:
            # Up to this change, the board claimed, or the boards on the way to this one when
            # it adds several calls (each call of the keys that made it is drawn in turn).
            boards = [board]
            if list(numbers[:len(board)]) == board:
                boards += [list(numbers[:k]) for k in range(len(board) + 1, len(numbers))]
            self._all_show(since, at, boards, claim)
        self._unchanged = []
        self.at = at
        self.numbers = list(numbers)
        log("ok: %s -> %s (frame #%d)" % (what, numbers, self.at))

    def unchanged_until_next(self, since, what):
        """Every picture from frame #since on shows the current board, up to the next change
        that expect() waits for, where it is checked. The next keys come after the ones before
        them in every queue on their way (the control page, the event bus, the display page's
        uploads): once their change is on the video, nothing of the earlier keys can come any
        more, so no quiet time is waited out. The next change must follow in the script."""
        self._unchanged.append((since, list(self.numbers), what))

    def unchanged_at_the_end(self):
        """The claims of unchanged_until_next that no change followed, checked after a quiet
        time."""
        if self._unchanged:
            time.sleep(self.QUIET_S)
        for since, board, claim in self._unchanged:
            self._all_show(since, None, [board], claim)
        self._unchanged = []

    def call_unaided(self, n, what="the next number"):
        """The next number typed straight away: no click, no focus given by the test."""
        self.op.type_number(str(n))
        self.expect(self.numbers + [n], "%s: %d typed with no click" % (what, n))

    def on_air_unchanged(self, since, what):
        """Every picture since frame #since shows the current board, after a quiet time (for
        a check that no next change follows: else unchanged_until_next)."""
        time.sleep(self.QUIET_S)
        self._all_show(since, None, [self.numbers], what)

    def _all_show(self, since, end, boards, what):
        """Every picture from frame #since to #end (the last: None) shows one of `boards`; the
        first of them is the board on air that the failure names."""
        numbers = boards[0]
        for i, h in enumerate(self.video.hashes(since, end)):
            frame = self.video.frame(h)
            problem = "not kept" if frame is None else board_mismatch(frame, numbers)
            if problem and frame is not None and any(board_mismatch(frame, b) is None for b in boards[1:]):
                problem = None
            if problem:
                empty = frame is not None and board_mismatch(frame, []) is None
                raise CheckFailed("%s: frame #%d is not the board on air %s (%s%s)" % (
                    what, since + i, numbers, problem, "; the EMPTY board" if empty else ""))
