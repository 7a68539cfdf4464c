// The whole program in its real window, driven as a user would: first start, linking
// through the dev service, the model list, connecting Claude Code and sending a
// request through the relay, the close guard, a second launch, the language and the
// theme, disconnecting, unlinking and closing.
'use strict';
const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const h = require('./harness');

const readJson = (f) => JSON.parse(fs.readFileSync(f, 'utf8'));
const readEnvFile = (f) => {
  if (!fs.existsSync(f)) return {};
  const vars = {};
  for (const line of fs.readFileSync(f, 'utf8').split('\n')) {
    const m = /^([A-Z_][A-Z0-9_]*)=(.*)$/.exec(line);
    if (m) vars[m[1]] = m[2].replace(/^"(.*)"$/, '$1');
  }
  return vars;
};
// Every file below a folder with its size and modification time.
function listing(dir) {
  const out = {};
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      const p = path.join(d, e.name);
      if (e.isDirectory()) walk(p);
      else {
        const s = fs.statSync(p);
        out[path.relative(dir, p)] = s.size + '@' + s.mtimeMs;
      }
    }
  };
  if (fs.existsSync(dir)) walk(dir);
  return out;
}

describe('a user from first start to unlink', () => {
  let ctx;
  let d;
  const snapshot = async () => {
    const r = await d.invoke('get_snapshot', {});
    assert.equal(r.ok, true, JSON.stringify(r));
    return r.value;
  };
  const view = () =>
    d.execute(() => {
      const m = document.querySelector('#app');
      if (m.querySelector('[data-act="disconnect"]')) return 'connected';
      if (m.querySelector('[data-act="pick-company"], [data-act="pick-model"]')) return 'models';
      if (m.querySelector('[data-act="pick-tool"]')) return 'tool';
      if (m.querySelector('.code-big')) return 'code';
      if (m.querySelector('[data-act="link"]')) return 'welcome';
      return 'other';
    });
  const waitView = (name) => h.waitFor('the ' + name + ' view', async () => (await view()) === name);

  before(async () => {
    ctx = await h.launch(null);
    d = ctx.driver;
  });
  after(async () => {
    if (ctx) await ctx.close();
  });

  test('first start: state.json is made and the page shows the sign-in view in Persian', async () => {
    const state = readJson(ctx.user.stateFile);
    assert.match(state.local_token, /^crv-[0-9a-f]{48}$/);
    assert.match(state.install_id, /^[0-9a-f]{32}$/);
    assert.equal(state.connection, null);
    // The folder that holds the token and the key is the user's alone.
    assert.equal(fs.statSync(ctx.user.appData).mode & 0o777, 0o700);
    // The web view keeps its own data below the application's folder, and nowhere else.
    assert.deepEqual(fs.readdirSync(ctx.user.data).sort(), ['ai.corvane.connect', 'applications']);
    assert.deepEqual(fs.readdirSync(path.join(ctx.user.data, 'ai.corvane.connect')), ['webview']);
    await waitView('welcome');
    assert.equal(await d.execute(() => document.documentElement.lang + '/' + document.documentElement.dir), 'fa/rtl');
    const snap = await snapshot();
    assert.equal(snap.linked, false);
    assert.equal(snap.relay_port, state.relay_port);
    await d.screenshot('welcome-fa-light');
  });

  test('linking through the dev service approval reaches the linked view, stores the key, shows health', async () => {
    await d.click('[data-act="link"]');
    const code = await h.waitFor('the user code', () => d.text('.code-big'));
    assert.match(code, /^[A-Z0-9]{4}-[A-Z0-9]{4}$/);
    // The program opened the approval page in the user's default browser.
    const opened = await h.waitFor('the browser', () => fs.existsSync(ctx.user.opened) && fs.readFileSync(ctx.user.opened, 'utf8').trim());
    assert.equal(opened, ctx.service.url + '/device?code=' + code);
    await d.screenshot('code-fa-light');

    const approved = await ctx.service.call('/__dev/approve', { user_code: code });
    assert.equal(approved.status, 200);
    await waitView('tool');
    const snap = await h.waitFor('the health check', async () => {
      const s = await snapshot();
      return s.health ? s : null;
    });
    assert.equal(snap.linked, true);
    assert.equal(snap.email, 'd***@example.com');
    assert.equal(snap.health.state, 'connected');
    // No keyring on this private bus: the key went to the key file, for this user alone.
    assert.equal(snap.stored_in, 'file');
    const keyFile = path.join(ctx.user.appData, 'api-key');
    assert.match(fs.readFileSync(keyFile, 'utf8').trim(), /^cv-[0-9a-f]{48}$/);
    assert.equal(fs.statSync(keyFile).mode & 0o777, 0o600);
    assert.ok((await d.text('#app')).includes('d***@example.com'));

    // The site's pages open in the default browser too; other addresses do not.
    assert.deepEqual(await d.invoke('open_site', { path: '/dashboard#keys' }), { ok: true, value: null });
    assert.deepEqual(await d.invoke('open_site', { path: '//elsewhere.example/x' }), { ok: false, error: 'invalid path', type: 'string' });
    await h.waitFor('the dashboard in the browser', () =>
      fs.readFileSync(ctx.user.opened, 'utf8').split('\n').includes(ctx.service.url + '/dashboard#keys'));
    assert.equal(fs.readFileSync(ctx.user.opened, 'utf8').trim().split('\n').length, 2);
  });

  test('the model list for Claude Code', async () => {
    const listed = await d.invoke('list_models', { tool: 'claude-code' });
    assert.equal(listed.ok, true, JSON.stringify(listed));
    assert.ok(listed.value.choices.length > 0);
    assert.ok(!listed.value.choices.some((c) => c.slug.includes('image')), 'image models are filtered out');
    assert.deepEqual(await d.invoke('list_models', { tool: 'vim' }), { ok: false, error: 'unknown tool', type: 'string' });

    await d.click('[data-act="pick-tool"][data-id="claude-code"]');
    await d.click('[data-act="to-models"]');
    await h.waitFor('the companies', () => d.find('[data-act="pick-company"]'));
    await d.screenshot('models-fa-light');
  });

  test('connecting Claude Code: the environment file holds the relay and the token, and the relay reaches the service', async () => {
    await d.click('[data-act="pick-company"][data-id="anthropic"]');
    await d.click('[data-act="pick-model"]');
    await d.click('[data-act="connect"]');
    await waitView('connected');
    // The health check's verdict and balance, from the snapshot that connecting returned.
    await h.waitFor('the balance', () => d.find('.card.balance'));
    assert.equal(await d.execute(() => document.querySelector('#app .status').className), 'status ok');
    const state = readJson(ctx.user.stateFile);
    assert.equal(state.connection.tool, 'claude-code');
    const vars = readEnvFile(ctx.user.envFile);
    const relay = 'http://127.0.0.1:' + state.relay_port;
    assert.equal(vars.ANTHROPIC_BASE_URL, relay);
    assert.equal(vars.ANTHROPIC_AUTH_TOKEN, state.local_token);
    assert.equal(vars.ANTHROPIC_MODEL, state.connection.model);
    assert.ok(!fs.readFileSync(ctx.user.envFile, 'utf8').includes('cv-'), 'the API key stays out of the file');

    const before = (await ctx.service.call('/__dev/state')).json;
    const r = await fetch(relay + '/v1/messages', {
      method: 'POST',
      headers: { authorization: 'Bearer ' + state.local_token, 'content-type': 'application/json' },
      body: JSON.stringify({ model: state.connection.model, messages: [] }),
      signal: AbortSignal.timeout(h.STEP_MS),
    });
    assert.equal(r.status, 200);
    assert.equal((await r.json()).type, 'message');
    const bad = await fetch(relay + '/v1/messages', { method: 'POST', headers: { authorization: 'Bearer crv-wrong' }, body: '{}' });
    assert.equal(bad.status, 401);
    const afterState = (await ctx.service.call('/__dev/state')).json;
    assert.notDeepEqual(afterState, before);
    assert.match(JSON.stringify(afterState), /messages/);
    await d.screenshot('connected-fa-light');
  });

  test('the close guard: with a tool connected the window stays and the page shows its dialog', async () => {
    assert.equal(await h.xwindow('close', ctx.env), true);
    const title = await h.waitFor('the close dialog', () =>
      d.execute(() => (document.getElementById('modal').hidden ? null : document.getElementById('modalTitle').textContent))
    );
    assert.ok(title.length > 0);
    assert.equal((await h.xwindow('info', ctx.env)).mapped, true);
    await d.screenshot('close-dialog-fa-light');
    await d.click('[data-act="modal-cancel"]');
  });

  test('a second launch exits 0, writes nothing, and brings the first window forward', async () => {
    const hidden = await d.invoke('hide_window', {});
    assert.deepEqual(hidden, { ok: true, value: null });
    await h.waitFor('the window to hide', async () => !(await h.xwindow('info', ctx.env)).mapped);
    const stateBefore = fs.readFileSync(ctx.user.stateFile);
    const filesBefore = { app: listing(ctx.user.appData), home: listing(ctx.user.home), env: listing(path.dirname(ctx.user.envFile)) };

    const second = await h.run(h.APP, ['--anything', 'at all'], { env: ctx.env });
    assert.deepEqual({ code: second.code, signal: second.signal }, { code: 0, signal: null }, second.stderr);

    const win = await h.waitFor('the window to come forward', async () => {
      const w = await h.xwindow('info', ctx.env);
      return w.mapped && w.focused ? w : null;
    });
    assert.equal(win.width, 480);
    assert.deepEqual(fs.readFileSync(ctx.user.stateFile), stateBefore);
    assert.deepEqual({ app: listing(ctx.user.appData), home: listing(ctx.user.home), env: listing(path.dirname(ctx.user.envFile)) }, filesBefore);
  });

  test('a second launch without a display hands over too, and exits 0', async () => {
    await d.invoke('hide_window', {});
    await h.waitFor('the window to hide', async () => !(await h.xwindow('info', ctx.env)).mapped);
    const stateBefore = fs.readFileSync(ctx.user.stateFile);
    const env = { ...ctx.env };
    delete env.DISPLAY;
    delete env.WAYLAND_DISPLAY;
    delete env.XAUTHORITY;
    const second = await h.run(h.APP, [], { env });
    assert.deepEqual({ code: second.code, signal: second.signal }, { code: 0, signal: null }, second.stderr);
    assert.equal(second.stderr, '');
    await h.waitFor('the window to come forward', async () => {
      const w = await h.xwindow('info', ctx.env);
      return w.mapped && w.focused;
    });
    assert.deepEqual(fs.readFileSync(ctx.user.stateFile), stateBefore);
  });

  test('the language switch saves English and shows the page in English; both themes', async () => {
    await d.click('#langBtn');
    await h.waitFor('English', async () => (await d.execute(() => document.documentElement.lang)) === 'en');
    assert.equal(await d.execute(() => document.documentElement.dir), 'ltr');
    await h.waitFor('the saved language', () => readJson(ctx.user.stateFile).lang === 'en');
    await d.screenshot('connected-en-light');
    await d.click('#themeBtn');
    await h.waitFor('the dark theme', () => d.execute(() => document.documentElement.getAttribute('data-theme') === 'dark' || document.documentElement.classList.contains('dark')));
    await d.screenshot('connected-en-dark');
    await d.click('#langBtn');
    await h.waitFor('Persian', async () => (await d.execute(() => document.documentElement.lang)) === 'fa');
    await h.waitFor('the saved language', () => readJson(ctx.user.stateFile).lang === 'fa');
    await d.screenshot('connected-fa-dark');
    await d.click('#themeBtn');
  });

  test('disconnect puts the environment back', async () => {
    await d.click('[data-act="disconnect"]');
    await waitView('tool');
    assert.equal(readJson(ctx.user.stateFile).connection, null);
    assert.equal(readEnvFile(ctx.user.envFile).ANTHROPIC_BASE_URL, undefined);
  });

  test('unlink forgets the key and returns to the sign-in view', async () => {
    await d.click('[data-act="unlink"]');
    await d.click('[data-act="unlink-yes"]');
    await waitView('welcome');
    const snap = await snapshot();
    assert.equal(snap.linked, false, JSON.stringify(snap));
    assert.deepEqual(fs.readdirSync(ctx.user.appData), ['state.json']);
    await d.screenshot('welcome-after-unlink-fa-light');
  });

  test('closing the window with nothing connected ends the program', async () => {
    await h.xwindow('close', ctx.env);
    await h.waitFor('the window to go', async () => (await h.xwindow('info', ctx.env)) === null);
    await h.waitFor('the program to end', async () => (await h.run('pgrep', ['-f', '-x', h.APP + ' --automation'])).code === 1);
  });
});

describe('start-up over what an earlier run left', () => {
  test('a broken state.json is replaced by a fresh state and the page shows the sign-in view', async (t) => {
    const ctx = await h.launch(t, {
      prepare: (u) => {
        fs.mkdirSync(u.appData, { recursive: true, mode: 0o700 });
        fs.writeFileSync(u.stateFile, '{"install_id": "x", broken', { mode: 0o600 });
      },
    });
    const state = readJson(ctx.user.stateFile);
    assert.match(state.local_token, /^crv-[0-9a-f]{48}$/);
    const snap = await ctx.driver.invoke('get_snapshot', {});
    assert.equal(snap.value.linked, false);
    assert.ok(await ctx.driver.find('[data-act="link"]'));
  });

  test('a stored relay port in use: the relay takes another port and saves it', async (t) => {
    const blocker = net.createServer();
    await new Promise((r) => blocker.listen(0, '127.0.0.1', r));
    t.after(() => blocker.close());
    const taken = blocker.address().port;
    const ctx = await h.launch(t, {
      prepare: (u) => {
        fs.mkdirSync(u.appData, { recursive: true, mode: 0o700 });
        const state = {
          install_id: crypto.randomBytes(16).toString('hex'),
          local_token: 'crv-' + crypto.randomBytes(24).toString('hex'),
          relay_port: taken,
          lang: 'en',
          email_masked: null,
          connection: null,
        };
        fs.writeFileSync(u.stateFile, JSON.stringify(state), { mode: 0o600 });
      },
    });
    const state = readJson(ctx.user.stateFile);
    assert.notEqual(state.relay_port, taken);
    const snap = await ctx.driver.invoke('get_snapshot', {});
    assert.equal(snap.value.relay_port, state.relay_port);
    assert.equal(await ctx.driver.execute(() => document.documentElement.lang), 'en');
    await ctx.driver.screenshot('welcome-en-light');
  });

  test('folders an older build left open, and what WebKit made in them, become the user\'s alone', async (t) => {
    const local = (u) => path.join(u.data, 'ai.corvane.connect');
    const made = (u) => {
      const store = path.join(local(u), 'webview', 'data', 'localstorage');
      return { folders: [local(u), path.join(local(u), 'webview'), path.join(local(u), 'webview', 'data'), store, u.appData], file: path.join(store, 'old.sqlite3') };
    };
    const ctx = await h.launch(t, {
      prepare: (u) => {
        const m = made(u);
        for (const d of m.folders) fs.mkdirSync(d, { recursive: true });
        fs.writeFileSync(m.file, 'x');
        for (const d of m.folders) fs.chmodSync(d, 0o755);
        fs.chmodSync(m.file, 0o644);
      },
    });
    // What WebKit makes later in this run lies inside folders that only the user can enter.
    const m = made(ctx.user);
    const modes = Object.fromEntries([...m.folders, m.file].map((p) => [path.relative(ctx.dir, p), (fs.statSync(p).mode & 0o777).toString(8)]));
    assert.deepEqual(modes, Object.fromEntries([...m.folders.map((p) => [path.relative(ctx.dir, p), '700']), [path.relative(ctx.dir, m.file), '600']]));
  });
});
