// Display page: draws the called numbers as cards on a fixed 1230x1440 canvas and
// hands the pictures to the loopback frame receiver as raw RGBA bytes, the newest board first.
'use strict';

const CALLED_NUMBERS_EVENT = 'called-numbers-changed';
const FRAME_RECEIVER_URL = 'http://127.0.0.1:45300/';

const canvas = document.getElementById('display-canvas');
const ctx = canvas.getContext('2d');

// The canvas attributes fix the drawing buffer, and with it the size of every frame.
const canvasWidth = 1230;
const canvasHeight = 1440;

const cardWidth = 100;
const cardHeight = 130;
const gap = 30;
const padding = 45;
const blueTheme = '#1f51db';
const paperWhite = '#f2f4f8';
const backgroundColor = '#000000';
const cardBorderWidth = 3;
const borderWidth = 4;
const numberFont = '900 80px "Impact", "Arial Narrow", sans-serif';
const numberOffset = 5;

function renderDisplay(numbers) {
  ctx.fillStyle = backgroundColor;
  ctx.fillRect(0, 0, canvasWidth, canvasHeight);

  let x = padding;
  let y = padding;
  const lastIndex = numbers.length - 1;

  numbers.forEach(function (num, i) {
    const isLast = i === lastIndex;

    ctx.fillStyle = isLast ? blueTheme : paperWhite;
    ctx.fillRect(x, y, cardWidth, cardHeight);

    // Centred on the card's edge minus half the line, so the border stays inside the card.
    ctx.lineWidth = cardBorderWidth;
    ctx.strokeStyle = blueTheme;
    ctx.strokeRect(x + cardBorderWidth / 2, y + cardBorderWidth / 2,
      cardWidth - cardBorderWidth, cardHeight - cardBorderWidth);

    ctx.fillStyle = isLast ? paperWhite : blueTheme;
    ctx.font = numberFont;
    ctx.textAlign = 'center';
    ctx.textBaseline = 'middle';
    ctx.fillText(String(num), x + cardWidth / 2, y + cardHeight / 2 + numberOffset);

    x += cardWidth + gap;
    if (x + cardWidth > canvasWidth - padding) {
      x = padding;
      y += cardHeight + gap;
    }
  });

  ctx.lineWidth = borderWidth;
  ctx.strokeStyle = blueTheme;
  ctx.strokeRect(borderWidth / 2, borderWidth / 2,
    canvasWidth - borderWidth, canvasHeight - borderWidth);

  exportFrame();
}

// Uploads go out one after another: each starts once the previous one has been answered or
// has failed. Started together, a later picture could reach the receiver before an earlier
// one, and the video would then stay on the older board until the next change.
//
// While an upload is on its way, only the newest board waits: a change that comes meanwhile
// replaces the one waiting, which is then never drawn nor sent (it would have been on the air
// for less than one picture's time). When the upload is over, the waiting board is drawn, read
// back and sent at once. A burst of changes thus costs two pictures, not one per change, and
// the video still follows the changes in their order and ends on the latest board.
let uploading = false;
// The list of the board waiting for the way to be free, or null when none waits.
let waitingNumbers = null;
// The board of the latest picture drawn, which is sent again while its upload fails.
let lastNumbers = null;

// An upload takes well under a second. One that is still unanswered after this long (another
// program holding the port and never answering) is given up as failed, so that the pictures
// after it are not held back behind it.
const uploadTimeoutMs = 10000;

// A failed upload (refused, the receiver busy, the connection broken, given up) leaves the
// video on an older board, so the newest board goes again until it is taken: at once when a
// newer board waits, else after a pause that doubles from the first to the last value here.
// A change that comes during a pause ends it: its board goes at once.
const retryFirstMs = 250;
const retryLastMs = 2000;
let retryDelayMs = retryFirstMs;
let retryTimer = null;
// Failures are logged once per board, not once per attempt.
let failureLogged = false;

function showBoard(numbers) {
  waitingNumbers = numbers;
  if (retryTimer !== null) {
    clearTimeout(retryTimer);
    retryTimer = null;
    uploading = false;
  }
  if (!uploading) sendWaitingBoard();
}

function sendWaitingBoard() {
  const numbers = waitingNumbers;
  waitingNumbers = null;
  if (numbers !== lastNumbers) failureLogged = false;
  lastNumbers = numbers;
  renderDisplay(numbers);
}

// Reads the canvas back and starts its upload; once that is over, the board waiting meanwhile
// (if any) goes next, or the same board again after a pause if its upload failed.
function exportFrame() {
  const imageData = ctx.getImageData(0, 0, canvasWidth, canvasHeight);
  uploading = true;
  // Not awaited: the event that brought the change never waits on the receiver.
  sendFrame(imageData.data).then(function (accepted) {
    if (accepted) retryDelayMs = retryFirstMs;
    if (waitingNumbers !== null) {
      uploading = false;
      sendWaitingBoard();
    } else if (!accepted) {
      // Still "uploading" while the pause lasts: only the newest board waits meanwhile.
      retryTimer = setTimeout(function () {
        retryTimer = null;
        uploading = false;
        if (waitingNumbers === null) waitingNumbers = lastNumbers;
        sendWaitingBoard();
      }, retryDelayMs);
      retryDelayMs = Math.min(retryDelayMs * 2, retryLastMs);
    } else {
      uploading = false;
    }
  });
}

// Settles once the upload is over, whatever its outcome, so the next one can follow: true
// when the receiver took the picture.
function sendFrame(bytes) {
  const abort = new AbortController();
  const timer = setTimeout(function () {
    abort.abort(new Error('sin respuesta tras ' + uploadTimeoutMs / 1000 + ' s'));
  }, uploadTimeoutMs);
  let request;
  try {
    request = fetch(FRAME_RECEIVER_URL, {
      method: 'POST',
      mode: 'cors',
      credentials: 'omit',
      headers: { 'Content-Type': 'application/octet-stream' },
      body: bytes,
      signal: abort.signal
    });
  } catch (error) {
    request = Promise.reject(error);
  }
  return request.then(function (response) {
    clearTimeout(timer);
    if (response.ok) return true;
    reportFailure('HTTP ' + response.status);
    return false;
  }, function (error) {
    clearTimeout(timer);
    reportFailure(error);
    return false;
  });
}

function reportFailure(error) {
  if (failureLogged) return;
  failureLogged = true;
  console.error('Error enviando frame al servidor HTTP loopback:', error);
}

// Each payload is the whole state; anything that is not a list draws the empty board.
function numbersOf(payload) {
  const numbers = payload ? payload.numbers : null;
  return Array.isArray(numbers) ? numbers : [];
}

// Events received since the page loaded.
let eventsReceived = 0;

function handleCalledNumbers(event) {
  eventsReceived += 1;
  showBoard(numbersOf(event ? event.payload : null));
}

// The payload the shell kept, when this page is loaded again after its web process ended;
// undefined on a normal start and when nothing had been sent yet.
function restoredPayload() {
  const api = window.__PELMORA__;
  const restored = api && api.event ? api.event.restored : undefined;
  if (!restored || !Object.prototype.hasOwnProperty.call(restored, CALLED_NUMBERS_EVENT)) {
    return undefined;
  }
  return restored[CALLED_NUMBERS_EVENT];
}

let listening;
if (window.__PELMORA__) {
  try {
    listening = window.__PELMORA__.event.listen(CALLED_NUMBERS_EVENT, handleCalledNumbers);
  } catch (error) {
    console.error('No se pudo escuchar ' + CALLED_NUMBERS_EVENT + ':', error);
  }
} else {
  console.warn('No se encontró la API global del shell (window.__PELMORA__): ' +
    'la pantalla no recibirá ' + CALLED_NUMBERS_EVENT + '.');
}

const restored = restoredPayload();
if (restored === undefined) {
  // A normal start: the empty board, at once.
  showBoard([]);
} else {
  // Loaded again after its web process ended: the board the video already shows, never the
  // empty one. A change sent while the page was loading reaches the listener before its
  // registration is confirmed; then that newer board is the first drawn and the kept one is
  // not drawn at all.
  const drawRestored = function () {
    if (eventsReceived === 0) showBoard(numbersOf(restored));
  };
  Promise.resolve(listening).then(drawRestored, drawRestored);
}
