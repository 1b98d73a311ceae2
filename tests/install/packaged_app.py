"""The packaged application, running from its unpacked tree (started by tests/operator/run.sh):
it publishes the empty board that a real PipeWire consumer receives, it found its framework
beside its executable, and every file of its own that it mapped comes from the tree. Its
control window carries the launcher's name as its X11 class and the icon in every size.

Usage: packaged_app.py <usr folder of the tree> <build folder>
"""

import os
import re
import sys

import pelmora_harness as p

usr, build = sys.argv[1], sys.argv[2]
pid = p.app_pid()
app_dir = os.path.join(usr, "lib/pelmora")
framework = os.path.join(app_dir, "Frameworks/Syphon.framework/Syphon")
runtime = os.path.join(app_dir, "lib/libpelmora_objc.so")
failures = []

# The launcher replaced itself with the executable of the tree.
exe = os.readlink("/proc/%d/exe" % pid)
if exe != os.path.join(app_dir, "bin/pelmora"):
    failures.append("the running executable is %s" % exe)

# The window's identity is the launcher's file name (both parts of WM_CLASS), and it has its
# icon in the hicolor sizes (_NET_WM_ICON), though the tree is not where the icon theme looks.
APP_ID = "org.pelmora.Pelmora"
control = p.wait_until("the control window", lambda: p.Operator._find("Bingo Control"), 90, 0.2)
wm_class = p.run("xprop", "-id", control, "WM_CLASS").strip()
if wm_class != 'WM_CLASS(STRING) = "%s", "%s"' % (APP_ID, APP_ID):
    failures.append("the control window's class: %s" % wm_class)
# GTK 3 leaves the 256-pixel picture out of the property (too large for it).
icons = p.run("xprop", "-id", control, "_NET_WM_ICON", timeout=60)
sizes = sorted({int(w) for w, h in re.findall(r"Icon \((\d+) x (\d+)\)", icons) if w == h})
if sizes != [16, 24, 32, 48, 64, 128]:
    failures.append("the control window's icons (_NET_WM_ICON): sizes %s; %s"
                    % (sizes, icons.splitlines()[0] if icons else "none"))

p.wait_until("PipeWire node Pelmora", p.node_listed, 90)
video = p.Consumer(limit_s=120)
try:
    video.wait_for([], timeout=60)
    print("ok: a PipeWire consumer received the empty board")
except p.CheckFailed as e:
    failures.append(str(e))
finally:
    video.stop()

# On standard output, besides the status line's changes, exactly the one line naming the
# tree's framework; and the status line has said that the video is published.
with open(p.output("pelmora.out"), encoding="utf-8") as f:
    lines = f.read().splitlines(keepends=True)
out = "".join(l for l in lines if not l.startswith(p.StatusLine.PREFIX))
want = "Successfully loaded Syphon framework dynamically from: %s\n" % framework
if out != want:
    failures.append("standard output was %r, expected %r" % (out, want))
if not any(t.startswith("Vídeo publicado como «Pelmora»") for t in p.StatusLine().texts()):
    failures.append("the status line never said the video was published: %s"
                    % p.StatusLine().texts())

# The process's own libraries: those of the tree, none of the build folder.
with open("/proc/%d/maps" % pid) as f:
    mapped = {line.split(None, 5)[5].strip() for line in f if len(line.split(None, 5)) == 6}
for path in (framework, runtime):
    if path not in mapped:
        failures.append("%s is not mapped; mapped of ours: %s" % (
            path, sorted(m for m in mapped if "pelmora" in m or "Syphon" in m)))
from_build = sorted(m for m in mapped if m.startswith(build + "/"))
if from_build:
    failures.append("files of the build folder are mapped: %s" % from_build)

for f in failures:
    print("FAIL: " + f, file=sys.stderr)
sys.exit(1 if failures else 0)
