// Bridge of the desktop window: defines window.quorvelHost before the page's
// own script runs. Every call goes to the window host as one script message
// and resolves with the host's answer; events come back through deliver().
// The host wraps this script in a function that passes `bridgeKey`, which
// every message carries: the channel is visible to every frame, the key only
// to this script.
(() => {
  'use strict';
  if (window.quorvelHost || !window.webkit || !window.webkit.messageHandlers
      || !window.webkit.messageHandlers.quorvel) {
    return;
  }
  // eslint-disable-next-line no-undef
  const key = typeof bridgeKey === 'string' ? bridgeKey : '';
  const channel = window.webkit.messageHandlers.quorvel;
  const post = (message) => channel.postMessage({ ...message, key });

  const OPERATIONS = [
    'GetDesktopState', 'ClearLogs', 'GetLoginSecurityState', 'LoginAccount', 'LogoutAccount',
    'RefreshAccountSubscription', 'SaveSlotName', 'SaveSlotSettings', 'StartSlot', 'StopSlot',
    'OpenLogFolder', 'BlockAddress', 'UnblockAddress', 'CheckReachability',
  ];

  const App = {};
  for (const name of OPERATIONS) {
    // Arguments travel as one JSON array; undefined ones become null. The
    // host answers with the result record's JSON text.
    App[name] = (...args) => post({ kind: 'call', name, args: JSON.stringify(args.map((a) => (a === undefined ? null : a))) })
      .then((text) => JSON.parse(text));
  }

  const listeners = new Map();
  const runtime = {
    EventsOn(name, callback) {
      if (typeof callback !== 'function') return () => {};
      const key = String(name);
      if (!listeners.has(key)) listeners.set(key, new Set());
      // Each subscription is its own entry, so the same callback may be
      // subscribed twice and unsubscribed once.
      const entry = { callback };
      listeners.get(key).add(entry);
      return () => {
        const set = listeners.get(key);
        if (set) set.delete(entry);
      };
    },
    WindowMinimise() { post({ kind: 'window', op: 'minimise' }); },
    BrowserOpenURL(url) { post({ kind: 'window', op: 'open-url', url: String(url) }); },
    Quit() { post({ kind: 'window', op: 'quit' }); },
  };

  const drag = { pending: false, resizeEdge: '' };

  // The nearest element, from the target up, that says whether it moves the
  // window; the body says no-drag.
  function dragMarker(target) {
    for (let el = target; el && el.nodeType === 1; el = el.parentElement) {
      const value = getComputedStyle(el).getPropertyValue('--window-drag').trim();
      if (value) return value;
    }
    return '';
  }

  // A press on a drag region arms a move; the move starts when the pointer
  // moves with the button still down, unless the page took the press for a
  // resize meanwhile (it clears drag.pending).
  window.addEventListener('mousedown', (event) => {
    drag.pending = false;
    drag.resizeEdge = '';
    if (event.button !== 0 || event.detail > 1) return;
    if (dragMarker(event.target) === 'drag') drag.pending = true;
  }, true);
  window.addEventListener('mousemove', (event) => {
    if (!drag.pending) return;
    drag.pending = false;
    if ((event.buttons & 1) === 1) post({ kind: 'send', text: 'drag' });
  }, true);
  window.addEventListener('mouseup', () => { drag.pending = false; }, true);

  const host = {
    App: Object.freeze(App),
    runtime: Object.freeze(runtime),
    send(text) { post({ kind: 'send', text: String(text) }); },
    drag,
  };
  // The window host calls this to deliver an event to every subscriber.
  Object.defineProperty(host, 'deliver', {
    value(name, data) {
      const set = listeners.get(name);
      if (!set) return;
      for (const entry of [...set]) {
        try {
          entry.callback(data);
        } catch (error) {
          console.error(error);
        }
      }
    },
  });
  Object.defineProperty(window, 'quorvelHost', { value: Object.freeze(host), enumerable: true });
})();
