// The server is killed (SIGKILL) in the middle of a transfer and started
// again on the same address and database: the publication comes back by
// itself on the recovery schedule, without a new sign-in, and streams opened
// afterwards carry every byte exactly.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { udpEcho } from '../support/stack.js';
import {
  LONG, PROMISES, exactEcho, keeps, publicPort, report,
  waitForNotStatus, waitForStatus, scenarioFile, startPublished,
} from './support.js';

const file = scenarioFile();

test('a server killed mid-transfer and started again: the publication comes back without a new sign-in',
  { skip: file.skip, timeout: 300000 }, async () => {
    const { stack, client, page, ...first } = await startPublished(file.browser);
    let { port, checked } = first;

    const rounds = LONG ? 5 : 1;
    let worst = 0;
    for (let round = 0; round < rounds; round++) {
      // A large transfer is running when the server dies.
      const transfer = exactEcho(port, 256 << 20, { timeoutMs: 60000 }).then(() => 'finished', (e) => e.message);
      await new Promise((r) => setTimeout(r, 300));
      stack.service.child.kill('SIGKILL');
      await stack.service.child.exited;
      const outcome = await transfer;
      assert.notEqual(outcome, 'finished', 'the transfer cannot finish through a killed server');
      assert.doesNotMatch(outcome, /differs|too many/, `${PROMISES.exactBytes}: ${outcome}`);
      await keeps(PROMISES.comesBack, client, () => waitForNotStatus(page, 'published', 30000));

      const t0 = Date.now();
      await stack.restart();
      // First attempt 5 s after the drop, the next ones 15 and 30 s later.
      await keeps(PROMISES.comesBack, client, () => waitForStatus(page, 'published', 60000));
      worst = Math.max(worst, Date.now() - t0);
      await keeps(PROMISES.nothingLost, client, async () => {
        assert.ok(await page.locator('#logoutButton').isVisible(), 'still signed in after the restart');
      });
      port = await publicPort(page);
      checked += await keeps(PROMISES.exactBytes, client, () => exactEcho(port, 8 << 20));
      const datagram = Buffer.from(`datagram after restart ${round}`);
      await keeps(PROMISES.exactBytes, client, async () => assert.deepEqual(await udpEcho('127.0.0.1', port, datagram), datagram));
    }
    assert.deepEqual(client.pageErrors, []);
    report('server killed and restarted', { rounds, worst_recovery_ms: worst, bytes_checked: checked });
  });
