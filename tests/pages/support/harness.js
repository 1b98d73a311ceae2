'use strict';
// Shared pieces of the page tests: Debian's Chromium through playwright-core, a static
// server for src/, a stand-in of the shell's page-side API, and a loopback sink that
// plays the frame receiver.

const { execFileSync } = require('node:child_process');
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');

const SRC_DIR = path.resolve(__dirname, '..', '..', '..', 'src');
const CHROMIUM = '/usr/bin/chromium';
const FRAME_RECEIVER_ORIGIN = 'http://127.0.0.1:45300';

const CONTENT_TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
};

function listen(server) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => resolve(server.address().port));
  });
}

function close(server) {
  if (typeof server.closeAllConnections === 'function') server.closeAllConnections();
  return new Promise((resolve) => server.close(() => resolve()));
}

// Serves the page files as they are in src/. Also sets a cookie for 127.0.0.1, so that a
// request that carried credentials to the frame receiver (same host, other port) would show it.
async function startStaticServer() {
  const server = http.createServer((req, res) => {
    const name = decodeURIComponent(new URL(req.url, 'http://127.0.0.1').pathname);
    if (name === '/favicon.ico') {
      // The pages have no icon; answer quietly so the console only holds the pages' own messages.
      res.writeHead(204);
      res.end();
      return;
    }
    const file = path.join(SRC_DIR, path.normalize(name));
    if (!file.startsWith(SRC_DIR + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, {
      'Content-Type': CONTENT_TYPES[path.extname(file)] || 'application/octet-stream',
      'Cache-Control': 'no-store',
      'Set-Cookie': 'pelmora-test-session=secret; Path=/; SameSite=Lax',
    });
    res.end(fs.readFileSync(file));
  });
  const port = await listen(server);
  return { port, origin: `http://127.0.0.1:${port}`, close: () => close(server) };
}

// Plays the loopback frame receiver. The browser reaches it as its HTTP proxy, so the page's
// requests to http://127.0.0.1:45300/ arrive here untouched (real preflight, real POST) while
// the tests never depend on port 45300 being free. Every request is recorded.
//   mode 'accept': CORS answers like the real receiver.
//   mode 'drop':   the connection is closed without an answer (a receiver that is not there).
//   mode 'no-cors': answers without any CORS header, so the browser refuses the exchange.
//   mode 'busy':   answers POSTs 503 without CORS headers, as the real receiver refuses an
//                  upload while its memory budget is spent (the preflight is still answered).
//   mode 'busy-readable': the same 503 with CORS permission, so the page can read the status.
// With `hold` set, POSTs are recorded but left unanswered until release() (a receiver that is
// still busy with an upload).
async function startSink() {
  const requests = [];
  const waiters = [];
  const held = [];
  const sink = {
    mode: 'accept',
    hold: false,
    requests,
    get posts() {
      return requests.filter((r) => r.method === 'POST');
    },
    get preflights() {
      return requests.filter((r) => r.method === 'OPTIONS');
    },
  };

  function settle() {
    for (let i = waiters.length - 1; i >= 0; i--) {
      if (waiters[i].test()) {
        waiters[i].resolve();
        waiters.splice(i, 1);
      }
    }
  }

  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      const entry = {
        requestLine: `${req.method} ${req.url} HTTP/${req.httpVersion}`,
        method: req.method,
        url: req.url,
        headers: req.headers,
        body: Buffer.concat(chunks),
        at: Date.now(),
        answered: sink.mode,
      };
      requests.push(entry);

      if (sink.mode === 'drop') {
        req.socket.destroy();
      } else if (sink.mode === 'no-cors') {
        res.writeHead(req.method === 'OPTIONS' ? 204 : 200, { 'Content-Length': '0' });
        res.end();
      } else if (sink.mode.startsWith('busy') && req.method === 'POST') {
        const headers = { 'Content-Length': '0' };
        if (sink.mode === 'busy-readable') headers['Access-Control-Allow-Origin'] = '*';
        res.writeHead(503, headers);
        res.end();
      } else if (req.method === 'OPTIONS') {
        res.writeHead(204, {
          'Access-Control-Allow-Origin': '*',
          'Access-Control-Allow-Methods': 'POST, OPTIONS',
          'Access-Control-Allow-Headers': '*',
          'Access-Control-Max-Age': '86400',
          'Content-Length': '0',
        });
        res.end();
      } else if (req.method === 'POST') {
        const answer = () => {
          res.writeHead(200, { 'Access-Control-Allow-Origin': '*', 'Content-Length': '0' });
          res.end();
        };
        if (sink.hold) held.push(answer); else answer();
      } else {
        res.writeHead(404, { 'Content-Length': '0' });
        res.end();
      }
      settle();
    });
  });

  sink.port = await listen(server);
  sink.waitFor = (test, what, timeoutMs = 60000) => {
    if (test()) return Promise.resolve();
    return new Promise((resolve, reject) => {
      const waiter = { test };
      const timer = setTimeout(() => {
        const i = waiters.indexOf(waiter);
        if (i !== -1) waiters.splice(i, 1);
        reject(new Error(`sink: timed out waiting for ${what}; got ${requests.map((r) => r.requestLine).join(', ')}`));
      }, timeoutMs);
      waiter.resolve = () => {
        clearTimeout(timer);
        resolve();
      };
      waiters.push(waiter);
    });
  };
  sink.waitForPosts = (n) => sink.waitFor(() => sink.posts.length >= n, `${n} POST(s)`);
  sink.release = () => {
    sink.hold = false;
    for (const answer of held.splice(0)) answer();
  };
  sink.close = () => close(server);
  return sink;
}

async function launchBrowser() {
  // playwright-core gives every launch a new temporary --user-data-dir and removes it on close.
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
  });
}

// The face the pages' "Arial Narrow" is drawn in. The application's web view (WebKitGTK) takes
// fontconfig's metric alias for it (Liberation Sans Narrow); Chromium takes fontconfig's
// aliases only for the families it knows, and would draw the lists' last resort, the generic
// sans-serif, in whatever the release happens to have (Liberation Sans on Debian 12, DejaVu
// Sans on Debian 13, whose digits are wider than a card). Both pages' font lists end in
// sans-serif, so the test's browser is given this face as its sans-serif, and draws the pages
// in the face the web view draws them in, on either release.
const WEB_VIEW_FACE = execFileSync('fc-match', ['-f', '%{family[0]}', 'Arial Narrow'], { encoding: 'utf8' }).trim();

// A page of the context, its generic sans-serif set to the web view's face. The setting
// lives as long as the DevTools session that made it, so the session is kept with the page.
async function newPage(context) {
  const page = await context.newPage();
  const session = await context.newCDPSession(page);
  await session.send('Page.setFontFamilies', { fontFamilies: { sansSerif: WEB_VIEW_FACE } });
  return page;
}

// A context whose page server is reached directly and whose every other loopback request
// goes to the sink (the proxy), which is how the frame receiver's fixed URL reaches it.
function newContext(browser, { staticServer, sink, viewport }) {
  const options = { viewport: viewport || { width: 1024, height: 768 } };
  if (sink) {
    options.proxy = {
      server: `http://127.0.0.1:${sink.port}`,
      bypass: `127.0.0.1:${staticServer.port}`,
    };
  }
  return browser.newContext(options);
}

// Stand-in of the shell's page-side global API, installed before the page's own scripts.
// It records every emit and lets the test deliver events to the page's listeners.
// With `options.restored` it plays a load after the page's web process ended: the shell's
// hand-over, window.__PELMORA__.event.restored, read-only as the shell defines it. With
// `options.catchUp` as well, a listener gets that payload as soon as it registers, before
// its registration is confirmed: what the shell does for a change sent while the page loaded.
function installPelmoraStub(options) {
  const emitted = [];
  const listeners = {};
  window.__pelmoraTest = {
    emitted,
    listeners,
    deliver(name, payload) {
      const handlers = (listeners[name] || []).slice();
      handlers.forEach((h) => h({ event: name, id: 1, payload }));
      return handlers.length;
    },
    listenerCount() {
      return Object.keys(listeners).reduce((n, k) => n + listeners[k].length, 0);
    },
  };
  window.__PELMORA__ = {
    event: {
      emit(name, payload) {
        // A copy, as the real bus serialises the payload when it is sent.
        emitted.push({ name, payload: JSON.parse(JSON.stringify(payload)) });
        return Promise.resolve();
      },
      listen(name, handler) {
        (listeners[name] = listeners[name] || []).push(handler);
        const unlisten = () => {
          const list = listeners[name] || [];
          const i = list.indexOf(handler);
          if (i !== -1) list.splice(i, 1);
        };
        if (options && Object.prototype.hasOwnProperty.call(options, 'catchUp')) {
          const payload = JSON.parse(JSON.stringify(options.catchUp));
          // Delivered from a task of its own, then the confirmation, as the shell's scripts run.
          return new Promise((resolve) => {
            setTimeout(() => {
              handler({ event: name, id: 1, payload });
              setTimeout(() => resolve(unlisten), 0);
            }, 0);
          });
        }
        return Promise.resolve(unlisten);
      },
    },
  };
  if (options && Object.prototype.hasOwnProperty.call(options, 'restored')) {
    const freeze = (v) => {
      if (v !== null && typeof v === 'object') {
        Object.keys(v).forEach((k) => freeze(v[k]));
        Object.freeze(v);
      }
      return v;
    };
    Object.defineProperty(window.__PELMORA__.event, 'restored', {
      value: freeze(options.restored),
      enumerable: true,
    });
  }
}

// Collects console messages and uncaught page errors.
function watchConsole(page) {
  const log = { messages: [], pageErrors: [] };
  page.on('console', (m) => log.messages.push({ type: m.type(), text: m.text() }));
  page.on('pageerror', (e) => log.pageErrors.push(String(e)));
  log.ofType = (type) => log.messages.filter((m) => m.type === type);
  return log;
}

module.exports = {
  FRAME_RECEIVER_ORIGIN,
  startStaticServer,
  startSink,
  launchBrowser,
  newContext,
  newPage,
  installPelmoraStub,
  watchConsole,
};
