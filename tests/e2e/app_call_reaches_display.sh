# The road of one call through the whole application: the operator clicks number 1 in the
# control window; the control page emits the list, the hidden display page draws the card
# and sends the picture, and the "Pelmora" video source shows it (read with a real PipeWire
# client). A click, not typing: without a window manager the page's field does not get the
# keyboard focus.
# Run by tests/operator/run.sh --window "Bingo Control" (pelmora up, its control window there).

# The board's size, a point inside its first card and the colours there, from the harness.
read -r width height x y empty called <<<"$(python3 -c '
import pelmora_harness as p
x, y = p.card_origin(0)
print(p.WIDTH, p.HEIGHT, x + 15, y + 115, ",".join(map(str, p.BLACK)), ",".join(map(str, p.BLUE)))')"
empty=${empty//,/ } called=${called//,/ }

# Pixel (x, y) of the last whole picture in a raw RGBA capture, as "r g b a".
pixel() {
  python3 - "$1" "$2" "$3" <<'PY'
import sys
import pelmora_harness as p
path, x, y = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
n = p.FRAME_BYTES
d = open(path, 'rb').read()
if len(d) < n:
    print('none'); sys.exit()
f = d[(len(d) // n - 1) * n:][:n]
o = (y * p.WIDTH + x) * 4
print(*f[o:o + 4])
PY
}
capture() {  # file
  rm -f "$1"
  timeout 20 gst-launch-1.0 -q pipewiresrc target-object=Pelmora num-buffers=2 ! videoconvert \
    ! video/x-raw,format=RGBA,width="$width",height="$height" ! filesink location="$1" >/dev/null 2>&1
}
card_is() {  # expected "r g b a" inside the first card's area
  capture "$PELMORA_TMP/frame.raw"
  [ "$(pixel "$PELMORA_TMP/frame.raw" "$x" "$y")" = "$1" ]
}
app_wait 30 card_is "$empty" || app_fail "no empty board picture: $(pixel "$PELMORA_TMP/frame.raw" "$x" "$y")"

control=$(app_window "Bingo Control")
# Cell 1, top left of the board (1024-wide layout, under the menu bar).
xdotool mousemove --window "$control" 76 195 click 1
app_wait 30 card_is "$called" || app_fail "the call did not reach the picture: $(pixel "$PELMORA_TMP/frame.raw" "$x" "$y")"
