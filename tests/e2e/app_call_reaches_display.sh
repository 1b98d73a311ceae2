#!/usr/bin/env bash
set -uo pipefail
# The road of one call through the whole application: the operator clicks number 1 in the
# control window; the control page emits the list, the hidden display page draws the card
# and sends the picture, and the "Pelmora" video source shows it (read with a real PipeWire
# client). A click, not typing: without a window manager the page's field does not get the
# keyboard focus.
source "$(dirname "$0")/../../scripts/lib/app-session.sh"
BIN=${1:?usage: $0 <build bin folder>}
app_up 170 "$BIN"

# Pixel (x, y) of the last whole picture in a raw RGBA capture, as "r g b a".
pixel() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
path, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
n = 1230 * 1440 * 4
d = open(path, 'rb').read()
if len(d) < n:
    print('none'); sys.exit()
f = d[(len(d) // n - 1) * n:][:n]
o = (y * 1230 + x) * 4
print(*f[o:o + 4])
PY
}
capture() {  # file
  rm -f "$1"
  timeout 20 gst-launch-1.0 -q pipewiresrc target-object=Pelmora num-buffers=2 ! videoconvert \
    ! video/x-raw,format=RGBA,width=1230,height=1440 ! filesink location="$1" >/dev/null 2>&1
}
card_is() {  # expected "r g b a" inside the first card's area
  capture "$PELMORA_TMP/frame.raw"
  [ "$(pixel "$PELMORA_TMP/frame.raw" 60 160)" = "$1" ]
}
app_wait 30 card_is "0 0 0 255" || app_fail "no empty board picture: $(pixel "$PELMORA_TMP/frame.raw" 60 160)"

control=$(app_window "Bingo Control")
# Cell 1, top left of the board (1024-wide layout, under the menu bar).
xdotool mousemove --window "$control" 76 195 click 1
app_wait 30 card_is "31 81 219 255" || app_fail "the call did not reach the picture: $(pixel "$PELMORA_TMP/frame.raw" 60 160)"
echo "PASS"
