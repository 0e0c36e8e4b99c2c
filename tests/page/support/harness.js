// Shared set-up of the browser tests: one headless Chromium per test file,
// one fresh context per test, the page served from 127.0.0.1 with the fake
// host bridge, and small state builders.

import { chromium } from 'playwright-core';
import { startServer } from './server.js';
import { installFakeHost } from './fake-host.js';
import { launchChromium } from '../../browser-launch.mjs';

export const HOST = 'relay.quorvel.example';
export const MB = 1024 * 1024;

export async function startSuite() {
  const server = await startServer();
  const browser = await launchChromium(chromium);
  const contexts = new Set();

  return {
    url: server.url,
    // Opens the page. Options: state (what the fake host answers), host:false
    // (no bridge at all), omit (operations the bridge lacks), viewport, clock
    // (install Playwright's clock before the page loads, paused when 'paused'),
    // inert (the page is expected never to ask the host for its state).
    async open(options = {}) {
      const context = await browser.newContext({
        viewport: options.viewport || { width: 1000, height: 767 },
        locale: 'ja-JP',
        timezoneId: 'Asia/Tokyo',
      });
      contexts.add(context);
      // Only the local server is reachable: the web-font service fails at once.
      await context.route((url) => url.hostname !== '127.0.0.1', (route) => route.abort());
      const page = await context.newPage();
      const errors = [];
      page.on('pageerror', (error) => errors.push(error));
      if (options.host !== false) {
        await page.addInitScript(installFakeHost, { state: options.state || signedOutState(), omit: options.omit || [] });
      }
      if (options.clock) {
        await page.clock.install({ time: new Date('2025-05-01T09:00:00+09:00') });
      }
      await page.goto(server.url, { waitUntil: 'domcontentloaded' });
      if (options.host !== false && !options.inert) {
        await page.waitForFunction(() => window.__fake && window.__fake.ready);
      } else {
        await page.waitForSelector('.slot-list-item');
      }
      if (options.clock === 'paused') {
        const now = await page.evaluate(() => Date.now());
        await page.clock.pauseAt(now + 1000);
      }
      return { page, context, errors };
    },
    async close() {
      for (const context of contexts) await context.close().catch(() => {});
      await browser.close();
      await server.close();
    },
  };
}

// Recorded calls of one operation, as argument lists.
export function callsOf(page, name) {
  return page.evaluate((n) => window.__fake.callsOf(n), name);
}

// Waits until the fake host has recorded a call of the operation and returns
// the argument lists of all its calls.
export async function waitForCall(page, name, count = 1) {
  await page.waitForFunction(([n, c]) => window.__fake.callsOf(n).length >= c, [name, count]);
  return callsOf(page, name);
}

export function emit(page, state) {
  return page.evaluate((s) => window.__fake.emit(s), state);
}

export function setFakeState(page, state) {
  return page.evaluate((s) => { window.__fake.state = s; }, state);
}

// Scripts the answer of an operation: a fixed result record.
export function answer(page, name, result) {
  return page.evaluate(([n, r]) => { window.__fake.handlers[n] = () => JSON.parse(JSON.stringify(r)); }, [name, result]);
}

export function reject(page, name) {
  return page.evaluate((n) => { window.__fake.handlers[n] = () => Promise.reject(new Error('bridge failed')); }, name);
}

export function defer(page, name) {
  return page.evaluate((n) => window.__fake.defer(n), name);
}

export async function settle(page, name, result) {
  await page.waitForFunction((n) => !!window.__fake.pending[n], name);
  await page.evaluate(([n, r]) => window.__fake.pending[n].resolve(r), [name, result]);
}

export function logMessages(page) {
  return page.$$eval('#statusLog li', (items) => items.map((item) => {
    const message = item.querySelector('.log-message');
    return message ? message.textContent : `(${item.className}) ${item.textContent}`;
  }));
}

export function waitForLog(page, text) {
  return page.waitForFunction((t) => [...document.querySelectorAll('#statusLog .log-message')].some((m) => m.textContent === t), text);
}

// ---- state builders ----------------------------------------------------------

export function slot(overrides = {}) {
  return {
    name: '公開設定1',
    localPort: 0,
    mode: 'tcp_udp',
    autoStart: false,
    portKind: 'fixed',
    portIndex: 0,
    published: false,
    connecting: false,
    randomPort: 0,
    publicAddress: `${HOST}:10000`,
    canCopy: true,
    bytesSent: 0,
    bytesReceived: 0,
    udpSent: 0,
    udpReceived: 0,
    udpDropped: 0,
    udpDroppedBytes: 0,
    ...overrides,
  };
}

export function signedOutState(overrides = {}) {
  return {
    appName: 'Quorvel Port Relay',
    appVersion: '1.0.2',
    account: { loggedIn: false, rememberLogin: true, freePlan: false },
    publicHost: HOST,
    planName: '未ログイン',
    fixedPorts: [10000, 10001, 10002],
    connectionState: 'idle',
    slots: [slot({ publicAddress: `${HOST}:?????`, canCopy: false })],
    logs: null,
    logVersion: 0,
    ...overrides,
  };
}

export function signedInState(overrides = {}) {
  const { account, ...rest } = overrides;
  return {
    appName: 'Quorvel Port Relay',
    appVersion: '1.0.2',
    account: {
      loggedIn: true,
      rememberLogin: true,
      accountId: 'acc-1',
      email: 'user@example.com',
      displayName: 'User',
      relayStatus: 'active',
      planKey: 'fixed3',
      planName: '固定3ポート 1.5MB/s',
      freePlan: false,
      effectiveUntil: '2025-12-31T15:00:00Z',
      ...account,
    },
    publicHost: HOST,
    planName: '固定3ポート 1.5MB/s',
    fixedPorts: [10000, 10001, 10002],
    connectionState: 'idle',
    slots: [
      slot({ name: 'マイクラ', localPort: 25565 }),
      slot({ name: '公開設定2', portKind: 'random', portIndex: -1, publicAddress: `${HOST}:?????`, canCopy: false }),
    ],
    logs: null,
    logVersion: 0,
    ...rest,
  };
}

export function logEntries(count, prefix = 'ログ') {
  return Array.from({ length: count }, (_, i) => ({ time: `10:00:${String(59 - i).padStart(2, '0')}`, message: `${prefix}${i + 1}` }));
}
