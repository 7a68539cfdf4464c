'use strict';
// Saves a picture of every view in both languages and both themes under
// tests/ui/out/, and checks each rendered without page errors or overflow.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { startBrowser, openPage, fixtures: F } = require('./harness');

let env;
before(async () => {
  env = await startBrowser();
});
after(async () => {
  if (env) await env.close();
});

const VIEWS = [
  ['welcome', { get_snapshot: { ok: F.unlinked } }, async () => {}],
  ['waiting', { get_snapshot: { ok: F.unlinked } }, async (h) => {
    await h.act('link');
    await h.page.waitForSelector('.code-big');
    await h.emit('link', { status: 'key_limit', detail: null });
    await h.page.waitForSelector('[data-path="/dashboard#keys"]');
  }],
  ['tool', { get_snapshot: { ok: { ...F.linked, stored_in: 'file', installed: true } } }, async (h) => {
    await h.act('pick-tool', '[data-id="hermes"]');
  }],
  ['companies', { get_snapshot: { ok: F.linked } }, async (h) => {
    await h.act('pick-tool', '[data-id="claude-code"]');
    await h.act('to-models');
    await h.page.waitForSelector('.companies');
  }],
  ['models', { get_snapshot: { ok: { ...F.linked, health: { state: 'low_balance', balance_micro: 420000 } } } }, async (h) => {
    await h.act('pick-tool', '[data-id="claude-code"]');
    await h.act('to-models');
    await h.act('pick-company', '[data-id="anthropic"]');
  }],
  ['connected', { get_snapshot: { ok: F.connectedConflicts } }, async () => {}],
  ['connected-codex', { get_snapshot: { ok: F.codexConnected } }, async (h) => {
    await h.emit('health', { health: { state: 'offline', error: 'network error: timeout' }, failures: 3 });
    await h.page.waitForSelector('.status.bad');
  }],
  ['close-modal', { get_snapshot: { ok: F.connected } }, async (h) => {
    await h.emit('close-requested', null);
    await h.page.waitForSelector('#modal:not([hidden])');
  }],
];

for (const lang of ['fa', 'en']) {
  for (const theme of ['light', 'dark']) {
    test(`screens ${lang} ${theme}`, async (t) => {
      for (const [name, replies, steps] of VIEWS) {
        await t.test(name, async () => {
          const snap = replies.get_snapshot.ok;
          const h = await openPage(env, {
            colorScheme: theme,
            replies: { ...replies, get_snapshot: { ok: { ...snap, lang } } },
          });
          try {
            await steps(h);
            const overflow = await h.page.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
            assert.ok(overflow <= 0, `horizontal overflow ${overflow}px`);
            await h.shot(`${name}-${lang}-${theme}`);
            assert.deepEqual(h.errors, []);
          } finally {
            await h.close();
          }
        });
      }
    });
  }
}
