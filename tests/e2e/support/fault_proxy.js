// A TCP proxy on 127.0.0.1 that puts the faults of real networks between a
// client and a server, changed by the test while connections run:
//
//   latency / jitter  every chunk arrives this much later (order kept)
//   rate              bytes per second each way, per connection
//   blackhole         nothing moves either way and nothing is closed, like a
//                     path whose packets vanish: the kernels' buffers fill and
//                     writers block; new connections are accepted and held
//   resetAfter(n)     after n more bytes (both ways) every connection is reset
//   halfOpen          the server side is closed, the client side is kept open
//                     and silent: the far side vanished without a FIN; after
//                     heal() such a connection is reset when the client sends
//   refuse            new connections are reset at once (nothing listens)
//
// heal() ends blackhole, halfOpen and refuse; bytes held by a blackhole then
// flow on, byte for byte, as TCP would deliver them after the path came back.

import net from 'node:net';

const TICK_MS = 5;
const HIGH_WATER = 4 * 1024 * 1024;
const LOW_WATER = 1024 * 1024;

class Direction {
  constructor(proxy, from, to) {
    this.proxy = proxy;
    this.from = from;
    this.to = to;
    this.queue = [];  // { buf, readyAt }
    this.bytes = 0;
    this.lastReady = 0;
    this.ended = false;
    this.blocked = false;  // the destination asked us to wait (write() false)
    this.budget = 0;  // bytes the rate cap lets through now
    from.on('data', (chunk) => this.take(chunk));
    from.on('end', () => {
      this.ended = true;
      this.pump();
    });
    to.on('drain', () => {
      this.blocked = false;
      this.pump();
    });
  }

  take(chunk) {
    const p = this.proxy;
    let ready = Date.now() + p.latencyMs + (p.jitterMs ? Math.random() * p.jitterMs : 0);
    ready = Math.max(ready, this.lastReady);  // a stream keeps its order
    this.lastReady = ready;
    this.queue.push({ buf: chunk, readyAt: ready });
    this.bytes += chunk.length;
    if (this.bytes > HIGH_WATER) this.from.pause();
    this.pump();
  }

  // Moves what is due, within the rate budget; true when more waits.
  pump() {
    const p = this.proxy;
    if (p.mode === 'blackhole' || p.mode === 'halfOpen' || this.to.destroyed) return this.queue.length > 0;
    const now = Date.now();
    while (this.queue.length && !this.blocked) {
      const head = this.queue[0];
      if (head.readyAt > now) break;
      let n = head.buf.length;
      if (p.rate > 0) {
        n = Math.min(n, Math.floor(this.budget));
        if (n <= 0) break;
        this.budget -= n;
      }
      const piece = n === head.buf.length ? head.buf : head.buf.subarray(0, n);
      if (n === head.buf.length) this.queue.shift();
      else head.buf = head.buf.subarray(n);
      this.bytes -= n;
      p.countForwarded(n);
      if (this.to.destroyed) return false;
      if (!this.to.write(piece)) this.blocked = true;
    }
    if (this.bytes < LOW_WATER && this.from.isPaused() && p.mode !== 'blackhole') this.from.resume();
    if (!this.queue.length && this.ended && !this.to.destroyed && !this.to.writableEnded) this.to.end();
    return this.queue.length > 0;
  }
}

class Connection {
  constructor(proxy, client) {
    this.proxy = proxy;
    this.client = client;
    this.server = null;
    client.on('error', () => {});
    client.on('close', () => this.close());
    client.pause();
    if (proxy.mode === 'blackhole') {
      this.pendingOpen = true;  // held until the path heals
    } else {
      this.open();
    }
  }

  open() {
    this.pendingOpen = false;
    const p = this.proxy;
    this.server = net.connect(p.targetPort, p.targetHost);
    this.server.on('error', () => {});
    this.server.on('close', () => {
      if (this.proxy.mode === 'halfOpen' || this.proxy.mode === 'blackhole') return;
      this.close();
    });
    this.server.pause();
    this.up = new Direction(p, this.client, this.server);
    this.down = new Direction(p, this.server, this.client);
    this.client.resume();
    this.server.resume();
  }

  refill(bytes, cap) {
    if (!this.up) return;
    this.up.budget = Math.min(this.up.budget + bytes, cap);
    this.down.budget = Math.min(this.down.budget + bytes, cap);
  }

  pump() {
    if (!this.up) return false;
    const a = this.up.pump();
    const b = this.down.pump();
    return a || b;
  }

  pauseReading() {
    this.client.pause();
    if (this.server) this.server.pause();
  }

  resumeReading() {
    if (this.vanished) return;
    if (this.pendingOpen) {
      this.open();
      return;
    }
    if (this.up && this.up.bytes < LOW_WATER) this.client.resume();
    if (this.down && this.down.bytes < LOW_WATER) this.server.resume();
  }

  reset() {
    if (typeof this.client.resetAndDestroy === 'function') this.client.resetAndDestroy();
    else this.client.destroy();
    if (this.server) {
      if (typeof this.server.resetAndDestroy === 'function') this.server.resetAndDestroy();
      else this.server.destroy();
    }
    this.close();
  }

  // The server side goes away; the client side stays open and hears nothing.
  vanishServer() {
    this.vanished = true;
    if (this.server) this.server.destroy();
    this.client.pause();
  }

  close() {
    if (this.closed) return;
    // A close behind a blackhole reaches the other side only when it heals.
    if (this.proxy.mode === 'blackhole') {
      this.proxy.closeAfterHeal.add(this);
      return;
    }
    this.closed = true;
    this.proxy.connections.delete(this);
    if (!this.client.destroyed) this.client.destroy();
    if (this.server && !this.server.destroyed) this.server.destroy();
  }
}

export class FaultProxy {
  constructor(targetPort, targetHost = '127.0.0.1') {
    this.targetPort = targetPort;
    this.targetHost = targetHost;
    this.latencyMs = 0;
    this.jitterMs = 0;
    this.rate = 0;  // bytes per second; 0: no cap
    this.mode = 'normal';
    this.resetAt = null;  // forwarded-byte count at which every connection is reset
    this.forwarded = 0;
    this.accepted = 0;
    this.connections = new Set();
    this.closeAfterHeal = new Set();
    this.server = net.createServer((socket) => this.accept(socket));
    this.lastTick = Date.now();
    this.timer = setInterval(() => this.tick(), TICK_MS);
    this.timer.unref();
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, '127.0.0.1', resolve));
    this.port = this.server.address().port;
    return this;
  }

  accept(socket) {
    this.accepted++;
    if (this.mode === 'refuse') {
      if (typeof socket.resetAndDestroy === 'function') socket.resetAndDestroy();
      else socket.destroy();
      return;
    }
    this.connections.add(new Connection(this, socket));
  }

  tick() {
    const now = Date.now();
    const refill = this.rate > 0 ? (this.rate * (now - this.lastTick)) / 1000 : 0;
    this.lastTick = now;
    for (const c of this.connections) {
      if (refill) c.refill(refill, this.rate / 20);
      c.pump();
    }
  }

  countForwarded(n) {
    this.forwarded += n;
    if (this.resetAt !== null && this.forwarded >= this.resetAt) {
      this.resetAt = null;
      setImmediate(() => this.resetAll());
    }
  }

  // Latency (ms), jitter (ms, added at random up to this much) and a rate
  // cap (bytes per second, 0 for none).
  shape({ latencyMs = 0, jitterMs = 0, rate = 0 } = {}) {
    this.latencyMs = latencyMs;
    this.jitterMs = jitterMs;
    this.rate = rate;
  }

  blackhole() {
    this.mode = 'blackhole';
    for (const c of this.connections) c.pauseReading();
  }

  halfOpen() {
    this.mode = 'halfOpen';
    for (const c of this.connections) c.vanishServer();
  }

  refuse() {
    this.mode = 'refuse';
  }

  resetAfter(bytes) {
    this.resetAt = this.forwarded + bytes;
  }

  // Resets every connection now (RST both ways).
  resetAll() {
    for (const c of [...this.connections]) c.reset();
  }

  heal() {
    const was = this.mode;
    this.mode = 'normal';
    this.shape();
    if (was === 'halfOpen') {
      // The connections whose server vanished stay dead: silent while the
      // client says nothing (it learns of it from its own time-outs), reset
      // as soon as it sends, as the far end's kernel would answer.
      for (const c of this.connections) {
        if (!c.vanished) continue;
        c.client.once('data', () => c.reset());
        c.client.resume();
      }
    }
    for (const c of this.connections) c.resumeReading();
    for (const c of this.closeAfterHeal) c.close();
    this.closeAfterHeal.clear();
  }

  async close() {
    clearInterval(this.timer);
    for (const c of [...this.connections]) c.reset();
    await new Promise((resolve) => this.server.close(() => resolve()));
  }
}

export async function startFaultProxy(targetPort, targetHost = '127.0.0.1') {
  return new FaultProxy(targetPort, targetHost).listen();
}
