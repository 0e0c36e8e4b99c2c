// The desktop program in a real window on a virtual display: the page shows
// the state App pushes under its content security policy, bound calls
// round-trip through the bridge (given to our page only), the frame resizes
// by its rules, a second launch hands over to the first, and quitting hides
// the window at once and runs the shutdown hook once. Run by
// tests/host_gtk/run (Xvfb + a private D-Bus session); the program is the
// test build, run with QUORVEL_GTK_TEST_CONTROL=1, which makes it report its
// hooks on standard output and take commands on standard input.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

const run = promisify(execFile);
const program = process.env.QUORVEL_PROGRAM;
const shippedProgram = process.env.QUORVEL_SHIPPED_PROGRAM;
const presentProbe = process.env.QUORVEL_PRESENT_PROBE;
const shotDir = process.env.QUORVEL_SCREENSHOT_DIR || tmpdir();
assert.ok(program && shippedProgram && presentProbe,
  'QUORVEL_PROGRAM, QUORVEL_SHIPPED_PROGRAM and QUORVEL_PRESENT_PROBE name the programs');

const dataDir = mkdtempSync(join(tmpdir(), 'quorvel-gtk-data-'));
const logDir = mkdtempSync(join(tmpdir(), 'quorvel-gtk-logs-'));

function programEnv(extra = {}) {
  const env = { ...process.env };
  delete env.QUORVEL_RELAY_CLIENT_CONFIG;
  return {
    ...env,
    QUORVEL_GTK_TEST_CONTROL: '1',
    QUORVEL_RELAY_CLIENT_DATA_DIR: dataDir,
    QUORVEL_RELAY_CLIENT_LOG_DIR: logDir,
    ...extra,
  };
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// One running program: its output lines, and commands answered in order.
class Program {
  constructor(args = [], env = programEnv()) {
    this.lines = [];
    this.stderr = '';
    this.waiters = [];
    this.child = spawn(program, args, { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let buffered = '';
    this.child.stdout.setEncoding('utf8');
    this.child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let at;
      while ((at = buffered.indexOf('\n')) >= 0) {
        this.lines.push(buffered.slice(0, at));
        buffered = buffered.slice(at + 1);
      }
      this.wake();
    });
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => {
      this.child.on('exit', (code, signal) => {
        this.exitCode = code;
        this.exitSignal = signal;
        this.wake();
        resolve(code);
      });
    });
    this.read = 0;  // lines already handed out as command answers
  }

  wake() {
    for (const w of [...this.waiters]) w();
  }

  // Waits until some output line satisfies `match`, and returns it.
  waitForLine(match, what, timeoutMs = 60000) {
    return new Promise((resolve, reject) => {
      const check = () => {
        const line = this.lines.find(match);
        if (line !== undefined) {
          done();
          resolve(line);
        } else if (this.exitCode !== undefined || this.exitSignal) {
          done();
          reject(new Error(`program ended while waiting for ${what}; stderr:\n${this.stderr.slice(-2000)}`));
        }
      };
      const timer = setTimeout(() => {
        done();
        reject(new Error(`timed out waiting for ${what}; output:\n${this.lines.join('\n')}`));
      }, timeoutMs);
      const done = () => {
        clearTimeout(timer);
        this.waiters = this.waiters.filter((w) => w !== check);
      };
      this.waiters.push(check);
      check();
    });
  }

  // Sends one command and returns its answer line (everything but events).
  async command(text) {
    const from = this.lines.length;
    this.child.stdin.write(`${text}\n`);
    const line = await this.waitForLine((l, i) => i >= from && !l.startsWith('event '), `answer to ${text}`);
    this.lines[this.lines.indexOf(line)] = `(answered) ${line}`;
    return line;
  }

  // Runs `body` as an async function in the page and returns its value.
  async evaluate(body) {
    const answer = await this.command(`eval ${body.replace(/\n/g, ' ')}`);
    if (!answer.startsWith('result ')) throw new Error(`evaluation failed: ${answer}`);
    return JSON.parse(answer.slice('result '.length));
  }

  async geometry() {
    const answer = await this.command('geometry');
    const [, x, y, width, height] = answer.split(' ').map(Number);
    return { x, y, width, height };
  }

  events(name) {
    return this.lines.filter((l) => l === `event ${name}` || l.startsWith(`event ${name} `));
  }
}

// The program's exit code. One still running after a minute is killed, and
// the test fails instead of hanging.
async function exitCode(p, timeoutMs = 60000) {
  let timer;
  const stuck = new Promise((resolve, reject) => {
    timer = setTimeout(() => {
      p.child.kill('SIGKILL');
      reject(new Error(`the program did not end; output:\n${p.lines.join('\n')}`));
    }, timeoutMs);
  });
  try {
    return await Promise.race([p.exited, stuck]);
  } finally {
    clearTimeout(timer);
  }
}

async function xdotool(...args) {
  await run('xdotool', args.map(String));
}

// Presses the primary button at a screen point, drags to another and lets go.
async function dragMouse(from, to) {
  await xdotool('mousemove', from.x, from.y);
  await sleep(150);
  await xdotool('mousedown', 1);
  await sleep(400);  // the press reaches the page and, from its zones, comes back as a resize message
  await xdotool('mousemove', Math.round((from.x + to.x) / 2), Math.round((from.y + to.y) / 2));
  await sleep(100);
  await xdotool('mousemove', to.x, to.y);
  await sleep(300);
  await xdotool('mouseup', 1);
  await sleep(300);
}

// Whether the window called `name` is mapped, as the X server sees it.
async function mapState(name) {
  const { stdout } = await run('xwininfo', ['-name', name]);
  return /Map State: (\w+)/.exec(stdout)[1];
}

// Asks presentRunningWindow() for a running window: "presented" or "none".
async function presentRunning() {
  const { stdout } = await run(presentProbe, [], { env: programEnv() });
  return stdout.trim();
}

// Waits for the page to load (the `loads`th dom-ready) and render the state:
// its script has asked for the state once the slot list is there.
async function pageShown(p, loads = 1) {
  await p.waitForLine(() => p.events('dom-ready').length >= loads, 'the page to load');
  assert.equal(await p.evaluate(`
    for (let i = 0; i < 200 && !document.body.innerText.includes('公開設定1'); i += 1) {
      await new Promise((r) => setTimeout(r, 50));
    }
    return document.body.innerText.includes('公開設定1');`), true, 'the page renders the state');
}

let main;

before(async () => {
  main = new Program();
  await main.waitForLine((l) => l === 'event startup', 'the startup hook');
  await pageShown(main);
});

after(async () => {
  if (main && main.exitCode === undefined) main.child.kill('SIGKILL');
  rmSync(dataDir, { recursive: true, force: true });
  rmSync(logDir, { recursive: true, force: true });
});

test('without a display and without --web the program says so and exits 0', async () => {
  // A data folder of its own: the window's is taken.
  const ownData = mkdtempSync(join(tmpdir(), 'quorvel-gtk-data-'));
  const env = programEnv({ QUORVEL_RELAY_CLIENT_DATA_DIR: ownData });
  delete env.DISPLAY;
  delete env.WAYLAND_DISPLAY;
  const p = new Program([], env);
  const code = await exitCode(p);
  assert.equal(code, 0);
  assert.deepEqual(p.lines, []);
  const lines = p.stderr.trimEnd().split('\n');
  assert.equal(lines.length, 1, p.stderr);
  assert.match(lines[0], /^Error: .*display.*--web/);
  rmSync(ownData, { recursive: true, force: true });
});

test('the window has its title, class and size, and the page its bridge', async () => {
  const { stdout } = await run('xprop', ['-name', 'Quorvel Port Relay', 'WM_CLASS', '_MOTIF_WM_HINTS']);
  assert.match(stdout, /WM_CLASS\(STRING\) = "QuorvelRelayClientWindow", "QuorvelRelayClientWindow"/);
  const g = await main.geometry();
  assert.equal(g.width, 1000);
  assert.equal(g.height, 767);
  const bridge = await main.evaluate(`
    const h = window.quorvelHost;
    return { app: Object.keys(h.App).sort(), runtime: Object.keys(h.runtime).sort(),
             send: typeof h.send, drag: h.drag, secure: window.isSecureContext, origin: location.origin };`);
  assert.deepEqual(bridge.app, [
    'BlockAddress', 'CheckReachability', 'ClearLogs', 'GetDesktopState', 'GetLoginSecurityState', 'LoginAccount',
    'LogoutAccount', 'OpenLogFolder', 'RefreshAccountSubscription', 'SaveSlotName', 'SaveSlotSettings', 'StartSlot',
    'StopSlot', 'UnblockAddress',
  ]);
  assert.deepEqual(bridge.runtime, ['BrowserOpenURL', 'EventsOn', 'Quit', 'WindowMinimise']);
  assert.equal(bridge.send, 'function');
  assert.deepEqual(bridge.drag, { pending: false, resizeEdge: '' });
  assert.equal(bridge.secure, true);
});

test('the page runs its own script and style sheet under its content security policy', async () => {
  const outcome = await main.evaluate(`
    const own = (url) => String(url).startsWith('quorvel://app/assets/');
    const sheet = [...document.styleSheets].find((s) => own(s.href));
    const script = [...document.scripts].find((s) => s.type === 'module' && own(s.src));
    const refused = new Promise((resolve) => document.addEventListener('securitypolicyviolation',
      (e) => resolve({ directive: e.effectiveDirective, policy: e.originalPolicy }), { once: true }));
    const inline = document.createElement('script');
    inline.textContent = 'window.inlineRan = true;';
    document.head.appendChild(inline);
    inline.remove();
    const violation = await Promise.race([refused, new Promise((r) => setTimeout(() => r(null), 10000))]);
    return { sheetRules: sheet ? sheet.cssRules.length : 0, script: Boolean(script), inlineRan: window.inlineRan === true,
             violation };`);
  assert.ok(outcome.sheetRules > 0, JSON.stringify(outcome));
  assert.equal(outcome.script, true);
  assert.equal(outcome.inlineRan, false);
  // An inline script is refused, and the refusal names the policy served.
  assert.ok(outcome.violation, 'the page has a content security policy');
  assert.match(outcome.violation.directive, /^script-src/);
  assert.match(outcome.violation.policy, /default-src 'none'.*frame-ancestors 'none'/);
});

test('a document other than our page gets no bridge', async () => {
  const loads = main.events('dom-ready').length;
  await main.evaluate("setTimeout(() => { location.href = 'about:blank'; }, 0);");
  await main.waitForLine(() => main.events('dom-ready').length > loads, 'the blank document');
  const blank = await main.evaluate(`
    let posted = '';
    try {
      await window.webkit.messageHandlers.quorvel.postMessage({ kind: 'call', name: 'GetDesktopState', args: '[]' });
      posted = 'answered';
    } catch (e) { posted = 'refused'; }
    return { href: location.href, host: typeof window.quorvelHost, posted };`);
  assert.deepEqual(blank, { href: 'about:blank', host: 'undefined', posted: 'refused' });

  await main.evaluate("setTimeout(() => { location.href = 'quorvel://app/'; }, 0);");
  await pageShown(main, loads + 2);
  assert.equal(await main.evaluate('return typeof window.quorvelHost.App.GetDesktopState'), 'function');
});

test('a bound call round-trips and the state App pushes reaches every subscriber and the screen', async () => {
  const outcome = await main.evaluate(`
    const seenA = [], seenB = [], seenDropped = [];
    const h = window.quorvelHost;
    h.runtime.EventsOn('desktop-state', (s) => seenA.push(s.slots[0].name));
    h.runtime.EventsOn('desktop-state', (s) => seenB.push(s.slots[0].name));
    const off = h.runtime.EventsOn('desktop-state', (s) => seenDropped.push(s.slots[0].name));
    off();
    const result = await h.App.SaveSlotName(0, 'テスト鯖 #1');
    for (let i = 0; i < 100 && !seenB.includes('テスト鯖 #1'); i += 1) await new Promise((r) => setTimeout(r, 50));
    for (let i = 0; i < 100 && !document.body.innerText.includes('テスト鯖 #1'); i += 1) await new Promise((r) => setTimeout(r, 50));
    return { result, seenA, seenB, seenDropped, shown: document.body.innerText.includes('テスト鯖 #1') };`);
  assert.equal(outcome.result.state.slots[0].name, 'テスト鯖 #1');
  assert.equal(outcome.result.errorCode ?? '', '');
  assert.ok(outcome.seenA.includes('テスト鯖 #1'), JSON.stringify(outcome));
  assert.ok(outcome.seenB.includes('テスト鯖 #1'), JSON.stringify(outcome));
  assert.deepEqual(outcome.seenDropped, []);
  assert.equal(outcome.shown, true);

  const shot = join(shotDir, 'host_gtk-window.png');
  assert.equal(await main.command(`snapshot ${shot}`), 'snapshot ok');
  assert.ok(statSync(shot).size > 10000, 'the screenshot has content');
});

test('bound calls run side by side and a call the host cannot decode rejects', async () => {
  const outcome = await main.evaluate(`
    const h = window.quorvelHost;
    const states = await Promise.all(Array.from({ length: 24 }, () => h.App.GetDesktopState()));
    let rejected = '';
    try { await h.App.SaveSlotName('first', 7); } catch (e) { rejected = String(e && e.message || e); }
    const failed = await h.App.SaveSlotName(5, 'x');
    return { count: states.filter((s) => s.appName === 'Quorvel Port Relay').length, rejected, failed };`);
  assert.equal(outcome.count, 24);
  assert.match(outcome.rejected, /SaveSlotName/);
  // A failure of the operation itself travels inside the result record.
  assert.notEqual(outcome.failed.errorCode ?? '', '');
});

test('only web addresses are handed to the browser', async () => {
  await main.evaluate(`
    const r = window.quorvelHost.runtime;
    r.BrowserOpenURL('file:///etc/passwd');
    r.BrowserOpenURL('javascript:alert(1)');
    r.BrowserOpenURL('https:///nohost');
    r.BrowserOpenURL('https://example.com/help?q=1');`);
  await main.waitForLine((l) => l === 'event open-url https://example.com/help?q=1', 'the web address');
  assert.deepEqual(main.events('open-url'), ['event open-url https://example.com/help?q=1']);
});

test('the page cannot be replaced, links open in the browser, and only the bridge may post to the host', async () => {
  const outcome = await main.evaluate(`
    let forged = '';
    try {
      await window.webkit.messageHandlers.quorvel.postMessage({ kind: 'call', name: 'GetDesktopState', args: '[]' });
      forged = 'answered';
    } catch (e) { forged = 'refused'; }
    const a = document.createElement('a');
    a.href = 'https://example.com/guide';
    document.body.appendChild(a);
    a.click();
    a.remove();
    location.href = 'https://example.com/elsewhere';
    await new Promise((r) => setTimeout(r, 500));
    return { forged, href: location.href, bridge: typeof window.quorvelHost.App.GetDesktopState };`);
  assert.deepEqual(outcome, { forged: 'refused', href: 'quorvel://app/', bridge: 'function' });
  await main.waitForLine((l) => l === 'event open-url https://example.com/guide', 'the link to go to the browser');
  assert.equal(main.events('open-url').filter((l) => l.includes('elsewhere')).length, 0);
});

test('corner resizing keeps the proportions and the minimum; the bottom edge changes the height only', async () => {
  const corner = (g, inset) => ({ x: g.x + g.width - 1 - inset, y: g.y + g.height - 1 - inset });

  // From the window's own border zone.
  let g = await main.geometry();
  assert.deepEqual([g.width, g.height], [1000, 767]);
  let from = corner(g, 4);  // inside the rounded corner's shape
  await dragMouse(from, { x: from.x + 200, y: from.y });
  let after = await main.geometry();
  assert.deepEqual([after.x, after.y, after.width, after.height], [g.x, g.y, 1100, 844]);

  // From the page's zone (its 18th pixel from the edge is the page's alone),
  // which the page sends as a resize message; far inwards ends at the minimum.
  g = after;
  from = corner(g, 17);
  await dragMouse(from, { x: from.x - 600, y: from.y - 500 });
  after = await main.geometry();
  assert.deepEqual([after.x, after.y, after.width, after.height], [g.x, g.y, 760, 583]);

  // The bottom edge: height only, and never below the minimum.
  g = after;
  from = { x: g.x + Math.round(g.width / 2), y: g.y + g.height - 2 };
  await dragMouse(from, { x: from.x + 150, y: from.y + 120 });
  after = await main.geometry();
  assert.deepEqual([after.x, after.y, after.width, after.height], [g.x, g.y, 760, 703]);
  g = after;
  from = { x: g.x + Math.round(g.width / 2), y: g.y + g.height - 2 };
  await dragMouse(from, { x: from.x, y: from.y - 400 });
  after = await main.geometry();
  assert.deepEqual([after.width, after.height], [760, 583]);

  // A press in the middle of the window is the page's: no resize.
  g = after;
  await dragMouse({ x: g.x + 400, y: g.y + 300 }, { x: g.x + 500, y: g.y + 400 });
  after = await main.geometry();
  assert.deepEqual([after.width, after.height], [760, 583]);
});

test('the window has rounded corners', async () => {
  const g = await main.geometry();
  // What the pointer is over, as X reports it: a point off the window shows
  // the desktop; the window's cut-away corner pixels must show the same.
  const under = async (x, y) => {
    await xdotool('mousemove', x, y);
    const { stdout } = await run('xdotool', ['getmouselocation', '--shell']);
    return /WINDOW=(\d+)/.exec(stdout)[1];
  };
  const desktop = await under(2, 2);
  assert.ok(g.x > 2 && g.y > 2, 'the window is away from the screen corner');
  assert.equal(await under(g.x, g.y), desktop);
  assert.equal(await under(g.x + g.width - 1, g.y + g.height - 1), desktop);
  assert.equal(await under(g.x + 1, g.y + g.height - 2), desktop);
  assert.notEqual(await under(g.x + 8, g.y + 8), desktop);
  assert.notEqual(await under(g.x + g.width - 1, g.y + 40), desktop);
  assert.notEqual(await under(g.x + 500, g.y + g.height - 1), desktop);
});

test('pressing on a drag region and moving drags the window', async () => {
  // A point of the page whose nearest window-drag marker says "drag".
  const at = await main.evaluate(`
    const marker = (el) => { for (; el && el.nodeType === 1; el = el.parentElement) {
      const v = getComputedStyle(el).getPropertyValue('--window-drag').trim(); if (v) return v; } return ''; };
    for (let y = 4; y < 60; y += 4) for (let x = 200; x < innerWidth - 200; x += 10) {
      if (marker(document.elementFromPoint(x, y)) === 'drag') return { x, y }; }
    return null;`);
  assert.ok(at, 'the page has a drag region near its top');
  const g = await main.geometry();
  const from = { x: g.x + at.x, y: g.y + at.y };
  await dragMouse(from, { x: from.x + 120, y: from.y + 80 });
  const after = await main.geometry();
  assert.deepEqual([after.x, after.y, after.width, after.height], [g.x + 120, g.y + 80, g.width, g.height]);

  // A press on a no-drag element (the body's bottom-left area) moves nothing.
  await dragMouse({ x: after.x + 100, y: after.y + after.height - 100 }, { x: after.x + 200, y: after.y + after.height - 50 });
  assert.deepEqual(await main.geometry(), after);
});

test('a second launch brings the first window up and exits 0', async () => {
  const before = main.events('activate').length;
  const second = new Program();
  const code = await exitCode(second);
  assert.equal(code, 0, second.stderr);
  assert.equal(second.events('startup').length, 0);
  await main.waitForLine(() => main.events('activate').length > before, 'the first window to be presented');
  assert.equal(await main.evaluate('return 40 + 2'), 42);

  // Asked without starting a window of its own, the running one comes up too.
  const activations = main.events('activate').length;
  assert.equal(await presentRunning(), 'presented');
  await main.waitForLine(() => main.events('activate').length > activations, 'the window to be presented again');
});

test('Quit from the page hides the window at once, shuts down off the window thread once, and ends the program', async () => {
  assert.equal(await main.command('hold-shutdown'), 'ok');
  assert.equal(await mapState('Quorvel Port Relay'), 'IsViewable');
  await main.evaluate(`
    window.quorvelHost.runtime.Quit();
    window.quorvelHost.runtime.Quit();`).catch(() => {});
  // Shutdown has begun and is held: the window is already gone from the
  // screen, and the window's thread still answers.
  await main.waitForLine((l) => l === 'event shutdown-started', 'shutdown to begin');
  assert.equal(await mapState('Quorvel Port Relay'), 'IsUnMapped');
  assert.match(await main.command('geometry'), /^geometry /);
  assert.equal(main.events('shutdown').length, 0);
  // A second launch meanwhile does not bring the window back.
  assert.equal(await presentRunning(), 'presented');
  assert.equal(await mapState('Quorvel Port Relay'), 'IsUnMapped');

  assert.equal(await main.command('release-shutdown'), 'ok');
  const code = await exitCode(main);
  assert.equal(code, 0);
  assert.equal(main.events('shutdown-started').length, 1);
  assert.equal(main.events('shutdown').length, 1);
  assert.doesNotMatch(main.stderr, /^Error: /m);

  assert.equal(await presentRunning(), 'none');
});

for (const signal of ['SIGTERM', 'SIGHUP']) {
  test(`${signal} quits the same way`, async () => {
    const p = new Program();
    await p.waitForLine((l) => l === 'event dom-ready', 'the page to load');
    p.child.kill(signal);
    assert.equal(await exitCode(p), 0);
    assert.equal(p.events('shutdown').length, 1);
  });
}

test('a second signal while shutting down ends the program at once with 128 + its number', async () => {
  const p = new Program();
  await p.waitForLine((l) => l === 'event dom-ready', 'the page to load');
  assert.equal(await p.command('hold-shutdown'), 'ok');
  p.child.kill('SIGTERM');
  await p.waitForLine((l) => l === 'event shutdown-started', 'shutdown to begin');
  p.child.kill('SIGINT');
  assert.equal(await exitCode(p), 130);
  assert.equal(p.events('shutdown').length, 0);
});

test('the shipped program has no test driver in it', () => {
  const shipped = readFileSync(shippedProgram);
  const tested = readFileSync(program);
  for (const text of ['snapshot ok', 'hold-shutdown', 'error unknown command', 'QUORVEL_GTK_TEST_CONTROL']) {
    assert.ok(tested.includes(text), `the test build has "${text}"`);
    assert.equal(shipped.includes(text), false, `the shipped program has "${text}"`);
  }
});

test('at scale factor 2 the window and its minimum size are scaled', async () => {
  const p = new Program([], programEnv({ GDK_SCALE: '2' }));
  try {
    await p.waitForLine((l) => l === 'event dom-ready', 'the page to load');
    let g = await p.geometry();
    assert.deepEqual([g.width, g.height], [2000, 1534]);
    const from = { x: g.x + g.width - 8, y: g.y + g.height - 8 };
    await dragMouse(from, { x: from.x - 1000, y: from.y - 800 });
    g = await p.geometry();
    assert.deepEqual([g.width, g.height], [1520, 1166]);  // 760 x 583 at 192 DPI
  } finally {
    p.child.kill('SIGTERM');
    await exitCode(p);
  }
});
