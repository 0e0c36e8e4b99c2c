// End to end for the Windows program under wine, against the Linux
// quorvel-server on 127.0.0.1: the terminal commands sign in and set a slot
// up, `--headless` publishes it by itself, TCP and UDP echo through the
// public port, `status` reaches the running copy over its named pipe; and in
// browser mode Linux Chromium opens the page the program serves and signs
// in. Paths given to the program are Windows paths (Z: is wine's view of
// the Linux root); its output lines end in CR LF, as Windows programs' do.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import {
  clientEnv,
  launchBrowser,
  missingBinaries,
  runProgram,
  signInOnPage,
  startEchoServer,
  startProgram,
  startService,
  stopAll,
  stopProcess,
  tcpEcho,
  tempDir,
  udpEcho,
} from '../support/stack.js';

const missing = missingBinaries();
if (!process.env.QUORVEL_WINDOWS_EXE || !existsSync(process.env.QUORVEL_WINDOWS_EXE)) {
  missing.push(process.env.QUORVEL_WINDOWS_EXE || 'QUORVEL_WINDOWS_EXE');
}
const skip = missing.length ? `not built: ${missing.join(', ')}` : false;

after(async () => {
  await stopAll();
});

const winPath = (p) => `Z:${p.replaceAll('/', '\\')}`;

// The client environment with its folders and config file as Windows paths,
// with characters outside ASCII in the data folder's and the config file's
// paths (as under a Japanese user name).
function windowsEnv(configPath, dir) {
  const env = clientEnv(configPath, dir);
  const config = path.join(dir, '設定', 'client.toml');
  mkdirSync(path.dirname(config));
  copyFileSync(configPath, config);
  env.QUORVEL_RELAY_CLIENT_CONFIG = winPath(config);
  env.QUORVEL_RELAY_CLIENT_DATA_DIR = winPath(path.join(dir, 'データ'));
  env.QUORVEL_RELAY_CLIENT_LOG_DIR = winPath(path.join(dir, 'logs'));
  return env;
}

const lines = (text) => text.replaceAll('\r\n', '\n');

test('windows headless: sign in from the terminal, publish by itself, TCP and UDP echo, status, stop',
  { skip, timeout: 240000 }, async () => {
    const service = await startService();
    const echo = await startEchoServer();
    const dir = tempDir('windows-headless');
    const env = windowsEnv(service.configPath, dir);
    const demo = service.info.demo_user;

    const early = await runProgram(['--headless'], env);
    assert.equal(early.code, 2, early.stderr);

    const badPassword = await runProgram(['login', '--email', demo.email, '--password-stdin'], env, 'wrong password\n');
    assert.equal(badPassword.code, 1, badPassword.stderr);

    const login = await runProgram(['login', '--email', demo.email, '--password-stdin'], env, `${demo.password}\n`);
    assert.equal(login.code, 0, login.stderr);
    assert.match(lines(login.stdout), /^signed in as /);

    const slot = await runProgram(
      ['slot', '1', '--local-port', String(echo.port), '--protocol', 'both', '--port', 'random', '--auto-publish', 'on'],
      env);
    assert.equal(slot.code, 0, slot.stderr);
    assert.match(lines(slot.stdout), new RegExp(`^slot 1: .*local port ${echo.port}, protocol both, .*auto-publish on`));

    const { child, value: published } = await startProgram(['--headless'], env, (line) => {
      const m = /^slot 1 published at (\S+):(\d+)\r?$/.exec(line);
      return m ? { host: m[1], port: Number(m[2]), address: `${m[1]}:${m[2]}` } : null;
    });
    const payload = randomBytes(256 * 1024);
    const echoed = await tcpEcho(published.host, published.port, payload);
    assert.ok(echoed.equals(payload), 'bytes through the public port came back changed');
    const datagram = randomBytes(512);
    assert.deepEqual(await udpEcho(published.host, published.port, datagram), datagram);

    // The running copy holds the data folder: this goes over its pipe.
    const status = await runProgram(['status'], env);
    assert.equal(status.code, 0, status.stderr);
    assert.match(lines(status.stdout), /^signed in as /);
    assert.ok(status.stdout.includes(`state published, address ${published.address}`), status.stdout);
    const busy = await runProgram(['slot', '1', '--name', 'renamed'], env);
    assert.equal(busy.code, 1, busy.stderr);

    // A signal from Linux ends a wine process outright (no console event
    // reaches it): the next command must find the folder free again.
    await stopProcess(child);
    const idle = await runProgram(['status'], env);
    assert.equal(idle.code, 0, idle.stderr);
    assert.match(lines(idle.stdout), /^signed in as /);
    assert.match(lines(idle.stdout), /state stopped/);
  });

test('windows browser mode: Chromium opens the page the program serves, signs in, and quits it',
  { skip, timeout: 240000 }, async () => {
    const service = await startService();
    const dir = tempDir('windows-web');
    const env = windowsEnv(service.configPath, dir);
    const { child, value: url } = await startProgram(['--web', '--listen', '127.0.0.1:0'], env, (line) => {
      const m = /(http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+)/.exec(line);
      return m ? m[1] : null;
    });
    const browser = await launchBrowser();
    const context = await browser.newContext({ viewport: { width: 1000, height: 767 }, locale: 'ja-JP' });
    await context.route((u) => u.hostname !== '127.0.0.1' && u.hostname !== 'localhost', (route) => route.abort());
    const page = await context.newPage();
    await page.goto(url);
    assert.equal(new URL(page.url()).hash, '');
    await page.locator('#planName', { hasText: '未ログイン' }).waitFor();

    const demo = service.info.demo_user;
    await signInOnPage(page, demo.email, demo.password);
    assert.notEqual(await page.textContent('#planName'), '未ログイン');

    // The page's close button ends the program cleanly.
    await page.click('[data-window-action="close"]');
    const end = await Promise.race([child.exited, new Promise((r) => setTimeout(() => r('still running'), 30000))]);
    if (end === 'still running') await stopProcess(child);
    assert.deepEqual(end, { code: 0, signal: null }, child.output.stderr);
  });

// The addresses the default browser was asked to open so far.
function openedUrls() {
  try {
    return readFileSync(process.env.QUORVEL_OPENED_URLS, 'utf8').split('\n').filter(Boolean);
  } catch {
    return [];
  }
}

async function waitFor(what, fn, ms = 90000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = fn();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

test('windows default mode: the page opens in the default browser, a second launch opens it again',
  { skip: skip || (!process.env.QUORVEL_OPENED_URLS && 'no recording browser'), timeout: 240000 }, async () => {
    const service = await startService();
    const dir = tempDir('windows-default');
    const env = windowsEnv(service.configPath, dir);
    const before = openedUrls().length;
    const { child } = await startProgram([], env, (line) => /is open in your web browser/.test(line));
    const url = await waitFor('the page handed to the browser', () => openedUrls()[before]);
    assert.match(url, /^http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+$/);
    // The token reaches the browser only: the program's own output never shows it.
    assert.ok(!child.output.stdout.includes('#token='), child.output.stdout);

    const second = await runProgram([], env);
    assert.equal(second.code, 0, second.stderr);
    assert.match(lines(second.stdout), /already running .*its page was opened again in the browser\./);
    const again = await waitFor('the page opened again', () => openedUrls()[before + 1]);
    assert.equal(again, url);

    const browser = await launchBrowser();
    const page = await (await browser.newContext()).newPage();
    await page.goto(again);
    await page.locator('#planName', { hasText: '未ログイン' }).waitFor();
    await page.click('[data-window-action="close"]');
    const end = await Promise.race([child.exited, new Promise((r) => setTimeout(() => r('still running'), 30000))]);
    if (end === 'still running') await stopProcess(child);
    assert.deepEqual(end, { code: 0, signal: null }, child.output.stderr);
  });
