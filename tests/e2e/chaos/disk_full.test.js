// The disk holding the data folder fills up (a small tmpfs mounted over it in
// a private mount namespace of the program): saving the settings fails with
// the user message for it, the previous settings file and the saved login
// stay intact and readable, and once space returns the next save succeeds.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, mkdirSync, openSync, readFileSync, rmSync, writeSync } from 'node:fs';
import path from 'node:path';
import { startEchoServer, tempDir } from '../support/stack.js';
import {
  PROMISES, keeps, logLines, report, scenarioFile, signIn, sleep, startClientPage, startStack,
} from './support.js';

const SAVE_FAILED = 'ローカル設定を保存できませんでした。';

function namespaceSkip() {
  try {
    const asRoot = process.getuid() === 0 ? [] : ['--map-root-user'];
    execFileSync('unshare', [...asRoot, '--mount', '--propagation', 'private', '--', 'sh', '-c',
      'd=$(mktemp -d) && mount -t tmpfs -o size=64k tmpfs "$d" && umount "$d" && rmdir "$d"'], { stdio: 'pipe' });
    return false;
  } catch (err) {
    return `no private mount namespace with a tmpfs here: ${err.message.split('\n')[0]}`;
  }
}

const file = scenarioFile(namespaceSkip);

// Fills the file system under `dir` to the last byte; returns the filler's path.
function fill(dir) {
  const filler = path.join(dir, 'filler');
  const fd = openSync(filler, 'w');
  const block = Buffer.alloc(4096, 1);
  try {
    for (;;) writeSync(fd, block);
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err;
  }
  try {
    for (;;) writeSync(fd, block, 0, 1);
  } catch (err) {
    if (err.code !== 'ENOSPC') throw err;
  }
  closeSync(fd);
  return filler;
}

function settingsPort(file) {
  return JSON.parse(readFileSync(file, 'utf8')).slots[0].localPort;
}

test('a full disk: the save fails with its message, nothing saved before is lost, the next save works',
  { skip: file.skip, timeout: 180000 }, async () => {
    const stack = await startStack();
    const echo = await startEchoServer();
    const dir = tempDir('client');
    const data = path.join(dir, 'data');
    mkdirSync(data, { mode: 0o700 });
    const asRoot = process.getuid() === 0 ? [] : ['--map-root-user'];
    const wrapper = ['unshare', ...asRoot, '--mount', '--propagation', 'private', '--', 'sh', '-c',
      'mount -t tmpfs -o size=256k,mode=0700 tmpfs "$0" && exec "$@"', data];
    const { client, page } = await startClientPage(file.browser, stack, { dir, wrapper });
    // The program's own view of its data folder (its mount namespace).
    const seen = path.join(`/proc/${client.child.pid}/root`, data);

    await signIn(page);
    await page.click('.port-choice[data-port-kind="random"]');
    await page.fill('#localPortInput', String(echo.port));
    await page.locator('#localPortInput').blur();
    const settings = path.join(seen, 'settings.json');
    const session = path.join(seen, 'account-session.dpapi');
    await keeps(PROMISES.nothingLost, client, async () => {
      for (let i = 0; i < 50 && settingsPort(settings) !== echo.port; i++) await sleep(200);
      assert.equal(settingsPort(settings), echo.port, 'the first save reached the file');
    });
    const settingsBefore = readFileSync(settings);
    const sessionBefore = readFileSync(session);

    const filler = fill(seen);
    await page.fill('#localPortInput', String(echo.port + 1));
    await page.locator('#localPortInput').blur();
    await keeps(PROMISES.nothingLost, client, async () => {
      await page.locator('#statusLog li', { hasText: SAVE_FAILED }).first().waitFor({ timeout: 15000 });
      assert.deepEqual(readFileSync(settings), settingsBefore, 'the previous settings file is intact');
      assert.equal(settingsPort(settings), echo.port, 'and readable');
      assert.deepEqual(readFileSync(session), sessionBefore, 'the saved login is intact');
    });

    rmSync(filler);
    const failuresBefore = (await logLines(page)).filter((l) => l.includes(SAVE_FAILED)).length;
    await page.fill('#localPortInput', String(echo.port + 2));
    await page.locator('#localPortInput').blur();
    await keeps(PROMISES.nothingLost, client, async () => {
      for (let i = 0; i < 50 && settingsPort(settings) !== echo.port + 2; i++) await sleep(200);
      assert.equal(settingsPort(settings), echo.port + 2, 'the save after space returned reached the file');
      const failures = (await logLines(page)).filter((l) => l.includes(SAVE_FAILED)).length;
      assert.equal(failures, failuresBefore, 'no new save failure once space returned');
      assert.deepEqual(readFileSync(session), sessionBefore, 'the saved login is still intact');
    });
    assert.deepEqual(client.pageErrors, []);
    report('data folder disk full', { settings_bytes: settingsBefore.length, saved_login_bytes: sessionBefore.length });
  });
