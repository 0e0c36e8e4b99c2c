// Pure helpers of the players view: what a slot's player fields say once
// normalized, and the formats the view shows (amounts, times, endpoints).
// Nothing here touches the DOM, so the module runs under Node as well.

// The host bounds its lists; the page bounds what it draws all the same.
export const MAX_PLAYER_ROWS = 1000;
export const MAX_BLOCK_ENTRIES = 1024;
// The longest block-list entry worth typing: an IPv6 address with a prefix.
export const MAX_BLOCK_ENTRY_LENGTH = 64;

export const PROXY_CHOICES = [
  { value: 'off', label: 'オフ' },
  { value: 'v1', label: 'v1' },
  { value: 'v2', label: 'v2' },
];

const PROXY_VALUES = new Set(PROXY_CHOICES.map((c) => c.value));
const REACHABILITY_VALUES = new Set(['checking', 'reachable', 'failed']);

function finiteOr0(value) {
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

function textOf(value) {
  return typeof value === 'string' ? value : '';
}

// The slot's PROXY setting; anything but v1 or v2 is off.
export function proxyProtocolOf(slot) {
  const value = slot && slot.proxyProtocol;
  return PROXY_VALUES.has(value) ? value : 'off';
}

// One player record with every field present and of its type.
export function normalizePlayer(raw) {
  const p = raw !== null && typeof raw === 'object' ? raw : {};
  const protocol = textOf(p.protocol).toLowerCase();
  return {
    protocol: protocol === 'udp' ? 'udp' : 'tcp',
    address: textOf(p.address),
    port: finiteOr0(p.port),
    sinceUnixMs: finiteOr0(p.sinceUnixMs),
    lastActiveUnixMs: finiteOr0(p.lastActiveUnixMs),
    bytesIn: finiteOr0(p.bytesIn),
    bytesOut: finiteOr0(p.bytesOut),
  };
}

// How many players the slot has, without looking at them.
export function playerCount(slot) {
  return slot && Array.isArray(slot.players) ? slot.players.length : 0;
}

// What the view shows of one slot. Absent keys read as "nothing": no
// players, an empty block list, PROXY off, no check run.
export function playersModel(slot) {
  const s = slot || {};
  const players = Array.isArray(s.players) ? s.players : [];
  const blockList = Array.isArray(s.blockList) ? s.blockList.filter((e) => typeof e === 'string') : [];
  const reachability = REACHABILITY_VALUES.has(s.reachability) ? s.reachability : '';
  return {
    count: players.length,
    players: players.slice(0, MAX_PLAYER_ROWS).map(normalizePlayer),
    hiddenPlayers: Math.max(0, players.length - MAX_PLAYER_ROWS),
    blockList: blockList.slice(0, MAX_BLOCK_ENTRIES),
    proxyProtocol: proxyProtocolOf(s),
    udpProxyUnavailable: s.udpProxyUnavailable === true,
    reachability,
    reachabilityDetail: reachability === 'failed' ? textOf(s.reachabilityDetail) : '',
    localCheck: textOf(s.localCheck),
  };
}

// A stable key for a player's row: the same stream or session keeps its row
// from one state to the next.
export function playerKey(player) {
  return `${player.protocol}|${player.address}|${player.port}|${player.sinceUnixMs}`;
}

// "address:port", IPv6 addresses in brackets; "不明" when the relay gave
// no address.
export function formatEndpoint(address, port) {
  if (!address) return '不明';
  const host = address.includes(':') ? `[${address}]` : address;
  return port > 0 ? `${host}:${port}` : host;
}

const UNITS = ['KB', 'MB', 'GB', 'TB'];

// Byte amounts in binary units: "0 B", "512 B", "1.5 KB", "12.3 MB", "130 MB".
export function formatAmount(bytes) {
  let value = Number(bytes);
  if (!Number.isFinite(value) || value <= 0) return '0 B';
  if (value < 1024) return `${Math.round(value)} B`;
  let unit = -1;
  while (value >= 1024 && unit < UNITS.length - 1) {
    value /= 1024;
    unit += 1;
  }
  const digits = value < 10 ? 1 : 0;
  // 1023.95 KB rounds up to "1024 KB"; show it as the next unit instead.
  if (Number(value.toFixed(digits)) >= 1024 && unit < UNITS.length - 1) return `1.0 ${UNITS[unit + 1]}`;
  return `${value.toFixed(digits)} ${UNITS[unit]}`;
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

// The local time a player joined: "HH:MM:SS" on the day of `now`, else
// "M/D HH:MM"; "—" when unknown.
export function formatSince(unixMs, now) {
  if (!(unixMs > 0)) return '—';
  const date = new Date(unixMs);
  const today = new Date(now);
  const clock = `${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
  if (date.getFullYear() === today.getFullYear() && date.getMonth() === today.getMonth() && date.getDate() === today.getDate()) {
    return `${clock}:${pad2(date.getSeconds())}`;
  }
  return `${date.getMonth() + 1}/${date.getDate()} ${clock}`;
}

// How long ago: "たった今", "5秒前", "3分前", "2時間前", "4日前"; "—" when
// unknown. A time slightly ahead of the page's clock counts as now.
export function formatAgo(unixMs, now) {
  if (!(unixMs > 0)) return '—';
  const seconds = Math.floor((now - unixMs) / 1000);
  if (seconds < 1) return 'たった今';
  if (seconds < 60) return `${seconds}秒前`;
  const minutes = Math.floor(seconds / 60);
  if (minutes < 60) return `${minutes}分前`;
  const hours = Math.floor(minutes / 60);
  if (hours < 24) return `${hours}時間前`;
  return `${Math.floor(hours / 24)}日前`;
}

// The reachability line: its kind (for the colour) and text.
export function reachabilityStatus(model, published) {
  if (model.reachability === 'checking') return { kind: 'checking', text: '確認中…' };
  if (model.reachability === 'reachable') return { kind: 'ok', text: '外部から接続できます' };
  if (model.reachability === 'failed') return { kind: 'error', text: '外部から接続できませんでした' };
  if (!published) return { kind: 'idle', text: '公開すると確認できます' };
  return { kind: 'idle', text: '未確認' };
}
