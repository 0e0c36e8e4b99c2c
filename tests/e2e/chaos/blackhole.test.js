// The relay connection's path turns into a blackhole: nothing arrives either
// way and nothing is closed. The client notices within the ping bound of the
// relay protocol (a ping must come every 100 s once the server pings), the
// page shows the slot leaving "published", and once the path heals the
// publication comes back by itself and carries bytes exactly.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  PROMISES, exactEcho, keeps, publicPort, report, sleep,
  waitForNotStatus, waitForStatus, watchStates, scenarioFile, startPublished,
} from './support.js';

const file = scenarioFile();

// The client's read deadline after a ping, and the server's ping interval here.
const PING_READ_TIMEOUT_MS = 100000;
const PING_INTERVAL_MS = 2000;

test('a blackholed relay path is noticed within the ping bound and recovered once it heals',
  { skip: file.skip, timeout: 360000 }, async () => {
    const { stack, client, page, ...first } = await startPublished(file.browser, { serverArgs: ['--ping-interval', '2s'] });
    let { port, checked } = first;
    await sleep(PING_INTERVAL_MS * 2);  // pings have armed the client's read deadline

    const states = watchStates(page);
    stack.relayProxy.blackhole();
    const t0 = Date.now();
    await keeps(PROMISES.comesBack, client,
      () => waitForNotStatus(page, 'published', PING_READ_TIMEOUT_MS + PING_INTERVAL_MS + 15000));
    const noticedMs = Date.now() - t0;
    // Recovery attempts run into the blackhole for a while before it heals.
    await sleep(12000);
    stack.relayProxy.heal();
    const t1 = Date.now();
    await keeps(PROMISES.comesBack, client, () => waitForStatus(page, 'published', 90000));
    const recoveredMs = Date.now() - t1;
    const seen = await states.stop();
    assert.ok(seen.includes('connecting'), `the page showed the way back: ${seen.join(' → ')}`);
    assert.equal(seen[seen.length - 1], 'published');

    port = await publicPort(page);
    checked += await keeps(PROMISES.exactBytes, client, () => exactEcho(port, 8 << 20));
    assert.deepEqual(client.pageErrors, []);
    report('relay path blackholed', {
      noticed_ms: noticedMs, recovered_after_heal_ms: recoveredMs, states: seen.join('>'), bytes_checked: checked,
    });
  });
