// The account service cannot be reached when the program starts: the
// saved-login restore says so, retries on its schedule (3, 5, 10, 20 s...),
// signs in once the service answers, and the slot marked for automatic
// publishing then publishes. Nothing the user set is lost on the way.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { startEchoServer, stopProcess, tempDir } from '../support/stack.js';
import {
  PROMISES, exactEcho, keeps, logLines, publicPort, report, signIn, sleep, startClientPage, startStack,
  waitForStatus, scenarioFile,
} from './support.js';

const file = scenarioFile();

const UNREACHABLE = 'Quorvelアカウントに接続できません。通信状態を確認しています。つながりしだい、保存済みログインで復帰します。';

test('the account service down at start: the saved login comes back once it answers, then auto-publish',
  { skip: file.skip, timeout: 300000 }, async () => {
    const stack = await startStack();
    const echo = await startEchoServer();
    const dir = tempDir('client');
    let { client, context, page } = await startClientPage(file.browser, stack, { dir });
    await signIn(page);
    await page.click('.port-choice[data-port-kind="random"]');
    await page.fill('#localPortInput', String(echo.port));
    await page.locator('#localPortInput').blur();
    await sleep(1500);  // the port's save has come back before the next edit
    await page.check('#autoStartInput');
    await page.locator('#autoStartInput:checked').waitFor();
    await sleep(1500);  // the settings save follows the edit
    await context.close();
    assert.equal((await stopProcess(client.child)).code, 0);

    // Unreachable: every connection to the account service is refused.
    stack.accountProxy.refuse();
    ({ client, context, page } = await startClientPage(file.browser, stack, { dir }));
    await keeps(PROMISES.comesBack, client, async () => {
      await page.locator('#statusLog li', { hasText: UNREACHABLE }).first().waitFor({ timeout: 30000 });
    });
    await sleep(6000);  // a few attempts fail (at about 0, 3 and 8 s)
    const t0 = Date.now();
    stack.accountProxy.heal();
    // The next attempt (at about 18 s) signs in; the slot then publishes.
    await keeps(PROMISES.nothingLost, client, () => page.locator('#logoutButton').waitFor({ state: 'visible', timeout: 45000 }));
    await keeps(PROMISES.comesBack, client, () => waitForStatus(page, 'published', 30000));
    const recoveredMs = Date.now() - t0;
    await keeps(PROMISES.nothingLost, client, async () => {
      assert.equal(await page.inputValue('#localPortInput'), String(echo.port), 'the local port was kept');
      assert.ok(await page.isChecked('#autoStartInput'), 'auto-publish was kept');
    });
    const port = await publicPort(page);
    const checked = await keeps(PROMISES.exactBytes, client, () => exactEcho(port, 4 << 20));
    const lines = await logLines(page);
    assert.equal(lines.filter((l) => l.includes(UNREACHABLE)).length, 1, `the unreachable message once: ${lines.join('\n')}`);
    assert.deepEqual(client.pageErrors, []);
    report('account service unreachable at start', {
      refused_connections: stack.accountProxy.accepted, signed_in_and_published_after_heal_ms: recoveredMs,
      bytes_checked: checked,
    });
  });
