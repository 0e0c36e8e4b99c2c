// The pieces every fault scenario shares: quorvel-server with a database and
// a user, fault proxies in front of its account API and its relay endpoint,
// the client program in browser mode pointed through them, the page driven by
// Playwright, and failure messages that name the promise that broke and carry
// the program's log.

import { after, before } from 'node:test';
import { randomBytes } from 'node:crypto';
import { appendFileSync, existsSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { startFaultProxy } from '../support/fault_proxy.js';
import {
  addUser, launchBrowser, missingBinaries, onCleanup, startClient, startEchoServer, startServiceWith, stopAll, tempDir,
} from '../support/stack.js';

export const LONG = process.env.QUORVEL_CHAOS_LONG === '1';

export const PROMISES = {
  comesBack: 'a publication comes back by itself',
  exactBytes: 'no byte is corrupted',
  nothingLost: 'no setting or saved login is lost',
};

export const EMAIL = 'host@example.test';
export const PASSWORD = 'a long chaos password';

// The common frame of a scenario file: why it is skipped (programs not
// built, or `extraSkip()`'s reason), one browser for its tests, and every
// process and proxy ended at the end. `browser` is set once the file starts.
export function scenarioFile(extraSkip = () => false) {
  const missing = missingBinaries();
  const file = { skip: missing.length ? `not built: ${missing.join(', ')}` : extraSkip(), browser: null };
  before(async () => { if (!file.skip) file.browser = await launchBrowser(); });
  after(async () => { await stopAll(); });
  return file;
}

// A server (with `serverArgs`), an echo game server and the program signed
// in with slot 1 published for it and checked with 1 MiB echoed byte-exact.
export async function startPublished(browser, { serverArgs } = {}) {
  const stack = await startStack({ serverArgs });
  const echo = await startEchoServer();
  const { client, page } = await startClientPage(browser, stack);
  await signIn(page);
  const port = await publish(page, echo.port);
  const checked = await keeps(PROMISES.exactBytes, client, () => exactEcho(port, 1 << 20));
  return { stack, echo, client, page, port, checked };
}

// A free port on 127.0.0.1 (for a server that must come back on the same one).
export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// quorvel-server on a fixed port with a database and one user, and a fault
// proxy in front of its account API and one in front of its relay endpoint.
// `restart()` starts it again on the same port with the same database.
export async function startStack({ serverArgs = [] } = {}) {
  const dir = tempDir('chaos');
  const database = path.join(dir, 'state.db');
  await addUser(database, EMAIL, PASSWORD);
  const port = await freePort();
  const args = ['--listen', `127.0.0.1:${port}`, '--public-bind', '127.0.0.1', '--database', database,
    '--log-format', 'json', ...serverArgs];
  const stack = { dir, database, port, args };
  stack.service = await startServiceWith(args);
  stack.accountProxy = await startFaultProxy(port);
  stack.relayProxy = await startFaultProxy(port);
  onCleanup(() => stack.accountProxy.close());
  onCleanup(() => stack.relayProxy.close());
  stack.configPath = path.join(dir, 'client.toml');
  writeFileSync(stack.configPath, [
    '[account]',
    `base_url = "http://127.0.0.1:${stack.accountProxy.port}"`,
    '',
    '[relay]',
    `url = "ws://127.0.0.1:${stack.relayProxy.port}/v1/client"`,
    '',
  ].join('\n'));
  stack.restart = async () => {
    stack.service = await startServiceWith(args);
    return stack.service;
  };
  return stack;
}

// The client program (browser mode) and its page.
export async function startClientPage(browser, stack, { dir, extraEnv, wrapper } = {}) {
  const client = await startClient(stack.configPath, dir ?? tempDir('client'), extraEnv ?? {}, wrapper ?? []);
  const context = await browser.newContext({ viewport: { width: 1000, height: 767 }, locale: 'ja-JP' });
  await context.route((url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost',
    (route) => route.abort());
  const page = await context.newPage();
  client.pageErrors = [];
  page.on('pageerror', (error) => client.pageErrors.push(error));
  await page.goto(client.url);
  return { client, context, page };
}

export async function signIn(page) {
  await page.click('#loginButton');
  await page.fill('#loginEmailInput', EMAIL);
  await page.fill('#loginPasswordInput', PASSWORD);
  await page.click('#loginSubmitButton');
  await page.locator('#logoutButton').waitFor({ state: 'visible', timeout: 30000 });
}

export function slotStatus(page, slot = 0) {
  return page.locator(`.slot-list-item[data-slot="${slot}"] .status-dot`).getAttribute('data-status');
}

export async function waitForStatus(page, status, timeout, slot = 0) {
  await page.locator(`.slot-list-item[data-slot="${slot}"] .status-dot[data-status="${status}"]`)
    .waitFor({ timeout });
}

export async function waitForNotStatus(page, status, timeout, slot = 0) {
  await page.locator(`.slot-list-item[data-slot="${slot}"] .status-dot:not([data-status="${status}"])`)
    .waitFor({ timeout });
}

// Publishes slot 1 on a random public port for `localPort`; resolves with
// the public port once published.
export async function publish(page, localPort) {
  await page.click('.port-choice[data-port-kind="random"]');
  await page.fill('#localPortInput', String(localPort));
  await page.click('#publishButton');
  await waitForStatus(page, 'published', 30000);
  return publicPort(page);
}

export async function publicPort(page) {
  const m = /:(\d+)$/.exec((await page.textContent('#publicAddress')).trim());
  if (!m) throw new Error('no public address shown');
  return Number(m[1]);
}

export async function logLines(page) {
  return page.locator('#statusLog li').allTextContents();
}

// Records the slot's state every 100 ms until stopped: the states in between.
export function watchStates(page, slot = 0) {
  const seen = [];
  let running = true;
  const sample = async () => {
    try {
      const s = await slotStatus(page, slot);
      if (s && seen[seen.length - 1] !== s) seen.push(s);
    } catch {
      // the page is reloading or closing
    }
  };
  const loop = (async () => {
    while (running) {
      await sample();
      await new Promise((r) => setTimeout(r, 100));
    }
    await sample();  // the state at the moment of stopping
  })();
  return {
    seen,
    stop: async () => {
      running = false;
      await loop;
      return seen;
    },
  };
}

// Everything the program said: standard output and error and its log files.
export function programLog(client) {
  const parts = [];
  if (client?.child?.output) {
    parts.push(`--- standard output ---\n${client.child.output.stdout.slice(-4000)}`);
    parts.push(`--- standard error ---\n${client.child.output.stderr.slice(-8000)}`);
  }
  const logs = client?.dir ? path.join(client.dir, 'logs') : null;
  if (logs && existsSync(logs)) {
    for (const name of readdirSync(logs).sort()) {
      try {
        parts.push(`--- ${name} ---\n${readFileSync(path.join(logs, name), 'utf8').slice(-8000)}`);
      } catch {
        // a file that went away
      }
    }
  }
  return parts.join('\n');
}

// Runs `fn`; a failure is reported as the promise it broke, with the
// program's log.
export async function keeps(promiseName, client, fn) {
  try {
    return await fn();
  } catch (err) {
    const e = new Error(`PROMISE BROKEN: ${promiseName}: ${err.message}\n${programLog(client)}`);
    e.cause = err;
    throw e;
  }
}

// One line per scenario for scripts/chaos: what was checked and how long
// recovery took.
export function report(scenario, fields) {
  const line = `chaos: ${scenario}: ${Object.entries(fields).map(([k, v]) => `${k}=${v}`).join(' ')}`;
  console.log(line);
  if (process.env.QUORVEL_CHAOS_REPORT) appendFileSync(process.env.QUORVEL_CHAOS_REPORT, `${line}\n`);
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Sends `size` random bytes through host:port in one TCP connection and
// checks every byte that comes back; resolves with the byte count.
export function exactEcho(port, size, { host = '127.0.0.1', timeoutMs = 60000 } = {}) {
  const payload = randomBytes(size);
  return new Promise((resolve, reject) => {
    let received = 0;
    let bad = -1;
    const socket = net.connect(port, host, () => socket.write(payload));
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`echo through :${port}: ${received} of ${size} bytes came back in ${timeoutMs} ms`));
    }, timeoutMs);
    socket.on('data', (d) => {
      if (bad < 0) {
        for (let i = 0; i < d.length; i++) {
          if (received + i < size && d[i] !== payload[received + i]) {
            bad = received + i;
            break;
          }
        }
      }
      received += d.length;
      if (bad >= 0) {
        clearTimeout(timer);
        socket.destroy();
        reject(new Error(`echo through :${port}: byte ${bad} differs`));
      } else if (received >= size) {
        clearTimeout(timer);
        socket.end();
        if (received > size) reject(new Error(`echo through :${port}: ${received - size} bytes too many`));
        else resolve(size);
      }
    });
    socket.on('error', (err) => {
      clearTimeout(timer);
      reject(new Error(`echo through :${port}: ${err.message} after ${received} of ${size} bytes`));
    });
  });
}

// The program's descriptors, threads and resident memory (KiB).
export function processFigures(pid) {
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(status)?.[1] ?? NaN);
  return {
    fds: readdirSync(`/proc/${pid}/fd`).length,
    threads: field('Threads'),
    rssKiB: field('VmRSS'),
  };
}

// One sample of the server's metrics: the value of `name` with `labels`.
export async function metric(stack, name, labels = {}) {
  const port = stack.service.info.metrics_port;
  const text = await (await fetch(`http://127.0.0.1:${port}/metrics`)).text();
  const want = Object.entries(labels).map(([k, v]) => `${k}="${v}"`).join(',');
  for (const line of text.split('\n')) {
    const m = /^([a-z_]+)(?:\{([^}]*)\})? (\S+)$/.exec(line);
    if (m && m[1] === name && (m[2] ?? '') === want) return Number(m[3]);
  }
  return NaN;
}
