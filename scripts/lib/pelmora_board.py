"""The board picture as a video program receives it: its geometry and colours (from
board.json, which the page tests read too) and what it must look like for a list of calls.
"""

import json
import os


# The board picture's geometry and colours, from the one file the page tests read too.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "board.json")) as _f:
    BOARD = json.load(_f)


WIDTH, HEIGHT = BOARD["width"], BOARD["height"]


FRAME_BYTES = WIDTH * HEIGHT * 4


BLUE = bytes(BOARD["blue"] + [0xFF])


PAPER = bytes(BOARD["paper"] + [0xFF])


BLACK = bytes(BOARD["black"] + [0xFF])


CARD_W, CARD_H, GAP, PAD = BOARD["card_width"], BOARD["card_height"], BOARD["gap"], BOARD["pad"]


COLUMNS = BOARD["columns"]


FRAME_BORDER, CARD_BORDER = BOARD["frame_border"], BOARD["card_border"]


def card_origin(index):
    """Top-left corner of the card of the index-th call (0 = oldest)."""
    return PAD + (CARD_W + GAP) * (index % COLUMNS), PAD + (CARD_H + GAP) * (index // COLUMNS)


def cards_shown(frame, most=75):
    """How many cards a board picture holds, counted from the first: a card's corner pixel
    inside the outer frame is its blue border, the place after the last card is black."""
    n = 0
    while n < most:
        x, y = card_origin(n)
        o = ((y + 1) * WIDTH + x + 1) * 4
        if y + 1 >= HEIGHT - FRAME_BORDER or frame[o:o + 4] != BLUE:
            break
        n += 1
    return n


def _text_zone(x, y):
    """Inside the card's border: where the digits are drawn (font-dependent)."""
    b = CARD_BORDER
    return x + b, y + 20, x + CARD_W - b, min(y + CARD_H - b, HEIGHT)


def expected_picture(numbers):
    """The board for this list, except the pixels of the digits."""
    img = bytearray(BLACK * (WIDTH * HEIGHT))
    last = len(numbers) - 1
    for i in range(len(numbers)):
        x, y = card_origin(i)
        fill = BLUE if i == last else PAPER
        for row in range(y, min(y + CARD_H, HEIGHT)):
            inner = CARD_BORDER <= row - y < CARD_H - CARD_BORDER
            line = (BLUE * CARD_BORDER + fill * (CARD_W - 2 * CARD_BORDER) + BLUE * CARD_BORDER
                    if inner else BLUE * CARD_W)
            off = (row * WIDTH + x) * 4
            img[off:off + CARD_W * 4] = line
    # Outer frame, over everything.
    b = FRAME_BORDER
    for row in range(HEIGHT):
        off = row * WIDTH * 4
        if row < b or row >= HEIGHT - b:
            img[off:off + WIDTH * 4] = BLUE * WIDTH
        else:
            img[off:off + b * 4] = BLUE * b
            img[off + (WIDTH - b) * 4:off + WIDTH * 4] = BLUE * b
    return img


def board_mismatch(frame, numbers):
    """None when the frame shows exactly this list of calls, else a description of the
    first difference. Digits are checked for presence (enough pixels of the text colour
    where the number is drawn) rather than pixel by pixel, since their shape is the font's."""
    if len(frame) != FRAME_BYTES:
        return "frame of %d bytes" % len(frame)
    if frame[3::4] != b"\xff" * (WIDTH * HEIGHT):
        i = next(i for i in range(WIDTH * HEIGHT) if frame[i * 4 + 3] != 0xFF)
        return "alpha %d at (%d,%d)" % (frame[i * 4 + 3], i % WIDTH, i // WIDTH)
    exp = expected_picture(numbers)
    last = len(numbers) - 1
    for i in range(len(numbers)):
        x, y = card_origin(i)
        x0, y0, x1, y1 = _text_zone(x, y)
        if y0 >= HEIGHT - FRAME_BORDER:
            continue
        ink = PAPER if i == last else BLUE
        zone = bytearray()
        for row in range(y0, min(y1, HEIGHT - FRAME_BORDER)):
            a, b = (row * WIDTH + x0) * 4, (row * WIDTH + x1) * 4
            exp[a:b] = frame[a:b]
            zone += frame[a:b]
        if zone.count(ink) < 100:
            return "card %d (number %d at %d,%d): digits not found (%d pixels of ink)" % (
                i, numbers[i], x, y, zone.count(ink))
    if exp == frame:
        return None
    for row in range(HEIGHT):
        a = row * WIDTH * 4
        if exp[a:a + WIDTH * 4] != frame[a:a + WIDTH * 4]:
            for col in range(WIDTH):
                p = a + col * 4
                if exp[p:p + 4] != frame[p:p + 4]:
                    return "pixel (%d,%d) is %s, expected %s" % (
                        col, row, frame[p:p + 4].hex(), exp[p:p + 4].hex())
    return "differs"
