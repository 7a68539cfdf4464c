// Runs the real program under WebKitGTK's WebDriver with a temporary home, a private
// session bus and the dev service, and talks to all three.
'use strict';
const { spawn, execFile } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const ROOT = path.resolve(__dirname, '../..');
const BIN = process.env.CORVANE_BIN || path.join(ROOT, 'build/bin');
const APP = path.join(BIN, 'corvane-connect');
const SHOTS = path.join(ROOT, 'build/screenshots');
const LOGS = path.join(ROOT, 'build/e2e-logs');
const TITLE = 'Corvane Connect';
const STEP_MS = Number(process.env.E2E_STEP_MS || 15000);

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function waitFor(what, fn, ms = STEP_MS) {
  const end = Date.now() + ms;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > end) throw new Error('timed out waiting for ' + what + (last ? ': ' + last.message : ''));
    await sleep(100);
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.on('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// Child processes, ended with the test however it ends.
const children = new Set();
function start(cmd, args, opts = {}) {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], ...opts });
  child.out = '';
  child.stdout.on('data', (d) => (child.out += d));
  child.stderr.on('data', (d) => (child.out += d));
  child.exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  children.add(child);
  child.exited.then(() => children.delete(child));
  return child;
}
async function stop(child, ms = 5000) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  child.kill('SIGTERM');
  const t = setTimeout(() => child.kill('SIGKILL'), ms);
  await child.exited;
  clearTimeout(t);
}
process.on('exit', () => {
  for (const c of children) c.kill('SIGKILL');
});

// Runs a program to its end with a time-out; resolves with code, signal and output.
function run(cmd, args, opts = {}, ms = STEP_MS) {
  return new Promise((resolve) => {
    execFile(cmd, args, { timeout: ms, killSignal: 'SIGKILL', ...opts }, (err, stdout, stderr) => {
      resolve({ code: err ? (typeof err.code === 'number' ? err.code : null) : 0, signal: err && err.signal, stdout, stderr });
    });
  });
}

async function readPortFile(file, child) {
  return waitFor('a port in ' + file, () => {
    if (child.exitCode !== null) throw new Error('exited early: ' + child.out);
    const t = fs.existsSync(file) ? fs.readFileSync(file, 'utf8').trim() : '';
    return t ? Number(t.split('\n')[0]) : 0;
  });
}

// ---- the dev service ----

async function devService(dir, extra = []) {
  const file = path.join(dir, 'service.port');
  const child = start(path.join(BIN, 'corvane-dev-service'), ['--port', '0', '--port-file', file, '--interval', '1', ...extra]);
  const port = await readPortFile(file, child);
  const url = 'http://127.0.0.1:' + port;
  const call = async (route, body) => {
    const r = await fetch(url + route, {
      method: body === undefined ? 'GET' : 'POST',
      headers: { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(STEP_MS),
    });
    return { status: r.status, json: await r.json().catch(() => null) };
  };
  return { child, url, call, stop: () => stop(child) };
}

// ---- the user's temporary folders, bus and browser ----

async function sessionBus(dir) {
  const child = start('dbus-daemon', ['--config-file', path.join(__dirname, 'session.conf'), '--nofork', '--print-address=1']);
  const address = await waitFor('the bus address', () => child.out.split('\n').find((l) => l.startsWith('unix:')));
  return { child, address, stop: () => stop(child) };
}

function makeUser(dir) {
  const u = {
    dir,
    home: path.join(dir, 'home'),
    config: path.join(dir, 'config'),
    data: path.join(dir, 'data'),
    cache: path.join(dir, 'cache'),
    runtime: path.join(dir, 'runtime'),
    opened: path.join(dir, 'opened.txt'),
  };
  for (const d of [u.home, u.config, u.data, u.cache, u.runtime]) fs.mkdirSync(d, { recursive: true, mode: 0o700 });
  u.appData = path.join(u.config, 'ai.corvane.connect');
  u.stateFile = path.join(u.appData, 'state.json');
  u.envFile = path.join(u.config, 'environment.d', '60-corvane-connect.conf');
  // The default browser of this user: records each address it is asked to open.
  const browser = path.join(dir, 'browser.sh');
  fs.writeFileSync(browser, '#!/bin/sh\nprintf "%s\\n" "$1" >> "' + u.opened + '"\n', { mode: 0o755 });
  fs.mkdirSync(path.join(u.data, 'applications'), { recursive: true });
  fs.writeFileSync(
    path.join(u.data, 'applications', 'e2e-browser.desktop'),
    '[Desktop Entry]\nType=Application\nName=Test browser\nExec=' + browser + ' %u\n' +
      'MimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n'
  );
  fs.writeFileSync(
    path.join(u.config, 'mimeapps.list'),
    '[Default Applications]\nx-scheme-handler/http=e2e-browser.desktop\nx-scheme-handler/https=e2e-browser.desktop\n'
  );
  return u;
}

function userEnv(u, bus, service, extra = {}) {
  const env = {
    PATH: process.env.PATH,
    DISPLAY: process.env.DISPLAY,
    XAUTHORITY: process.env.XAUTHORITY,
    HOME: u.home,
    XDG_CONFIG_HOME: u.config,
    XDG_DATA_HOME: u.data,
    XDG_CACHE_HOME: u.cache,
    XDG_RUNTIME_DIR: u.runtime,
    XDG_DATA_DIRS: u.data + ':/usr/share',
    NO_AT_BRIDGE: '1',
    GTK_A11Y: 'none',
    LANG: 'C.UTF-8',
  };
  if (bus) env.DBUS_SESSION_BUS_ADDRESS = bus.address;
  if (service) {
    env.CORVANE_CONNECT_SITE = service.url;
    env.CORVANE_CONNECT_API = service.url;
  }
  for (const [k, v] of Object.entries(extra)) {
    if (v === undefined) delete env[k];
    else env[k] = v;
  }
  return env;
}

// ---- WebDriver ----

class Driver {
  static async start(env) {
    const port = await freePort();
    const child = start('WebKitWebDriver', ['--port=' + port, '--host=127.0.0.1'], { env });
    const d = new Driver('http://127.0.0.1:' + port, child);
    await waitFor('WebKitWebDriver', async () => (await d.raw('GET', '/status')).value.ready);
    return d;
  }
  constructor(base, child) {
    this.base = base;
    this.child = child;
  }
  async raw(method, route, body) {
    const r = await fetch(this.base + route, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(STEP_MS * 2),
    });
    const json = await r.json();
    if (r.status >= 400) {
      const e = new Error((json.value && (json.value.error + ': ' + json.value.message)) || String(r.status));
      e.wd = json.value;
      throw e;
    }
    return json;
  }
  async newSession(args = []) {
    const r = await this.raw('POST', '/session', {
      capabilities: {
        alwaysMatch: {
          'webkitgtk:browserOptions': { binary: APP, args: ['--automation', ...args] },
          timeouts: { script: STEP_MS, implicit: 0, pageLoad: STEP_MS },
        },
      },
    });
    this.session = r.value.sessionId;
    return this.session;
  }
  cmd(method, route, body) {
    return this.raw(method, '/session/' + this.session + route, body).then((r) => r.value);
  }
  execute(fn, ...args) {
    return this.cmd('POST', '/execute/sync', { script: 'return (' + fn.toString() + ').apply(null, arguments);', args });
  }
  // Calls the page's bridge as the page does; resolves with {ok, value} or {ok:false, error}.
  invoke(name, args) {
    return this.cmd('POST', '/execute/async', {
      script:
        'const done = arguments[arguments.length - 1];' +
        'window.corvane.invoke(arguments[0], arguments[1]).then(' +
        '(v) => done({ ok: true, value: v }), (e) => done({ ok: false, error: e, type: typeof e }));',
      args: [name, args],
    });
  }
  async click(selector) {
    const el = await waitFor('element ' + selector, () => this.find(selector));
    await this.cmd('POST', '/element/' + el + '/click', {});
  }
  async find(selector) {
    try {
      const v = await this.cmd('POST', '/element', { using: 'css selector', value: selector });
      return Object.values(v)[0];
    } catch (e) {
      if (e.wd && e.wd.error === 'no such element') return null;
      throw e;
    }
  }
  text(selector) {
    return this.execute((s) => {
      const el = document.querySelector(s);
      return el ? el.textContent : null;
    }, selector);
  }
  async screenshot(name) {
    // Let the page paint what it just changed.
    await this.cmd('POST', '/execute/async', {
      script: 'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(done, 50)));',
      args: [],
    });
    const png = await this.cmd('GET', '/screenshot');
    fs.mkdirSync(SHOTS, { recursive: true });
    fs.writeFileSync(path.join(SHOTS, name + '.png'), Buffer.from(png, 'base64'));
  }
  async end() {
    if (this.session) {
      await this.raw('DELETE', '/session/' + this.session).catch(() => {});
      this.session = null;
    }
    await stop(this.child);
  }
}

// The program's window as X sees it, without a window manager.
async function xwindow(action, env) {
  const r = await run(path.join(BIN, 'corvane-e2e-xwindow'), [action, TITLE], { env });
  if (r.code === 3) return null;
  if (r.code !== 0) throw new Error('corvane-e2e-xwindow ' + action + ': ' + r.stderr);
  return action === 'info' ? JSON.parse(r.stdout) : true;
}

// A left click at x, y inside the program's window, as from the pointer; for when the
// driver cannot reach the page.
async function xclick(env, x, y) {
  const r = await run(path.join(BIN, 'corvane-e2e-xwindow'), ['click', TITLE, String(Math.round(x)), String(Math.round(y))], { env });
  if (r.code !== 0) throw new Error('corvane-e2e-xwindow click: ' + r.stderr);
}

// One user with the program running under the driver.
async function launch(t, { serviceArgs = [], prepare, args = [] } = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-'));
  const user = makeUser(dir);
  if (prepare) prepare(user);
  const bus = await sessionBus(dir);
  const service = await devService(dir, serviceArgs);
  const env = userEnv(user, bus, service);
  const driver = await Driver.start(env);
  const ctx = { dir, user, bus, service, env, driver };
  ctx.close = async () => {
    await driver.end();
    // The program's own output (it writes through the driver) for a failed run.
    fs.mkdirSync(LOGS, { recursive: true });
    fs.writeFileSync(path.join(LOGS, path.basename(dir) + '.log'), driver.child.out);
    await service.stop();
    await bus.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  if (t) t.after(ctx.close);
  await driver.newSession(args);
  await waitFor('the page', () => driver.execute(() => document.readyState === 'complete' && !!document.querySelector('#app section')));
  return ctx;
}

module.exports = { APP, BIN, ROOT, TITLE, STEP_MS, sleep, waitFor, freePort, start, stop, run, devService, sessionBus, makeUser, userEnv, Driver, xwindow, xclick, launch };
