// The options page. Sections are chosen by the address ("#providers") or by the program
// ("page:report" when the window was already open). The Providers section edits the stored
// "settings" object through settings-edit.js: only the members the user edited change, so
// members this page knows nothing of survive every save. Behavior, Memory, Models, Connectors,
// Sharing and Report an issue have scripts of their own.
'use strict';
const titles = {
  general: 'General', providers: 'Providers', behavior: 'Behavior', memory: 'Memory', models: 'Models',
  connectors: 'Connectors', sharing: 'Sharing',
  account: 'Account', report: 'Report an issue',
};

function open(section) {
  const name = titles[section] ? section : 'general';
  document.body.dataset.section = name;
  document.getElementById('title').textContent = titles[name];
  for (const a of document.querySelectorAll('#sections a')) {
    if (a.getAttribute('href') === '#' + name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  for (const s of document.querySelectorAll('section[data-section]')) s.hidden = s.dataset.section !== name;
}

window.addEventListener('hashchange', () => open(location.hash.slice(1)));
open(location.hash.slice(1));

if (window.zeZovoverAR) {
  window.zeZovoverAR.onCommand((command) => {
    if (typeof command === 'string' && command.startsWith('page:')) open(command.slice(5));
  });
}

// ---- settings ---------------------------------------------------------------------------------

(function () {
  const $ = (id) => document.getElementById(id);
  const ui = {
    form: $('provider-form'), provider: $('provider'), model: $('model'), modelLabel: $('model-label'),
    baseUrl: $('custom-base-url'), localPort: $('local-port'), save: $('save'), result: $('save-result'),
    openaiAuth: $('openai-auth'), geminiAuth: $('gemini-auth'), googleClientId: $('google-client-id'),
    googleProject: $('google-project'), chatgptModelRow: $('chatgpt-model-row'), chatgptModel: $('chatgpt-model'),
    score: $('health-score'), healthTitle: $('health-title'), healthSummary: $('health-summary'),
    checks: $('health-checks'),
  };
  const PROVIDER_NAMES = {
    cloud: 'AI Velmora Cloud', openai: 'OpenAI', claude: 'Claude', gemini: 'Google Gemini',
    custom: 'the custom endpoint', local: 'the local model',
  };
  const KEYS = [
    { id: 'openai', label: 'OpenAI', path: 'keys.openai' },
    { id: 'claude', label: 'Claude (Anthropic)', path: 'keys.claude' },
    { id: 'gemini', label: 'Google Gemini', path: 'keys.gemini' },
    { id: 'custom', label: 'API key', path: 'custom.apiKey' },
    { id: 'local', label: 'API key', path: 'local.apiKey' },
    { id: 'google-secret', label: 'Google client secret', path: 'googleClientSecret' },
  ];
  // Where a health check's action leads on this page.
  const CHECK_SECTIONS = {
    providers: 'providers', models: 'providers', permissions: 'behavior', behavior: 'behavior', memory: 'memory',
    advanced: 'connectors',
  };
  const STATE_WORDS = { ok: 'OK', warn: 'Needs attention', info: 'Note' };

  let stored = {};          // the "settings" object as last read
  const edits = new Map();  // member path ("models.custom") → the value the user gave it

  if (!window.chrome || !chrome.storage || !ui.form || !window.VelmoraSettings) return;
  const { isObject, getAt, sentence } = VelmoraSettings;

  // What the form shows for a member: the user's edit, else the stored value.
  function current(path) { return edits.has(path) ? edits.get(path) : getAt(stored, path); }

  function text(v) { return typeof v === 'string' ? v : (typeof v === 'number' ? String(v) : ''); }

  function provider() {
    const p = text(current('provider'));
    return PROVIDER_NAMES[p] ? p : 'cloud';
  }

  // ---- keys ----

  function buildKeyRows() {
    for (const box of document.querySelectorAll('.keys[data-keys]')) {
      for (const id of box.dataset.keys.split(' ')) {
        const key = KEYS.find((k) => k.id === id);
        const row = document.createElement('div');
        row.className = 'key-row';
        row.dataset.key = id;
        const label = document.createElement('label');
        label.htmlFor = 'key-' + id;
        label.textContent = key.label;
        const input = document.createElement('input');
        input.type = 'password';
        input.id = 'key-' + id;
        input.autocomplete = 'off';
        input.spellcheck = false;
        const buttons = document.createElement('span');
        buttons.className = 'key-buttons';
        const replace = document.createElement('button');
        replace.type = 'button';
        replace.className = 'replace';
        replace.textContent = 'Replace';
        const clear = document.createElement('button');
        clear.type = 'button';
        clear.className = 'clear';
        clear.textContent = 'Clear';
        buttons.append(replace, clear);
        const state = document.createElement('span');
        state.className = 'key-state';
        state.id = 'key-' + id + '-state';
        row.append(label, input, buttons, state);
        box.appendChild(row);

        input.addEventListener('input', () => {
          const v = input.value.trim();
          if (v) edits.set(key.path, v);
          else edits.delete(key.path);
          ui.result.textContent = '';
          renderKey(key, false);
        });
        replace.addEventListener('click', () => {
          edits.delete(key.path);
          renderKey(key, true);
          input.focus();
        });
        clear.addEventListener('click', () => {
          input.value = '';
          edits.set(key.path, '');
          ui.result.textContent = '';
          renderKey(key, false);
        });
      }
    }
  }

  // A key is never put back into its field: the row only says whether one is stored.
  function renderKey(key, replacing) {
    const row = document.querySelector('.key-row[data-key="' + key.id + '"]');
    const input = row.querySelector('input');
    const state = row.querySelector('.key-state');
    const isSet = text(getAt(stored, key.path)).trim() !== '';
    const edit = edits.get(key.path);
    const clearing = edits.has(key.path) && edit === '';
    const typing = edits.has(key.path) && edit !== '';
    const open = !isSet || replacing || typing;
    input.disabled = !open || clearing;
    input.placeholder = !isSet ? 'Paste your key' : open ? 'Paste the new key' : '';
    if (!typing) input.value = '';
    state.className = 'key-state' + (clearing ? ' clearing' : isSet ? ' set' : '');
    state.textContent = clearing ? 'Cleared when you save.' : typing ? 'Saved when you press Save.' : isSet ? '•••• set' : 'Not set';
    row.querySelector('.replace').hidden = !isSet || open || clearing;
    row.querySelector('.clear').hidden = !isSet || clearing;
  }

  // ---- the form ----

  function renderForm() {
    const p = provider();
    ui.provider.value = p;
    ui.modelLabel.textContent = 'Model for ' + PROVIDER_NAMES[p];
    ui.model.value = text(current('models.' + p));
    ui.model.placeholder = p === 'custom' ? 'The model id the endpoint expects'
      : p === 'local' ? 'The model started under Models' : "The provider's recommended model";
    ui.baseUrl.value = text(current('custom.baseUrl'));
    const port = current('local.port');
    ui.localPort.value = typeof port === 'number' && port > 0 ? String(port) : text(port);
    for (const fs of ui.form.querySelectorAll('fieldset[data-for]')) fs.hidden = fs.dataset.for !== p;
    for (const key of KEYS) renderKey(key, false);
    ui.openaiAuth.value = current('openaiAuth') === 'chatgpt' ? 'chatgpt' : 'apikey';
    ui.geminiAuth.value = current('geminiAuth') === 'google' ? 'google' : 'apikey';
    ui.googleClientId.value = text(current('googleClientId'));
    ui.googleProject.value = text(current('googleProject'));
    renderModelPicker();
  }

  function edited(path, value) {
    edits.set(path, value);
    ui.result.textContent = '';
    ui.result.className = '';
  }

  ui.provider.addEventListener('change', () => {
    edited('provider', ui.provider.value);
    renderForm();
  });
  ui.model.addEventListener('input', () => edited('models.' + provider(), ui.model.value.trim()));
  ui.baseUrl.addEventListener('input', () => edited('custom.baseUrl', ui.baseUrl.value.trim()));
  ui.localPort.addEventListener('input', () => edited('local.port', ui.localPort.value.trim()));
  ui.openaiAuth.addEventListener('change', () => {
    edited('openaiAuth', ui.openaiAuth.value);
    renderModelPicker();
  });
  ui.geminiAuth.addEventListener('change', () => edited('geminiAuth', ui.geminiAuth.value));
  ui.googleClientId.addEventListener('input', () => edited('googleClientId', ui.googleClientId.value.trim()));
  ui.googleProject.addEventListener('input', () => edited('googleProject', ui.googleProject.value.trim()));
  ui.chatgptModel.addEventListener('change', () => {
    edited('models.openai', ui.chatgptModel.value);
    if (provider() === 'openai') ui.model.value = ui.chatgptModel.value;
  });

  // ---- accounts ----

  const ACCOUNTS = {
    chatgpt: { key: 'chatgptAuth', state: $('chatgpt-state'), result: $('chatgpt-result'),
      signIn: $('chatgpt-sign-in'), signOut: $('chatgpt-sign-out') },
    google: { key: 'googleAuth', state: $('google-state'), result: $('google-result'),
      signIn: $('google-sign-in'), signOut: $('google-sign-out') },
  };
  const signedIn = { chatgpt: false, google: false };
  let models = [];  // the ChatGPT account's models, as codex_models lists them

  function accountResult(name, textValue, kind) {
    const a = ACCOUNTS[name];
    a.result.textContent = textValue;
    a.result.className = 'account-result' + (kind ? ' ' + kind : '');
  }

  // Only whether a sign-in is there is shown; its tokens never reach the page's text.
  function renderAccounts() {
    for (const [name, a] of Object.entries(ACCOUNTS)) {
      a.state.textContent = signedIn[name] ? 'Signed in' : 'Not signed in';
      a.state.className = 'account-state' + (signedIn[name] ? ' signed-in' : '');
      a.signOut.hidden = !signedIn[name];
      a.signIn.textContent = signedIn[name] ? 'Sign in again' : 'Sign in';
    }
    renderModelPicker();
  }

  async function readAccounts() {
    const got = await chrome.storage.local.get(['chatgptAuth', 'googleAuth']);
    const had = signedIn.chatgpt;
    for (const [name, a] of Object.entries(ACCOUNTS)) {
      const record = got ? got[a.key] : null;
      signedIn[name] = isObject(record) && !!record.refresh;
    }
    renderAccounts();
    if (signedIn.chatgpt && !had) loadModels();
  }

  function renderModelPicker() {
    const show = signedIn.chatgpt && current('openaiAuth') === 'chatgpt';
    ui.chatgptModelRow.hidden = !show;
    if (!show) return;
    const chosen = text(current('models.openai'));
    ui.chatgptModel.textContent = '';
    const def = document.createElement('option');
    def.value = '';
    def.textContent = 'The recommended model';
    ui.chatgptModel.appendChild(def);
    for (const m of models) {
      const o = document.createElement('option');
      o.value = m.id;
      o.textContent = m.label ? m.label + ' (' + m.id + ')' : m.id;
      ui.chatgptModel.appendChild(o);
    }
    if (chosen && !models.some((m) => m.id === chosen)) {
      const o = document.createElement('option');
      o.value = chosen;
      o.textContent = chosen;
      ui.chatgptModel.appendChild(o);
    }
    ui.chatgptModel.value = chosen;
  }

  // A sign-in asks for the list both when it answers and when its record arrives: callers while
  // a request is out share it.
  let modelsLoading = null;
  function loadModels() {
    if (!modelsLoading) modelsLoading = fetchModels().finally(() => { modelsLoading = null; });
    return modelsLoading;
  }

  async function fetchModels() {
    try {
      const list = await window.__VELMORA__.invoke('codex_models');
      models = (Array.isArray(list) ? list : []).filter((m) => isObject(m) && typeof m.id === 'string' && m.id)
        .map((m) => ({ id: m.id, label: text(m.label) }));
    } catch (err) {
      models = [];
      accountResult('chatgpt', 'The model list could not be read: ' + sentence(err), 'error');
    }
    renderModelPicker();
  }

  async function signIn(name) {
    const a = ACCOUNTS[name];
    // The Google sign-in uses the client fields as stored: unsaved edits are saved first.
    if (name === 'google' && edits.size) {
      await save();
      if (edits.size) return;
    }
    a.signIn.disabled = true;
    accountResult(name, 'Finish the sign-in in the window that opened…');
    try {
      await window.__VELMORA__.invoke('provider_sign_in', { provider: name });
      accountResult(name, 'Signed in.', 'ok');
      if (name === 'chatgpt') loadModels();
    } catch (err) {
      accountResult(name, sentence(err), 'error');
    } finally {
      a.signIn.disabled = false;
      readAccounts();
    }
  }

  async function signOut(name) {
    try {
      await chrome.storage.local.remove(ACCOUNTS[name].key);
      accountResult(name, 'Signed out.', 'ok');
      if (name === 'chatgpt') models = [];
    } catch (err) {
      accountResult(name, 'The sign-in could not be removed: ' + sentence(err), 'error');
    }
    readAccounts();
  }

  for (const name of Object.keys(ACCOUNTS)) {
    ACCOUNTS[name].signIn.addEventListener('click', () => signIn(name));
    ACCOUNTS[name].signOut.addEventListener('click', () => signOut(name));
  }

  // The edits as they are stored, or the sentence that says what to fix.
  function checkedEdits() {
    const out = new Map(edits);
    const base = out.get('custom.baseUrl');
    if (base && !/^https?:\/\/[^\s/]+/i.test(base)) return 'The custom base URL must start with http:// or https://.';
    if (out.has('local.port')) {
      const raw = out.get('local.port');
      if (raw === '') {
        out.set('local.port', 0);
      } else {
        const n = Number(raw);
        if (!/^\d+$/.test(raw) || n < 1 || n > 65535) return 'The local port must be a whole number from 1 to 65535.';
        out.set('local.port', n);
      }
    }
    return out;
  }

  function result(text, kind) {
    ui.result.textContent = text;
    ui.result.className = kind || '';
  }

  async function save() {
    const changes = checkedEdits();
    if (typeof changes === 'string') {
      result(changes, 'error');
      return;
    }
    ui.save.disabled = true;
    result('Saving…');
    try {
      // Written over the object as stored now: the program may have changed other members meanwhile.
      stored = await VelmoraSettings.update(changes);
      edits.clear();
      renderForm();
      result('Saved.', 'ok');
      refreshHealth();
    } catch (err) {
      result('The settings could not be saved: ' + sentence(err), 'error');
    } finally {
      ui.save.disabled = false;
    }
  }

  ui.form.addEventListener('submit', (e) => {
    e.preventDefault();
    save();
  });

  // ---- the setup check ----

  let healthAsked = 0;

  async function refreshHealth() {
    const asked = ++healthAsked;
    let health;
    try {
      health = await window.__VELMORA__.invoke('settings_health');
    } catch (err) {
      if (asked === healthAsked) ui.healthSummary.textContent = 'The setup check did not run: ' + sentence(err);
      return;
    }
    // An answer overtaken by a later question is left out.
    if (asked === healthAsked && isObject(health)) renderHealth(health);
  }

  function renderHealth(h) {
    ui.score.textContent = typeof h.score === 'number' ? String(h.score) : '?';
    ui.score.parentElement.dataset.level = text(h.level);
    ui.healthTitle.textContent = text(h.title);
    ui.healthSummary.textContent = text(h.summary);
    ui.checks.textContent = '';
    for (const c of Array.isArray(h.checks) ? h.checks : []) {
      if (!isObject(c)) continue;
      const li = document.createElement('li');
      li.className = 'check';
      li.dataset.id = text(c.id);
      li.dataset.state = text(c.state);
      const badge = document.createElement('span');
      badge.className = 'badge';
      badge.textContent = STATE_WORDS[c.state] || text(c.state);
      const label = document.createElement('span');
      label.className = 'label';
      label.textContent = text(c.label);
      const detail = document.createElement('span');
      detail.className = 'detail';
      detail.textContent = text(c.detail);
      li.append(badge, label);
      if (c.action) {
        const b = document.createElement('button');
        b.type = 'button';
        b.textContent = text(c.action);
        b.addEventListener('click', () => { location.hash = '#' + (CHECK_SECTIONS[c.page] || 'general'); });
        li.appendChild(b);
      }
      li.appendChild(detail);
      ui.checks.appendChild(li);
    }
  }

  chrome.storage.onChanged.addListener((changes, area) => {
    if (area !== 'local' || !changes) return;
    // The connectors' state is part of the setup check too.
    if (changes.mcpStatus || changes.mcpServers) refreshHealth();
    if (changes.chatgptAuth || changes.googleAuth) {
      readAccounts();
      refreshHealth();
    }
    if (!changes.settings) return;
    stored = isObject(changes.settings.newValue) ? changes.settings.newValue : {};
    renderForm();
    refreshHealth();
  }, { keys: ['mcpStatus', 'mcpServers', 'chatgptAuth', 'googleAuth', 'settings'] });

  buildKeyRows();
  renderForm();
  VelmoraSettings.read().then((s) => {
    stored = s;
    renderForm();
  }, (err) => result('The settings could not be read: ' + sentence(err), 'error'));
  readAccounts().catch((err) => accountResult('chatgpt', 'The sign-ins could not be read: ' + sentence(err), 'error'));
  refreshHealth();
})();
