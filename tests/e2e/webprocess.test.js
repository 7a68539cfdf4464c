// The page's web process dying under the window: the window loads its page again and
// stays usable; a process that keeps dying is left dead and the program runs on.
'use strict';
const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const h = require('./harness');

// The processes below `pid`, as [pid, name] pairs, read from /proc.
function descendants(pid) {
  const parent = new Map();
  const name = new Map();
  for (const e of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = fs.readFileSync('/proc/' + e + '/stat', 'utf8');
      // pid (comm) state ppid ...; the name may hold spaces and parentheses.
      const close = stat.lastIndexOf(')');
      name.set(Number(e), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(e), Number(stat.slice(close + 2).split(' ')[1]));
    } catch (err) {
      // gone meanwhile
    }
  }
  const out = [];
  const walk = (p) => {
    for (const [child, pp] of parent) {
      if (pp === p) {
        out.push([child, name.get(child)]);
        walk(child);
      }
    }
  };
  walk(pid);
  return out;
}

// The program that this test's driver started, and its web process (the kernel cuts
// the name to 15 characters).
function program(ctx) {
  const found = descendants(ctx.driver.child.pid).filter(([, n]) => n === 'corvane-connect');
  return found.length === 1 ? found[0][0] : 0;
}
function webProcess(appPid) {
  const found = descendants(appPid).filter(([, n]) => n.startsWith('WebKitWebProces'));
  return found.length === 1 ? found[0][0] : 0;
}
function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (e) {
    return false;
  }
}

// WebKit ends the driver's session when the page's web process of a driven window dies,
// so what follows a kill goes through X (a real click) and the program's own files.
async function launchKnown(t) {
  const ctx = await h.launch(null);
  let app = 0;
  // The program is ended with the test, before its folders go: once its session is
  // gone, the driver no longer ends it.
  t.after(async () => {
    if (app && alive(app)) process.kill(app, 'SIGKILL');
    await ctx.close();
  });
  app = await h.waitFor('the program', () => program(ctx));
  const web = await h.waitFor('the web process', () => webProcess(app));
  return { ctx, app, web };
}

// The middle of the link button in the window, from the page as the driver sees it.
async function linkButtonCentre(d) {
  await h.waitFor('the link button', () => d.find('[data-act="link"]'));
  return d.execute(() => {
    const r = document.querySelector('[data-act="link"]').getBoundingClientRect();
    return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
  });
}

// Each kill waits this long after the process started: WebKit's sandboxed launch of the
// next process ends the whole program (readPIDFromPeer) when the one before it dies
// within moments of its start. A page in use dies later in its life than that.
const SETTLE_MS = 1000;

const opened = (ctx) => (fs.existsSync(ctx.user.opened) ? fs.readFileSync(ctx.user.opened, 'utf8').trim() : '');

test('a killed web process is replaced: the page comes back and the link button opens the approval page', async (t) => {
  const { ctx, app, web } = await launchKnown(t);
  const at = await linkButtonCentre(ctx.driver);
  await h.sleep(SETTLE_MS);
  process.kill(web, 'SIGKILL');
  await h.waitFor('a new web process', () => {
    const p = webProcess(app);
    return p && p !== web;
  });
  // Clicked until the new page has loaded and takes the click.
  const url = await h.waitFor('the approval page in the browser', async () => {
    if (!opened(ctx)) await h.xclick(ctx.env, at.x, at.y);
    await h.sleep(400);
    return opened(ctx);
  }, 30000);
  assert.match(url, new RegExp('^' + ctx.service.url + '/device\\?code=[A-Z0-9]{4}-[A-Z0-9]{4}$'));
  assert.ok(alive(app));
  assert.match(ctx.driver.child.out, /the page's web process crashed; loading the page again/);
});

test('a web process that keeps dying is left dead after the third time; the program runs on', async (t) => {
  const { ctx, app, web } = await launchKnown(t);
  let current = web;
  const killed = [];
  for (let i = 0; i < 3; i++) {
    await h.sleep(SETTLE_MS);
    process.kill(current, 'SIGKILL');
    killed.push(current);
    if (i < 2) {
      current = await h.waitFor('a new web process', () => {
        const p = webProcess(app);
        return p && !killed.includes(p) ? p : 0;
      });
    }
  }
  await h.waitFor('the program to give up', () => /3 times within 30 s; the page is not loaded again/.test(ctx.driver.child.out));
  await h.sleep(1000);
  assert.equal(webProcess(app), 0, 'no new web process');
  assert.ok(alive(app), 'the program runs');
  // Its relay still answers (a caller without the token is refused).
  const state = JSON.parse(fs.readFileSync(ctx.user.stateFile, 'utf8'));
  const r = await fetch('http://127.0.0.1:' + state.relay_port + '/v1/models', { headers: { authorization: 'Bearer crv-wrong' } });
  assert.equal(r.status, 401);
});
