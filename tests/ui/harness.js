// Drives the page in Debian's Chromium with a fake bridge in place of the shell.
'use strict';
const fs = require('fs');
const path = require('path');
const { chromium } = require('playwright-core');
const { startPageServer, startOutsideServer } = require('./server');
const fixtures = require('./fixtures');

const CHROMIUM = process.env.CHROMIUM || '/usr/bin/chromium';
const OUT = path.join(__dirname, 'out');

// Runs in the page before its own scripts, as the shell's injected bridge would.
function installFakeBridge(replies) {
  const fake = { calls: [], replies, held: {}, listeners: {} };
  const clone = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  function pick(name, args) {
    let r = fake.replies[name];
    if (r && r.by) r = r.replies[args && args[r.by]];
    if (r && Array.isArray(r.queue)) return r.queue.length > 1 ? r.queue.shift() : r.queue[0];
    return r;
  }
  fake.answer = (name, args) => {
    const r = pick(name, args);
    if (r === undefined) return Promise.reject('no fake reply for ' + name);
    if (r.hold) {
      return new Promise((resolve, reject) => {
        (fake.held[name] = fake.held[name] || []).push({ resolve, reject });
      });
    }
    if ('err' in r) return Promise.reject(r.err);
    return Promise.resolve(clone(r.ok));
  };
  fake.release = (name, reply) => {
    const h = (fake.held[name] || []).shift();
    if (!h) throw new Error('nothing held for ' + name);
    if ('err' in reply) h.reject(reply.err);
    else h.resolve(clone(reply.ok));
  };
  fake.emit = (name, payload) => {
    for (const h of fake.listeners[name] || []) h({ event: name, payload: clone(payload) });
  };
  window.__fake = fake;
  window.corvane = {
    invoke(name, args) {
      fake.calls.push({ name, args: clone(args) });
      return fake.answer(name, args);
    },
    listen(name, handler) {
      (fake.listeners[name] = fake.listeners[name] || []).push(handler);
      return Promise.resolve(() => {});
    },
  };
}

async function startBrowser() {
  const server = await startPageServer();
  const outside = await startOutsideServer();
  // Playwright gives the browser a fresh temporary --user-data-dir of its own.
  const browser = await chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
    ],
  });
  fs.mkdirSync(OUT, { recursive: true });
  return {
    server, outside, browser,
    async close() {
      await browser.close();
      await server.close();
      await outside.close();
    },
  };
}

// Opens the page with the given replies; resolves once the first render is done.
async function openPage(env, opts = {}) {
  const context = await env.browser.newContext({
    viewport: opts.viewport || { width: 480, height: 760 },
    colorScheme: opts.colorScheme || 'light',
    reducedMotion: opts.reducedMotion || 'reduce',
    deviceScaleFactor: opts.scale || 1,
    permissions: ['clipboard-read', 'clipboard-write'],
  });
  if (opts.clock) await context.clock.install();
  if (opts.init) await context.addInitScript(opts.init.fn, opts.init.arg);
  await context.addInitScript(installFakeBridge, fixtures.replies(opts.replies));
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(opts.url || env.server.url);
  if (opts.waitRender !== false) await page.waitForSelector('#app section.screen');
  const h = {
    page, context, errors,
    calls: (name) => page.evaluate((n) => window.__fake.calls.filter((c) => !n || c.name === n), name || null),
    emit: (name, payload) => page.evaluate(([n, p]) => window.__fake.emit(n, p), [name, payload === undefined ? null : payload]),
    reply: (name, r) => page.evaluate(([n, v]) => { window.__fake.replies[n] = v; }, [name, r]),
    release: (name, r) => page.evaluate(([n, v]) => window.__fake.release(n, v), [name, r]),
    click: (sel) => page.click(sel),
    act: (name, extra = '') => page.click(`#app [data-act="${name}"]${extra}`),
    text: (sel = '#app') => page.textContent(sel),
    focused: () => page.evaluate(() => {
      const a = document.activeElement;
      return a ? a.getAttribute('data-act') || a.id || a.tagName : null;
    }),
    async shot(name) {
      await page.evaluate(() => document.fonts.ready);
      await page.screenshot({ path: path.join(OUT, name + '.png'), fullPage: true });
    },
    close: () => context.close(),
  };
  return h;
}

module.exports = { startBrowser, openPage, fixtures, OUT };
