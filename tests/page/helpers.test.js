// Tables for the page's pure helpers, imported straight from the page's module.

import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'Asia/Tokyo';

const {
  accountStatus,
  computeScale,
  createDefaultState,
  formatBytes,
  formatContractDate,
  mergeLogs,
  normalizeLoginSecurity,
  normalizeState,
  parsePort,
  planLabel,
  portChoices,
  resizeEdgeAt,
  slotInput,
} = await import('../../frontend/assets/state.js');

const MB = 1024 * 1024;

test('normalization fills defaults and keeps what the host sent', async (t) => {
  const cases = [
    {
      name: 'the default state normalizes to itself',
      input: createDefaultState(),
      check: (s) => assert.deepEqual(s, createDefaultState()),
    },
    {
      name: 'nothing at all gives defaults, but no fixed ports',
      input: undefined,
      check: (s) => assert.deepEqual(s, { ...createDefaultState(), fixedPorts: [] }),
    },
    {
      name: 'empty slot list becomes the default slot',
      input: { slots: [] },
      check: (s) => {
        assert.equal(s.slots.length, 1);
        assert.equal(s.slots[0].name, '公開設定1');
        assert.equal(s.slots[0].publicAddress, 'relay.quorvel.example:?????');
      },
    },
    {
      name: 'missing or non-list fixed ports become an empty list',
      input: { fixedPorts: 'x' },
      check: (s) => assert.deepEqual(s.fixedPorts, []),
    },
    {
      name: 'account fields are laid over the default account',
      input: { account: { loggedIn: true, email: 'a@b' } },
      check: (s) => {
        assert.equal(s.account.loggedIn, true);
        assert.equal(s.account.rememberLogin, true);
        assert.equal(s.account.freePlan, false);
        assert.equal(s.account.email, 'a@b');
        assert.equal(s.account.relayStatus, '');
      },
    },
    {
      name: 'slot fields are laid over the default slot, counters made numbers',
      input: { slots: [{ name: 'A', bytesSent: '1536', bytesReceived: '', udpSent: null, udpDropped: 'junk' }] },
      check: (s) => {
        const [slot] = s.slots;
        assert.equal(slot.name, 'A');
        assert.equal(slot.mode, 'tcp_udp');
        assert.equal(slot.portKind, 'fixed');
        assert.equal(slot.bytesSent, 1536);
        assert.equal(slot.bytesReceived, 0);
        assert.equal(slot.udpSent, 0);
        assert.equal(slot.udpDropped, 0);
        assert.equal(slot.udpDroppedBytes, 0);
      },
    },
    {
      name: 'null log becomes empty, long logs are cut to 30',
      input: { logs: Array.from({ length: 35 }, (_, i) => ({ time: '00:00:00', message: String(i) })) },
      check: (s) => {
        assert.equal(s.logs.length, 30);
        assert.equal(s.logs[0].message, '0');
        assert.deepEqual(normalizeState({ logs: null }).logs, []);
      },
    },
    {
      name: 'non-finite log versions become 0',
      input: { logVersion: Number.NaN },
      check: (s) => assert.equal(s.logVersion, 0),
    },
    {
      name: 'empty texts fall back to their defaults',
      input: { connectionState: '', appVersion: '', publicHost: '', planName: '' },
      check: (s) => {
        assert.equal(s.connectionState, 'idle');
        assert.equal(s.appVersion, '1.0.2');
        assert.equal(s.publicHost, 'relay.quorvel.example');
        assert.equal(s.planName, '未ログイン');
      },
    },
  ];
  for (const c of cases) await t.test(c.name, () => c.check(normalizeState(c.input)));
});

test('normalization copies deeply', () => {
  const input = { slots: [{ name: 'A' }], account: { loggedIn: true }, fixedPorts: [1] };
  const state = normalizeState(input);
  state.slots[0].name = 'B';
  state.account.loggedIn = false;
  state.fixedPorts.push(2);
  assert.deepEqual(input, { slots: [{ name: 'A' }], account: { loggedIn: true }, fixedPorts: [1] });
});

test('log merge', () => {
  const entries = (...m) => m.map((message) => ({ time: '00:00:00', message }));
  const cases = [
    // [current version, current logs, incoming version, incoming logs, watermark, expected logs, expected version]
    ['newer state replaces', 3, entries('a'), 4, entries('b'), -1, ['b'], 4],
    ['same version replaces', 3, entries('a'), 3, entries('b'), -1, ['b'], 3],
    ['lower version keeps the page log', 5, entries('a'), 4, entries('b'), -1, ['a'], 5],
    ['cleared entries do not come back', 6, [], 6, entries('old'), 6, [], 6],
    ['older cleared entries do not come back', 6, [], 5, entries('old'), 6, [], 6],
    ['an empty log at the watermark is taken', 6, [], 6, [], 6, [], 6],
    ['new entries after the watermark are taken', 6, [], 7, entries('new'), 6, ['new'], 7],
    ['below watermark with entries keeps the larger version', 8, entries('local'), 6, entries('old'), 6, ['local'], 8],
  ];
  for (const [name, cv, cl, iv, il, wm, logs, version] of cases) {
    const merged = mergeLogs({ logVersion: cv, logs: cl }, { logVersion: iv, logs: il }, wm);
    assert.deepEqual(merged.logs.map((e) => e.message), logs, name);
    assert.equal(merged.logVersion, version, name);
  }
});

test('byte format', () => {
  const cases = [
    [0, '0 MB'],
    [1, '0.00 MB'],
    [1.5 * MB, '1.50 MB'],
    [9.994 * MB, '9.99 MB'],
    [10 * MB, '10.0 MB'],
    [50 * MB, '50.0 MB'],
    [99.9 * MB, '99.9 MB'],
    [100 * MB, '100 MB'],
    [1536 * MB, '1,536 MB'],
    [1234567.4 * MB, '1,234,567 MB'],
    [Number.NaN, '0 MB'],
  ];
  for (const [bytes, expected] of cases) assert.equal(formatBytes(bytes), expected, `bytes ${bytes}`);
});

test('port parsing', () => {
  const cases = [
    ['', 0],
    ['   ', 0],
    ['25565', 25565],
    [' 8080 ', 8080],
    ['1', 1],
    ['65535', 65535],
    ['00080', 80],
    ['0', null],
    ['65536', null],
    ['70000', null],
    ['25a', null],
    ['-1', null],
    ['1.5', null],
    ['1e3', null],
    ['２５５６５', null],
  ];
  for (const [text, expected] of cases) assert.equal(parsePort(text), expected, JSON.stringify(text));
});

test('plan label', () => {
  const state = (account, planName = '') => ({ account: { loggedIn: true, freePlan: false, planName: '', ...account }, planName });
  const cases = [
    [{ account: { loggedIn: false }, planName: '固定 1.5MB/s' }, '未ログイン'],
    [state({ freePlan: true, planName: '固定 5MB/s' }), 'Free / 0.2MB/s'],
    [state({ planName: '固定3ポート 1.5MB/s' }), '固定 / 1.5MB/s'],
    [state({ planName: 'ランダム 2 mb/S' }), 'ランダム / 2MB/s'],
    [state({ planName: 'Pro 10MB/s' }), '契約 / 10MB/s'],
    [state({ planName: '固定プラン' }), '固定'],
    [state({ planName: 'ランダムプラン' }), 'ランダム'],
    [state({ planName: 'Pro' }), 'Pro'],
    [state({}, '固定 3MB/s'), '固定 / 3MB/s'],
    [state({}, ''), '契約中'],
    [state({ planName: 'ランダム固定 4.25 MB/s' }), 'ランダム / 4.25MB/s'],
  ];
  for (const [input, expected] of cases) assert.equal(planLabel(input), expected, JSON.stringify(input));
});

test('account status and contract date', () => {
  const cases = [
    [{ loggedIn: false, lastErrorMessage: 'x' }, 'neutral', ''],
    [{ loggedIn: true, relayStatus: 'active', lastErrorMessage: '通信できません。' }, 'error', '通信できません。'],
    [{ loggedIn: true, relayStatus: 'active', effectiveUntil: '2025-03-31T20:00:00Z' }, 'ok', '契約有効 2025/04/01'],
    [{ loggedIn: true, relayStatus: 'active', effectiveUntil: '2025-12-31T23:59:59+09:00' }, 'ok', '契約有効 2025/12/31'],
    [{ loggedIn: true, relayStatus: 'active', effectiveUntil: 'someday' }, 'ok', '契約有効 '],
    [{ loggedIn: true, relayStatus: 'active' }, 'ok', '契約有効'],
    [{ loggedIn: true, relayStatus: 'inactive', relayReason: 'service_disabled' }, 'error', 'サービス停止中'],
    [{ loggedIn: true, relayStatus: 'inactive', relayReason: 'no_subscription' }, 'warning', 'Relay未契約'],
    [{ loggedIn: true, relayStatus: 'past_due' }, 'warning', '契約確認が必要'],
    [{ loggedIn: true }, 'warning', '契約確認が必要'],
  ];
  for (const [account, kind, text] of cases) {
    assert.deepEqual(accountStatus(account), { kind, text }, JSON.stringify(account));
  }
  const dates = [
    ['2025-01-02T03:04:05Z', '2025/01/02'],
    ['2025-01-01T15:00:00Z', '2025/01/02'],
    ['2025-06-30T12:00:00.123456-07:00', '2025/07/01'],
    ['2025-02-28', '2025/02/28'],
    ['2025-02-30', ''],
    ['2025-13-01T00:00:00Z', ''],
    ['March 3, 2025', ''],
    ['', ''],
  ];
  for (const [input, expected] of dates) assert.equal(formatContractDate(input), expected, input);
});

test('port choices', () => {
  const base = (overrides = {}) => normalizeState({
    account: { loggedIn: true, planName: '固定 1MB/s' },
    fixedPorts: [10000, 0, 10002],
    slots: [
      { portKind: 'fixed', portIndex: 0 },
      { portKind: 'fixed', portIndex: 2, published: true },
    ],
    ...overrides,
  });
  const summary = (choices) => choices.map((c) => `${c.kind}:${c.index}:${c.label}${c.active ? ':active' : ''}${c.used ? ':used' : ''}${c.disabled ? ':off' : ''}`);
  assert.deepEqual(summary(portChoices(base(), 0, false)), [
    'random:0:ランダム', 'fixed:0:10000:active', 'fixed:1:公開設定2', 'fixed:2:10002:used:off',
  ]);
  // A slot's own published port is active, not used.
  assert.deepEqual(summary(portChoices(base(), 1, true)), [
    'random:0:ランダム:off', 'fixed:0:10000:off', 'fixed:1:公開設定2:off', 'fixed:2:10002:active:off',
  ]);
  assert.deepEqual(summary(portChoices(base({ account: { loggedIn: true, freePlan: true } }), 0, false)), ['random:0:ランダム']);
  assert.deepEqual(summary(portChoices(base({ planName: 'ランダム 1MB/s', account: { loggedIn: true } }), 0, false)), ['random:0:ランダム']);
  assert.deepEqual(summary(portChoices(base({ account: { loggedIn: false } }), 0, false)), ['blank:-1::off']);
});

test('slot input sends -1 as the index of a random port', () => {
  const slot = { name: 'a', localPort: 1, mode: 'udp_only', autoStart: true, portKind: 'random', portIndex: 2, published: true };
  assert.deepEqual(slotInput(slot), { name: 'a', localPort: 1, mode: 'udp_only', autoStart: true, portKind: 'random', portIndex: -1 });
  assert.equal(slotInput({ ...slot, portKind: 'fixed' }).portIndex, 2);
});

test('scale and text floor', () => {
  const cases = [
    // [inner width, inner height, scale, text floor, canvas height]
    [1200, 920, 1, 1, 920],
    [1000, 767, 1000 / 1200, 1, 767 / (1000 / 1200)],
    [760, 583, 760 / 1200, 0.68 / (760 / 1200), 583 / (760 / 1200)],
    [600, 400, 760 / 1200, 0.68 / (760 / 1200), 583 / (760 / 1200)],
    [1600, 900, 1600 / 1200, 1, 920],
    [1600, 1600, 1600 / 1200, 1, 1200],
    [0, 0, 1, 1, 920],
  ];
  for (const [w, h, scale, floor, height] of cases) {
    const fit = computeScale(w, h);
    assert.ok(Math.abs(fit.scale - scale) < 1e-9, `scale ${w}x${h}`);
    assert.ok(Math.abs(fit.textFloor - floor) < 1e-9, `floor ${w}x${h}`);
    assert.ok(Math.abs(fit.height - height) < 1e-9, `height ${w}x${h}`);
  }
});

test('resize zones', () => {
  const cases = [
    [10, 10, 'nw-resize'],
    [990, 10, 'ne-resize'],
    [10, 757, 'sw-resize'],
    [990, 757, 'se-resize'],
    [500, 757, 's-resize'],
    [500, 749, 's-resize'],
    [500, 748, ''],
    [10, 380, ''],
    [990, 380, ''],
    [500, 5, ''],
    [500, 380, ''],
    [Number.NaN, 10, ''],
  ];
  for (const [x, y, edge] of cases) assert.equal(resizeEdgeAt(x, y, 1000, 767), edge, `${x},${y}`);
  assert.equal(resizeEdgeAt(0, 0, 0, 767), '');
});

test('login security normalization', () => {
  const cases = [
    [null, false, ''],
    [{ recaptcha: { enabled: true, siteKey: '  key ' } }, true, 'key'],
    [{ recaptcha: { enabled: true, siteKey: '   ' } }, false, ''],
    [{ recaptcha: { enabled: 'true', siteKey: 'key' } }, false, 'key'],
  ];
  for (const [answer, enabled, siteKey] of cases) {
    const { recaptcha } = normalizeLoginSecurity(answer);
    assert.equal(recaptcha.enabled, enabled);
    assert.equal(recaptcha.siteKey, siteKey);
    assert.equal(recaptcha.mode, 'invisible');
  }
});
