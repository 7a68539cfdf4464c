/* Corvane Connect page: state, routing, actions and views.
   Everything shown comes from the core through window.corvane (see README.md);
   the page keeps nothing of its own but these variables. */
"use strict";

/* ---------- page state ---------- */

let snap = null;
let lang = "fa";
let view = "welcome";
let tool = null;
let models = null;
let modelsError = false;
let chosen = null;
let company = null;
let link = { phase: "idle" };
let busy = false;
let errorText = "";
let copied = false;
let lastView = null;
// The markup last written into the main region, or null when the region holds
// something else besides (the offline-unlink note).
let shownMarkup = null;
// "health" events seen so far, and the last one's payload: a snapshot that was asked
// for before an event answers with the older health, which must not undo the event.
let healthEvents = 0;
let lastHealth = null;

const COPY_MS = 1600;

/* ---------- bridge ---------- */

function invoke(name, args) {
  return window.corvane.invoke(name, args || {});
}

function listen(name, handler) {
  return window.corvane.listen(name, handler);
}

// A command that answers with a snapshot (get_snapshot, connect_tool, disconnect,
// remove_all, unlink). When a "health" event came while it was on its way, the
// event's health is newer than the one the snapshot was built with, and stays.
async function snapshotOf(name, args) {
  const asked = healthEvents;
  const s = await invoke(name, args);
  if (s && typeof s === "object" && healthEvents !== asked && lastHealth) {
    s.health = lastHealth.health;
    s.failures = lastHealth.failures;
  }
  return s;
}

/* ---------- texts ---------- */

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

function lookup(key) {
  const own = STRINGS[lang] && STRINGS[lang][key];
  if (typeof own === "string" && own !== "") return own;
  const en = STRINGS.en && STRINGS.en[key];
  if (typeof en === "string" && en !== "") return en;
  return key;
}

// One pass over the text, so that a value which itself looks like a
// placeholder is never filled in a second time.
function fill(text, values) {
  if (!values) return text;
  return text.replace(PLACEHOLDER, (whole, name) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole
  );
}

function t(key, values) {
  return fill(lookup(key), values);
}

// Like t, but for values that are markup: the text is escaped, the values are not.
function th(key, values) {
  return fill(esc(lookup(key)), values);
}

function esc(value) {
  if (value === null || value === undefined) return "";
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

function p(key, values) {
  return "<p>" + esc(t(key, values)) + "</p>";
}

/* ---------- formatting ---------- */

const FA = "۰۱۲۳۴۵۶۷۸۹";

function usd(micro, decimals) {
  const dollars = micro / 1000000;
  let places = decimals;
  if (places === undefined || places === null) {
    places = dollars >= 1 ? 2 : dollars >= 0.01 ? 3 : 4;
  }
  let text = dollars.toFixed(places);
  if (text.indexOf(".") >= 0) text = text.replace(/0+$/, "").replace(/\.$/, "");
  return "$" + text;
}

function digits(text) {
  const s = String(text);
  if (lang !== "fa") return s;
  let out = "";
  for (const ch of s) {
    if (ch >= "0" && ch <= "9") out += FA[ch.charCodeAt(0) - 48];
    else if (ch === ".") out += "\u066B";
    else if (ch === ",") out += "\u066C";
    else out += ch;
  }
  return out;
}

function groupThousands(n) {
  return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, ",");
}

function perDollarText(n) {
  return digits(groupThousands(n));
}

function kilo(n) {
  return digits(String(n / 1000));
}

function assumptionText(m) {
  return t("assumption", {
    in: kilo(m.input_tokens),
    cached: kilo(m.cached_tokens),
    out: kilo(m.output_tokens),
  });
}

function money(micro, decimals) {
  return '<span class="price">' + esc(digits(usd(micro, decimals))) + "</span>";
}

function countText(n) {
  return t(n === 1 ? "modelCountOne" : "modelCount", { n: digits(String(n)) });
}

const PROVIDERS = {
  openai: "OpenAI",
  anthropic: "Anthropic",
  google: "Google",
  xai: "xAI",
  deepseek: "DeepSeek",
  mistral: "Mistral",
  meta: "Meta",
  qwen: "Qwen",
  moonshot: "Moonshot",
};

function providerName(id) {
  if (id === null || id === undefined || id === "") return "?";
  if (Object.prototype.hasOwnProperty.call(PROVIDERS, id)) return PROVIDERS[id];
  const s = String(id);
  return s.charAt(0).toUpperCase() + s.slice(1);
}

// Runs of consecutive choices of one provider, in the core's order.
function companyGroups(choices) {
  const groups = [];
  for (const c of choices || []) {
    const last = groups[groups.length - 1];
    if (last && last.provider === c.provider) last.choices.push(c);
    else groups.push({ provider: c.provider, choices: [c] });
  }
  return groups;
}

function pillState(health, failures) {
  if (!health) return { tone: "", key: "stChecking" };
  switch (health.state) {
    case "connected":
      return { tone: "ok", key: "stConnected" };
    case "low_balance":
      return { tone: "warn", key: "stLow" };
    case "unlinked":
      return { tone: "bad", key: "stUnlinked" };
    default:
      return (failures || 0) < 3
        ? { tone: "warn", key: "stReconnecting" }
        : { tone: "bad", key: "stOffline" };
  }
}

function errText(e) {
  if (typeof e === "string") return e;
  if (e && typeof e.message === "string") return e.message;
  return String(e);
}

/* ---------- building blocks ---------- */

const SVG_OPEN =
  '<svg viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round">';

const ICONS = {
  info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5"/><path d="M12 7.5h.01"/>',
  alert: '<path d="M10.3 3.9L2.4 17.5A2 2 0 0 0 4.1 20.5h15.8a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z"/><path d="M12 9v4"/><path d="M12 17h.01"/>',
  terminal: '<path d="M4 17l6-5-6-5"/><path d="M12 19h8"/>',
  key: '<circle cx="7.5" cy="15.5" r="4.5"/><path d="M10.7 12.3L21 2"/><path d="M16 7l3 3"/><path d="M19 4l2 2"/>',
  wifi: '<path d="M2 2l20 20"/><path d="M8.5 16.4a5 5 0 0 1 7 0"/><path d="M5 12.9a10 10 0 0 1 5.2-2.7"/><path d="M19 12.9a10 10 0 0 0-2.3-1.7"/><path d="M2 8.8a15 15 0 0 1 4.2-2.6"/><path d="M10.7 5a15 15 0 0 1 11.3 3.8"/><path d="M12 20h.01"/>',
  copy: '<rect x="9" y="9" width="12" height="12" rx="2"/><path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1"/>',
  check: '<path d="M20 6L9 17l-5-5"/>',
};

function ico(name) {
  return '<span class="ico" aria-hidden="true">' + SVG_OPEN + (ICONS[name] || "") + "</svg></span>";
}

function steps(n) {
  let html = '<div class="steps" aria-hidden="true">';
  for (let i = 1; i <= 4; i++) html += i <= n ? '<span class="on"></span>' : "<span></span>";
  return html + "</div>";
}

// kind: "info", "warn", "danger", or "" for a plain note; icon may be omitted.
function note(kind, icon, title, body, attrs) {
  let cls = "note";
  if (kind) cls += " " + kind;
  if (icon) cls += " has-ico";
  return (
    '<div class="' + cls + '"' + (attrs || "") + ">" +
    (icon ? ico(icon) : "") +
    '<div class="note-body">' +
    (title ? '<b class="note-title">' + esc(title) + "</b>" : "") +
    body +
    "</div></div>"
  );
}

function plainNote(key) {
  return note("", null, null, p(key));
}

function btn(act, cls, label, extra) {
  return (
    '<button type="button" class="btn ' + cls + '" data-act="' + act + '"' + (extra || "") + ">" +
    label + "</button>"
  );
}

// A button text with the tool's name set into it. One span, so that the button's
// flex gap does not open up around the name.
function toolLabel(key, toolName) {
  return "<span>" + th(key, { tool: ltr(toolName) }) + "</span>";
}

function backBtn(action, labelKey) {
  const label = esc(t(labelKey));
  return (
    '<button type="button" class="back" data-act="' + action + '" aria-label="' + label +
    '" title="' + label + '">' +
    '<svg class="back-arrow" aria-hidden="true" viewBox="0 0 24 24" width="16" height="16" fill="none" stroke="currentColor" stroke-width="2" stroke-linecap="round" stroke-linejoin="round"><path d="M19 12H5"/><path d="M11 6l-6 6 6 6"/></svg>' +
    "<span>" + esc(t("back")) + "</span></button>"
  );
}

function ltr(text) {
  return '<bdi class="ltr" dir="ltr">' + esc(text) + "</bdi>";
}

// A model slug inside running text: isolated like a name, but free to break, since a
// slug can be longer than the narrowest window is wide.
function ltrSlug(text) {
  return '<bdi class="ltr slug-text" dir="ltr">' + esc(text) + "</bdi>";
}

function accountBar() {
  const email = snap && snap.email;
  return (
    '<div class="account"><span class="account-text">' + esc(t("account")) + ": " +
    ltr(email || "") + "</span>" +
    btn("unlink", "sm outline-danger", esc(t("unlinkAccount"))) +
    "</div>"
  );
}

function errorLine() {
  if (!errorText) return "";
  return '<p class="error" role="alert">' + esc(t("error", { msg: errorText })) + "</p>";
}

function logo(id, small) {
  const cls = "logo-mark" + (small ? " sm" : "");
  const paths = typeof LOGOS === "object" && LOGOS && Object.prototype.hasOwnProperty.call(LOGOS, id) ? LOGOS[id] : null;
  if (paths) {
    const size = small ? 15 : 18;
    return (
      '<span class="' + cls + '" aria-hidden="true"><svg width="' + size + '" height="' + size +
      '" viewBox="0 0 24 24" fill="#FFFFFF" fill-rule="evenodd">' + paths + "</svg></span>"
    );
  }
  return '<span class="' + cls + '" aria-hidden="true"><b>' + esc(providerName(id).charAt(0)) + "</b></span>";
}

function toolInfo(id) {
  const tools = (snap && snap.tools) || [];
  for (const x of tools) if (x.id === id) return x;
  return { id: id, name: id, command: id, installed: false };
}

function statusPill() {
  const s = pillState(snap && snap.health, snap && snap.failures);
  return '<span class="status' + (s.tone ? " " + s.tone : "") + '">' + esc(t(s.key)) + "</span>";
}

function balanceBox() {
  const h = snap && snap.health;
  if (!h || (h.state !== "connected" && h.state !== "low_balance")) return "";
  const low = h.state === "low_balance";
  const amount = !low && h.unlimited === true ? esc(t("unlimited")) : money(h.balance_micro, 2);
  let html =
    '<div class="card balance' + (low ? " is-low" : "") + '"><div class="bal-row"><span>' +
    esc(t("balance")) + ": <b>" + amount + "</b></span>" +
    btn("open", "sm " + (low ? "primary" : "ghost"), esc(t("topUp")), ' data-path="/dashboard#billing"') +
    "</div>";
  if (low) html += '<div class="low-note">' + ico("alert") + "<span>" + esc(t("lowBalance")) + "</span></div>";
  return html + "</div>";
}

function intro(titleKey, subKey) {
  return '<div class="intro"><h1>' + esc(t(titleKey)) + '</h1><p class="sub">' + esc(t(subKey)) + "</p></div>";
}

function screen(html) {
  return '<section class="screen">' + html + "</section>";
}

/* ---------- views ---------- */

function renderWelcome() {
  const phase = link.phase;
  let html = steps(1);
  if (phase === "idle" || phase === "failed" || phase === "starting") {
    html += intro("welcomeTitle", "welcomeSub");
    html += '<ol class="how">';
    for (const k of ["step1", "step2", "step3", "step4"]) html += "<li>" + esc(t(k)) + "</li>";
    html += "</ol>";
    if (phase === "failed") {
      html += note("danger", "alert", null, p("linkFailed")) + '<div style="height:12px"></div>';
    }
    const starting = phase === "starting";
    html += errorLine();
    html += btn("link", "primary full", esc(t(starting ? "starting" : "linkBtn")), starting ? " disabled" : "");
    html += note("info", "info", null, p("linkHint"));
  } else if (phase === "denied" || phase === "expired") {
    html += intro("confirmTitle", "confirmSub");
    html += note("warn", null, null, p(phase));
    html += errorLine();
    html += btn("link", "primary full", esc(t("retry")));
  } else {
    html += intro("confirmTitle", "confirmSub");
    const code = link.user_code;
    html += '<div class="code-big" dir="ltr" aria-label="' + esc(code) + '">' + esc(code) + "</div>";
    html += '<div class="wait"><span class="spinner" aria-hidden="true"></span><span>' + esc(t("waiting")) + "</span></div>";
    if (phase === "key_limit") {
      html += note(
        "warn", null, null,
        p("keyLimit") + "<div>" + btn("open", "ghost sm", esc(t("openKeys")), ' data-path="/dashboard#keys"') + "</div>"
      );
    }
    if (phase === "network") html += plainNote("netWait");
    html += errorLine();
    html += '<div class="row">' + btn("reopen", "ghost", esc(t("reopen"))) + btn("link-cancel", "ghost", esc(t("cancel"))) + "</div>";
  }
  return screen(html);
}

function renderTool() {
  let html = steps(2);
  if (snap && snap.connection) html += backBtn("back-connected", "backToConnected");
  html += accountBar();
  html += "<h1>" + esc(t("toolTitle")) + '</h1><p class="sub">' + esc(t("toolSub")) + "</p>";
  html += '<div class="choices">';
  for (const x of (snap && snap.tools) || []) {
    html +=
      '<button type="button" class="choice has-logo" data-act="pick-tool" data-id="' + esc(x.id) +
      '" aria-pressed="' + (x.id === tool ? "true" : "false") + '">' +
      logo(x.id) +
      '<span class="c-title">' + ltr(x.name) +
      (x.installed
        ? '<span class="badge ok">' + esc(t("installed")) + "</span>"
        : '<span class="badge">' + esc(t("notFound")) + "</span>") +
      "</span>" +
      '<span class="c-desc">' + esc(t("desc-" + x.id)) + "</span></button>";
  }
  html += "</div>";
  if (tool !== null && !toolInfo(tool).installed) html += plainNote("notFoundNote");
  if (snap && snap.stored_in === "file") html += note("warn", "key", null, p("fileStore"));
  html += errorLine();
  html += btn("to-models", "primary full", esc(t("next")), tool === null ? " disabled" : "");
  if (snap && snap.installed === true && !snap.connection) {
    html += '<p class="hint">' + esc(t("removeHint")) + "</p>" + btn("remove-all", "link", esc(t("removeAll")));
  }
  return screen(html);
}

function modelRow(c, first) {
  const task = c.estimate ? c.estimate.task_micro : 0;
  const perDollar = c.estimate ? c.estimate.tasks_per_dollar : 0;
  let detail =
    '<span class="slug">' + esc(c.slug) + "</span>" +
    " · " + esc(t("input")) + " " + money(c.input_price) +
    " / " + esc(t("output")) + " " + money(c.output_price) +
    " " + esc(t("perMillion")) + "<br>";
  if (task === 0) detail += esc(t("freeNote"));
  else detail += th("taskCost", { cost: money(task) }) + " · " + esc(t("perDollar", { n: perDollarText(perDollar) }));
  return (
    '<button type="button" class="choice" data-act="pick-model" data-slug="' + esc(c.slug) +
    '" aria-pressed="' + (c.slug === chosen ? "true" : "false") + '">' +
    '<span class="m-title"><span class="m-name">' + esc(c.name) + "</span>" +
    (first ? '<span class="badge cheap">' + esc(t("cheapest")) + "</span>" : "") +
    "</span>" +
    '<span class="price">' + (task === 0 ? esc(t("free")) : esc(digits(usd(task)))) + "</span>" +
    '<span class="m-detail">' + detail + "</span></button>"
  );
}

function companyCard(g) {
  const first = g.choices[0];
  const task = first.estimate ? first.estimate.task_micro : 0;
  const current = g.choices.some((c) => c.slug === chosen);
  return (
    '<button type="button" class="company' + (current ? " current" : "") + '" data-act="pick-company" data-id="' +
    esc(g.provider) + '">' +
    logo(g.provider) +
    '<bdi class="c-name ltr" dir="ltr">' + esc(providerName(g.provider)) + "</bdi>" +
    '<span class="c-count">' + esc(countText(g.choices.length)) + "</span>" +
    '<span class="c-from">' + (task === 0 ? esc(t("free")) : th("fromPerTask", { cost: money(task) })) + "</span>" +
    "</button>"
  );
}

function renderModels() {
  const groups = models ? companyGroups(models.choices) : [];
  const open = groups.find((g) => g.provider === company) || null;
  let html = steps(3);
  html += open ? backBtn("back-companies", "backToCompanies") : backBtn("back-tool", "backToTool");
  html += "<h1>" + esc(t("modelTitle")) + '</h1><p class="sub">' + esc(t(open ? "modelSub" : "companySub")) + "</p>";
  html += balanceBox();
  if (modelsError) {
    html += note("danger", "alert", null, p("modelsFailed") + "<div>" + btn("to-models", "ghost sm", esc(t("retry"))) + "</div>");
  } else if (!models) {
    html += '<div class="wait"><span class="spinner" aria-hidden="true"></span><span>…</span></div>';
  } else if (!groups.length) {
    html += plainNote("noModels");
  } else if (!open) {
    html += '<div class="companies">' + groups.map(companyCard).join("") + "</div>";
  } else {
    html +=
      '<div class="group-head">' + logo(open.provider, true) + ltr(providerName(open.provider)) +
      '<span class="count">' + esc(countText(open.choices.length)) + "</span></div>";
    html += '<div class="models">' + open.choices.map((c, i) => modelRow(c, i === 0)).join("") + "</div>";
  }
  if (models) html += '<p class="hint">' + esc(assumptionText(models)) + "</p>";
  html += errorLine();
  if (open) {
    // Only a model of the open list can be connected: one chosen elsewhere is not
    // on the screen, so the button waits until a row of this list is pressed.
    const disabled = busy || !open.choices.some((c) => c.slug === chosen);
    html +=
      '<div class="row">' +
      btn("connect", "primary full", toolLabel("connectBtn", toolInfo(tool).name), disabled ? " disabled" : "") +
      "</div>";
  }
  return screen(html);
}

function renderConnected() {
  const c = snap.connection;
  const h = snap.health;
  const state = h ? h.state : null;
  let html = steps(4);
  html += accountBar();
  html += '<div class="title-row"><h1>' + th("connectedTitle", { tool: ltr(c.tool_name) }) + "</h1>" + statusPill() + "</div>";
  html += '<p class="sub">' + th("connectedSub", { tool: ltr(c.tool_name), model: ltrSlug(c.model) }) + "</p>";
  if (state === "offline" && (snap.failures || 0) >= 3) html += note("warn", "wifi", null, p("offlineNote"));
  if (state === "unlinked") {
    html += note("danger", "key", t("unlinkedTitle"), p("unlinkedNote") + btn("relink", "primary full", esc(t("relink"))));
  }
  const conflicts = c.conflicts || [];
  if (conflicts.length) {
    html += note(
      "danger", "alert", t("conflictTitle"),
      "<p>" + th("conflicts", { file: "<code>~/.claude/settings.json</code>" }) + "</p>" +
        '<div class="chips">' + conflicts.map((x) => '<code class="chip">' + esc(x) + "</code>").join("") + "</div>" +
        p("conflictFix"),
      ' role="alert"'
    );
  }
  html += balanceBox();
  html += '<div class="stack">';
  html += '<p class="lead">' + esc(t("howStart")) + "</p>";
  html +=
    '<div class="terminal-win"><div class="term-bar" dir="ltr"><span class="dots"><i></i><i></i><i></i></span>' +
    '<span class="term-title">' + esc(t("terminal")) + "</span>" +
    '<button type="button" class="term-copy" data-act="copy-cmd" data-cmd="' + esc(c.command) + '">' +
    ico(copied ? "check" : "copy") + "<span>" + esc(t(copied ? "copied" : "copy")) + "</span></button></div>" +
    '<div class="terminal" dir="ltr"><span class="prompt">$ </span><span class="cmd">' + esc(c.command) +
    '</span><span class="cursor" aria-hidden="true"></span></div></div>';
  html += note(
    "info", "terminal", t("newTerminalsTitle"),
    p("newTerminals") + (c.own_home === true ? "<p>" + th("ownHome", { tool: ltr(c.tool_name) }) + "</p>" : "")
  );
  html += note("warn", "info", t("keepOpenTitle"), p("keepOpen"));
  html +=
    '<div class="card details"><h2>' + esc(t("details")) + "</h2><ul>" +
    "<li><span>" + esc(t("tool")) + "</span>" + ltr(c.tool_name) + "</li>" +
    "<li><span>" + esc(t("model")) + '</span><code class="chip">' + esc(c.model) + "</code></li>" +
    "<li><span>" + esc(t("relay")) + '</span><code class="chip">127.0.0.1:' + esc(snap.relay_port) + "</code></li>" +
    "</ul></div>";
  html += "</div>";
  html += errorLine();
  html += '<div class="stack">';
  html += btn("change-model", "ghost full", esc(t("changeModel")));
  html += btn("hide", "ghost full", esc(t("hideTray")));
  html += btn("disconnect", "danger full", toolLabel("disconnect", c.tool_name), busy ? " disabled" : "");
  html += '<p class="hint center">' + esc(t("disconnectHint")) + "</p>";
  html += "</div>";
  return screen(html);
}

function viewMarkup() {
  switch (view) {
    case "tool":
      return renderTool();
    case "models":
      return renderModels();
    case "connected":
      return snap && snap.connection ? renderConnected() : renderTool();
    default:
      return renderWelcome();
  }
}

/* ---------- render and route ---------- */

function applyLang() {
  const root = document.documentElement;
  root.lang = lang;
  root.dir = lang === "fa" ? "rtl" : "ltr";
  const lb = document.getElementById("langBtn");
  if (lb) {
    lb.textContent = t("switchLang");
    lb.setAttribute("aria-label", t("switchLangLabel"));
    lb.setAttribute("lang", lang === "fa" ? "en" : "fa");
  }
  const tb = document.getElementById("themeBtn");
  if (tb) {
    tb.setAttribute("aria-label", t("theme"));
    tb.title = t("theme");
  }
}

function render() {
  applyLang();
  const entering = view !== lastView;
  if (entering) window.scrollTo(0, 0);
  lastView = view;
  const html = viewMarkup();
  const main = document.getElementById("app");
  // The main region is a live region: writing the same markup again would only
  // replay the entry and have a screen reader read the whole view out again.
  if (!entering && html === shownMarkup) return;
  const active = document.activeElement;
  let keep = null;
  if (active && active !== main && main.contains(active) && active.hasAttribute("data-act")) {
    keep = {
      act: active.getAttribute("data-act"),
      id: active.getAttribute("data-id"),
      slug: active.getAttribute("data-slug"),
    };
  }
  // The entry animation belongs to a change of view, not to a refresh of the same one.
  main.classList.toggle("settled", !entering);
  main.innerHTML = html;
  shownMarkup = html;
  if (keep) {
    const match = Array.prototype.find.call(main.querySelectorAll("[data-act]"), (el) =>
      el.getAttribute("data-act") === keep.act &&
      (keep.id === null || el.getAttribute("data-id") === keep.id) &&
      (keep.slug === null || el.getAttribute("data-slug") === keep.slug)
    );
    if (match) match.focus({ preventScroll: true });
  }
}

function route() {
  if (!snap || !snap.linked) view = "welcome";
  else if (snap.connection) view = "connected";
  else if (view === "welcome" || view === "connected") view = "tool";
  render();
}

async function loadModels() {
  models = null;
  modelsError = false;
  render();
  try {
    models = await invoke("list_models", { tool: tool });
    const choices = (models && models.choices) || [];
    if (!choices.some((c) => c.slug === chosen)) chosen = choices.length ? choices[0].slug : null;
  } catch (e) {
    models = null;
    modelsError = true;
  }
  render();
}

async function startLink() {
  link = { phase: "starting" };
  render();
  try {
    const started = await invoke("link_start");
    link = { phase: "waiting", user_code: started.user_code, url: started.verification_url };
  } catch (e) {
    link = { phase: "failed" };
  }
  render();
}

/* ---------- modals ---------- */

function modalBack() {
  return document.getElementById("modal");
}

function modalBox() {
  return modalBack().querySelector(".modal");
}

function modalShown() {
  return !modalBack().hidden;
}

function modalButtons() {
  return Array.prototype.slice.call(modalBox().querySelectorAll("button"));
}

// bodyHtml is markup: callers escape their texts.
function showModal(titleKey, bodyHtml, buttons) {
  modalBox().innerHTML =
    '<h2 id="modalTitle">' + esc(t(titleKey)) + "</h2>" +
    "<p>" + bodyHtml + "</p>" +
    '<div class="modal-actions">' + buttons.join("") + "</div>";
  modalBack().hidden = false;
  const first = modalButtons()[0];
  if (first) first.focus();
}

function hideModal() {
  modalBack().hidden = true;
}

function showUnlinkModal() {
  showModal("unlinkTitle", esc(t("unlinkBody")), [
    btn("unlink-yes", "danger", esc(t("confirmUnlink"))),
    btn("modal-cancel", "ghost", esc(t("cancel"))),
  ]);
}

function showRemoveModal() {
  showModal("removeTitle", esc(t("removeBody")), [
    btn("remove-yes", "danger", esc(t("removeAll"))),
    btn("modal-cancel", "ghost", esc(t("cancel"))),
  ]);
}

function showCloseModal() {
  const name = snap && snap.connection ? snap.connection.tool_name : "";
  showModal("closeTitle", th("closeBody", { tool: name ? ltr(name) : "" }), [
    btn("hide", "primary", esc(t("hideTray"))),
    btn("quit", "ghost", esc(t("quit"))),
    btn("modal-cancel", "ghost", esc(t("cancel"))),
  ]);
}

function quitWarning() {
  showModal("quitWarnTitle", esc(t("quitWarnBody")), [
    btn("quit-yes", "danger", esc(t("quitAnyway"))),
    btn("modal-cancel", "ghost", esc(t("cancel"))),
  ]);
  const cancel = modalBox().querySelector('[data-act="modal-cancel"]');
  if (cancel) cancel.focus();
}

function onKey(ev) {
  if (!modalShown()) return;
  if (ev.key === "Escape") {
    hideModal();
    return;
  }
  if (ev.key === "Tab") {
    ev.preventDefault();
    const buttons = modalButtons();
    if (!buttons.length) return;
    const n = buttons.length;
    const cur = buttons.indexOf(document.activeElement);
    const next = (cur + (ev.shiftKey ? -1 : 1) + n) % n;
    buttons[next].focus();
  }
}

function onWindowFocus() {
  if (!modalShown()) return;
  if (modalBox().contains(document.activeElement)) return;
  const first = modalButtons()[0];
  if (first) first.focus();
}

/* ---------- actions ---------- */

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return;
  } catch (e) {
    // No asynchronous clipboard here: fall back to the copy command.
  }
  const area = document.createElement("textarea");
  area.value = text;
  area.setAttribute("readonly", "");
  area.style.position = "fixed";
  area.style.opacity = "0";
  document.body.appendChild(area);
  let ok = false;
  try {
    area.select();
    ok = document.execCommand("copy");
  } finally {
    area.remove();
  }
  if (!ok) throw new Error("copy failed");
}

function openPath(url) {
  const u = new URL(url);
  return u.pathname + u.search;
}

async function doUnlink() {
  hideModal();
  try {
    snap = await snapshotOf("unlink");
  } catch (e) {
    snap = await snapshotOf("get_snapshot");
    if (errText(e) === "offline_unlink") errorText = t("unlinkOffline");
    else throw e;
  }
  link = { phase: "idle" };
  route();
  if (errorText) {
    const warn = document.createElement("p");
    warn.className = "note warn";
    warn.textContent = errorText;
    document.getElementById("app").appendChild(warn);
    shownMarkup = null;
    errorText = "";
  }
}

const ACTIONS = {
  link: async () => {
    view = "welcome";
    await startLink();
  },
  relink: async () => {
    view = "welcome";
    await startLink();
  },
  reopen: async () => {
    await invoke("open_site", { path: openPath(link.url) });
  },
  "link-cancel": async () => {
    await invoke("link_cancel");
    link = { phase: "idle" };
    render();
  },
  open: async (el) => {
    await invoke("open_site", { path: el.getAttribute("data-path") });
  },
  "pick-tool": async (el) => {
    const id = el.getAttribute("data-id");
    if (id !== tool) chosen = null;
    tool = id;
    render();
  },
  "to-models": async () => {
    view = "models";
    company = null;
    await loadModels();
  },
  "pick-company": async (el) => {
    company = el.getAttribute("data-id");
    window.scrollTo(0, 0);
    render();
    const first = document.querySelector('#app [data-act="pick-model"]');
    if (first) first.focus({ preventScroll: true });
  },
  "back-companies": async () => {
    const was = company;
    company = null;
    render();
    const card = Array.prototype.find.call(
      document.querySelectorAll('#app [data-act="pick-company"]'),
      (c) => c.getAttribute("data-id") === was
    );
    if (card) card.focus();
  },
  "pick-model": async (el) => {
    chosen = el.getAttribute("data-slug");
    render();
  },
  "back-tool": async () => {
    view = "tool";
    render();
  },
  "back-connected": async () => {
    view = "connected";
    render();
  },
  connect: async () => {
    busy = true;
    render();
    snap = await snapshotOf("connect_tool", { tool: tool, model: chosen });
    busy = false;
    route();
  },
  "change-model": async () => {
    tool = snap.connection.tool;
    chosen = snap.connection.model;
    view = "models";
    company = null;
    await loadModels();
  },
  disconnect: async () => {
    busy = true;
    render();
    snap = await snapshotOf("disconnect");
    busy = false;
    view = "tool";
    route();
  },
  unlink: async () => showUnlinkModal(),
  "unlink-yes": doUnlink,
  "remove-all": async () => showRemoveModal(),
  "remove-yes": async () => {
    hideModal();
    snap = await snapshotOf("remove_all");
    route();
  },
  "modal-cancel": async () => hideModal(),
  hide: async () => {
    hideModal();
    await invoke("hide_window");
  },
  quit: async () => {
    const info = await invoke("quit_info");
    if (info && info.recent === true) quitWarning();
    else await invoke("quit");
  },
  "quit-yes": async () => {
    await invoke("quit");
  },
  "copy-cmd": async (el) => {
    await copyText(el.getAttribute("data-cmd"));
    copied = true;
    render();
    setTimeout(() => {
      copied = false;
      if (view === "connected") render();
    }, COPY_MS);
  },
};

// A failure while a dialog is open (quit_info from the close dialog, quit from the
// quit warning) is said inside the dialog, where the user is looking; the main region
// behind it is covered.
function showModalError() {
  const box = modalBox();
  const old = box.querySelector(".error");
  if (old) old.remove();
  if (!errorText || !modalShown()) return;
  const line = document.createElement("p");
  line.className = "error";
  line.setAttribute("role", "alert");
  line.textContent = t("error", { msg: errorText });
  box.insertBefore(line, box.querySelector(".modal-actions"));
}

function fail(e) {
  busy = false;
  errorText = errText(e);
  render();
  showModalError();
}

async function act(el) {
  errorText = "";
  showModalError();
  const run = ACTIONS[el.getAttribute("data-act")];
  if (!run) return;
  try {
    await run(el);
  } catch (e) {
    fail(e);
  }
}

function switchLang() {
  lang = lang === "fa" ? "en" : "fa";
  render();
  invoke("set_lang", { lang: lang }).catch(() => {});
}

function onClick(ev) {
  const target = ev.target;
  if (!target || !target.closest) return;
  if (target.closest("#langBtn")) {
    switchLang();
    return;
  }
  const el = target.closest("[data-act]");
  if (!el || el.disabled) return;
  act(el);
}

/* ---------- events ---------- */

function onLink(ev) {
  const payload = (ev && ev.payload) || {};
  const status = payload.status;
  if (status === "linked") {
    (async () => {
      snap = await snapshotOf("get_snapshot");
      link = { phase: "idle" };
      view = "tool";
      route();
    })().catch(fail);
  } else if (status === "key_limit" || status === "network" || status === "denied" || status === "expired") {
    link = Object.assign({}, link, { phase: status });
    if (view === "welcome") render();
  }
}

function onHealth(ev) {
  const payload = (ev && ev.payload) || {};
  healthEvents += 1;
  lastHealth = { health: payload.health === undefined ? null : payload.health, failures: payload.failures };
  // Before the first snapshot there is nothing to show; the snapshot on its way takes
  // this health when it comes.
  if (!snap) return;
  snap.health = payload.health === undefined ? null : payload.health;
  snap.failures = payload.failures;
  if (view === "connected" || view === "models") render();
}

function onStateChanged() {
  (async () => {
    snap = await snapshotOf("get_snapshot");
    route();
  })().catch(fail);
}

/* ---------- start-up ---------- */

async function boot() {
  document.addEventListener("click", onClick);
  document.addEventListener("keydown", onKey);
  window.addEventListener("focus", onWindowFocus);
  listen("link", onLink);
  listen("health", onHealth);
  listen("state-changed", onStateChanged);
  listen("close-requested", () => showCloseModal());
  listen("quit-requested", () => quitWarning());
  try {
    snap = await snapshotOf("get_snapshot");
  } catch (e) {
    // Without a first snapshot there is nothing to show; the page stays empty.
    return;
  }
  lang = snap && snap.lang === "en" ? "en" : "fa";
  route();
}

if (typeof window !== "undefined" && typeof document !== "undefined" && window.corvane) {
  boot();
}
