// Loads the page's plain scripts into a fresh context, as the page does:
// one shared global scope, no module system, no document.
'use strict';
const fs = require('fs');
const path = require('path');
const vm = require('vm');

const UI = path.resolve(__dirname, '..', '..', 'ui');

function loadPage(opts = {}) {
  const ctx = vm.createContext({ console });
  const files = opts.files || ['i18n.js', 'logos.js', 'app.js'];
  for (const f of files) {
    vm.runInContext(fs.readFileSync(path.join(UI, f), 'utf8'), ctx, { filename: f });
  }
  return {
    ctx,
    run: (code) => vm.runInContext(code, ctx),
    json: (code) => JSON.parse(JSON.stringify(vm.runInContext(code, ctx))),
    // Calls a page function by name with JSON-safe arguments.
    // Objects come back through JSON so that they compare with this realm's.
    call: (fn, ...args) => {
      const r = vm.runInContext(fn, ctx)(...args);
      return r !== null && typeof r === 'object' ? JSON.parse(JSON.stringify(r)) : r;
    },
    setLang: (l) => vm.runInContext(`lang = ${JSON.stringify(l)}`, ctx),
  };
}

module.exports = { loadPage, UI };
