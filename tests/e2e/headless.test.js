// End to end without a window or browser: the terminal commands sign in and
// set a slot up, `--headless` publishes it by itself and prints its address,
// `status` asks the running copy over its control socket, SIGTERM ends it
// cleanly, and the next start (serving the browser page too) signs in again
// from the saved login; logout and login reach the running copy. No
// Secret Service answers here: the saved login is protected by the key file.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import path from 'node:path';
import {
  clientEnv,
  missingBinaries,
  runProgram,
  startEchoServer,
  startProgram,
  startService,
  stopAll,
  stopProcess,
  tcpEcho,
  tempDir,
} from './support/stack.js';

const missing = missingBinaries();
const skip = missing.length ? `not built: ${missing.join(', ')}` : false;

after(async () => {
  await stopAll();
});

// `--headless` (with `extra` arguments) until it prints slot 1's public
// address and, with --web, the browser page's address (in either order).
async function startHeadless(env, extra = []) {
  const web = extra.includes('--web');
  let published = null;
  let page = null;
  const { child, value } = await startProgram(['--headless', ...extra], env, (line) => {
    const m = /^slot 1 published at (\S+):(\d+)$/.exec(line);
    if (m) published = { host: m[1], port: Number(m[2]), address: `${m[1]}:${m[2]}` };
    const u = /open (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]+) in a browser/.exec(line);
    if (u) page = u[1];
    return published && (page || !web) ? { ...published, page } : null;
  });
  return { child, ...value };
}

async function assertEchoes(host, port) {
  const payload = randomBytes(64 * 1024);
  const echoed = await tcpEcho(host, port, payload);
  assert.ok(echoed.equals(payload), `bytes through ${host}:${port} came back changed`);
}

test('headless: sign in from the terminal, publish by itself, status, clean stop, restore',
  { skip, timeout: 180000 }, async () => {
    const service = await startService();
    const echo = await startEchoServer();
    const dir = tempDir('headless');
    const env = {
      ...clientEnv(service.configPath, dir),
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
      XDG_STATE_HOME: path.join(dir, 'state'),
    };
    const demo = service.info.demo_user;

    const early = await runProgram(['--headless'], env);
    assert.equal(early.code, 2, early.stderr);
    assert.match(early.stderr, /quorvel-port-relay login/);

    const badPassword = await runProgram(['login', '--email', demo.email, '--password-stdin'], env, 'wrong password\n');
    assert.equal(badPassword.code, 1, badPassword.stderr);
    assert.notEqual(badPassword.stderr.trim(), '');

    const login = await runProgram(['login', '--email', demo.email, '--password-stdin'], env, `${demo.password}\n`);
    assert.equal(login.code, 0, login.stderr);
    assert.match(login.stdout, /^signed in as /);

    const usage = await runProgram(['slot', '1', '--protocol', 'sctp'], env);
    assert.equal(usage.code, 2, usage.stderr);
    const refused = await runProgram(['slot', '1', '--port', 'fixed:Z'], env);
    assert.equal(refused.code, 1, refused.stderr);
    assert.notEqual(refused.stderr.trim(), '');

    const slot = await runProgram(
      ['slot', '1', '--local-port', String(echo.port), '--protocol', 'tcp', '--port', 'random', '--auto-publish', 'on'],
      env);
    assert.equal(slot.code, 0, slot.stderr);
    assert.match(slot.stdout, new RegExp(`^slot 1: .*local port ${echo.port}, protocol tcp, .*auto-publish on`));

    const first = await startHeadless(env);
    await assertEchoes(first.host, first.port);

    // The running copy holds the folder: these go through its control socket.
    const status = await runProgram(['status'], env);
    assert.equal(status.code, 0, status.stderr);
    assert.match(status.stdout, /^signed in as /);
    assert.ok(status.stdout.includes(`state published, address ${first.address}`), status.stdout);
    const busy = await runProgram(['slot', '1', '--name', 'renamed'], env);
    assert.equal(busy.code, 1, busy.stderr);

    const end = await stopProcess(first.child);
    assert.deepEqual(end, { code: 0, signal: null }, first.child.output.stderr);

    // Again, this time with the browser page as well.
    const second = await startHeadless(env, ['--web', '--listen', '127.0.0.1:0']);
    assert.match(second.child.output.stdout, /保存済みログインで復帰しました。/);
    assert.ok(second.page);
    await assertEchoes(second.host, second.port);
    // Signing out and in again, applied by the running copy.
    const logout = await runProgram(['logout'], env);
    assert.equal(logout.code, 0, logout.stderr);
    const signedOut = await runProgram(['status'], env);
    assert.match(signedOut.stdout, /^not signed in/);
    const again = await runProgram(['login', '--email', demo.email, '--password-stdin'], env, `${demo.password}\n`);
    assert.equal(again.code, 0, again.stderr);
    const signedIn = await runProgram(['status'], env);
    assert.match(signedIn.stdout, /^signed in as /);
    assert.match(second.child.output.stdout, /ログアウトしました/);
    const secondEnd = await stopProcess(second.child);
    assert.deepEqual(secondEnd, { code: 0, signal: null }, second.child.output.stderr);

    // Without a running copy the command has the folder to itself.
    const idle = await runProgram(['status'], env);
    assert.equal(idle.code, 0, idle.stderr);
    assert.match(idle.stdout, /state stopped/);
  });
