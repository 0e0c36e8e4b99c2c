// Login, logout, the account and policy links and the window buttons.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { answer, callsOf, defer, reject, settle, signedInState, signedOutState, slot, startSuite, waitForCall, waitForLog } from './support/harness.js';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

async function openLogin(page) {
  await page.click('.login-button');
  await page.waitForSelector('#loginPanel', { state: 'visible' });
}

async function fillLogin(page, email, password) {
  await page.fill('#loginEmailInput', email);
  await page.fill('#loginPasswordInput', password);
}

test('the login button toggles the panel and focuses the e-mail field', async () => {
  const { page } = await suite.open({ viewport: { width: 760, height: 583 } });
  await openLogin(page);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'loginEmailInput');
  // Even in the smallest window the whole form fits inside the workspace.
  const [panelBottom, workspaceBottom] = await page.evaluate(() =>
    ['#loginPanel', '.workspace'].map((s) => document.querySelector(s).getBoundingClientRect().bottom));
  assert.ok(panelBottom <= workspaceBottom, `${panelBottom} <= ${workspaceBottom}`);
  await page.click('.login-button');
  assert.equal(await page.isHidden('#loginPanel'), true);
  await openLogin(page);
  await page.fill('#loginPasswordInput', 'secret');
  await page.click('#loginCancelButton');
  assert.equal(await page.isHidden('#loginPanel'), true);
  assert.equal(await page.inputValue('#loginPasswordInput'), '');
});

test('a failed login shows the error and keeps the panel open', async () => {
  const { page } = await suite.open();
  const failed = signedOutState({
    account: { loggedIn: false, rememberLogin: false, lastErrorCode: 'invalid_credentials', lastErrorMessage: 'メールアドレスまたはパスワードが違います。' },
  });
  await answer(page, 'LoginAccount', { state: failed, errorCode: 'invalid_credentials', errorMessage: 'メールアドレスまたはパスワードが違います。' });
  await openLogin(page);
  await fillLogin(page, 'User@Example.com', ' pass word ');
  await page.click('#rememberLoginInput');
  await page.press('#loginPasswordInput', 'Enter');
  const [[request]] = await waitForCall(page, 'LoginAccount');
  // Sent as typed (the password keeps its blanks), with the remember choice
  // and no reCAPTCHA token.
  assert.deepEqual(request, { email: 'User@Example.com', password: ' pass word ', rememberLogin: false });
  await page.waitForFunction(() => document.querySelector('#loginError').textContent !== '');
  assert.equal(await page.textContent('#loginError'), 'メールアドレスまたはパスワードが違います。');
  assert.equal(await page.isVisible('#loginPanel'), true);
  assert.equal(await page.inputValue('#loginPasswordInput'), '');
  assert.equal(await page.inputValue('#loginEmailInput'), 'User@Example.com');
  assert.equal(await page.isEnabled('#loginSubmitButton'), true);
  // The remember box follows the state's choice.
  assert.equal(await page.isChecked('#rememberLoginInput'), false);
});

test('a rejected login call shows the generic login error', async () => {
  const { page } = await suite.open();
  await reject(page, 'LoginAccount');
  await openLogin(page);
  await fillLogin(page, 'user@example.com', 'pw');
  await page.click('#loginSubmitButton');
  await page.waitForFunction(() => document.querySelector('#loginError').textContent === 'ログイン処理に失敗しました。');
  assert.equal(await page.inputValue('#loginPasswordInput'), '');
  assert.equal(await page.isVisible('#loginPanel'), true);
});

test('a successful login closes the panel and enables the slots; busy while it runs', async () => {
  const { page } = await suite.open();
  await defer(page, 'LoginAccount');
  await openLogin(page);
  await fillLogin(page, 'user@example.com', 'pw');
  await page.click('#loginSubmitButton');
  await waitForCall(page, 'LoginAccount');
  // While the call runs the form is locked.
  assert.deepEqual(
    await page.evaluate(() => ['loginSubmitButton', 'loginCancelButton', 'loginEmailInput', 'loginPasswordInput', 'rememberLoginInput', 'accountPageButton']
      .map((id) => document.getElementById(id).disabled)),
    [true, true, true, true, true, true],
  );
  await settle(page, 'LoginAccount', { state: signedInState() });
  await page.waitForSelector('#loginPanel', { state: 'hidden' });
  assert.equal(await page.isHidden('.login-button'), true);
  assert.equal(await page.isVisible('.logout-button'), true);
  assert.equal(await page.isEnabled('.slot-list-item[data-slot="1"]'), true);
  assert.equal(await page.isEnabled('#nameInput'), true);
  assert.equal(await page.textContent('#planName'), '固定 / 1.5MB/s');
  assert.equal(await page.inputValue('#loginPasswordInput'), '');
  assert.equal(await page.evaluate(() => document.querySelector('.app-shell').classList.contains('is-logged-out')), false);
});

test('a state that says signed in closes an open login panel', async () => {
  const { page } = await suite.open();
  await openLogin(page);
  await page.evaluate((s) => window.__fake.emit(s), signedInState());
  await page.waitForSelector('#loginPanel', { state: 'hidden' });
});

test('logout asks first; declining keeps the user signed in', async () => {
  const { page } = await suite.open({ state: signedInState() });
  const dialogs = [];
  page.once('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.dismiss(); });
  await page.click('.logout-button');
  assert.deepEqual(dialogs, ['ログアウトしますか？']);
  assert.deepEqual(await callsOf(page, 'LogoutAccount'), []);
  assert.equal(await page.isVisible('.logout-button'), true);

  await answer(page, 'LogoutAccount', { state: signedOutState() });
  page.once('dialog', (dialog) => { dialogs.push(dialog.message()); dialog.accept(); });
  await page.click('.logout-button');
  assert.deepEqual(await waitForCall(page, 'LogoutAccount'), [[]]);
  await page.waitForSelector('.login-button', { state: 'visible' });
  assert.equal(await page.isHidden('.logout-button'), true);
  assert.equal(await page.textContent('#planName'), '未ログイン');
  assert.equal(dialogs.length, 2);
});

test('logout is not offered while a slot is connecting; a rejected logout is logged', async () => {
  const connecting = signedInState({ slots: [slot({ connecting: true })] });
  const { page } = await suite.open({ state: connecting });
  assert.equal(await page.isDisabled('.logout-button'), true);

  await page.evaluate((s) => window.__fake.emit(s), signedInState());
  await reject(page, 'LogoutAccount');
  page.once('dialog', (dialog) => dialog.accept());
  await page.click('.logout-button');
  await waitForLog(page, 'ログアウト処理に失敗しました。');
  assert.equal(await page.isVisible('.logout-button'), true);
  assert.equal(await page.isEnabled('.logout-button'), true);
});

test('the account button and the policy links open the browser', async () => {
  const { page } = await suite.open({ state: signedOutState() });
  await page.click('#accountPageButton');
  await openLogin(page);
  await page.click('a[data-recaptcha-policy-link] >> nth=0');
  await page.click('a[data-recaptcha-policy-link] >> nth=1');
  assert.deepEqual(await callsOf(page, 'BrowserOpenURL'), [
    ['https://account.quorvel.example/account/relay/billing'],
    ['https://policies.google.com/privacy'],
    ['https://policies.google.com/terms'],
  ]);
  // The page itself did not navigate.
  assert.equal(new URL(page.url()).hostname, '127.0.0.1');
});

test('window buttons minimise and quit', async () => {
  const { page } = await suite.open();
  await page.click('[data-window-action="minimize"]');
  await page.click('[data-window-action="close"]');
  assert.deepEqual(await page.evaluate(() => window.__fake.calls.map((c) => c.name).filter((n) => n === 'WindowMinimise' || n === 'Quit')),
    ['WindowMinimise', 'Quit']);
});
