// The state log and its merging with host states, the page's own messages,
// copying, the log buttons and the traffic figures.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { HOST, MB, answer, callsOf, defer, emit, logEntries, logMessages, reject, settle, signedInState, slot, startSuite, waitForCall, waitForLog } from './support/harness.js';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

test('clearing the log: stale and cleared entries do not come back', async () => {
  const { page } = await suite.open({ state: signedInState({ logs: logEntries(3), logVersion: 5 }) });
  assert.deepEqual(await logMessages(page), ['ログ1', 'ログ2', 'ログ3']);
  // This host does not bump the version when it clears.
  await answer(page, 'ClearLogs', { state: signedInState({ logs: null, logVersion: 5 }) });
  await page.click('#clearLogButton');
  await waitForCall(page, 'ClearLogs');
  await page.waitForSelector('#statusLog li.log-empty');
  assert.equal(await page.isDisabled('#clearLogButton'), true);

  // A snapshot taken before the clearing arrives late, with its entries.
  await emit(page, signedInState({ logs: logEntries(3), logVersion: 5 }));
  await emit(page, signedInState({ logs: logEntries(2), logVersion: 4 }));
  assert.deepEqual(await logMessages(page), ['(log-empty) まだ状態ログはありません。']);

  // A newer log is shown.
  await emit(page, signedInState({ logs: [{ time: '10:01:00', message: '新しい行' }], logVersion: 6 }));
  assert.deepEqual(await logMessages(page), ['新しい行']);
});

test('a state with a lower log version keeps the page log', async () => {
  const { page } = await suite.open({ state: signedInState({ logs: logEntries(2, 'A'), logVersion: 10 }) });
  await emit(page, signedInState({ logs: logEntries(4, 'B'), logVersion: 9, planName: 'ランダム 3MB/s', account: { planName: 'ランダム 3MB/s' } }));
  assert.deepEqual(await logMessages(page), ['A1', 'A2']);
  // The rest of the state is still taken.
  assert.equal(await page.textContent('#planName'), 'ランダム / 3MB/s');
  await emit(page, signedInState({ logs: logEntries(1, 'C'), logVersion: 10 }));
  assert.deepEqual(await logMessages(page), ['C1']);
});

test('page messages go in front and give way to the next host log', async () => {
  const { page } = await suite.open({ state: signedInState({ logs: logEntries(30, 'H'), logVersion: 30 }), clock: true });
  await page.click('#copyButton');
  await waitForLog(page, `${HOST}:10000 をコピーしました。`);
  const messages = await logMessages(page);
  assert.equal(messages.length, 30);
  assert.equal(messages[0], `${HOST}:10000 をコピーしました。`);
  assert.equal(messages[29], 'H29');
  assert.match(await page.textContent('#statusLog li time'), /^\d{2}:\d{2}:\d{2}$/);
  // The same version as before the message does not replace it ...
  await emit(page, signedInState({ logs: logEntries(30, 'H'), logVersion: 30 }));
  assert.equal((await logMessages(page))[0], `${HOST}:10000 をコピーしました。`);
  // ... the host's next log line does.
  await emit(page, signedInState({ logs: logEntries(1, 'N'), logVersion: 31 }));
  assert.deepEqual(await logMessages(page), ['N1']);
});

test('copy writes the address and reports success or failure', async () => {
  const { page } = await suite.open({ state: signedInState() });
  await page.click('#copyButton');
  await waitForLog(page, `${HOST}:10000 をコピーしました。`);
  await page.evaluate(() => { window.__fake.clipboardFails = true; });
  await page.click('#copyButton');
  await waitForLog(page, `${HOST}:10000 をコピーできませんでした。`);
  assert.deepEqual(await page.evaluate(() => window.__fake.clipboardWrites), [`${HOST}:10000`, `${HOST}:10000`]);
  // A random slot without an assigned port has nothing to copy.
  await page.click('.slot-list-item[data-slot="1"]');
  assert.equal(await page.isDisabled('#copyButton'), true);
});

test('open log folder: busy while it runs, errors logged', async (t) => {
  const { page } = await suite.open({ state: signedInState() });
  await t.test('success logs nothing', async () => {
    await defer(page, 'OpenLogFolder');
    await page.click('#openLogFolderButton');
    await waitForCall(page, 'OpenLogFolder');
    assert.equal(await page.isDisabled('#openLogFolderButton'), true);
    assert.equal(await page.isDisabled('#publishButton'), true);
    await settle(page, 'OpenLogFolder', { path: '/home/u/logs' });
    await page.waitForFunction(() => !document.getElementById('openLogFolderButton').disabled);
    assert.deepEqual(await logMessages(page), ['(log-empty) まだ状態ログはありません。']);
  });
  await t.test('an error result is logged', async () => {
    await answer(page, 'OpenLogFolder', { errorCode: 'open_log_folder_failed', errorMessage: 'ログフォルダを開けませんでした。(xdg)' });
    await page.click('#openLogFolderButton');
    await waitForLog(page, 'ログフォルダを開けませんでした。(xdg)');
  });
  await t.test('a rejected call is logged', async () => {
    await reject(page, 'OpenLogFolder');
    await page.click('#openLogFolderButton');
    await page.waitForFunction(() => document.querySelectorAll('#statusLog .log-message').length === 2);
    assert.equal((await logMessages(page))[0], 'ログフォルダを開けませんでした。');
  });
});

test('a failed log clearing is logged', async (t) => {
  const { page } = await suite.open({ state: signedInState({ logs: logEntries(1), logVersion: 1 }) });
  for (const [name, script] of [['rejected', () => reject(page, 'ClearLogs')], ['no state', () => answer(page, 'ClearLogs', { errorCode: 'x' })]]) {
    await t.test(name, async () => {
      await script();
      const before = (await callsOf(page, 'ClearLogs')).length;
      await page.click('#clearLogButton');
      await waitForCall(page, 'ClearLogs', before + 1);
      await waitForLog(page, 'ログをクリアできませんでした。');
      assert.equal((await logMessages(page)).at(-1), 'ログ1');
    });
  }
});

test('traffic figures: totals, rate over at least one second', async () => {
  const start = signedInState({ slots: [slot({ published: true, bytesSent: MB, bytesReceived: 0.5 * MB, udpSent: 99 * MB }), slot()] });
  const { page } = await suite.open({ state: start, clock: 'paused' });
  const figures = () => page.evaluate(() => [document.getElementById('transferRate').textContent, document.getElementById('totalTraffic').textContent]);
  assert.deepEqual(await figures(), ['0 MB/s', '1.50 MB']);
  // Take a sample at a known point of the paused clock.
  await page.clock.runFor(1000);
  await emit(page, start);
  assert.deepEqual(await figures(), ['0 MB/s', '1.50 MB']);

  const at = (sent, received) => signedInState({ slots: [slot({ published: true, bytesSent: sent, bytesReceived: received }), slot()] });
  // Within the same second the figures stay.
  await page.clock.runFor(500);
  await emit(page, at(2 * MB, MB));
  assert.deepEqual(await figures(), ['0 MB/s', '1.50 MB']);
  // Two seconds after the first sample: 4.5 MB more in 2 s.
  await page.clock.runFor(1500);
  await emit(page, at(4 * MB, 2 * MB));
  assert.deepEqual(await figures(), ['2.25 MB/s', '6.00 MB']);
  // Counters that went back (a new run) give no negative rate.
  await page.clock.runFor(1000);
  await emit(page, at(0, 0));
  assert.deepEqual(await figures(), ['0 MB/s', '0 MB']);
  // Another slot shows its own figures.
  await page.clock.runFor(1000);
  await emit(page, signedInState({ slots: [slot({ published: true }), slot({ bytesSent: 150 * MB, bytesReceived: 50 * MB })] }));
  await page.click('.slot-list-item[data-slot="1"]');
  assert.deepEqual(await figures(), ['0 MB/s', '200 MB']);
  // Switching back within the second shows the first slot's own figures.
  await page.click('.slot-list-item[data-slot="0"]');
  assert.deepEqual(await figures(), ['0 MB/s', '0 MB']);
});
