// The real program's tray icon, read and clicked by the test tray host
// (corvane-tray-host) on the program's private session bus, the way a desktop tray
// does. Runs with the end-to-end tests (WebKitWebDriver, Xvfb).
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { spawn } = require('node:child_process');
const path = require('node:path');
const h = require('../e2e/harness');

// The host on the program's bus: one JSON message per line out, commands in.
function trayHost(env) {
  const child = spawn(path.join(h.BIN, 'corvane-tray-host'), [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  const messages = [];
  let buf = '';
  let err = '';
  child.stdout.on('data', (d) => {
    buf += d;
    for (let i; (i = buf.indexOf('\n')) >= 0; buf = buf.slice(i + 1)) messages.push(JSON.parse(buf.slice(0, i)));
  });
  child.stderr.on('data', (d) => (err += d));
  let read = 0;
  const host = {
    // The next message that carries `key`, or an error.
    next: (key) =>
      h.waitFor('the tray host: ' + key + (err ? ' (' + err + ')' : ''), () => {
        while (read < messages.length) {
          const m = messages[read++];
          if (key in m || 'error' in m) return m;
        }
        return null;
      }),
    async send(command, key) {
      child.stdin.write(command + '\n');
      const m = await host.next(key);
      assert.equal(m.error, undefined, command);
      return m;
    },
    labels: async () => (await host.send('layout', 'layout')).layout.map((e) => [e.label, e.enabled, e.visible]),
    stop: () => h.stop(child),
  };
  return host;
}

const PERSIAN_IDLE = [
  ['باز کردن Corvane Connect', true, true],
  ['وصل نیست', false, true],
  ['قطع اتصال', true, false],
  ['', true, true],
  ['خروج', true, true],
];
const ENGLISH_IDLE = [
  ['Open Corvane Connect', true, true],
  ['Not connected', false, true],
  ['Disconnect', true, false],
  ['', true, true],
  ['Quit', true, true],
];

test('the tray icon: properties, menu, language, left click and Quit', async (t) => {
  const ctx = await h.launch(t);
  // The watcher starts after the program: the icon registers when it appears.
  const host = trayHost(ctx.env);
  t.after(host.stop);
  await host.next('ready');
  await host.next('registered');

  const { properties: p } = await host.send('properties', 'properties');
  assert.deepEqual(
    { id: p.Id, title: p.Title, tip: p.ToolTip, category: p.Category, status: p.Status, isMenu: p.ItemIsMenu },
    { id: 'main', title: 'Corvane Connect', tip: 'Corvane Connect', category: 'ApplicationStatus', status: 'Active', isMenu: false }
  );
  assert.ok(p.IconPixmap.length > 0 && p.IconPixmap.some(([w, hgt]) => w === 16 && hgt === 16), JSON.stringify(p.IconPixmap));

  // No language stored: Persian.
  assert.deepEqual(await host.labels(), PERSIAN_IDLE);
  const lang = await ctx.driver.invoke('set_lang', { lang: 'en' });
  assert.ok(lang.ok, JSON.stringify(lang));
  await h.waitFor('the English menu', async () => JSON.stringify(await host.labels()) === JSON.stringify(ENGLISH_IDLE));

  // Hidden to the tray, back with the host's left click.
  const hidden = await ctx.driver.invoke('hide_window', {});
  assert.ok(hidden.ok, JSON.stringify(hidden));
  await h.waitFor('the window hidden', async () => (await h.xwindow('info', ctx.env)).mapped === false);
  await host.send('secondary', 'ok');
  await host.send('scroll', 'ok');
  await h.sleep(300);
  assert.equal((await h.xwindow('info', ctx.env)).mapped, false, 'only the primary activation shows the window');
  await host.send('activate', 'ok');
  await h.waitFor('the window shown', async () => (await h.xwindow('info', ctx.env)).mapped === true);

  // Quit with nothing connected and the relay never used: the program ends.
  await host.send('click Quit', 'ok');
  await h.waitFor('the program to end', async () => (await host.send('alive', 'alive')).alive === false);
});
