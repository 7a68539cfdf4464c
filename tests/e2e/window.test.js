// The shell itself in the real window: what it serves, under which policy, what the
// bridge answers, the window's geometry, and how the program stops when its
// surroundings are missing.
'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const h = require('./harness');

// Another local server, which the page must not reach.
function outsideServer() {
  return new Promise((resolve) => {
    const hits = [];
    const server = http.createServer((req, res) => {
      hits.push(req.url);
      const js = req.url.endsWith('.js');
      res.writeHead(200, { 'content-type': js ? 'text/javascript' : 'application/json', 'access-control-allow-origin': '*' });
      res.end(js ? 'window.__outside = true;' : '{"reached":true}');
    });
    server.listen(0, '127.0.0.1', () => resolve({ url: 'http://127.0.0.1:' + server.address().port, hits, close: () => new Promise((r) => server.close(r)) }));
  });
}

describe('the window and its page', () => {
  let ctx;
  let outside;
  before(async () => {
    ctx = await h.launch(null);
    outside = await outsideServer();
  });
  after(async () => {
    if (ctx) await ctx.close();
    if (outside) await outside.close();
  });

  test('the page comes from the program under our own scheme, with the bridge in place', async () => {
    const page = await ctx.driver.execute(() => ({
      href: location.href,
      title: document.title,
      bridge: typeof window.corvane,
      frozen: Object.isFrozen(window.corvane),
      fontsLoaded: [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family),
    }));
    assert.equal(page.href, 'corvane://app/index.html');
    assert.equal(page.title, 'Corvane Connect');
    assert.equal(page.bridge, 'object');
    assert.equal(page.frozen, true);
    await ctx.driver.execute(() => document.fonts.ready.then(() => true));
  });

  test('only embedded paths are served; every other path is not found', async () => {
    const loads = await ctx.driver.cmd('POST', '/execute/async', {
      script: `const done = arguments[0];
        const paths = ['/theme.js', '/logos.js', '/nope.js', '/ui/app.js', '/', '/fonts/../app.js', '/APP.JS'];
        Promise.all(paths.map((p) => new Promise((resolve) => {
          const s = document.createElement('script');
          s.src = p;
          s.onload = () => resolve([p, 'loaded']);
          s.onerror = () => resolve([p, 'failed']);
          document.head.appendChild(s);
        }))).then((r) => done(Object.fromEntries(r)));`,
      args: [],
    });
    assert.deepEqual(loads, {
      '/theme.js': 'loaded',
      '/logos.js': 'loaded',
      '/nope.js': 'failed',
      '/ui/app.js': 'failed',
      '/': 'failed',
      '/fonts/../app.js': 'loaded', // the URL parser resolves it to /app.js before it is asked for
      '/APP.JS': 'failed',
    });
  });

  test('the policy blocks a fetch, a script and an image from another local server', async () => {
    const r = await ctx.driver.cmd('POST', '/execute/async', {
      script: `const [base, done] = arguments;
        const seen = [];
        document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
        const fetched = fetch(base + '/data').then(() => 'reached', () => 'blocked');
        const own = fetch('/index.html').then(() => 'reached', () => 'blocked');
        const script = new Promise((resolve) => {
          const s = document.createElement('script');
          s.src = base + '/evil.js';
          s.onload = () => resolve('loaded');
          s.onerror = () => resolve('blocked');
          document.head.appendChild(s);
        });
        const img = new Promise((resolve) => {
          const i = new Image();
          i.onload = () => resolve('loaded');
          i.onerror = () => resolve('blocked');
          i.src = base + '/pixel.png';
        });
        Promise.all([fetched, own, script, img]).then(([f, o, s, i]) =>
          setTimeout(() => done({ fetch: f, own: o, script: s, img: i, outside: window.__outside === true, seen: [...new Set(seen)].sort() }), 200));`,
      args: [outside.url],
    });
    assert.deepEqual(r, {
      fetch: 'blocked',
      own: 'blocked', // the page talks to the program only through the bridge
      script: 'blocked',
      img: 'blocked',
      outside: false,
      seen: ['connect-src', 'img-src', 'script-src-elem'],
    });
    assert.deepEqual(outside.hits, []);
  });

  test('the window never leaves the page: navigation and new windows to other addresses are refused', async () => {
    await ctx.driver.execute((base) => {
      window.open(base + '/popup');
      location.href = base + '/elsewhere';
    }, outside.url);
    await h.sleep(500);
    assert.equal(await ctx.driver.execute(() => location.href), 'corvane://app/index.html');
    assert.deepEqual(outside.hits, []);
  });

  test('the bridge answers names outside the commands and bad arguments with an error text', async () => {
    const cases = [
      ['plugin:opener|open_url', { url: 'https://example.com' }, 'command plugin:opener|open_url not found'],
      ['GET_SNAPSHOT', {}, 'command GET_SNAPSHOT not found'],
      ['get_snapshot ', {}, 'command get_snapshot  not found'],
      ['open_url', { url: 'https://example.com' }, 'command open_url not found'],
      ['set_lang', 'en', 'invalid args for command set_lang: expected an object'],
      ['set_lang', [1, 2], 'invalid args for command set_lang: expected an object'],
    ];
    for (const [name, args, error] of cases) {
      const r = await ctx.driver.invoke(name, args);
      assert.deepEqual(r, { ok: false, error, type: 'string' }, name);
    }
    // Arguments of the right shape but missing or of the wrong type: the application's
    // own texts, still plain strings.
    for (const [name, args] of [['set_lang', {}], ['set_lang', { lang: 5 }], ['connect_tool', { tool: 'codex' }]]) {
      const r = await ctx.driver.invoke(name, args);
      assert.equal(r.ok, false, name);
      assert.equal(r.type, 'string', name);
      assert.match(r.error, /argument/, name);
    }
    // Arguments nested past the bound, posted as the page's script could: refused with
    // a text, and the program goes on answering.
    const deep = await ctx.driver.cmd('POST', '/execute/async', {
      script: `const [depth, done] = arguments;
        const text = '{"cmd":"set_lang","args":{"lang":"en","a":' + '['.repeat(depth) + ']'.repeat(depth) + '}}';
        window.webkit.messageHandlers.corvane.postMessage(text).then((r) => done(JSON.parse(r)), (e) => done({ thrown: String(e) }));`,
      args: [200000],
    });
    assert.deepEqual(deep, { ok: false, error: 'invalid args for command set_lang: nested deeper than 128 levels' });
    assert.equal((await ctx.driver.invoke('get_snapshot', {})).ok, true);
    // Calls overlap, and each answer settles its own promise.
    const both = await ctx.driver.cmd('POST', '/execute/async', {
      script: `const done = arguments[0];
        Promise.allSettled([window.corvane.invoke('nope1', {}), window.corvane.invoke('get_snapshot', {}), window.corvane.invoke('nope2')])
          .then((r) => done(r.map((x) => x.status + ':' + (x.status === 'fulfilled' ? typeof x.value : x.reason))));`,
      args: [],
    });
    assert.deepEqual(both, ['rejected:command nope1 not found', 'fulfilled:object', 'rejected:command nope2 not found']);
  });

  test('the window carries the application icon in its sizes', async () => {
    const win = await h.xwindow('info', ctx.env);
    assert.deepEqual([...win.icons].sort((a, b) => a - b), [16, 24, 32, 48, 64, 128, 256]);
  });

  test('the window opens centred at 480 by 760 and cannot be made smaller than 380 by 560', async () => {
    const win = await h.xwindow('info', ctx.env);
    const screen = { w: win.screen_width, h: win.screen_height };
    assert.deepEqual(
      { x: win.x, y: win.y, width: win.width, height: win.height, mapped: win.mapped },
      { x: Math.floor((screen.w - 480) / 2), y: Math.floor((screen.h - 760) / 2), width: 480, height: 760, mapped: true }
    );
    await ctx.driver.cmd('POST', '/window/rect', { width: 200, height: 300 });
    const small = await h.waitFor('the resize', async () => {
      const w = await h.xwindow('info', ctx.env);
      return w.width !== 480 || w.height !== 760 ? w : null;
    }).catch(() => h.xwindow('info', ctx.env));
    assert.deepEqual([small.width, small.height], [380, 560]);
    await ctx.driver.cmd('POST', '/window/rect', { width: 640, height: 900 });
    const big = await h.waitFor('the resize', async () => {
      const w = await h.xwindow('info', ctx.env);
      return w.width === 640 ? w : null;
    });
    assert.deepEqual([big.width, big.height], [640, 900]);
    await ctx.driver.cmd('POST', '/window/rect', { width: 480, height: 760 });
  });
});

describe('surroundings that are missing', () => {
  let dir;
  before(() => {
    dir = fs.mkdtempSync(path.join(os.tmpdir(), 'corvane-e2e-'));
  });
  after(() => fs.rmSync(dir, { recursive: true, force: true }));

  test('a failing set-up step ends the program with its error, before any window is used', async () => {
    const user = h.makeUser(path.join(dir, 'setup-fails'));
    const bus = await h.sessionBus(dir);
    try {
      // The data folder cannot be made: its parent is a plain file.
      const blocked = path.join(dir, 'config-is-a-file');
      fs.writeFileSync(blocked, '');
      const env = h.userEnv(user, bus, { url: 'http://127.0.0.1:9' }, { XDG_CONFIG_HOME: blocked });
      const r = await h.run(h.APP, [], { env });
      assert.equal(r.signal, null, 'ended by itself');
      assert.equal(r.code, 1);
      assert.match(r.stderr, /^error while running Corvane Connect: .+/m);
    } finally {
      await bus.stop();
    }
  });

  const cases = [
    { name: 'no display', env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined }, text: /cannot open the display/ },
    // With the bus but no instance to hand over to: the first launch, without a window.
    { name: 'no display, no instance running', bus: true, env: { DISPLAY: undefined, WAYLAND_DISPLAY: undefined }, text: /cannot open the display \(is DISPLAY or WAYLAND_DISPLAY set\?\)$/m },
    { name: 'no session bus', env: { DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent/bus' }, text: /session bus/ },
  ];
  for (const c of cases) {
    test(c.name + ': the program stops at once with a clear text and writes nothing', async () => {
      const user = h.makeUser(path.join(dir, c.name.replace(/[ ,]+/g, '-')));
      const bus = c.bus ? await h.sessionBus(dir) : null;
      const env = h.userEnv(user, bus, { url: 'http://127.0.0.1:9' }, c.env);
      const r = await h.run(h.APP, [], { env });
      if (bus) await bus.stop();
      assert.equal(r.signal, null, 'ended by itself');
      assert.notEqual(r.code, 0);
      assert.match(r.stderr, /^error while running Corvane Connect: /m);
      assert.match(r.stderr, c.text);
      assert.equal(fs.existsSync(user.appData), false);
    });
  }
});
