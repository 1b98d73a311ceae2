'use strict';
// Chromium takes "Pelmora" as a camera through the camera portal, as a browser studio's page
// would (camera_page.js): a page that asks for no rate, then pages that ask for 60 a second.
// The operator calls numbers in the control window (xdotool) and each call must reach the
// browser's pixels. Runs inside the session run.sh --camera-portal starts (X server, PipeWire,
// portal, pelmora).

const path = require('node:path');
const fs = require('node:fs');
const { chromium } = require(path.join(__dirname, '..', 'pages', 'node_modules', 'playwright-core'));
const { CameraPage, runSteps } = require('./camera_page');

// libwebrtc takes, of the rates each format lists, the highest, and asks PipeWire for exactly
// the one that fits the page best: 30/1 for no rate (the camera list), 60/1 for 60 (the canvas
// list).
const RATES = [30, 60, 60];

// Chromium's video capture service: a utility process of the browser this test started (so a
// descendant of this process), started again when it crashes.
function captureServices() {
  const parent = (pid) => {
    try {
      return Number(fs.readFileSync(`/proc/${pid}/stat`, 'utf8').replace(/^.*\) /, '').split(' ')[1]);
    } catch (e) {
      return 0;
    }
  };
  const ofBrowser = (pid) => {
    for (let p = parent(pid), up = 0; p > 1 && up < 5; p = parent(p), up++) if (p === process.pid) return true;
    return false;
  };
  return fs.readdirSync('/proc').filter((entry) => /^\d+$/.test(entry)).filter((pid) => {
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('video_capture.mojom.VideoCaptureService');
    } catch (e) {
      return false;
    }
  }).filter((pid) => ofBrowser(Number(pid)));
}

async function main() {
  const camera = new CameraPage();
  const url = await camera.listen();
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
    await page.goto(url);
    const capturer = {
      watch() {
        const before = captureServices();
        return () => {
          const gone = before.filter((pid) => !fs.existsSync(`/proc/${pid}`));
          return gone.length ? `its process ${gone} ended` : null;
        };
      },
    };
    const results = await runSteps('Chromium', camera, RATES, capturer);
    console.log('rates:', JSON.stringify(results));
    console.log('PASS: Chromium shows the empty board, then the calls 17, 5, 42 and 63, from the camera "Pelmora", at the rates asked');
  } catch (error) {
    const where = process.env.PELMORA_ARTIFACTS;
    if (where) {
      fs.mkdirSync(where, { recursive: true });
      await page.screenshot({ path: path.join(where, 'browser.png') }).catch(() => {});
    }
    throw error;
  } finally {
    await browser.close();
    camera.close();
  }
}

main().catch((error) => {
  console.error('FAIL:', error.message);
  process.exit(1);
});
