// Editing slots: selection, the delayed name and settings saves, the local
// port check, publishing and stopping.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { HOST, answer, callsOf, defer, emit, reject, settle, signedInState, signedOutState, slot, startSuite, waitForCall, waitForLog } from './support/harness.js';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const BAD_PORT = 'ローカルポートを1〜65535の数字で入力してください。（例：Minecraftは25565）';

function saved(name, localPort, extra = {}) {
  return { name, localPort, mode: 'tcp_udp', autoStart: false, portKind: 'fixed', portIndex: 0, ...extra };
}

test('selecting a slot commits the form and saves the previous slot', async () => {
  const { page } = await suite.open({ state: signedInState() });
  await page.fill('#nameInput', 'サーバー');
  await page.fill('#localPortInput', '19132');
  await page.click('#autoStartInput');
  await page.click('.slot-list-item[data-slot="1"]');
  const calls = await waitForCall(page, 'SaveSlotSettings');
  assert.deepEqual(calls[calls.length - 1], [0, saved('サーバー', 19132, { autoStart: true })]);
  assert.equal(await page.getAttribute('.slot-list-item[data-slot="1"]', 'aria-selected'), 'true');
  assert.equal(await page.getAttribute('.slot-list-item[data-slot="0"]', 'aria-selected'), 'false');
  assert.equal(await page.inputValue('#nameInput'), '公開設定2');
  assert.equal(await page.inputValue('#localPortInput'), '');
  // The first slot keeps its edits in the list even though the host state
  // has not changed.
  assert.equal(await page.textContent('.slot-list-item[data-slot="0"] .slot-list-name'), 'サーバー');
  assert.equal(await page.textContent('.slot-list-item[data-slot="0"] .slot-list-port'), '19132');
});

test('selecting a slot while the port text is invalid saves nothing', async () => {
  const { page } = await suite.open({ state: signedInState(), clock: 'paused' });
  await page.fill('#localPortInput', '99999');
  await page.click('.slot-list-item[data-slot="1"]');
  assert.equal(await page.getAttribute('.slot-list-item[data-slot="1"]', 'aria-selected'), 'true');
  await page.clock.runFor(1000);
  assert.deepEqual(await callsOf(page, 'SaveSlotSettings'), []);
  // Back on the first slot the typed text is still there.
  await page.click('.slot-list-item[data-slot="0"]');
  assert.equal(await page.inputValue('#localPortInput'), '99999');
});

test('a typed name is saved to the slot it was typed into, after 250 ms', async () => {
  const { page } = await suite.open({ state: signedInState(), clock: 'paused' });
  await page.fill('#nameInput', 'サバイバル');
  // The list follows the typing at once.
  assert.equal(await page.textContent('.slot-list-item[data-slot="0"] .slot-list-name'), 'サバイバル');
  await page.click('.slot-list-item[data-slot="1"]');
  await page.clock.runFor(200);
  assert.deepEqual(await callsOf(page, 'SaveSlotName'), []);
  await page.clock.runFor(100);
  assert.deepEqual(await waitForCall(page, 'SaveSlotName'), [[0, 'サバイバル']]);
});

test('each keystroke restarts the name save; a keystroke in another slot replaces it', async () => {
  const { page } = await suite.open({ state: signedInState(), clock: 'paused' });
  await page.focus('#nameInput');
  await page.keyboard.press('End');
  await page.keyboard.type('ab');
  await page.clock.runFor(200);
  await page.keyboard.type('c');
  await page.clock.runFor(200);
  assert.deepEqual(await callsOf(page, 'SaveSlotName'), []);
  await page.clock.runFor(100);
  assert.deepEqual(await waitForCall(page, 'SaveSlotName'), [[0, 'マイクラabc']]);

  await page.keyboard.type('d');
  await page.click('.slot-list-item[data-slot="1"]');
  await page.focus('#nameInput');
  await page.keyboard.press('End');
  await page.keyboard.type('X');
  await page.clock.runFor(300);
  assert.deepEqual(await waitForCall(page, 'SaveSlotName', 2), [[0, 'マイクラabc'], [1, '公開設定2X']]);
});

test('a rejected name save is logged', async () => {
  const { page } = await suite.open({ state: signedInState(), clock: 'paused' });
  await reject(page, 'SaveSlotName');
  await page.fill('#nameInput', 'x');
  await page.clock.runFor(300);
  await waitForLog(page, 'ローカル設定を保存できませんでした。');
});

test('an incoming state does not overwrite edits; signing out drops them', async () => {
  const { page } = await suite.open({ state: signedInState(), clock: 'paused' });
  await page.fill('#nameInput', '編集中');
  await page.fill('#localPortInput', '2555');
  await emit(page, signedInState({ slots: [slot({ name: 'ホスト側', localPort: 1 }), slot({ name: 'B' })] }));
  assert.equal(await page.inputValue('#nameInput'), '編集中');
  assert.equal(await page.inputValue('#localPortInput'), '2555');
  assert.equal(await page.evaluate(() => document.activeElement.id), 'localPortInput');
  assert.equal(await page.textContent('.slot-list-item[data-slot="0"] .slot-list-port'), '2555');

  await emit(page, signedOutState());
  await emit(page, signedInState({ slots: [slot({ name: 'ホスト側', localPort: 1 })] }));
  assert.equal(await page.inputValue('#nameInput'), 'ホスト側');
  assert.equal(await page.inputValue('#localPortInput'), '1');
});

test('an invalid port text cancels the pending settings save', async () => {
  const { page } = await suite.open({ state: signedInState(), clock: 'paused' });
  await page.fill('#localPortInput', '2556');
  await page.clock.runFor(100);
  await page.fill('#localPortInput', '2556x');
  await page.clock.runFor(1000);
  assert.deepEqual(await callsOf(page, 'SaveSlotSettings'), []);
  await page.fill('#localPortInput', '');
  await page.clock.runFor(300);
  // An empty field is saved as "no port".
  assert.deepEqual(await waitForCall(page, 'SaveSlotSettings'), [[0, saved('マイクラ', 0)]]);
});

test('an empty or invalid local port blocks publishing', async (t) => {
  // [typed text, port the slot list shows afterwards]: an empty field means
  // "no port", anything unparsable leaves the last valid port in the slot.
  const cases = [['', ''], ['0', '25565'], ['70000', '25565'], ['25a', '25565'], ['１２３', '25565']];
  for (const [typed, listed] of cases) {
    await t.test(JSON.stringify(typed), async () => {
      const { page, context } = await suite.open({ state: signedInState() });
      await page.fill('#localPortInput', typed);
      await page.evaluate(() => document.activeElement.blur());
      await page.click('#publishButton');
      await waitForLog(page, BAD_PORT);
      assert.equal(await page.evaluate(() => document.getElementById('localPortInput').classList.contains('is-invalid')), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'localPortInput');
      assert.deepEqual(await callsOf(page, 'StartSlot'), []);
      assert.equal(await page.textContent('.slot-list-item[data-slot="0"] .slot-list-port'), listed);
      // Typing again clears the mark.
      await page.keyboard.type('1');
      assert.equal(await page.evaluate(() => document.getElementById('localPortInput').classList.contains('is-invalid')), false);
      await context.close();
    });
  }
});

test('publish and stop run as busy actions', async () => {
  const { page } = await suite.open({ state: signedInState() });
  await defer(page, 'StartSlot');
  await page.fill('#localPortInput', ' 25566 ');
  await page.click('#publishButton');
  assert.deepEqual(await waitForCall(page, 'StartSlot'), [[0, saved('マイクラ', 25566)]]);
  const locked = () => page.evaluate(() => ['publishButton', 'stopButton', 'openLogFolderButton', 'nameInput', 'localPortInput', 'autoStartInput', 'accountPageButton']
    .map((id) => document.getElementById(id).disabled).concat(document.querySelector('.logout-button').disabled));
  assert.deepEqual(await locked(), [true, true, true, true, true, true, true, true]);
  // A second press does nothing while busy.
  await page.evaluate(() => document.getElementById('publishButton').click());

  const connecting = signedInState({ connectionState: 'connecting', slots: [slot({ name: 'マイクラ', localPort: 25566, connecting: true }), slot({ name: 'B' })] });
  await settle(page, 'StartSlot', { state: connecting });
  await page.waitForFunction(() => document.getElementById('publishButtonText').textContent === '接続中');
  assert.equal(await page.isDisabled('#publishButton'), true);
  assert.equal(await page.isEnabled('#stopButton'), true);
  assert.equal((await callsOf(page, 'StartSlot')).length, 1);

  const published = signedInState({ connectionState: 'published', slots: [slot({ name: 'マイクラ', localPort: 25566, published: true }), slot({ name: 'B' })] });
  await emit(page, published);
  assert.equal(await page.textContent('#publishButtonText'), '公開中');
  // A published slot leaves the publish button enabled but inert.
  assert.equal(await page.isEnabled('#publishButton'), true);
  await page.click('#publishButton');
  assert.equal((await callsOf(page, 'StartSlot')).length, 1);
  assert.equal(await page.evaluate(() => document.getElementById('stopButton').classList.contains('is-selected')), false);

  await defer(page, 'StopSlot');
  await page.click('#stopButton');
  assert.deepEqual(await waitForCall(page, 'StopSlot'), [[0]]);
  assert.equal(await page.isDisabled('#stopButton'), true);
  await settle(page, 'StopSlot', { state: signedInState() });
  await page.waitForFunction(() => document.getElementById('publishButtonText').textContent === '公開する');
  assert.equal(await page.isDisabled('#stopButton'), true);
  assert.equal(await page.evaluate(() => document.getElementById('stopButton').classList.contains('is-selected')), true);
});

test('a rejected start is logged and the page is usable again', async () => {
  const { page } = await suite.open({ state: signedInState() });
  await reject(page, 'StartSlot');
  await page.click('#publishButton');
  await waitForLog(page, '操作に失敗しました。');
  await page.waitForFunction(() => !document.getElementById('publishButton').disabled);
});

test('mode and port choices change the slot and save at once', async () => {
  const { page } = await suite.open({ state: signedInState() });
  await page.click('.segment[data-mode="udp_only"]');
  assert.equal(await page.evaluate(() => document.querySelector('.segment.is-active').dataset.mode), 'udp_only');
  assert.deepEqual((await waitForCall(page, 'SaveSlotSettings'))[0], [0, saved('マイクラ', 25565, { mode: 'udp_only' })]);

  await page.click('.port-choice[data-port-kind="random"]');
  assert.equal(await page.textContent('#publicAddress'), `${HOST}:?????`);
  assert.equal(await page.isDisabled('#copyButton'), true);
  assert.deepEqual((await waitForCall(page, 'SaveSlotSettings', 2))[1],
    [0, saved('マイクラ', 25565, { mode: 'udp_only', portKind: 'random', portIndex: -1 })]);

  await page.click('.port-choice[data-port-kind="fixed"][data-port-index="2"]');
  assert.equal(await page.textContent('#publicAddress'), `${HOST}:10002`);
  assert.equal(await page.isEnabled('#copyButton'), true);
  assert.deepEqual((await waitForCall(page, 'SaveSlotSettings', 3))[2],
    [0, saved('マイクラ', 25565, { mode: 'udp_only', portKind: 'fixed', portIndex: 2 })]);

  await page.click('#autoStartInput');
  assert.deepEqual((await waitForCall(page, 'SaveSlotSettings', 4))[3],
    [0, saved('マイクラ', 25565, { mode: 'udp_only', portKind: 'fixed', portIndex: 2, autoStart: true })]);
});

test('a rejected settings save is logged; an error result is not shown', async () => {
  const { page } = await suite.open({ state: signedInState() });
  await answer(page, 'SaveSlotSettings', { state: signedInState(), errorCode: 'bad_local_port' });
  await page.click('.segment[data-mode="tcp_only"]');
  await waitForCall(page, 'SaveSlotSettings');
  await reject(page, 'SaveSlotSettings');
  await page.click('.segment[data-mode="udp_only"]');
  await waitForLog(page, 'ローカル設定を保存できませんでした。');
  assert.equal(await page.locator('#statusLog .log-message').count(), 1);
});
