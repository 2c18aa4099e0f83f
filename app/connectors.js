// The options page's Connectors section: the MCP servers of "mcpServers", each shown with what
// the program last reported of it in "mcpStatus". A save writes the whole list back; members of
// an entry this page does not edit travel with it unchanged. Below them the local agent bridge:
// its switch and port in "settings", saved as soon as they change, and "bridgeStatus" in words.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const box = $('mcp-servers');
  const empty = $('mcp-empty');
  const result = $('mcp-result');
  if (!box || !window.chrome || !chrome.storage || !window.VelmoraSettings) return;

  let servers = [];  // the entries as stored (objects), or fresh ones the user added
  let status = {};   // "mcpStatus": server id → {name, status, error, tools}

  const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
  const str = (v) => (typeof v === 'string' ? v : '');

  const el = VelmoraSettings.el;
  const say = (text, kind) => VelmoraSettings.say(result, text, kind);

  function field(card, key, label, input) {
    const wrap = el('label', 'field');
    wrap.appendChild(el('span', null, label));
    input.dataset.key = key;
    wrap.appendChild(input);
    card.appendChild(wrap);
    return input;
  }

  function textInput(value, placeholder) {
    const i = document.createElement('input');
    i.value = value;
    if (placeholder) i.placeholder = placeholder;
    i.spellcheck = false;
    return i;
  }

  function lines(value, placeholder) {
    const t = document.createElement('textarea');
    t.rows = 2;
    t.value = value;
    t.placeholder = placeholder;
    t.spellcheck = false;
    return t;
  }

  // "KEY=value" or "Name: value" lines from an object of texts, and back.
  function pairsText(obj, sep) {
    if (!isObject(obj)) return '';
    return Object.keys(obj).filter((k) => typeof obj[k] === 'string').map((k) => k + sep + obj[k]).join('\n');
  }
  function parsePairs(text, sep) {
    const out = {};
    for (const raw of text.split('\n')) {
      const line = raw.trim();
      if (!line) continue;
      const at = line.indexOf(sep);
      if (at <= 0) throw new Error('"' + line + '" is not written as name' + sep + 'value.');
      out[line.slice(0, at).trim()] = line.slice(at + sep.length).trim();
    }
    return out;
  }

  function statusText(entry) {
    const id = str(entry.id);
    if (entry.enabled !== true) return { text: 'Off', state: 'off' };
    const s = isObject(status[id]) ? status[id] : null;
    if (!s) return { text: 'Not connected yet', state: 'pending' };
    const tools = typeof s.tools === 'number' ? s.tools : 0;
    if (s.status === 'ready') return { text: 'Ready · ' + tools + ' tool' + (tools === 1 ? '' : 's'), state: 'ready' };
    if (s.status === 'error') return { text: 'Error: ' + (str(s.error) || 'the server failed.'), state: 'error' };
    if (s.status === 'connecting') return { text: 'Connecting…', state: 'pending' };
    return { text: str(s.status) || 'Unknown', state: 'pending' };
  }

  function render() {
    box.textContent = '';
    empty.hidden = servers.length > 0;
    servers.forEach((entry, index) => {
      const card = el('fieldset', 'mcp-server');
      card.dataset.index = String(index);
      card.dataset.id = str(entry.id);
      const legend = el('legend', null, str(entry.name) || str(entry.id) || 'New server');
      card.appendChild(legend);
      const st = statusText(entry);
      const line = el('div', 'mcp-status', st.text);
      line.dataset.state = st.state;
      card.appendChild(line);

      const enabled = document.createElement('input');
      enabled.type = 'checkbox';
      enabled.checked = entry.enabled === true;
      const on = el('label', 'check-row');
      enabled.dataset.key = 'enabled';
      on.append(enabled, el('span', null, 'Enabled'));
      card.appendChild(on);

      field(card, 'id', 'Id (part of the tool names)', textInput(str(entry.id), 'github'));
      field(card, 'name', 'Name', textInput(str(entry.name), 'GitHub'));
      const transport = document.createElement('select');
      for (const [value, label] of [['stdio', 'A program on this computer'], ['http', 'A server over HTTP']]) {
        const o = document.createElement('option');
        o.value = value;
        o.textContent = label;
        transport.appendChild(o);
      }
      transport.value = entry.transport === 'http' ? 'http' : 'stdio';
      field(card, 'transport', 'Kind', transport);

      const local = el('div', 'mcp-local');
      field(local, 'command', 'Program', textInput(str(entry.command), '/usr/bin/my-mcp-server'));
      const args = Array.isArray(entry.args) ? entry.args.filter((a) => typeof a === 'string') : [];
      field(local, 'args', 'Arguments (one per line)', lines(args.join('\n'), '--flag'));
      field(local, 'env', 'Environment (NAME=value, one per line)', lines(pairsText(entry.env, '='), 'TOKEN=…'));
      const remote = el('div', 'mcp-remote');
      field(remote, 'url', 'Address', textInput(str(entry.url), 'https://example.com/mcp'));
      field(remote, 'headers', 'Headers (Name: value, one per line)', lines(pairsText(entry.headers, ': '), 'X-Team: blue'));
      card.append(local, remote);
      const showKind = () => {
        local.hidden = transport.value !== 'stdio';
        remote.hidden = transport.value !== 'http';
      };
      transport.addEventListener('change', showKind);
      showKind();

      const remove = el('button', 'mcp-remove', 'Remove');
      remove.type = 'button';
      remove.addEventListener('click', () => {
        collect(false);
        servers.splice(index, 1);
        render();
        say('Removed; Save to keep the change.');
      });
      card.appendChild(remove);
      box.appendChild(card);
    });
  }

  // The list as the cards show it. With `strict`, a card that cannot be saved throws a sentence.
  function collect(strict) {
    const out = [];
    const seen = new Set();
    for (const card of box.querySelectorAll('.mcp-server')) {
      const entry = Object.assign({}, servers[Number(card.dataset.index)] || {});
      const get = (key) => card.querySelector('[data-key="' + key + '"]');
      entry.id = get('id').value.trim();
      entry.name = get('name').value.trim() || entry.id;
      entry.enabled = get('enabled').checked;
      entry.transport = get('transport').value;
      const label = entry.name || 'A server';
      try {
        if (entry.transport === 'http') {
          entry.url = get('url').value.trim();
          entry.headers = parsePairs(get('headers').value, ':');
        } else {
          entry.command = get('command').value.trim();
          entry.args = get('args').value.split('\n').map((a) => a.trim()).filter((a) => a);
          entry.env = parsePairs(get('env').value, '=');
        }
      } catch (e) {
        if (strict) throw new Error(label + ': ' + e.message);
      }
      if (strict) {
        if (!entry.id) throw new Error(label + ' needs an id.');
        if (seen.has(entry.id)) throw new Error('Two servers have the id "' + entry.id + '"; each needs its own.');
        if (entry.transport === 'http' && !/^https?:\/\//i.test(str(entry.url)))
          throw new Error(label + ' needs an address that starts with http:// or https://.');
        if (entry.transport !== 'http' && !str(entry.command)) throw new Error(label + ' needs the program to start.');
      }
      seen.add(entry.id);
      out.push(entry);
    }
    if (!strict) servers = out;
    return out;
  }

  $('mcp-add').addEventListener('click', () => {
    collect(false);
    servers.push({ id: '', name: '', enabled: true, transport: 'stdio', command: '', args: [] });
    render();
  });

  $('mcp-save').addEventListener('click', () => {
    let list;
    try {
      list = collect(true);
    } catch (e) {
      say(e.message, 'error');
      return;
    }
    chrome.storage.local.set({ mcpServers: list }).then(() => {
      servers = list;
      render();
      say('Saved.', 'ok');
    }, (err) => say('The servers could not be saved: ' + String(err && err.message ? err.message : err), 'error'));
  });

  chrome.storage.onChanged.addListener((changes, area) => {
    if (area !== 'local' || !changes) return;
    if (changes.mcpStatus) {
      status = isObject(changes.mcpStatus.newValue) ? changes.mcpStatus.newValue : {};
      // Only the status lines change: what the user is typing stays.
      for (const card of box.querySelectorAll('.mcp-server')) {
        const entry = servers[Number(card.dataset.index)];
        if (!entry) continue;
        const st = statusText(entry);
        const line = card.querySelector('.mcp-status');
        line.textContent = st.text;
        line.dataset.state = st.state;
      }
    }
  }, { keys: ['mcpStatus'] });

  chrome.storage.local.get(['mcpServers', 'mcpStatus']).then((items) => {
    servers = Array.isArray(items.mcpServers) ? items.mcpServers.filter(isObject) : [];
    status = isObject(items.mcpStatus) ? items.mcpStatus : {};
    render();
  }, (err) => say('The servers could not be read: ' + String(err && err.message ? err.message : err), 'error'));
})();

(function () {
  const $ = (id) => document.getElementById(id);
  const ui = { enabled: $('bridge-enabled'), port: $('bridge-port'), status: $('bridge-status'), result: $('bridge-result') };
  if (!ui.enabled || !window.chrome || !chrome.storage || !window.VelmoraSettings) return;
  const { say, sentence, update, isObject } = window.VelmoraSettings;
  const DEFAULT_PORT = 9234;

  let settings = {};
  let status = null;

  // What the program makes of the stored values: any truthy bridgeEnabled switches it on, and a
  // port outside 1..65535 (or no number at all) is the default one.
  const enabledIn = (s) => !!s.bridgeEnabled;
  function portIn(s) {
    if (!('bridgePort' in s)) return DEFAULT_PORT;
    const n = Math.trunc(Number(s.bridgePort));
    return Number.isFinite(n) && n >= 1 && n <= 65535 ? n : DEFAULT_PORT;
  }

  function statusText() {
    const port = portIn(settings);
    if (!enabledIn(settings)) return 'Off.';
    if (status === 'connected') return 'Connected to the bridge program on port ' + port + '.';
    if (status === 'disconnected')
      return 'No bridge program of yours answers on port ' + port + ' yet. Trying again every few seconds.';
    return 'Connecting…';
  }

  function render(keepPort) {
    ui.enabled.checked = enabledIn(settings);
    if (!keepPort) ui.port.value = String(portIn(settings));
    ui.status.textContent = statusText();
  }

  async function save(member, value) {
    try {
      settings = await update(new Map([[member, value]]));
      say(ui.result, '');
      render(false);
    } catch (e) {
      say(ui.result, 'The setting could not be saved: ' + sentence(e), 'error');
      render(false);
    }
  }

  ui.enabled.addEventListener('change', () => save('bridgeEnabled', ui.enabled.checked));

  ui.port.addEventListener('change', () => {
    const raw = ui.port.value.trim();
    const n = Number(raw);
    if (!/^\d+$/.test(raw) || n < 1 || n > 65535) {
      say(ui.result, 'The port must be a whole number from 1 to 65535.', 'error');
      return;
    }
    save('bridgePort', n);
  });

  chrome.storage.onChanged.addListener((changes, area) => {
    if (area !== 'local' || !changes) return;
    if (changes.settings) settings = isObject(changes.settings.newValue) ? changes.settings.newValue : {};
    if (changes.bridgeStatus) status = typeof changes.bridgeStatus.newValue === 'string' ? changes.bridgeStatus.newValue : null;
    // The port being typed stays as it is.
    if (changes.settings || changes.bridgeStatus) render(document.activeElement === ui.port);
  }, { keys: ['settings', 'bridgeStatus'] });

  chrome.storage.local.get(['settings', 'bridgeStatus']).then((items) => {
    settings = isObject(items.settings) ? items.settings : {};
    status = typeof items.bridgeStatus === 'string' ? items.bridgeStatus : null;
    render(false);
  }, (err) => say(ui.result, 'The bridge settings could not be read: ' + sentence(err), 'error'));
})();
