// The side panel's Workflows tab: the stored graphs ("workflowGraphs") on a canvas to build and
// change by hand or by chatting with the agent, runs watched node by node, the run history
// ("workflowRuns") with each step's input and output, one step replayed, an expression previewed
// against a step's last run, the saved step workflows, the webhook server's state and the
// workflow credentials. The brain's events arrive on the panel's own port; every edit of the
// graphs is applied to the list as stored at that moment, so a graph the agent saved meanwhile
// stays. Text from graphs, runs and the model is only ever set as textContent.
'use strict';
(function () {
  if (!window.chrome || !chrome.runtime || !chrome.runtime.connect || !chrome.storage) return;

  const SVG = 'http://www.w3.org/2000/svg';
  const NODE_W = 150;
  const NODE_H = 46;
  const ON_ERROR = [['', 'Stop the run (default)'], ['stop', 'Stop the run'], ['continue', 'Continue with the error'],
    ['errorPort', 'Send to the error port']];

  const wf = {
    port: null,
    types: new Map(),  // node type → its entry of the node table: label, group, description, params
    graphs: [],        // "workflowGraphs" as last stored
    runs: {},          // "workflowRuns"
    saved: [],         // "workflows": the saved step workflows
    hooks: null,       // "workflowHooks"
    credentials: [],   // "workflowCredentials"
    open: null,        // id of the graph in the editor
    selected: null,    // id of the selected node
    connecting: null,  // {from, port} while an edge is being drawn
    live: {},          // node id → {state, text} of the graph's current or last run
    liveGraph: null,
    runLine: '',
    evalId: 0,
    chatWaiting: false,
    renaming: null,
    deleting: null,
    openRun: null,
    exprText: '',      // what the preview box shows: {text, error} of the last answer
    exprError: false,
    chatText: '',      // the editing chat's last answer
    chatKind: '',
    paletteOpen: false,
  };

  // ---- the port: the panel's own, shared with the chat ----------------------------------------
  // The chat page opens the port "sidepanel" (a second one would replace it as the brain's
  // current port), so this tab listens on that same port as soon as it is connected.
  window.VelmoraPanel.onPort((port) => {
    wf.port = port;
    port.onMessage.addListener(onEvent);
    port.onDisconnect.addListener(() => { if (wf.port === port) wf.port = null; });
  });
  function post(message) { if (wf.port) wf.port.postMessage(message); }

  // ---- helpers --------------------------------------------------------------------------------

  const { el, button } = window.VelmoraPanel;
  function svg(tag, attrs) {
    const e = document.createElementNS(SVG, tag);
    for (const k in attrs) e.setAttribute(k, String(attrs[k]));
    return e;
  }
  function asText(v) { return typeof v === 'string' ? v : (v === undefined || v === null ? '' : String(v)); }
  function pretty(v) {
    if (v === undefined) return '';
    if (typeof v === 'string') return v;
    try { return JSON.stringify(v, null, 2); } catch (e) { return String(v); }
  }
  function rid(n) {
    let s = '';
    for (let i = 0; i < n; i++) s += '0123456789abcdefghijklmnopqrstuvwxyz'[Math.floor(Math.random() * 36)];
    return s;
  }
  function sameId(a, b) { return typeof a === typeof b && a === b; }
  function isObject(v) { return v !== null && typeof v === 'object' && !Array.isArray(v); }
  function nodesOf(g) { return g && Array.isArray(g.nodes) ? g.nodes : []; }
  function edgesOf(g) { return g && Array.isArray(g.edges) ? g.edges : []; }
  function graphById(id) { return wf.graphs.find((g) => isObject(g) && sameId(g.id, id)) || null; }
  function typeOf(type) { return typeof type === 'string' ? wf.types.get(type) || null : null; }
  function typeLabel(type) {
    const t = typeOf(type);
    return t ? t.label : (wf.types.size ? 'Step of an unknown kind' : 'Step');
  }
  // What a node is called: the person's own name for it, else its type's label. Two nodes that
  // would read alike get numbers in canvas order, so a list of targets never holds two equal lines.
  function baseName(n) { return asText(n.title).trim() || typeLabel(n.type); }
  function nodeNames(g) {
    const nodes = nodesOf(g).filter(isObject);
    const count = new Map(), seen = new Map(), names = new Map();
    for (const n of nodes) count.set(baseName(n), (count.get(baseName(n)) || 0) + 1);
    for (const n of nodes) {
      const b = baseName(n);
      if (count.get(b) > 1) {
        const k = (seen.get(b) || 0) + 1;
        seen.set(b, k);
        names.set(JSON.stringify(n.id), b + ' ' + k);
      } else names.set(JSON.stringify(n.id), b);
    }
    return names;
  }
  function nodeName(g, n) { return nodeNames(g).get(JSON.stringify(n.id)) || baseName(n); }
  const PORT_WORDS = { out: 'next', loop: 'each item', done: 'when done', fallback: 'no rule matched', error: 'on error' };
  function portLabel(port) { return PORT_WORDS[port] || port; }
  const RUN_STATUS = { ok: 'Finished', error: 'Failed', stopped: 'Stopped', running: 'Running' };
  const RUN_SOURCE = { manual: 'started by hand', schedule: 'started on its schedule', webhook: 'started by a webhook',
    chat: 'started from the chat', error: 'started by a failed run', step: 'one step replayed' };
  function runStatus(status) { return RUN_STATUS[status] || 'Ended'; }
  function when(ms) { return typeof ms === 'number' ? new Date(ms).toLocaleString() : ''; }

  // ---- storage --------------------------------------------------------------------------------

  // Each edit reads the stored list afresh and changes only what it names. One at a time, so two
  // quick edits of this page never write over each other either.
  let writing = Promise.resolve();
  function editGraphs(change) {
    writing = writing.then(async () => {
      const got = await chrome.storage.local.get('workflowGraphs');
      const list = Array.isArray(got.workflowGraphs) ? got.workflowGraphs : [];
      if (change(list) === false) return;
      wf.graphs = list;
      await chrome.storage.local.set({ workflowGraphs: list });
      render();
    }).catch((e) => showNote('The workflow could not be saved: ' + (e && e.message ? e.message : e)));
    return writing;
  }
  // A field saves when it loses focus, which a press of Run causes: the run waits for that save.
  function afterEdits(then) { writing.then(then, then); }
  function editGraph(id, change) {
    return editGraphs((list) => {
      const g = list.find((x) => isObject(x) && sameId(x.id, id));
      if (!g) return false;
      if (!Array.isArray(g.nodes)) g.nodes = [];
      if (!Array.isArray(g.edges)) g.edges = [];
      if (change(g) === false) return false;
      g.updatedAt = Date.now();
      return true;
    });
  }
  function editNode(graphId, nodeId, change) {
    return editGraph(graphId, (g) => {
      const n = g.nodes.find((x) => isObject(x) && sameId(x.id, nodeId));
      if (!n) return false;
      return change(n, g);
    });
  }
  function editCredentials(change) {
    writing = writing.then(async () => {
      const got = await chrome.storage.local.get('workflowCredentials');
      const list = Array.isArray(got.workflowCredentials) ? got.workflowCredentials : [];
      if (change(list) === false) return;
      wf.credentials = list;
      await chrome.storage.local.set({ workflowCredentials: list });
      render();
    }).catch((e) => showNote('The credentials could not be saved: ' + (e && e.message ? e.message : e)));
  }

  const KEYS = ['workflowGraphs', 'workflowRuns', 'workflows', 'workflowHooks', 'workflowCredentials'];
  function take(key, value) {
    if (key === 'workflowGraphs') wf.graphs = Array.isArray(value) ? value : [];
    else if (key === 'workflowRuns') wf.runs = isObject(value) ? value : {};
    else if (key === 'workflows') wf.saved = Array.isArray(value) ? value : [];
    else if (key === 'workflowHooks') wf.hooks = isObject(value) ? value : null;
    else if (key === 'workflowCredentials') wf.credentials = Array.isArray(value) ? value : [];
  }
  chrome.storage.local.get(KEYS).then((got) => {
    for (const k of KEYS) take(k, got[k]);
    render();
  });
  // The node table: the palette, the node titles and the inspector's form are built from it.
  let typesFailed = false;
  if (window.__VELMORA__ && window.__VELMORA__.invoke) {
    window.__VELMORA__.invoke('workflow_node_types', {}).then((list) => {
      wf.types = new Map((Array.isArray(list) ? list : []).filter(isObject).map((t) => [t.type, t]));
      render();
    }).catch(() => { typesFailed = true; render(); });
  }
  chrome.storage.onChanged.addListener((changes, area) => {
    if (area !== 'local' || !changes) return;
    let any = false;
    for (const k of KEYS)
      if (Object.prototype.hasOwnProperty.call(changes, k)) { take(k, changes[k].newValue); any = true; }
    if (any) render();
  }, { keys: KEYS });

  // ---- the brain's events ---------------------------------------------------------------------

  function setLive(nodeId, state, text) {
    wf.live[JSON.stringify(nodeId)] = { state: state, text: asText(text) };
  }
  function liveOf(nodeId) { return wf.live[JSON.stringify(nodeId)] || null; }

  // Node events of another graph (a scheduled run, a sub-workflow's nodes) are not this canvas's.
  function ofLiveGraph(m) {
    return m.graphId === undefined || (wf.liveGraph !== null && sameId(m.graphId, wf.liveGraph));
  }

  function onEvent(m) {
    if (!m || typeof m !== 'object' || typeof m.type !== 'string') return;
    if (m.type.startsWith('wf_node') || m.type === 'wf_loop' || m.type === 'wf_graph_done')
      if (!ofLiveGraph(m)) return;
    switch (m.type) {
      case 'wf_graph_start':
        wf.liveGraph = m.graphId;
        if (m.mode !== 'step') wf.live = {};
        wf.runLine = (m.mode === 'step' ? 'Replaying a step…' : 'Running…');
        break;
      case 'wf_node_start': setLive(m.nodeId, 'running', ''); break;
      case 'wf_node_done':
        setLive(m.nodeId, m.status === 'ok' ? 'ok' : 'error',
          asText(m.preview) + (typeof m.ms === 'number' ? ' (' + m.ms + ' ms)' : ''));
        break;
      case 'wf_node_retry':
        setLive(m.nodeId, 'retry', 'Retry ' + m.attempt + ' of ' + m.of + ': ' + asText(m.error));
        break;
      case 'wf_loop': setLive(m.nodeId, 'running', 'Item ' + (Number(m.index) + 1) + ' of ' + m.total); break;
      case 'wf_graph_done':
        wf.runLine = runStatus(m.status) + (m.status !== 'ok' && m.message ? ': ' + asText(m.message) : '.');
        break;
      case 'wf_eval_result': {
        if (m.id !== wf.evalId) return;
        wf.exprError = typeof m.error === 'string';
        wf.exprText = wf.exprError ? m.error : asText(m.text);
        showExpr();
        return;
      }
      case 'assistant_done':
      case 'assistant':
        if (wf.chatWaiting && asText(m.text)) chatAnswer(asText(m.text), '');
        return;
      case 'running':
        if (m.value === false && wf.chatWaiting) wf.chatWaiting = false;
        return;
      case 'error':
        if (wf.chatWaiting) { wf.chatWaiting = false; chatAnswer(asText(m.error), 'error'); }
        return;
      case 'info':
        if (typeof m.text === 'string' && m.text) showNote(m.text);
        return;
      default:
        return;
    }
    drawCanvas();
    const line = document.getElementById('wf-run-line');
    if (line) line.textContent = wf.runLine;
  }

  // ---- the tab --------------------------------------------------------------------------------

  const root = el('section', null);
  root.id = 'workflows';
  root.setAttribute('aria-label', 'Workflows');
  root.hidden = true;

  function showNote(text) {
    const note = document.getElementById('wf-note');
    if (note) note.textContent = text;
  }

  function setOpen(show) {
    root.hidden = !show;
    document.body.classList.toggle('wf-open', show);
    const tab = document.getElementById('wf-tab');
    if (tab) tab.setAttribute('aria-pressed', show ? 'true' : 'false');
    if (show) render();
  }

  // Runs and saves change the stored lists while a person types: what is being typed survives the
  // redraw those changes bring, with the caret where it was.
  function typing() {
    const e = document.activeElement;
    if (!e || !root.contains(e) || !e.id || (e.tagName !== 'TEXTAREA' && !(e.tagName === 'INPUT' && e.type !== 'checkbox')))
      return null;
    return { id: e.id, value: e.value, start: e.selectionStart, end: e.selectionEnd };
  }

  function render() {
    if (root.hidden) return;
    const keepScroll = root.scrollTop;
    const typed = typing();
    root.textContent = '';
    const note = el('p', 'wf-note dim');
    note.id = 'wf-note';
    note.setAttribute('role', 'status');
    if (wf.open !== null && !graphById(wf.open)) wf.open = null;
    if (wf.open === null) renderList();
    else renderEditor(graphById(wf.open));
    root.appendChild(note);
    root.scrollTop = keepScroll;
    const again = typed ? document.getElementById(typed.id) : null;
    if (again) {
      again.value = typed.value;
      again.focus();
      try { again.setSelectionRange(typed.start, typed.end); } catch (e) { /* a number field has no caret */ }
    }
  }

  // ---- the list of graphs, saved step workflows, webhooks, credentials -------------------------

  function newGraph() {
    const id = 'g' + Date.now().toString(36) + rid(6);
    const now = Date.now();
    editGraphs((list) => {
      list.unshift({ id: id, name: 'New workflow', description: '',
        nodes: [{ id: 'n0' + rid(6), type: 'trigger.manual', params: {}, x: 40, y: 30 }], edges: [],
        createdAt: now, updatedAt: now });
    }).then(() => { wf.open = id; wf.selected = null; wf.live = {}; render(); });
  }

  function renderList() {
    const head = el('div', 'wf-head');
    head.appendChild(el('h2', null, 'Workflows'));
    const add = button('New workflow', newGraph, 'primary');
    add.id = 'wf-new';
    head.appendChild(add);
    root.appendChild(head);

    const list = el('ul', 'wf-graphs');
    list.id = 'wf-graphs';
    if (!wf.graphs.length) list.appendChild(el('li', 'dim', 'No workflows yet.'));
    for (const g of wf.graphs) {
      if (!isObject(g)) continue;
      const li = el('li', 'wf-graph' + (g.disabled ? ' disabled' : ''));
      li.dataset.id = asText(g.id);
      if (wf.renaming !== null && sameId(wf.renaming, g.id)) {
        const input = el('input');
        input.value = asText(g.name);
        input.setAttribute('aria-label', 'Workflow name');
        const done = (save) => {
          wf.renaming = null;
          const name = input.value.trim();
          if (save && name) editGraph(g.id, (x) => { x.name = name; });
          else render();
        };
        input.addEventListener('keydown', (e) => {
          if (e.key === 'Enter') done(true);
          if (e.key === 'Escape') done(false);
        });
        li.appendChild(input);
        li.appendChild(button('Save', () => done(true), 'wf-save-name'));
        list.appendChild(li);
        setTimeout(() => input.focus(), 0);
        continue;
      }
      const open = button(asText(g.name) || 'Untitled', () => {
      wf.open = g.id; wf.selected = null; wf.live = {}; wf.chatText = ''; wf.chatKind = ''; wf.exprText = '';
      render();
    }, 'wf-open-graph');
      li.appendChild(open);
      const facts = [nodesOf(g).length + (nodesOf(g).length === 1 ? ' node' : ' nodes')];
      if (nodesOf(g).some((n) => isObject(n) && n.type === 'trigger.chat')) facts.push('chat-triggered');
      if (g.disabled) facts.push('disabled');
      if (isObject(g.lastRun))
        facts.push('last run ' + runStatus(g.lastRun.status).toLowerCase() + (g.lastRun.at ? ' ' + when(g.lastRun.at) : ''));
      li.appendChild(el('span', 'wf-facts dim', facts.join(' · ')));
      const actions = el('span', 'wf-actions');
      actions.appendChild(button('Rename', () => { wf.renaming = g.id; render(); }, 'wf-rename'));
      actions.appendChild(button(g.disabled ? 'Enable' : 'Disable',
        () => editGraph(g.id, (x) => { if (x.disabled) delete x.disabled; else x.disabled = true; }), 'wf-disable'));
      if (wf.deleting !== null && sameId(wf.deleting, g.id)) {
        actions.appendChild(button('Delete for good', () => {
          wf.deleting = null;
          editGraphs((l) => {
            const i = l.findIndex((x) => isObject(x) && sameId(x.id, g.id));
            if (i < 0) return false;
            l.splice(i, 1);
          });
        }, 'wf-delete-yes'));
        actions.appendChild(button('Keep', () => { wf.deleting = null; render(); }));
      } else {
        actions.appendChild(button('Delete', () => { wf.deleting = g.id; render(); }, 'wf-delete'));
      }
      li.appendChild(actions);
      list.appendChild(li);
    }
    root.appendChild(list);

    root.appendChild(el('h3', null, 'Saved step workflows'));
    const saved = el('ul', 'wf-saved-list');
    if (!wf.saved.length) saved.appendChild(el('li', 'dim', 'None saved. Ask the agent to save one from a chat.'));
    for (const s of wf.saved) {
      if (!isObject(s)) continue;
      const li = el('li', 'wf-saved');
      li.dataset.id = asText(s.id);
      li.appendChild(el('span', 'wf-saved-name', asText(s.name) || 'Untitled'));
      const steps = Array.isArray(s.steps) ? s.steps.length : 0;
      li.appendChild(el('span', 'dim', steps + (steps === 1 ? ' step' : ' steps')));
      li.appendChild(button('Run', () => post({ type: 'run_workflow', id: s.id })));
      saved.appendChild(li);
    }
    root.appendChild(saved);

    root.appendChild(el('h3', null, 'Webhooks'));
    const hooks = el('p', 'wf-hooks dim');
    hooks.id = 'wf-hooks';
    const h = wf.hooks;
    if (!h) hooks.textContent = 'No webhook trigger is set up.';
    else if (h.listening === true)
      hooks.textContent = 'Listening at ' + asText(h.base) +
        (Array.isArray(h.paths) && h.paths.length ? ' on ' + h.paths.map(asText).join(', ') : '') + '.';
    else if (typeof h.error === 'string')
      hooks.textContent = 'Not listening: port ' + asText(h.port) + ' could not be opened (' + h.error + ').';
    else hooks.textContent = 'Not listening.';
    root.appendChild(hooks);

    renderCredentials();
  }

  // Values are written once and never read back into the page's controls.
  function renderCredentials() {
    root.appendChild(el('h3', null, 'Credentials'));
    const list = el('ul', 'wf-creds');
    list.id = 'wf-creds';
    if (!wf.credentials.length) list.appendChild(el('li', 'dim', 'No credentials. Templates reach one as {{cred.name.field}}.'));
    for (const c of wf.credentials) {
      if (!isObject(c)) continue;
      const li = el('li', 'wf-cred');
      li.dataset.name = asText(c.name);
      const fields = isObject(c.data) ? Object.keys(c.data) : [];
      li.appendChild(el('span', 'wf-cred-name', asText(c.name)));
      li.appendChild(el('span', 'dim', fields.map((f) => f + ' ••••••').join(', ')));
      li.appendChild(button('Remove', () => editCredentials((l) => {
        const i = l.indexOf(l.find((x) => isObject(x) && x.name === c.name));
        if (i < 0) return false;
        l.splice(i, 1);
      })));
      list.appendChild(li);
    }
    root.appendChild(list);
    const form = el('form', 'wf-cred-form');
    form.autocomplete = 'off';
    const name = el('input'); name.placeholder = 'Name (github)'; name.id = 'wf-cred-name';
    const field = el('input'); field.placeholder = 'Field (token)'; field.id = 'wf-cred-field';
    const value = el('input'); value.type = 'password'; value.placeholder = 'Value'; value.id = 'wf-cred-value';
    for (const i of [name, field, value]) { i.setAttribute('aria-label', i.placeholder); form.appendChild(i); }
    const save = el('button', null, 'Save credential'); save.type = 'submit';
    form.appendChild(save);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const n = name.value.trim(), f = field.value.trim(), v = value.value;
      if (!n || !f) { showNote('A credential needs a name and a field.'); return; }
      value.value = '';
      editCredentials((l) => {
        let c = l.find((x) => isObject(x) && asText(x.name).trim().toLowerCase() === n.toLowerCase());
        if (!c) { c = { name: n, data: {} }; l.push(c); }
        if (!isObject(c.data)) c.data = {};
        c.data[f] = v;
      });
    });
    root.appendChild(form);
  }

  // ---- the editor -----------------------------------------------------------------------------

  function portsOf(n) {
    let ports = ['out'];
    if (n.type === 'logic.if') ports = ['true', 'false'];
    else if (n.type === 'flow.forEach') ports = ['loop', 'done'];
    else if (n.type === 'logic.switch') {
      const rules = isObject(n.params) && Array.isArray(n.params.rules) ? n.params.rules : [];
      ports = rules.map((r, i) => (isObject(r) && r.output ? asText(r.output) : String(i))).concat(['fallback']);
    } else if (n.type === 'note' || n.type === 'flow.stop') ports = [];
    if (n.onError === 'errorPort' || n.onError === 'continueErrorOutput') ports = ports.concat(['error']);
    return ports;
  }

  function addNode(type) {
    const g = graphById(wf.open);
    if (!g) return;
    const nodes = nodesOf(g);
    const y = nodes.reduce((m, n) => Math.max(m, isObject(n) && typeof n.y === 'number' ? n.y : 0), -60) + 90;
    const id = 'n' + (nodes.length + 1) + rid(6);
    wf.paletteOpen = false;
    editGraph(g.id, (x) => { x.nodes.push({ id: id, type: type, params: {}, x: 40, y: y }); })
      .then(() => {
        wf.selected = id;
        render();
        const box = document.getElementById('wf-inspector');
        if (box && box.scrollIntoView) box.scrollIntoView({ block: 'nearest' });
      });
  }

  function connect(from, port, to) {
    if (sameId(from, to)) return;
    editGraph(wf.open, (g) => {
      if (g.edges.some((e) => isObject(e) && sameId(e.from, from) && sameId(e.to, to) && (e.fromPort || 'out') === port))
        return false;
      g.edges.push({ id: 'e' + rid(6), from: from, fromPort: port, to: to, toPort: 'in' });
    });
  }

  function removeNode(id) {
    editGraph(wf.open, (g) => {
      const i = g.nodes.findIndex((n) => isObject(n) && sameId(n.id, id));
      if (i < 0) return false;
      g.nodes.splice(i, 1);
      g.edges = g.edges.filter((e) => !(isObject(e) && (sameId(e.from, id) || sameId(e.to, id))));
    }).then(() => { wf.selected = null; render(); });
  }

  function renderEditor(g) {
    const head = el('div', 'wf-head');
    head.appendChild(button('‹ All', () => { wf.open = null; wf.selected = null; render(); }, 'wf-back'));
    const title = el('h2', 'wf-title', asText(g.name) || 'Untitled');
    title.id = 'wf-title';
    head.appendChild(title);
    const run = button('Run', () => afterEdits(() => { wf.live = {}; post({ type: 'run_workflow_graph', id: g.id }); }), 'primary');
    run.id = 'wf-run';
    head.appendChild(run);
    root.appendChild(head);
    const line = el('p', 'wf-run-line dim', wf.liveGraph !== null && sameId(wf.liveGraph, g.id) ? wf.runLine : '');
    line.id = 'wf-run-line';
    root.appendChild(line);

    root.appendChild(renderPalette());

    const frame = el('div', 'wf-canvas-frame');
    const canvas = svg('svg', { id: 'wf-canvas', class: 'wf-canvas' });
    frame.appendChild(canvas);
    root.appendChild(frame);
    const hint = el('p', 'wf-hint dim', wf.connecting ? 'Now click the node to connect to (Esc to cancel).'
      : 'Drag nodes to move them; click a port on the right of a node, then a node, to connect them.');
    hint.id = 'wf-hint';
    root.appendChild(hint);
    drawCanvas();

    const n = wf.selected !== null ? nodesOf(g).find((x) => isObject(x) && sameId(x.id, wf.selected)) : null;
    if (n) renderInspector(g, n);

    renderChat(g);
    renderHistory(g);
  }

  // The node types by group, each with its label and what it does.
  function renderPalette() {
    const palette = el('details', 'wf-palette');
    palette.id = 'wf-palette';
    palette.open = wf.paletteOpen;
    palette.addEventListener('toggle', () => { wf.paletteOpen = palette.open; });
    palette.appendChild(el('summary', null, 'Add a step'));
    if (!wf.types.size) {
      palette.appendChild(el('p', 'dim', typesFailed ? 'The kinds of steps could not be loaded.' : 'Loading the kinds of steps…'));
      return palette;
    }
    const body = el('div', 'wf-palette-body');
    palette.appendChild(body);
    const groups = new Map();
    for (const t of wf.types.values()) {
      if (!groups.has(t.group)) groups.set(t.group, []);
      groups.get(t.group).push(t);
    }
    for (const [group, types] of groups) {
      body.appendChild(el('h4', 'wf-palette-group', group));
      const grid = el('div', 'wf-palette-grid');
      for (const t of types) {
        const b = button('', () => addNode(t.type), 'wf-palette-item');
        b.dataset.type = t.type;
        b.appendChild(el('span', 'wf-palette-label', t.label));
        b.appendChild(el('span', 'wf-palette-desc', t.description));
        grid.appendChild(b);
      }
      body.appendChild(grid);
    }
    return palette;
  }

  function nodeAt(n) {
    return { x: typeof n.x === 'number' ? n.x : 40, y: typeof n.y === 'number' ? n.y : 30 };
  }

  function drawCanvas() {
    const canvas = document.getElementById('wf-canvas');
    const g = wf.open !== null ? graphById(wf.open) : null;
    if (!canvas || !g) return;
    while (canvas.firstChild) canvas.removeChild(canvas.firstChild);
    const nodes = nodesOf(g).filter(isObject);
    let minX = 0, minY = 0, maxX = 300, maxY = 200;
    for (const n of nodes) {
      const p = nodeAt(n);
      minX = Math.min(minX, p.x - 20); minY = Math.min(minY, p.y - 20);
      maxX = Math.max(maxX, p.x + NODE_W + 60); maxY = Math.max(maxY, p.y + NODE_H + 40);
    }
    canvas.setAttribute('viewBox', [minX, minY, maxX - minX, maxY - minY].join(' '));
    canvas.setAttribute('width', String(maxX - minX));
    canvas.setAttribute('height', String(maxY - minY));
    const byKey = new Map(nodes.map((n) => [JSON.stringify(n.id), n]));
    const names = nodeNames(g);

    for (const e of edgesOf(g)) {
      if (!isObject(e)) continue;
      const a = byKey.get(JSON.stringify(e.from)), b = byKey.get(JSON.stringify(e.to));
      if (!a || !b) continue;
      const ports = portsOf(a);
      const port = e.fromPort || 'out';
      const i = Math.max(0, ports.indexOf(port));
      const pa = nodeAt(a), pb = nodeAt(b);
      const x1 = pa.x + NODE_W, y1 = pa.y + portY(i, ports.length), x2 = pb.x, y2 = pb.y + NODE_H / 2;
      const bend = Math.max(40, Math.abs(x2 - x1) / 2);
      const path = svg('path', { class: 'wf-edge', d: `M${x1},${y1} C${x1 + bend},${y1} ${x2 - bend},${y2} ${x2},${y2}` });
      path.dataset.from = asText(e.from);
      path.dataset.to = asText(e.to);
      path.dataset.port = port;
      canvas.appendChild(path);
      if (port !== 'out') {
        const label = svg('text', { class: 'wf-edge-label', x: (x1 + x2) / 2, y: (y1 + y2) / 2 - 4 });
        label.textContent = portLabel(port);
        canvas.appendChild(label);
      }
    }

    for (const n of nodes) {
      const p = nodeAt(n);
      const live = wf.liveGraph !== null && sameId(wf.liveGraph, g.id) ? liveOf(n.id) : null;
      const group = svg('g', { class: 'wf-node' + (sameId(wf.selected, n.id) ? ' selected' : '') + (n.disabled ? ' disabled' : ''),
        transform: `translate(${p.x},${p.y})` });
      group.dataset.id = asText(n.id);
      group.dataset.type = asText(n.type);
      group.dataset.state = live ? live.state : '';
      group.appendChild(svg('rect', { class: 'wf-node-box', width: NODE_W, height: NODE_H, rx: 8 }));
      const t1 = svg('text', { class: 'wf-node-title', x: 10, y: 19 });
      t1.textContent = clip(names.get(JSON.stringify(n.id)) || baseName(n), 20);
      group.appendChild(t1);
      // Below the name: what the node is doing in the run, else its kind when it has a name of its own.
      const t = typeOf(n.type);
      const t2 = svg('text', { class: 'wf-node-type', x: 10, y: 36 });
      t2.textContent = clip(live && live.text ? live.text : (asText(n.title).trim() ? typeLabel(n.type) : (t ? t.group : '')), 24);
      group.appendChild(t2);
      if (n.pinData !== undefined && n.pinData !== null) {
        const pin = svg('text', { class: 'wf-node-pin', x: NODE_W - 16, y: 16 });
        pin.textContent = '📌';
        group.appendChild(pin);
      }
      const ports = portsOf(n);
      ports.forEach((port, i) => {
        const c = svg('circle', { class: 'wf-port', cx: NODE_W, cy: portY(i, ports.length), r: 6 });
        c.dataset.port = port;
        const tip = svg('title', {});
        tip.textContent = portLabel(port);
        c.appendChild(tip);
        c.addEventListener('pointerdown', (ev) => {
          ev.stopPropagation();
          wf.connecting = { from: n.id, port: port };
          const hint = document.getElementById('wf-hint');
          if (hint) hint.textContent = 'Now click the node to connect to (Esc to cancel).';
        });
        group.appendChild(c);
      });
      group.addEventListener('pointerdown', (ev) => startDrag(ev, n, group, canvas));
      canvas.appendChild(group);
    }
  }

  function portY(i, count) { return count <= 1 ? NODE_H / 2 : 10 + i * ((NODE_H - 20) / (count - 1)); }
  function clip(text, n) { return text.length > n ? text.slice(0, n - 1) + '…' : text; }

  // A press that moves drags the node; one that does not selects it (or ends a connection).
  function startDrag(ev, n, group, canvas) {
    if (ev.button !== 0) return;
    ev.preventDefault();
    const matrix = canvas.getScreenCTM();
    const scale = matrix ? matrix.a : 1;
    const start = nodeAt(n), sx = ev.clientX, sy = ev.clientY;
    let moved = false, at = start;
    const move = (e) => {
      const dx = (e.clientX - sx) / scale, dy = (e.clientY - sy) / scale;
      if (!moved && Math.abs(dx) + Math.abs(dy) < 4) return;
      moved = true;
      at = { x: Math.round(start.x + dx), y: Math.round(start.y + dy) };
      group.setAttribute('transform', `translate(${at.x},${at.y})`);
    };
    const up = () => {
      window.removeEventListener('pointermove', move);
      window.removeEventListener('pointerup', up);
      if (moved) {
        n.x = at.x; n.y = at.y;
        editNode(wf.open, n.id, (x) => { x.x = at.x; x.y = at.y; });
        return;
      }
      if (wf.connecting) {
        const c = wf.connecting;
        wf.connecting = null;
        connect(c.from, c.port, n.id);
        return;
      }
      if (!sameId(wf.selected, n.id)) wf.exprText = '';
      wf.selected = n.id;
      render();
    };
    window.addEventListener('pointermove', move);
    window.addEventListener('pointerup', up);
  }

  function lastOutputOf(graphId, nodeId) {
    const runs = Array.isArray(wf.runs[graphId]) ? wf.runs[graphId] : [];
    for (const r of runs) {
      const steps = isObject(r) && Array.isArray(r.nodes) ? r.nodes : [];
      for (const s of steps)
        if (isObject(s) && sameId(s.id, nodeId) && s.status === 'ok' && s.outputTruncated !== true)
          return { found: true, value: s.output };
    }
    return { found: false };
  }

  function field(labelText, control, help) {
    const label = el('label', 'wf-field');
    label.appendChild(el('span', 'wf-field-label', labelText));
    label.appendChild(control);
    if (help) label.appendChild(el('span', 'wf-help', help));
    return label;
  }
  // A checkbox before its words, at its own size.
  function checkField(labelText, control, help) {
    const label = el('label', 'wf-check');
    label.appendChild(control);
    label.appendChild(el('span', null, labelText));
    const box = el('div', 'wf-check-field');
    box.appendChild(label);
    if (help) box.appendChild(el('span', 'wf-help', help));
    return box;
  }

  // ---- the parameters form, built from the node table's entry of the type ---------------------

  function hasOwn(o, k) { return Object.prototype.hasOwnProperty.call(o, k); }
  // A dotted name ("auth.type") reaches into an object parameter.
  function paramAt(params, name) {
    let v = params;
    for (const k of name.split('.')) {
      if (!isObject(v) || !hasOwn(v, k)) return undefined;
      v = v[k];
    }
    return v;
  }
  // undefined leaves the parameter out, and an object parameter left empty goes with it.
  function putParam(params, name, value) {
    const keys = name.split('.');
    const chain = [];
    let o = params;
    for (const k of keys.slice(0, -1)) {
      if (!isObject(o[k])) {
        if (value === undefined) return;
        o[k] = {};
      }
      chain.push([o, k]);
      o = o[k];
    }
    const last = keys[keys.length - 1];
    if (value === undefined) delete o[last]; else o[last] = value;
    for (let i = chain.length - 1; i >= 0; i--) {
      const [parent, k] = chain[i];
      if (Object.keys(parent[k]).length) break;
      delete parent[k];
    }
  }
  // What a changed choice hides goes too, so the node keeps only what its form shows.
  function saveParam(g, n, type, name, value) {
    return editNode(g.id, n.id, (x) => {
      if (!isObject(x.params)) x.params = {};
      putParam(x.params, name, value);
      for (const p of Array.isArray(type.params) ? type.params : [])
        if (isObject(p) && typeof p.shownWhen === 'string' && p.shownWhen.startsWith(name + '=') && !isShown(p, type, x.params))
          putParam(x.params, p.name, undefined);
    });
  }
  function controlId(name) { return 'wf-param-' + name.replace(/[^A-Za-z0-9_-]/g, '-'); }
  function shownText(v) { return v === undefined || v === null ? '' : (typeof v === 'string' ? v : JSON.stringify(v)); }

  // "name=a|b": shown while that parameter (or its default) is one of the values.
  function isShown(p, type, params) {
    if (typeof p.shownWhen !== 'string' || !p.shownWhen) return true;
    const at = p.shownWhen.indexOf('=');
    const other = p.shownWhen.slice(0, at);
    const want = p.shownWhen.slice(at + 1).split('|');
    const def = type.params.find((x) => x.name === other);
    let v = paramAt(params, other);
    if (v === undefined && def) v = def.default;
    if (def && def.kind === 'checkbox') v = !!v;
    return want.includes(v === undefined || v === null ? '' : String(v));
  }

  function choiceSelect(id, choices, value, label) {
    const select = el('select');
    select.id = id;
    if (label) select.setAttribute('aria-label', label);
    const list = Array.isArray(choices) ? choices.slice() : [];
    // A value written by the agent or an older version that is not among the choices stays visible.
    if (value !== undefined && value !== '' && !list.some((c) => c.value === value))
      list.push({ value: asText(value), label: asText(value) });
    for (const c of list) {
      const o = el('option', null, c.label);
      o.value = c.value;
      select.appendChild(o);
    }
    select.value = value === undefined ? (list.some((c) => c.value === '') ? '' : list.length ? list[0].value : '') : asText(value);
    return select;
  }

  function textControl(id, kind, value, placeholder) {
    const multi = kind === 'longText' || kind === 'code' || kind === 'object';
    const c = el(multi ? 'textarea' : 'input');
    c.id = id;
    if (multi) c.rows = kind === 'longText' ? 3 : 5;
    else c.type = 'text';
    if (kind === 'code' || kind === 'object' || kind === 'expression') {
      c.classList.add('wf-mono');
      c.spellcheck = false;
    }
    if (placeholder) c.placeholder = placeholder;
    c.value = kind === 'object' && isObject(value) ? JSON.stringify(value, null, 2) : shownText(value);
    return c;
  }

  function paramControl(g, n, type, p, params) {
    const value = paramAt(params, p.name);
    const id = controlId(p.name);
    const save = (v) => saveParam(g, n, type, p.name, v);
    const placeholder = p.default !== undefined && p.default !== '' && !isObject(p.default) && !Array.isArray(p.default)
      ? 'Default: ' + shownText(p.default) : (p.kind === 'expression' ? 'Such as {{ input.name }}' : '');
    switch (p.kind) {
      case 'checkbox': {
        const c = el('input');
        c.type = 'checkbox';
        c.id = id;
        c.checked = value === undefined ? !!p.default : !!value;
        c.addEventListener('change', () => save(c.checked ? true : (p.default === true ? false : undefined)));
        return checkField(p.label, c, p.help);
      }
      case 'choice': {
        const c = choiceSelect(id, p.choices, value === undefined ? p.default : value);
        c.addEventListener('change', () => save(c.value === '' ? undefined : c.value));
        return field(p.label, c, p.help);
      }
      case 'workflow': {
        const empty = Array.isArray(p.choices) && p.choices.length ? p.choices[0] : { value: '', label: 'None chosen' };
        const others = wf.graphs.filter((x) => isObject(x) && !sameId(x.id, g.id) && typeof x.id === 'string')
          .map((x) => ({ value: x.id, label: asText(x.name) || 'Untitled' }));
        const choices = [empty].concat(others);
        if (typeof value === 'string' && value && !others.some((c) => c.value === value))
          choices.push({ value: value, label: 'A workflow that no longer exists' });
        const c = choiceSelect(id, choices, typeof value === 'string' ? value : '');
        c.addEventListener('change', () => save(c.value === '' ? undefined : c.value));
        return field(p.label, c, p.help);
      }
      case 'number': {
        // A template ("{{input.n}}") is kept as text: a number field could not show it.
        if (typeof value === 'string' && value.trim() !== '' && !Number.isFinite(Number(value))) break;
        const c = el('input');
        c.type = 'number';
        c.id = id;
        c.value = typeof value === 'number' || typeof value === 'string' ? String(value) : '';
        if (placeholder) c.placeholder = placeholder;
        c.addEventListener('change', () => save(c.value.trim() === '' ? undefined : Number(c.value)));
        return field(p.label, c, p.help);
      }
      case 'object': {
        const c = textControl(id, 'object', value, '{ }');
        const note = el('span', 'wf-field-error');
        c.addEventListener('change', () => {
          const text = c.value.trim();
          if (!text) { note.textContent = ''; save(undefined); return; }
          let v;
          try { v = JSON.parse(text); } catch (e) { v = undefined; }
          if (!isObject(v)) {
            note.textContent = 'This is not a JSON object such as {"name": "value"} yet, so it was not saved.';
            return;
          }
          note.textContent = '';
          save(v);
        });
        const f = field(p.label, c, p.help);
        f.appendChild(note);
        return f;
      }
      case 'list': return listControl(g, n, p, value);
      default: break;
    }
    const c = textControl(id, p.kind, value, placeholder);
    c.addEventListener('change', () => save(c.value === '' ? undefined : c.value));
    return field(p.label, c, p.help);
  }

  // Rows of a list parameter (assignments, rules). An empty list shows one blank row to fill in.
  function listControl(g, n, p, value) {
    const rows = Array.isArray(value) ? value : [];
    const box = el('div', 'wf-list');
    box.id = controlId(p.name);
    box.appendChild(el('span', 'wf-field-label', p.label));
    if (p.help) box.appendChild(el('span', 'wf-help', p.help));
    const editRows = (change) => editNode(g.id, n.id, (x) => {
      if (!isObject(x.params)) x.params = {};
      if (!Array.isArray(x.params[p.name])) x.params[p.name] = [];
      return change(x.params[p.name]);
    });
    const shown = rows.length ? rows : [{}];
    shown.forEach((row, i) => {
      const line = el('div', 'wf-list-row');
      line.dataset.row = String(i);
      for (const f of Array.isArray(p.fields) ? p.fields : []) {
        const v = isObject(row) ? row[f.name] : undefined;
        const id = controlId(p.name + '-' + i + '-' + f.name);
        let c;
        if (f.kind === 'choice') {
          c = choiceSelect(id, f.choices, v === undefined && Array.isArray(f.choices) && f.choices.length ? f.choices[0].value : v);
        } else {
          c = textControl(id, f.kind, v, f.kind === 'expression' ? 'Such as {{ input.name }}' : '');
        }
        c.title = f.help;
        c.addEventListener('change', () => editRows((list) => {
          while (list.length <= i) list.push({});
          if (!isObject(list[i])) list[i] = {};
          if (c.value === '') delete list[i][f.name]; else list[i][f.name] = c.value;
        }));
        line.appendChild(field(f.label, c));
      }
      if (rows.length) {
        const remove = button('Remove', () => editRows((list) => {
          if (i >= list.length) return false;
          list.splice(i, 1);
        }), 'wf-list-remove');
        line.appendChild(remove);
      }
      box.appendChild(line);
    });
    const add = button(p.addLabel || 'Add', () => editRows((list) => {
      // The blank row on show counts as the first.
      if (!list.length) list.push({});
      list.push({});
    }), 'wf-list-add');
    add.id = controlId(p.name) + '-add';
    box.appendChild(add);
    return box;
  }

  function renderInspector(g, n) {
    const box = el('section', 'wf-inspector');
    box.id = 'wf-inspector';
    box.dataset.node = asText(n.id);
    const type = typeOf(n.type);
    const heading = el('h3', null, nodeName(g, n));
    heading.id = 'wf-inspector-title';
    box.appendChild(heading);
    const about = el('p', 'wf-desc', type ? type.description
      : 'This kind of step is not known to this version of the program, so its settings cannot be shown.');
    about.id = 'wf-inspector-about';
    box.appendChild(about);

    const title = el('input');
    title.id = 'wf-node-title';
    title.value = asText(n.title);
    title.placeholder = typeLabel(n.type);
    title.addEventListener('change', () => editNode(g.id, n.id, (x) => {
      const t = title.value.trim();
      if (t) x.title = t; else delete x.title;
    }));
    box.appendChild(field('Name', title, 'Your own name for this step; its kind when empty.'));

    if (type) {
      const params = isObject(n.params) ? n.params : {};
      const form = el('div', 'wf-params');
      form.id = 'wf-params';
      for (const p of Array.isArray(type.params) ? type.params : []) {
        if (!isObject(p) || !isShown(p, type, params)) continue;
        const control = paramControl(g, n, type, p, params);
        control.dataset.param = p.name;
        form.appendChild(control);
      }
      if (!form.childNodes.length) form.appendChild(el('p', 'wf-help', 'This step has nothing to set.'));
      box.appendChild(form);
    }

    const onError = el('select');
    onError.id = 'wf-node-onerror';
    for (const [v, text] of ON_ERROR) {
      const o = el('option', null, text);
      o.value = v;
      onError.appendChild(o);
    }
    onError.value = ON_ERROR.some(([v]) => v === n.onError) ? n.onError : '';
    onError.addEventListener('change', () => editNode(g.id, n.id, (x) => {
      if (onError.value) x.onError = onError.value; else delete x.onError;
    }));
    box.appendChild(field('If this step fails', onError));

    const retry = isObject(n.retry) ? n.retry : {};
    const attempts = el('input'); attempts.type = 'number'; attempts.min = '0'; attempts.max = '10';
    attempts.id = 'wf-node-retries';
    attempts.value = typeof retry.attempts === 'number' ? String(retry.attempts) : '0';
    const waitMs = el('input'); waitMs.type = 'number'; waitMs.min = '0'; waitMs.max = '60000'; waitMs.step = '100';
    waitMs.id = 'wf-node-retry-wait';
    waitMs.value = typeof retry.waitMs === 'number' ? String(retry.waitMs) : '1000';
    const saveRetry = () => editNode(g.id, n.id, (x) => {
      const a = Math.max(0, Math.min(10, Math.trunc(Number(attempts.value) || 0)));
      const w = Math.max(0, Math.min(60000, Math.trunc(Number(waitMs.value) || 0)));
      if (a > 0) x.retry = { attempts: a, waitMs: w }; else delete x.retry;
    });
    attempts.addEventListener('change', saveRetry);
    waitMs.addEventListener('change', saveRetry);
    const retryRow = el('div', 'wf-row');
    retryRow.appendChild(field('Tries again', attempts));
    retryRow.appendChild(field('Pause between tries (ms)', waitMs));
    box.appendChild(retryRow);

    const disabled = el('input'); disabled.type = 'checkbox'; disabled.id = 'wf-node-disabled';
    disabled.checked = !!n.disabled;
    disabled.addEventListener('change', () => editNode(g.id, n.id, (x) => {
      if (disabled.checked) x.disabled = true; else delete x.disabled;
    }));
    box.appendChild(checkField('Skip this step', disabled, 'Its input passes on unchanged.'));

    const last = lastOutputOf(g.id, n.id);
    const pinned = n.pinData !== undefined && n.pinData !== null;
    const pin = el('input'); pin.type = 'checkbox'; pin.id = 'wf-node-pin';
    pin.checked = pinned;
    pin.disabled = !pinned && !last.found;
    pin.addEventListener('change', () => editNode(g.id, n.id, (x) => {
      if (pin.checked && last.found) x.pinData = last.value; else delete x.pinData;
    }));
    box.appendChild(checkField('Pin the last output', pin, pinned ? 'Runs started by hand use it instead of running this step.'
      : (last.found ? 'Runs started by hand would use it instead of running this step.' : 'Run the step first.')));

    const names = nodeNames(g);
    const outs = edgesOf(g).filter((e) => isObject(e) && sameId(e.from, n.id));
    if (outs.length) {
      const list = el('ul', 'wf-edges');
      for (const e of outs) {
        const target = nodesOf(g).find((x) => isObject(x) && sameId(x.id, e.to));
        const li = el('li', 'wf-edge-row', portLabel(e.fromPort || 'out') + ' → ' +
          (target ? names.get(JSON.stringify(target.id)) : 'a step that is gone'));
        li.appendChild(button('Remove', () => editGraph(g.id, (x) => {
          const i = x.edges.indexOf(x.edges.find((y) => isObject(y) && sameId(y.id, e.id) && sameId(y.from, e.from) && sameId(y.to, e.to)));
          if (i < 0) return false;
          x.edges.splice(i, 1);
        })));
        list.appendChild(li);
      }
      box.appendChild(list);
    }
    const ports = portsOf(n);
    if (ports.length) {
      const row = el('div', 'wf-row wf-connect');
      const port = el('select'); port.id = 'wf-connect-port'; port.setAttribute('aria-label', 'Port');
      for (const p of ports) { const o = el('option', null, portLabel(p)); o.value = p; port.appendChild(o); }
      const to = el('select'); to.id = 'wf-connect-to'; to.setAttribute('aria-label', 'Connect to');
      for (const x of nodesOf(g)) {
        if (!isObject(x) || sameId(x.id, n.id)) continue;
        const o = el('option', null, names.get(JSON.stringify(x.id))); o.value = JSON.stringify(x.id); to.appendChild(o);
      }
      row.appendChild(el('span', null, 'Send along'));
      row.appendChild(port);
      row.appendChild(el('span', null, 'to'));
      row.appendChild(to);
      const add = button('Connect', () => { if (to.value) connect(n.id, port.value, JSON.parse(to.value)); });
      add.id = 'wf-connect';
      row.appendChild(add);
      box.appendChild(row);
    }

    const actions = el('div', 'wf-row');
    const from = button('Run from here', () => afterEdits(() => {
      wf.live = {};
      post({ type: 'run_workflow_graph', id: g.id, startNodeId: asText(n.id) });
    }));
    from.id = 'wf-run-from';
    const replay = button('Replay this step', () => afterEdits(() =>
      post({ type: 'run_workflow_node', graphId: g.id, nodeId: asText(n.id) })));
    replay.id = 'wf-replay';
    const del = button('Delete this step', () => removeNode(n.id), 'wf-delete-node');
    del.id = 'wf-delete-node';
    actions.appendChild(from); actions.appendChild(replay); actions.appendChild(del);
    box.appendChild(actions);

    const exprRow = el('form', 'wf-row wf-expr');
    exprRow.autocomplete = 'off';
    const expr = el('input'); expr.id = 'wf-expr';
    expr.placeholder = '{{ input }} as this step saw it';
    expr.setAttribute('aria-label', 'Expression');
    const go = el('button', null, 'Preview'); go.type = 'submit'; go.id = 'wf-expr-go';
    exprRow.appendChild(expr); exprRow.appendChild(go);
    const result = el('pre', 'wf-expr-result');
    result.id = 'wf-expr-result';
    exprRow.addEventListener('submit', (e) => {
      e.preventDefault();
      wf.evalId += 1;
      wf.exprText = '…';
      wf.exprError = false;
      showExpr();
      post({ type: 'wf_eval', id: wf.evalId, graphId: g.id, nodeId: asText(n.id), expr: expr.value });
    });
    box.appendChild(exprRow);
    box.appendChild(result);
    root.appendChild(box);
    showExpr();
  }

  function chatAnswer(text, kind) {
    wf.chatText = text;
    wf.chatKind = kind;
    const out = document.getElementById('wf-chat-answer');
    if (!out) return;
    out.className = 'wf-chat-answer' + (kind ? ' ' + kind : '');
    out.textContent = text;
  }

  function showExpr() {
    const out = document.getElementById('wf-expr-result');
    if (!out) return;
    out.classList.toggle('error', wf.exprError);
    out.textContent = wf.exprText;
  }

  function renderChat(g) {
    const form = el('form', 'wf-chat');
    form.autocomplete = 'off';
    const text = el('textarea');
    text.id = 'wf-chat-text';
    text.rows = 2;
    text.placeholder = 'Ask the agent to change this workflow';
    text.setAttribute('aria-label', 'Ask the agent to change this workflow');
    const send = el('button', 'primary', 'Ask'); send.type = 'submit'; send.id = 'wf-chat-send';
    form.appendChild(text);
    form.appendChild(send);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      const t = text.value.trim();
      if (!t) return;
      text.value = '';
      wf.chatWaiting = true;
      chatAnswer('…', 'waiting');
      post({ type: 'wf_chat', text: t, graphId: asText(g.id) });
    });
    root.appendChild(form);
    const answer = el('p', 'wf-chat-answer' + (wf.chatKind ? ' ' + wf.chatKind : ''), wf.chatText);
    answer.id = 'wf-chat-answer';
    root.appendChild(answer);
  }

  function renderHistory(g) {
    root.appendChild(el('h3', null, 'Runs'));
    const list = el('ul', 'wf-runs');
    list.id = 'wf-runs';
    const runs = Array.isArray(wf.runs[g.id]) ? wf.runs[g.id] : [];
    if (!runs.length) list.appendChild(el('li', 'dim', 'No runs yet.'));
    for (const r of runs) {
      if (!isObject(r)) continue;
      const li = el('li', 'wf-run ' + asText(r.status));
      li.dataset.id = asText(r.id);
      const head = button(runStatus(r.status) + ' · ' + (RUN_SOURCE[r.source] || 'started') + ' · ' + when(r.startedAt) +
        (r.message ? ' · ' + asText(r.message) : ''), () => {
        wf.openRun = wf.openRun === r.id ? null : r.id;
        render();
      }, 'wf-run-head');
      li.appendChild(head);
      if (wf.openRun === r.id) {
        const steps = el('ol', 'wf-steps');
        for (const s of Array.isArray(r.nodes) ? r.nodes : []) {
          if (!isObject(s)) continue;
          const item = el('li', 'wf-step ' + asText(s.status));
          item.dataset.node = asText(s.id);
          item.appendChild(el('div', 'wf-step-head',
            (asText(s.title).trim() || typeLabel(s.type)) + ' · ' + (s.status === 'ok' ? 'done' : 'failed') +
            (typeof s.ms === 'number' ? ' in ' + s.ms + ' ms' : '')));
          item.appendChild(el('div', 'dim', 'Input' + (s.inputTruncated ? ' (cut)' : '')));
          item.appendChild(el('pre', 'wf-step-input', pretty(s.input)));
          if (s.status === 'ok') {
            item.appendChild(el('div', 'dim', 'Output' + (s.outputTruncated ? ' (cut)' : '')));
            item.appendChild(el('pre', 'wf-step-output', pretty(s.output)));
          } else {
            item.appendChild(el('pre', 'wf-step-error', asText(s.error)));
          }
          steps.appendChild(item);
        }
        if (r.droppedNodes) steps.appendChild(el('li', 'dim', r.droppedNodes + ' more steps were not kept.'));
        li.appendChild(steps);
      }
      list.appendChild(li);
    }
    root.appendChild(list);
  }

  // ---- start ----------------------------------------------------------------------------------

  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && wf.connecting) {
      wf.connecting = null;
      render();
    }
  });
  // The chat's "Open in Workflows" on a graph the agent built.
  window.VelmoraWorkflows = Object.freeze({
    open: function (graphId) {
      wf.open = graphId; wf.selected = null; wf.live = {}; wf.chatText = ''; wf.chatKind = ''; wf.exprText = '';
      setOpen(true);
    },
  });

  document.addEventListener('DOMContentLoaded', () => {
    document.body.appendChild(root);
    const tab = document.getElementById('wf-tab');
    if (tab) tab.addEventListener('click', () => setOpen(root.hidden));
  });
})();
