// The login's reCAPTCHA step. The host adapter has no login security query,
// so the step is off in the product; these tests give a controller an api
// that has one, with a stand-in for the reCAPTCHA programming object.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { signedInState, startSuite } from './support/harness.js';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

// Builds a second controller in the page (outside the host) whose api records
// its calls. `widget` scripts the stand-in: 'token', 'error' or 'absent'.
async function openWithRecaptcha(security, widget, clock) {
  const { page } = await suite.open({ host: false, clock });
  await page.evaluate(async ([securityAnswer, signedIn, mode]) => {
    const { createController } = await import('/assets/controller.js');
    const log = { calls: [], renders: [], executes: 0, resets: 0 };
    window.__recaptchaLog = log;
    if (mode !== 'absent') {
      let params = null;
      window.grecaptcha = {
        render(container, p) { params = p; log.renders.push({ container: container.id, sitekey: p.sitekey, size: p.size, badge: p.badge }); return 7; },
        execute(id) {
          log.executes += 1;
          setTimeout(() => (mode === 'token' ? params.callback(' tok-123 ') : params['error-callback']()), 0);
          return id;
        },
        reset() { log.resets += 1; },
      };
    }
    const root = document.createElement('div');
    root.id = 'second';
    document.getElementById('app').replaceWith(root);
    const api = {
      GetLoginSecurityState: async () => { log.calls.push(['GetLoginSecurityState']); return securityAnswer; },
      LoginAccount: async (request) => { log.calls.push(['LoginAccount', request]); return { state: signedIn }; },
    };
    createController({ root, api, runtime: {} }).bootstrap();
  }, [security, signedInState(), widget]);
  return page;
}

async function login(page) {
  await page.click('.login-button');
  await page.fill('#loginEmailInput', 'user@example.com');
  await page.fill('#loginPasswordInput', 'pw');
  await page.click('#loginSubmitButton');
}

const enabled = { recaptcha: { enabled: true, siteKey: ' site-key ', mode: 'invisible' } };

test('an enabled step renders the widget once and sends its token', async () => {
  const page = await openWithRecaptcha(enabled, 'token');
  await login(page);
  await page.waitForSelector('#loginPanel', { state: 'hidden' });
  const log = await page.evaluate(() => window.__recaptchaLog);
  assert.deepEqual(log.renders, [{ container: 'loginRecaptcha', sitekey: 'site-key', size: 'invisible', badge: 'bottomright' }]);
  assert.equal(log.executes, 1);
  const logins = log.calls.filter(([name]) => name === 'LoginAccount');
  assert.deepEqual(logins, [['LoginAccount', { email: 'user@example.com', password: 'pw', rememberLogin: true, recaptchaToken: 'tok-123' }]]);
  // Opening the panel and the login each asked for the security state; the
  // widget is reset after the login.
  assert.equal(log.calls.filter(([name]) => name === 'GetLoginSecurityState').length, 2);
  assert.ok(log.resets >= 1);
});

test('a failed challenge is shown as it is and nothing is sent', async () => {
  const page = await openWithRecaptcha(enabled, 'error');
  await login(page);
  await page.waitForFunction(() => document.getElementById('loginError').textContent !== '');
  assert.equal(await page.textContent('#loginError'), 'reCAPTCHA認証を完了できませんでした。');
  const log = await page.evaluate(() => window.__recaptchaLog);
  assert.deepEqual(log.calls.filter(([name]) => name === 'LoginAccount'), []);
  assert.equal(await page.isEnabled('#loginSubmitButton'), true);
});

test('a script that cannot load fails the login with the load message', async () => {
  const page = await openWithRecaptcha(enabled, 'absent', 'paused');
  await login(page);
  // The panel's failed load is forgotten; the login's load finds the script
  // element already there and waits for it until the load time-out.
  await page.clock.runFor(8000);
  await page.waitForFunction(() => document.getElementById('loginError').textContent !== '');
  assert.equal(await page.textContent('#loginError'), 'reCAPTCHAを読み込めませんでした。');
  const scripts = await page.$$eval('script[data-quorvel-relay-recaptcha]', (list) => list.map((s) => [s.getAttribute('data-quorvel-relay-recaptcha'), new URL(s.src).search, s.async, s.defer]));
  assert.deepEqual(scripts, [['true', '?onload=quorvelRelayRecaptchaReady&render=explicit', true, true]]);
  assert.equal(await page.evaluate(() => typeof window.quorvelRelayRecaptchaReady), 'function');
});

test('a disabled step sends no token and loads nothing', async () => {
  const page = await openWithRecaptcha({ recaptcha: { enabled: true, siteKey: '  ' } }, 'token');
  await login(page);
  await page.waitForSelector('#loginPanel', { state: 'hidden' });
  const log = await page.evaluate(() => window.__recaptchaLog);
  assert.deepEqual(log.calls.filter(([name]) => name === 'LoginAccount'),
    [['LoginAccount', { email: 'user@example.com', password: 'pw', rememberLogin: true }]]);
  assert.deepEqual(log.renders, []);
  assert.equal(await page.locator('script[data-quorvel-relay-recaptcha]').count(), 0);
});
