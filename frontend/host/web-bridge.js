// Host bridge of the browser host (--web). Loaded as a classic script before
// the page's modules run, it defines window.quorvelHost and carries every call
// and event over one WebSocket to the program on this machine.
//
// The program's address carries this run's access token in its fragment
// (#token=...), which the browser sends to no server. The bridge takes it
// from there, keeps it in this tab's session storage (this origin only, so a
// reload still works) and takes it out of the address bar; the socket's
// first message presents it, and the program answers nothing before that.
//
// Messages to the program:   {"auth": "<token>"}  (first, once)
//                            {"id": n, "call": "<Operation>", "args": [...]}
//                            {"id": n, "runtime": "Quit"}
// Messages from the program: {"id": n, "result": <record>} or {"id": n, "error": "<text>"}
//                            {"event": "<name>", "data": [<arguments>]}
(() => {
  'use strict';
  if (window.quorvelHost) return;

  const OPERATIONS = [
    'GetDesktopState', 'ClearLogs', 'GetLoginSecurityState', 'LoginAccount', 'LogoutAccount',
    'RefreshAccountSubscription', 'SaveSlotName', 'SaveSlotSettings', 'StartSlot', 'StopSlot', 'OpenLogFolder',
    'BlockAddress', 'UnblockAddress', 'CheckReachability',
  ];

  const listeners = new Map();
  const pending = new Map();
  let nextId = 1;
  let waiting = []; // messages written before the socket opened
  let closedReason = null;

  const TOKEN_KEY = 'quorvelHostToken';
  const readToken = () => {
    const fragment = new URLSearchParams(window.location.hash.slice(1));
    const fromAddress = fragment.get('token');
    let stored = null;
    try {
      if (fromAddress) window.sessionStorage.setItem(TOKEN_KEY, fromAddress);
      stored = window.sessionStorage.getItem(TOKEN_KEY);
    } catch (error) {
      // storage switched off: the token lives only as long as this document
    }
    if (fromAddress) {
      fragment.delete('token');
      const rest = fragment.toString();
      const clean = window.location.pathname + window.location.search + (rest ? `#${rest}` : '');
      window.history.replaceState(window.history.state, '', clean);
    }
    return fromAddress || stored;
  };
  const token = readToken();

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
    socket.send(JSON.stringify({ auth: token || '' }));
    for (const text of waiting) socket.send(text);
    waiting = [];
  });
  socket.addEventListener('close', () => failAll(token
    ? 'the program closed the connection'
    : 'no access token: open the address that quorvel-port-relay printed when it started'));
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
