'use strict';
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

async function withPage(opts, fn) {
  const h = await openPage(env, opts);
  try {
    await fn(h);
    assert.deepEqual(h.errors, [], 'page errors');
  } finally {
    await h.close();
  }
}

const $ = (h, sel) => h.page.locator(sel);

test('welcome view in Persian by default', () =>
  withPage({}, async (h) => {
    const root = await h.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]);
    assert.deepEqual(root, ['fa', 'rtl']);
    assert.equal(await h.text('#langBtn'), 'EN');
    assert.equal(await $(h, '#langBtn').getAttribute('lang'), 'en');
    assert.equal(await $(h, '#langBtn').getAttribute('aria-label'), 'Switch to English');
    assert.equal(await $(h, '.steps span.on').count(), 1);
    assert.equal(await $(h, 'ol.how li').count(), 4);
    assert.equal(await h.text('[data-act="link"]'), 'پیوند حساب Corvane');
    assert.match(await h.text(), /corvane\.ai در مرورگرتان باز می‌شود/);
    // The assets load from the page's own origin.
    await h.page.evaluate(() => document.fonts.ready);
    const loaded = await h.page.evaluate(() => [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family));
    assert.ok(loaded.some((f) => /MILanPro/.test(f)), JSON.stringify(loaded));
  }));

test('snapshot language: only "en" gives English', async (t) => {
  for (const [lang, want] of [['en', 'en'], ['fa', 'fa'], [null, 'fa'], ['EN', 'fa'], ['de', 'fa']]) {
    await t.test(String(lang), () =>
      withPage({ replies: { get_snapshot: { ok: { ...F.unlinked, lang } } } }, async (h) => {
        assert.equal(await h.page.evaluate(() => document.documentElement.lang), want);
      }));
  }
});

test('first snapshot fails: the page stays empty', () =>
  withPage({ replies: { get_snapshot: { err: 'boom' } }, waitRender: false }, async (h) => {
    await h.page.waitForFunction(() => window.__fake.calls.length >= 1);
    await h.page.waitForTimeout(50);
    assert.equal(await h.page.evaluate(() => document.getElementById('app').innerHTML), '');
  }));

test('linking: start, waiting, notes, reopen, cancel, outcomes', async (t) => {
  await t.test('start shows the code; key_limit and network notes; reopen drops host and fragment', () =>
    withPage({ replies: { link_start: { hold: true } } }, async (h) => {
      await h.act('link');
      const btn = $(h, '[data-act="link"]');
      assert.equal(await btn.isDisabled(), true);
      assert.equal(await btn.textContent(), 'در حال آماده‌سازی…');
      await h.release('link_start', { ok: F.started });
      await h.page.waitForSelector('.code-big');
      assert.equal(await h.text('.code-big'), 'WDJB-MJHT');
      assert.equal(await $(h, '.code-big').getAttribute('aria-label'), 'WDJB-MJHT');
      assert.match(await h.text('.wait'), /در انتظار تأیید شما/);

      await h.emit('link', { status: 'key_limit', detail: null });
      await h.page.waitForSelector('[data-act="open"][data-path="/dashboard#keys"]');
      assert.equal(await h.text('.code-big'), 'WDJB-MJHT', 'the code stays');
      await h.act('open');
      await h.emit('link', { status: 'network', detail: 'network error: timeout' });
      await h.page.waitForFunction(() => /اتصال اینترنت برقرار نیست/.test(document.getElementById('app').textContent));
      assert.equal(await $(h, '[data-path="/dashboard#keys"]').count(), 0);
      await h.emit('link', { status: 'something-else', detail: null });

      await h.act('reopen');
      const opened = (await h.calls('open_site')).map((c) => c.args.path);
      assert.deepEqual(opened, ['/dashboard#keys', '/device?code=WDJB-MJHT']);
      await h.shot('welcome-waiting-network-fa-light');

      await h.act('link-cancel');
      await h.page.waitForSelector('ol.how');
      assert.equal((await h.calls('link_cancel')).length, 1);
    }));

  await t.test('denied and expired offer a retry', () =>
    withPage({}, async (h) => {
      await h.act('link');
      await h.page.waitForSelector('.code-big');
      for (const [status, text] of [['denied', /درخواست پیوند رد شد/], ['expired', /این کد منقضی شده است/]]) {
        await h.emit('link', { status, detail: null });
        await h.page.waitForSelector('.note.warn');
        assert.match(await h.text(), text);
        assert.equal(await $(h, '.code-big').count(), 0);
        assert.equal(await h.text('[data-act="link"]'), 'تلاش دوباره');
      }
      await h.act('link');
      await h.page.waitForSelector('.code-big');
      assert.equal((await h.calls('link_start')).length, 2);
    }));

  await t.test('a failed start shows the failure note, not the error text', () =>
    withPage({ replies: { link_start: { err: 'network error: refused' } } }, async (h) => {
      await h.act('link');
      await h.page.waitForSelector('.note.danger');
      const text = await h.text();
      assert.match(text, /دسترسی به corvane\.ai ممکن نشد/);
      assert.doesNotMatch(text, /refused/);
    }));

  await t.test('a link event outside the welcome view does not render', () =>
    withPage({ replies: { get_snapshot: { ok: F.linked } } }, async (h) => {
      await h.page.waitForSelector('[data-act="pick-tool"]');
      // A change that only a render would bring to the screen.
      await h.page.evaluate(() => { snap.email = 'changed@example.com'; });
      for (const status of ['key_limit', 'network', 'denied', 'expired']) {
        await h.emit('link', { status, detail: null });
        assert.match(await h.text('.account'), /a\*\*\*@example\.com/, status);
      }
      // The same change does show once something renders.
      await h.act('pick-tool', '[data-id="codex"]');
      assert.match(await h.text('.account'), /changed@example\.com/);
    }));

  await t.test('linked event fetches a snapshot and opens the tool view', () =>
    withPage({}, async (h) => {
      await h.act('link');
      await h.page.waitForSelector('.code-big');
      await h.reply('get_snapshot', { ok: F.linked });
      await h.emit('link', { status: 'linked', detail: null });
      await h.page.waitForSelector('[data-act="pick-tool"]');
      assert.equal(await $(h, '.steps span.on').count(), 2);
      assert.match(await h.text('.account'), /a\*\*\*@example\.com/);
    }));
});

test('tool view', async (t) => {
  await t.test('picking tools, notes and next', () =>
    withPage(
      { replies: { get_snapshot: { ok: { ...F.linked, stored_in: 'file', installed: true } } } },
      async (h) => {
        await h.page.waitForSelector('[data-act="pick-tool"]');
        assert.equal(await $(h, '[data-act="to-models"]').isDisabled(), true);
        assert.equal(await $(h, '.note.warn.has-ico').count(), 1, 'key-in-file note');
        assert.equal(await $(h, '[data-act="remove-all"]').count(), 1);
        assert.equal(await $(h, '[data-act="back-connected"]').count(), 0);
        await h.act('pick-tool', '[data-id="hermes"]');
        assert.equal(await $(h, '[data-id="hermes"]').getAttribute('aria-pressed'), 'true');
        assert.match(await h.text(), /این ابزار روی این رایانه پیدا نشد/);
        assert.equal(await $(h, '[data-act="to-models"]').isDisabled(), false);
        assert.equal(await h.focused(), 'pick-tool', 'focus kept across the render');
        await h.act('pick-tool', '[data-id="claude-code"]');
        assert.doesNotMatch(await h.text(), /این ابزار روی این رایانه پیدا نشد/);
        assert.match(await h.text('[data-id="claude-code"]'), /نصب است/);
        assert.match(await h.text('[data-id="hermes"]'), /پیدا نشد/);
        await h.shot('tool-fa-light');
      }
    ));

  await t.test('remove all through its modal', () =>
    withPage({ replies: { get_snapshot: { ok: { ...F.linked, installed: true } } } }, async (h) => {
      await h.act('remove-all');
      assert.equal(await $(h, '#modal').isVisible(), true);
      assert.equal(await h.focused(), 'remove-yes');
      await h.click('#modal [data-act="remove-yes"]');
      await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'remove_all'));
      await h.page.waitForFunction(() => !document.querySelector('[data-act="remove-all"]'));
      assert.equal(await $(h, '#modal').isVisible(), false);
    }));
});

async function toModels(h, toolId = 'claude-code') {
  await h.page.waitForSelector('[data-act="pick-tool"]');
  await h.act('pick-tool', `[data-id="${toolId}"]`);
  await h.act('to-models');
}

test('models view', async (t) => {
  await t.test('loading, then five company cards', () =>
    withPage({ replies: { get_snapshot: { ok: F.linked }, list_models: { hold: true } } }, async (h) => {
      await toModels(h);
      await h.page.waitForSelector('.wait .spinner');
      assert.equal(await $(h, '.steps span.on').count(), 3);
      assert.deepEqual((await h.calls('list_models')).map((c) => c.args), [{ tool: 'claude-code' }]);
      await h.release('list_models', { ok: F.models });
      await h.page.waitForSelector('.companies');
      const cards = $(h, '.company');
      assert.equal(await cards.count(), 5);
      assert.deepEqual(await cards.evaluateAll((els) => els.map((e) => e.dataset.id)),
        ['anthropic', 'deepseek', 'openai', 'google', 'moonshot']);
      assert.match(await cards.nth(0).getAttribute('class'), /current/, 'holds the chosen model');
      assert.equal(await h.text('.company[data-id="anthropic"] .c-count'), '۳ مدل');
      assert.equal(await h.text('.company[data-id="deepseek"] .c-from'), 'رایگان');
      assert.equal(await h.text('.company[data-id="anthropic"] .c-from'), 'از $۰\u066B۰۰۰۸ برای هر کار');
      assert.equal(await h.text('.company[data-id="moonshot"] .logo-mark'), 'M');
      assert.equal(await $(h, '.company[data-id="openai"] .logo-mark svg').count(), 1);
      assert.equal(await $(h, '[data-act="connect"]').count(), 0, 'no connect button on the cards');
      assert.match(await h.text('.balance'), /\$۱۲\u066B۵/);
      assert.match(await h.text('p.hint'), /۳۰ هزار توکن ورودی \(۲۰ هزار/);
      // An odd number of cards: the last one spans both columns.
      const widths = await cards.evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().width)));
      assert.ok(widths[4] > widths[0] * 1.8, JSON.stringify(widths));
      await h.page.setViewportSize({ width: 299, height: 760 });
      const narrow = await cards.evaluateAll((els) => els.map((e) => Math.round(e.getBoundingClientRect().width)));
      assert.equal(new Set(narrow).size, 1, JSON.stringify(narrow));
    }));

  await t.test('a company list: rows, cheapest, focus, back, connect', () =>
    withPage({ replies: { get_snapshot: { ok: F.linked }, connect_tool: { hold: true } } }, async (h) => {
      await toModels(h);
      await h.page.waitForSelector('.companies');
      await h.act('pick-company', '[data-id="anthropic"]');
      await h.page.waitForSelector('.models');
      assert.equal(await h.focused(), 'pick-model');
      assert.equal(await $(h, '[data-act="back-companies"]').count(), 1);
      const rows = $(h, '.models .choice');
      assert.equal(await rows.count(), 3);
      assert.equal(await $(h, '.models .choice:first-child .badge.cheap').count(), 1);
      assert.equal(await $(h, '.badge.cheap').count(), 1);
      assert.equal(await rows.nth(0).getAttribute('aria-pressed'), 'true', 'first model chosen');
      await h.act('pick-model', '[data-slug="anthropic/claude-sonnet-4.5"]');
      assert.equal(await rows.nth(1).getAttribute('aria-pressed'), 'true');
      assert.equal(await rows.nth(0).getAttribute('aria-pressed'), 'false');
      const row = await rows.nth(1).textContent();
      assert.match(row, /anthropic\/claude-sonnet-4\.5 · ورودی \$۳ \/ خروجی \$۱۵ برای هر میلیون توکن/);
      assert.match(row, /حدود \$۰\u066B۰۲۴ برای هر کار معمولی · حدود ۴۱ کار از این دست/);
      await h.shot('models-rows-fa-light');

      await h.act('back-companies');
      await h.page.waitForSelector('.companies');
      assert.equal(await h.page.evaluate(() => document.activeElement.dataset.id), 'anthropic');
      await h.act('pick-company', '[data-id="deepseek"]');
      assert.match(await h.text('.models'), /رایگان/);
      assert.match(await h.text('.models'), /فعلاً رایگان است/);
      assert.equal(await h.text('.group-head .count'), '۱ مدل');
      await h.act('back-companies');
      await h.act('pick-company', '[data-id="anthropic"]');

      await h.act('connect');
      assert.equal(await $(h, '[data-act="connect"]').isDisabled(), true, 'busy');
      assert.deepEqual((await h.calls('connect_tool')).map((c) => c.args),
        [{ tool: 'claude-code', model: 'anthropic/claude-sonnet-4.5' }]);
      await h.release('connect_tool', { ok: F.connected });
      await h.page.waitForSelector('.terminal-win');
    }));

  await t.test('connect sends only a model of the open list', () =>
    withPage({ replies: { get_snapshot: { ok: F.linked } } }, async (h) => {
      await toModels(h);
      await h.page.waitForSelector('.company.current[data-id="anthropic"]');
      // Claude Haiku was chosen for the list, but the OpenAI list does not show it.
      await h.act('pick-company', '[data-id="openai"]');
      assert.equal(await $(h, '.choice[aria-pressed="true"]').count(), 0);
      assert.equal(await $(h, '[data-act="connect"]').isDisabled(), true);
      await h.act('pick-model', '[data-slug="openai/gpt-5.1-codex"]');
      assert.equal(await $(h, '[data-act="connect"]').isDisabled(), false);
      await h.act('connect');
      await h.page.waitForSelector('.terminal-win');
      assert.deepEqual((await h.calls('connect_tool')).map((c) => c.args),
        [{ tool: 'claude-code', model: 'openai/gpt-5.1-codex' }]);
    }));

  await t.test('a failed connect shows the error and frees the button', () =>
    withPage({ replies: { get_snapshot: { ok: F.linked }, connect_tool: { err: 'not linked' } } }, async (h) => {
      await toModels(h);
      await h.act('pick-company', '[data-id="openai"]');
      await h.act('pick-model', '[data-slug="openai/gpt-5-mini"]');
      await h.act('connect');
      await h.page.waitForSelector('.error');
      assert.equal(await h.text('.error'), 'خطا: not linked');
      assert.equal(await $(h, '[data-act="connect"]').isDisabled(), false);
    }));

  await t.test('failing list, retry, empty list', () =>
    withPage(
      { replies: { get_snapshot: { ok: F.linked }, list_models: { queue: [{ err: 'server error 502: ' }, { ok: { ...F.models, choices: [] } }] } } },
      async (h) => {
        await toModels(h);
        await h.page.waitForSelector('.note.danger');
        assert.match(await h.text(), /فهرست مدل‌ها بارگیری نشد/);
        assert.equal(await $(h, '.error').count(), 0, 'no error line for the list');
        await h.shot('models-failed-fa-light');
        await h.act('to-models');
        await h.page.waitForFunction(() => /مدل مناسبی برای این ابزار پیدا نشد/.test(document.body.textContent));
        assert.equal(await $(h, '[data-act="connect"]').count(), 0);
      }
    ));

  await t.test('health events re-render the models view', () =>
    withPage({ replies: { get_snapshot: { ok: F.linked } } }, async (h) => {
      await toModels(h);
      await h.page.waitForSelector('.companies');
      await h.emit('health', { health: { state: 'low_balance', balance_micro: 400000 }, failures: 0 });
      await h.page.waitForSelector('.balance.is-low');
      assert.match(await h.text('.balance b'), /\$۰\u066B۴/);
      assert.equal(await $(h, '.balance [data-act="open"].primary').count(), 1);
      await h.act('open');
      assert.deepEqual((await h.calls('open_site')).map((c) => c.args.path), ['/dashboard#billing']);
    }));

  await t.test('picking the same tool keeps the model, another tool clears it', () =>
    withPage({ replies: { get_snapshot: { ok: F.linked } } }, async (h) => {
      await toModels(h);
      await h.act('pick-company', '[data-id="google"]');
      await h.act('pick-model', '[data-slug="google/gemini-2.5-flash"]');
      await h.act('back-companies');
      await h.act('back-tool');
      await h.act('pick-tool', '[data-id="claude-code"]');
      await h.act('to-models');
      await h.page.waitForSelector('.company.current[data-id="google"]');
      await h.act('back-tool');
      await h.act('pick-tool', '[data-id="codex"]');
      await h.act('to-models');
      // Codex CLI's list begins with OpenAI's cheapest model.
      await h.page.waitForSelector('.company.current[data-id="openai"]');
      assert.equal(await $(h, '.company.current').count(), 1);
    }));
});

test('connected view', async (t) => {
  await t.test('command, notes, details, conflicts', () =>
    withPage({ replies: { get_snapshot: { ok: F.connectedConflicts } } }, async (h) => {
      await h.page.waitForSelector('.terminal-win');
      assert.equal(await $(h, '.steps span.on').count(), 4);
      assert.equal(await h.text('.terminal .cmd'), 'claude');
      assert.equal(await h.text('.status'), 'وصل');
      assert.match(await $(h, '.status').getAttribute('class'), /ok/);
      const conflict = $(h, '.note.danger[role="alert"]');
      assert.deepEqual(await conflict.locator('.chip').allTextContents(), ['ANTHROPIC_BASE_URL', 'ANTHROPIC_MODEL']);
      assert.match(await conflict.textContent(), /~\/\.claude\/settings\.json/);
      const details = await $(h, '.details li').allTextContents();
      assert.equal(details.length, 3);
      assert.match(details[2], /127\.0\.0\.1:47821/);
      assert.doesNotMatch(await h.text(), /Windows/, 'no own-home note for Claude Code');
      await h.shot('connected-conflicts-fa-light');
    }));

  await t.test('own home note', () =>
    withPage({ replies: { get_snapshot: { ok: F.codexConnected } } }, async (h) => {
      await h.page.waitForSelector('.terminal-win');
      assert.match(await h.text(), /در Windows این ترمینال‌ها پوشه‌ی جداگانه‌ای برای Codex CLI/);
    }));

  await t.test('status follows the health events', () =>
    withPage({ replies: { get_snapshot: { ok: { ...F.connected, health: null } } } }, async (h) => {
      await h.page.waitForSelector('.terminal-win');
      assert.equal(await h.text('.status'), 'در حال بررسی…');
      assert.equal(await $(h, '.balance').count(), 0);
      const steps = [
        [{ state: 'offline', error: 'x' }, 2, 'در حال اتصال دوباره…', 'warn', false],
        [{ state: 'offline', error: 'x' }, 3, 'Corvane در دسترس نیست', 'bad', true],
        [{ state: 'unlinked' }, 0, 'کلید باطل شده', 'bad', false],
        [{ state: 'connected', balance_micro: 10000000, unlimited: true }, 0, 'وصل', 'ok', false],
      ];
      for (const [health, failures, label, tone, offlineNote] of steps) {
        await h.emit('health', { health, failures });
        await h.page.waitForFunction((l) => document.querySelector('.status').textContent === l, label);
        assert.match(await $(h, '.status').getAttribute('class'), new RegExp(tone));
        assert.equal(await $(h, '.note.warn .ico svg path[d^="M2 2"]').count(), offlineNote ? 1 : 0, label);
        assert.equal(await $(h, '[data-act="relink"]').count(), health.state === 'unlinked' ? 1 : 0);
        if (failures === 3) await h.shot('connected-offline-fa-light');
      }
      assert.equal(await h.text('.balance b'), 'نامحدود');
      assert.equal(await $(h, '.balance [data-act="open"].ghost').count(), 1);
    }));

  await t.test('copy the command', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected } }, clock: true }, async (h) => {
      await h.page.waitForSelector('.terminal-win');
      await h.act('copy-cmd');
      await h.page.waitForFunction(() => document.querySelector('.term-copy').textContent === 'کپی شد');
      assert.equal(await h.page.evaluate(() => navigator.clipboard.readText()), 'claude');
      await h.context.clock.runFor(1700);
      await h.page.waitForFunction(() => document.querySelector('.term-copy').textContent === 'کپی');
    }));

  await t.test('change model keeps the connected model when listed, else the first', async () => {
    for (const [snap, want] of [[F.connected, 'anthropic/claude-sonnet-4.5'],
      [{ ...F.connected, connection: { ...F.connected.connection, model: 'gone/model' } }, 'anthropic/claude-haiku-4.5']]) {
      await withPage({ replies: { get_snapshot: { ok: snap } } }, async (h) => {
        await h.act('change-model');
        await h.page.waitForSelector('.companies');
        assert.deepEqual((await h.calls('list_models')).map((c) => c.args), [{ tool: 'claude-code' }]);
        await h.act('pick-company', '[data-id="anthropic"]');
        assert.equal(await $(h, '.choice[aria-pressed="true"]').getAttribute('data-slug'), want);
        assert.equal(await $(h, '[data-act="back-companies"]').count(), 1);
      });
    }
  });

  await t.test('back to the tool view and back again', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected } } }, async (h) => {
      await h.act('change-model');
      await h.act('back-tool');
      await h.page.waitForSelector('[data-act="back-connected"]');
      assert.equal(await $(h, '[data-act="remove-all"]').count(), 0);
      await h.act('back-connected');
      await h.page.waitForSelector('.terminal-win');
    }));

  await t.test('disconnect', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected }, disconnect: { hold: true } } }, async (h) => {
      await h.act('disconnect');
      assert.equal(await $(h, '[data-act="disconnect"]').isDisabled(), true);
      await h.release('disconnect', { ok: F.linked });
      await h.page.waitForSelector('[data-act="pick-tool"]');
    }));

  await t.test('a failed disconnect shows the error', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected }, disconnect: { err: 'powershell failed' } } }, async (h) => {
      await h.act('disconnect');
      await h.page.waitForSelector('.error');
      assert.equal(await h.text('.error'), 'خطا: powershell failed');
      assert.equal(await $(h, '[data-act="disconnect"]').isDisabled(), false);
    }));

  await t.test('state-changed fetches a fresh snapshot', () =>
    withPage({ replies: { get_snapshot: { queue: [{ ok: F.connected }, { ok: F.linked }] } } }, async (h) => {
      await h.page.waitForSelector('.terminal-win');
      await h.emit('state-changed', null);
      await h.page.waitForSelector('[data-act="pick-tool"]');
    }));

  await t.test('relink from a revoked key', () =>
    withPage({ replies: { get_snapshot: { ok: { ...F.connected, health: { state: 'unlinked' } } } } }, async (h) => {
      await h.act('relink');
      await h.page.waitForSelector('.code-big');
    }));
});

test('unlink', async (t) => {
  await t.test('confirmed unlink goes to the welcome view', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected } } }, async (h) => {
      await h.act('unlink');
      assert.match(await h.text('#modalTitle'), /پیوند حساب لغو شود/);
      await h.click('#modal [data-act="unlink-yes"]');
      await h.page.waitForSelector('ol.how');
      assert.equal((await h.calls('unlink')).length, 1);
      assert.equal(await $(h, '#modal').isVisible(), false);
    }));

  await t.test('offline unlink shows its note until the next render', () =>
    withPage(
      { replies: { get_snapshot: { queue: [{ ok: F.connected }, { ok: F.unlinked }] }, unlink: { err: 'offline_unlink' } } },
      async (h) => {
        await h.act('unlink');
        await h.click('#modal [data-act="unlink-yes"]');
        await h.page.waitForSelector('#app > p.note.warn');
        assert.match(await h.text('#app > p.note.warn'), /کلید از این رایانه پاک شد/);
        assert.equal(await $(h, 'ol.how').count(), 1);
        await h.shot('welcome-offline-unlink-fa-light');
        await h.click('#langBtn');
        assert.equal(await $(h, '#app > p.note.warn').count(), 0);
      }
    ));

  await t.test('another unlink failure stays on the view with the error', () =>
    withPage(
      { replies: { get_snapshot: { ok: F.connected }, unlink: { err: 'server error 500: oops' } } },
      async (h) => {
        await h.act('unlink');
        await h.click('#modal [data-act="unlink-yes"]');
        await h.page.waitForSelector('.error');
        assert.equal(await h.text('.error'), 'خطا: server error 500: oops');
        assert.equal((await h.calls('get_snapshot')).length, 2);
      }
    ));
});

test('close and quit modals', async (t) => {
  await t.test('close modal: focus, Tab cycling, Escape', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected } } }, async (h) => {
      await h.emit('close-requested', null);
      await h.page.waitForSelector('#modal:not([hidden])');
      assert.match(await h.text('#modal p'), /Claude Code به کارش ادامه دهد/);
      assert.equal(await h.focused(), 'hide');
      const seq = [];
      for (let i = 0; i < 3; i++) {
        await h.page.keyboard.press('Tab');
        seq.push(await h.focused());
      }
      assert.deepEqual(seq, ['quit', 'modal-cancel', 'hide']);
      await h.page.keyboard.press('Shift+Tab');
      assert.equal(await h.focused(), 'modal-cancel');
      // From outside the buttons, Shift+Tab lands on the second of three.
      await h.page.evaluate(() => document.activeElement.blur());
      await h.page.keyboard.press('Shift+Tab');
      assert.equal(await h.focused(), 'quit');
      await h.shot('modal-close-fa-light');
      await h.page.keyboard.press('Escape');
      assert.equal(await $(h, '#modal').isVisible(), false);
      await h.page.keyboard.press('Escape');
      assert.equal(await $(h, '#modal').isVisible(), false);
    }));

  await t.test('close modal hides the window', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected } } }, async (h) => {
      await h.emit('close-requested', null);
      await h.click('#modal [data-act="hide"]');
      await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'hide_window'));
      assert.equal(await $(h, '#modal').isVisible(), false);
    }));

  // The failure of an action taken from a dialog shows in the dialog, on top: the main
  // region behind it is covered, and some views show no error line at all.
  const dialogFailures = [
    { name: 'quit_info fails from the close dialog, connected view', snap: F.connected, replies: { quit_info: { err: 'the relay is busy' } }, clicks: ['quit'], text: 'خطا: the relay is busy' },
    { name: 'quit_info fails from the close dialog, welcome view', snap: F.unlinked, replies: { quit_info: { err: 'the relay is busy' } }, clicks: ['quit'], text: 'خطا: the relay is busy' },
    { name: 'quit fails from the quit warning', snap: F.connected, replies: { quit_info: { ok: { recent: true } }, quit: { err: 'cannot end' } }, clicks: ['quit', 'quit-yes'], text: 'خطا: cannot end' },
  ];
  for (const c of dialogFailures) {
    await t.test(c.name + ': the error shows inside the dialog', () =>
      withPage({ replies: { get_snapshot: { ok: c.snap }, ...c.replies } }, async (h) => {
        await h.emit('close-requested', null);
        for (const act of c.clicks) await h.click('#modal [data-act="' + act + '"]');
        await h.page.waitForSelector('#modal .error');
        assert.equal(await h.text('#modal .error'), c.text);
        const onTop = await h.page.evaluate(() => {
          const e = document.querySelector('#modal .error');
          const r = e.getBoundingClientRect();
          const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
          return r.width > 0 && r.height > 0 && e.contains(hit) && getComputedStyle(e).color;
        });
        assert.equal(onTop, 'rgb(' + (await h.page.evaluate(() => {
          const probe = document.createElement('span');
          probe.style.color = 'var(--danger)';
          document.body.appendChild(probe);
          const c = getComputedStyle(probe).color.replace(/^rgb\(|\)$/g, '');
          probe.remove();
          return c;
        })) + ')');
        // The next action starts without it.
        await h.reply('quit_info', { ok: { recent: true } });
        await h.click('#modal [data-act="modal-cancel"]');
        await h.emit('close-requested', null);
        await h.click('#modal [data-act="quit"]');
        await h.page.waitForSelector('#modal [data-act="quit-yes"]');
        assert.equal(await $(h, '#modal .error').count(), 0);
      }));
  }

  await t.test('close modal without a connection names no tool', () =>
    withPage({ replies: { get_snapshot: { ok: F.linked } } }, async (h) => {
      await h.emit('close-requested', null);
      assert.match(await h.text('#modal p'), /تا {2}به کارش/);
      await h.page.mouse.click(5, 5); // the backdrop does nothing
      assert.equal(await $(h, '#modal').isVisible(), true);
    }));

  await t.test('quit without recent use quits at once', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected } } }, async (h) => {
      await h.emit('close-requested', null);
      await h.click('#modal [data-act="quit"]');
      await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'quit'));
      assert.deepEqual((await h.calls()).map((c) => c.name).slice(-2), ['quit_info', 'quit']);
    }));

  await t.test('quit with recent use warns first; cancel has the focus', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected }, quit_info: { ok: { recent: true } } } }, async (h) => {
      await h.emit('close-requested', null);
      await h.click('#modal [data-act="quit"]');
      await h.page.waitForSelector('#modal [data-act="quit-yes"]');
      assert.equal(await h.focused(), 'modal-cancel');
      assert.equal((await h.calls('quit')).length, 0);
      // Two buttons, focus outside: Shift+Tab goes to the first.
      await h.page.evaluate(() => document.activeElement.blur());
      await h.page.keyboard.press('Shift+Tab');
      assert.equal(await h.focused(), 'quit-yes');
      await h.shot('modal-quit-fa-light');
      await h.click('#modal [data-act="quit-yes"]');
      await h.page.waitForFunction(() => window.__fake.calls.some((c) => c.name === 'quit'));
    }));

  await t.test('quit-requested shows the warning', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected } } }, async (h) => {
      await h.emit('quit-requested', null);
      await h.page.waitForSelector('#modal [data-act="quit-yes"]');
      assert.match(await h.text('#modalTitle'), /از برنامه خارج می‌شوید/);
      await h.click('#modal [data-act="modal-cancel"]');
      assert.equal(await $(h, '#modal').isVisible(), false);
    }));
});

// A failed action shows its error line on whatever view it leaves on screen.
test('failed actions show their error', async (t) => {
  const waiting = async (h) => {
    await h.act('link');
    await h.page.waitForSelector('.code-big');
  };
  const closeModal = async (h) => {
    await h.emit('close-requested', null);
    await h.page.waitForSelector('#modal:not([hidden])');
  };
  // name, replies, steps, error text (a string, or a pattern), a check afterwards
  const cases = [
    ['remove_all on the tool view', { get_snapshot: { ok: { ...F.linked, installed: true } }, remove_all: { err: 'powershell failed' } },
      async (h) => {
        await h.act('remove-all');
        await h.click('#modal [data-act="remove-yes"]');
      }, 'خطا: powershell failed',
      async (h) => {
        assert.equal(await $(h, '#modal').isVisible(), false);
        assert.equal(await $(h, '[data-act="remove-all"]').count(), 1, 'the snapshot stays');
      }],
    ['unlink on the tool view', { get_snapshot: { ok: F.linked }, unlink: { err: 'server error 500: oops' } },
      async (h) => {
        await h.act('unlink');
        await h.click('#modal [data-act="unlink-yes"]');
      }, 'خطا: server error 500: oops',
      async (h) => assert.equal(await $(h, '[data-act="pick-tool"]').count(), 3)],
    ['open_site from the key-limit note', { open_site: { err: 'no browser' } },
      async (h) => {
        await waiting(h);
        await h.emit('link', { status: 'key_limit', detail: null });
        await h.act('open');
      }, 'خطا: no browser',
      async (h) => assert.equal(await h.text('.code-big'), 'WDJB-MJHT')],
    ['open_site on reopen', { open_site: { err: 'no browser' } },
      async (h) => {
        await waiting(h);
        await h.act('reopen');
      }, 'خطا: no browser',
      async (h) => assert.deepEqual((await h.calls('open_site')).map((c) => c.args.path), ['/device?code=WDJB-MJHT'])],
    ['reopen with an address that cannot be parsed', { link_start: { ok: { ...F.started, verification_url: 'corvane device page' } } },
      async (h) => {
        await waiting(h);
        await h.act('reopen');
      }, /^خطا: .*URL/,
      async (h) => assert.equal((await h.calls('open_site')).length, 0)],
    ['link_cancel', { link_cancel: { err: 'lock poisoned' } },
      async (h) => {
        await waiting(h);
        await h.act('link-cancel');
      }, 'خطا: lock poisoned',
      async (h) => assert.equal(await h.text('.code-big'), 'WDJB-MJHT', 'still waiting')],
    ['hide_window', { get_snapshot: { ok: F.connected }, hide_window: { err: 'window gone' } },
      async (h) => {
        await closeModal(h);
        await h.click('#modal [data-act="hide"]');
      }, 'خطا: window gone',
      async (h) => assert.equal(await $(h, '#modal').isVisible(), false)],
    ['quit_info', { get_snapshot: { ok: F.connected }, quit_info: { err: 'busy' } },
      async (h) => {
        await closeModal(h);
        await h.click('#modal [data-act="quit"]');
      }, 'خطا: busy',
      async (h) => assert.equal((await h.calls('quit')).length, 0)],
  ];
  for (const [name, replies, steps, want, check] of cases) {
    await t.test(name, () =>
      withPage({ replies }, async (h) => {
        await steps(h);
        await h.page.waitForSelector('#app .error[role="alert"]');
        const text = await h.text('#app .error');
        if (typeof want === 'string') assert.equal(text, want);
        else assert.match(text, want);
        await check(h);
        await h.shot('error-' + name.replace(/\W+/g, '-') + '-fa-light');
      }));
  }
});

test('the window gaining the focus puts it back into a shown modal', async (t) => {
  const blur = (h) => h.page.evaluate(() => document.activeElement && document.activeElement.blur());
  const cases = [
    ['focus outside the modal goes to its first button', true, blur, 'hide'],
    ['focus inside the modal stays', true, (h) => h.page.focus('#modal [data-act="modal-cancel"]'), 'modal-cancel'],
    ['no modal shown: nothing moves', false, blur, 'BODY'],
  ];
  for (const [name, shown, before, want] of cases) {
    await t.test(name, () =>
      withPage({ replies: { get_snapshot: { ok: F.connected } } }, async (h) => {
        await h.page.waitForSelector('.terminal-win');
        if (shown) await h.emit('close-requested', null);
        await before(h);
        await h.page.evaluate(() => window.dispatchEvent(new Event('focus')));
        assert.equal(await h.focused(), want);
      }));
  }
});

// Runs in the page before its scripts: breaks the clipboard the way a case asks and
// notes what the fallback's text area looked like when the copy command ran.
function breakClipboard(mode) {
  window.__copies = [];
  if (mode === 'ok') return;
  navigator.clipboard.writeText = () => Promise.reject(new DOMException('Write permission denied.', 'NotAllowedError'));
  const original = document.execCommand.bind(document);
  document.execCommand = (cmd, ...rest) => {
    const area = document.querySelector('body > textarea');
    window.__copies.push({
      cmd,
      value: area && area.value,
      position: area && area.style.position,
      opacity: area && area.style.opacity,
      selected: !!area && area.selectionStart === 0 && area.selectionEnd === area.value.length,
    });
    if (mode === 'refuse') return false;
    if (mode === 'throw') throw new Error('copy blocked');
    return original(cmd, ...rest);
  };
}

test('copying the command: clipboard interface, fallback, failures', async (t) => {
  const area = { cmd: 'copy', value: 'claude', position: 'fixed', opacity: '0', selected: true };
  // mode, copy command calls, clipboard afterwards, button text, error line
  const cases = [
    ['ok', [], 'claude', 'کپی شد', null],
    ['fallback', [area], 'claude', 'کپی شد', null],
    ['refuse', [area], '', 'کپی', 'خطا: copy failed'],
    ['throw', [area], '', 'کپی', 'خطا: copy blocked'],
  ];
  for (const [mode, copies, clip, label, error] of cases) {
    await t.test(mode, () =>
      withPage({ replies: { get_snapshot: { ok: F.connected } }, init: { fn: breakClipboard, arg: mode } }, async (h) => {
        await h.page.waitForSelector('.terminal-win');
        // The clipboard outlives the page: empty it first.
        await h.page.evaluate(() => Clipboard.prototype.writeText.call(navigator.clipboard, ''));
        await h.act('copy-cmd');
        await h.page.waitForFunction(() => document.querySelector('.term-copy').textContent === 'کپی شد' || document.querySelector('#app .error'));
        assert.equal(await h.text('.term-copy'), label);
        assert.equal(await $(h, '#app .error').count() ? await h.text('#app .error') : null, error);
        assert.deepEqual(await h.page.evaluate(() => window.__copies), copies);
        assert.equal(await $(h, 'textarea').count(), 0, 'the text area is gone');
        assert.equal(await h.page.evaluate(() => Clipboard.prototype.readText.call(navigator.clipboard)), clip);
      }));
  }
});

test('refreshing the view on screen', async (t) => {
  // Counts every change made to the main region from now on.
  const watch = (h) => h.page.evaluate(() => {
    window.__mutations = 0;
    new MutationObserver((list) => { window.__mutations += list.length; })
      .observe(document.getElementById('app'), { childList: true, subtree: true, characterData: true, attributes: true });
    document.querySelector('#app > section').__seen = true;
  });
  const state = (h) => h.page.evaluate(() => {
    const s = document.querySelector('#app > section');
    return { mutations: window.__mutations, same: s.__seen === true, animation: getComputedStyle(s).animationName };
  });

  await t.test('the same health again changes nothing; a new one redraws without entering again', () =>
    withPage({ reducedMotion: 'no-preference', replies: { get_snapshot: { ok: F.connected } } }, async (h) => {
      await h.page.waitForSelector('.terminal-win');
      assert.equal((await state(h)).animation, 'enter', 'a new view enters');
      await watch(h);
      await h.emit('health', { health: F.connectedHealth, failures: 0 });
      await h.emit('health', { health: F.connectedHealth, failures: 0 });
      assert.deepEqual(await state(h), { mutations: 0, same: true, animation: 'enter' });

      await h.emit('health', { health: { ...F.connectedHealth, balance_micro: 9000000 }, failures: 0 });
      const after = await state(h);
      assert.equal(after.same, false, 'redrawn');
      assert.equal(after.animation, 'none', 'no second entry');
      assert.match(await h.text('.balance b'), /\$۹/);

      await h.act('change-model');
      await h.page.waitForSelector('.companies');
      await watch(h);
      await h.emit('health', { health: { ...F.connectedHealth, balance_micro: 9000000 }, failures: 0 });
      assert.equal((await state(h)).mutations, 0, 'the models view too');
      await h.act('back-tool');
      assert.equal((await state(h)).animation, 'enter', 'another view enters again');
    }));

  await t.test('the offline-unlink note goes at the next render even when the view is the same', () =>
    withPage(
      { replies: { get_snapshot: { queue: [{ ok: F.connected }, { ok: F.unlinked }] }, unlink: { err: 'offline_unlink' } } },
      async (h) => {
        await h.act('unlink');
        await h.click('#modal [data-act="unlink-yes"]');
        await h.page.waitForSelector('#app > p.note.warn');
        await h.page.evaluate(() => render());
        assert.equal(await $(h, '#app > p.note.warn').count(), 0);
        assert.equal(await $(h, 'ol.how').count(), 1);
      }));
});

test('Persian amounts are drawn in the page\'s own faces', async (t) => {
  const cases = [
    ['balance', F.connected, async () => {}, '.balance .price'],
    ['model price', F.linked, async (h) => {
      await toModels(h);
      await h.act('pick-company', '[data-id="openai"]');
    }, '.models .choice > .price'],
  ];
  for (const [name, snap, steps, sel] of cases) {
    await t.test(name, () =>
      withPage({ replies: { get_snapshot: { ok: snap } } }, async (h) => {
        await h.page.waitForSelector('#app section');
        await steps(h);
        await h.page.waitForSelector(sel);
        await h.page.evaluate(() => document.fonts.ready);
        assert.match(await h.text(sel), /[۰-۹]/);
        const cdp = await h.context.newCDPSession(h.page);
        await cdp.send('DOM.enable');
        await cdp.send('CSS.enable');
        const { root } = await cdp.send('DOM.getDocument', { depth: -1 });
        const { nodeId } = await cdp.send('DOM.querySelector', { nodeId: root.nodeId, selector: sel });
        const { fonts } = await cdp.send('CSS.getPlatformFontsForNode', { nodeId });
        assert.ok(fonts.length > 0);
        assert.deepEqual(fonts.filter((f) => !f.isCustomFont), [], 'a system face was used');
      }));
  }
});

test('tool names inside Persian text are isolated and stay whole', async (t) => {
  const cases = [
    ['close dialog', F.connected, (h) => h.emit('close-requested', null), '#modal p bdi.ltr', 'Claude Code'],
    ['own-home note', F.codexConnected, async () => {}, '.note.info p bdi.ltr', 'Codex CLI'],
    ['disconnect button', F.connected, async () => {}, '[data-act="disconnect"] bdi.ltr', 'Claude Code'],
    ['connect button', F.linked, async (h) => {
      await toModels(h);
      await h.act('pick-company', '[data-id="anthropic"]');
    }, '[data-act="connect"] bdi.ltr', 'Claude Code'],
  ];
  for (const [name, snap, steps, sel, want] of cases) {
    await t.test(name, () =>
      withPage({ replies: { get_snapshot: { ok: snap } } }, async (h) => {
        await h.page.waitForSelector('#app section');
        await steps(h);
        await h.page.waitForSelector(sel);
        assert.equal(await h.text(sel), want);
        // Inside running text, not a flex item of its own with gaps around it.
        assert.doesNotMatch(await h.page.evaluate((s) => getComputedStyle(document.querySelector(s).parentElement).display, sel), /flex/);
        for (let width = 380; width <= 480; width += 4) {
          await h.page.setViewportSize({ width, height: 760 });
          const lines = await h.page.evaluate((s) =>
            new Set([...document.querySelector(s).getClientRects()].map((r) => Math.round(r.top))).size, sel);
          assert.equal(lines, 1, `${width}px`);
        }
      }));
  }
});

test('a very long model slug breaks instead of running out of the connected view at 380 px', async (t) => {
  const slugs = [
    'anthropic/' + 'claude-sonnet-4.5-with-a-very-long-name-'.repeat(4) + 'end',
    'openai/' + 'x'.repeat(160),
  ];
  for (const slug of slugs) {
    for (const lang of ['fa', 'en']) {
      await t.test(lang + ', ' + slug.length + ' characters', () =>
        withPage({ viewport: { width: 380, height: 760 }, replies: { get_snapshot: { ok: { ...F.connected, lang, connection: { ...F.connected.connection, model: slug } } } } }, async (h) => {
          await h.page.waitForSelector('.terminal-win');
          await h.page.evaluate(() => document.fonts.ready);
          const out = await h.page.evaluate(() => {
            const width = document.documentElement.clientWidth;
            const over = [...document.querySelectorAll('#app *')]
              .filter((e) => {
                const r = e.getBoundingClientRect();
                return r.width > 0 && (r.right > width + 0.5 || r.left < -0.5);
              })
              .map((e) => e.tagName + '.' + e.className);
            return { scroll: document.documentElement.scrollWidth, width, over };
          });
          assert.deepEqual(out.over, []);
          assert.ok(out.scroll <= out.width, JSON.stringify(out));
          // The whole slug is still there, in the sub-line and in the details.
          assert.ok((await h.text('.sub')).includes(slug));
          assert.ok((await h.text('.details')).includes(slug));
          await h.shot('connected-long-slug-' + lang + '-' + slug.length + '-380');
        }));
    }
  }
});

test('the README\'s policy for an injected script still runs the page', async (t) => {
  const digest = "'sha256-" + require('crypto').createHash('sha256').update('window.corvane;').digest('base64') + "'";
  const { startPageServer, CSP } = require('./server');
  // The digest together with the page's own origin, as the README says; alone it
  // would shut out the page's own script files.
  for (const [name, scriptSrc, runs] of [['with self', `'self' ${digest}`, true], ['digest alone', digest, false]]) {
    await t.test(name, async () => {
      const server = await startPageServer({ csp: `${CSP}; script-src ${scriptSrc}` });
      try {
        await withPage({ url: server.url, waitRender: false }, async (h) => {
          if (runs) await h.page.waitForSelector('#app section.screen');
          else await h.page.waitForLoadState('load');
          assert.equal(await $(h, '#app section.screen').count(), runs ? 1 : 0);
          assert.equal(await h.page.evaluate(() => typeof render), runs ? 'function' : 'undefined');
        });
      } finally {
        await server.close();
      }
    });
  }
});

test('language and theme', async (t) => {
  await t.test('language switch renders and tells the core; a failure is ignored', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected }, set_lang: { err: 'disk full' } } }, async (h) => {
      await h.click('#langBtn');
      assert.deepEqual(await h.page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), ['en', 'ltr']);
      assert.equal(await h.text('#langBtn'), 'FA');
      assert.equal(await $(h, '#langBtn').getAttribute('lang'), 'fa');
      assert.equal(await h.text('.status'), 'Connected');
      assert.match(await h.text('.balance b'), /^\$12\.5$/);
      assert.equal(await $(h, '.error').count(), 0);
      const font = await h.page.evaluate(() => getComputedStyle(document.body).fontFamily);
      assert.doesNotMatch(font, /MILanPro/);
      await h.click('#langBtn');
      assert.deepEqual((await h.calls('set_lang')).map((c) => c.args), [{ lang: 'en' }, { lang: 'fa' }]);
      assert.match(await h.page.evaluate(() => getComputedStyle(document.body).fontFamily), /MILanPro/);
    }));

  await t.test('English steps count in Western digits, Persian in Persian', () =>
    withPage({}, async (h) => {
      const counter = () => h.page.evaluate(() => getComputedStyle(document.querySelector('.how li'), '::before').content);
      assert.match(await counter(), /persian/);
      await h.click('#langBtn');
      assert.doesNotMatch(await counter(), /persian/);
    }));

  await t.test('the back arrow is mirrored only right to left', () =>
    withPage({ replies: { get_snapshot: { ok: F.connected } } }, async (h) => {
      await h.act('change-model');
      const flip = () => h.page.evaluate(() => getComputedStyle(document.querySelector('.back-arrow')).transform);
      assert.equal(await flip(), 'matrix(-1, 0, 0, 1, 0, 0)');
      await h.click('#langBtn');
      assert.equal(await flip(), 'none');
    }));

  await t.test('theme: system dark, stored light, unreadable storage, button', async () => {
    await withPage({ colorScheme: 'dark' }, async (h) => {
      assert.equal(await h.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      assert.equal(await h.page.evaluate(() => localStorage.getItem('corv-theme')), null);
      await h.click('#themeBtn');
      assert.equal(await h.page.evaluate(() => document.documentElement.dataset.theme), undefined);
      assert.equal(await h.page.evaluate(() => localStorage.getItem('corv-theme')), 'light');
      await h.click('#themeBtn');
      assert.equal(await h.page.evaluate(() => localStorage.getItem('corv-theme')), 'dark');
      assert.equal((await h.calls()).length, 1, 'the core hears nothing of the theme');
      await h.page.reload();
      await h.page.waitForSelector('#app section');
      assert.equal(await h.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
    });
    await withPage(
      { colorScheme: 'dark', init: { fn: () => localStorage.setItem('corv-theme', 'light') } },
      async (h) => assert.equal(await h.page.evaluate(() => document.documentElement.dataset.theme), undefined)
    );
    await withPage(
      {
        colorScheme: 'dark',
        init: { fn: () => Object.defineProperty(window, 'localStorage', { get() { throw new Error('denied'); } }) },
      },
      async (h) => {
        assert.equal(await h.page.evaluate(() => document.documentElement.dataset.theme), undefined);
        await h.click('#themeBtn');
        assert.equal(await h.page.evaluate(() => document.documentElement.dataset.theme), 'dark');
      }
    );
  });

  await t.test('reduced motion stops the entry animation and the cursor blink', async () => {
    for (const [motion, want] of [['reduce', 'none'], ['no-preference', 'enter']]) {
      await withPage({ reducedMotion: motion, replies: { get_snapshot: { ok: F.connected } } }, async (h) => {
        const names = await h.page.evaluate(() => [
          getComputedStyle(document.querySelector('.screen')).animationName,
          getComputedStyle(document.querySelector('.cursor')).animationName,
        ]);
        assert.deepEqual(names, [want, want === 'none' ? 'none' : 'blink']);
      });
    }
  });
});

test('a health event before the first snapshot answers is kept over its older health', () =>
  withPage({ replies: { get_snapshot: { hold: true } }, waitRender: false }, async (h) => {
    await h.page.waitForFunction(() => window.__fake.held.get_snapshot && window.__fake.held.get_snapshot.length === 1);
    await h.emit('health', { health: { state: 'low_balance', balance_micro: 400000 }, failures: 0 });
    await h.release('get_snapshot', { ok: F.connected });
    await h.page.waitForSelector('.terminal-win');
    assert.equal(await h.text('.status'), 'موجودی کم');
  }));

test('a snapshot asked for before a health event does not undo it; one asked for after it wins', async (t) => {
  const low = { state: 'low_balance', balance_micro: 400000 };
  const connectedNoHealth = { ...F.connected, health: null };
  // Each case: how the snapshot after "state-changed" or "linked" and the "health"
  // event meet, and the status shown at the end.
  const cases = [
    { name: 'state-changed, then health, then the snapshot', start: F.connected, trigger: ['state-changed', null], eventWhileAsked: true, answer: F.connected, status: 'موجودی کم' },
    { name: 'health, then state-changed and its snapshot', start: F.connected, trigger: ['state-changed', null], eventWhileAsked: false, answer: F.connected, status: 'وصل' },
    { name: 'linked, then health, then the snapshot', start: F.unlinked, trigger: ['link', { status: 'linked', detail: null }], eventWhileAsked: true, answer: connectedNoHealth, status: 'موجودی کم' },
    { name: 'health, then linked and its snapshot', start: F.unlinked, trigger: ['link', { status: 'linked', detail: null }], eventWhileAsked: false, answer: connectedNoHealth, status: 'در حال بررسی…' },
  ];
  for (const c of cases) {
    await t.test(c.name, () =>
      withPage({ replies: { get_snapshot: { ok: c.start } } }, async (h) => {
        await h.reply('get_snapshot', { hold: true });
        if (!c.eventWhileAsked) await h.emit('health', { health: low, failures: 0 });
        await h.emit(c.trigger[0], c.trigger[1]);
        await h.page.waitForFunction(() => window.__fake.held.get_snapshot && window.__fake.held.get_snapshot.length === 1);
        if (c.eventWhileAsked) await h.emit('health', { health: low, failures: 0 });
        await h.release('get_snapshot', { ok: c.answer });
        await h.page.waitForSelector('.terminal-win');
        assert.equal(await h.text('.status'), c.status);
      }));
  }
});

test('the policy blocks outside fetches and scripts', () =>
  withPage({}, async (h) => {
    const result = await h.page.evaluate(async (origin) => {
      const violations = [];
      document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
      let fetched;
      try {
        await fetch(origin + '/data');
        fetched = 'allowed';
      } catch (e) {
        fetched = 'blocked';
      }
      const script = await new Promise((resolve) => {
        const s = document.createElement('script');
        s.src = origin + '/evil.js';
        s.onload = () => resolve('loaded');
        s.onerror = () => resolve('blocked');
        document.head.appendChild(s);
      });
      let evaluated;
      try {
        // eslint-disable-next-line no-new-func
        new Function('return 1')();
        evaluated = 'allowed';
      } catch (e) {
        evaluated = 'blocked';
      }
      await new Promise((r) => setTimeout(r, 50));
      return { fetched, script, evaluated, outside: !!window.__outside, violations };
    }, env.outside.origin);
    assert.equal(result.fetched, 'blocked');
    assert.equal(result.script, 'blocked');
    assert.equal(result.evaluated, 'blocked');
    assert.equal(result.outside, false);
    assert.ok(result.violations.some((v) => v.startsWith('connect-src')), JSON.stringify(result.violations));
    assert.deepEqual(env.outside.hits, []);
  }));
