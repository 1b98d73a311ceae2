#!/usr/bin/env bash
# The road of one call through the whole application: the operator clicks number 1 in the
# control window; the control page emits the list, the hidden display page draws the card
# and sends the picture, and the "Pelmora" video source shows it (read with a real PipeWire
# client). A click, not typing: without a window manager the page's field does not get the
# keyboard focus.
source "$(dirname "$0")/lib.sh"
e2e_session pipewire
[ "$E2E_PW" = 1 ] || e2e_fail "needs scripts/lib/pipewire-session.sh"
e2e_wait 90 e2e_port_free || e2e_fail "port 45300 is held by another process"
e2e_start pelmora
e2e_wait 60 e2e_has_window "Bingo Control" || e2e_fail "no control window"
e2e_wait 20 e2e_listening_45300 || e2e_fail "no listener"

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
  capture "$E2E_TMP/frame.raw"
  [ "$(pixel "$E2E_TMP/frame.raw" 60 160)" = "$1" ]
}
e2e_wait 30 card_is "0 0 0 255" || e2e_fail "no empty board picture: $(pixel "$E2E_TMP/frame.raw" 60 160)"

control=$(e2e_window "Bingo Control")
xdotool windowfocus --sync "$control" 2>/dev/null
# Cell 1, top left of the board (1024-wide layout, under the menu bar).
xdotool mousemove --window "$control" 76 195 click 1
e2e_wait 30 card_is "31 81 219 255" || e2e_fail "the call did not reach the picture: $(pixel "$E2E_TMP/frame.raw" 60 160)"
echo "PASS"
