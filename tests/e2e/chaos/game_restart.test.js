// The local game server restarts while players are connected: their streams
// close cleanly (no hang, no stray bytes), the publication stays up, and
// players who connect afterwards are served byte-exact.

import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import net from 'node:net';
import { onCleanup, udpEcho } from '../support/stack.js';
import {
  PROMISES, exactEcho, freePort, keeps, publish, report, signIn, slotStatus, startClientPage, startStack, scenarioFile,
} from './support.js';

const file = scenarioFile();

// An echo game server on a given port that can be stopped with its players.
async function gameServer(port) {
  const sockets = new Set();
  const tcp = net.createServer((s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
    s.on('error', () => {});
    s.pipe(s);
  });
  await new Promise((resolve, reject) => {
    tcp.once('error', reject);
    tcp.listen(port, '127.0.0.1', resolve);
  });
  const udp = createSocket('udp4');
  udp.on('message', (msg, from) => udp.send(msg, from.port, from.address));
  await new Promise((resolve) => udp.bind(port, '127.0.0.1', resolve));
  const stop = async () => {
    for (const s of sockets) s.destroy();
    udp.close();
    await new Promise((resolve) => tcp.close(() => resolve()));
  };
  onCleanup(() => stop().catch(() => {}));
  return { stop };
}

// A player holding a connection open after its first echo: resolves once
// echoed, with `ended`, how the connection ended.
async function idlePlayer(port) {
  const s = net.connect(port, '127.0.0.1', () => s.write('hello'));
  let got = '';
  s.setEncoding('latin1');
  const ended = new Promise((resolve) => {
    s.on('error', (err) => resolve({ how: 'error', err: err.code, got }));
    s.on('close', () => resolve({ how: 'closed', got }));
  });
  await new Promise((resolve, reject) => {
    s.on('data', (d) => {
      got += d;
      if (got.length >= 5) resolve();
    });
    ended.then(() => reject(new Error(`a player's connection ended before its echo: ${got}`)));
  });
  return { ended };
}

test('the local game server restarts: open streams close cleanly, new players connect',
  { skip: file.skip, timeout: 240000 }, async () => {
    const stack = await startStack();
    const localPort = await freePort();
    let game = await gameServer(localPort);
    const { client, page } = await startClientPage(file.browser, stack);
    await signIn(page);
    const port = await publish(page, localPort);
    let checked = await keeps(PROMISES.exactBytes, client, () => exactEcho(port, 1 << 20));

    const players = [];
    for (let i = 0; i < 5; i++) players.push((await idlePlayer(port)).ended);
    await game.stop();
    const endings = await keeps(PROMISES.exactBytes, client, () => Promise.race([
      Promise.all(players),
      new Promise((_, reject) => setTimeout(() => reject(new Error('open streams did not close after the game server stopped')), 30000)),
    ]));
    for (const e of endings) assert.equal(e.got, 'hello', `a player got exactly its echo before the close: ${JSON.stringify(e)}`);

    game = await gameServer(localPort);
    await keeps(PROMISES.comesBack, client, async () => assert.equal(await slotStatus(page), 'published'));
    for (let i = 0; i < 3; i++) checked += await keeps(PROMISES.exactBytes, client, () => exactEcho(port, 2 << 20));
    const d = Buffer.from('datagram after the game server restarted');
    await keeps(PROMISES.exactBytes, client, async () => assert.deepEqual(await udpEcho('127.0.0.1', port, d), d));
    assert.deepEqual(client.pageErrors, []);
    report('game server restarted', { streams_closed: endings.length, bytes_checked: checked });
  });
