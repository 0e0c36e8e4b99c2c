// The players view: the count in the log heading, the overlay behind it
// (players, block list, PROXY protocol, connection checks) and the
// operations it calls.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { HOST, MB, answer, callsOf, defer, emit, reject, settle, signedInState, signedOutState, slot, startSuite, waitForCall } from './support/harness.js';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const player = (overrides = {}) => ({
  protocol: 'tcp', address: '203.0.113.10', port: 50000, sinceUnixMs: 0, lastActiveUnixMs: 0, bytesIn: 0, bytesOut: 0, ...overrides,
});

function publishedState(fields = {}, overrides = {}) {
  return signedInState({
    connectionState: 'published',
    slots: [slot({ name: 'マイクラ', localPort: 25565, published: true, ...fields }), slot({ name: '公開設定2' })],
    ...overrides,
  });
}

const dialog = '.players-dialog';
const openOverlay = async (page) => {
  await page.click('#playersButton');
  await page.waitForSelector(dialog);
};
const rowTexts = (page) => page.$$eval(`${dialog} tbody tr`, (rows) => rows.map((row) =>
  [...row.querySelectorAll('td')].slice(0, 6).map((cell) => cell.textContent).join('|')));
const shownText = (page, selector) => page.$eval(selector, (e) => (e.hidden || e.closest('[hidden]') ? null : e.textContent));
const activeInDialog = (page) => page.evaluate(() => !!document.activeElement.closest('.players-dialog'));

// Local time in the page's zone (Asia/Tokyo, no daylight saving).
const tokyoClock = (ms) => new Date(ms + 9 * 3600 * 1000).toISOString().slice(11, 19);

test('the count is there while signed in; it opens a modal overlay that keeps the focus and closes', async () => {
  const { page, errors } = await suite.open({ state: signedOutState() });
  assert.equal(await page.locator('#playersButton').count(), 0);

  await emit(page, publishedState({ players: [player(), player({ port: 50001 }), player({ protocol: 'udp' })] }));
  assert.equal(await page.textContent('#playersButton .players-chip-count'), '3');
  await page.click('.slot-list-item[data-slot="1"]');
  assert.equal(await page.textContent('#playersButton .players-chip-count'), '0');
  await page.click('.slot-list-item[data-slot="0"]');

  await openOverlay(page);
  assert.equal(await page.getAttribute(dialog, 'role'), 'dialog');
  assert.equal(await page.getAttribute(dialog, 'aria-modal'), 'true');
  assert.equal(await page.textContent(`${dialog} .players-slot-name`), 'マイクラ');
  assert.equal(await page.evaluate(() => document.activeElement.classList.contains('players-close')), true);
  // The screen behind cannot be reached.
  assert.deepEqual(await page.evaluate(() => ['.workspace', '.log-panel', '.window-controls', '.app-header'].map((s) => document.querySelector(s).inert)), [true, true, true, true]);
  // Tab and Shift+Tab wrap around inside the dialog.
  const stops = await page.evaluate(() => [...document.querySelectorAll('.players-dialog button, .players-dialog input')].filter((e) => !e.disabled).length);
  for (let i = 0; i <= stops; i++) {
    await page.keyboard.press('Tab');
    assert.ok(await activeInDialog(page), `after ${i + 1} tabs`);
  }
  await page.focus(`${dialog} .players-close`);
  await page.keyboard.press('Shift+Tab');
  assert.ok(await activeInDialog(page));
  assert.notEqual(await page.evaluate(() => document.activeElement.className), 'players-close');

  // An Escape that ends an input method's composition is the input's.
  await page.focus(`${dialog} .block-form input`);
  await page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', isComposing: true, bubbles: true })));
  assert.equal(await page.locator(dialog).count(), 1);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator(dialog).count(), 0);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'playersButton');
  assert.equal(await page.evaluate(() => document.querySelector('.workspace').inert), false);

  await openOverlay(page);
  await page.click(`${dialog} .players-close`);
  assert.equal(await page.locator(dialog).count(), 0);

  // Signing out closes it, and the count goes.
  await openOverlay(page);
  await emit(page, signedOutState());
  assert.equal(await page.locator('.players-overlay').count(), 0);
  assert.equal(await page.locator('#playersButton').count(), 0);
  assert.equal(await page.evaluate(() => document.querySelector('.workspace').inert), false);
  assert.deepEqual(errors, []);
});

test('rows show each player and follow pushes in place; last activity moves on between pushes', async () => {
  const { page } = await suite.open({ state: signedInState(), clock: 'paused' });
  const now = await page.evaluate(() => Date.now());
  const a = player({ sinceUnixMs: now - 125000, lastActiveUnixMs: now - 10000, bytesIn: 1536, bytesOut: 5 * MB });
  const b = player({ protocol: 'udp', address: '2001:db8::7', port: 27015, sinceUnixMs: now - 2000, lastActiveUnixMs: now - 1500, bytesIn: 700, bytesOut: 0 });
  const c = player({ address: '', port: 0, sinceUnixMs: now - 1000, lastActiveUnixMs: now });
  await emit(page, publishedState({ players: [a, b, c] }));
  await openOverlay(page);
  assert.equal(await page.textContent(`${dialog} .players-count`), '3人');
  assert.deepEqual(await rowTexts(page), [
    `TCP|203.0.113.10:50000|${tokyoClock(a.sinceUnixMs)}|1.5 KB|5.0 MB|10秒前`,
    `UDP|[2001:db8::7]:27015|${tokyoClock(b.sinceUnixMs)}|700 B|0 B|1秒前`,
    `TCP|不明|${tokyoClock(c.sinceUnixMs)}|0 B|0 B|たった今`,
  ]);
  // A player without an address cannot be blocked.
  assert.deepEqual(await page.$$eval(`${dialog} .block-button`, (bs) => bs.map((x) => x.disabled)), [false, false, true]);

  await page.clock.runFor(5000);
  assert.deepEqual((await rowTexts(page)).map((r) => r.split('|')[5]), ['15秒前', '6秒前', '5秒前']);

  // The next push: a's counters move, b leaves, d joins. a keeps its row.
  await page.evaluate(() => { document.querySelector('.players-dialog tbody tr').dataset.mark = 'kept'; });
  const d = player({ address: '198.51.100.2', port: 1234, sinceUnixMs: now + 4000, lastActiveUnixMs: now + 4500 });
  await emit(page, publishedState({ players: [{ ...a, bytesIn: 3 * MB, lastActiveUnixMs: now + 5000 }, c, d] }));
  assert.deepEqual(await rowTexts(page), [
    `TCP|203.0.113.10:50000|${tokyoClock(a.sinceUnixMs)}|3.0 MB|5.0 MB|たった今`,
    `TCP|不明|${tokyoClock(c.sinceUnixMs)}|0 B|0 B|5秒前`,
    `TCP|198.51.100.2:1234|${tokyoClock(d.sinceUnixMs)}|0 B|0 B|たった今`,
  ]);
  assert.equal(await page.getAttribute(`${dialog} tbody tr:first-child`, 'data-mark'), 'kept');
  assert.equal(await page.textContent('#playersButton .players-chip-count'), '3');

  // A push where only one figure moved touches only that cell.
  await page.evaluate(() => {
    window.__mutations = [];
    new MutationObserver((records) => window.__mutations.push(...records.map((r) => {
      const cell = (r.target.nodeType === 1 ? r.target : r.target.parentElement).closest('td, tbody');
      return cell.className || cell.tagName;
    }))).observe(document.querySelector('.players-dialog tbody'), { subtree: true, childList: true, characterData: true, attributes: true });
  });
  await emit(page, publishedState({ players: [{ ...a, bytesIn: 4 * MB, lastActiveUnixMs: now + 5000 }, c, d] }));
  assert.deepEqual([...new Set(await page.evaluate(() => window.__mutations))], ['cell-in']);

  // No players: a line says so, before and after publishing.
  await emit(page, publishedState({}));
  assert.equal(await page.locator(`${dialog} tbody tr`).count(), 0);
  assert.equal(await shownText(page, `${dialog} .players-list-section .players-empty`), '接続中のプレイヤーはいません。');
  await emit(page, signedInState());
  assert.equal(await shownText(page, `${dialog} .players-list-section .players-empty`), '公開すると、接続したプレイヤーがここに表示されます。');
});

test('block, unblock and add call the operations for the overlay\'s slot and show their errors', async () => {
  const state = signedInState({
    slots: [slot({ name: 'マイクラ' }), slot({ name: 'B', published: true, players: [player()], blockList: ['198.51.100.0/24'] })],
  });
  const { page } = await suite.open({ state });
  await page.click('.slot-list-item[data-slot="1"]');
  await openOverlay(page);
  assert.deepEqual(await page.$$eval(`${dialog} .block-entry`, (es) => es.map((e) => e.textContent)), ['198.51.100.0/24']);

  // A row's button blocks its address; the fake host lists it, and the
  // row's button is then spent.
  await page.click(`${dialog} .block-button`);
  assert.deepEqual(await waitForCall(page, 'BlockAddress'), [[1, '203.0.113.10']]);
  await page.waitForFunction(() => document.querySelectorAll('.players-dialog .block-entry').length === 2);
  assert.equal(await page.isDisabled(`${dialog} .block-button`), true);

  await page.click(`${dialog} .unblock-button[data-entry="198.51.100.0/24"]`);
  assert.deepEqual(await waitForCall(page, 'UnblockAddress'), [[1, '198.51.100.0/24']]);
  await page.waitForFunction(() => [...document.querySelectorAll('.players-dialog .block-entry')].map((e) => e.textContent).join() === '203.0.113.10');

  const input = `${dialog} .block-form input`;
  await page.fill(input, '  192.0.2.0/24 ');
  await page.click(`${dialog} .block-form button`);
  assert.deepEqual((await waitForCall(page, 'BlockAddress', 2))[1], [1, '192.0.2.0/24']);
  await page.waitForFunction(() => document.querySelectorAll('.players-dialog .block-entry').length === 2);
  assert.equal(await page.inputValue(input), '');
  assert.equal(await page.textContent(`${dialog} .players-error`), '');

  // An empty entry is not sent.
  await page.press(input, 'Enter');
  assert.equal(await page.textContent(`${dialog} .players-error`), 'ブロックするアドレスを入力してください。');
  assert.equal((await callsOf(page, 'BlockAddress')).length, 2);

  // The host's own message is shown inline and the text stays for fixing.
  await answer(page, 'BlockAddress', { state, errorCode: 'bad_block_entry', errorMessage: 'アドレスの形式が正しくありません。' });
  await page.fill(input, '300.1.2.3');
  await page.press(input, 'Enter');
  await page.waitForFunction(() => document.querySelector('.players-dialog .players-error').textContent === 'アドレスの形式が正しくありません。');
  assert.deepEqual((await callsOf(page, 'BlockAddress'))[2], [1, '300.1.2.3']);
  assert.equal(await page.inputValue(input), '300.1.2.3');
  // Typing clears it; a failed bridge call has its own message.
  await page.type(input, '0');
  assert.equal(await page.textContent(`${dialog} .players-error`), '');
  await reject(page, 'UnblockAddress');
  await page.click(`${dialog} .unblock-button`);
  await page.waitForFunction(() => document.querySelector('.players-dialog .players-error').textContent === '操作に失敗しました。');
  assert.ok(await activeInDialog(page));
});

test('the PROXY choice is saved with the slot\'s other settings, goes with publishing, and is locked while the slot runs', async () => {
  const { page } = await suite.open({ state: signedInState() });
  await page.click('.segment[data-mode="udp_only"]');
  await page.click('#autoStartInput');
  await waitForCall(page, 'SaveSlotSettings', 2);
  await openOverlay(page);
  assert.equal(await page.getAttribute(`${dialog} .proxy-choice[data-proxy="off"]`, 'aria-checked'), 'true');
  assert.equal(await shownText(page, `${dialog} [data-ref="proxyLocked"]`), null);

  const settings = { name: 'マイクラ', localPort: 25565, mode: 'udp_only', autoStart: true, portKind: 'fixed', portIndex: 0 };
  await page.click(`${dialog} .proxy-choice[data-proxy="v2"]`);
  assert.deepEqual((await waitForCall(page, 'SaveSlotSettings', 3))[2], [0, { ...settings, proxyProtocol: 'v2' }]);
  await page.waitForFunction(() => document.querySelector('.proxy-choice[data-proxy="v2"]').getAttribute('aria-checked') === 'true');
  await page.click(`${dialog} .proxy-choice[data-proxy="off"]`);
  assert.deepEqual((await waitForCall(page, 'SaveSlotSettings', 4))[3], [0, { ...settings, proxyProtocol: 'off' }]);
  await page.click(`${dialog} .proxy-choice[data-proxy="v1"]`);
  await waitForCall(page, 'SaveSlotSettings', 5);
  await page.keyboard.press('Escape');

  await page.click('#publishButton');
  assert.deepEqual(await waitForCall(page, 'StartSlot'), [[0, { ...settings, proxyProtocol: 'v1' }]]);

  for (const running of [{ published: true }, { connecting: true }]) {
    await emit(page, signedInState({ slots: [slot({ name: 'マイクラ', localPort: 25565, proxyProtocol: 'v1', ...running }), slot()] }));
    await openOverlay(page);
    assert.deepEqual(await page.$$eval(`${dialog} .proxy-choice`, (bs) => bs.map((b) => `${b.dataset.proxy}:${b.getAttribute('aria-checked')}:${b.disabled}`)),
      ['off:false:true', 'v1:true:true', 'v2:false:true'], JSON.stringify(running));
    assert.equal(await shownText(page, `${dialog} [data-ref="proxyLocked"]`), '公開中は変更できません。変更するには公開を停止してください。');
    await page.keyboard.press('Escape');
  }
  assert.equal((await callsOf(page, 'SaveSlotSettings')).length, 5);
});

test('the connection checks: state, detail and notes; the button runs CheckReachability while published', async () => {
  const { page } = await suite.open({ state: signedInState() });
  await openOverlay(page);
  const reach = `${dialog} .reach-button`;
  assert.equal(await page.isDisabled(reach), true);
  assert.equal(await page.textContent(`${dialog} .reach-status`), '公開すると確認できます');
  assert.equal(await shownText(page, `${dialog} .players-detail`), null);
  assert.equal(await shownText(page, `${dialog} .local-check`), null);

  const failed = publishedState({
    reachability: 'failed', reachabilityDetail: 'リレーからこのパソコンまでの経路で切れています。',
    localCheck: 'ローカルポート25565では何も待ち受けていません。', udpProxyUnavailable: true,
  });
  await emit(page, failed);
  assert.equal(await page.textContent(`${dialog} .reach-status`), '外部から接続できませんでした');
  assert.equal(await page.getAttribute(`${dialog} .reach-status`, 'data-kind'), 'error');
  assert.equal(await shownText(page, `${dialog} .players-detail`), 'リレーからこのパソコンまでの経路で切れています。');
  assert.equal(await shownText(page, `${dialog} .local-check-text`), 'ローカルポート25565では何も待ち受けていません。');
  assert.match(await shownText(page, `${dialog} [data-ref="udpNote"]`), /UDPはPROXYヘッダーなし/);

  await defer(page, 'CheckReachability');
  await page.click(reach);
  assert.deepEqual(await waitForCall(page, 'CheckReachability'), [[0]]);
  assert.equal(await page.isDisabled(reach), true);
  await emit(page, { ...failed, slots: [{ ...failed.slots[0], reachability: 'checking' }, failed.slots[1]] });
  assert.equal(await page.textContent(`${dialog} .reach-status`), '確認中…');
  await settle(page, 'CheckReachability', { state: publishedState({ reachability: 'reachable' }) });
  await page.waitForFunction(() => document.querySelector('.players-dialog .reach-status').textContent === '外部から接続できます');
  assert.equal(await page.isEnabled(reach), true);
  assert.equal(await shownText(page, `${dialog} .players-detail`), null);

  // While the host checks, the button waits.
  await emit(page, publishedState({ reachability: 'checking' }));
  assert.equal(await page.isDisabled(reach), true);
  await emit(page, publishedState({}));
  assert.equal(await page.textContent(`${dialog} .reach-status`), '未確認');

  await answer(page, 'CheckReachability', { state: publishedState({}), errorCode: 'not_published', errorMessage: 'この公開設定は公開されていません。' });
  await page.click(reach);
  await page.waitForFunction(() => document.querySelector('.players-dialog [data-ref="reachError"]').textContent === 'この公開設定は公開されていません。');
});

test('an old host without the players operations: the overlay opens and offers nothing it cannot do', async () => {
  const { page } = await suite.open({ state: publishedState({ players: [player()] }), omit: ['BlockAddress', 'UnblockAddress', 'CheckReachability'] });
  await openOverlay(page);
  assert.deepEqual(await page.evaluate(() => ['.block-button', '.block-form input', '.block-form button', '.reach-button']
    .map((s) => document.querySelector(`.players-dialog ${s}`).disabled)), [true, true, true, true]);
});

test('the count takes free space: nothing else on the screen moves or changes size', async () => {
  const { page } = await suite.open({ state: publishedState({ players: [player()] }) });
  const boxes = () => page.evaluate(() => [...document.querySelectorAll('.app-shell *')]
    .filter((e) => !e.closest('#playersButton'))
    .map((e) => { const r = e.getBoundingClientRect(); return `${e.tagName}.${e.className}#${e.id}:${r.x},${r.y},${r.width},${r.height}`; }));
  const withCount = await boxes();
  await page.evaluate(() => document.getElementById('playersButton').remove());
  assert.deepEqual(withCount, await boxes());
  assert.equal(await page.textContent('#publicAddress'), `${HOST}:10000`);
});
