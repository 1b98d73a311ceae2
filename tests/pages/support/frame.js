'use strict';
// Checks a received frame pixel by pixel against the board's geometry: the blue outer
// frame, black background, cards with a blue border, light cards and one solid
// blue last card. Inside a card only the card's two colours and their blends may appear
// (the digits, anti-aliased); glyph shapes are not checked, as they depend on the fonts.

const path = require('node:path');

// The board's geometry and colours, from the one file the Python harness reads too.
const BOARD = require(path.join(__dirname, '..', '..', '..', 'scripts', 'lib', 'board.json'));
const WIDTH = BOARD.width;
const HEIGHT = BOARD.height;
const FRAME_BYTES = WIDTH * HEIGHT * 4;
const BLUE = BOARD.blue;
const PAPER = BOARD.paper;
const BLACK = BOARD.black;

// A row of cards, each card_width + gap apart across and card_height + gap down, the first at
// (pad, pad).
function cardOrigin(i) {
  return {
    x: BOARD.pad + (BOARD.card_width + BOARD.gap) * (i % BOARD.columns),
    y: BOARD.pad + (BOARD.card_height + BOARD.gap) * Math.floor(i / BOARD.columns),
  };
}

function pixel(frame, x, y) {
  const o = (y * WIDTH + x) * 4;
  return [frame[o], frame[o + 1], frame[o + 2], frame[o + 3]];
}

const same = (p, c) => p[0] === c[0] && p[1] === c[1] && p[2] === c[2];
const between = (p, a, b) => [0, 1, 2].every((k) => p[k] >= Math.min(a[k], b[k]) - 1 && p[k] <= Math.max(a[k], b[k]) + 1);

// Returns { problems: [first few mismatches], cards: [{ ink, exactInk, box }] }.
function checkFrame(frame, count) {
  const problems = [];
  const note = (text) => {
    if (problems.length < 10) problems.push(text);
  };
  if (frame.length !== FRAME_BYTES) {
    return { problems: [`frame has ${frame.length} bytes, not ${FRAME_BYTES}`], cards: [] };
  }

  const owner = new Int32Array(WIDTH * HEIGHT).fill(-1);
  const cards = [];
  for (let i = 0; i < count; i++) {
    const { x, y } = cardOrigin(i);
    cards.push({ x, y, last: i === count - 1, ink: 0, exactInk: 0, box: null });
    for (let py = y; py < Math.min(y + BOARD.card_height, HEIGHT); py++) {
      for (let px = x; px < Math.min(x + BOARD.card_width, WIDTH); px++) owner[py * WIDTH + px] = i;
    }
  }

  const edge = BOARD.frame_border;
  const border = BOARD.card_border;
  const isColour = (o, c) => frame[o] === c[0] && frame[o + 1] === c[1] && frame[o + 2] === c[2];
  const where = (x, y) => `(${x}, ${y}) is ${pixel(frame, x, y).slice(0, 3)}`;
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      const o = (y * WIDTH + x) * 4;
      if (frame[o + 3] !== 255) note(`alpha ${frame[o + 3]} at (${x}, ${y})`);
      if (x < edge || y < edge || x >= WIDTH - edge || y >= HEIGHT - edge) {
        if (!isColour(o, BLUE)) note(`outer frame ${where(x, y)}`);
        continue;
      }
      const i = owner[y * WIDTH + x];
      if (i === -1) {
        if (!isColour(o, BLACK)) note(`background ${where(x, y)}`);
        continue;
      }
      const card = cards[i];
      const dx = x - card.x;
      const dy = y - card.y;
      if (dx < border || dy < border || dx >= BOARD.card_width - border || dy >= BOARD.card_height - border) {
        if (!isColour(o, BLUE)) note(`border of card ${i} ${where(x, y)}`);
        continue;
      }
      const fill = card.last ? BLUE : PAPER;
      const ink = card.last ? PAPER : BLUE;
      if (isColour(o, fill)) continue;
      const p = pixel(frame, x, y);
      if (!between(p, fill, ink)) {
        note(`inside card ${i} ${where(x, y)}`);
        continue;
      }
      card.ink++;
      if (same(p, ink)) card.exactInk++;
      const b = card.box || (card.box = { left: x, right: x, top: y, bottom: y });
      b.left = Math.min(b.left, x);
      b.right = Math.max(b.right, x);
      b.top = Math.min(b.top, y);
      b.bottom = Math.max(b.bottom, y);
    }
  }
  return { problems, cards };
}

module.exports = { WIDTH, HEIGHT, FRAME_BYTES, BLUE, PAPER, BLACK, cardOrigin, pixel, checkFrame };
