// End to end: the real program in browser mode, driven through its page in
// Chromium, publishing a real local echo server through quorvel-local-service.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import {
  launchBrowser,
  missingBinaries,
  rawRequest,
  startClient,
  startEchoServer,
  startForeignSite,
  startService,
  stopAll,
  stopProcess,
  tcpEcho,
  udpEcho,
  webSocketHeaders,
} from './support/stack.js';

const missing = missingBinaries();
const skip = missing.length ? `not built: ${missing.join(', ')}` : false;

let service;
let browser;

before(async () => {
  if (skip) return;
  service = await startService();
  browser = await launchBrowser();
});

after(async () => {
  await stopAll();
});

async function openPage(client) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 767 }, locale: 'ja-JP' });
  // Only this machine: the web-font service is not part of the test.
  await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.errors = errors;
  await page.goto(client.url);
  return { context, page };
}

test('sign in, publish a local server, carry traffic, stop, sign out, quit', { skip, timeout: 180000 }, async () => {
  const echo = await startEchoServer();
  const client = await startClient(service.configPath);
  const { page } = await openPage(client);

  // The token left the address bar for a cookie; the page shows the
  // program's state through the bridge.
  assert.equal(new URL(page.url()).search, '');
  await page.locator('#planName', { hasText: '未ログイン' }).waitFor();
  await page.locator('.slot-list-item .slot-list-name', { hasText: '公開設定1' }).waitFor();

  // Sign in with the service's demo user.
  const demo = service.info.demo_user;
  await page.click('#loginButton');
  await page.fill('#loginEmailInput', demo.email);
  await page.fill('#loginPasswordInput', demo.password);
  await page.click('#loginSubmitButton');
  await page.locator('#logoutButton').waitFor({ state: 'visible' });
  await page.locator('#accountStatus[data-status="ok"]').waitFor();
  assert.notEqual(await page.textContent('#planName'), '未ログイン');

  // Publish slot 1 on a port the relay picks, forwarding to the echo server.
  await page.click('.port-choice[data-port-kind="random"]');
  await page.fill('#localPortInput', String(echo.port));
  await page.click('#publishButton');
  await page.locator('.slot-list-item[data-slot="0"] .status-dot[data-status="published"]').waitFor({ timeout: 30000 });
  await page.locator('#publishButtonText', { hasText: '公開中' }).waitFor();
  const address = (await page.textContent('#publicAddress')).trim();
  const m = /^(.+):(\d+)$/.exec(address);
  assert.ok(m, `public address shown: ${address}`);
  assert.equal(m[1], service.info.public_host);
  const publicPort = Number(m[2]);
  assert.ok(publicPort > 0 && publicPort < 65536);
  await page.locator('#statusLog .log-message', { hasText: address }).first().waitFor();

  // Bytes sent to the public address come back from the local server.
  const payload = randomBytes(3 * 1024 * 1024);
  const echoed = await tcpEcho(m[1], publicPort, payload);
  assert.equal(Buffer.compare(echoed.subarray(0, payload.length), payload), 0);
  const datagram = randomBytes(512);
  assert.deepEqual(await udpEcho(m[1], publicPort, datagram), datagram);

  // The page shows the traffic: about 6 MB carried in both directions.
  await page.waitForFunction(() => {
    const text = document.getElementById('totalTraffic').textContent;
    const mb = Number.parseFloat(text);
    return mb >= 5.5 && mb < 7;
  }, null, { timeout: 15000 });

  // Stop: the slot is idle again and nothing answers on the public port.
  await page.click('#stopButton');
  await page.locator('.slot-list-item[data-slot="0"] .status-dot[data-status="idle"]').waitFor();
  await page.locator('#publishButtonText', { hasText: '公開する' }).waitFor();
  await assert.rejects(tcpEcho(m[1], publicPort, Buffer.from('after stop')));

  // Sign out after the confirmation.
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('#logoutButton');
  await page.locator('#loginButton').waitFor({ state: 'visible' });
  await page.locator('#planName', { hasText: '未ログイン' }).waitFor();
  assert.match(await page.textContent('#publicAddress'), /:\?\?\?\?\?$/);

  // The close button quits the program.
  await page.click('[data-window-action="close"]');
  const end = await client.child.exited;
  assert.deepEqual(end, { code: 0, signal: null }, client.child.output.stderr);
  assert.deepEqual(page.errors, []);
});

test('two tabs see the same program', { skip, timeout: 60000 }, async () => {
  const client = await startClient(service.configPath);
  const one = await openPage(client);
  const two = await openPage(client);
  await two.page.locator('.slot-list-item .slot-list-name', { hasText: '公開設定1' }).waitFor();

  // A change made through one tab reaches the other as a state event.
  await one.page.evaluate(() => window.quorvelHost.App.SaveSlotName(0, 'もう一つのタブ'));
  await two.page.locator('.slot-list-item .slot-list-name', { hasText: 'もう一つのタブ' }).waitFor();

  // The cookie lets a new tab open the plain address of this run.
  const plain = await one.context.newPage();
  const response = await plain.goto(client.origin + '/');
  assert.equal(response.status(), 200);
  await stopProcess(client.child);
});

test('requests and sockets without the token, from a foreign name or a foreign page are refused',
  { skip, timeout: 60000 }, async () => {
    const client = await startClient(service.configPath);
    const base = { Host: client.host };
    const cookie = { Cookie: client.cookie };
    const wrongToken = '0'.repeat(client.token.length);

    const cases = [
      ['the printed address', `/?token=${client.token}`, base, 303],
      ['the page with the cookie', '/', { ...base, ...cookie }, 200],
      ['no token', '/', base, 403],
      ['wrong token', `/?token=${wrongToken}`, base, 403],
      ['wrong cookie', '/', { ...base, Cookie: `quorvel_token_${client.port}=${wrongToken}` }, 403],
      ['foreign host name', `/?token=${client.token}`, { Host: `rebind.example:${client.port}` }, 403],
      ['foreign origin', '/', { ...base, ...cookie, Origin: 'http://evil.example' }, 403],
      ['socket with the cookie', '/ws', webSocketHeaders({ ...base, ...cookie, Origin: client.origin }), 101],
      ['socket without token', '/ws', webSocketHeaders({ ...base, Origin: client.origin }), 403],
      ['socket with a wrong token', `/ws?token=${wrongToken}`, webSocketHeaders({ ...base, Origin: client.origin }), 403],
      ['socket from a foreign name', '/ws',
        webSocketHeaders({ Host: `rebind.example:${client.port}`, Origin: `http://rebind.example:${client.port}`, ...cookie }), 403],
      ['socket from a foreign origin', '/ws', webSocketHeaders({ ...base, ...cookie, Origin: 'http://evil.example' }), 403],
      ['socket without origin', '/ws', webSocketHeaders({ ...base, ...cookie }), 403],
    ];
    for (const [name, target, headers, status] of cases) {
      const reply = await rawRequest(client.port, target, headers);
      assert.equal(reply.status, status, `${name}: ${reply.text.slice(0, 200)}`);
    }

    // A page on another port of this machine is "same site" to the browser,
    // which therefore sends our cookie along: the Origin check is what stops
    // it from driving the client.
    const { context } = await openPage(client);
    const foreign = await startForeignSite(`<!doctype html><script>
      window.outcome = new Promise((resolve) => {
        const ws = new WebSocket('ws://${client.host}/ws');
        ws.onopen = () => resolve('open');
        ws.onerror = () => resolve('refused');
      });
    </script>`);
    const attacker = await context.newPage();
    await attacker.goto(foreign);
    assert.equal(await attacker.evaluate(() => window.outcome), 'refused');
    await stopProcess(client.child);
  });
