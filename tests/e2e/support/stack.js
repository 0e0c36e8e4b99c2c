// The real pieces of an end-to-end run: quorvel-server (account API
// and relay), the client program in browser mode, a local echo server as
// the "game server", and a headless Chromium. Every process started here is
// ended by stopAll(), also when a test fails half-way.

import { spawn } from 'node:child_process';
import { createSocket } from 'node:dgram';
import { mkdtempSync, rmSync, existsSync } from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { randomBytes } from 'node:crypto';
import { chromium } from 'playwright-core';
import { launchChromium } from '../../browser-launch.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const root = path.resolve(here, '../../..');
const buildDir = process.env.QUORVEL_BUILD_DIR || path.join(root, 'build');

export const PROGRAM = process.env.QUORVEL_PROGRAM || path.join(buildDir, 'src/shell/quorvel-port-relay');
export const SERVICE =
  process.env.QUORVEL_SERVER || path.join(buildDir, 'server/quorvel-server');

const children = new Set();
const cleanups = [];

export function missingBinaries() {
  return [PROGRAM, SERVICE].filter((p) => !existsSync(p));
}

// Adds a user on the pro plan to a server database with the server's own
// command, the password on standard input.
export function addUser(database, email, password) {
  return new Promise((resolve, reject) => {
    const child = spawn(SERVICE, ['--database', database, 'user', 'add', email, '--plan', 'pro'],
      { stdio: ['pipe', 'pipe', 'pipe'] });
    let err = '';
    child.stderr.on('data', (d) => { err += d; });
    child.on('exit', (code) => (code === 0 ? resolve() : reject(new Error(`user add: ${code}: ${err}`))));
    child.stdin.end(`${password}\n`);
  });
}

// Runs `fn` at stopAll(), after every process has ended.
export function onCleanup(fn) {
  cleanups.push(fn);
}

export function tempDir(name) {
  const dir = mkdtempSync(path.join(tmpdir(), `quorvel-e2e-${name}-`));
  cleanups.push(() => rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Starts a program; `ready(line)` picks the value to wait for from its
// standard output. Standard error is kept for failure messages.
function startProcess(file, args, env, ready, what) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  children.add(child);
  const output = { stdout: '', stderr: '' };
  child.output = output;
  child.exited = new Promise((resolve) => {
    child.on('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal });
    });
  });
  child.stderr.on('data', (d) => { output.stderr += d; });
  return new Promise((resolve, reject) => {
    let pending = '';
    let done = false;
    const timer = setTimeout(() => finish(new Error(
      `${what} did not start in time:\n--- stdout\n${output.stdout}--- stderr\n${output.stderr}`)), 30000);
    function finish(err, value) {
      if (done) return;
      done = true;
      clearTimeout(timer);
      if (err) reject(err);
      else resolve({ child, value });
    }
    child.stdout.on('data', (d) => {
      output.stdout += d;
      pending += d;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        const value = ready(line);
        if (value) finish(null, value);
      }
    });
    child.on('error', (err) => finish(err));
    child.exited.then(({ code, signal }) => {
      finish(new Error(`${what} ended before it was ready (${code ?? signal}):\n${output.stderr}`));
    });
  });
}

// The account API and relay server with its built-in demo user.
export async function startService() {
  const dir = tempDir('service');
  const configPath = path.join(dir, 'client.toml');
  const started = await startServiceWith(
    ['--listen', '127.0.0.1:0', '--public-bind', '127.0.0.1', '--write-client-config', configPath, '--quiet', '--demo'],
  );
  return { ...started, configPath };
}

// quorvel-server with these arguments, once it has printed its start line.
export async function startServiceWith(args) {
  const { child, value } = await startProcess(
    SERVICE,
    args,
    { ...process.env },
    (line) => {
      try {
        const info = JSON.parse(line);
        return info.event === 'started' ? info : null;
      } catch {
        return null;
      }
    },
    'quorvel-server',
  );
  return { child, info: value };
}

// The environment of the client program: its own data and log folders
// under `dir`, no display.
export function clientEnv(configPath, dir) {
  const env = {
    ...process.env,
    QUORVEL_RELAY_CLIENT_CONFIG: configPath,
    QUORVEL_RELAY_CLIENT_DATA_DIR: path.join(dir, 'data'),
    QUORVEL_RELAY_CLIENT_LOG_DIR: path.join(dir, 'logs'),
  };
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  return env;
}

// The client program in browser mode, with its own data and log folders
// (in `dir` when given, to share them with another copy).
// `wrapper` is a command line the program runs under (its path and flags
// are appended to it).
export async function startClient(configPath, dir = tempDir('client'), extraEnv = {}, wrapper = []) {
  const args = ['--web', '--listen', '127.0.0.1:0'];
  const { child, value } = await startProcess(
    wrapper.length ? wrapper[0] : PROGRAM,
    wrapper.length ? [...wrapper.slice(1), PROGRAM, ...args] : args,
    { ...clientEnv(configPath, dir), ...extraEnv },
    (line) => {
      const m = /(http:\/\/127\.0\.0\.1:(\d+)\/#token=([0-9a-f]+))/.exec(line);
      return m ? { url: m[1], port: Number(m[2]), token: m[3] } : null;
    },
    'quorvel-port-relay --web',
  );
  const host = `127.0.0.1:${value.port}`;
  return { child, ...value, dir, host, origin: `http://${host}` };
}

// The client program with these arguments, once `ready(line)` picked a value
// from a line of its standard output.
export function startProgram(args, env, ready, what = `quorvel-port-relay ${args.join(' ')}`) {
  return startProcess(PROGRAM, args, env, ready, what);
}

// Runs the program to its end, with `input` on its standard input when
// given; resolves with its exit and output.
export function runProgram(args, env, input) {
  return new Promise((resolve, reject) => {
    const stdin = input === undefined ? 'ignore' : 'pipe';
    const child = spawn(PROGRAM, args, { env, stdio: [stdin, 'pipe', 'pipe'] });
    children.add(child);
    if (input !== undefined) child.stdin.end(input);
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    child.on('error', reject);
    child.on('exit', (code, signal) => {
      children.delete(child);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

// An HTTP server on another port of 127.0.0.1 that answers every request
// with `html` and keeps each request's target and headers.
export async function startRecordingSite(html) {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push({ url: req.url, headers: req.headers, raw: req.rawHeaders.join('\n') });
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => server.close(() => resolve())));
  return { url: `http://127.0.0.1:${server.address().port}/`, requests };
}

// TCP and UDP echo on one local port: the "game server" of the tests.
export async function startEchoServer() {
  for (let attempt = 0; attempt < 20; attempt++) {
    const tcp = net.createServer((socket) => {
      socket.on('error', () => {});
      socket.pipe(socket);
    });
    await new Promise((resolve) => tcp.listen(0, '127.0.0.1', resolve));
    const port = tcp.address().port;
    const udp = createSocket('udp4');
    udp.on('message', (msg, from) => udp.send(msg, from.port, from.address));
    const bound = await new Promise((resolve) => {
      udp.once('error', () => resolve(false));
      udp.bind(port, '127.0.0.1', () => resolve(true));
    });
    if (bound) {
      cleanups.push(() => new Promise((resolve) => tcp.close(() => resolve())));
      cleanups.push(() => udp.close());
      return { port };
    }
    await new Promise((resolve) => tcp.close(resolve));
  }
  throw new Error('no free port for the echo server');
}

// A plain web page on another port of 127.0.0.1: a site that is not ours.
export async function startForeignSite(html) {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html; charset=utf-8' });
    res.end(html);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  cleanups.push(() => new Promise((resolve) => server.close(() => resolve())));
  return `http://127.0.0.1:${server.address().port}/`;
}

export async function launchBrowser() {
  // The private session bus is the client's (for its keyring); the browser
  // stays off it, or it wakes desktop portals that cannot start headless.
  const env = { ...process.env };
  delete env.DBUS_SESSION_BUS_ADDRESS;
  const browser = await launchChromium(chromium, { env });
  cleanups.push(() => browser.close());
  return browser;
}

// Signs in through the page's login form and waits until the account shows
// as signed in.
export async function signInOnPage(page, email, password) {
  await page.click('#loginButton');
  await page.fill('#loginEmailInput', email);
  await page.fill('#loginPasswordInput', password);
  await page.click('#loginSubmitButton');
  await page.locator('#logoutButton').waitFor({ state: 'visible' });
  await page.locator('#accountStatus[data-status="ok"]').waitFor();
}

// Sends bytes over TCP to host:port and resolves with everything echoed
// once as many bytes came back.
export function tcpEcho(host, port, payload) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let received = 0;
    const socket = net.connect(port, host, () => socket.write(payload));
    const timer = setTimeout(() => {
      socket.destroy();
      reject(new Error(`tcp echo through ${host}:${port}: ${received} of ${payload.length} bytes came back`));
    }, 30000);
    socket.on('data', (d) => {
      chunks.push(d);
      received += d.length;
      if (received >= payload.length) {
        clearTimeout(timer);
        socket.end();
        resolve(Buffer.concat(chunks));
      }
    });
    socket.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
  });
}

// One UDP datagram to host:port and its echo (sent again a few times: UDP
// may drop the first one while the relay sets the peer up).
export function udpEcho(host, port, payload) {
  return new Promise((resolve, reject) => {
    const socket = createSocket('udp4');
    let tries = 0;
    const send = () => {
      tries++;
      socket.send(payload, port, host);
    };
    const resend = setInterval(() => {
      if (tries >= 10) {
        clearInterval(resend);
        socket.close();
        reject(new Error(`no udp echo through ${host}:${port}`));
        return;
      }
      send();
    }, 1000);
    socket.on('message', (msg) => {
      clearInterval(resend);
      socket.close();
      resolve(msg);
    });
    socket.on('error', (err) => {
      clearInterval(resend);
      reject(err);
    });
    send();
  });
}

// A raw HTTP request with exactly the headers given (no Host added).
export function rawRequest(port, target, headers) {
  return new Promise((resolve, reject) => {
    const socket = net.connect(port, '127.0.0.1', () => {
      const lines = [`GET ${target} HTTP/1.1`, ...Object.entries(headers).map(([k, v]) => `${k}: ${v}`), 'Connection: close'];
      socket.write(`${lines.join('\r\n')}\r\n\r\n`);
    });
    let data = '';
    socket.setEncoding('latin1');
    socket.on('data', (d) => {
      data += d;
      // An accepted WebSocket stays open: the status line is all we need.
      if (/^HTTP\/1\.1 101 /.test(data) && data.includes('\r\n\r\n')) socket.destroy();
    });
    socket.on('close', () => {
      const m = /^HTTP\/1\.1 (\d{3})/.exec(data);
      resolve({ status: m ? Number(m[1]) : 0, text: data });
    });
    socket.on('error', reject);
  });
}

export function webSocketHeaders(extra) {
  return {
    Connection: 'Upgrade',
    Upgrade: 'websocket',
    'Sec-WebSocket-Version': '13',
    'Sec-WebSocket-Key': randomBytes(16).toString('base64'),
    ...extra,
  };
}

// Ends a program politely, then firmly; resolves with how it ended.
export async function stopProcess(child) {
  if (!children.has(child)) return child.exited;
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 10000);
  const end = await child.exited;
  clearTimeout(timer);
  return end;
}

export async function stopAll() {
  for (const child of [...children]) await stopProcess(child);
  while (cleanups.length) {
    const fn = cleanups.pop();
    try {
      await fn();
    } catch {
      // best effort: the rest still runs
    }
  }
}
