'use strict';
// The display page (index.html) in Chromium: what it draws for each list of called numbers
// and what it sends to the loopback frame receiver, played here by a recording sink.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  FRAME_RECEIVER_ORIGIN, startStaticServer, startSink, launchBrowser, newContext, newPage,
  installPelmoraStub, watchConsole,
} = require('./support/harness');
const {
  FRAME_BYTES, BLUE, PAPER, BLACK, pixel, checkFrame,
} = require('./support/frame');
const { decodePng } = require('./support/png');

const EVENT = 'called-numbers-changed';
const SEND_ERROR = 'Error enviando frame al servidor HTTP loopback:';
// The page runs in a window of the display window's configured size.
const DISPLAY_VIEWPORT = { width: 320, height: 360 };

let browser;
let staticServer;
// Everything a test opened, closed in the end also when the test failed half-way.
const opened = new Set();

before(async () => {
  staticServer = await startStaticServer();
  browser = await launchBrowser();
});

after(async () => {
  for (const d of opened) await d.close();
  if (browser) await browser.close();
  if (staticServer) await staticServer.close();
});

// `restored`: the shell's hand-over, as on a load after the page's web process ended.
// `clock`: the page's timers on the browser's fake clock (Playwright's page.clock), which
// moves only when the test moves it; window.__uploadsStarted counts the page's fetch calls.
async function openDisplay({ stub = true, sinkMode = 'accept', viewport = DISPLAY_VIEWPORT, restored, catchUp, clock = false } = {}) {
  const sink = await startSink();
  sink.mode = sinkMode;
  const d = { sink };
  d.close = async () => {
    opened.delete(d);
    if (d.context) await d.context.close();
    await sink.close();
  };
  opened.add(d);
  const context = await newContext(browser, { staticServer, sink, viewport });
  d.context = context;
  const page = await newPage(context);
  const log = watchConsole(page);
  const options = {};
  if (restored !== undefined) options.restored = restored;
  if (catchUp !== undefined) options.catchUp = catchUp;
  if (stub) await page.addInitScript(installPelmoraStub, options);
  if (clock) {
    // Installed, the fake clock still runs on its own; paused, it moves only with runFor.
    const start = Date.now();
    await page.clock.install({ time: start });
    await page.clock.pauseAt(start + 1000);
    await page.addInitScript(() => {
      const realFetch = window.fetch;
      window.__uploadsStarted = 0;
      window.fetch = function (...args) {
        window.__uploadsStarted += 1;
        return realFetch.apply(this, args);
      };
    });
  }
  await page.goto(`${staticServer.origin}/index.html`);
  Object.assign(d, {
    page, context, log,
    deliver: (payload) => page.evaluate(([name, p]) => window.__pelmoraTest.deliver(name, p), [EVENT, payload]),
    sendErrors: () => log.ofType('error').filter((m) => m.text.startsWith(SEND_ERROR)),
  });
  // Waits until at least `n` send errors are logged, or the time is up; the caller checks.
  d.waitForSendErrors = async (n, timeoutMs = 60000) => {
    const deadline = Date.now() + timeoutMs;
    while (d.sendErrors().length < n && Date.now() < deadline) await page.waitForTimeout(50);
  };
  // The page script's own state (its top-level bindings): nothing on its way, nothing waiting
  // and no attempt planned. From then on nothing is sent until the next change.
  d.waitAtRest = () => page.waitForFunction(() => !uploading && waitingNumbers === null && retryTimer === null,
    null, { polling: 20 });
  // A pause between two attempts of a failed board is running.
  d.waitPausing = () => page.waitForFunction(() => retryTimer !== null, null, { polling: 20 });
  d.uploadsStarted = () => page.evaluate(() => window.__uploadsStarted);
  return d;
}

// Waits until the page has sent `n` frames in all and is at rest, and checks that no further
// frame followed: one drawing, one POST. (The page is at rest only once its last upload has
// been answered, which the sink does after recording it.)
async function expectFrames(d, n) {
  await d.sink.waitForPosts(n);
  await d.waitAtRest();
  assert.equal(d.sink.posts.length, n, 'one POST per drawing');
  return d.sink.posts[n - 1].body;
}

function expectBoard(frame, count, label) {
  const { problems, cards } = checkFrame(frame, count);
  assert.deepEqual(problems, [], label);
  cards.forEach((c, i) => {
    // The digits are there, in the card's ink colour, and centred on the card's text point.
    assert.ok(c.exactInk > 20, `${label}: card ${i} has digits in its ink colour`);
    const midX = (c.box.left + c.box.right) / 2;
    assert.ok(Math.abs(midX - (c.x + 50)) <= 8, `${label}: card ${i} digits centred across (ink middle ${midX})`);
    if (c.y + 130 <= 1436) {
      const midY = (c.box.top + c.box.bottom) / 2;
      assert.ok(Math.abs(midY - (c.y + 70)) <= 12, `${label}: card ${i} digits around y + 70 (ink middle ${midY})`);
    }
  });
  return cards;
}

const rgb = (p) => p.slice(0, 3);

describe('display page', () => {
  it('shows the whole picture in its window, scaled to fit and centred on black', async () => {
    // One card: the latest call, solid blue, at the top left of the board.
    const d = await openDisplay({ restored: { [EVENT]: { numbers: [17] } } });
    await expectFrames(d, 1);
    const shot = decodePng(await d.page.screenshot());
    assert.deepEqual([shot.width, shot.height], [DISPLAY_VIEWPORT.width, DISPLAY_VIEWPORT.height]);
    // 1230x1440 into 320x360 is a quarter: 307.5 wide, from x = 6.25 to 313.75, full height.
    const blue = (p) => p[2] > 120 && p[2] > p[0] + 60;
    const black = (p) => p.every((c) => c <= 8);
    const spots = [
      // [x, y, test, what]
      [2, 180, black, 'left of the picture'],
      [317, 180, black, 'right of the picture'],
      [160, 0, blue, 'the frame along the top edge of the window'],
      [160, 359, blue, 'the frame along the bottom edge of the window'],
      [6, 180, blue, 'the left side of the frame'],
      [313, 180, blue, 'the right side of the frame'],
      [160, 180, black, 'the background of the board'],
      [22, 16, blue, 'the card, a quarter of its place on the board'],
      [50, 16, black, 'the gap after the card'],
    ];
    for (const [x, y, test, what] of spots) {
      assert.ok(test(shot.pixel(x, y)), `${what}: (${x}, ${y}) is ${shot.pixel(x, y)}`);
    }
    await d.close();
  });

  it('sends the empty board once at load, as a CORS POST of the raw frame to the receiver', async () => {
    const d = await openDisplay();
    const frame = await expectFrames(d, 1);

    const [preflight, post] = d.sink.requests;
    assert.equal(d.sink.requests.length, 2);
    assert.equal(preflight.requestLine, `OPTIONS ${FRAME_RECEIVER_ORIGIN}/ HTTP/1.1`);
    assert.equal(preflight.headers['access-control-request-method'], 'POST');
    assert.equal(preflight.headers['access-control-request-headers'], 'content-type');
    assert.equal(preflight.headers.origin, staticServer.origin);

    assert.equal(post.requestLine, `POST ${FRAME_RECEIVER_ORIGIN}/ HTTP/1.1`);
    assert.equal(post.headers.host, '127.0.0.1:45300');
    assert.equal(post.headers['content-type'], 'application/octet-stream');
    assert.equal(post.headers['content-length'], String(FRAME_BYTES));
    assert.equal(post.headers['sec-fetch-mode'], 'cors');
    assert.equal(post.headers.origin, staticServer.origin);
    // The page's host has a cookie; a request without credentials does not carry it.
    assert.ok((await d.context.cookies(staticServer.origin)).length > 0, 'the page host set a cookie');
    assert.equal(post.headers.cookie, undefined);
    assert.equal(post.body.length, FRAME_BYTES);

    // Black, with the 4-pixel blue frame on all four edges.
    expectBoard(frame, 0, 'empty board');
    for (const [x, y, colour] of [
      [0, 700, BLUE], [3, 700, BLUE], [4, 700, BLACK], [1226, 700, BLUE], [1225, 700, BLACK],
      [600, 0, BLUE], [600, 3, BLUE], [600, 4, BLACK], [600, 1436, BLUE], [600, 1435, BLACK], [1229, 1439, BLUE],
    ]) {
      assert.deepEqual(rgb(pixel(frame, x, y)), colour, `(${x}, ${y})`);
    }
    assert.deepEqual(d.sendErrors(), []);
    assert.deepEqual(d.log.pageErrors, []);
    await d.close();
  });

  it('comes back from a reload after its web process ended with the kept board, not the empty one', async () => {
    // [what the shell hands over, cards of the one picture sent at load]
    const cases = [
      [{ [EVENT]: { numbers: [17, 5, 40] } }, 3],
      [{ [EVENT]: { numbers: Array.from({ length: 75 }, (_, i) => i + 1) } }, 75],
      [{ [EVENT]: { numbers: [] } }, 0],
      [{ [EVENT]: { numbers: null } }, 0],
      [{ [EVENT]: null }, 0],
      // Nothing had been sent before the process ended: the empty board, as at any start.
      [{}, 0],
      [{ other: { numbers: [1, 2] } }, 0],
    ];
    for (const [restored, count] of cases) {
      const label = JSON.stringify(restored).slice(0, 60);
      const d = await openDisplay({ restored });
      const frame = await expectFrames(d, 1);
      expectBoard(frame, count, label);
      if (count === 3) {
        assert.deepEqual(rgb(pixel(frame, 48, 48)), PAPER, `${label}: first card light`);
        assert.deepEqual(rgb(pixel(frame, 308, 48)), BLUE, `${label}: last card solid blue`);
      }
      assert.equal(await d.page.evaluate(() => window.__pelmoraTest.listenerCount()), 1, label);
      assert.deepEqual(d.log.pageErrors, [], label);
      await d.close();
    }
  });

  it('draws only the newer board when a call sent while it was loading reaches it at once', async () => {
    // [kept list, what the shell delivers when the page listens, cards of the one picture]
    const cases = [
      [[17, 5], { numbers: [17, 5, 40] }, 3],
      [[17, 5], { numbers: [] }, 0],   // reset while loading: the empty board is the current one
      [[17, 5], {}, 0],
    ];
    for (const [kept, catchUp, count] of cases) {
      const label = `${JSON.stringify(kept)} then ${JSON.stringify(catchUp)}`;
      const d = await openDisplay({ restored: { [EVENT]: { numbers: kept } }, catchUp });
      expectBoard(await expectFrames(d, 1), count, label);
      await d.deliver({ numbers: [1, 2, 3, 4] });
      expectBoard(await expectFrames(d, 2), 4, `${label}, then the next call`);
      await d.close();
    }
  });

  it('follows the calls after coming back, from what it missed while loading on', async () => {
    const d = await openDisplay({ restored: { [EVENT]: { numbers: [17, 5] } } });
    expectBoard(await expectFrames(d, 1), 2, 'kept board');
    // What the shell delivers when the page listens (a call made while it was loading),
    // then an ordinary call.
    await d.deliver({ numbers: [17, 5, 40] });
    expectBoard(await expectFrames(d, 2), 3, 'missed call');
    await d.deliver({ numbers: [17, 5, 40, 8] });
    expectBoard(await expectFrames(d, 3), 4, 'next call');
    assert.deepEqual(d.sendErrors(), []);
    await d.close();
  });

  it('draws each list as cards in reading order, the latest call solid blue', async () => {
    const d = await openDisplay();
    await expectFrames(d, 1);
    const ten = [3, 14, 25, 36, 47, 58, 69, 70, 11, 22];
    const all = Array.from({ length: 75 }, (_, i) => ((i * 29) % 75) + 1);
    // [list, [x, y, expected colour] spot checks from the board's geometry]
    const cases = [
      [[17], [[45, 45, BLUE], [144, 174, BLUE], [48, 48, BLUE], [141, 171, BLUE],
        [44, 45, BLACK], [145, 45, BLACK], [45, 175, BLACK], [175, 45, BLACK]]],
      [[5, 12], [[45, 45, BLUE], [47, 47, BLUE], [48, 48, PAPER], [141, 171, PAPER], [144, 174, BLUE],
        [175, 45, BLUE], [178, 48, BLUE], [271, 171, BLUE], [274, 174, BLUE], [160, 100, BLACK]]],
      [ten, [[1085, 45, BLUE], [1088, 48, PAPER], [1184, 174, BLUE], [1185, 100, BLACK],
        [45, 205, BLUE], [48, 208, BLUE], [141, 331, BLUE], [175, 205, BLACK]]],
      [all, [[45, 1325, BLUE], [48, 1328, PAPER], [46, 1435, BLUE], [60, 1435, PAPER],
        [178, 1328, PAPER], [305, 1325, BLUE], [308, 1328, BLUE], [380, 1435, BLUE],
        [435, 1325, BLACK], [60, 1436, BLUE], [1088, 1168, PAPER]]],
      // Whatever the page is given becomes a card: out-of-range and repeated numbers too.
      [[0, 99, 99], [[48, 48, PAPER], [178, 48, PAPER], [308, 48, BLUE]]],
    ];
    let sent = 1;
    for (const [list, spots] of cases) {
      const label = `[${list.length > 5 ? `${list.length} numbers` : list}]`;
      await d.deliver({ numbers: list });
      sent += 1;
      const frame = await expectFrames(d, sent);
      const cards = expectBoard(frame, list.length, label);
      for (const [x, y, colour] of spots) {
        assert.deepEqual(rgb(pixel(frame, x, y)), colour, `${label} at (${x}, ${y})`);
      }
      assert.deepEqual(cards.map((c) => c.last), list.map((_, i) => i === list.length - 1), label);
    }
    assert.equal(d.sink.preflights.length + d.sink.posts.length, d.sink.requests.length);
    assert.deepEqual(d.sendErrors(), []);
    assert.deepEqual(d.log.pageErrors, []);
    await d.close();
  });

  it('takes every payload as the whole list and a missing or null list as empty', async () => {
    const d = await openDisplay();
    await expectFrames(d, 1);
    const cases = [
      [{ numbers: [8, 9] }, 2],
      [{}, 0],
      [{ numbers: [1] }, 1],
      [{ numbers: null }, 0],
      [{ numbers: [40, 41, 42], extra: 'ignored' }, 3],
      [null, 0],
    ];
    let sent = 1;
    for (const [payload, cards] of cases) {
      await d.deliver(payload);
      sent += 1;
      const frame = await expectFrames(d, sent);
      expectBoard(frame, cards, JSON.stringify(payload));
    }
    assert.deepEqual(d.log.pageErrors, []);
    await d.close();
  });

  it('sends one picture at a time; while one is on its way only the newest board waits', async () => {
    const d = await openDisplay();
    await expectFrames(d, 1);
    // The receiver keeps the next upload unanswered; meanwhile a burst of changes comes in,
    // each in a task of its own, as the shell delivers them.
    d.sink.hold = true;
    await d.deliver({ numbers: [7] });
    await d.sink.waitForPosts(2);
    for (let n = 2; n <= 14; n++) {
      await d.deliver({ numbers: Array.from({ length: n }, (_, i) => i + 7) });
    }
    await d.page.waitForTimeout(700);
    assert.equal(d.sink.posts.length, 2, 'no upload starts while the previous one is unanswered');
    // The waiting board is not drawn before its turn: the canvas holds the picture on its way.
    const cardsOnCanvas = await d.page.evaluate(() => {
      const c = document.getElementById('display-canvas').getContext('2d');
      let n = 0;
      while (n < 9 && c.getImageData(45 + 130 * n, 45, 1, 1).data[2] === 219) n++;
      return n;
    });
    assert.equal(cardsOnCanvas, 1, 'the canvas holds the board being sent');

    d.sink.release();
    await expectFrames(d, 3);
    expectBoard(d.sink.posts[1].body, 1, 'the upload that was on its way');
    const cards = expectBoard(d.sink.posts[2].body, 14, 'the newest board, sent when the way was free');
    assert.deepEqual(cards.map((c) => c.last), cards.map((_, i) => i === 13));
    // A failed upload does not hold up the ones after it. (The browser may retry a POST whose
    // connection was dropped, so only the errors are counted here.)
    d.sink.mode = 'drop';
    await d.deliver({ numbers: [1] });
    await d.deliver({ numbers: [1, 2] });
    await d.waitForSendErrors(2);
    assert.equal(d.sendErrors().length, 2, 'each failed upload logged once');
    d.sink.mode = 'accept';
    // The newest board that failed goes again by itself until it is taken: wait until it has
    // been, so that the count below starts from a page with nothing on its way (on a busy
    // machine its next attempt may come at any moment).
    const switched = d.sink.posts.length;
    await d.sink.waitFor(() => d.sink.posts.slice(switched).some((p) => p.answered === 'accept'
      && checkFrame(p.body, 2).problems.length === 0), 'the failed board taken when sent again');
    const before = d.sink.posts.length;
    await d.deliver({ numbers: [1, 2, 3] });
    const last = await expectFrames(d, before + 1);
    expectBoard(last, 3, 'after failed uploads');
    assert.equal(d.sendErrors().length, 2);
    assert.deepEqual(d.log.pageErrors, []);
    await d.close();
  });

  it('sends the changes in their order, skips only boards overtaken while waiting, ends on the latest', async () => {
    const board = (n) => ({ numbers: Array.from({ length: n }, (_, i) => 75 - i) });
    // [case, steps, cards of each picture sent after the empty board]. Steps: a number n is a
    // change to a board of n cards delivered in a task of its own; { burst: [n...] } several
    // changes delivered in one task; 'hold' keeps the uploads unanswered, 'release' answers
    // them and every later one; { holdAfter: k } holds again once k pictures after the empty
    // board have been sent.
    const cases = [
      ['one change while another is on its way', ['hold', 1, 2, 'release'], [1, 2]],
      ['a long burst while the way is held', ['hold', 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 'release'], [1, 12]],
      ['a burst in one task while the way is free', [{ burst: [1, 2, 3, 4, 5, 6, 7, 8, 9, 10] }], [1, 10]],
      ['taken back and reset while waiting', ['hold', 3, 4, 5, 2, 0, 'release'], [3, 0]],
      ['the newest waiting board equal to the one on its way', ['hold', 3, 4, 3, 'release'], [3, 3]],
      ['two bursts, each after the way was free again',
        ['hold', 1, 2, 3, 'release', { holdAfter: 2 }, 4, 5, 6, 'release'], [1, 3, 4, 6]],
    ];
    for (const [what, steps, expected] of cases) {
      const d = await openDisplay();
      await expectFrames(d, 1);
      for (const step of steps) {
        if (step === 'hold') {
          d.sink.hold = true;
        } else if (step === 'release') {
          d.sink.release();
        } else if (typeof step === 'object' && step.holdAfter !== undefined) {
          await d.sink.waitForPosts(1 + step.holdAfter);
          // ... and the page has its answer (the page script's own state: the way is free).
          await d.page.waitForFunction(() => !uploading && waitingNumbers === null);
          d.sink.hold = true;
        } else if (typeof step === 'object') {
          await d.page.evaluate(([name, payloads]) => {
            payloads.forEach((p) => window.__pelmoraTest.deliver(name, p));
          }, [EVENT, step.burst.map(board)]);
        } else {
          await d.deliver(board(step));
        }
      }
      await expectFrames(d, 1 + expected.length);
      d.sink.posts.slice(1).forEach((post, i) => {
        const cards = expectBoard(post.body, expected[i], `${what}: picture ${i + 1}`);
        assert.deepEqual(cards.map((c) => c.last), cards.map((_, j) => j === expected[i] - 1), what);
      });
      assert.deepEqual(d.sendErrors(), [], what);
      assert.deepEqual(d.log.pageErrors, [], what);
      await d.close();
    }
  });

  it('sends the newest board again, with growing pauses, until the receiver takes it', async () => {
    // The pauses on the page's own clock, which the test moves: each attempt comes when its
    // pause is over, not a millisecond before.
    const PAUSES = [250, 500, 1000, 2000, 2000];
    for (const [mode, what] of [
      ['drop', 'the connection is closed unanswered'],
      ['busy', 'the receiver answers 503, unreadable to the page (as the real one does)'],
      ['busy-readable', 'the receiver answers 503 with CORS permission'],
    ]) {
      const d = await openDisplay({ clock: true });
      await expectFrames(d, 1);
      d.sink.mode = mode;
      await d.deliver({ numbers: [7, 8] });
      // Attempts keep coming while it fails, no call needed.
      for (const [i, pause] of PAUSES.entries()) {
        await d.waitPausing();
        const started = await d.uploadsStarted();
        await d.page.clock.runFor(pause - 1);
        assert.equal(await d.uploadsStarted(), started, `${what}: attempt ${i + 2} before its pause of ${pause} ms`);
        await d.page.clock.runFor(1);
        assert.equal(await d.uploadsStarted(), started + 1, `${what}: attempt ${i + 2} after its pause of ${pause} ms`);
      }
      await d.sink.waitForPosts(1 + 1 + PAUSES.length);
      const attempts = d.sink.posts.slice(1);
      for (const post of attempts) expectBoard(post.body, 2, `${what}: the attempt's board`);
      // The receiver takes pictures again: the next attempt goes through and is the last.
      await d.waitPausing();
      d.sink.mode = 'accept';
      await d.page.clock.runFor(2000);
      await d.waitAtRest();
      const started = await d.uploadsStarted();
      await d.page.clock.runFor(3000);  // longer than the longest pause: no attempt after it
      assert.equal(await d.uploadsStarted(), started, `${what}: an attempt after the board was taken`);
      const accepted = d.sink.posts.filter((p) => p.answered === 'accept');
      assert.equal(accepted.length, 2, `${what}: the empty board and the resent one, once`);
      assert.equal(d.sink.posts[d.sink.posts.length - 1].answered, 'accept', `${what}: nothing sent after it was taken`);
      expectBoard(accepted[1].body, 2, `${what}: the board taken`);
      assert.equal(d.sendErrors().length, 1, `${what}: the failure is logged once for the board, not per attempt`);
      assert.deepEqual(d.log.pageErrors, [], what);
      await d.close();
    }
  });

  it('sends a change made while a failed board waits for its next attempt at once, in its place', async () => {
    const d = await openDisplay({ clock: true });
    await expectFrames(d, 1);
    d.sink.mode = 'busy';
    await d.deliver({ numbers: [7] });
    // Three failed attempts: the pauses of 250 and 500 ms run out on the page's clock; the
    // pause before the next attempt is now 1 s.
    for (const pause of [250, 500]) {
      await d.waitPausing();
      await d.page.clock.runFor(pause);
    }
    await d.waitPausing();
    assert.equal(d.sink.posts.length, 4);
    d.sink.mode = 'accept';
    const before = d.sink.posts.length;
    const started = await d.uploadsStarted();
    await d.deliver({ numbers: [7, 9] });
    assert.equal(await d.uploadsStarted(), started + 1, 'the change goes at once, its pause not waited out');
    await d.sink.waitForPosts(before + 1);
    await d.waitAtRest();
    await d.page.clock.runFor(2500);  // longer than the pause that was cut short
    assert.equal(await d.uploadsStarted(), started + 1, 'the failed board is not sent again after the newer one');
    const after = d.sink.posts.slice(before);
    assert.equal(after.length, 1, 'the failed board is not sent again after the newer one');
    assert.equal(after[0].answered, 'accept');
    expectBoard(after[0].body, 2, 'the change, not the failed board again');
    await d.close();
  });

  it('gives up an upload left unanswered for 10 s, logs it and sends the next picture', async () => {
    const d = await openDisplay();
    await expectFrames(d, 1);
    d.sink.hold = true;
    const started = Date.now();
    await d.deliver({ numbers: [7] });
    await d.sink.waitForPosts(2);
    await d.deliver({ numbers: [7, 8] });
    await d.waitForSendErrors(1, 30000);
    const waited = Date.now() - started;
    assert.equal(d.sendErrors().length, 1, 'the unanswered upload is reported as failed');
    assert.ok(waited >= 10000, `given up ${waited} ms after the drawing, not before 10 s`);
    await d.sink.waitForPosts(3);   // the next picture went out then
    d.sink.release();
    const frame = await expectFrames(d, 3);
    expectBoard(frame, 2, 'the picture after the given-up upload');
    assert.deepEqual(d.log.pageErrors, []);
    await d.close();
  });

  for (const [mode, what] of [['drop', 'the receiver closes the connection unanswered'], ['no-cors', 'the receiver gives no CORS permission']]) {
    it(`logs the send error and goes on drawing when ${what}`, async () => {
      const d = await openDisplay({ sinkMode: mode });
      const waitErrors = async (n) => {
        await d.waitForSendErrors(n);
        await d.page.waitForTimeout(300);
        assert.equal(d.sendErrors().length, n, `${n} send error(s)`);
      };
      await waitErrors(1);
      assert.ok(d.sink.requests.length >= 1, 'the page did try to send');

      await d.deliver({ numbers: [17] });
      await waitErrors(2);
      await d.deliver({ numbers: [5, 12] });
      await waitErrors(3);
      for (const e of d.sendErrors()) assert.match(e.text, /^Error enviando frame al servidor HTTP loopback: TypeError/);

      // The drawing went on: the canvas holds the latest list.
      const canvasFrame = await d.page.evaluate(() => {
        const c = document.getElementById('display-canvas');
        const bytes = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let text = '';
        for (let i = 0; i < bytes.length; i += 0x8000) {
          text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
        }
        return btoa(text);
      });
      expectBoard(Buffer.from(canvasFrame, 'base64'), 2, 'canvas after failed sends');
      assert.deepEqual(d.sink.posts.filter((p) => p.body.length > 0 && mode === 'no-cors'), []);
      assert.deepEqual(d.log.pageErrors, []);
      await d.close();
    });
  }

  it('warns, listens to nothing and still sends the empty board when the shell API is absent', async () => {
    const d = await openDisplay({ stub: false });
    const frame = await expectFrames(d, 1);
    expectBoard(frame, 0, 'empty board without the API');
    const warnings = d.log.ofType('warning').filter((m) => m.text.includes('__PELMORA__'));
    assert.equal(warnings.length, 1);
    assert.deepEqual(d.log.pageErrors, []);
    await d.close();
  });

  it('sends the full 1230x1440 frame whatever the window size', async () => {
    for (const viewport of [{ width: 1230, height: 1440 }, { width: 900, height: 300 }]) {
      const d = await openDisplay({ viewport });
      await expectFrames(d, 1);
      await d.deliver({ numbers: [21, 22] });
      const frame = await expectFrames(d, 2);
      expectBoard(frame, 2, `${viewport.width}x${viewport.height}`);
      await d.close();
    }
  });
});
