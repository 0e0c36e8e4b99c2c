// The page's resize zones: corners and the bottom edge ask the host for a
// system resize; buttons and inputs keep their own clicks.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { callsOf, signedInState, startSuite } from './support/harness.js';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const W = 1000;
const H = 767;

async function pressAt(page, x, y) {
  await page.evaluate(() => { window.__fake.drag.pending = true; window.__fake.drag.resizeEdge = 'pending-edge'; });
  await page.mouse.move(x, y);
  await page.mouse.down();
  await page.mouse.up();
}

test('pressing in a resize zone sends the edge to the host', async (t) => {
  const { page } = await suite.open({ state: signedInState(), viewport: { width: W, height: H } });
  await page.evaluate(() => { window.__fake.drag = window.quorvelHost.drag; });
  const cases = [
    // [x, y, edge or null for nothing]
    [10, 10, 'nw-resize'],
    [W - 10, H - 10, 'se-resize'],
    [10, H - 10, 'sw-resize'],
    [W / 2, H - 10, 's-resize'],
    [W - 3, 3, 'ne-resize'],
    [10, H / 2, null],
    [W - 10, H / 2, null],
    [W / 2, 10, null],
    // The close button sits in the top-right corner zone.
    [W - 10, 10, null],
  ];
  for (const [x, y, edge] of cases) {
    await t.test(`${x},${y}`, async () => {
      const before = (await callsOf(page, 'send')).length;
      await pressAt(page, x, y);
      const sent = (await callsOf(page, 'send')).slice(before);
      assert.deepEqual(sent, edge ? [[`resize:${edge}`]] : []);
      const drag = await page.evaluate(() => ({ ...window.quorvelHost.drag }));
      if (edge) {
        assert.equal(drag.pending, false);
        assert.equal(drag.resizeEdge, '');
        assert.equal(await page.evaluate(() => document.documentElement.style.cursor), edge);
      } else {
        assert.equal(drag.pending, true);
      }
    });
  }
  // The close button near the corner still quits instead.
  assert.deepEqual((await page.evaluate(() => window.__fake.calls.map((c) => c.name))).filter((n) => n === 'Quit'), ['Quit']);
});

test('the cursor follows the zone and resets when the pointer leaves', async () => {
  const { page } = await suite.open({ state: signedInState(), viewport: { width: W, height: H } });
  const cursor = () => page.evaluate(() => document.documentElement.style.cursor);
  await page.mouse.move(W / 2, H - 5);
  assert.equal(await cursor(), 's-resize');
  await page.mouse.move(W / 2, H / 2);
  assert.equal(await cursor(), '');
  await page.mouse.move(5, 5);
  assert.equal(await cursor(), 'nw-resize');
  await page.dispatchEvent('html', 'mouseleave');
  assert.equal(await cursor(), '');
});

test('a press on the zone does not reach the page below it', async () => {
  const { page } = await suite.open({ state: signedInState(), viewport: { width: W, height: H } });
  await page.evaluate(() => {
    window.__seen = [];
    document.querySelector('.log-panel').addEventListener('mousedown', (e) => window.__seen.push(e.defaultPrevented));
  });
  // Bottom edge over the log panel's padding.
  await page.mouse.move(W / 2, H - 8);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => window.__seen), []);
  // Further up the press reaches the panel.
  await page.mouse.move(W / 2, H - 40);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => window.__seen), [false]);
  assert.deepEqual(await callsOf(page, 'send'), [['resize:s-resize']]);
});
