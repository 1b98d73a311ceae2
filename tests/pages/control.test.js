'use strict';
// The operator page (control.html) in Chromium, with a stand-in of the shell's API that
// records every `called-numbers-changed` the page emits.

const { describe, it, before, after } = require('node:test');
const assert = require('node:assert/strict');
const {
  startStaticServer, launchBrowser, newContext, installPelmoraStub, watchConsole,
} = require('./support/harness');

const EVENT = 'called-numbers-changed';
const RANGE_MESSAGE = 'Por favor, ingresa un número válido entre 1 y 75.';
const UNDO_EMPTY_MESSAGE = 'No hay números para deshacer.';
const RESET_QUESTION = '¿Estás seguro de que quieres reiniciar el tablero? Se borrarán todos los números cantados.';
const alreadyCalled = (n) => `El número ${n} ya fue cantado.`;

let browser;
let staticServer;

before(async () => {
  staticServer = await startStaticServer();
  browser = await launchBrowser();
});

after(async () => {
  if (browser) await browser.close();
  if (staticServer) await staticServer.close();
});

// Opens the page in a fresh context. Dialogs are recorded and answered: alerts are closed,
// confirmations get the answer in `ui.confirmAnswer` (accept by default).
// `restored`: the shell's hand-over, as on a load after the page's web process ended.
async function openControl({ stub = true, viewport, restored } = {}) {
  const context = await newContext(browser, { staticServer, viewport });
  const page = await context.newPage();
  const ui = { page, context, dialogs: [], confirmAnswer: true, log: watchConsole(page) };
  page.on('dialog', async (d) => {
    ui.dialogs.push({ type: d.type(), message: d.message() });
    if (d.type() === 'confirm' && !ui.confirmAnswer) await d.dismiss();
    else await d.accept();
  });
  if (stub) await page.addInitScript(installPelmoraStub, restored === undefined ? {} : { restored });
  await page.goto(`${staticServer.origin}/control.html`);
  await page.waitForSelector('#cell-75');

  ui.emitted = () => page.evaluate(() => window.__pelmoraTest.emitted);
  // The payloads' lists, after checking that every emit is our event with only `numbers`.
  ui.sent = async () => {
    const emitted = await ui.emitted();
    for (const e of emitted) {
      assert.equal(e.name, EVENT);
      assert.deepEqual(Object.keys(e.payload), ['numbers']);
    }
    return emitted.map((e) => e.payload.numbers);
  };
  ui.marked = () => page.$$eval('.board-cell.called', (cells) => cells.map((c) => Number(c.textContent)));
  ui.list = () => page.evaluate(() => calledNumbers.slice());
  ui.focusId = () => page.evaluate(() => (document.activeElement ? document.activeElement.id : null));
  ui.fieldValue = () => page.inputValue('#number-input');
  ui.enter = async (text) => {
    await page.fill('#number-input', text);
    await page.press('#number-input', 'Enter');
  };
  ui.blur = () => page.evaluate(() => document.activeElement && document.activeElement.blur());
  return ui;
}

const sorted = (list) => list.slice().sort((a, b) => a - b);

describe('control page', () => {
  it('shows the operator its texts, accents intact, every control by its name and the 75 numbers in reading order', async () => {
    const ui = await openControl();
    const { page } = ui;
    const texts = [
      page.getByRole('heading', { name: 'BINGO - PANEL DE CONTROL' }),
      page.getByText('SELECCIÓN DIRECTA (CLIC PARA MARCAR/DESMARCAR)', { exact: true }),
    ];
    const controls = [
      page.getByPlaceholder('Ingresar número por teclado (1-75) y presionar Enter...', { exact: true }),
      page.getByRole('button', { name: 'Cantar Número', exact: true }),
      page.getByRole('button', { name: 'Deshacer Último', exact: true }),
      page.getByRole('button', { name: 'Reiniciar Partida', exact: true }),
    ];
    for (const shown of [...texts, ...controls]) {
      assert.equal(await shown.count(), 1, String(shown));
      assert.ok(await shown.isVisible(), `${shown} is visible`);
    }
    for (const control of controls) assert.ok(await control.isEnabled(), `${control} is enabled`);
    // The badge is written in lower case and shown in capitals.
    assert.equal(await page.getByText('Operando', { exact: true }).innerText(), 'OPERANDO');
    // What the pointer resting on a button tells the operator.
    assert.equal(await page.getByRole('button', { name: 'Deshacer Último' }).getAttribute('title'),
      'Deshacer el último número cantado');
    assert.equal(await page.getByRole('button', { name: 'Reiniciar Partida' }).getAttribute('title'),
      'Reiniciar toda la partida');

    // The numbers 1 to 75, each once, visible, read left to right and then row by row.
    assert.equal(await page.getByText('76', { exact: true }).count(), 0, 'no number after 75');
    const boxes = [];
    for (let n = 1; n <= 75; n++) {
      const cell = page.getByText(String(n), { exact: true });
      assert.equal(await cell.count(), 1, `number ${n} shown once`);
      boxes.push(await cell.boundingBox());
    }
    boxes.forEach((box, i) => {
      assert.ok(box && box.width > 0 && box.height > 0, `number ${i + 1} has a place on the board`);
      if (i === 0) return;
      const before = boxes[i - 1];
      const sameRow = Math.abs(box.y - before.y) < 1;
      assert.ok(sameRow ? box.x > before.x : box.y >= before.y + before.height,
        `number ${i + 1} comes after ${i} in reading order`);
    });
    assert.deepEqual(ui.log.pageErrors, []);
    await ui.context.close();
  });

  it('sends the empty list exactly once at load, marks nothing, listens to nothing and focuses the field', async () => {
    const ui = await openControl();
    assert.deepEqual(await ui.sent(), [[]]);
    assert.deepEqual(await ui.marked(), []);
    assert.equal(await ui.page.evaluate(() => window.__pelmoraTest.listenerCount()), 0);
    assert.equal(await ui.focusId(), 'number-input');
    assert.deepEqual(ui.log.pageErrors, []);
    await ui.context.close();
  });

  it('comes back from a reload after its web process ended with the kept list, sending nothing', async () => {
    // [what the shell hands over, list the page takes, what it sends at start]
    const cases = [
      [{ [EVENT]: { numbers: [17, 5, 40] } }, [17, 5, 40], []],
      [{ [EVENT]: { numbers: [] } }, [], []],
      // Only what the operations can produce is taken: 1..75, whole, each once, in order.
      [{ [EVENT]: { numbers: [0, 5, 5, 76, '7', 12.5, null, 12, -1, 75] } }, [5, 12, 75], []],
      [{ [EVENT]: { numbers: null } }, [], []],
      [{ [EVENT]: null }, [], []],
      [{ [EVENT]: { numbers: [3] }, other: 1 }, [3], []],
      // Nothing had been sent before the process ended: a start like any other.
      [{}, [], [[]]],
      [{ other: { numbers: [3] } }, [], [[]]],
    ];
    for (const [restored, list, sentAtStart] of cases) {
      const label = JSON.stringify(restored);
      const ui = await openControl({ restored });
      assert.deepEqual(await ui.list(), list, label);
      assert.deepEqual(await ui.marked(), sorted(list), label);
      assert.deepEqual(await ui.sent(), sentAtStart, label);
      assert.equal(await ui.focusId(), 'number-input', label);
      assert.deepEqual(ui.log.pageErrors, [], label);
      await ui.context.close();
    }
  });

  it('goes on with the same game after coming back', async () => {
    const ui = await openControl({ restored: { [EVENT]: { numbers: [17, 5, 40] } } });
    const steps = [
      // [action, argument, message shown or null, list afterwards, sent]
      ['enter', '5', alreadyCalled(5), [17, 5, 40], false],
      ['enter', '8', null, [17, 5, 40, 8], true],
      ['click', 17, null, [5, 40, 8], true],
      ['undo', null, null, [5, 40], true],
    ];
    const expected = [];
    for (const [action, arg, message, list, sends] of steps) {
      ui.dialogs.length = 0;
      if (action === 'enter') await ui.enter(arg);
      else if (action === 'click') await ui.page.click(`#cell-${arg}`);
      else await ui.page.click('#btn-undo');
      const label = `${action} ${arg}`;
      assert.deepEqual(ui.dialogs, message ? [{ type: 'alert', message }] : [], label);
      if (sends) expected.push(list);
      assert.deepEqual(await ui.sent(), expected, label);
      assert.deepEqual(await ui.marked(), sorted(list), label);
    }
    // The kept list is the shell's and read-only; the page works on its own copy.
    assert.deepEqual(
      await ui.page.evaluate((name) => window.__PELMORA__.event.restored[name].numbers, EVENT),
      [17, 5, 40]);
    ui.confirmAnswer = true;
    await ui.page.click('#btn-reset');
    assert.deepEqual((await ui.sent()).at(-1), []);
    assert.deepEqual(await ui.marked(), []);
    await ui.context.close();
  });

  it('toggles numbers by cell clicks and sends the whole list after each click', async () => {
    const ui = await openControl();
    const steps = [
      [5, [5]],
      [12, [5, 12]],
      [40, [5, 12, 40]],
      [12, [5, 40]],
      [12, [5, 40, 12]],
    ];
    const expected = [[]];
    for (const [n, list] of steps) {
      await ui.page.click(`#cell-${n}`);
      expected.push(list);
      assert.deepEqual(await ui.sent(), expected, `after clicking ${n}`);
      assert.deepEqual(await ui.marked(), sorted(list), `marks after clicking ${n}`);
      // A cell click leaves the focus alone: it does not go back to the field.
      assert.notEqual(await ui.focusId(), 'number-input', `focus after clicking ${n}`);
    }
    assert.deepEqual(await ui.list(), [5, 40, 12]);
    assert.deepEqual(ui.dialogs, []);
    await ui.context.close();
  });

  it('calls numbers typed into the field and refuses invalid or repeated entries', async () => {
    const ui = await openControl();
    // [how the entry is made, what is typed, message shown or null, list afterwards]
    const cases = [
      ['enter', '5', null, [5]],
      ['button', '12', null, [5, 12]],
      ['enter', '  7 ', null, [5, 12, 7]],
      ['enter', '07', alreadyCalled(7), [5, 12, 7]],
      ['button', '12', alreadyCalled(12), [5, 12, 7]],
      ['enter', '', RANGE_MESSAGE, [5, 12, 7]],
      ['enter', '75', null, [5, 12, 7, 75]],
      ['enter', '1', null, [5, 12, 7, 75, 1]],
    ];
    let expected = [[]];
    for (const [how, text, message, list] of cases) {
      ui.dialogs.length = 0;
      await ui.blur();
      if (how === 'enter') {
        await ui.enter(text);
      } else {
        await ui.page.fill('#number-input', text);
        await ui.page.click('#input-form button[type="submit"]');
      }
      const label = `entry ${JSON.stringify(text)} by ${how}`;
      assert.deepEqual(ui.dialogs, message ? [{ type: 'alert', message }] : [], label);
      if (!message) expected = expected.concat([list]);
      assert.deepEqual(await ui.sent(), expected, label);
      assert.deepEqual(await ui.marked(), sorted(list), label);
      assert.equal(await ui.fieldValue(), '', `${label}: field emptied`);
      assert.equal(await ui.focusId(), 'number-input', `${label}: field focused`);
      assert.equal(ui.page.url(), `${staticServer.origin}/control.html`, `${label}: no navigation`);
    }
    await ui.context.close();
  });

  it('never changes a typed number or an empty field by the arrow keys or the wheel', async () => {
    const ui = await openControl();
    const { page } = ui;
    const field = page.locator('#number-input');
    const box = await field.boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    // [what is typed first, the slips, the list afterwards, message or null]
    const cases = [
      ['', ['ArrowUp'], [], RANGE_MESSAGE],
      ['', ['ArrowDown'], [], RANGE_MESSAGE],
      ['5', ['ArrowUp', 'ArrowUp'], [5], null],
      ['50', ['ArrowDown'], [5, 50], null],
      ['7', ['wheel-up', 'wheel-up', 'wheel-down'], [5, 50, 7], null],
      ['', ['wheel-up'], [5, 50, 7], RANGE_MESSAGE],
    ];
    for (const [text, slips, list, message] of cases) {
      const label = `${JSON.stringify(text)} then ${slips.join(' ')}`;
      ui.dialogs.length = 0;
      await field.focus();
      if (text) await page.keyboard.type(text);
      for (const slip of slips) {
        if (slip.startsWith('wheel')) {
          await page.mouse.wheel(0, slip === 'wheel-up' ? -120 : 120);
        } else {
          await page.keyboard.press(slip);
        }
      }
      assert.equal(await ui.fieldValue(), text, `${label}: the field as typed`);
      await page.keyboard.press('Enter');
      assert.deepEqual(ui.dialogs, message ? [{ type: 'alert', message }] : [], label);
      assert.deepEqual(await ui.list(), list, label);
    }
    await ui.context.close();
  });

  it('leaves entries that break the field constraints to the form validation', async () => {
    const ui = await openControl();
    for (const text of ['0', '76', '-3', '12.7']) {
      ui.dialogs.length = 0;
      await ui.enter(text);
      // The browser stops the submit before the handler: no message, nothing sent, value kept.
      assert.deepEqual(ui.dialogs, [], text);
      assert.equal(await ui.fieldValue(), text, text);
      assert.deepEqual(await ui.sent(), [[]], text);
    }
    await ui.context.close();
  });

  it("words the web view's own bubble in Spanish and lets the next number replace the refused entry", async () => {
    const ui = await openControl();
    const { page } = ui;
    // [what the operator types, the bubble's text, the number typed next, list afterwards];
    // the field's value is the slip itself, or empty where it is no number at all (1e).
    const cases = [
      ['76', 'El valor debe ser menor o igual a 75', '12', [12]],
      ['99', 'El valor debe ser menor o igual a 75', '13', [12, 13]],
      ['100', 'El valor debe ser menor o igual a 75', '14', [12, 13, 14]],
      ['0', 'El valor debe ser mayor o igual a 1', '15', [12, 13, 14, 15]],
      ['-3', 'El valor debe ser mayor o igual a 1', '16', [12, 13, 14, 15, 16]],
      ['12.7', 'Introduzca un valor válido', '17', [12, 13, 14, 15, 16, 17]],
      ['1e', 'Introduzca un número', '18', [12, 13, 14, 15, 16, 17, 18]],
    ];
    for (const [slip, bubble, next, list] of cases) {
      const value = Number.isFinite(Number(slip)) ? slip : '';
      const label = `${slip} then ${next}`;
      ui.dialogs.length = 0;
      // Typed as the operator types, the field holding the keyboard; 1 ms apart as a key macro
      // sends them.
      await page.keyboard.type(slip, { delay: 1 });
      await page.keyboard.press('Enter');
      assert.deepEqual(ui.dialogs, [], `${label}: no page message, the web view's bubble`);
      assert.equal(await ui.fieldValue(), value, `${label}: the slip stays in sight`);
      assert.equal(await page.$eval('#number-input', (f) => f.validationMessage), bubble, label);
      assert.deepEqual(await ui.list(), list.slice(0, -1), `${label}: nothing called by the slip`);
      await page.keyboard.type(next, { delay: 1 });
      assert.equal(await ui.fieldValue(), next, `${label}: the next number replaces the slip`);
      assert.equal(await page.$eval('#number-input', (f) => f.validationMessage), '', `${label}: no bubble text left`);
      await page.keyboard.press('Enter');
      assert.deepEqual(ui.dialogs, [], label);
      assert.deepEqual(await ui.list(), list, label);
      assert.deepEqual((await ui.sent()).at(-1), list, label);
      assert.equal(await ui.fieldValue(), '', `${label}: field emptied`);
      assert.equal(await ui.focusId(), 'number-input', label);
    }
    // A refused entry and its replacement typed in one go, keys 1 ms apart.
    await page.keyboard.type('76', { delay: 1 });
    await page.keyboard.press('Enter');
    await page.keyboard.type('40', { delay: 1 });
    await page.keyboard.press('Enter');
    assert.deepEqual((await ui.list()).at(-1), 40);
    // A slip can be taken back as any entry: Backspace clears it whole.
    await page.keyboard.type('80', { delay: 1 });
    await page.keyboard.press('Enter');
    await page.keyboard.press('Backspace');
    assert.equal(await ui.fieldValue(), '');
    assert.equal(await page.$eval('#number-input', (f) => f.validationMessage), '');
    assert.deepEqual(ui.log.pageErrors, []);
    await ui.context.close();
  });

  it('reads the field as an integer and refuses numbers out of range when the handler sees them', async () => {
    const ui = await openControl();
    // A submit event that skips the form validation reaches the handler with the raw value.
    const submitRaw = (value) => ui.page.evaluate((v) => {
      const input = document.getElementById('number-input');
      input.value = v;
      document.getElementById('input-form').dispatchEvent(new Event('submit', { cancelable: true }));
    }, value);
    const cases = [
      ['0', RANGE_MESSAGE, []],
      ['76', RANGE_MESSAGE, []],
      ['-3', RANGE_MESSAGE, []],
      ['1e2', null, [1]], // parsed up to the first non-digit
      ['12.7', null, [1, 12]],
      ['12.2', alreadyCalled(12), [1, 12]],
    ];
    let expected = [[]];
    for (const [value, message, list] of cases) {
      ui.dialogs.length = 0;
      await submitRaw(value);
      assert.deepEqual(ui.dialogs, message ? [{ type: 'alert', message }] : [], value);
      if (!message) expected = expected.concat([list]);
      assert.deepEqual(await ui.sent(), expected, value);
      assert.equal(await ui.fieldValue(), '', value);
      assert.equal(await ui.focusId(), 'number-input', value);
    }
    await ui.context.close();
  });

  it('undoes the latest call as the list stands, and refuses on an empty list', async () => {
    const ui = await openControl();
    for (const n of [5, 12, 40, 12, 12]) await ui.page.click(`#cell-${n}`);
    assert.deepEqual(await ui.list(), [5, 40, 12]);
    const before = (await ui.sent()).length;

    await ui.page.click('#btn-undo');
    assert.deepEqual((await ui.sent()).slice(before), [[5, 40]]);
    assert.deepEqual(await ui.marked(), [5, 40]);
    assert.equal(await ui.focusId(), 'number-input');

    // After a cell click took 7 away again, the latest call is the element now last (40).
    await ui.page.click('#cell-7');
    await ui.page.click('#cell-7');
    await ui.page.click('#btn-undo');
    await ui.page.click('#btn-undo');
    assert.deepEqual((await ui.sent()).slice(before), [[5, 40], [5, 40, 7], [5, 40], [5], []]);
    assert.deepEqual(await ui.marked(), []);
    assert.deepEqual(ui.dialogs, []);

    await ui.blur();
    await ui.page.click('#btn-undo');
    assert.deepEqual(ui.dialogs, [{ type: 'alert', message: UNDO_EMPTY_MESSAGE }]);
    assert.equal((await ui.sent()).length, before + 5, 'undo on an empty list sends nothing');
    assert.equal(await ui.focusId(), 'number-input');
    await ui.context.close();
  });

  it('resets only after the operator accepts, and asks nothing when the list is empty', async () => {
    const ui = await openControl();

    await ui.blur();
    await ui.page.click('#btn-reset');
    assert.deepEqual(ui.dialogs, [], 'no question on an empty list');
    assert.deepEqual(await ui.sent(), [[]]);
    assert.equal(await ui.focusId(), 'number-input');

    for (const n of [3, 33, 63]) await ui.page.click(`#cell-${n}`);
    ui.confirmAnswer = false;
    await ui.page.click('#btn-reset');
    assert.deepEqual(ui.dialogs, [{ type: 'confirm', message: RESET_QUESTION }]);
    assert.deepEqual(await ui.sent(), [[], [3], [3, 33], [3, 33, 63]], 'a cancelled reset sends nothing');
    assert.deepEqual(await ui.list(), [3, 33, 63]);
    assert.deepEqual(await ui.marked(), [3, 33, 63]);
    assert.equal(await ui.focusId(), 'number-input');

    ui.confirmAnswer = true;
    await ui.blur();
    await ui.page.click('#btn-reset');
    assert.equal(ui.dialogs.length, 2);
    assert.deepEqual(ui.dialogs[1], { type: 'confirm', message: RESET_QUESTION });
    assert.deepEqual(await ui.sent(), [[], [3], [3, 33], [3, 33, 63], []]);
    assert.deepEqual(await ui.marked(), []);
    assert.equal(await ui.focusId(), 'number-input');

    // A new game: a number called before counts as a fresh call.
    await ui.enter('33');
    assert.deepEqual((await ui.sent()).pop(), [33]);
    await ui.context.close();
  });

  it('marks all 75 numbers and then refuses every one of them as already called', async () => {
    const ui = await openControl();
    const order = Array.from({ length: 75 }, (_, i) => ((i * 29) % 75) + 1); // every number once, shuffled
    for (const n of order) await ui.page.click(`#cell-${n}`);
    const sent = await ui.sent();
    assert.equal(sent.length, 76);
    assert.deepEqual(sent[75], order);
    assert.deepEqual(await ui.marked(), Array.from({ length: 75 }, (_, i) => i + 1));
    for (const n of [1, 38, 75]) {
      ui.dialogs.length = 0;
      await ui.enter(String(n));
      assert.deepEqual(ui.dialogs, [{ type: 'alert', message: alreadyCalled(n) }]);
    }
    assert.equal((await ui.sent()).length, 76);
    await ui.context.close();
  });

  it('keeps working on its own board and warns on every sync when the shell API is absent', async () => {
    const ui = await openControl({ stub: false });
    const warnings = () => ui.log.ofType('warning').filter((m) => m.text.includes('__PELMORA__'));
    assert.equal(warnings().length, 1, 'one warning at load');
    await ui.page.click('#cell-9');
    await ui.enter('10');
    await ui.page.click('#btn-undo');
    assert.deepEqual(await ui.marked(), [9]);
    assert.equal(warnings().length, 4, 'one warning per sync step');
    // A refused entry is no sync step.
    await ui.enter('9');
    assert.equal(warnings().length, 4);
    assert.deepEqual(ui.log.pageErrors, []);
    await ui.context.close();
  });

  it('lays the board out in 15, 10 or 5 columns and keeps the called look', async () => {
    // [viewport, columns, uncalled cell font size, h1 font size]
    const cases = [
      [{ width: 1024, height: 768 }, 15, '16px', '24px'],
      [{ width: 800, height: 768 }, 10, '14px', '20px'],
      [{ width: 500, height: 768 }, 5, '13px', '18px'],
      [{ width: 1024, height: 500 }, 15, '13px', '18px'],
    ];
    for (const [viewport, columns, cellFont, h1Font] of cases) {
      const ui = await openControl({ viewport });
      await ui.page.click('#cell-20');
      await ui.page.mouse.move(0, 0);
      // The cells take their looks over 0.15 s transitions: read them once every one has ended.
      await ui.page.waitForFunction(() => document.getAnimations().length === 0);
      const look = await ui.page.evaluate(() => {
        const cs = (s) => getComputedStyle(document.querySelector(s));
        const first = document.getElementById('cell-1').getBoundingClientRect();
        return {
          columns: cs('#bingo-board').gridTemplateColumns.split(' ').length,
          cellFont: cs('#cell-1').fontSize,
          calledFont: cs('#cell-20').fontSize,
          called: [cs('#cell-20').backgroundColor, cs('#cell-20').color, cs('#cell-20').borderTopColor],
          square: Math.abs(first.width - first.height) < 1,
          h1Font: cs('.control-header h1').fontSize,
          rootBg: getComputedStyle(document.documentElement).getPropertyValue('--bg-dark').trim(),
          bodyBg: cs('body').backgroundColor,
        };
      });
      const label = `${viewport.width}x${viewport.height}`;
      assert.equal(look.columns, columns, label);
      assert.equal(look.cellFont, cellFont, label);
      assert.equal(look.calledFont, '20px', label);
      assert.deepEqual(look.called, ['rgb(250, 250, 251)', 'rgb(31, 81, 219)', 'rgb(31, 81, 219)'], label);
      assert.ok(look.square, label);
      assert.equal(look.h1Font, h1Font, label);
      assert.equal(look.rootBg, '#0b0f19', label);
      assert.equal(look.bodyBg, 'rgb(11, 15, 25)', label);
      await ui.context.close();
    }
  });
});
