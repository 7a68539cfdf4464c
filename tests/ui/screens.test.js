'use strict';
// Saves a picture of every view in both languages and both themes under
// tests/ui/out/, at the usual and at the narrowest window width, and checks each
// rendered without page errors or overflow.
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
  // A long address, so that the account bar is short of room.
  ['tool', { get_snapshot: { ok: { ...F.linked, email: 'm***@students.example-university.edu', stored_in: 'file', installed: true } } }, async (h) => {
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
            // The window's narrowest width: still no overflow, and the small pill
            // buttons and the names set into running text stay on one line.
            await h.page.setViewportSize({ width: 380, height: 760 });
            const narrow = await h.page.evaluate(() => ({
              overflow: document.documentElement.scrollWidth - window.innerWidth,
              pills: [...document.querySelectorAll('.btn.sm')]
                .filter((b) => b.getBoundingClientRect().height >= 40).map((b) => b.textContent),
              // Lines, not boxes: a clipped address has its ellipsis in a box of its own.
              names: [...document.querySelectorAll('bdi.ltr')]
                .filter((b) => new Set([...b.getClientRects()].map((r) => Math.round(r.top))).size > 1)
                .map((b) => b.textContent),
            }));
            assert.ok(narrow.overflow <= 0, `horizontal overflow ${narrow.overflow}px at 380px`);
            assert.deepEqual(narrow.pills, [], 'pills on two lines');
            assert.deepEqual(narrow.names, [], 'names on two lines');
            await h.shot(`${name}-${lang}-${theme}-380`);
            assert.deepEqual(h.errors, []);
          } finally {
            await h.close();
          }
        });
      }
    });
  }
}
