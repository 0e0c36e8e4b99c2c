// The screen as rendered from states: the signed-out screen, the page outside
// the host, plan and status lines, drag markers, scaling and the layout of the
// signed-in screen.

import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { mkdirSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { HOST, MB, emit, logEntries, signedInState, signedOutState, slot, startSuite } from './support/harness.js';

let suite;
before(async () => { suite = await startSuite(); });
after(async () => { await suite.close(); });

const artifactsDir = process.env.QUORVEL_PAGE_ARTIFACTS
  || path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../build/page-artifacts');

// Facts of the screen that the tests compare as one record.
function screenFacts(page) {
  return page.evaluate(() => {
    const q = (s) => document.querySelector(s);
    const shown = (s) => { const e = q(s); return !!e && !e.hidden && e.getClientRects().length > 0; };
    return {
      lang: document.documentElement.lang,
      title: document.title,
      loggedOutClass: q('.app-shell').classList.contains('is-logged-out'),
      plan: q('#planName').textContent,
      planCaption: shown('#planCaption'),
      status: shown('#accountStatus') ? `${q('#accountStatus').dataset.status}:${q('#accountStatus').textContent}` : null,
      login: shown('.login-button') && !q('.login-button').disabled,
      logout: shown('.logout-button'),
      slots: [...document.querySelectorAll('.slot-list-item')].map((e) =>
        `${e.querySelector('.slot-list-name').textContent}|${e.querySelector('.slot-list-port').textContent}|${e.querySelector('.status-dot').dataset.status}|${e.disabled ? 'off' : 'on'}|${e.getAttribute('aria-selected')}`),
      ports: [...document.querySelectorAll('.port-choice')].map((e) =>
        `${e.dataset.portKind}:${e.dataset.portIndex}:${e.textContent}${e.className.replace('port-choice', '').replace(/\s+/g, ' ').trimEnd()}${e.disabled ? ':off' : ''}`),
      address: q('#publicAddress').textContent,
      copy: !q('#copyButton').disabled,
      publish: `${q('#publishButtonText').textContent}:${q('#publishButton').disabled ? 'off' : 'on'}`,
      stop: !q('#stopButton').disabled,
      name: `${q('#nameInput').value}:${q('#nameInput').disabled ? 'off' : 'on'}`,
      port: `${q('#localPortInput').value}:${q('#localPortInput').disabled ? 'off' : 'on'}`,
      modes: [...document.querySelectorAll('.segment')].map((e) => `${e.dataset.mode}${e.classList.contains('is-active') ? '*' : ''}${e.disabled ? ':off' : ''}`),
      log: [...document.querySelectorAll('#statusLog li')].map((e) => e.textContent),
      logButtons: [q('#openLogFolderButton').disabled, q('#clearLogButton').disabled],
      traffic: [q('#transferRate').textContent, q('#totalTraffic').textContent],
    };
  });
}

test('signed-out screen', async () => {
  const { page, errors } = await suite.open({ state: signedOutState() });
  const facts = await screenFacts(page);
  assert.deepEqual(facts, {
    lang: 'ja',
    title: 'Quorvel Port Relay',
    loggedOutClass: true,
    plan: '未ログイン',
    planCaption: false,
    status: null,
    login: true,
    logout: false,
    slots: ['公開設定1||idle|off|true'],
    ports: ['blank:-1: is-blank:off'],
    address: `${HOST}:?????`,
    copy: false,
    publish: '公開する:off',
    stop: false,
    name: '公開設定1:off',
    port: ':off',
    modes: ['tcp_udp*:off', 'tcp_only:off', 'udp_only:off'],
    log: ['まだ状態ログはありません。'],
    logButtons: [true, true],
    traffic: ['0 MB/s', '0 MB'],
  });
  assert.equal(await page.getAttribute('.port-choice', 'aria-label'), '空白');
  assert.deepEqual(errors, []);
});

test('the template carries its labels, roles and ids', async () => {
  const { page } = await suite.open();
  const labels = await page.evaluate(() => [...document.querySelectorAll('[aria-label]')]
    .filter((e) => !e.classList.contains('port-choice'))
    .map((e) => `${e.className.split(' ')[0] || e.id}=${e.getAttribute('aria-label')}`));
  assert.deepEqual(labels, [
    'window-controls=ウィンドウ操作',
    'window-control=最小化',
    'window-control=閉じる',
    'app-title-stack=Quorvel Port Relay v1.0.2',
    'account-panel=アカウント',
    'slot-list-panel=公開リスト',
    'slot-list=公開リスト',
    'indicator-legend=接続状態インジケーター',
    'relay-panel=公開操作',
    'port-panel=ポート選択',
    'segmented=通信モード',
    'log-panel=状態ログ',
    'traffic-strip=通信量',
  ]);
  const facts = await page.evaluate(() => ({
    root: document.getElementById('app').className,
    onlyApp: document.body.children.length === 1 || [...document.body.children].every((e) => e.id === 'app' || e.tagName === 'SCRIPT'),
    heading: document.querySelector('.app-title').textContent,
    roles: ['slotList', 'loginError'].map((id) => document.getElementById(id).getAttribute('role')),
    legend: [...document.querySelectorAll('.legend-item')].map((e) => `${e.querySelector('.status-dot').dataset.status}:${e.textContent}`),
    notice: document.querySelector('.recaptcha-notice').textContent,
    policyLinks: document.querySelectorAll('a[data-recaptcha-policy-link]').length,
    labels: [...document.querySelectorAll('button .button-label')].map((e) => e.textContent),
    inputs: ['loginEmailInput', 'loginPasswordInput', 'nameInput', 'localPortInput'].map((id) => {
      const e = document.getElementById(id);
      return `${e.type}:${e.autocomplete}:${e.inputMode}:${e.placeholder}`;
    }),
  }));
  assert.deepEqual(facts, {
    root: 'app-root',
    onlyApp: true,
    heading: 'Quorvel Port Relay',
    roles: ['listbox', 'alert'],
    legend: ['idle:未接続', 'connecting:接続中', 'published:公開中', 'error:エラー'],
    notice: 'Quorvel Port RelayはreCAPTCHAによって保護されており、Googleのプライバシーポリシーと利用規約が適用されます。',
    policyLinks: 2,
    labels: ['アカウント', 'ログイン', 'ログアウト', '閉じる', 'ログイン', 'アドレスをコピー', '公開する', '公開停止', 'ログフォルダを開く', 'ログをクリア'],
    inputs: ['email:username::', 'password:current-password::', 'text:off::', 'text:off:numeric:例: 25565'],
  });
});

test('without the host bridge the page shows its initial state and calls nothing', async () => {
  const { page, errors } = await suite.open({ host: false });
  const facts = await screenFacts(page);
  assert.equal(facts.plan, '未ログイン');
  assert.equal(facts.address, `${HOST}:?????`);
  assert.deepEqual(facts.slots, ['公開設定1||idle|off|true']);
  // Buttons that would reach the host do nothing and raise nothing.
  await page.click('.window-control.close');
  await page.mouse.move(995, 762);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(errors, []);
});

test('an incomplete bridge leaves the page inert', async () => {
  const { page } = await suite.open({ omit: ['OpenLogFolder'], inert: true, state: signedInState() });
  const calls = await page.evaluate(() => window.__fake.calls.map((c) => c.name));
  assert.deepEqual(calls, []);
  assert.equal(await page.textContent('#planName'), '未ログイン');
});

test('signed-in screen: account, plan, slots, ports, editor and log', async () => {
  const state = signedInState({
    connectionState: 'published',
    fixedPorts: [10000, 10001, 10002],
    slots: [
      slot({ name: '  マイクラ  ', localPort: 25565, mode: 'tcp_only', autoStart: true }),
      slot({ name: '', localPort: 0, portKind: 'fixed', portIndex: 1, published: true, publicAddress: `${HOST}:10001` }),
      slot({ name: 'C', localPort: 70000, portKind: 'random', portIndex: -1, connecting: true, publicAddress: `${HOST}:?????`, canCopy: false }),
    ],
    logs: [{ time: '12:00:01', message: '<b>公開しました</b>' }],
    logVersion: 1,
  });
  const { page } = await suite.open({ state });
  const facts = await screenFacts(page);
  assert.equal(facts.loggedOutClass, false);
  assert.equal(facts.plan, '固定 / 1.5MB/s');
  assert.equal(facts.planCaption, true);
  assert.equal(facts.status, 'ok:契約有効 2026/01/01');
  assert.equal(facts.login, false);
  assert.equal(facts.logout, true);
  assert.deepEqual(facts.slots, [
    'マイクラ|25565|idle|on|true',
    '公開設定2||published|on|false',
    'C||connecting|on|false',
  ]);
  // 10001 is published by slot 2 and cannot be chosen for slot 1.
  assert.deepEqual(facts.ports, ['random:0:ランダム', 'fixed:0:10000 is-active', 'fixed:1:10001 is-used:off', 'fixed:2:10002']);
  assert.equal(facts.address, `${HOST}:10000`);
  assert.equal(facts.copy, true);
  assert.equal(facts.publish, '公開する:on');
  assert.equal(facts.stop, false);
  assert.equal(facts.name, '  マイクラ  :on');
  assert.equal(facts.port, '25565:on');
  assert.deepEqual(facts.modes, ['tcp_udp', 'tcp_only*', 'udp_only']);
  assert.equal(await page.isChecked('#autoStartInput'), true);
  // Log text is shown as text, never as markup.
  assert.deepEqual(facts.log, ['12:00:01<b>公開しました</b>']);
  assert.equal(await page.locator('#statusLog b').count(), 0);
  assert.deepEqual(facts.logButtons, [false, false]);

  // The published slot: editor locked except the name, stop enabled.
  await page.click('.slot-list-item[data-slot="1"]');
  const published = await screenFacts(page);
  assert.equal(published.publish, '公開中:on');
  assert.equal(published.stop, true);
  assert.equal(published.name, ':on');
  assert.equal(published.port, ':off');
  assert.ok(published.ports.every((p) => p.endsWith(':off')));
  // The connecting slot: publish shows its state and is disabled, logout too.
  await page.click('.slot-list-item[data-slot="2"]');
  const connecting = await screenFacts(page);
  assert.equal(connecting.publish, '接続中:off');
  assert.equal(connecting.port, ':off');
  assert.equal(connecting.address, `${HOST}:?????`);
  assert.equal(connecting.copy, false);
  assert.equal(await page.isDisabled('.logout-button'), true);

  // An error state marks the selected idle slot's dot.
  await emit(page, { ...state, connectionState: 'error' });
  await page.click('.slot-list-item[data-slot="0"]');
  assert.equal(await page.getAttribute('.slot-list-item[data-slot="0"] .status-dot', 'data-status'), 'error');
});

test('plan, status and publishing follow the account', async (t) => {
  const cases = [
    {
      name: 'free plan offers only random ports',
      account: { freePlan: true },
      plan: 'Free / 0.2MB/s', status: 'ok:契約有効 2026/01/01', ports: ['ランダム'], publish: false,
    },
    {
      name: 'random plan hides fixed ports',
      account: { planName: 'ランダム 1MB/s' },
      plan: 'ランダム / 1MB/s', status: 'ok:契約有効 2026/01/01', ports: ['ランダム'], publish: false,
    },
    {
      name: 'inactive subscription blocks publishing',
      account: { relayStatus: 'inactive', relayReason: 'no_subscription' },
      plan: '固定 / 1.5MB/s', status: 'warning:Relay未契約', ports: ['ランダム', '10000', '10001', '10002'], publish: true,
    },
    {
      name: 'disabled service',
      account: { relayStatus: 'inactive', relayReason: 'service_disabled' },
      plan: '固定 / 1.5MB/s', status: 'error:サービス停止中', ports: ['ランダム', '10000', '10001', '10002'], publish: true,
    },
    {
      name: 'an account error blocks publishing and is shown',
      account: { lastErrorCode: 'account_unreachable', lastErrorMessage: 'アカウントサーバーに接続できません。' },
      plan: '固定 / 1.5MB/s', status: 'error:アカウントサーバーに接続できません。', ports: ['ランダム', '10000', '10001', '10002'], publish: true,
    },
    {
      name: 'unreadable contract date',
      account: { effectiveUntil: 'soon' },
      plan: '固定 / 1.5MB/s', status: 'ok:契約有効 ', ports: ['ランダム', '10000', '10001', '10002'], publish: false,
    },
  ];
  const { page } = await suite.open({ state: signedInState() });
  for (const c of cases) {
    await t.test(c.name, async () => {
      await emit(page, signedInState({ account: c.account }));
      const facts = await screenFacts(page);
      assert.equal(facts.plan, c.plan);
      assert.equal(facts.status, c.status);
      assert.deepEqual(facts.ports.map((p) => p.split(':')[2].split(' ')[0]), c.ports);
      assert.equal(await page.isDisabled('#publishButton'), c.publish);
    });
  }
});

test('an empty slot list shows the default slot; a missing version shows the default', async () => {
  const { page } = await suite.open({ state: signedInState({ slots: [], appVersion: '' }) });
  const facts = await screenFacts(page);
  assert.deepEqual(facts.slots, ['公開設定1||idle|on|true']);
  assert.equal(await page.textContent('#appVersion'), 'v1.0.2');
});

test('drag markers: the title bar moves the window, controls and panels do not', async () => {
  const { page } = await suite.open({ state: signedInState() });
  const markers = await page.evaluate(() => Object.fromEntries(
    ['body', '.app-header', '.titlebar-spacer', '.app-title', '.window-controls', '.window-control', '.panel', '#copyButton',
      '#nameInput', '.login-recaptcha', '.log-panel', '.workspace']
      .map((s) => [s, getComputedStyle(document.querySelector(s)).getPropertyValue('--window-drag').trim()]),
  ));
  assert.deepEqual(markers, {
    body: 'no-drag',
    '.app-header': 'drag',
    '.titlebar-spacer': 'drag',
    '.app-title': 'drag',
    '.window-controls': 'no-drag',
    '.window-control': 'no-drag',
    '.panel': 'no-drag',
    '#copyButton': 'no-drag',
    '#nameInput': 'no-drag',
    '.login-recaptcha': 'no-drag',
    '.log-panel': 'no-drag',
    '.workspace': 'no-drag',
  });
});

test('the canvas scales to the window with a floor for text', async (t) => {
  const cases = [
    { width: 760, height: 583, scale: 760 / 1200, floor: 0.68 / (760 / 1200) },
    { width: 1000, height: 767, scale: 1000 / 1200, floor: 1 },
    { width: 1600, height: 1227, scale: 1600 / 1200, floor: 1 },
  ];
  for (const c of cases) {
    await t.test(`${c.width} wide`, async () => {
      const { page, context } = await suite.open({ viewport: { width: c.width, height: c.height } });
      const m = await page.evaluate(() => {
        const shell = document.querySelector('.app-shell');
        const style = shell.style;
        const box = shell.getBoundingClientRect();
        return {
          scale: Number(style.getPropertyValue('--app-scale')),
          floor: Number(style.getPropertyValue('--text-floor-scale')),
          height: style.getPropertyValue('--app-height'),
          left: style.getPropertyValue('--app-left'),
          box: { x: box.x, y: box.y, width: box.width, height: box.height },
          titleFont: parseFloat(getComputedStyle(document.querySelector('.app-title')).fontSize),
          bodyOverflow: document.documentElement.scrollWidth <= innerWidth && document.documentElement.scrollHeight <= innerHeight,
        };
      });
      assert.ok(Math.abs(m.scale - c.scale) < 1e-9);
      assert.ok(Math.abs(m.floor - c.floor) < 1e-9);
      const canvasHeight = Math.max(920, c.height / c.scale);
      assert.equal(m.height, `${canvasHeight}px`);
      assert.equal(m.left, '0px');
      // The scaled canvas covers the window exactly.
      assert.equal(m.box.x, 0);
      assert.equal(m.box.y, 0);
      assert.ok(Math.abs(m.box.width - c.width) < 0.5, `width ${m.box.width}`);
      assert.ok(Math.abs(m.box.height - canvasHeight * c.scale) < 0.5, `height ${m.box.height}`);
      assert.ok(Math.abs(m.titleFont - 20 * c.floor) < 0.01, `title font ${m.titleFont}`);
      assert.ok(m.bodyOverflow, 'no scrolling');
      await context.close();
    });
  }

  await t.test('narrower than 760 counts as 760, and resizing recomputes', async () => {
    const { page, context } = await suite.open({ viewport: { width: 700, height: 500 } });
    assert.equal(Number(await page.evaluate(() => document.querySelector('.app-shell').style.getPropertyValue('--app-scale'))), 760 / 1200);
    await page.setViewportSize({ width: 1200, height: 920 });
    await page.waitForFunction(() => document.querySelector('.app-shell').style.getPropertyValue('--app-scale') === '1');
    await context.close();
  });
});

test('button captions keep to one line inside their buttons at every window size', async (t) => {
  // The smallest window, a taller one from the bottom edge, the width where
  // the text floor stops growing text, the initial size and larger ones.
  const sizes = [[760, 583], [760, 900], [800, 614], [816, 626], [1000, 767], [1200, 920], [1600, 1227]];
  for (const [width, height] of sizes) {
    await t.test(`${width}x${height}`, async () => {
      for (const state of [signedOutState(), signedInState()]) {
        const { page, context } = await suite.open({ state, viewport: { width, height } });
        const bad = await page.evaluate(() => [...document.querySelectorAll('button .button-label')]
          .filter((label) => label.getClientRects().length > 0)
          .flatMap((label) => {
            const range = document.createRange();
            range.selectNodeContents(label);
            const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
            const text = range.getBoundingClientRect();
            const button = label.closest('button');
            const box = button.getBoundingClientRect();
            const style = getComputedStyle(button);
            // Border widths are design pixels; the canvas is scaled.
            const scale = Number(document.querySelector('.app-shell').style.getPropertyValue('--app-scale')) || 1;
            const left = box.left + parseFloat(style.borderLeftWidth) * scale;
            const right = box.right - parseFloat(style.borderRightWidth) * scale;
            const problems = [];
            if (lines !== 1) problems.push(`${label.textContent}: ${lines} lines`);
            if (text.left < left - 0.5 || text.right > right + 0.5) problems.push(`${label.textContent}: outside its button`);
            return problems;
          }));
        assert.deepEqual(bad, [], `${state.account.loggedIn ? 'signed in' : 'signed out'}`);
        await context.close();
      }
    });
  }
});

test('signed-in layout at the initial window size, with a screenshot', async () => {
  const state = signedInState({
    connectionState: 'published',
    slots: [
      slot({ name: 'マイクラ サバイバル', localPort: 25565, published: true, bytesSent: 1200 * MB, bytesReceived: 336 * MB, udpSent: 12 }),
      slot({ name: 'Terraria', localPort: 7777, portKind: 'random', portIndex: -1, publicAddress: `${HOST}:?????`, canCopy: false }),
    ],
    logs: [
      { time: '21:04:12', message: `公開番号1を公開しました: ${HOST}:10000` },
      { time: '21:04:11', message: '公開番号1に接続しています。' },
      { time: '21:03:58', message: 'ログインしました。' },
      ...logEntries(27, '接続を受け付けました #'),
    ],
    logVersion: 30,
  });
  const { page, errors } = await suite.open({ state, viewport: { width: 1000, height: 767 } });
  const boxes = await page.evaluate(() => Object.fromEntries(
    ['.app-header', '.window-controls', '.workspace', '.left-column', '.account-panel', '.slot-list-panel', '.relay-card',
      '.address-box', '.port-panel', '.publish-actions', '.log-panel', '.traffic-strip', '#statusLog']
      .map((s) => {
        const r = document.querySelector(s).getBoundingClientRect();
        return [s, { x: r.x, y: r.y, w: r.width, h: r.height, right: r.right, bottom: r.bottom }];
      }),
  ));
  const scale = 1000 / 1200;
  const near = (a, b, what) => assert.ok(Math.abs(a - b) < 1.5, `${what}: ${a} vs ${b}`);
  near(boxes['.app-header'].h, 56 * scale, 'title bar height');
  near(boxes['.workspace'].h, 540 * scale, 'workspace height');
  near(boxes['.left-column'].w, 350 * scale, 'left column width');
  near(boxes['.relay-card'].x - boxes['.left-column'].right, 14 * scale, 'column gap');
  near(boxes['.workspace'].x, 28 * scale, 'canvas side spacing');
  near(boxes['.relay-card'].right, 1000 - 28 * scale, 'relay card right edge');
  near(boxes['.window-controls'].right, 1000 - 8 * scale, 'window buttons right');
  near(boxes['.window-controls'].y, 8 * scale, 'window buttons top');
  near(boxes['.log-panel'].y - boxes['.workspace'].bottom, 14 * scale, 'log panel spacing');
  // The log panel takes the rest of the window down to the bottom spacing.
  near(boxes['.log-panel'].bottom, 767 - 24 * scale, 'log panel bottom');
  assert.ok(boxes['.log-panel'].h >= 150 * scale);
  assert.ok(boxes['.account-panel'].bottom <= boxes['.slot-list-panel'].y);
  for (const inner of ['.address-box', '.port-panel', '.publish-actions']) {
    assert.ok(boxes[inner].y >= boxes['.relay-card'].y && boxes[inner].bottom <= boxes['.relay-card'].bottom, inner);
  }
  assert.ok(boxes['.traffic-strip'].w >= 360 * scale - 0.5);
  assert.ok(boxes['#statusLog'].bottom <= boxes['.log-panel'].bottom);

  assert.equal(await page.textContent('#totalTraffic'), '1,536 MB');
  assert.equal(await page.textContent('#transferRate'), '0 MB/s');
  assert.equal(await page.locator('#statusLog li').count(), 30);
  // With the web fonts unreachable, text is drawn with the system's Japanese
  // Gothic font (asked of the renderer itself), not a serif or tofu boxes.
  const client = await page.context().newCDPSession(page);
  await client.send('DOM.enable');
  await client.send('CSS.enable');
  const { root } = await client.send('DOM.getDocument');
  const fontsOf = async (selector) => {
    const { nodeId } = await client.send('DOM.querySelector', { nodeId: root.nodeId, selector });
    const { fonts } = await client.send('CSS.getPlatformFontsForNode', { nodeId });
    return fonts.map((f) => f.familyName);
  };
  assert.deepEqual(await fontsOf('.account-panel .panel-title h2'), ['Noto Sans CJK JP']);
  assert.deepEqual(await fontsOf('#publicAddress'), ['Noto Sans CJK JP']);

  mkdirSync(artifactsDir, { recursive: true });
  await page.screenshot({ path: path.join(artifactsDir, 'signed-in-1000x767.png') });
  assert.deepEqual(errors, []);
});
