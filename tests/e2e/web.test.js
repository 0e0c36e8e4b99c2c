// End to end: the real program in browser mode, driven through its page in
// Chromium, publishing a real local echo server through quorvel-server.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import {
  clientEnv,
  launchBrowser,
  missingBinaries,
  rawRequest,
  runProgram,
  signInOnPage,
  startClient,
  startEchoServer,
  startForeignSite,
  startRecordingSite,
  startService,
  stopAll,
  stopProcess,
  tcpEcho,
  tempDir,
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

async function newContext() {
  const context = await browser.newContext({ viewport: { width: 1000, height: 767 }, locale: 'ja-JP' });
  // Only this machine: the web-font service is not part of the test.
  await context.route((url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost', (route) => route.abort());
  return context;
}

async function openPage(client, context = null) {
  context = context || (await newContext());
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (error) => errors.push(error));
  page.errors = errors;
  await page.goto(client.url);
  return { context, page };
}

// Every line the program wrote to its log files, and its standard error.
function everythingLogged(client) {
  const logs = path.join(client.dir, 'logs');
  let text = client.child.output.stderr;
  for (const name of readdirSync(logs, { recursive: true })) {
    try {
      text += readFileSync(path.join(logs, String(name)), 'utf8');
    } catch {
      // a folder
    }
  }
  return text;
}

test('sign in, publish a local server, carry traffic, stop, sign out, quit', { skip, timeout: 180000 }, async () => {
  const echo = await startEchoServer();
  const client = await startClient(service.configPath);
  const { page } = await openPage(client);

  // The token left the address bar; the page shows the program's state
  // through the bridge.
  assert.equal(new URL(page.url()).hash, '');
  await page.locator('#planName', { hasText: '未ログイン' }).waitFor();
  await page.locator('.slot-list-item .slot-list-name', { hasText: '公開設定1' }).waitFor();

  // Sign in with the service's demo user.
  const demo = service.info.demo_user;
  await signInOnPage(page, demo.email, demo.password);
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

  // A reload keeps the tab connected: the token stays with the tab.
  await one.page.reload();
  await one.page.locator('.slot-list-item .slot-list-name', { hasText: 'もう一つのタブ' }).waitFor();
  assert.equal(new URL(one.page.url()).hash, '');

  // The plain address without the token shows the page, but the program
  // answers nothing there.
  const plain = await one.context.newPage();
  const response = await plain.goto(client.origin + '/');
  assert.equal(response.status(), 200);
  const outcome = await plain.evaluate(() => window.quorvelHost.App.GetDesktopState().then(() => 'answered', (e) => e.message));
  assert.match(outcome, /no access token/);
  await stopProcess(client.child);
});

test('requests and sockets from a foreign name or a foreign page are refused, sockets with a wrong token closed',
  { skip, timeout: 60000 }, async () => {
    const client = await startClient(service.configPath);
    const base = { Host: client.host };
    const cases = [
      ['the page', '/', base, 200],
      ['the page with an old query token', `/?token=${client.token}`, base, 200],
      ['foreign host name', '/', { Host: `rebind.example:${client.port}` }, 403],
      ['foreign origin', '/', { ...base, Origin: 'http://evil.example' }, 403],
      ['socket', '/ws', webSocketHeaders({ ...base, Origin: client.origin }), 101],
      ['socket from a foreign name', '/ws',
        webSocketHeaders({ Host: `rebind.example:${client.port}`, Origin: `http://rebind.example:${client.port}` }), 403],
      ['socket from a foreign origin', '/ws', webSocketHeaders({ ...base, Origin: 'http://evil.example' }), 403],
      ['socket without origin', '/ws', webSocketHeaders(base), 403],
    ];
    for (const [name, target, headers, status] of cases) {
      const reply = await rawRequest(client.port, target, headers);
      assert.equal(reply.status, status, `${name}: ${reply.text.slice(0, 200)}`);
      assert.ok(!reply.text.includes(client.token), name);
    }

    // A page on another port of this machine is "same site" to the browser;
    // the Origin check stops its socket, and even a socket it got could not
    // present the token, which it never sees.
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

    // A socket with a wrong token is closed at once and answers nothing.
    const page = await context.newPage();
    await page.goto(client.origin + '/');
    const wrong = await page.evaluate((token) => new Promise((resolve) => {
      const ws = new WebSocket(`ws://${location.host}/ws`);
      const got = [];
      ws.onopen = () => {
        ws.send(JSON.stringify({ auth: token }));
        ws.send(JSON.stringify({ id: 1, call: 'GetDesktopState', args: [] }));
      };
      ws.onmessage = (m) => got.push(m.data);
      ws.onclose = (e) => resolve({ got, clean: e.wasClean });
    }), '0'.repeat(client.token.length));
    assert.deepEqual(wrong, { got: [], clean: false });
    await stopProcess(client.child);
  });

test('the token never leaves the program: other local servers and the logs never see it', { skip, timeout: 60000 },
  async () => {
    const client = await startClient(service.configPath);
    const other = await startRecordingSite('<!doctype html><title>other</title><p>another local server</p>');
    const context = await newContext();
    const { page } = await openPage(client, context);
    // Use the page: its state arrives through the bridge and a call changes it.
    await page.locator('#planName', { hasText: '未ログイン' }).waitFor();
    await page.evaluate(() => window.quorvelHost.App.SaveSlotName(0, 'トークン確認'));
    await page.locator('.slot-list-item .slot-list-name', { hasText: 'トークン確認' }).waitFor();
    // A sign-in writes log lines.
    const demo = service.info.demo_user;
    await page.evaluate(([email, password]) => window.quorvelHost.App.LoginAccount({ email, password, rememberLogin: false }),
      [demo.email, demo.password]);
    await page.locator('#logoutButton').waitFor({ state: 'visible' });

    // The same browser visits another server on this machine, by address and
    // by name, and fetches from it with credentials. (A cookie would ride on
    // every one of these, favicon requests included.)
    const visitor = await context.newPage();
    await visitor.goto(other.url);
    await visitor.evaluate(() => fetch('/icon.png', { credentials: 'include' }).then((r) => r.text()));
    await visitor.goto(other.url.replace('127.0.0.1', 'localhost') + 'page');
    assert.ok(other.requests.length >= 3, JSON.stringify(other.requests));
    for (const request of other.requests) {
      assert.ok(!request.raw.includes(client.token), `${request.url}: ${request.raw}`);
      assert.ok(!request.url.includes(client.token), request.url);
    }
    const cookies = await context.cookies();
    assert.ok(!JSON.stringify(cookies).includes(client.token), JSON.stringify(cookies));
    await stopProcess(client.child);
    const logged = everythingLogged(client);
    assert.match(logged, /ログイン/);
    assert.ok(!logged.includes(client.token));
  });

test('the printed address opened from a link on another site works', { skip, timeout: 60000 }, async () => {
  const client = await startClient(service.configPath);
  const site = await startRecordingSite(`<!doctype html><a id="go" href="${client.url}">open</a>`);
  const context = await newContext();
  const page = await context.newPage();
  await page.goto(site.url);
  await Promise.all([page.waitForURL(`${client.origin}/**`), page.click('#go')]);
  await page.locator('#planName', { hasText: '未ログイン' }).waitFor();
  assert.equal(new URL(page.url()).hash, '');
  await stopProcess(client.child);
});

test('one program per data folder: a second copy says where the first is and ends', { skip, timeout: 90000 },
  async () => {
    const first = await startClient(service.configPath);
    const env = clientEnv(service.configPath, first.dir);
    for (const args of [['--web', '--listen', '127.0.0.1:0'], []]) {
      const second = await runProgram(args, env);
      assert.deepEqual([second.code, second.signal], [0, null], second.stderr);
      assert.match(second.stdout, /already running/);
      assert.ok(second.stdout.includes(`${first.origin}/`), second.stdout);
      assert.ok(!second.stdout.includes(first.token), second.stdout);
    }
    // The first copy is untouched.
    const { page } = await openPage(first);
    await page.locator('#planName', { hasText: '未ログイン' }).waitFor();

    // A launch while the first one shuts down waits for it instead of being lost.
    first.child.kill('SIGTERM');
    const lockFile = path.join(first.dir, 'data', 'instance.lock');
    while (first.child.exitCode === null && !readFileSync(lockFile, 'utf8').includes('state=stopping')) {
      await new Promise((resolve) => setTimeout(resolve, 10));
    }
    const next = await startClient(service.configPath, first.dir);
    assert.deepEqual(await first.child.exited, { code: 0, signal: null });
    assert.notEqual(next.port, first.port);
    await stopProcess(next.child);
  });

test('an empty listen address is refused with a clear message', { skip, timeout: 30000 }, async () => {
  const env = clientEnv(service.configPath, tempDir('flags'));
  for (const args of [['--web', '--listen='], ['--web', '--listen', '']]) {
    const run = await runProgram(args, env);
    assert.equal(run.code, 2, args.join(' '));
    assert.match(run.stderr, /--listen needs an address \(127\.0\.0\.1:PORT\), not an empty one/);
    assert.equal(run.stdout, '');
  }
});
