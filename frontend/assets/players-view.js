// The players view: the selected slot's player count in the log panel's
// heading and, behind it, a modal overlay with that slot's players, its
// block list, its PROXY protocol setting and its connection checks.
//
// The controller owns the state and the saving of slot settings; this view
// draws from the state it is handed on every render and calls the players'
// bound operations itself, handing each result back to the controller.
// Nothing of the overlay exists while it is closed, so a state push costs
// the count's text only; while it is open, each render updates the rows in
// place (a row per player, kept by its key) instead of rebuilding them.

import {
  MAX_BLOCK_ENTRY_LENGTH,
  PROXY_CHOICES,
  formatAgo,
  formatAmount,
  formatEndpoint,
  formatSince,
  playerCount,
  playerKey,
  playersModel,
  reachabilityStatus,
} from './players.js';

const MSG_OPERATION_FAILED = '操作に失敗しました。';
const MSG_EMPTY_ENTRY = 'ブロックするアドレスを入力してください。';
const AGO_TICK_MS = 1000;

const PROXY_HELP = 'ゲームサーバーにプレイヤーの本当のアドレスを伝えます（サーバー側でPROXYプロトコルを有効にしてください）';
const PROXY_LOCKED = '公開中は変更できません。変更するには公開を停止してください。';
const UDP_PROXY_NOTE = 'このリレーサーバーはUDPの送信元を伝えないため、UDPはPROXYヘッダーなしでゲームサーバーに届いています。';

// Fixed texts only; everything from the host is set through textContent.
const OVERLAY_TEMPLATE = `
<div class="players-dialog panel" role="dialog" aria-modal="true" aria-labelledby="playersDialogTitle" tabindex="-1">
  <div class="players-head">
    <div class="panel-title"><span class="title-mark" aria-hidden="true"></span><h2 id="playersDialogTitle">プレイヤー</h2></div>
    <div class="players-slot">
      <span class="players-slot-name" data-ref="slotName"></span>
      <span class="players-slot-address" data-ref="slotAddress"></span>
    </div>
    <button type="button" class="players-close" data-ref="close" aria-label="閉じる" title="閉じる"><span aria-hidden="true"></span></button>
  </div>
  <section class="players-section players-list-section" aria-labelledby="playersListHeading">
    <h3 class="players-heading" id="playersListHeading">接続中のプレイヤー <span class="players-count" data-ref="count"></span></h3>
    <div class="players-table-box">
      <table class="players-table">
        <colgroup><col class="col-protocol"><col class="col-endpoint"><col class="col-since"><col class="col-in"><col class="col-out"><col class="col-ago"><col class="col-action"></colgroup>
        <thead><tr><th scope="col">種類</th><th scope="col">アドレス</th><th scope="col">接続開始</th><th scope="col">受信</th><th scope="col">送信</th><th scope="col">最終通信</th><th scope="col"><span class="visually-hidden">操作</span></th></tr></thead>
        <tbody data-ref="rows"></tbody>
      </table>
      <p class="players-empty" data-ref="empty"></p>
    </div>
    <p class="players-note" data-ref="hidden" hidden></p>
  </section>
  <div class="players-grid">
    <section class="players-section" aria-labelledby="blockListHeading">
      <h3 class="players-heading" id="blockListHeading">ブロックリスト</h3>
      <ul class="block-list" data-ref="blockList"></ul>
      <p class="players-empty block-empty" data-ref="blockEmpty">ブロック中のアドレスはありません。</p>
      <form class="block-form" data-ref="blockForm" novalidate>
        <input type="text" data-ref="blockInput" autocomplete="off" spellcheck="false" aria-label="ブロックするアドレス" placeholder="例: 203.0.113.5 / 203.0.113.0/24">
        <button type="submit" data-ref="blockAdd"><span class="button-label">追加</span></button>
      </form>
      <p class="players-error" data-ref="blockError" role="alert"></p>
    </section>
    <section class="players-section" aria-labelledby="proxyHeading">
      <h3 class="players-heading" id="proxyHeading">PROXYプロトコル</h3>
      <div class="proxy-choices" role="radiogroup" aria-labelledby="proxyHeading" data-ref="proxyChoices"></div>
      <p class="players-help">${PROXY_HELP}</p>
      <p class="players-note" data-ref="proxyLocked" hidden>${PROXY_LOCKED}</p>
      <p class="players-note" data-ref="udpNote" hidden>${UDP_PROXY_NOTE}</p>
    </section>
    <section class="players-section" aria-labelledby="checkHeading">
      <div class="players-section-head">
        <h3 class="players-heading" id="checkHeading">接続の確認</h3>
        <button type="button" class="reach-button" data-ref="reachButton"><span class="button-label">到達確認</span></button>
      </div>
      <span class="reach-status" data-ref="reachStatus"><i class="reach-dot" aria-hidden="true"></i><span data-ref="reachText"></span></span>
      <p class="players-detail" data-ref="reachDetail" hidden></p>
      <p class="players-error" data-ref="reachError" role="alert"></p>
      <div class="local-check" data-ref="localCheck" hidden>
        <span class="local-check-label">ローカルサーバー</span>
        <span class="local-check-text" data-ref="localCheckText"></span>
      </div>
    </section>
  </div>
</div>`;

function resultMessage(result) {
  if (!result || typeof result !== 'object') return '';
  if (result.errorMessage) return String(result.errorMessage);
  return result.errorCode ? MSG_OPERATION_FAILED : '';
}

function setText(node, value) {
  if (node.textContent !== value) node.textContent = value;
}

function slotTitle(slot, index) {
  const name = typeof slot.name === 'string' ? slot.name.trim() : '';
  return name || `公開設定${index + 1}`;
}

// options: doc, shell (the canvas the overlay covers), chipParent and
// chipBefore (where the count goes), api (the bound operations),
// applyResult(result) (takes a result's state in and renders),
// chooseProxy(index, value) (saves the slot's settings with that choice).
export function createPlayersView(options) {
  const { doc, shell, chipParent, chipBefore, api, applyResult, chooseProxy } = options;
  const win = doc.defaultView;

  let ctx = null; // the last render's { state, selected, loggedIn, busy }
  let overlay = null; // the open overlay, or null

  const chip = doc.createElement('button');
  chip.type = 'button';
  chip.className = 'players-chip';
  chip.id = 'playersButton';
  chip.setAttribute('aria-haspopup', 'dialog');
  const chipLabel = doc.createElement('span');
  chipLabel.className = 'button-label';
  const chipCaption = doc.createElement('span');
  chipCaption.className = 'players-chip-caption';
  chipCaption.textContent = 'プレイヤー';
  const chipCount = doc.createElement('span');
  chipCount.className = 'players-chip-count';
  chipLabel.append(chipCaption, chipCount);
  chip.append(chipLabel);
  chip.addEventListener('click', () => {
    if (ctx && ctx.loggedIn) open(ctx.selected);
  });

  const has = (name) => typeof api[name] === 'function';

  // ---- the count ---------------------------------------------------------

  // Shown only while signed in: before that no slot has players or
  // settings to change.
  function renderChip() {
    if (!ctx.loggedIn) {
      if (chip.isConnected) chip.remove();
      return;
    }
    if (!chip.isConnected) chipParent.insertBefore(chip, chipBefore);
    setText(chipCount, String(playerCount(ctx.state.slots[ctx.selected])));
  }

  // ---- opening and closing -----------------------------------------------

  function open(index) {
    if (overlay) return;
    const root = doc.createElement('div');
    root.className = 'players-overlay';
    root.innerHTML = OVERLAY_TEMPLATE;
    const refs = {};
    for (const node of root.querySelectorAll('[data-ref]')) refs[node.dataset.ref] = node;
    overlay = {
      index,
      root,
      dialog: root.querySelector('.players-dialog'),
      refs,
      rows: new Map(), // key -> row parts
      order: [], // the row elements in the order shown
      blockListText: null, // the block list last drawn, joined
      blockError: '',
      reachError: '',
      blockPending: false,
      reachPending: false,
      ticker: null,
      returnFocus: doc.activeElement,
    };
    buildProxyChoices();
    wire();
    for (const child of shell.children) child.inert = true;
    shell.append(root);
    overlay.ticker = win.setInterval(refreshAgo, AGO_TICK_MS);
    renderOverlay();
    refs.close.focus();
  }

  function close() {
    if (!overlay) return;
    const { root, ticker, returnFocus } = overlay;
    overlay = null;
    doc.removeEventListener('keydown', onKeyDown);
    win.clearInterval(ticker);
    root.remove();
    for (const child of shell.children) child.inert = false;
    const target = chip.isConnected ? chip : returnFocus;
    if (target && target.isConnected && typeof target.focus === 'function') target.focus();
  }

  function focusables() {
    return [...overlay.dialog.querySelectorAll('button, input, [tabindex]:not([tabindex="-1"])')]
      .filter((node) => !node.disabled && !node.hidden && node.getClientRects().length > 0);
  }

  // Keeps the keyboard inside the dialog: Tab and Shift+Tab wrap around,
  // Escape closes.
  function onKeyDown(event) {
    // Keys that an input method is composing with are its own.
    if (event.isComposing) return;
    if (event.key === 'Escape') {
      event.preventDefault();
      event.stopPropagation();
      close();
      return;
    }
    if (event.key !== 'Tab') return;
    const items = focusables();
    if (items.length === 0) {
      event.preventDefault();
      overlay.dialog.focus();
      return;
    }
    const first = items[0];
    const last = items[items.length - 1];
    const active = doc.activeElement;
    const inside = overlay.dialog.contains(active) && active !== overlay.dialog;
    if (event.shiftKey && (!inside || active === first)) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && (!inside || active === last)) {
      event.preventDefault();
      first.focus();
    }
  }

  function wire() {
    const { root, refs } = overlay;
    doc.addEventListener('keydown', onKeyDown);
    // A press on the backdrop keeps the focus in the dialog.
    root.addEventListener('mousedown', (event) => {
      if (event.target === root) {
        event.preventDefault();
        if (!overlay.dialog.contains(doc.activeElement)) overlay.dialog.focus();
      }
    });
    refs.close.addEventListener('click', close);
    refs.rows.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-address]');
      if (button && !button.disabled) block(button.dataset.address);
    });
    refs.blockList.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-entry]');
      if (button && !button.disabled) unblock(button.dataset.entry);
    });
    refs.blockInput.maxLength = MAX_BLOCK_ENTRY_LENGTH;
    refs.blockInput.addEventListener('input', () => {
      if (overlay.blockError) {
        overlay.blockError = '';
        renderOverlay();
      }
    });
    refs.blockForm.addEventListener('submit', (event) => {
      event.preventDefault();
      addEntry();
    });
    refs.proxyChoices.addEventListener('click', (event) => {
      const button = event.target.closest('button[data-proxy]');
      if (button && !button.disabled) chooseProxy(overlay.index, button.dataset.proxy);
    });
    refs.reachButton.addEventListener('click', () => {
      if (!refs.reachButton.disabled) checkReachability();
    });
  }

  function buildProxyChoices() {
    const buttons = PROXY_CHOICES.map((choice) => {
      const button = doc.createElement('button');
      button.type = 'button';
      button.className = 'proxy-choice';
      button.setAttribute('role', 'radio');
      button.dataset.proxy = choice.value;
      const dot = doc.createElement('span');
      dot.className = 'segment-dot';
      dot.setAttribute('aria-hidden', 'true');
      const label = doc.createElement('span');
      label.className = 'button-label';
      label.textContent = choice.label;
      button.append(dot, label);
      return button;
    });
    overlay.refs.proxyChoices.replaceChildren(...buttons);
  }

  // ---- operations ----------------------------------------------------------

  // Runs one of the players' operations for the overlay's slot. The
  // result's message goes to the section's error line; its state, as every
  // result's, to the controller.
  async function run(name, args, errorKey, pendingKey) {
    const current = overlay;
    current[pendingKey] = true;
    current[errorKey] = '';
    renderOverlay();
    let message = '';
    let result = null;
    try {
      result = await api[name](current.index, ...args);
      message = resultMessage(result);
    } catch {
      message = MSG_OPERATION_FAILED;
    }
    current[pendingKey] = false;
    current[errorKey] = message;
    applyResult(result);
    return message === '';
  }

  function block(address) {
    if (!has('BlockAddress') || !address || overlay.blockPending) return;
    run('BlockAddress', [address], 'blockError', 'blockPending');
  }

  function unblock(entry) {
    if (!has('UnblockAddress') || overlay.blockPending) return;
    run('UnblockAddress', [entry], 'blockError', 'blockPending');
  }

  async function addEntry() {
    if (!has('BlockAddress') || overlay.blockPending) return;
    const current = overlay;
    const input = current.refs.blockInput;
    const entry = input.value.trim();
    if (entry === '') {
      current.blockError = MSG_EMPTY_ENTRY;
      renderOverlay();
      input.focus();
      return;
    }
    const ok = await run('BlockAddress', [entry], 'blockError', 'blockPending');
    if (ok && current === overlay && input.value.trim() === entry) input.value = '';
    if (current === overlay) input.focus();
  }

  function checkReachability() {
    if (!has('CheckReachability') || overlay.reachPending) return;
    run('CheckReachability', [], 'reachError', 'reachPending');
  }

  // ---- drawing the overlay -------------------------------------------------------

  function makeRow() {
    const row = doc.createElement('tr');
    const cells = {};
    for (const key of ['protocol', 'endpoint', 'since', 'in', 'out', 'ago']) {
      const cell = doc.createElement('td');
      cell.className = `cell-${key}`;
      cells[key] = cell;
      row.append(cell);
    }
    const actionCell = doc.createElement('td');
    actionCell.className = 'cell-action';
    const button = doc.createElement('button');
    button.type = 'button';
    button.className = 'block-button';
    const label = doc.createElement('span');
    label.className = 'button-label';
    label.textContent = 'ブロック';
    button.append(label);
    actionCell.append(button);
    row.append(actionCell);
    return { row, cells, button, lastActive: 0 };
  }

  function renderRows(model, now) {
    const { refs, rows } = overlay;
    const blocked = new Set(model.blockList);
    const canBlock = has('BlockAddress') && !overlay.blockPending;
    const seen = new Map(); // key -> how often it came so far
    const nextRows = new Map();
    const order = [];
    for (const player of model.players) {
      const base = playerKey(player);
      const n = seen.get(base) || 0;
      seen.set(base, n + 1);
      const key = n === 0 ? base : `${base}#${n}`;
      const parts = rows.get(key) || makeRow();
      nextRows.set(key, parts);
      order.push(parts.row);
      setText(parts.cells.protocol, player.protocol.toUpperCase());
      setText(parts.cells.endpoint, formatEndpoint(player.address, player.port));
      setText(parts.cells.since, formatSince(player.sinceUnixMs, now));
      setText(parts.cells.in, formatAmount(player.bytesIn));
      setText(parts.cells.out, formatAmount(player.bytesOut));
      parts.lastActive = player.lastActiveUnixMs;
      setText(parts.cells.ago, formatAgo(player.lastActiveUnixMs, now));
      if (parts.button.dataset.address !== player.address) parts.button.dataset.address = player.address;
      const disabled = !canBlock || !player.address || blocked.has(player.address);
      if (parts.button.disabled !== disabled) parts.button.disabled = disabled;
    }
    overlay.rows = nextRows;
    const same = order.length === overlay.order.length && order.every((row, i) => row === overlay.order[i]);
    if (!same) {
      const focused = refs.rows.contains(doc.activeElement);
      refs.rows.replaceChildren(...order);
      overlay.order = order;
      if (focused && !refs.rows.contains(doc.activeElement)) overlay.dialog.focus();
    }
  }

  // Between pushes the relative times still move on.
  function refreshAgo() {
    if (!overlay) return;
    const now = Date.now();
    for (const parts of overlay.rows.values()) setText(parts.cells.ago, formatAgo(parts.lastActive, now));
  }

  function renderBlockList(model) {
    const { refs } = overlay;
    const text = model.blockList.join('\n');
    const canUnblock = has('UnblockAddress') && !overlay.blockPending;
    if (text !== overlay.blockListText) {
      const active = doc.activeElement;
      const focusedEntry = refs.blockList.contains(active) && active.dataset ? active.dataset.entry : null;
      const items = model.blockList.map((entry) => {
        const item = doc.createElement('li');
        const value = doc.createElement('span');
        value.className = 'block-entry';
        value.textContent = entry;
        const button = doc.createElement('button');
        button.type = 'button';
        button.className = 'unblock-button';
        button.dataset.entry = entry;
        const label = doc.createElement('span');
        label.className = 'button-label';
        label.textContent = '解除';
        button.append(label);
        item.append(value, button);
        return item;
      });
      refs.blockList.replaceChildren(...items);
      overlay.blockListText = text;
      if (focusedEntry !== null) {
        const again = [...refs.blockList.querySelectorAll('button[data-entry]')].find((b) => b.dataset.entry === focusedEntry);
        (again || refs.blockInput).focus();
      }
    }
    for (const button of refs.blockList.querySelectorAll('button[data-entry]')) button.disabled = !canUnblock;
    refs.blockList.hidden = model.blockList.length === 0;
    refs.blockEmpty.hidden = model.blockList.length !== 0;
    const canAdd = has('BlockAddress');
    refs.blockInput.disabled = !canAdd;
    refs.blockAdd.disabled = !canAdd || overlay.blockPending;
    setText(refs.blockError, overlay.blockError);
  }

  function renderOverlay() {
    if (!overlay || !ctx) return;
    const { state, loggedIn, busy } = ctx;
    const slot = state.slots[overlay.index];
    if (!loggedIn || !slot) {
      close();
      return;
    }
    const { refs } = overlay;
    const model = playersModel(slot);
    const now = Date.now();
    const running = !!slot.published || !!slot.connecting;

    setText(refs.slotName, slotTitle(slot, overlay.index));
    setText(refs.slotAddress, slot.published && typeof slot.publicAddress === 'string' ? slot.publicAddress : '');
    setText(refs.count, `${model.count}人`);

    renderRows(model, now);
    refs.empty.hidden = model.players.length > 0;
    setText(refs.empty, slot.published ? '接続中のプレイヤーはいません。' : '公開すると、接続したプレイヤーがここに表示されます。');
    refs.hidden.hidden = model.hiddenPlayers === 0;
    setText(refs.hidden, model.hiddenPlayers > 0 ? `ほか${model.hiddenPlayers}人は表示していません。` : '');

    renderBlockList(model);

    const proxyLocked = running || busy || !has('SaveSlotSettings');
    for (const button of refs.proxyChoices.children) {
      const active = button.dataset.proxy === model.proxyProtocol;
      button.classList.toggle('is-active', active);
      button.setAttribute('aria-checked', active ? 'true' : 'false');
      button.disabled = proxyLocked;
    }
    refs.proxyLocked.hidden = !running;
    refs.udpNote.hidden = !model.udpProxyUnavailable;

    const status = reachabilityStatus(model, !!slot.published);
    refs.reachStatus.dataset.kind = status.kind;
    setText(refs.reachText, status.text);
    refs.reachDetail.hidden = model.reachabilityDetail === '';
    setText(refs.reachDetail, model.reachabilityDetail);
    refs.reachButton.disabled = !has('CheckReachability') || !slot.published
      || model.reachability === 'checking' || overlay.reachPending;
    setText(refs.reachError, overlay.reachError);
    refs.localCheck.hidden = model.localCheck === '';
    setText(refs.localCheckText, model.localCheck);

    // A control that lost its focus to a change (a disabled button) hands
    // it to the dialog, so the keyboard stays inside.
    const active = doc.activeElement;
    if (!active || active === doc.body || !overlay.root.contains(active)) overlay.dialog.focus();
  }

  return {
    render(next) {
      ctx = next;
      renderChip();
      renderOverlay();
    },
    isOpen() {
      return overlay !== null;
    },
    close,
  };
}
