// The fake host bridge injected into the page before its script runs. It
// records every bound operation, window operation and raw message, answers
// with scripted results, and lets tests push "desktop-state" events.
//
// installFakeHost is serialised into the page, so it must not use anything
// from this module's scope.

export function installFakeHost(config) {
  const calls = [];
  const listeners = new Map();
  const handlers = {};
  const pending = {};
  const clipboardWrites = [];
  const copy = (value) => (value === undefined ? undefined : JSON.parse(JSON.stringify(value)));

  const fake = {
    calls,
    handlers,
    pending,
    clipboardWrites,
    clipboardFails: false,
    ready: false,
    state: copy(config.state),
    // Pushes a state event to every subscriber.
    emit(state) {
      for (const callback of listeners.get('desktop-state') || []) callback(copy(state));
    },
    // Makes the next calls of an operation wait until the test settles them
    // through fake.pending[name].
    defer(name) {
      handlers[name] = () => new Promise((resolve, reject) => {
        pending[name] = { resolve, reject };
      });
    },
    callsOf(name) {
      return calls.filter((call) => call.name === name).map((call) => call.args);
    },
  };

  // Without a scripted answer the fake behaves like a host that accepts
  // every save: it keeps the saved settings in its state.
  const defaultAnswer = (name, args) => {
    if (name === 'GetDesktopState') return copy(fake.state);
    const slots = fake.state && fake.state.slots;
    if (name === 'SaveSlotSettings' && slots && slots[args[0]]) Object.assign(slots[args[0]], copy(args[1]));
    if (name === 'SaveSlotName' && slots && slots[args[0]]) slots[args[0]].name = args[1];
    if (name === 'OpenLogFolder') return { path: '/tmp/logs' };
    const target = slots && slots[args[0]];
    if (name === 'BlockAddress' && target) target.blockList = [...(target.blockList || []), args[1]];
    if (name === 'UnblockAddress' && target) target.blockList = (target.blockList || []).filter((e) => e !== args[1]);
    if (name === 'CheckReachability' && target) target.reachability = 'reachable';
    return { state: copy(fake.state) };
  };

  const operations = [
    'GetDesktopState', 'ClearLogs', 'GetLoginSecurityState', 'LoginAccount', 'LogoutAccount',
    'RefreshAccountSubscription', 'SaveSlotName', 'SaveSlotSettings', 'StartSlot', 'StopSlot', 'OpenLogFolder',
    'BlockAddress', 'UnblockAddress', 'CheckReachability',
  ];
  const App = {};
  for (const name of operations) {
    if ((config.omit || []).includes(name)) continue;
    App[name] = (...args) => {
      calls.push({ name, args: copy(args) });
      const handler = handlers[name];
      const answer = Promise.resolve().then(() => (handler ? handler(...args) : defaultAnswer(name, args)));
      if (name === 'GetDesktopState') {
        // Ready once the page has applied and rendered the answer.
        answer.then(() => setTimeout(() => { fake.ready = true; }, 0), () => setTimeout(() => { fake.ready = true; }, 0));
      }
      return answer;
    };
  }

  const record = (name) => (...args) => { calls.push({ name, args: copy(args) }); };
  window.quorvelHost = {
    App,
    runtime: {
      EventsOn(name, callback) {
        calls.push({ name: 'EventsOn', args: [name] });
        if (!listeners.has(name)) listeners.set(name, []);
        listeners.get(name).push(callback);
        return () => {
          const list = listeners.get(name) || [];
          const at = list.indexOf(callback);
          if (at >= 0) list.splice(at, 1);
        };
      },
      WindowMinimise: record('WindowMinimise'),
      BrowserOpenURL: record('BrowserOpenURL'),
      Quit: record('Quit'),
    },
    send: record('send'),
    drag: { pending: true, resizeEdge: 'pending-edge' },
  };

  const clipboard = {
    writeText(text) {
      clipboardWrites.push(text);
      return fake.clipboardFails ? Promise.reject(new Error('denied')) : Promise.resolve();
    },
  };
  Object.defineProperty(Navigator.prototype, 'clipboard', { configurable: true, get: () => clipboard });

  window.__fake = fake;
}
