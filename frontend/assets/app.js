// Entry of the page: builds the adapters from the host bridge and starts the
// controller. Opened outside the host (no bridge), the page shows its initial
// state and calls nothing.

import { createController } from './controller.js';

// The bound operations the page uses. The login security query and the
// subscription refresh are bound too but deliberately left out: without the
// security query the login's reCAPTCHA step stays off.
const PAGE_OPERATIONS = [
  'GetDesktopState',
  'LoginAccount',
  'LogoutAccount',
  'SaveSlotName',
  'SaveSlotSettings',
  'StartSlot',
  'StopSlot',
  'ClearLogs',
  'OpenLogFolder',
  'BlockAddress',
  'UnblockAddress',
  'CheckReachability',
];

const RUNTIME_OPERATIONS = ['EventsOn', 'WindowMinimise', 'BrowserOpenURL', 'Quit'];

// Each member looks the host function up at call time, so a bridge that
// replaces its functions later is still reached.
function forwarders(target, names) {
  const adapter = {};
  if (!target || typeof target !== 'object') return adapter;
  for (const name of names) {
    if (typeof target[name] === 'function') {
      adapter[name] = (...args) => target[name](...args);
    }
  }
  return adapter;
}

const host = window.quorvelHost;
const controller = createController({
  root: document.getElementById('app'),
  api: forwarders(host && host.App, PAGE_OPERATIONS),
  runtime: forwarders(host && host.runtime, RUNTIME_OPERATIONS),
  clipboard: navigator.clipboard,
});
controller.bootstrap();
