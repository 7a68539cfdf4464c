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
      await h.emit('link', { status: 'expired', detail: null });
      assert.equal(await $(h, '[data-act="pick-tool"]').count(), 3);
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
        ['anthropic', 'deepseek', 'google', 'openai', 'moonshot']);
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

  await t.test('a failed connect shows the error and frees the button', () =>
    withPage({ replies: { get_snapshot: { ok: F.linked }, connect_tool: { err: 'not linked' } } }, async (h) => {
      await toModels(h);
      await h.act('pick-company', '[data-id="openai"]');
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
      await h.act('pick-company', '[data-id="openai"]');
      await h.act('pick-model', '[data-slug="openai/gpt-5-mini"]');
      await h.act('back-companies');
      await h.act('back-tool');
      await h.act('pick-tool', '[data-id="claude-code"]');
      await h.act('to-models');
      await h.page.waitForSelector('.company.current[data-id="openai"]');
      await h.act('back-tool');
      await h.act('pick-tool', '[data-id="codex"]');
      await h.act('to-models');
      await h.page.waitForSelector('.company.current[data-id="anthropic"]');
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

test('a health event before the first snapshot is ignored', () =>
  withPage({ replies: { get_snapshot: { hold: true } }, waitRender: false }, async (h) => {
    await h.page.waitForFunction(() => window.__fake.held.get_snapshot && window.__fake.held.get_snapshot.length === 1);
    await h.emit('health', { health: { state: 'unlinked' }, failures: 0 });
    await h.release('get_snapshot', { ok: F.connected });
    await h.page.waitForSelector('.terminal-win');
    assert.equal(await h.text('.status'), 'وصل');
  }));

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
