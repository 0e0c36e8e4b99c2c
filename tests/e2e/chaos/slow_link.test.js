// A slow relay path (100 ms latency with jitter, 1 MB/s) for 30 s while
// players transfer: every transfer finishes byte-exact, the relay token is
// renewed on the open connection, and the publication never drops.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startEchoServer, udpEcho } from '../support/stack.js';
import {
  LONG, PROMISES, exactEcho, keeps, metric, publish, report, signIn, sleep, startClientPage, startStack,
  watchStates, scenarioFile,
} from './support.js';

const file = scenarioFile();

test('a slow link: transfers finish byte-exact, renewals succeed, nothing times out',
  { skip: file.skip, timeout: 300000 }, async () => {
    // Tokens live 20 s and the server asks for a new one 10 s before the end:
    // renewals happen on the slow path.
    const stack = await startStack({
      serverArgs: ['--token-lifetime', '20s', '--reauth-lead', '10s', '--token-grace', '30s',
        '--ping-interval', '5s', '--metrics', '127.0.0.1:0'],
    });
    const echo = await startEchoServer();
    const { client, page } = await startClientPage(file.browser, stack);
    await signIn(page);
    const port = await publish(page, echo.port);
    const renewalsBefore = await metric(stack, 'quorvel_token_renewals_total', { outcome: 'accepted' });

    const states = watchStates(page);
    stack.relayProxy.shape({ latencyMs: 100, jitterMs: 20, rate: 1 << 20 });
    const slowMs = (LONG ? 120 : 30) * 1000;
    const t0 = Date.now();
    let checked = 0;
    let transfers = 0;
    // Two players at a time, each moving 2 MiB each way (about 8 s at the cap
    // shared by both), plus a datagram now and then, until the time is up.
    const player = async () => {
      while (Date.now() - t0 < slowMs) {
        checked += await keeps(PROMISES.exactBytes, client, () => exactEcho(port, 2 << 20, { timeoutMs: 90000 }));
        transfers++;
      }
    };
    const datagrams = async () => {
      let n = 0;
      while (Date.now() - t0 < slowMs) {
        const d = Buffer.from(`slow datagram ${n++}`);
        await keeps(PROMISES.exactBytes, client, async () => assert.deepEqual(await udpEcho('127.0.0.1', port, d), d));
        await sleep(2000);
      }
    };
    await Promise.all([player(), player(), datagrams()]);
    stack.relayProxy.heal();
    const seen = await states.stop();
    await keeps(PROMISES.comesBack, client, async () => {
      assert.deepEqual(seen, ['published'], `the publication stayed up on the slow link: ${seen.join(' → ')}`);
    });
    const renewals = (await metric(stack, 'quorvel_token_renewals_total', { outcome: 'accepted' })) - renewalsBefore;
    const refused = await metric(stack, 'quorvel_token_renewals_total', { outcome: 'refused' });
    await keeps(PROMISES.comesBack, client, async () => {
      assert.ok(renewals >= 1, `the token was renewed on the slow link (${renewals} renewals)`);
      assert.equal(refused, 0, 'no renewal was refused');
    });
    assert.deepEqual(client.pageErrors, []);
    report('slow link', { seconds: slowMs / 1000, transfers, renewals, bytes_checked: checked });
  });
