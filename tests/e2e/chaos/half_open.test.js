// The server side of the relay connection vanishes without a FIN reaching
// the client (a half-open connection: the far end rebooted or a NAT dropped
// its state). The client notices within the ping bound, and the publication
// comes back by itself through the healed path.

import { test } from 'node:test';
import {
  PROMISES, exactEcho, keeps, publicPort, report, sleep,
  waitForNotStatus, waitForStatus, scenarioFile, startPublished,
} from './support.js';

const file = scenarioFile();

test('a half-open relay connection is noticed within the ping bound and the publication comes back',
  { skip: file.skip, timeout: 360000 }, async () => {
    const { stack, client, page, ...first } = await startPublished(file.browser, { serverArgs: ['--ping-interval', '2s'] });
    let { port, checked } = first;
    await sleep(4000);  // pings have armed the client's read deadline

    stack.relayProxy.halfOpen();
    const t0 = Date.now();
    // New connections get through again at once: only the open one is dead.
    setTimeout(() => stack.relayProxy.heal(), 1000).unref();
    await keeps(PROMISES.comesBack, client, () => waitForNotStatus(page, 'published', 120000));
    const noticedMs = Date.now() - t0;
    await keeps(PROMISES.comesBack, client, () => waitForStatus(page, 'published', 60000));
    const recoveredMs = Date.now() - t0;
    port = await publicPort(page);
    checked += await keeps(PROMISES.exactBytes, client, () => exactEcho(port, 4 << 20));
    report('relay connection half-open', { noticed_ms: noticedMs, recovered_ms: recoveredMs, bytes_checked: checked });
  });
