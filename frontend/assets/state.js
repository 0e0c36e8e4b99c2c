// Pure helpers of the page: the default screen state, normalization of the
// states the host sends, and the formats the screen shows. Nothing here
// touches the DOM, so the same module runs in the page and under Node.

export const DEFAULT_PUBLIC_HOST = 'relay.quorvel.example';
export const ACCOUNT_SITE = 'https://account.quorvel.example';
export const BILLING_PAGE_URL = `${ACCOUNT_SITE}/account/relay/billing`;
export const RECAPTCHA_PRIVACY_URL = 'https://policies.google.com/privacy';
export const RECAPTCHA_TERMS_URL = 'https://policies.google.com/terms';

export const MAX_LOG_ENTRIES = 30;
export const UNKNOWN_PORT = '?????';

const COUNTER_KEYS = ['bytesSent', 'bytesReceived', 'udpSent', 'udpReceived', 'udpDropped', 'udpDroppedBytes'];

function defaultAccount() {
  return {
    loggedIn: false,
    rememberLogin: true,
    accountId: '',
    email: '',
    displayName: '',
    relayStatus: '',
    relayReason: '',
    planKey: '',
    planName: '',
    freePlan: false,
    effectiveUntil: '',
    lastErrorCode: '',
    lastErrorMessage: '',
  };
}

function defaultSlot() {
  return {
    name: '公開設定1',
    localPort: 0,
    mode: 'tcp_udp',
    autoStart: false,
    portKind: 'fixed',
    portIndex: 0,
    published: false,
    connecting: false,
    randomPort: 0,
    publicAddress: `${DEFAULT_PUBLIC_HOST}:${UNKNOWN_PORT}`,
    canCopy: false,
    bytesSent: 0,
    bytesReceived: 0,
    udpSent: 0,
    udpReceived: 0,
    udpDropped: 0,
    udpDroppedBytes: 0,
  };
}

// The state shown before the host has answered, and the source of defaults
// for every field an incoming state leaves out.
export function createDefaultState() {
  return {
    appName: 'Quorvel Port Relay',
    appVersion: '1.0.2',
    account: defaultAccount(),
    publicHost: DEFAULT_PUBLIC_HOST,
    planName: '未ログイン',
    fixedPorts: [10000, 10001, 10002],
    connectionState: 'idle',
    slots: [defaultSlot()],
    logs: [],
    logVersion: 0,
  };
}

function isRecord(value) {
  return value !== null && typeof value === 'object' && !Array.isArray(value);
}

function deepCopy(value) {
  if (value === undefined) return undefined;
  if (typeof structuredClone === 'function') {
    try {
      return structuredClone(value);
    } catch {
      // Fall through: values that cannot be cloned are copied through JSON.
    }
  }
  return JSON.parse(JSON.stringify(value));
}

function textOr(value, fallback) {
  return typeof value === 'string' && value !== '' ? value : fallback;
}

function toCounter(value) {
  if (value === undefined || value === null || value === '') return 0;
  const n = Number(value);
  return Number.isFinite(n) ? n : 0;
}

// Deep-copies an incoming state and fills in everything it lacks, so the
// render pass can read every field without checks.
export function normalizeState(input) {
  const raw = isRecord(input) ? deepCopy(input) : {};
  const defaults = createDefaultState();
  const state = { ...defaults, ...raw };

  state.fixedPorts = Array.isArray(raw.fixedPorts) ? raw.fixedPorts : [];
  state.account = { ...defaults.account, ...(isRecord(raw.account) ? raw.account : {}) };

  if (!Array.isArray(raw.slots) || raw.slots.length === 0) {
    state.slots = defaults.slots;
  } else {
    state.slots = raw.slots.map((incoming) => {
      const slot = { ...defaultSlot(), ...(isRecord(incoming) ? incoming : {}) };
      for (const key of COUNTER_KEYS) slot[key] = toCounter(slot[key]);
      return slot;
    });
  }

  state.logs = Array.isArray(raw.logs) ? raw.logs.slice(0, MAX_LOG_ENTRIES) : [];
  state.logVersion = typeof raw.logVersion === 'number' && Number.isFinite(raw.logVersion) ? raw.logVersion : 0;

  state.appName = textOr(raw.appName, defaults.appName);
  state.connectionState = textOr(raw.connectionState, defaults.connectionState);
  state.appVersion = textOr(raw.appVersion, defaults.appVersion);
  state.publicHost = textOr(raw.publicHost, defaults.publicHost);
  state.planName = textOr(raw.planName, defaults.planName);
  return state;
}

// Decides which log the page keeps when a state arrives. A state older than
// the page's log, or one that still carries entries the user has already
// cleared, must not bring those entries back.
export function mergeLogs(current, incoming, clearedWatermark) {
  const stale = incoming.logVersion < current.logVersion;
  const cleared = incoming.logVersion <= clearedWatermark && incoming.logs.length > 0;
  if (stale || cleared) {
    return { logs: current.logs, logVersion: Math.max(current.logVersion, incoming.logVersion) };
  }
  return { logs: incoming.logs, logVersion: incoming.logVersion };
}

// Port text as typed: surrounding blanks ignored, empty is 0 (no port),
// otherwise digits only from 1 to 65535. Returns null when it does not parse.
export function parsePort(text) {
  const trimmed = String(text ?? '').trim();
  if (trimmed === '') return 0;
  if (!/^[0-9]+$/.test(trimmed)) return null;
  const value = Number(trimmed);
  return value >= 1 && value <= 65535 ? value : null;
}

export function isValidPort(value) {
  return Number.isInteger(value) && value >= 1 && value <= 65535;
}

export function clampSlotIndex(index, count) {
  if (!Number.isInteger(index) || index < 0) return 0;
  if (index >= count) return Math.max(0, count - 1);
  return index;
}

const groupedMegabytes = new Intl.NumberFormat('ja-JP', { maximumFractionDigits: 0 });

export function formatBytes(bytes) {
  const value = Number(bytes);
  if (!Number.isFinite(value) || value === 0) return '0 MB';
  const mb = value / 1024 / 1024;
  if (mb < 10) return `${mb.toFixed(2)} MB`;
  if (mb < 100) return `${mb.toFixed(1)} MB`;
  return `${groupedMegabytes.format(Math.round(mb))} MB`;
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

export function formatClock(date) {
  return `${pad2(date.getHours())}:${pad2(date.getMinutes())}:${pad2(date.getSeconds())}`;
}

const RFC3339 = /^\d{4}-\d{2}-\d{2}[Tt ]\d{2}:\d{2}(:\d{2}(\.\d+)?)?([Zz]|[+-]\d{2}:?\d{2})?$/;
const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;

// The end of the subscription period as a local calendar date "YYYY/MM/DD";
// empty when the service's text is not a date-time.
export function formatContractDate(text) {
  const value = String(text ?? '').trim();
  const dateOnly = DATE_ONLY.exec(value);
  if (dateOnly) {
    // A bare calendar date names the same day everywhere: no time zone shift.
    const [, y, m, d] = dateOnly;
    const check = new Date(Number(y), Number(m) - 1, Number(d));
    if (check.getFullYear() !== Number(y) || check.getMonth() !== Number(m) - 1 || check.getDate() !== Number(d)) return '';
    return `${y}/${m}/${d}`;
  }
  if (!RFC3339.test(value)) return '';
  const date = new Date(value.replace(' ', 'T'));
  if (Number.isNaN(date.getTime())) return '';
  return `${String(date.getFullYear()).padStart(4, '0')}/${pad2(date.getMonth() + 1)}/${pad2(date.getDate())}`;
}

export function accountStatus(account) {
  if (!account || !account.loggedIn) return { kind: 'neutral', text: '' };
  if (account.lastErrorMessage) return { kind: 'error', text: String(account.lastErrorMessage) };
  if (account.relayStatus === 'active') {
    if (account.effectiveUntil) return { kind: 'ok', text: `契約有効 ${formatContractDate(account.effectiveUntil)}` };
    return { kind: 'ok', text: '契約有効' };
  }
  if (account.relayStatus === 'inactive' && account.relayReason === 'service_disabled') {
    return { kind: 'error', text: 'サービス停止中' };
  }
  if (account.relayStatus === 'inactive') return { kind: 'warning', text: 'Relay未契約' };
  return { kind: 'warning', text: '契約確認が必要' };
}

function planText(state) {
  const fromAccount = state.account && state.account.planName;
  return String(fromAccount || state.planName || '');
}

export function planLabel(state) {
  if (!state.account.loggedIn) return '未ログイン';
  if (state.account.freePlan) return 'Free / 0.2MB/s';
  const plan = planText(state);
  const kind = plan.includes('ランダム') ? 'ランダム' : plan.includes('固定') ? '固定' : '契約';
  const speed = /(\d+(?:\.\d+)?)\s*MB\/s/i.exec(plan);
  if (speed) return `${kind} / ${speed[1]}MB/s`;
  if (kind === '契約') return plan || '契約中';
  return kind;
}

// Free plans and random-port plans publish on random ports only.
export function planHidesFixedPorts(state) {
  if (state.account.freePlan) return true;
  return String(state.account.planName || '').includes('ランダム') || String(state.planName || '').includes('ランダム');
}

// The choices of the port selector for one slot, in display order.
export function portChoices(state, slotIndex, locked) {
  if (!state.account.loggedIn) {
    return [{ kind: 'blank', index: -1, label: '', active: false, used: false, disabled: true }];
  }
  const slot = state.slots[slotIndex];
  const choices = [];
  const randomActive = slot.portKind === 'random';
  choices.push({ kind: 'random', index: 0, label: 'ランダム', active: randomActive, used: false, disabled: locked });
  if (!planHidesFixedPorts(state)) {
    state.fixedPorts.forEach((port, index) => {
      const active = slot.portKind === 'fixed' && slot.portIndex === index;
      const used = !active && state.slots.some((other, otherIndex) =>
        otherIndex !== slotIndex && other.published && other.portKind === 'fixed' && other.portIndex === index);
      const label = typeof port === 'number' && port > 0 ? String(port) : `公開設定${index + 1}`;
      choices.push({ kind: 'fixed', index, label, active, used, disabled: locked || used });
    });
  }
  return choices;
}

const PROXY_PROTOCOLS = ['off', 'v1', 'v2'];

// The settings record the host expects for a slot. The PROXY protocol goes
// along whenever the slot has one (the host's state leaves it out while it
// is off, and the host reads a missing one as off).
export function slotInput(slot) {
  const input = {
    name: slot.name,
    localPort: slot.localPort,
    mode: slot.mode,
    autoStart: slot.autoStart,
    portKind: slot.portKind,
    portIndex: slot.portKind === 'random' ? -1 : slot.portIndex,
  };
  if (PROXY_PROTOCOLS.includes(slot.proxyProtocol)) input.proxyProtocol = slot.proxyProtocol;
  return input;
}

export const DESIGN_WIDTH = 1200;
export const DESIGN_MIN_HEIGHT = 920;
const MIN_VIEWPORT_WIDTH = 760;
const MIN_VIEWPORT_HEIGHT = 583;

// Fits the 1200-pixel design canvas to the window. Text never shrinks below
// 68 % of its design size, and the canvas is made tall enough to fill the
// window's height.
export function computeScale(width, height) {
  const viewportWidth = Math.max(MIN_VIEWPORT_WIDTH, Math.round(width || DESIGN_WIDTH));
  const viewportHeight = Math.max(MIN_VIEWPORT_HEIGHT, Math.round(height || DESIGN_MIN_HEIGHT));
  const scale = viewportWidth / DESIGN_WIDTH;
  return {
    scale,
    textFloor: Math.max(1, 0.68 / scale),
    height: Math.max(DESIGN_MIN_HEIGHT, viewportHeight / scale),
  };
}

const RESIZE_MARGIN = 18;

// The resize zone under the pointer: the four corners and the bottom edge.
export function resizeEdgeAt(x, y, width, height) {
  if (![x, y, width, height].every((n) => typeof n === 'number' && Number.isFinite(n))) return '';
  if (width === 0 || height === 0) return '';
  const left = x <= RESIZE_MARGIN;
  const right = x >= width - RESIZE_MARGIN;
  const top = y <= RESIZE_MARGIN;
  const bottom = y >= height - RESIZE_MARGIN;
  if (left && top) return 'nw-resize';
  if (right && top) return 'ne-resize';
  if (left && bottom) return 'sw-resize';
  if (right && bottom) return 'se-resize';
  if (bottom) return 's-resize';
  return '';
}

// The answer of the login security query, reduced to what the login needs:
// reCAPTCHA runs only with a site key and an explicit "enabled".
export function normalizeLoginSecurity(answer) {
  const recaptcha = answer && typeof answer === 'object' && answer.recaptcha && typeof answer.recaptcha === 'object'
    ? answer.recaptcha
    : {};
  const siteKey = typeof recaptcha.siteKey === 'string' ? recaptcha.siteKey.trim() : '';
  const mode = typeof recaptcha.mode === 'string' && recaptcha.mode ? recaptcha.mode : 'invisible';
  return { recaptcha: { enabled: recaptcha.enabled === true && siteKey !== '', siteKey, mode } };
}
