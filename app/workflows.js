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
  const NODE_TYPES = [
    'trigger.manual', 'trigger.schedule', 'trigger.webhook', 'trigger.chat', 'trigger.error',
    'ai.agent', 'ai.prompt',
    'browser.navigate', 'browser.readPage', 'browser.click', 'browser.type', 'browser.scroll', 'browser.findText',
    'browser.wait',
    'tool', 'mcp.tool', 'http.request',
    'logic.if', 'logic.switch', 'logic.filter',
    'transform.set', 'transform.code', 'transform.splitOut', 'transform.aggregate', 'transform.sort',
    'transform.limit', 'transform.removeDuplicates', 'transform.json',
    'flow.merge', 'flow.forEach', 'flow.wait', 'flow.noop', 'flow.stop', 'flow.subworkflow', 'flow.notify',
    'note',
  ];
  const ON_ERROR = [['', 'Stop the run (default)'], ['stop', 'Stop the run'], ['continue', 'Continue with the error'],
    ['errorPort', 'Send to the error port']];

  const wf = {
    port: null,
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
  function nodeLabel(n) { return asText(n.title) || asText(n.type) || asText(n.id); }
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
  chrome.storage.onChanged.addListener((changes, area) => {
    if (area !== 'local' || !changes) return;
    let any = false;
    for (const k of KEYS)
      if (Object.prototype.hasOwnProperty.call(changes, k)) { take(k, changes[k].newValue); any = true; }
    if (any) render();
  });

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
        wf.runLine = m.status === 'ok' ? 'Finished.' : (asText(m.status) + (m.message ? ': ' + asText(m.message) : ''));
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
        facts.push('last run ' + asText(g.lastRun.status) + (g.lastRun.at ? ' ' + when(g.lastRun.at) : ''));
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
    editGraph(g.id, (x) => { x.nodes.push({ id: id, type: type, params: {}, x: 40, y: y }); })
      .then(() => { wf.selected = id; render(); });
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
    const run = button('Run', () => { wf.live = {}; post({ type: 'run_workflow_graph', id: g.id }); }, 'primary');
    run.id = 'wf-run';
    head.appendChild(run);
    root.appendChild(head);
    const line = el('p', 'wf-run-line dim', wf.liveGraph !== null && sameId(wf.liveGraph, g.id) ? wf.runLine : '');
    line.id = 'wf-run-line';
    root.appendChild(line);

    const palette = el('details', 'wf-palette');
    palette.appendChild(el('summary', null, 'Add a node'));
    const grid = el('div', 'wf-palette-grid');
    for (const t of NODE_TYPES) {
      const b = button(t, () => addNode(t));
      b.dataset.type = t;
      grid.appendChild(b);
    }
    palette.appendChild(grid);
    root.appendChild(palette);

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
        label.textContent = port;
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
      t1.textContent = clip(nodeLabel(n), 20);
      group.appendChild(t1);
      const t2 = svg('text', { class: 'wf-node-type', x: 10, y: 36 });
      t2.textContent = clip(live && live.text ? live.text : asText(n.type), 24);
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
        tip.textContent = port;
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

  function field(labelText, control) {
    const label = el('label', 'wf-field');
    label.appendChild(el('span', null, labelText));
    label.appendChild(control);
    return label;
  }

  function renderInspector(g, n) {
    const box = el('section', 'wf-inspector');
    box.id = 'wf-inspector';
    box.dataset.node = asText(n.id);
    box.appendChild(el('h3', null, asText(n.type) + ' · ' + asText(n.id)));

    const title = el('input');
    title.id = 'wf-node-title';
    title.value = asText(n.title);
    title.addEventListener('change', () => editNode(g.id, n.id, (x) => {
      const t = title.value.trim();
      if (t) x.title = t; else delete x.title;
    }));
    box.appendChild(field('Title', title));

    const params = el('textarea', 'wf-json');
    params.id = 'wf-node-params';
    params.rows = 6;
    params.spellcheck = false;
    params.value = pretty(isObject(n.params) ? n.params : {});
    const paramsNote = el('span', 'wf-json-note dim');
    params.addEventListener('change', () => {
      let value;
      try { value = JSON.parse(params.value || '{}'); } catch (e) {
        paramsNote.textContent = 'Not valid JSON: ' + e.message;
        return;
      }
      if (!isObject(value)) { paramsNote.textContent = 'The parameters must be a JSON object.'; return; }
      paramsNote.textContent = '';
      editNode(g.id, n.id, (x) => { x.params = value; });
    });
    box.appendChild(field('Parameters (JSON)', params));
    box.appendChild(paramsNote);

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
    box.appendChild(field('On error', onError));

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
    retryRow.appendChild(field('Retries', attempts));
    retryRow.appendChild(field('Wait (ms)', waitMs));
    box.appendChild(retryRow);

    const disabled = el('input'); disabled.type = 'checkbox'; disabled.id = 'wf-node-disabled';
    disabled.checked = !!n.disabled;
    disabled.addEventListener('change', () => editNode(g.id, n.id, (x) => {
      if (disabled.checked) x.disabled = true; else delete x.disabled;
    }));
    box.appendChild(field('Disabled (its input passes on)', disabled));

    const last = lastOutputOf(g.id, n.id);
    const pinned = n.pinData !== undefined && n.pinData !== null;
    const pin = el('input'); pin.type = 'checkbox'; pin.id = 'wf-node-pin';
    pin.checked = pinned;
    pin.disabled = !pinned && !last.found;
    pin.addEventListener('change', () => editNode(g.id, n.id, (x) => {
      if (pin.checked && last.found) x.pinData = last.value; else delete x.pinData;
    }));
    box.appendChild(field(pinned ? 'Pinned output (used in runs started here)'
      : (last.found ? 'Pin the last output' : 'Pin the last output (run it first)'), pin));

    const outs = edgesOf(g).filter((e) => isObject(e) && sameId(e.from, n.id));
    if (outs.length) {
      const list = el('ul', 'wf-edges');
      for (const e of outs) {
        const target = nodesOf(g).find((x) => isObject(x) && sameId(x.id, e.to));
        const li = el('li', 'wf-edge-row', (e.fromPort || 'out') + ' → ' + (target ? nodeLabel(target) : asText(e.to)));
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
      for (const p of ports) { const o = el('option', null, p); o.value = p; port.appendChild(o); }
      const to = el('select'); to.id = 'wf-connect-to'; to.setAttribute('aria-label', 'Connect to');
      for (const x of nodesOf(g)) {
        if (!isObject(x) || sameId(x.id, n.id)) continue;
        const o = el('option', null, nodeLabel(x)); o.value = JSON.stringify(x.id); to.appendChild(o);
      }
      row.appendChild(port);
      row.appendChild(to);
      const add = button('Connect', () => { if (to.value) connect(n.id, port.value, JSON.parse(to.value)); });
      add.id = 'wf-connect';
      row.appendChild(add);
      box.appendChild(row);
    }

    const actions = el('div', 'wf-row');
    const from = button('Run from here', () => {
      wf.live = {};
      post({ type: 'run_workflow_graph', id: g.id, startNodeId: asText(n.id) });
    });
    from.id = 'wf-run-from';
    const replay = button('Replay this step', () => post({ type: 'run_workflow_node', graphId: g.id, nodeId: asText(n.id) }));
    replay.id = 'wf-replay';
    const del = button('Delete node', () => removeNode(n.id), 'wf-delete-node');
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
      const head = button(asText(r.status) + ' · ' + asText(r.source) + ' · ' + when(r.startedAt) +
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
            (asText(s.title) || asText(s.type)) + ' · ' + asText(s.status) + (typeof s.ms === 'number' ? ' · ' + s.ms + ' ms' : '')));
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
  document.addEventListener('DOMContentLoaded', () => {
    document.body.appendChild(root);
    const tab = document.getElementById('wf-tab');
    if (tab) tab.addEventListener('click', () => setOpen(root.hidden));
  });
})();
