// End to end against a self-hosted server: quorvel-server over TLS (a test
// CA the client trusts through SSL_CERT_FILE) with its users and sessions in
// a database. The server is stopped and started again while a slot is
// published: the publication comes back by itself, without a new sign-in,
// and new players get through.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { chromium } from 'playwright-core';
import {
  addUser,
  launchBrowser,
  missingBinaries,
  signInOnPage,
  startClient,
  startEchoServer,
  startServiceWith,
  stopAll,
  stopProcess,
  tcpEcho,
  tempDir,
  udpEcho,
} from './support/stack.js';

const missing = missingBinaries();
let skip = missing.length ? `not built: ${missing.join(', ')}` : false;
try {
  execFileSync('openssl', ['version']);
} catch {
  skip = skip || 'openssl is not installed';
}

let browser;

before(async () => {
  if (skip) return;
  browser = await launchBrowser();
});

after(async () => {
  await stopAll();
});

// A CA and a certificate for localhost and 127.0.0.1 signed by it.
function makeCertificates(dir) {
  const run = (...args) => execFileSync('openssl', args, { cwd: dir, stdio: 'pipe' });
  run('req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-days', '2',
    '-subj', '/CN=Quorvel e2e CA', '-keyout', 'ca.key', '-out', 'ca.pem',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign');
  run('req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-subj', '/CN=localhost',
    '-keyout', 'server.key', '-out', 'server.csr');
  writeFileSync(path.join(dir, 'server.ext'),
    'subjectAltName=DNS:localhost,IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=critical,CA:FALSE\n');
  run('x509', '-req', '-in', 'server.csr', '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial', '-days', '2',
    '-extfile', 'server.ext', '-out', 'server.pem');
  return { ca: path.join(dir, 'ca.pem'), cert: path.join(dir, 'server.pem'), key: path.join(dir, 'server.key') };
}

test('over TLS with a database: a restart of the server is recovered without a new sign-in',
  { skip, timeout: 240000 }, async () => {
    const dir = tempDir('selfhost');
    const pki = makeCertificates(dir);
    const database = path.join(dir, 'state.db');
    const email = 'host@example.test';
    const password = 'a long test password';
    await addUser(database, email, password);

    const configPath = path.join(dir, 'client.toml');
    const serverArgs = (port) => ['--listen', `127.0.0.1:${port}`, '--public-bind', '127.0.0.1',
      '--public-host', 'localhost', '--tls-cert', pki.cert, '--tls-key', pki.key, '--database', database,
      '--write-client-config', configPath, '--quiet'];
    let service = await startServiceWith(serverArgs(0));
    assert.match(service.info.account_base_url, /^https:\/\/localhost:\d+$/);
    assert.match(service.info.relay_url, /^wss:\/\/localhost:\d+\/v1\/client$/);
    const port = service.info.listen_port;

    const echo = await startEchoServer();
    const client = await startClient(configPath, tempDir('client'), { SSL_CERT_FILE: pki.ca });
    const context = await browser.newContext({ viewport: { width: 1000, height: 767 }, locale: 'ja-JP' });
    await context.route((url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost',
      (route) => route.abort());
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error));
    await page.goto(client.url);

    await signInOnPage(page, email, password);

    await page.click('.port-choice[data-port-kind="random"]');
    await page.fill('#localPortInput', String(echo.port));
    await page.click('#publishButton');
    const published = page.locator('.slot-list-item[data-slot="0"] .status-dot[data-status="published"]');
    await published.waitFor({ timeout: 30000 });
    const addressOf = async () => {
      const m = /^(.+):(\d+)$/.exec((await page.textContent('#publicAddress')).trim());
      assert.ok(m, 'a public address is shown');
      return { host: m[1], port: Number(m[2]) };
    };
    let address = await addressOf();
    assert.equal(address.host, 'localhost');
    const before = randomBytes(256 * 1024);
    assert.equal(Buffer.compare((await tcpEcho('127.0.0.1', address.port, before)).subarray(0, before.length), before), 0);

    // The server goes away (clients are told: close code 1001) and comes
    // back on the same address with the same database.
    await stopProcess(service.child);
    await page.locator('.slot-list-item[data-slot="0"] .status-dot:not([data-status="published"])')
      .waitFor({ timeout: 30000 });
    service = await startServiceWith(serverArgs(port));

    // The slot comes back by itself within the recovery schedule (first
    // attempt after 5 s), still signed in.
    await published.waitFor({ timeout: 60000 });
    assert.ok(await page.locator('#logoutButton').isVisible(), 'still signed in');
    address = await addressOf();
    const after = randomBytes(256 * 1024);
    assert.equal(Buffer.compare((await tcpEcho('127.0.0.1', address.port, after)).subarray(0, after.length), after), 0);
    const datagram = randomBytes(256);
    assert.deepEqual(await udpEcho('127.0.0.1', address.port, datagram), datagram);
    assert.deepEqual(errors, []);
    await context.close();
  });
