// The relay connection is cut again and again (reset on the path); after each
// cut the publication comes back by itself and carries bytes exactly, and at
// the end the program's descriptors, threads and resident memory are back at
// their baseline: nothing leaks per drop and recovery.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startEchoServer } from '../support/stack.js';
import {
  LONG, PROMISES, exactEcho, keeps, processFigures, publicPort, publish, report, signIn, sleep,
  startClientPage, startStack, waitForNotStatus, waitForStatus, scenarioFile,
} from './support.js';

const file = scenarioFile();

const CYCLES = LONG ? 100 : 10;
const WARMUP = 2;

test(`${CYCLES} drops and recoveries: descriptors, threads and memory return to their baseline`,
  { skip: file.skip, timeout: (CYCLES + WARMUP) * 40000 + 60000 }, async () => {
    const stack = await startStack();
    const echo = await startEchoServer();
    const { client, page } = await startClientPage(file.browser, stack);
    const pid = client.child.pid;
    await signIn(page);
    await publish(page, echo.port);

    let checked = 0;
    let worst = 0;
    let baseline;
    const cycle = async () => {
      stack.relayProxy.resetAll();
      await keeps(PROMISES.comesBack, client, () => waitForNotStatus(page, 'published', 30000));
      const t0 = Date.now();
      await keeps(PROMISES.comesBack, client, () => waitForStatus(page, 'published', 30000));
      worst = Math.max(worst, Date.now() - t0);
      const port = await publicPort(page);
      checked += await keeps(PROMISES.exactBytes, client, () => exactEcho(port, 256 << 10));
    };
    for (let i = 0; i < WARMUP; i++) await cycle();
    await sleep(2000);
    baseline = processFigures(pid);
    for (let i = 0; i < CYCLES; i++) await cycle();
    await sleep(2000);
    const end = processFigures(pid);
    await keeps(PROMISES.comesBack, client, async () => {
      const say = `baseline ${JSON.stringify(baseline)}, after ${CYCLES} cycles ${JSON.stringify(end)}`;
      assert.ok(end.fds <= baseline.fds + 2, `descriptors back to baseline: ${say}`);
      assert.ok(end.threads <= baseline.threads + 2, `threads back to baseline: ${say}`);
      assert.ok(end.rssKiB <= baseline.rssKiB + Math.max(16384, baseline.rssKiB / 4), `memory back to baseline: ${say}`);
    });
    assert.deepEqual(client.pageErrors, []);
    report('drop and recovery cycles', {
      cycles: CYCLES, worst_recovery_ms: worst, bytes_checked: checked,
      fds: `${baseline.fds}->${end.fds}`, threads: `${baseline.threads}->${end.threads}`,
      rss_kib: `${baseline.rssKiB}->${end.rssKiB}`,
    });
  });
