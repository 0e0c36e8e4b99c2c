// Tables for the players view's pure helpers and the PROXY field of the
// slot settings record.

import { test } from 'node:test';
import assert from 'node:assert/strict';

process.env.TZ = 'Asia/Tokyo';

const {
  MAX_BLOCK_ENTRIES,
  MAX_PLAYER_ROWS,
  formatAgo,
  formatAmount,
  formatEndpoint,
  formatSince,
  playerKey,
  playersModel,
  reachabilityStatus,
} = await import('../../frontend/assets/players.js');
const { slotInput } = await import('../../frontend/assets/state.js');

test('amounts in binary units', () => {
  const cases = [
    [0, '0 B'], [-5, '0 B'], ['x', '0 B'], [undefined, '0 B'], [1, '1 B'], [1023, '1023 B'],
    [1024, '1.0 KB'], [1536, '1.5 KB'], [10 * 1024, '10 KB'], [1023.97 * 1024, '1.0 MB'],
    [5 * 1024 * 1024, '5.0 MB'], [130 * 1024 * 1024, '130 MB'], [3 * 1024 ** 3, '3.0 GB'], [2 * 1024 ** 5, '2048 TB'],
  ];
  for (const [bytes, shown] of cases) assert.equal(formatAmount(bytes), shown, String(bytes));
});

test('relative and local times', () => {
  const now = Date.parse('2025-05-01T12:00:00+09:00');
  const ago = [
    [now, 'たった今'], [now + 3000, 'たった今'], [now - 999, 'たった今'], [now - 5000, '5秒前'], [now - 59999, '59秒前'],
    [now - 60000, '1分前'], [now - 3599999, '59分前'], [now - 3600000, '1時間前'], [now - 86400000, '1日前'],
    [0, '—'], [undefined, '—'],
  ];
  for (const [at, shown] of ago) assert.equal(formatAgo(at, now), shown, String(at));
  assert.equal(formatSince(Date.parse('2025-05-01T09:05:07+09:00'), now), '09:05:07');
  assert.equal(formatSince(Date.parse('2025-04-30T23:59:00+09:00'), now), '4/30 23:59');
  assert.equal(formatSince(0, now), '—');
});

test('endpoints', () => {
  assert.equal(formatEndpoint('203.0.113.5', 50000), '203.0.113.5:50000');
  assert.equal(formatEndpoint('2001:db8::1', 443), '[2001:db8::1]:443');
  assert.equal(formatEndpoint('2001:db8::1', 0), '[2001:db8::1]');
  assert.equal(formatEndpoint('', 50000), '不明');
});

test('a slot without the player keys reads as empty; bad values are tamed and lists bounded', () => {
  assert.deepEqual(playersModel({ name: 'a', published: true }), {
    count: 0, players: [], hiddenPlayers: 0, blockList: [], proxyProtocol: 'off', udpProxyUnavailable: false,
    reachability: '', reachabilityDetail: '', localCheck: '',
  });
  const odd = playersModel({
    players: [{ protocol: 'UDP', address: 5, port: '7', bytesIn: 'many' }, null],
    blockList: ['192.0.2.1', 7, null],
    proxyProtocol: 'v3',
    reachability: 'maybe',
    reachabilityDetail: 'not shown unless failed',
    udpProxyUnavailable: 'yes',
  });
  assert.deepEqual(odd.players, [
    { protocol: 'udp', address: '', port: 7, sinceUnixMs: 0, lastActiveUnixMs: 0, bytesIn: 0, bytesOut: 0 },
    { protocol: 'tcp', address: '', port: 0, sinceUnixMs: 0, lastActiveUnixMs: 0, bytesIn: 0, bytesOut: 0 },
  ]);
  assert.deepEqual([odd.blockList, odd.proxyProtocol, odd.reachability, odd.reachabilityDetail, odd.udpProxyUnavailable],
    [['192.0.2.1'], 'off', '', '', false]);
  assert.equal(playersModel({ reachability: 'failed', reachabilityDetail: 'd' }).reachabilityDetail, 'd');

  const many = playersModel({
    players: Array.from({ length: MAX_PLAYER_ROWS + 5 }, (_, i) => ({ address: '192.0.2.1', port: i })),
    blockList: Array.from({ length: MAX_BLOCK_ENTRIES + 1 }, (_, i) => `10.0.${i >> 8}.${i & 255}`),
  });
  assert.deepEqual([many.count, many.players.length, many.hiddenPlayers, many.blockList.length],
    [MAX_PLAYER_ROWS + 5, MAX_PLAYER_ROWS, 5, MAX_BLOCK_ENTRIES]);
  // Each stream keeps its own key.
  assert.notEqual(playerKey(many.players[0]), playerKey(many.players[1]));
});

test('reachability line', () => {
  const line = (reachability, published) => reachabilityStatus(playersModel({ reachability }), published);
  assert.deepEqual(line('', false), { kind: 'idle', text: '公開すると確認できます' });
  assert.deepEqual(line('', true), { kind: 'idle', text: '未確認' });
  assert.deepEqual(line('checking', true), { kind: 'checking', text: '確認中…' });
  assert.deepEqual(line('reachable', true), { kind: 'ok', text: '外部から接続できます' });
  assert.deepEqual(line('failed', true), { kind: 'error', text: '外部から接続できませんでした' });
});

test('the slot settings carry the PROXY protocol only when the slot has one', () => {
  const base = { name: 'a', localPort: 1, mode: 'tcp_udp', autoStart: false, portKind: 'fixed', portIndex: 0 };
  assert.deepEqual(slotInput(base), base);
  for (const value of ['off', 'v1', 'v2']) assert.deepEqual(slotInput({ ...base, proxyProtocol: value }), { ...base, proxyProtocol: value });
  assert.deepEqual(slotInput({ ...base, proxyProtocol: 'v9' }), base);
});
