"""The mark beside the status line's text, as the operator sees it: the desktop's error icon
(red), warning icon (orange) or check mark (dark grey, neither red nor orange)."""

import pelmora_harness as p

# The mark's field: the first of the line, left of the text.
FIELD_PX = 48
MIN_PX = 6   # pixels of a colour that make a mark of it, at 16 x 16


def mark_of(op):
    """"act", "passing", "ok", or "none", from one capture of the window's status line."""
    foot, op.h = op.h, op.win_h   # the capture down to the window's foot, the line included
    try:
        data = op.capture()
    finally:
        op.h = foot
    red = orange = dark = 0
    for y in range(op.h, op.win_h):
        for x in range(0, min(FIELD_PX, op.w)):
            r, g, b = data[(y * op.w + x) * 4:(y * op.w + x) * 4 + 3]
            if r > 170 and g < 90 and b < 90:
                red += 1
            elif r > 200 and 90 <= g <= 200 and b < 110:
                orange += 1
            elif r + g + b < 3 * 110 and max(r, g, b) - min(r, g, b) < 40:
                dark += 1
    p.log("mark field: %d red, %d orange, %d dark grey pixels" % (red, orange, dark))
    if red >= MIN_PX and orange < MIN_PX:
        return "act"
    if orange >= MIN_PX and red < MIN_PX:
        return "passing"
    if dark >= MIN_PX and red < MIN_PX and orange < MIN_PX:
        return "ok"
    return "none"
