// How the browser tests start Chromium (the page tests and the end-to-end
// tests alike): Debian's Chromium, headless, without the services a desktop
// browser wakes up. `chromium` is Playwright's browser type from the calling
// test package; `options` adds to the launch options (e.g. `env`).
const CHROMIUM_ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-dev-shm-usage',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export function launchChromium(chromium, options = {}) {
  return chromium.launch({
    executablePath: process.env.QUORVEL_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: CHROMIUM_ARGS,
    ...options,
  });
}
