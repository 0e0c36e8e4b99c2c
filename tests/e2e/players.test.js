// End to end for game hosts: the game server behind the publication is
// HAProxy reading the PROXY protocol (an independent parser of the
// headers), so the address it logs is the one the client told it. A player
// from 127.0.0.9 shows up under that address in HAProxy, in the headless
// copy's join line and in `status`; blocking it through the running copy
// keeps it out while another player still gets through; the reachability
// self-test passes.

import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { createSocket } from 'node:dgram';
import net from 'node:net';
import path from 'node:path';
import {
  clientEnv,
  missingBinaries,
  runProgram,
  startEchoServer,
  startProgram,
  startServiceWith,
  startService,
  stopAll,
  stopProcess,
  tempDir,
} from './support/stack.js';

const HAPROXY = '/usr/sbin/haproxy';
const missing = missingBinaries();
let skip = missing.length ? `not built: ${missing.join(', ')}` : false;
if (!skip && !existsSync(HAPROXY)) skip = 'haproxy is not installed';

after(async () => {
  await stopAll();
});

async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// HAProxy on 127.0.0.1:<port> that takes a PROXY header (v1 or v2) on every
// connection, logs the source it read as "src=ADDR:PORT" at once, and hands
// the bytes to the echo server.
async function startHAProxy(backendPort) {
  const dir = tempDir('haproxy');
  const port = await freePort();
  const cfg = path.join(dir, 'haproxy.cfg');
  writeFileSync(cfg, [
    'global',
    '  log stdout format raw local0',
    'defaults',
    '  log global',
    '  mode tcp',
    '  option logasap',
    '  log-format "src=%ci:%cp"',
    '  timeout connect 5s',
    '  timeout client 30s',
    '  timeout server 30s',
    'frontend game',
    `  bind 127.0.0.1:${port} accept-proxy`,
    '  default_backend echo',
    'backend echo',
    `  server echo 127.0.0.1:${backendPort}`,
    '',
  ].join('\n'));
  const child = spawn(HAPROXY, ['-db', '-f', cfg], { stdio: ['ignore', 'pipe', 'pipe'] });
  const output = { text: '' };
  child.stdout.on('data', (d) => { output.text += d; });
  child.stderr.on('data', (d) => { output.text += d; });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  after(() => { child.kill('SIGTERM'); return exited; });
  // Ready once it accepts.
  for (let i = 0; i < 100; i++) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, '127.0.0.1', () => { s.destroy(); resolve(true); });
      s.on('error', () => resolve(false));
    });
    if (ok) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  return { port, output };
}

// A UDP game server that reads a PROXY v2 header in front of each datagram:
// it records the source each header names and answers with the payload
// alone.
const V2_SIGNATURE = Buffer.from([0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a]);
async function startV2UDPServer() {
  const sources = [];
  const socket = createSocket('udp4');
  socket.on('message', (msg, from) => {
    // The client's look at the local server at the start: one empty datagram.
    if (msg.length === 0) return;
    if (msg.length < 16 || !msg.subarray(0, 12).equals(V2_SIGNATURE)) {
      sources.push('no header');
      return;
    }
    const length = msg.readUInt16BE(14);
    if (msg[12] === 0x21 && msg[13] === 0x12 && length >= 12) {
      sources.push(`${[...msg.subarray(16, 20)].join('.')}:${msg.readUInt16BE(24)}`);
    } else {
      sources.push(`command ${msg[12]} family ${msg[13]}`);
    }
    socket.send(msg.subarray(16 + length), from.port, from.address);
  });
  await new Promise((resolve) => socket.bind(0, '127.0.0.1', resolve));
  after(() => socket.close());
  return { port: socket.address().port, sources };
}

// One datagram from localAddress and its answer (sent again a few times).
function udpFrom(localAddress, host, port, payload) {
  return new Promise((resolve, reject) => {
    const socket = createSocket('udp4');
    let tries = 0;
    let timer;
    socket.on('message', (msg) => { clearInterval(timer); socket.close(); resolve(msg); });
    socket.on('error', reject);
    socket.bind(0, localAddress, () => {
      const send = () => {
        if (++tries > 20) {
          clearInterval(timer);
          socket.close();
          reject(new Error(`no UDP answer through ${host}:${port}`));
          return;
        }
        socket.send(payload, port, host);
      };
      send();
      timer = setInterval(send, 250);
    });
  });
}

async function waitFor(what, check, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = check();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Sends `payload` from localAddress and resolves with what came back, or
// with null when the connection was closed or refused first.
function echoFrom(localAddress, host, port, payload) {
  return new Promise((resolve) => {
    const chunks = [];
    let received = 0;
    let settled = false;
    const done = (v) => { if (!settled) { settled = true; clearTimeout(timer); socket.destroy(); resolve(v); } };
    const socket = net.connect({ host, port, localAddress }, () => socket.write(payload));
    const timer = setTimeout(() => done(null), 10000);
    socket.on('data', (d) => {
      chunks.push(d);
      received += d.length;
      if (received >= payload.length) done(Buffer.concat(chunks));
    });
    socket.on('close', () => done(null));
    socket.on('error', () => done(null));
  });
}

test('players: real addresses through the PROXY protocol, the players list, blocking, the self-test',
  { skip, timeout: 180000 }, async () => {
    const service = await startService();
    const echo = await startEchoServer();
    const haproxy = await startHAProxy(echo.port);
    const dir = tempDir('players');
    const env = {
      ...clientEnv(service.configPath, dir),
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
      XDG_STATE_HOME: path.join(dir, 'state'),
    };
    const demo = service.info.demo_user;
    const login = await runProgram(['login', '--email', demo.email, '--password-stdin'], env, `${demo.password}\n`);
    assert.equal(login.code, 0, login.stderr);

    const bad = await runProgram(['slot', '1', '--proxy-protocol', 'v3'], env);
    assert.equal(bad.code, 2, bad.stderr);
    const badBlock = await runProgram(['slot', '1', '--block', '300.1.2.3'], env);
    assert.equal(badBlock.code, 2, badBlock.stderr);

    const slot = await runProgram(['slot', '1', '--local-port', String(haproxy.port), '--protocol', 'tcp',
      '--port', 'random', '--auto-publish', 'on', '--proxy-protocol', 'v1'], env);
    assert.equal(slot.code, 0, slot.stderr);

    // Slot 2: a UDP game server behind PROXY v2, which our server makes
    // possible by telling the client each UDP player's address.
    const udpServer = await startV2UDPServer();
    const slot2 = await runProgram(['slot', '2', '--local-port', String(udpServer.port), '--protocol', 'udp',
      '--port', 'random', '--auto-publish', 'on', '--proxy-protocol', 'v2'], env);
    assert.equal(slot2.code, 0, slot2.stderr);

    let published = null;
    let published2 = null;
    const { child } = await startProgram(['--headless'], env, (line) => {
      const m = /^slot ([12]) published at (\S+):(\d+)$/.exec(line);
      if (m && m[1] === '1') published = { host: m[2], port: Number(m[3]) };
      if (m && m[1] === '2') published2 = { host: m[2], port: Number(m[3]) };
      return published && published2;
    });
    const out = child.output;

    const payload = Buffer.from('hello from a player\n');
    const first = await echoFrom('127.0.0.9', published.host, published.port, payload);
    assert.ok(first && first.equals(payload), 'the player from 127.0.0.9 got no echo');
    await waitFor('haproxy to log the player', () => /src=127\.0\.0\.9:\d+/.test(haproxy.output.text));
    await waitFor('the join line', () => /slot 1 player joined: tcp 127\.0\.0\.9:\d+/.test(out.stdout));

    const answer = await udpFrom('127.0.0.9', published2.host, published2.port, Buffer.from('ping'));
    assert.equal(answer.toString(), 'ping');
    assert.ok(udpServer.sources.length > 0 && udpServer.sources.every((s) => /^127\.0\.0\.9:\d+$/.test(s)),
      udpServer.sources.join(', '));
    await waitFor('the UDP join line', () => /slot 2 player joined: udp 127\.0\.0\.9:\d+/.test(out.stdout));

    // The self-test reaches this very publication; status shows it.
    const check = await runProgram(['status', '--check'], env);
    assert.equal(check.code, 0, check.stderr);
    assert.match(check.stdout, /reachable/, check.stdout);

    // Blocking through the running copy: 127.0.0.9 is kept out, 127.0.0.10
    // still plays.
    const block = await runProgram(['slot', '1', '--block', '127.0.0.9'], env);
    assert.equal(block.code, 0, block.stderr);
    const status = await runProgram(['status'], env);
    assert.match(status.stdout, /127\.0\.0\.9/, status.stdout);
    const blocked = await echoFrom('127.0.0.9', published.host, published.port, payload);
    assert.equal(blocked, null, 'a blocked player was served');
    const other = await echoFrom('127.0.0.10', published.host, published.port, payload);
    assert.ok(other && other.equals(payload), 'another player was kept out too');
    await waitFor('haproxy to log the other player', () => /src=127\.0\.0\.10:\d+/.test(haproxy.output.text));
    // Our server holds the list too and refused the blocked player at its
    // door: the client never saw it (it would have said so before the
    // other player joined).
    await waitFor('the other join line', () => /slot 1 player joined: tcp 127\.0\.0\.10:\d+/.test(out.stdout));
    assert.doesNotMatch(out.stdout, /ブロック中の 127\.0\.0\.9/, out.stdout);

    const unblock = await runProgram(['slot', '1', '--unblock', '127.0.0.9'], env);
    assert.equal(unblock.code, 0, unblock.stderr);
    const back = await echoFrom('127.0.0.9', published.host, published.port, payload);
    assert.ok(back && back.equals(payload), 'an unblocked player was still kept out');

    const end = await stopProcess(child);
    assert.deepEqual(end, { code: 0, signal: null }, out.stderr);
  });

// The public address the server hands out does not lead back (as behind a
// firewall that drops the port): the self-test says where the path broke,
// and publishing is not held up by it.
test('players: the self-test reports a public address that does not reach the publication',
  { skip, timeout: 120000 }, async () => {
    const dir = tempDir('unreachable');
    const configPath = path.join(dir, 'client.toml');
    const service = await startServiceWith(['--listen', '127.0.0.1:0', '--public-bind', '127.0.0.1',
      '--public-host', '127.0.0.2', '--write-client-config', configPath, '--quiet', '--demo']);
    const echo = await startEchoServer();
    const env = {
      ...clientEnv(configPath, dir),
      DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
      XDG_STATE_HOME: path.join(dir, 'state'),
    };
    const demo = service.info.demo_user;
    const login = await runProgram(['login', '--email', demo.email, '--password-stdin'], env, `${demo.password}\n`);
    assert.equal(login.code, 0, login.stderr);
    const slot = await runProgram(['slot', '1', '--local-port', String(echo.port), '--protocol', 'tcp',
      '--port', 'random', '--auto-publish', 'on'], env);
    assert.equal(slot.code, 0, slot.stderr);
    const { child } = await startProgram(['--headless'], env,
      (line) => /^slot 1 published at 127\.0\.0\.2:\d+$/.test(line));
    const check = await runProgram(['status', '--check'], env);
    assert.equal(check.code, 1, check.stderr);
    assert.match(check.stderr, /not reachable/, check.stderr);
    assert.match(check.stdout, /reachability: failed/, check.stdout);
    const end = await stopProcess(child);
    assert.deepEqual(end, { code: 0, signal: null }, child.output.stderr);
  });
