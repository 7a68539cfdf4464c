'use strict';

const tools = [
  { id: 'claude-code', name: 'Claude Code', command: 'claude', installed: true },
  { id: 'codex', name: 'Codex CLI', command: 'codex', installed: true },
  { id: 'hermes', name: 'Hermes Agent', command: 'hermes', installed: false },
];

const connectedHealth = { state: 'connected', balance_micro: 12500000, unlimited: false };

const unlinked = {
  lang: null, linked: false, email: null, stored_in: null, tools, connection: null,
  health: null, failures: 0, relay_port: 47821, installed: false,
};

const linked = {
  ...unlinked, linked: true, email: 'a***@example.com', stored_in: 'keychain', health: connectedHealth,
};

const claudeConnection = {
  tool: 'claude-code', tool_name: 'Claude Code', command: 'claude',
  model: 'anthropic/claude-sonnet-4.5', own_home: false, conflicts: [],
};

const connected = { ...linked, connection: claudeConnection };

const connectedConflicts = {
  ...linked,
  connection: { ...claudeConnection, conflicts: ['ANTHROPIC_BASE_URL', 'ANTHROPIC_MODEL'] },
};

const codexConnected = {
  ...linked,
  connection: {
    tool: 'codex', tool_name: 'Codex CLI', command: 'codex', model: 'openai/gpt-5.1-codex',
    own_home: true, conflicts: [],
  },
};

const started = {
  device_code: 'dev-123', user_code: 'WDJB-MJHT',
  verification_url: 'https://corvane.ai/device?code=WDJB-MJHT#approve', interval: 5, expires_in: 900,
};

function choice(slug, name, provider, input, output, task) {
  return {
    slug, name, provider, input_price: input, output_price: output,
    cache_pricing: { cache_read_price: input / 10 }, description: null,
    estimate: { task_micro: task, tasks_per_dollar: task ? Math.floor(1000000 / task) : 0 },
  };
}

const CHOICES = Object.fromEntries([
  choice('anthropic/claude-haiku-4.5', 'Claude Haiku 4.5', 'anthropic', 1000000, 5000000, 810),
  choice('anthropic/claude-sonnet-4.5', 'Claude Sonnet 4.5', 'anthropic', 3000000, 15000000, 24300),
  choice('anthropic/claude-opus-4.1', 'Claude Opus 4.1', 'anthropic', 15000000, 75000000, 121500),
  choice('deepseek/deepseek-chat', 'DeepSeek V3', 'deepseek', 0, 0, 0),
  choice('google/gemini-2.5-flash', 'Gemini 2.5 Flash', 'google', 300000, 2500000, 12345),
  choice('openai/gpt-5-mini', 'GPT-5 mini', 'openai', 250000, 2000000, 8600),
  choice('openai/gpt-5.1-codex', 'GPT-5.1 Codex', 'openai', 1250000, 10000000, 43000),
  choice('moonshot/kimi-k2', 'Kimi K2', 'moonshot', 600000, 2500000, 15000),
].map((c) => [c.slug, c]));

function modelList(slugs) {
  return {
    choices: slugs.map((s) => CHOICES[s]),
    input_tokens: 30000,
    cached_tokens: 20000,
    output_tokens: 3000,
  };
}

// The same models as the core lists them for each tool: the tool's own provider
// first (none for Hermes Agent), then each other provider as one run, providers by
// their cheapest model, each provider's models cheapest first. unit.test.js checks
// these orders against that rule.
const modelsByTool = {
  'claude-code': modelList([
    'anthropic/claude-haiku-4.5', 'anthropic/claude-sonnet-4.5', 'anthropic/claude-opus-4.1',
    'deepseek/deepseek-chat',
    'openai/gpt-5-mini', 'openai/gpt-5.1-codex',
    'google/gemini-2.5-flash',
    'moonshot/kimi-k2',
  ]),
  codex: modelList([
    'openai/gpt-5-mini', 'openai/gpt-5.1-codex',
    'deepseek/deepseek-chat',
    'anthropic/claude-haiku-4.5', 'anthropic/claude-sonnet-4.5', 'anthropic/claude-opus-4.1',
    'google/gemini-2.5-flash',
    'moonshot/kimi-k2',
  ]),
  hermes: modelList([
    'deepseek/deepseek-chat',
    'anthropic/claude-haiku-4.5', 'anthropic/claude-sonnet-4.5', 'anthropic/claude-opus-4.1',
    'openai/gpt-5-mini', 'openai/gpt-5.1-codex',
    'google/gemini-2.5-flash',
    'moonshot/kimi-k2',
  ]),
};
const preferredProvider = { 'claude-code': 'anthropic', codex: 'openai', hermes: null };

// Claude Code's list, the one most tests use.
const models = modelsByTool['claude-code'];

// A reply per command: {ok: value}, {err: text}, {hold: true} (answered later
// by the test), {queue: [reply, ...]} (the last one repeats), or
// {by: argument, replies: {value: reply, ...}} (chosen by that argument's value).
function replies(over = {}) {
  return {
    get_snapshot: { ok: unlinked },
    set_lang: { ok: null },
    open_site: { ok: null },
    link_start: { ok: started },
    link_cancel: { ok: null },
    list_models: { by: 'tool', replies: Object.fromEntries(Object.entries(modelsByTool).map(([k, v]) => [k, { ok: v }])) },
    connect_tool: { ok: connected },
    disconnect: { ok: linked },
    remove_all: { ok: { ...linked, installed: false } },
    unlink: { ok: unlinked },
    quit_info: { ok: { recent: false } },
    quit: { ok: null },
    hide_window: { ok: null },
    ...over,
  };
}

module.exports = {
  tools, unlinked, linked, connected, connectedConflicts, codexConnected, started, models, modelsByTool,
  preferredProvider, replies,
  connectedHealth,
};
