'use strict';
// A browser takes "Pelmora" as a camera, as a browser studio's page would: getUserMedia, the
// video drawn into a canvas, pixels read back. What the browser checks share: the page, which
// drives itself (any browser can run it, none needs a driver), the test's little HTTP server
// that serves it and hears what it sees, the operator's calls in the control window (xdotool),
// and what PipeWire says the browser asked for and got.
//
// The page opens the camera with the constraints of the test's current step and, every 200 ms,
// POSTs what it sees (the track's label and settings, the frames counted, the colours at the
// points the test asked for); the answer is the step the test wants now and its points.

const http = require('node:http');
const path = require('node:path');
const { execFileSync } = require('node:child_process');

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

const PAGE = `<!doctype html><html lang="en"><head><meta charset="utf-8"><title>camera</title>
<style>video { width: 246px; height: 288px; } canvas { display: none; }</style></head><body>
<video id="v" muted playsinline></video><canvas id="c" width="${WIDTH}" height="${HEIGHT}"></canvas><script>
'use strict';
const video = document.getElementById('v');
const g = document.getElementById('c').getContext('2d', { willReadFrequently: true });
let step = -1;
let stream = null;
let opened = null;
let error = null;
let frames = 0;

// Every picture the page is given to show, as a studio page that paces its own drawing by
// the video counts them.
function countFrames(s) {
  const counted = () => {
    if (video.srcObject !== s) return;
    frames += 1;
    video.requestVideoFrameCallback(counted);
  };
  video.requestVideoFrameCallback(counted);
}

async function open(constraints) {
  if (stream) stream.getTracks().forEach((t) => t.stop());
  stream = null; opened = null; error = null; frames = 0;
  // The browser finds its cameras through the portal after it starts, as a studio page that
  // lists the cameras sees: wait until one is listed (or the time is up) before opening it.
  for (let waited = 0; waited < 20000; waited += 200) {
    const listed = await navigator.mediaDevices.enumerateDevices();
    if (listed.some((d) => d.kind === 'videoinput')) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  try {
    const s = await navigator.mediaDevices.getUserMedia({ video: constraints });
    video.srcObject = s;
    await video.play();
    stream = s;
    countFrames(s);
    const devices = await navigator.mediaDevices.enumerateDevices();
    opened = { label: s.getVideoTracks()[0].label,
               inputs: devices.filter((d) => d.kind === 'videoinput').map((d) => d.label) };
  } catch (e) {
    error = e.name + ': ' + e.message;
  }
}

function look(points) {
  if (!stream) return null;
  const track = stream.getVideoTracks()[0];
  g.drawImage(video, 0, 0, ${WIDTH}, ${HEIGHT});
  return { width: video.videoWidth, height: video.videoHeight, state: track.readyState,
           settings: track.getSettings(), frames, at: performance.now(),
           // The frames the camera delivered to the track, where the browser counts them.
           delivered: track.stats ? track.stats.totalFrames : null,
           points, pixels: points.map(([x, y]) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3))) };
}

(async () => {
  let want = { step: -1, points: [] };
  for (;;) {
    if (want.step !== step) {
      step = want.step;
      await open(want.video);
    }
    const body = JSON.stringify({ step, opened, error, seen: look(want.points) });
    try {
      want = await (await fetch('/report', { method: 'POST', body })).json();
    } catch (e) {
      // The test is not there yet or has ended: try again.
    }
    await new Promise((r) => setTimeout(r, 200));
  }
})();
</script></body></html>`;

function fail(message) {
  throw new Error(message);
}

function near(actual, expected) {
  return actual.every((v, i) => Math.abs(v - expected[i]) <= TOLERANCE);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Waits until probe() returns a value (not undefined); fails with describe() after limitMs.
async function waitFor(what, probe, describe, limitMs) {
  const deadline = Date.now() + limitMs;
  for (;;) {
    const value = probe();
    if (value !== undefined) return value;
    if (Date.now() > deadline) fail(`${what}: not within ${limitMs / 1000} s: ${describe()}`);
    await sleep(100);
  }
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

function fraction(f) {
  if (f && typeof f.num === 'number') return `${f.num}/${f.denom}`;
  return JSON.stringify(f); // a choice: an enumeration or a range
}

// What PipeWire says of each program linked to Pelmora: the rates its stream asks for (its
// EnumFormat) and the rate the link settled on (its Format).
function pelmoraConsumers() {
  const objects = JSON.parse(execFileSync('pw-dump', { encoding: 'utf8', timeout: 20000 }));
  const nodes = objects.filter((o) => o.type === 'PipeWire:Interface:Node');
  const source = nodes.find((n) => n.info.props['node.name'] === 'Pelmora');
  if (!source) return [];
  const linked = new Set(objects.filter((o) => o.type === 'PipeWire:Interface:Link' &&
    o.info['output-node-id'] === source.id).map((o) => o.info['input-node-id']));
  return nodes.filter((n) => linked.has(n.id)).map((n) => {
    const params = n.info.params || {};
    return { name: n.info.props['node.name'],
             asked: (params.EnumFormat || []).map((f) => fraction(f.framerate)),
             got: (params.Format || []).map((f) => fraction(f.framerate))[0] };
  });
}

// The test's side of the page: its HTTP server, the step it wants and what the page saw last.
class CameraPage {
  constructor() {
    this.opened = 0; // the page reopens the camera whenever the step it is given changes
    this.want = { step: -1, points: [] };
    this.report = null;
    this.server = http.createServer((req, res) => {
      if (req.method === 'POST' && req.url === '/report') {
        let body = '';
        req.on('data', (chunk) => { body += chunk; });
        req.on('end', () => {
          try { this.report = JSON.parse(body); } catch (e) { /* a cut report: the next one */ }
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.end(JSON.stringify(this.want));
        });
        return;
      }
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    });
  }

  // A page served by 127.0.0.1 is a secure context: getUserMedia is offered.
  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    return `http://127.0.0.1:${this.server.address().port}/`;
  }

  close() {
    this.server.close();
    this.server.closeAllConnections();
  }

  // What the page saw in the current step, once it has read the points asked now.
  seen() {
    const r = this.report;
    if (!r || r.step !== this.want.step || !r.seen) return null;
    if (JSON.stringify(r.seen.points) !== JSON.stringify(this.want.points)) return null;
    return r.seen;
  }

  // The camera opened with these constraints; returns the label and devices listed.
  async open(video) {
    this.opened += 1;
    const step = this.opened;
    this.want = { step, video, points: [] };
    const r = await waitFor(`the camera opened with ${JSON.stringify(video)}`,
      () => (this.report && this.report.step === step && (this.report.opened || this.report.error) ? this.report : undefined),
      () => JSON.stringify(this.report), 90000);
    if (r.error) fail(`getUserMedia(${JSON.stringify({ video })}): ${r.error}`);
    return r.opened;
  }

  // Waits until every point shows its colour; returns what the page saw. The limit is
  // generous: the browser draws in software, late on a busy machine.
  async board(expected, what, limitMs = 40000) {
    this.want = { ...this.want, points: expected.map(([p]) => p) };
    return waitFor(what, () => {
      const s = this.seen();
      return s && expected.every(([, colour], i) => near(s.pixels[i], colour)) ? s : undefined;
    }, () => {
      const s = this.seen();
      return s ? expected.map(([p, colour], i) => `(${p}) is ${s.pixels[i]}, want ${colour}`).join('; ') : 'no reading';
    }, limitMs);
  }

  // Frames a second over `seconds`, as the page counted them (and as the browser says the
  // camera delivered them, where it tells).
  async rate(seconds) {
    const first = await waitFor('a reading', () => this.seen() || undefined, () => JSON.stringify(this.report), 10000);
    await sleep(seconds * 1000);
    const last = await waitFor('a reading', () => {
      const s = this.seen();
      return s && s.at > first.at ? s : undefined;
    }, () => JSON.stringify(this.report), 10000);
    const span = (last.at - first.at) / 1000;
    return { counted: (last.frames - first.frames) / span,
             delivered: last.delivered === null ? null : (last.delivered - first.delivered) / span,
             settings: last.settings };
  }
}

// The link between Pelmora and the browser at `rate`/1: waits until PipeWire shows it (the
// camera of a former step may still be closing); returns what the browser asked and got.
async function pipewireLink(rate, limitMs = 20000) {
  let consumers = [];
  const want = `${rate}/1`;
  return waitFor(`PipeWire linking Pelmora to the browser at ${want}`, () => {
    consumers = pelmoraConsumers();
    return consumers.length === 1 && consumers[0].got === want ? consumers[0] : undefined;
  }, () => `linked: ${JSON.stringify(consumers)}`, limitMs);
}

// A page that asks for a rate gets it; one that asks for none gets what real cameras give a
// browser, 30 a second. Counted frames are a rate, not a timing promise: within a third of it
// either way on a busy machine, which still tells 60 from 30.
function checkRate(what, asked, measured) {
  const low = asked * 2 / 3;
  const high = asked * 4 / 3;
  if (!(measured.counted >= low && measured.counted <= high)) {
    fail(`${what}: the page counted ${measured.counted.toFixed(1)} frames a second, want ${asked} (${low} to ${high})`);
  }
}

// Opens the camera and waits for PipeWire's link at `rate`; once more if the browser's own
// capture service crashed meanwhile (Debian's Chromium 156 does, now and then on a busy
// machine: a FATAL in libwebrtc's PipeWire capture when the stream's first callbacks come
// while it still starts the capture), as a user would after the page says the camera could not
// start or stays black. Any other failure stands.
async function openCamera(page, video, rate, what, capturer) {
  const attempt = async () => ({ camera: await page.open(video), link: await pipewireLink(rate) });
  const crashed = capturer.watch();
  try {
    return await attempt();
  } catch (error) {
    const crash = crashed();
    if (!crash) throw error;
    console.log(`${what}: ${error.message}; the browser's capture service crashed (${crash}): the camera opened again`);
    return attempt();
  }
}

// The steps every browser runs, one camera opened after another in the same page: a page
// that asks for no rate (the empty board, then two calls), then pages that ask for 60 a
// second as a studio page would (ideal, then exact), each with a call of its own. `rates`
// gives, for each step, the rate the browser must ask PipeWire for and get; the steps run as
// far as it goes. capturer.watch(), where the browser's capture service can be watched,
// returns a function that tells whether that service has crashed since. Returns what each
// step measured, for the log.
async function runSteps(browser, page, rates, capturer = { watch: () => () => null }) {
  const steps = [
    { name: 'no rate', video: true,
      calls: [[17, [[cardPoint(0), BLUE], [cardPoint(1), BLACK]], 'the call 17 (first card, latest: blue)'],
        [5, [[cardPoint(0), PAPER], [cardPoint(1), BLUE], [cardPoint(2), BLACK]], 'the call 5 (first card paper, second card blue)']] },
    { name: 'frameRate 60', video: { frameRate: 60 },
      calls: [[42, [[cardPoint(1), PAPER], [cardPoint(2), BLUE], [cardPoint(3), BLACK]], 'the call 42 (third card blue)']] },
    { name: 'frameRate exact 60', video: { frameRate: { exact: 60 } },
      calls: [[63, [[cardPoint(2), PAPER], [cardPoint(3), BLUE], [cardPoint(4), BLACK]], 'the call 63 (fourth card blue)']] },
  ];
  const results = [];
  for (const [index, step] of steps.slice(0, rates.length).entries()) {
    const rate = rates[index];
    const what = `${browser}, a page asking ${step.name}`;
    const { camera, link } = await openCamera(page, step.video, rate, what, capturer);
    if (camera.label !== 'Pelmora') fail(`${what}: the track's label is "${camera.label}"`);
    if (!camera.inputs.includes('Pelmora')) fail(`${what}: the browser lists ${JSON.stringify(camera.inputs)}`);
    if (link.asked.length !== 1 || link.asked[0] !== `${rate}/1`) fail(`${what}: the browser asks PipeWire for ${JSON.stringify(link.asked)}, want ${rate}/1`);

    if (index === 0) {
      // The empty board: blue outer frame, black where the first card will be and in the middle.
      await page.board([[[1, 1], BLUE], [cardPoint(0), BLACK], [[WIDTH / 2, HEIGHT / 2], BLACK]], `${what}: the empty board`);
    }
    for (const [number, expected, shown] of step.calls) {
      call(number);
      await page.board(expected, `${what}: ${shown}`);
    }
    const measured = await page.rate(4);
    console.log(`${what}: asked PipeWire for ${link.asked}, got ${link.got}; the track says ${measured.settings.frameRate} a second; ` +
      `the page counted ${measured.counted.toFixed(1)} frames a second` +
      (measured.delivered === null ? '' : `, the camera delivered ${measured.delivered.toFixed(1)}`));
    if (Math.round(measured.settings.frameRate) !== rate) fail(`${what}: the track runs at ${measured.settings.frameRate} a second, want ${rate}`);
    checkRate(what, rate, measured);
    const last = page.seen();
    if (last.width !== WIDTH || last.height !== HEIGHT || last.state !== 'live') {
      fail(`${what}: the track is ${last.width} x ${last.height}, ${last.state}`);
    }
    results.push({ step: step.name, asked: link.asked[0], got: link.got, settings: measured.settings.frameRate,
                   counted: measured.counted, delivered: measured.delivered });
  }
  return results;
}

module.exports = { CameraPage, runSteps, fail };
