// Host bridge of the browser host (--web). Loaded as a classic script before
// the page's modules run, it defines window.quorvelHost and carries every call
// and event over one WebSocket to the program on this machine. The program
// knows this tab by the cookie it set when the address with the token was
// opened; the socket carries the same cookie.
//
// Messages to the program:   {"id": n, "call": "<Operation>", "args": [...]}
//                            {"id": n, "runtime": "Quit"}
// Messages from the program: {"id": n, "result": <record>} or {"id": n, "error": "<text>"}
//                            {"event": "<name>", "data": [<arguments>]}
(() => {
  'use strict';
  if (window.quorvelHost) return;

  const OPERATIONS = [
    'GetDesktopState', 'ClearLogs', 'GetLoginSecurityState', 'LoginAccount', 'LogoutAccount',
    'RefreshAccountSubscription', 'SaveSlotName', 'SaveSlotSettings', 'StartSlot', 'StopSlot', 'OpenLogFolder',
  ];

  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;
  let waiting = []; // messages written before the socket opened
  let closedReason = null;

  const address = new URL('/ws', window.location.href);
  address.protocol = window.location.protocol === 'https:' ? 'wss:' : 'ws:';
  address.search = '';
  address.hash = '';
  const socket = new WebSocket(address.href);

  const failAll = (reason) => {
    closedReason = reason;
    waiting = [];
    for (const { reject } of pending.values()) reject(new Error(reason));
    pending.clear();
  };

  socket.addEventListener('open', () => {
    for (const text of waiting) socket.send(text);
    waiting = [];
  });
  socket.addEventListener('close', () => failAll('the program closed the connection'));
  socket.addEventListener('error', () => failAll('cannot reach the program'));
  socket.addEventListener('message', (message) => {
    let parsed;
    try {
      parsed = JSON.parse(message.data);
    } catch (error) {
      return;
    }
    if (!parsed || typeof parsed !== 'object') return;
    if (typeof parsed.event === 'string') {
      const args = Array.isArray(parsed.data) ? parsed.data : [];
      // A copy: a callback that unsubscribes does not skip its neighbour.
      for (const callback of [...(listeners.get(parsed.event) || [])]) {
        try {
          callback(...args);
        } catch (error) {
          setTimeout(() => { throw error; }, 0);
        }
      }
      return;
    }
    const entry = pending.get(parsed.id);
    if (!entry) return;
    pending.delete(parsed.id);
    if (Object.prototype.hasOwnProperty.call(parsed, 'error')) {
      entry.reject(new Error(String(parsed.error)));
    } else {
      entry.resolve(parsed.result);
    }
  });

  const request = (fields) => new Promise((resolve, reject) => {
    if (closedReason !== null) {
      reject(new Error(closedReason));
      return;
    }
    const id = nextId++;
    let text;
    try {
      text = JSON.stringify({ id, ...fields });
    } catch (error) {
      reject(error);
      return;
    }
    pending.set(id, { resolve, reject });
    if (socket.readyState === WebSocket.OPEN) socket.send(text);
    else waiting.push(text);
  });

  const App = {};
  for (const name of OPERATIONS) {
    // Arguments travel as a JSON array in declaration order; undefined
    // becomes null, as JSON has no other word for it.
    App[name] = (...args) => request({ call: name, args: args.map((value) => (value === undefined ? null : value)) });
  }

  const runtime = {
    EventsOn(name, callback) {
      if (typeof callback !== 'function') return () => {};
      if (!listeners.has(name)) listeners.set(name, []);
      listeners.get(name).push(callback);
      return () => {
        const list = listeners.get(name) || [];
        const at = list.indexOf(callback);
        if (at >= 0) list.splice(at, 1);
      };
    },
    // A browser tab is not the program's window: nothing to minimise.
    WindowMinimise() {},
    // The tab already lives in the user's browser: open the address beside it.
    BrowserOpenURL(url) {
      let target;
      try {
        target = new URL(String(url));
      } catch (error) {
        return;
      }
      if (target.protocol !== 'https:' && target.protocol !== 'http:') return;
      window.open(target.href, '_blank', 'noopener');
    },
    Quit() {
      return request({ runtime: 'Quit' }).catch(() => {});
    },
  };

  window.quorvelHost = Object.freeze({
    App: Object.freeze(App),
    runtime: Object.freeze(runtime),
    // Window moves and resizes belong to a desktop window; the tab ignores them.
    send() {},
    drag: { pending: false, resizeEdge: '' },
  });
})();
