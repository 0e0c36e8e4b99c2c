// The page controller: builds the screen once, keeps the latest screen state
// from the host, redraws from it, and turns the user's actions into calls of
// the host's bound operations.

import {
  BILLING_PAGE_URL,
  MAX_LOG_ENTRIES,
  RECAPTCHA_PRIVACY_URL,
  RECAPTCHA_TERMS_URL,
  UNKNOWN_PORT,
  accountStatus,
  clampSlotIndex,
  computeScale,
  createDefaultState,
  formatBytes,
  formatClock,
  isValidPort,
  mergeLogs,
  normalizeLoginSecurity,
  normalizeState,
  parsePort,
  planLabel,
  portChoices,
  resizeEdgeAt,
  slotInput,
} from './state.js';
import { createRecaptcha } from './recaptcha.js';
import { createPlayersView } from './players-view.js';
import { proxyProtocolOf } from './players.js';

const SAVE_DELAY_MS = 250;
const TRAFFIC_SAMPLE_MS = 1000;

const MSG_OPERATION_FAILED = '操作に失敗しました。';
const MSG_SAVE_FAILED = 'ローカル設定を保存できませんでした。';
const MSG_BAD_LOCAL_PORT = 'ローカルポートを1〜65535の数字で入力してください。（例：Minecraftは25565）';
const MSG_LOG_FOLDER_FAILED = 'ログフォルダを開けませんでした。';
const MSG_CLEAR_LOG_FAILED = 'ログをクリアできませんでした。';
const MSG_LOGIN_FAILED = 'ログイン処理に失敗しました。';
const MSG_LOGOUT_FAILED = 'ログアウト処理に失敗しました。';
const MSG_LOGOUT_CONFIRM = 'ログアウトしますか？';

const REQUIRED_API = ['GetDesktopState', 'StartSlot', 'StopSlot', 'LoginAccount', 'LogoutAccount', 'ClearLogs', 'OpenLogFolder'];

// Elements under the pointer that keep their own mouse handling: no resize
// zone starts on them.
const INTERACTIVE = 'button, input, textarea, select, a, [contenteditable]:not([contenteditable="false"])';

// The whole screen. Only fixed texts live here; everything that comes from the
// host or the user is set through textContent or value by the render pass.
const TEMPLATE = `
<div class="app-shell">
  <div class="window-controls" role="group" aria-label="ウィンドウ操作">
    <button type="button" class="window-control" data-window-action="minimize" aria-label="最小化" title="最小化"><span aria-hidden="true"></span></button>
    <button type="button" class="window-control close" data-window-action="close" aria-label="閉じる" title="閉じる"><span aria-hidden="true"></span></button>
  </div>
  <header class="app-header">
    <div class="titlebar-cell titlebar-brand">
      <div class="app-title-stack" aria-label="Quorvel Port Relay v1.0.2">
        <h1 class="app-title">Quorvel <span class="title-accent">Port Relay</span></h1>
        <span class="app-version" id="appVersion">v1.0.2</span>
      </div>
    </div>
    <div class="titlebar-cell titlebar-spacer"></div>
  </header>
  <main class="workspace">
    <div class="left-column">
      <section class="account-panel panel" aria-label="アカウント">
        <div class="account-heading">
          <div class="panel-title"><span class="title-mark" aria-hidden="true"></span><h2>アカウント</h2></div>
          <button type="button" id="accountPageButton" class="account-link-button"><span class="button-label">アカウント</span></button>
        </div>
        <div class="account-row">
          <button type="button" id="loginButton" class="login-button"><span class="button-label">ログイン</span></button>
          <button type="button" id="logoutButton" class="logout-button" hidden><span class="button-label">ログアウト</span></button>
          <div class="account-plan">
            <span class="plan-caption" id="planCaption">プラン</span>
            <span class="plan-name" id="planName">未ログイン</span>
            <span class="account-status" id="accountStatus" data-status="neutral" hidden></span>
          </div>
        </div>
        <div id="loginPanel" class="login-panel" hidden>
          <form id="loginForm" class="login-form" novalidate>
            <label class="login-field">
              <span class="field-label">メールアドレス</span>
              <input id="loginEmailInput" type="email" autocomplete="username">
            </label>
            <label class="login-field">
              <span class="field-label">パスワード</span>
              <input id="loginPasswordInput" type="password" autocomplete="current-password">
            </label>
            <label class="remember-row">
              <input id="rememberLoginInput" type="checkbox" checked>
              <span class="remember-label">ログイン状態を維持する</span>
            </label>
            <p class="recaptcha-notice">Quorvel Port RelayはreCAPTCHAによって保護されており、Googleの<a href="${RECAPTCHA_PRIVACY_URL}" data-recaptcha-policy-link>プライバシーポリシー</a>と<a href="${RECAPTCHA_TERMS_URL}" data-recaptcha-policy-link>利用規約</a>が適用されます。</p>
            <div id="loginRecaptcha" class="login-recaptcha"></div>
            <p id="loginError" class="login-error" role="alert"></p>
            <div class="login-actions">
              <button type="button" id="loginCancelButton"><span class="button-label">閉じる</span></button>
              <button type="submit" id="loginSubmitButton"><span class="button-label">ログイン</span></button>
            </div>
          </form>
        </div>
      </section>
      <section class="slot-list-panel panel" aria-label="公開リスト">
        <div class="panel-title"><span class="title-mark" aria-hidden="true"></span><h2>公開リスト</h2></div>
        <div id="slotList" class="slot-list" role="listbox" aria-label="公開リスト"></div>
        <div class="indicator-legend" role="group" aria-label="接続状態インジケーター">
          <span class="legend-item"><i class="status-dot" data-status="idle"></i><span class="legend-label">未接続</span></span>
          <span class="legend-item"><i class="status-dot" data-status="connecting"></i><span class="legend-label">接続中</span></span>
          <span class="legend-item"><i class="status-dot" data-status="published"></i><span class="legend-label">公開中</span></span>
          <span class="legend-item"><i class="status-dot" data-status="error"></i><span class="legend-label">エラー</span></span>
        </div>
      </section>
    </div>
    <section class="relay-panel" aria-label="公開操作">
      <div class="relay-card panel">
        <div class="address-box">
          <span id="publicAddress" class="public-address"></span>
          <button type="button" id="copyButton" class="copy-action"><span class="button-label">アドレスをコピー</span></button>
        </div>
        <section class="port-panel" aria-label="ポート選択">
          <h3 class="port-heading">ポート選択</h3>
          <div id="portSelector" class="port-selector"></div>
        </section>
        <div class="detail-grid">
          <label class="field">
            <span class="field-label">名前</span>
            <input id="nameInput" type="text" autocomplete="off">
          </label>
          <label class="field">
            <span class="field-label">ローカルポート</span>
            <input id="localPortInput" type="text" inputmode="numeric" autocomplete="off" placeholder="例: 25565">
          </label>
        </div>
        <div class="field mode-field">
          <span class="field-label">モード</span>
          <div class="segmented" role="radiogroup" aria-label="通信モード">
            <button type="button" class="segment" role="radio" data-mode="tcp_udp"><span class="segment-dot" aria-hidden="true"></span><span class="segment-label">TCP/UDP</span></button>
            <button type="button" class="segment" role="radio" data-mode="tcp_only"><span class="segment-dot" aria-hidden="true"></span><span class="segment-label">TCPのみ</span></button>
            <button type="button" class="segment" role="radio" data-mode="udp_only"><span class="segment-dot" aria-hidden="true"></span><span class="segment-label">UDPのみ</span></button>
          </div>
        </div>
        <label class="toggle-row">
          <span class="toggle-label">起動時に自動公開</span>
          <input id="autoStartInput" type="checkbox">
        </label>
        <div class="publish-actions">
          <button type="button" id="publishButton" class="primary-action"><span id="publishButtonText" class="button-label">公開する</span></button>
          <button type="button" id="stopButton" class="danger-action"><span class="button-label">公開停止</span></button>
        </div>
      </div>
    </section>
  </main>
  <section class="log-panel panel" aria-label="状態ログ">
    <div class="log-heading">
      <div class="panel-title"><span class="title-mark" aria-hidden="true"></span><h2>状態ログ</h2></div>
      <div class="log-actions">
        <div class="traffic-strip" role="group" aria-label="通信量">
          <div class="traffic-item"><span class="metric-label">通信量</span><span id="transferRate" class="metric-value">0 MB/s</span></div>
          <div class="traffic-item"><span class="metric-label">合計通信量</span><span id="totalTraffic" class="metric-value">0 MB</span></div>
        </div>
        <button type="button" id="openLogFolderButton" class="log-clear-button"><span class="button-label">ログフォルダを開く</span></button>
        <button type="button" id="clearLogButton" class="log-clear-button"><span class="button-label">ログをクリア</span></button>
      </div>
    </div>
    <ul id="statusLog" class="status-log"></ul>
  </section>
</div>`;

function hasResultState(result) {
  return !!result && typeof result === 'object' && !!result.state && typeof result.state === 'object';
}

function resultMessage(result) {
  return result && typeof result === 'object' && result.errorMessage ? String(result.errorMessage) : '';
}

function text(value) {
  return value === undefined || value === null ? '' : String(value);
}

export function createController(options = {}) {
  const root = options.root;
  const api = options.api || {};
  const runtime = options.runtime || {};
  const clipboard = options.clipboard;
  const initialState = options.initialState === undefined ? createDefaultState() : options.initialState;
  const win = root.ownerDocument.defaultView;
  const doc = root.ownerDocument;

  let state = normalizeState(initialState);
  let selected = 0;
  let busy = false;
  let loginOpen = false;
  let loginError = '';
  let loginSecurity = normalizeLoginSecurity(null);
  let clearedWatermark = -1;
  const nameEdits = new Map();
  const portEdits = new Map();
  const trafficSamples = new Map();
  let cursorEdge = '';
  let nameSaveTimer = null;
  let settingsSaveTimer = null;
  let started = false;

  root.classList.add('app-root');
  root.innerHTML = TEMPLATE;
  const $ = (id) => root.querySelector(`#${id}`);
  const shell = root.querySelector('.app-shell');
  const el = {
    appVersion: $('appVersion'),
    accountPageButton: $('accountPageButton'),
    loginButton: $('loginButton'),
    logoutButton: $('logoutButton'),
    planCaption: $('planCaption'),
    planName: $('planName'),
    accountStatus: $('accountStatus'),
    loginPanel: $('loginPanel'),
    loginForm: $('loginForm'),
    loginEmailInput: $('loginEmailInput'),
    loginPasswordInput: $('loginPasswordInput'),
    rememberLoginInput: $('rememberLoginInput'),
    loginRecaptcha: $('loginRecaptcha'),
    loginError: $('loginError'),
    loginCancelButton: $('loginCancelButton'),
    loginSubmitButton: $('loginSubmitButton'),
    slotList: $('slotList'),
    publicAddress: $('publicAddress'),
    copyButton: $('copyButton'),
    portSelector: $('portSelector'),
    nameInput: $('nameInput'),
    localPortInput: $('localPortInput'),
    segments: [...root.querySelectorAll('.segment')],
    autoStartInput: $('autoStartInput'),
    publishButton: $('publishButton'),
    publishButtonText: $('publishButtonText'),
    stopButton: $('stopButton'),
    transferRate: $('transferRate'),
    totalTraffic: $('totalTraffic'),
    openLogFolderButton: $('openLogFolderButton'),
    clearLogButton: $('clearLogButton'),
    statusLog: $('statusLog'),
  };
  const recaptcha = createRecaptcha(el.loginRecaptcha, win);
  const players = createPlayersView({
    doc,
    shell,
    chipParent: root.querySelector('.log-heading'),
    chipBefore: root.querySelector('.log-actions'),
    api,
    applyResult: (result) => {
      if (hasResultState(result)) applyState(result.state);
      render();
    },
    chooseProxy: (index, value) => chooseProxy(index, value),
  });

  // ---- state -------------------------------------------------------------

  const loggedIn = () => !!state.account.loggedIn;
  const currentSlot = () => state.slots[selected];
  const isBusySlot = (slot) => !!slot.published || !!slot.connecting;
  const anyConnecting = () => state.slots.some((slot) => !!slot.connecting);

  function clampSelected() {
    selected = clampSlotIndex(selected, state.slots.length);
  }

  // Lays the user's unsaved edits over slot i. Returns false when the port
  // edit does not parse (the slot then keeps the port it had).
  function overlayEdits(i) {
    const slot = state.slots[i];
    if (!slot) return false;
    if (nameEdits.has(i)) slot.name = nameEdits.get(i);
    if (!portEdits.has(i)) return true;
    const port = parsePort(portEdits.get(i));
    if (port === null) return false;
    slot.localPort = port;
    return true;
  }

  function applyState(incoming) {
    const next = normalizeState(incoming);
    const merged = mergeLogs(state, next, clearedWatermark);
    next.logs = merged.logs;
    next.logVersion = merged.logVersion;
    state = next;
    clampSelected();
    if (!loggedIn()) {
      nameEdits.clear();
      portEdits.clear();
      return;
    }
    for (const edits of [nameEdits, portEdits]) {
      for (const i of [...edits.keys()]) if (i >= state.slots.length) edits.delete(i);
    }
    state.slots.forEach((_, i) => overlayEdits(i));
  }

  // Messages of the page itself; they live until the host's next log.
  function addLocalLog(message) {
    state.logs = [{ time: formatClock(new Date()), message }, ...state.logs].slice(0, MAX_LOG_ENTRIES);
    state.logVersion = Math.max(state.logVersion, clearedWatermark) + 1;
  }

  function markLogsCleared() {
    state.logs = [];
    clearedWatermark = state.logVersion;
  }

  // ---- render ------------------------------------------------------------

  function setText(node, value) {
    if (node.textContent !== value) node.textContent = value;
  }

  function setValue(input, value) {
    if (input.value !== value) input.value = value;
  }

  function shownPort(slot) {
    return loggedIn() && isValidPort(slot.localPort) ? String(slot.localPort) : '';
  }

  function renderAccount() {
    const signedIn = loggedIn();
    setText(el.planName, planLabel(state));
    el.loginButton.hidden = signedIn;
    el.loginButton.disabled = busy || signedIn;
    el.logoutButton.hidden = !signedIn;
    el.logoutButton.disabled = busy || anyConnecting();
    el.planCaption.hidden = !signedIn;

    const status = accountStatus(state.account);
    setText(el.accountStatus, status.text);
    el.accountStatus.dataset.status = status.kind;
    el.accountStatus.hidden = status.text === '';

    if (signedIn) loginOpen = false;
    el.loginPanel.hidden = !loginOpen;
    for (const control of [el.loginSubmitButton, el.loginCancelButton, el.loginEmailInput, el.loginPasswordInput, el.rememberLoginInput]) {
      control.disabled = busy;
    }
    el.rememberLoginInput.checked = state.account.rememberLogin !== false;
    setText(el.loginError, loginError);
    el.accountPageButton.disabled = busy;
  }

  function slotDotStatus(slot, index) {
    if (slot.connecting) return 'connecting';
    if (slot.published) return 'published';
    if (state.connectionState === 'error' && index === selected) return 'error';
    return 'idle';
  }

  // Rebuilding a list drops the focused element with it; keyboard users keep
  // their place on the item with the same key.
  function focusedKey(container, attribute) {
    const active = doc.activeElement;
    return active && container.contains(active) ? active.getAttribute(attribute) : null;
  }

  function restoreFocus(container, attribute, key) {
    if (key === null) return;
    const target = [...container.children].find((node) => node.getAttribute(attribute) === key);
    if (target && !target.disabled) target.focus();
  }

  function renderSlotList() {
    const focusKey = focusedKey(el.slotList, 'data-slot');
    const signedIn = loggedIn();
    const items = state.slots.map((slot, index) => {
      const item = doc.createElement('button');
      item.type = 'button';
      item.className = index === selected ? 'slot-list-item is-active' : 'slot-list-item';
      item.dataset.slot = String(index);
      item.setAttribute('role', 'option');
      item.setAttribute('aria-selected', index === selected ? 'true' : 'false');
      item.disabled = !signedIn;
      const dot = doc.createElement('i');
      dot.className = 'status-dot';
      dot.dataset.status = slotDotStatus(slot, index);
      const name = doc.createElement('span');
      name.className = 'slot-list-name';
      name.textContent = text(slot.name).trim() || `公開設定${index + 1}`;
      const port = doc.createElement('span');
      port.className = 'slot-list-port';
      port.textContent = shownPort(slot);
      item.append(dot, name, port);
      return item;
    });
    el.slotList.replaceChildren(...items);
    restoreFocus(el.slotList, 'data-slot', focusKey);
  }

  function renderPortSelector(locked) {
    const focusKey = focusedKey(el.portSelector, 'data-port-key');
    const choices = portChoices(state, selected, locked).map((choice) => {
      const button = doc.createElement('button');
      button.type = 'button';
      button.className = 'port-choice';
      button.classList.toggle('is-active', choice.active);
      button.classList.toggle('is-used', choice.used);
      button.classList.toggle('is-blank', choice.kind === 'blank');
      button.dataset.portKind = choice.kind;
      button.dataset.portIndex = String(choice.index);
      button.dataset.portKey = `${choice.kind}:${choice.index}`;
      if (choice.kind === 'blank') button.setAttribute('aria-label', '空白');
      button.disabled = choice.disabled;
      const label = doc.createElement('span');
      label.className = 'port-label';
      label.textContent = choice.label;
      button.append(label);
      return button;
    });
    el.portSelector.replaceChildren(...choices);
    restoreFocus(el.portSelector, 'data-port-key', focusKey);
  }

  // Rates need a window of at least a second, so each slot keeps its last
  // sample and the figures it produced; a render within that second shows the
  // selected slot's own figures again. Until the host's first state has been
  // taken in, nothing is sampled: the placeholder state says nothing about
  // traffic and would freeze the real figures for a second.
  function renderTraffic() {
    const slot = currentSlot();
    const total = slot.bytesSent + slot.bytesReceived;
    if (!started) {
      setText(el.transferRate, `${formatBytes(0)}/s`);
      setText(el.totalTraffic, formatBytes(total));
      return;
    }
    const now = Date.now();
    const sample = trafficSamples.get(selected);
    if (sample && now - sample.time < TRAFFIC_SAMPLE_MS) {
      setText(el.transferRate, sample.rateText);
      setText(el.totalTraffic, sample.totalText);
      return;
    }
    let rate = 0;
    if (sample && total >= sample.total && now > sample.time) {
      rate = (total - sample.total) / ((now - sample.time) / 1000);
    }
    const next = { total, time: now, rateText: `${formatBytes(rate)}/s`, totalText: formatBytes(total) };
    trafficSamples.set(selected, next);
    setText(el.transferRate, next.rateText);
    setText(el.totalTraffic, next.totalText);
  }

  function renderLogList() {
    const entries = state.logs.map((entry) => {
      const item = doc.createElement('li');
      const time = doc.createElement('time');
      time.textContent = text(entry && entry.time);
      const message = doc.createElement('span');
      message.className = 'log-message';
      message.textContent = text(entry && entry.message);
      item.append(time, message);
      return item;
    });
    if (entries.length === 0) {
      const empty = doc.createElement('li');
      empty.className = 'log-empty';
      empty.textContent = 'まだ状態ログはありません。';
      entries.push(empty);
    }
    el.statusLog.replaceChildren(...entries);
  }

  function render() {
    clampSelected();
    const slot = currentSlot();
    const signedIn = loggedIn();
    const running = isBusySlot(slot);
    const locked = !signedIn || running || busy;
    const nameLocked = !signedIn || busy;
    const publishBlocked = !signedIn || state.account.relayStatus !== 'active' || !!state.account.lastErrorCode;

    shell.classList.toggle('is-logged-out', !signedIn);
    renderAccount();
    setText(el.appVersion, `v${state.appVersion || '1.0.2'}`);
    renderSlotList();
    renderPortSelector(locked);
    renderTraffic();

    setValue(el.nameInput, nameEdits.has(selected) ? nameEdits.get(selected) : text(slot.name));
    setValue(el.localPortInput, portEdits.has(selected) ? portEdits.get(selected) : shownPort(slot));
    el.autoStartInput.checked = !!slot.autoStart;
    el.nameInput.disabled = nameLocked;
    el.localPortInput.disabled = locked;
    el.autoStartInput.disabled = locked;
    for (const segment of el.segments) {
      segment.classList.toggle('is-active', segment.dataset.mode === slot.mode);
      segment.setAttribute('aria-checked', segment.dataset.mode === slot.mode ? 'true' : 'false');
      segment.disabled = locked;
    }

    setText(el.publishButtonText, slot.connecting ? '接続中' : slot.published ? '公開中' : '公開する');
    el.publishButton.classList.toggle('is-selected', running);
    el.publishButton.disabled = busy || !!slot.connecting || publishBlocked;
    el.stopButton.classList.toggle('is-selected', !running);
    el.stopButton.disabled = busy || !running;

    setText(el.publicAddress, signedIn ? text(slot.publicAddress) : `${state.publicHost}:${UNKNOWN_PORT}`);
    el.copyButton.disabled = !signedIn || !slot.canCopy;

    el.openLogFolderButton.disabled = busy || !signedIn;
    el.clearLogButton.disabled = busy || !signedIn || state.logs.length === 0 || typeof api.ClearLogs !== 'function';
    renderLogList();
    players.render({ state, selected, loggedIn: signedIn, busy });
  }

  // ---- saving --------------------------------------------------------------

  async function saveSettings(i) {
    if (typeof api.SaveSlotSettings !== 'function' || !loggedIn()) return;
    const slot = state.slots[i];
    if (!slot || isBusySlot(slot)) return;
    if (!overlayEdits(i)) return;
    try {
      const result = await api.SaveSlotSettings(i, slotInput(state.slots[i]));
      if (hasResultState(result)) applyState(result.state);
    } catch {
      addLocalLog(MSG_SAVE_FAILED);
      renderLogList();
    }
  }

  // The PROXY protocol choice of the players view: saved with the slot's
  // other settings, under the same rules (not while it runs).
  function chooseProxy(i, value) {
    const slot = state.slots[i];
    if (!loggedIn() || busy || !slot || isBusySlot(slot) || proxyProtocolOf(slot) === value) return;
    slot.proxyProtocol = value;
    render();
    saveSettings(i).then(render);
  }

  async function saveName(i) {
    if (!loggedIn() || !state.slots[i]) return;
    overlayEdits(i);
    if (typeof api.SaveSlotName !== 'function') {
      await saveSettings(i);
      return;
    }
    try {
      const result = await api.SaveSlotName(i, state.slots[i].name);
      if (hasResultState(result)) applyState(result.state);
    } catch {
      addLocalLog(MSG_SAVE_FAILED);
      renderLogList();
    }
  }

  function restartNameSave() {
    clearTimeout(nameSaveTimer);
    const i = selected;
    nameSaveTimer = setTimeout(() => {
      nameSaveTimer = null;
      saveName(i);
    }, SAVE_DELAY_MS);
  }

  function cancelSettingsSave() {
    clearTimeout(settingsSaveTimer);
    settingsSaveTimer = null;
  }

  function restartSettingsSave() {
    cancelSettingsSave();
    const i = selected;
    settingsSaveTimer = setTimeout(() => {
      settingsSaveTimer = null;
      saveSettings(i);
    }, SAVE_DELAY_MS);
  }

  // Takes the editor's fields into the selected slot. A running slot is left
  // alone (that is not a failure); an unparsable port, or an empty one when a
  // port is required, fails and leaves the slot's port and auto-start as
  // they were.
  function commitForm(requirePort) {
    const slot = currentSlot();
    if (!loggedIn() || isBusySlot(slot)) return true;
    nameEdits.set(selected, el.nameInput.value);
    slot.name = el.nameInput.value;
    const port = parsePort(el.localPortInput.value);
    if (port === null || (requirePort && port === 0)) return false;
    slot.localPort = port;
    slot.autoStart = el.autoStartInput.checked;
    return true;
  }

  // ---- actions ---------------------------------------------------------------

  async function busyAction(call) {
    busy = true;
    render();
    try {
      const result = await call();
      if (hasResultState(result)) applyState(result.state);
    } catch {
      addLocalLog(MSG_OPERATION_FAILED);
    } finally {
      busy = false;
      render();
    }
  }

  function openAddress(url) {
    if (typeof runtime.BrowserOpenURL === 'function') {
      runtime.BrowserOpenURL(url);
    } else {
      win.open(url, '_blank', 'noopener');
    }
  }

  async function refreshLoginSecurity() {
    if (typeof api.GetLoginSecurityState !== 'function') {
      loginSecurity = normalizeLoginSecurity(null);
      return;
    }
    let answer = null;
    try {
      answer = await api.GetLoginSecurityState();
    } catch {
      answer = null;
    }
    loginSecurity = normalizeLoginSecurity(answer);
    await recaptcha.prepare(loginSecurity);
  }

  async function logIn() {
    const request = {
      email: el.loginEmailInput.value,
      password: el.loginPasswordInput.value,
      rememberLogin: el.rememberLoginInput.checked,
    };
    busy = true;
    loginError = '';
    render();
    try {
      await refreshLoginSecurity();
      const token = await recaptcha.token(loginSecurity);
      if (token) request.recaptchaToken = token;
      const result = await api.LoginAccount(request);
      el.loginPasswordInput.value = '';
      if (hasResultState(result)) applyState(result.state);
      const message = resultMessage(result);
      if (message) loginError = message;
      else loginOpen = false;
    } catch (error) {
      const message = error && typeof error.message === 'string' ? error.message : '';
      loginError = message.startsWith('reCAPTCHA') ? message : MSG_LOGIN_FAILED;
      el.loginPasswordInput.value = '';
    } finally {
      recaptcha.reset();
      busy = false;
      render();
    }
  }

  function confirmLogout() {
    if (typeof win.confirm !== 'function') return true;
    try {
      return win.confirm(MSG_LOGOUT_CONFIRM);
    } catch {
      return true;
    }
  }

  async function logOut() {
    busy = true;
    loginError = '';
    render();
    try {
      const result = await api.LogoutAccount();
      if (hasResultState(result)) applyState(result.state);
      el.loginPasswordInput.value = '';
      loginOpen = false;
    } catch {
      addLocalLog(MSG_LOGOUT_FAILED);
    } finally {
      busy = false;
      render();
    }
  }

  // ---- handlers ----------------------------------------------------------------

  el.slotList.addEventListener('click', (event) => {
    const item = event.target.closest('.slot-list-item');
    if (!item || !loggedIn()) return;
    if (commitForm(false)) saveSettings(selected);
    selected = Number(item.dataset.slot);
    render();
  });

  for (const segment of el.segments) {
    segment.addEventListener('click', () => {
      const slot = currentSlot();
      if (isBusySlot(slot) || !loggedIn()) return;
      slot.mode = segment.dataset.mode;
      render();
      saveSettings(selected);
    });
  }

  el.portSelector.addEventListener('click', (event) => {
    const button = event.target.closest('.port-choice');
    if (!button) return;
    const slot = currentSlot();
    const kind = button.dataset.portKind;
    if (isBusySlot(slot) || button.disabled || kind === 'blank') return;
    slot.portKind = kind;
    if (kind === 'random') {
      slot.portIndex = -1;
      slot.randomPort = 0;
      slot.publicAddress = `${state.publicHost}:${UNKNOWN_PORT}`;
      slot.canCopy = false;
    } else {
      const index = Number(button.dataset.portIndex);
      slot.portIndex = index;
      slot.publicAddress = `${state.publicHost}:${state.fixedPorts[index]}`;
      slot.canCopy = true;
    }
    render();
    saveSettings(selected);
  });

  el.nameInput.addEventListener('input', () => {
    nameEdits.set(selected, el.nameInput.value);
    overlayEdits(selected);
    renderSlotList();
    restartNameSave();
  });

  el.localPortInput.addEventListener('input', () => {
    el.localPortInput.classList.remove('is-invalid');
    const typed = el.localPortInput.value;
    portEdits.set(selected, typed);
    const port = parsePort(typed);
    if (port === null) {
      cancelSettingsSave();
      return;
    }
    currentSlot().localPort = port;
    if (typeof api.SaveSlotSettings === 'function') restartSettingsSave();
  });

  el.autoStartInput.addEventListener('change', () => {
    currentSlot().autoStart = el.autoStartInput.checked;
    saveSettings(selected);
  });

  el.publishButton.addEventListener('click', () => {
    const slot = currentSlot();
    if (busy || isBusySlot(slot)) return;
    if (!commitForm(true)) {
      addLocalLog(MSG_BAD_LOCAL_PORT);
      render();
      el.localPortInput.classList.add('is-invalid');
      el.localPortInput.focus();
      return;
    }
    el.localPortInput.classList.remove('is-invalid');
    const index = selected;
    const input = slotInput(slot);
    busyAction(() => api.StartSlot(index, input));
  });

  el.stopButton.addEventListener('click', () => {
    if (busy || !isBusySlot(currentSlot())) return;
    const index = selected;
    busyAction(() => api.StopSlot(index));
  });

  el.copyButton.addEventListener('click', async () => {
    const slot = currentSlot();
    if (!slot.canCopy || !loggedIn()) return;
    const address = text(slot.publicAddress);
    try {
      if (!clipboard || typeof clipboard.writeText !== 'function') throw new Error('no clipboard');
      await clipboard.writeText(address);
      addLocalLog(`${address} をコピーしました。`);
    } catch {
      addLocalLog(`${address} をコピーできませんでした。`);
    }
    renderLogList();
  });

  el.openLogFolderButton.addEventListener('click', async () => {
    if (busy) return;
    busy = true;
    render();
    try {
      if (typeof api.OpenLogFolder !== 'function') {
        addLocalLog(MSG_LOG_FOLDER_FAILED);
      } else {
        const message = resultMessage(await api.OpenLogFolder());
        if (message) addLocalLog(message);
      }
    } catch {
      addLocalLog(MSG_LOG_FOLDER_FAILED);
    } finally {
      busy = false;
      render();
    }
  });

  el.clearLogButton.addEventListener('click', async () => {
    if (busy || typeof api.ClearLogs !== 'function') return;
    busy = true;
    render();
    try {
      const result = await api.ClearLogs();
      if (hasResultState(result)) {
        applyState(result.state);
        markLogsCleared();
      } else {
        addLocalLog(MSG_CLEAR_LOG_FAILED);
      }
    } catch {
      addLocalLog(MSG_CLEAR_LOG_FAILED);
    } finally {
      busy = false;
      render();
    }
  });

  el.loginButton.addEventListener('click', () => {
    if (loggedIn()) return;
    loginOpen = !loginOpen;
    loginError = '';
    render();
    if (loginOpen) {
      el.loginEmailInput.focus();
      refreshLoginSecurity().catch(() => {});
    } else {
      recaptcha.reset();
    }
  });

  el.loginCancelButton.addEventListener('click', () => {
    loginOpen = false;
    loginError = '';
    el.loginPasswordInput.value = '';
    recaptcha.reset();
    render();
  });

  el.loginForm.addEventListener('submit', (event) => {
    event.preventDefault();
    if (busy || loggedIn()) return;
    logIn();
  });

  el.logoutButton.addEventListener('click', () => {
    if (busy || !loggedIn() || anyConnecting()) return;
    if (!confirmLogout()) return;
    logOut();
  });

  el.accountPageButton.addEventListener('click', () => {
    if (busy) return;
    openAddress(BILLING_PAGE_URL);
  });

  for (const link of root.querySelectorAll('[data-recaptcha-policy-link]')) {
    link.addEventListener('click', (event) => {
      event.preventDefault();
      openAddress(link.href);
    });
  }

  for (const button of root.querySelectorAll('[data-window-action]')) {
    button.addEventListener('click', () => {
      const action = button.dataset.windowAction;
      if (action === 'minimize' && typeof runtime.WindowMinimise === 'function') runtime.WindowMinimise();
      if (action === 'close' && typeof runtime.Quit === 'function') runtime.Quit();
    });
  }

  // ---- window: resize zones and scaling ----------------------------------------

  function edgeFor(event) {
    const target = event.target;
    if (target && typeof target.closest === 'function' && (target.closest(INTERACTIVE) || target.isContentEditable)) return '';
    return resizeEdgeAt(event.clientX, event.clientY, win.innerWidth, win.innerHeight);
  }

  function showCursor(edge) {
    if (edge === cursorEdge) return;
    cursorEdge = edge;
    doc.documentElement.style.cursor = edge;
  }

  win.addEventListener('mousemove', (event) => showCursor(edgeFor(event)), true);

  win.addEventListener('mousedown', (event) => {
    if (event.button !== 0) return;
    const edge = edgeFor(event);
    if (!edge) return;
    event.preventDefault();
    event.stopPropagation();
    event.stopImmediatePropagation();
    const host = win.quorvelHost;
    if (!host) return;
    if (host.drag && typeof host.drag === 'object') {
      host.drag.pending = false;
      host.drag.resizeEdge = '';
    }
    if (typeof host.send === 'function') host.send(`resize:${edge}`);
  }, true);

  doc.documentElement.addEventListener('mouseleave', () => showCursor(''), true);

  function applyScale() {
    const width = win.innerWidth || doc.documentElement.clientWidth || 0;
    const height = win.innerHeight || doc.documentElement.clientHeight || 0;
    const fit = computeScale(width, height);
    shell.style.setProperty('--app-scale', String(fit.scale));
    shell.style.setProperty('--text-floor-scale', String(fit.textFloor));
    shell.style.setProperty('--app-height', `${fit.height}px`);
    shell.style.setProperty('--app-left', '0px');
  }

  win.addEventListener('resize', applyScale);

  // ---- start -------------------------------------------------------------------

  function bridgeComplete() {
    const host = win.quorvelHost;
    return !!host
      && !!host.App && typeof host.App === 'object'
      && !!host.runtime && typeof host.runtime.EventsOn === 'function'
      && REQUIRED_API.every((name) => typeof api[name] === 'function')
      && typeof runtime.EventsOn === 'function';
  }

  render();

  return {
    async bootstrap() {
      applyScale();
      if (bridgeComplete()) {
        try {
          runtime.EventsOn('desktop-state', (incoming) => {
            applyState(incoming);
            render();
          });
          applyState(await api.GetDesktopState());
        } catch {
          applyState(initialState);
        }
      }
      started = true;
      render();
    },
    getState() {
      return normalizeState(state);
    },
  };
}
