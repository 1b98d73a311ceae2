'use strict';
// Firefox ESR takes "Pelmora" as a camera through the camera portal, as a browser studio's
// page would (camera_page.js): a page that asks for no rate, then pages that ask for 60 a
// second. No driver: the page reports to the test's server by itself. The operator calls
// numbers in the control window (xdotool) and each call must reach the browser's pixels.
// Runs inside the session run.sh --camera-portal starts (X server, PipeWire, portal, pelmora).

const path = require('node:path');
const fs = require('node:fs');
const { spawn } = require('node:child_process');
const { CameraPage, runSteps } = require('./camera_page');

// A page that asks for no rate gets 30/1, as from real cameras. With the argument 60, the
// pages that ask for 60 a second too, which must get 60/1; not in the test command yet:
// Firefox takes the variable range's entry for them today (its libwebrtc reads that entry as
// a rate of 0, which Firefox counts as fitting any rate asked) and asks PipeWire for 1/1 to
// 30/1, so those pages get 30 a second and the track says 0.
const RATES = process.argv.slice(2).includes('60') ? [30, 60, 60] : [30];

// A fresh profile, as a user who has turned the PipeWire camera on would have it.
const PREFERENCES = {
  // The cameras through the portal (default off: enumerateDevices lists none).
  'media.webrtc.camera.allow-pipewire': true,
  // Firefox's own question (the portal's is answered beforehand).
  'media.navigator.permission.disabled': true,
  // Nothing takes the keyboard from the control window here, and an operator calls numbers
  // there while the browser shows the camera: Firefox holds enumerateDevices (and so the page)
  // until its window has the focus unless told otherwise.
  'media.devices.unfocused.enabled': true,
  // A first start shows no welcome or notice pages and asks nothing.
  'browser.shell.checkDefaultBrowser': false,
  'browser.aboutwelcome.enabled': false,
  'browser.startup.homepage_override.mstone': 'ignore',
  'startup.homepage_welcome_url': '',
  'datareporting.policy.dataSubmissionPolicyBypassNotification': true,
  'datareporting.policy.dataSubmissionEnabled': false,
  'toolkit.telemetry.reportingpolicy.firstRun': false,
  'app.update.auto': false,
  'browser.safebrowsing.malware.enabled': false,
  'browser.safebrowsing.phishing.enabled': false,
  'network.captive-portal-service.enabled': false,
  'network.connectivity-service.enabled': false,
  'extensions.update.enabled': false,
};

function startFirefox(url) {
  const dir = path.join(process.env.PELMORA_TMP, 'firefox');
  const profile = path.join(dir, 'profile');
  const home = path.join(dir, 'home');
  fs.mkdirSync(profile, { recursive: true });
  fs.mkdirSync(home, { recursive: true });
  fs.writeFileSync(path.join(profile, 'user.js'), Object.entries(PREFERENCES)
    .map(([name, value]) => `user_pref(${JSON.stringify(name)}, ${JSON.stringify(value)});\n`).join(''));
  // What it prints goes where run.sh shows the programs' output when a check fails.
  const out = fs.openSync(path.join(process.env.PELMORA_TMP, 'firefox.out'), 'w');
  const err = fs.openSync(path.join(process.env.PELMORA_TMP, 'firefox.err'), 'w');
  // A real window in the test's X server, as a user has it; a home of its own, so that
  // nothing of the machine's user is read or written.
  return spawn('firefox-esr', ['--no-remote', '--new-instance', '--profile', profile, url], {
    detached: true, // its own process group: its helpers end with it
    stdio: ['ignore', out, err],
    env: { ...process.env, HOME: home, MOZ_CRASHREPORTER_DISABLE: '1' },
  });
}

// Asked first, killed after 10 s, with every process it started.
async function stopFirefox(firefox) {
  const ended = new Promise((resolve) => {
    if (firefox.exitCode !== null || firefox.signalCode !== null) resolve();
    else firefox.once('exit', resolve);
  });
  const group = (signal) => { try { process.kill(-firefox.pid, signal); } catch (e) { /* gone */ } };
  group('SIGTERM');
  await Promise.race([ended, new Promise((r) => setTimeout(r, 10000))]);
  group('SIGKILL');
}

async function main() {
  const camera = new CameraPage();
  const url = await camera.listen();
  const firefox = startFirefox(url);
  try {
    const results = await runSteps('Firefox', camera, RATES);
    console.log('rates:', JSON.stringify(results));
    console.log(`PASS: Firefox shows the empty board, then the calls, from the camera "Pelmora", at the rates asked (${RATES})`);
  } finally {
    await stopFirefox(firefox);
    camera.close();
  }
}

main().catch((error) => {
  console.error('FAIL:', error.message);
  process.exit(1);
});
