'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const { loadPage, UI } = require('./load');

const KEYS = ('switchLang switchLangLabel theme welcomeTitle welcomeSub step1 step2 step3 step4 linkBtn ' +
  'linkHint starting confirmTitle confirmSub waiting reopen cancel retry keyLimit openKeys netWait denied ' +
  'expired linkFailed toolTitle toolSub account unlinkAccount installed notFound notFoundNote ' +
  'desc-claude-code desc-codex desc-hermes fileStore next back backToTool backToConnected backToCompanies ' +
  'modelTitle companySub modelSub balance unlimited lowBalance topUp perMillion input output taskCost ' +
  'perDollar cheapest offlineNote unlinkedTitle conflictTitle conflictFix newTerminalsTitle keepOpenTitle ' +
  'details terminal copy copied disconnectHint free freeNote modelCount modelCountOne fromPerTask ' +
  'assumption noModels modelsFailed connectBtn connectedTitle connectedSub stConnected stReconnecting ' +
  'stOffline stLow stUnlinked stChecking unlinkedNote relink howStart newTerminals ownHome keepOpen ' +
  'conflicts hideTray quit changeModel disconnect relay tool model closeTitle closeBody quitWarnTitle ' +
  'quitWarnBody quitAnyway removeHint removeAll removeTitle removeBody unlinkTitle unlinkBody ' +
  'unlinkOffline confirmUnlink error').split(' ');

const PLACEHOLDERS = {
  taskCost: ['cost'], perDollar: ['n'], modelCount: ['n'], modelCountOne: ['n'], fromPerTask: ['cost'],
  assumption: ['in', 'cached', 'out'], connectBtn: ['tool'], connectedTitle: ['tool'],
  connectedSub: ['tool', 'model'], ownHome: ['tool'], conflicts: ['file'], disconnect: ['tool'],
  closeBody: ['tool'], error: ['msg'],
};

test('text table', async (t) => {
  const page = loadPage();
  const S = page.json('STRINGS');

  await t.test('both languages hold the 109 keys in order, none empty', () => {
    assert.equal(KEYS.length, 109);
    for (const l of ['fa', 'en']) {
      assert.deepEqual(Object.keys(S[l]), KEYS, l);
      for (const k of KEYS) assert.ok(typeof S[l][k] === 'string' && S[l][k].trim() !== '', `${l}.${k}`);
    }
  });

  await t.test('placeholders are the same in both languages and only where expected', () => {
    for (const l of ['fa', 'en']) {
      for (const k of KEYS) {
        const found = [...S[l][k].matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();
        assert.deepEqual(found, (PLACEHOLDERS[k] || []).slice().sort(), `${l}.${k}`);
      }
    }
  });

  // Every English text that is fixed word for word, and the two texts of the
  // language button on the Persian side.
  const EXACT = [
    ['switchLang', 'FA'],
    ['switchLangLabel', 'تغییر به فارسی'],
    ['starting', 'Getting ready…'],
    ['waiting', 'Waiting for your approval…'],
    ['keyLimit', 'Your account has 10 active keys. Revoke one in the dashboard; the app continues by itself afterwards.'],
    ['openKeys', 'Open keys in the dashboard'],
    ['netWait', 'No internet connection; trying again…'],
    ['denied', 'The link request was denied. If that was a mistake, try again.'],
    ['expired', 'This code has expired. Try again.'],
    ['installed', 'Installed'],
    ['notFound', 'Not found'],
    ['fileStore', 'This computer\'s secure keychain wasn\'t available, so the connection key is stored in a file only your user account can open.'],
    ['unlimited', 'Unlimited'],
    ['lowBalance', 'Your balance is low. Add credit so your work doesn\'t stop.'],
    ['taskCost', 'About {cost} per typical task'],
    ['perDollar', 'about {n} such tasks per $1'],
    ['cheapest', 'Cheapest'],
    ['offlineNote', 'The app keeps retrying automatically. Check your internet connection.'],
    ['unlinkedTitle', 'The connection key was revoked'],
    ['copied', 'Copied'],
    ['free', 'Free'],
    ['freeNote', 'Free for now; it does not use your credit'],
    ['modelCount', '{n} models'],
    ['modelCountOne', '{n} model'],
    ['fromPerTask', 'from {cost} per task'],
    ['assumption', 'An estimate, not a quote: one typical tool step with {in}k input tokens ({cached}k from cache) and {out}k output tokens. Real cost varies with the task.'],
    ['noModels', 'No suitable model was found for this tool.'],
    ['modelsFailed', 'Could not load the model list. Check your internet connection.'],
    ['connectBtn', 'Connect {tool}'],
    ['connectedTitle', '{tool} is connected'],
    ['connectedSub', '{tool} uses {model} through Corvane.'],
    ['stConnected', 'Connected'],
    ['stReconnecting', 'Reconnecting…'],
    ['stOffline', 'Can\'t reach Corvane'],
    ['stLow', 'Low balance'],
    ['stUnlinked', 'Key revoked'],
    ['stChecking', 'Checking…'],
    ['unlinkedNote', 'This app\'s key was revoked in the dashboard or has expired. Link your account again to continue.'],
    ['ownHome', 'On Windows, these terminals use a separate {tool} folder: your settings are copied into it, but its session history is separate from your usual one.'],
    ['keepOpen', 'It can stay in the system tray (next to the clock). Terminals that use Corvane keep working while the app runs, even after you disconnect; they stop when you quit the app.'],
    ['conflicts', 'Your {file} sets these values in env, and they take priority over Corvane\'s settings:'],
    ['disconnect', 'Disconnect {tool} from Corvane'],
    ['closeTitle', 'Close the window?'],
    ['closeBody', 'Hide the app in the system tray (next to the clock) and {tool} keeps working. If you quit, terminals that use Corvane stop.'],
    ['quitWarnTitle', 'Quit Corvane Connect?'],
    ['quitWarnBody', 'A terminal used Corvane in the last 30 minutes. If you quit, terminals that use Corvane stop until you open the app again.'],
    ['removeHint', 'The app\'s terminal settings are still on this computer.'],
    ['removeTitle', 'Remove Corvane Connect\'s settings completely?'],
    ['removeBody', 'This removes the app\'s marked block from your shell startup files (such as .bashrc), the app\'s env files and the Corvane provider in Hermes. Everything else in those files stays exactly as it is.'],
    ['unlinkTitle', 'Unlink your account?'],
    ['unlinkBody', 'This app\'s key is revoked and the app\'s terminal settings are removed completely.'],
    ['unlinkOffline', 'You are offline: the key was removed from this computer but is still active in the dashboard. Revoke it under Keys.'],
    ['error', 'Error: {msg}'],
    ['linkHint', 'corvane.ai opens in your browser. Log in or create an account, then approve the link.'],
    ['linkFailed', 'Could not reach corvane.ai. Check your internet connection and try again.'],
    ['relay', 'Local relay'],
  ];
  for (const [key, want] of EXACT) {
    await t.test(`en.${key}`, () => assert.equal(S.en[key], want));
  }
  await t.test('the Persian language button names English', () => {
    assert.equal(S.fa.switchLang, 'EN');
    assert.equal(S.fa.switchLangLabel, 'Switch to English');
  });

  await t.test('Persian texts: Persian digits, product word in Latin letters, domain named', () => {
    const fa = S.fa;
    for (const k of KEYS) {
      if (k === 'switchLangLabel') continue; // written in English on purpose
      assert.doesNotMatch(fa[k], /[0-9]/, `fa.${k} has a Western digit`);
    }
    assert.match(fa.keyLimit, /۱۰/);
    assert.match(fa.quitWarnBody, /۳۰/);
    assert.doesNotMatch(fa.quitWarnTitle, /Corvane/);
    assert.match(fa.linkHint, /corvane\.ai/);
    assert.match(fa.linkFailed, /corvane\.ai/);
    assert.equal(fa.modelCount, fa.modelCountOne);
    for (const k of KEYS) assert.doesNotMatch(fa[k], /کوروان|کُروان/, `fa.${k}`);
    for (const k of KEYS) assert.doesNotMatch(S.en[k], /\b(dollars?|tomans?|rials?|Iran)\b/i, `en.${k}`);
  });
});

test('t, th, esc, p', async (t) => {
  const page = loadPage();
  page.run(`STRINGS.fa.__only_en = ""; STRINGS.en.__only_en = "English {x}";
            STRINGS.fa.__both = "فا {a} و {a}"; STRINGS.en.__both = "en {a}";
            STRINGS.en.__markup = "<b>{v}</b> & 'q'";`);
  const cases = [
    ['fa', 'free', undefined, 'رایگان'],
    ['en', 'free', undefined, 'Free'],
    ['fa', '__only_en', { x: 1 }, 'English 1'],
    ['fa', '__missing', undefined, '__missing'],
    ['fa', '__both', { a: 'X', b: 'unused' }, 'فا X و X'],
    ['en', 'error', { msg: '{msg}' }, 'Error: {msg}'],
    ['en', 'connectedSub', { tool: 'Codex CLI', model: 'gpt-5' }, 'Codex CLI uses gpt-5 through Corvane.'],
    ['en', 'connectBtn', {}, 'Connect {tool}'],
  ];
  for (const [lang, key, values, want] of cases) {
    await t.test(`${lang} ${key}`, () => {
      page.setLang(lang);
      assert.equal(page.call('t', key, values), want);
    });
  }
  await t.test('th escapes the text but not the values', () => {
    page.setLang('en');
    assert.equal(page.call('th', '__markup', { v: '<i>x</i>' }), '&lt;b&gt;<i>x</i>&lt;/b&gt; &amp; &#39;q&#39;');
  });
  await t.test('esc', () => {
    assert.equal(page.call('esc', `<a href="x">'&'</a>`), '&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;');
    assert.equal(page.call('esc', null), '');
    assert.equal(page.call('esc', undefined), '');
    assert.equal(page.call('esc', 0), '0');
  });
  await t.test('p escapes', () => {
    page.setLang('en');
    assert.equal(page.call('p', 'error', { msg: '<x>' }), '<p>Error: &lt;x&gt;</p>');
  });
});

test('usd', async (t) => {
  const page = loadPage();
  const cases = [
    [12500000, 2, '$12.5'],
    [10000000, undefined, '$10'],
    [150000, undefined, '$0.15'],
    [12345, undefined, '$0.012'],
    [2500, undefined, '$0.0025'],
    [999999, undefined, '$1'],
    [40, undefined, '$0'],
    [-500000, 2, '$-0.5'],
    [1234567, undefined, '$1.23'],
    [10000, undefined, '$0.01'],
    [9999, undefined, '$0.01'],
    [5000000, 2, '$5'],
    [123456789, 0, '$123'],
  ];
  for (const [micro, dec, want] of cases) {
    await t.test(`${micro} ${dec}`, () => assert.equal(page.call('usd', micro, dec), want));
  }
});

test('digits and counts', async (t) => {
  const page = loadPage();
  await t.test('Persian digits and separators only in Persian', () => {
    page.setLang('fa');
    assert.equal(page.call('digits', '$1,234.50'), '$۱\u066C۲۳۴\u066B۵۰');
    assert.equal(page.call('digits', '0123456789'), '۰۱۲۳۴۵۶۷۸۹');
    page.setLang('en');
    assert.equal(page.call('digits', '$1,234.50'), '$1,234.50');
  });
  await t.test('money in Persian', () => {
    page.setLang('fa');
    assert.equal(page.call('money', 10000000, 2), '<span class="price">$۱۰</span>');
    assert.equal(page.call('money', 12500000, 2), '<span class="price">$۱۲\u066B۵</span>');
  });
  await t.test('tasks per dollar', () => {
    page.setLang('fa');
    assert.equal(page.call('perDollarText', 1234), '۱\u066C۲۳۴');
    page.setLang('en');
    assert.equal(page.call('perDollarText', 1234567), '1,234,567');
    assert.equal(page.call('perDollarText', 999), '999');
  });
  await t.test('countText', () => {
    page.setLang('en');
    assert.equal(page.call('countText', 1), '1 model');
    assert.equal(page.call('countText', 0), '0 models');
    assert.equal(page.call('countText', 12), '12 models');
    page.setLang('fa');
    assert.equal(page.call('countText', 12), '۱۲ مدل');
  });
  await t.test('assumption', () => {
    const m = { input_tokens: 30000, cached_tokens: 20000, output_tokens: 2500 };
    page.setLang('en');
    assert.match(page.call('assumption' + 'Text', m), /with 30k input tokens \(20k from cache\) and 2\.5k output/);
    page.setLang('fa');
    const fa = page.call('assumptionText', m);
    assert.match(fa, /۳۰ هزار/);
    assert.match(fa, /۲\u066B۵ هزار/);
  });
  await t.test('estimate texts of a model row', () => {
    page.setLang('en');
    page.run('chosen = null');
    const row = page.call('modelRow', {
      slug: 'a/b', name: 'B', provider: 'a', input_price: 3000000, output_price: 15000000,
      estimate: { task_micro: 12345, tasks_per_dollar: 81 },
    }, true);
    assert.match(row, /About <span class="price">\$0\.012<\/span> per typical task/);
    assert.match(row, /about 81 such tasks per \$1/);
    assert.match(row, /Cheapest/);
    const free = page.call('modelRow', {
      slug: 'f', name: 'F', provider: 'a', input_price: 0, output_price: 0,
      estimate: { task_micro: 0, tasks_per_dollar: 0 },
    }, false);
    assert.match(free, /<span class="price">Free<\/span>/);
    assert.match(free, /Free for now; it does not use your credit<\/span>/);
    assert.doesNotMatch(free, /such tasks/);
    assert.doesNotMatch(free, /Cheapest/);
  });
});

test('company groups and provider names', async (t) => {
  const page = loadPage();
  await t.test('runs of one provider, in the given order', () => {
    const choices = ['anthropic', 'anthropic', 'openai', 'google', 'openai'].map((p, i) => ({ provider: p, slug: 's' + i }));
    const groups = page.call('companyGroups', choices);
    assert.deepEqual(
      groups.map((g) => [g.provider, g.choices.map((c) => c.slug)]),
      [['anthropic', ['s0', 's1']], ['openai', ['s2']], ['google', ['s3']], ['openai', ['s4']]]
    );
    assert.equal(page.call('companyGroups', []).length, 0);
  });
  await t.test('providerName', () => {
    for (const [id, want] of [['xai', 'xAI'], ['moonshot', 'Moonshot'], ['zhipu', 'Zhipu'], ['', '?'], [null, '?'], ['aBC', 'ABC']]) {
      assert.equal(page.call('providerName', id), want);
    }
  });
  await t.test('logo: pack paths, or the first letter', () => {
    const known = page.call('logo', 'openai', false);
    assert.match(known, /^<span class="logo-mark" aria-hidden="true"><svg width="18" height="18" viewBox="0 0 24 24" fill="#FFFFFF" fill-rule="evenodd"><path /);
    assert.match(page.call('logo', 'qwen', true), /class="logo-mark sm".*width="15"/);
    assert.match(page.call('logo', 'moonshot', false), /<b>M<\/b>/);
    assert.match(page.call('logo', 'zhipu', false), /<b>Z<\/b>/);
  });
});

test('status pill table', () => {
  const page = loadPage();
  const cases = [
    [null, 0, '', 'stChecking'],
    [{ state: 'connected', balance_micro: 5, unlimited: false }, 0, 'ok', 'stConnected'],
    [{ state: 'low_balance', balance_micro: 5 }, 0, 'warn', 'stLow'],
    [{ state: 'unlinked' }, 0, 'bad', 'stUnlinked'],
    [{ state: 'offline', error: 'x' }, 0, 'warn', 'stReconnecting'],
    [{ state: 'offline', error: 'x' }, 2, 'warn', 'stReconnecting'],
    [{ state: 'offline', error: 'x' }, 3, 'bad', 'stOffline'],
    [{ state: 'offline', error: 'x' }, 7, 'bad', 'stOffline'],
    [{ state: 'something-new' }, 3, 'bad', 'stOffline'],
    [{ state: 'connected' }, 9, 'ok', 'stConnected'],
  ];
  for (const [health, failures, tone, key] of cases) {
    assert.deepEqual(page.call('pillState', health, failures), { tone, key }, JSON.stringify([health, failures]));
  }
});

test('logo table from the icon pack', () => {
  const text = fs.readFileSync(path.join(UI, 'logos.js'), 'utf8');
  assert.match(text, /MIT License/);
  assert.match(text, /Copyright \(c\) 2023 LobeHub/);
  const page = loadPage();
  const L = page.json('LOGOS');
  assert.deepEqual(Object.keys(L).sort(),
    ['anthropic', 'claude-code', 'codex', 'deepseek', 'google', 'hermes', 'meta', 'mistral', 'openai', 'qwen', 'xai']);
  for (const [id, markup] of Object.entries(L)) {
    assert.match(markup, /^(<path( clip-rule="evenodd")? d="[^"<>]+"( fill-rule="evenodd")?\/>)+$/, id);
  }
});

// The page never sorts the model list, so its fixtures must be in the order the core
// gives: the tool's own provider first, then providers by their cheapest model and
// then by id, each provider's models cheapest first and then by slug.
test('the model-list fixtures are in the core\'s order', async (t) => {
  const F = require('./fixtures');
  const bytes = (a, b) => Buffer.compare(Buffer.from(a), Buffer.from(b));
  for (const [toolId, list] of Object.entries(F.modelsByTool)) {
    await t.test(toolId, () => {
      const preferred = F.preferredProvider[toolId];
      const min = {};
      for (const c of list.choices) {
        const task = c.estimate.task_micro;
        min[c.provider] = c.provider in min ? Math.min(min[c.provider], task) : task;
      }
      const key = (c, i) => ({ c, i, other: preferred === null || c.provider !== preferred });
      const sorted = list.choices.map(key).sort((a, b) =>
        (a.other - b.other) ||
        (min[a.c.provider] - min[b.c.provider]) ||
        bytes(a.c.provider, b.c.provider) ||
        (a.c.estimate.task_micro - b.c.estimate.task_micro) ||
        bytes(a.c.slug, b.c.slug) ||
        (a.i - b.i)
      ).map((k) => k.c.slug);
      assert.deepEqual(list.choices.map((c) => c.slug), sorted);
      if (preferred) assert.equal(list.choices[0].provider, preferred);
    });
  }
});
