'use strict';
// Chromium takes "Pelmora" as a camera through the camera portal, as a browser studio's page
// would: getUserMedia, the video drawn into a canvas, pixels read back. The operator calls
// numbers in the control window (xdotool) and each call must reach the browser's pixels.
// Runs inside the session run.sh --camera-portal starts (X server, PipeWire, portal, pelmora).

const http = require('node:http');
const path = require('node:path');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const { chromium } = require(path.join(__dirname, '..', 'pages', 'node_modules', 'playwright-core'));

// The board's geometry and colours, from the file the harness reads.
const BOARD = require(path.join(__dirname, '..', '..', 'scripts', 'lib', 'board.json'));
const WIDTH = BOARD.width;
const HEIGHT = BOARD.height;
const BLUE = BOARD.blue;
const PAPER = BOARD.paper;
const BLACK = BOARD.black;
// The browser takes the picture through its own colour conversion (measured: 4 steps at most).
const TOLERANCE = 12;

// A point inside the index-th card (0 = oldest), clear of its border and its digits.
function cardPoint(index) {
  return [BOARD.pad + (BOARD.card_width + BOARD.gap) * (index % BOARD.columns) + 8,
    BOARD.pad + (BOARD.card_height + BOARD.gap) * Math.floor(index / BOARD.columns) + 8];
}

const PAGE = `<!doctype html><html lang="en"><body><canvas id="c" width="${WIDTH}" height="${HEIGHT}"></canvas><script>
  // The browser finds its cameras through the portal after it starts, as a studio page that
  // lists the cameras sees: wait until one is listed (or the time is up) before opening it.
  window.openCamera = async () => {
    for (let waited = 0; waited < 20000; waited += 200) {
      const listed = await navigator.mediaDevices.enumerateDevices();
      if (listed.some((d) => d.kind === 'videoinput')) break;
      await new Promise((r) => setTimeout(r, 200));
    }
    const stream = await navigator.mediaDevices.getUserMedia({ video: true });
    const track = stream.getVideoTracks()[0];
    const video = document.createElement('video');
    video.muted = true;
    video.srcObject = stream;
    await video.play();
    window.cameraVideo = video;
    window.cameraTrack = track;
    const devices = await navigator.mediaDevices.enumerateDevices();
    return { label: track.label, settings: track.getSettings(),
             inputs: devices.filter((d) => d.kind === 'videoinput').map((d) => d.label) };
  };
  window.readPixels = (points) => {
    const video = window.cameraVideo;
    const g = document.getElementById('c').getContext('2d', { willReadFrequently: true });
    g.drawImage(video, 0, 0, ${WIDTH}, ${HEIGHT});
    return { width: video.videoWidth, height: video.videoHeight, state: window.cameraTrack.readyState,
             pixels: points.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3))) };
  };
</script></body></html>`;

function near(actual, expected) {
  return actual.every((v, i) => Math.abs(v - expected[i]) <= TOLERANCE);
}

function fail(message) {
  throw new Error(message);
}

// The operator: back from the browser's window, which took the keyboard when it opened, to
// the control window (as a click on it would), then a number and Enter with no click into the
// field: the page must have kept its field's focus.
function call(number) {
  const ids = execFileSync('xdotool', ['search', '--name', '^Bingo Control$'], { encoding: 'utf8' }).split(/\s+/).filter(Boolean);
  const shown = ids.find((id) => execFileSync('xwininfo', ['-id', id], { encoding: 'utf8' }).includes('IsViewable'));
  if (!shown) fail('no control window on screen');
  execFileSync('xdotool', ['windowfocus', '--sync', shown]);
  execFileSync('xdotool', ['key', '--clearmodifiers', ...String(number).split(''), 'Return']);
}

// Waits until every point shows its colour; returns the last reading either way. The limit is
// generous: the browser draws in software, late on a busy machine.
async function waitForBoard(page, expected, what, limitMs = 40000) {
  const points = expected.map(([p]) => p);
  const deadline = Date.now() + limitMs;
  let reading;
  for (;;) {
    reading = await page.evaluate((pts) => window.readPixels(pts), points);
    if (expected.every(([, colour], i) => near(reading.pixels[i], colour))) return reading;
    if (Date.now() > deadline) {
      fail(`${what}: not in the browser's pixels within ${limitMs} ms: ` +
        expected.map(([p, colour], i) => `(${p}) is ${reading.pixels[i]}, want ${colour}`).join('; '));
    }
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function main() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(PAGE);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    headless: false, // a real window in the test's X server, as a user has it
    args: ['--no-sandbox', '--no-first-run', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      '--enable-features=WebRtcPipeWireCamera', // the "PipeWire Camera support" flag
      '--use-fake-ui-for-media-stream'], // the browser's own question; the portal's is answered
  });
  const page = await browser.newPage();
  try {
    // A page served by 127.0.0.1 is a secure context: getUserMedia is offered.
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    const camera = await page.evaluate(() => window.openCamera());
    console.log('camera:', JSON.stringify(camera));
    if (camera.label !== 'Pelmora') fail(`the track's label is "${camera.label}"`);
    if (!camera.inputs.includes('Pelmora')) fail(`the browser lists ${JSON.stringify(camera.inputs)}`);
    // A page that asks for no rate gets what a real camera gives it: 30 a second.
    if (Math.round(camera.settings.frameRate) !== 30) fail(`the track runs at ${camera.settings.frameRate} a second`);

    // The empty board: blue outer frame, black where the first card will be and in the middle.
    const empty = await waitForBoard(page, [[[1, 1], BLUE], [cardPoint(0), BLACK], [[WIDTH / 2, HEIGHT / 2], BLACK]], 'the empty board');
    if (empty.width !== WIDTH || empty.height !== HEIGHT) fail(`the track is ${empty.width} x ${empty.height}`);
    if (empty.state !== 'live') fail(`the track is ${empty.state}`);

    call(17);
    await waitForBoard(page, [[cardPoint(0), BLUE], [cardPoint(1), BLACK]], 'the call 17 (first card, latest: blue)');
    call(5);
    await waitForBoard(page, [[cardPoint(0), PAPER], [cardPoint(1), BLUE], [cardPoint(2), BLACK]],
      'the call 5 (first card paper, second card blue)');
    const last = await page.evaluate(() => window.readPixels([]));
    if (last.width !== WIDTH || last.height !== HEIGHT || last.state !== 'live') {
      fail(`after the calls the track is ${last.width} x ${last.height}, ${last.state}`);
    }
    console.log('PASS: Chromium shows the empty board, then the calls 17 and 5, from the camera "Pelmora"');
  } catch (error) {
    const where = process.env.PELMORA_ARTIFACTS;
    if (where) {
      fs.mkdirSync(where, { recursive: true });
      await page.screenshot({ path: path.join(where, 'browser.png') }).catch(() => {});
    }
    throw error;
  } finally {
    await browser.close();
    server.close();
  }
}

main().catch((error) => {
  console.error('FAIL:', error.message);
  process.exit(1);
});
