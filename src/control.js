// Operator page: keeps the list of called numbers and announces every change
// to all windows as `called-numbers-changed` (always the whole list).
'use strict';

const MAX_NUMBERS = 75;
const CALLED_NUMBERS_EVENT = 'called-numbers-changed';

// Oldest call first, latest call last; lives only in this page.
let calledNumbers = [];

const inputForm = document.getElementById('input-form');
const numberInput = document.getElementById('number-input');
const bingoBoard = document.getElementById('bingo-board');
const btnUndo = document.getElementById('btn-undo');
const btnReset = document.getElementById('btn-reset');

function initBoard() {
  bingoBoard.innerHTML = '';
  for (let n = 1; n <= MAX_NUMBERS; n++) {
    const cell = document.createElement('div');
    cell.className = 'board-cell';
    cell.id = 'cell-' + n;
    cell.textContent = String(n);
    cell.addEventListener('click', function () {
      toggleNumber(n);
    });
    bingoBoard.appendChild(cell);
  }
}

function toggleNumber(num) {
  const index = calledNumbers.indexOf(num);
  if (index !== -1) {
    calledNumbers.splice(index, 1);
  } else {
    calledNumbers.push(num);
  }
  syncState();
}

function updateControlUI() {
  // Recomputed from the whole list every time, so the marks can never drift from it.
  for (let n = 1; n <= MAX_NUMBERS; n++) {
    const cell = document.getElementById('cell-' + n);
    if (cell) {
      cell.classList.remove('called');
    }
  }
  calledNumbers.forEach(function (num) {
    const cell = document.getElementById('cell-' + num);
    if (cell) {
      cell.classList.add('called');
    }
  });
}

function syncState() {
  updateControlUI();

  const api = window.__PELMORA__;
  if (!api) {
    console.warn('No se encontró la API global del shell (window.__PELMORA__) durante syncState: ' +
      CALLED_NUMBERS_EVENT + ' no se envía.');
    return;
  }
  // Fire and forget: the list keeps its change whatever happens to the delivery,
  // and the next change sends the whole list again.
  try {
    const sent = api.event.emit(CALLED_NUMBERS_EVENT, { numbers: calledNumbers.slice() });
    if (sent && typeof sent.catch === 'function') {
      sent.catch(function () {});
    }
  } catch (e) {
    // Same as a failed delivery: nothing to do.
  }
}

// The list the shell kept, when this page is loaded again after its web process ended
// (absent on a normal start, and then null). Only what the operations can produce is taken:
// whole numbers from 1 to MAX_NUMBERS, each once, in calling order.
function restoredNumbers() {
  const api = window.__PELMORA__;
  const restored = api && api.event ? api.event.restored : undefined;
  if (!restored || !Object.prototype.hasOwnProperty.call(restored, CALLED_NUMBERS_EVENT)) {
    return null;
  }
  const payload = restored[CALLED_NUMBERS_EVENT];
  const numbers = payload && Array.isArray(payload.numbers) ? payload.numbers : [];
  const list = [];
  numbers.forEach(function (num) {
    if (Number.isInteger(num) && num >= 1 && num <= MAX_NUMBERS && list.indexOf(num) === -1) {
      list.push(num);
    }
  });
  return list;
}

function handleSubmit(event) {
  event.preventDefault();

  const val = parseInt(numberInput.value.trim(), 10);
  numberInput.value = '';
  keepConstraintText();

  if (isNaN(val) || val < 1 || val > MAX_NUMBERS) {
    alert(`Por favor, ingresa un número válido entre 1 y ${MAX_NUMBERS}.`);
    numberInput.focus();
    return;
  }

  if (calledNumbers.indexOf(val) !== -1) {
    alert(`El número ${val} ya fue cantado.`);
    numberInput.focus();
    return;
  }

  calledNumbers.push(val);
  syncState();
  numberInput.focus();
}

function handleUndo() {
  if (calledNumbers.length === 0) {
    alert('No hay números para deshacer.');
    numberInput.focus();
    return;
  }

  calledNumbers.pop();
  syncState();
  numberInput.focus();
}

function handleReset() {
  if (calledNumbers.length === 0) {
    numberInput.focus();
    return;
  }

  if (confirm('¿Estás seguro de que quieres reiniciar el tablero? Se borrarán todos los números cantados.')) {
    calledNumbers = [];
    syncState();
  }
  numberInput.focus();
}

// The field takes a number typed digit by digit. The arrow keys and the wheel, with which the
// web view would step its value (an empty field to its minimum, 1), change nothing: a slip of
// the hand must never call a number nobody typed.
function keepTypedValue(event) {
  if (event.type === 'wheel' || event.key === 'ArrowUp' || event.key === 'ArrowDown' ||
      event.key === 'Up' || event.key === 'Down') {
    event.preventDefault();
  }
}

// What the web view's own bubble says when the field's constraints refuse an entry (a number
// from 1 to MAX_NUMBERS in whole steps), in the page's language: the web engine takes its texts
// from the system's locale, which may be English or none at all. The wording is the web
// engine's own Spanish.
function constraintText(field) {
  const v = field.validity;
  if (v.badInput) return 'Introduzca un número';
  if (v.rangeUnderflow) return `El valor debe ser mayor o igual a ${field.min}`;
  if (v.rangeOverflow) return `El valor debe ser menor o igual a ${field.max}`;
  if (v.stepMismatch) return 'Introduzca un valor válido';
  return '';
}

// Kept current with every change of the field, so that the bubble is worded before the web
// view checks the field. Cleared first: the constraints are then read as the field alone
// states them, and a valid entry carries no message (it would refuse it).
function keepConstraintText() {
  numberInput.setCustomValidity('');
  numberInput.setCustomValidity(constraintText(numberInput));
}

// An entry the field's constraints refused (76, 0, 12.7) stays in sight beside the bubble,
// selected: the next number typed replaces it instead of joining it (76 then 12 would make
// 7612, refused again).
function offerSlipForReplacing() {
  keepConstraintText();
  numberInput.select();
}

inputForm.addEventListener('submit', handleSubmit);
numberInput.addEventListener('input', keepConstraintText);
numberInput.addEventListener('invalid', offerSlipForReplacing);
numberInput.addEventListener('keydown', keepTypedValue);
numberInput.addEventListener('wheel', keepTypedValue, { passive: false });
btnUndo.addEventListener('click', handleUndo);
btnReset.addEventListener('click', handleReset);

initBoard();

const restored = restoredNumbers();
if (restored) {
  // The game goes on: every window already has this list, so nothing is sent until the
  // next change.
  calledNumbers = restored;
  updateControlUI();
} else {
  syncState();
}
