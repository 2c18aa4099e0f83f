// The side panel: a chat with the brain over the port "sidepanel". The brain owns every piece of
// state (conversations, messages, questions, the running turn); the panel asks for all of it with
// {"type": "init"} when it connects and then draws what the brain's events say. Text from the
// model, from pages and from tools is only ever set as textContent.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const ui = {
    chatToggle: $('chat-toggle'), chatTitle: $('chat-title'), chats: $('chats'), newChat: $('new-chat'),
    settings: $('settings'), agentPick: document.querySelector('.agent-pick'), agent: $('agent'), status: $('status'),
    shareBar: $('share-bar'), shareText: $('share-text'), stopShare: $('stop-share'), longtask: $('longtask'),
    plan: $('plan'), messages: $('messages'), confirms: $('confirms'), composer: $('composer'), prompt: $('prompt'),
    send: $('send'), stop: $('stop'), mic: $('mic'), attach: $('attach'), attachInput: $('attach-input'),
    attachments: $('attachments'), queueLine: $('queue-line'), remember: $('remember-page'),
    waitingLine: $('waiting-line'),
  };

  const BUSY_TEXT = 'Busy — finishing the current task first.';
  const LONG_RESULT_CHARS = 400;
  const LONG_RESULT_LINES = 8;
  const PICTURE_TYPES = ['image/png', 'image/jpeg', 'image/webp'];
  const MAX_PICTURES = 4;
  const MAX_PICTURE_BYTES = 8 * 1024 * 1024;

  const state = {
    port: null,
    greeted: false,    // the brain has answered this port's "init"
    chats: [],
    shown: null,       // the conversation on screen: the brain's active one
    busy: false,       // the brain runs something, in whatever conversation
    runConv: null,     // the conversation of the running turn, when it said
    budget: null,      // the last "budget" event of the shown conversation
    longtask: null,    // what the events told of the shown conversation's long task
    assistant: null,   // the answer streaming now: {el, text}
    thinking: null,    // the reasoning streaming now: {el, body, text}
    pendingUser: null, // the bubble of a message sent that no turn has taken yet
    awaiting: false,   // a message was sent and its turn has not said "running" yet
    queued: false,     // the message box's text goes out when the running turn ends
    pictures: [],      // attached to the next message: {mediaType, data}
    editing: null,     // the list entry being renamed or asked about: the list waits until it is done
  };

  if (!window.chrome || !chrome.runtime || !chrome.runtime.connect) {
    ui.status.textContent = 'The extension APIs are missing.';
    return;
  }

  // ---- small DOM helpers ----------------------------------------------------------------------

  const { el, button, base64, microphoneProblem } = window.VelmoraPanel;
  const { toolLabel, argList } = window.VelmoraToolLabels;

  function asText(v) {
    if (v === undefined || v === null) return '';
    return typeof v === 'string' ? v : JSON.stringify(v);
  }

  // Fenced code becomes <pre>; everything else stays plain text with its line breaks.
  function renderText(target, text) {
    target.textContent = '';
    const parts = String(text).split('```');
    parts.forEach((part, i) => {
      if (i % 2 === 0) {
        if (part) target.appendChild(document.createTextNode(part));
        return;
      }
      const newline = part.indexOf('\n');
      const first = newline < 0 ? '' : part.slice(0, newline);
      const code = /^[\w+#.-]*$/.test(first) ? part.slice(newline + 1) : part;
      target.appendChild(el('pre', null, code.replace(/\n$/, '')));
    });
  }

  function pictureUrl(image) {
    if (!image || typeof image !== 'object' || typeof image.data !== 'string') return null;
    if (PICTURE_TYPES.indexOf(image.mediaType) < 0) return null;
    return 'data:' + image.mediaType + ';base64,' + image.data;
  }

  // ---- the message list -----------------------------------------------------------------------

  function atBottom() {
    const m = ui.messages;
    return m.scrollHeight - m.scrollTop - m.clientHeight < 40;
  }

  function scrollDown() { ui.messages.scrollTop = ui.messages.scrollHeight; }

  // Appends and follows the end, unless the reader has scrolled up to read something.
  function append(node) {
    const follow = atBottom();
    const empty = ui.messages.querySelector('.empty');
    if (empty) empty.remove();
    ui.messages.appendChild(node);
    if (follow) scrollDown();
    return node;
  }

  function changed(fn) {
    const follow = atBottom();
    fn();
    if (follow) scrollDown();
  }

  function showEmpty() {
    if (!ui.messages.firstChild) ui.messages.appendChild(el('p', 'empty', 'Ask anything. The agent can read and operate your tabs.'));
  }

  function userBubble(text, images) {
    const b = el('div', 'msg user');
    renderText(b, text);
    (Array.isArray(images) ? images : []).forEach((image) => {
      const url = pictureUrl(image);
      if (!url) return;
      const img = el('img');
      img.alt = 'Attached picture';
      img.src = url;
      b.appendChild(img);
    });
    return b;
  }

  function assistantBubble(text) {
    const b = el('div', 'msg assistant');
    renderText(b, text);
    return b;
  }

  function thinkingBlock(text, open) {
    const d = el('details', 'thinking');
    d.open = !!open;
    d.appendChild(el('summary', null, open ? 'Thinking…' : 'Thoughts'));
    const body = el('div', 'body', text);
    d.appendChild(body);
    return { el: d, body: body, text: text };
  }

  function finishThinking() {
    if (!state.thinking) return;
    state.thinking.el.open = false;
    state.thinking.el.querySelector('summary').textContent = 'Thoughts';
    state.thinking = null;
  }

  function finishAssistant() {
    if (!state.assistant) return;
    state.assistant.el.classList.remove('streaming');
    state.assistant = null;
  }

  function finishStreaming() {
    finishThinking();
    finishAssistant();
  }

  function noticeLine(text, level, action) {
    const line = el('div', 'msg notice-line' + (level ? ' ' + level : ''), text);
    if (action) {
      const row = el('div', 'actions');
      const b = actionButton(action);
      if (b) row.appendChild(b);
      if (row.firstChild) line.appendChild(row);
    }
    return append(line);
  }

  function openCloudPage(path) {
    if (window.zeZovoverAR && window.zeZovoverAR.openCloud) window.zeZovoverAR.openCloud(path);
  }

  // The page actions a notice or an error may offer.
  function actionButton(action) {
    if (action === 'open-settings') return button('Open settings', () => chrome.runtime.openOptionsPage());
    if (action === 'open-billing') return button('Top up', () => openCloudPage('/app/billing'));
    return null;
  }

  // ---- tool cards -----------------------------------------------------------------------------

  function findCard(id) {
    if (id === undefined || id === null || id === '') return null;
    for (const card of ui.messages.querySelectorAll('.tool-card')) if (card.dataset.id === String(id)) return card;
    return null;
  }

  function argsSummary(name, args) {
    if (!args || typeof args !== 'object') return '';
    for (const key of ['url', 'text', 'query', 'command', 'path', 'key']) if (typeof args[key] === 'string') return args[key];
    return '';
  }

  function argsBox(args) {
    const list = argList(args);
    if (!list.length) return null;
    const d = el('details', 'args-box');
    d.appendChild(el('summary', null, 'Details'));
    const dl = el('dl', 'args');
    for (const a of list) {
      dl.appendChild(el('dt', null, a.name));
      dl.appendChild(el('dd', null, a.value));
    }
    d.appendChild(dl);
    return d;
  }

  function toolCard(id, name, args, label) {
    const card = el('div', 'tool-card running');
    card.dataset.id = asText(id);
    card.dataset.name = asText(name);
    const head = el('div', 'head');
    head.appendChild(el('span', 'name', toolLabel(name)));
    head.appendChild(el('span', 'label', label || argsSummary(name, args)));
    head.appendChild(el('span', 'state', 'Running…'));
    card.appendChild(head);
    const box = argsBox(args);
    if (box) card.appendChild(box);
    return card;
  }

  // How a call ended, from its "tool_result" event.
  const CARD_ENDS = {
    rejected: { cls: 'rejected', text: 'Denied' },
    stopped: { cls: 'rejected', text: 'Stopped' },
    failed: { cls: 'rejected', text: 'Failed' },
    done: { cls: 'finished', text: 'Done' },
  };
  function cardEnd(m) {
    if (m.rejected === true) return 'rejected';
    if (m.stopped === true) return 'stopped';
    if (m.failed === true) return 'failed';
    return 'done';
  }

  // A call that did not run or did not finish shows the line meant for a person; what the model
  // was told stays out of sight.
  function fillCard(card, result, imageUrl, end, note) {
    const shown = CARD_ENDS[end] || CARD_ENDS.done;
    card.classList.remove('running');
    card.classList.add(shown.cls);
    card.querySelector('.state').textContent = shown.text;
    const old = card.querySelector('.result-box');
    if (old) old.remove();
    const box = el('div', 'result-box');
    if (end !== 'done') {
      box.appendChild(el('div', 'note', note || (end === 'rejected' ? 'This was not run.' : 'This did not finish.')));
      card.appendChild(box);
      return;
    }
    const text = asText(result);
    if (text.length > LONG_RESULT_CHARS || text.split('\n').length > LONG_RESULT_LINES) {
      const d = el('details');
      d.appendChild(el('summary', null, 'Result (' + text.split('\n').length + ' lines)'));
      d.appendChild(el('pre', 'result', text));
      box.appendChild(d);
    } else if (text) {
      box.appendChild(el('pre', 'result', text));
    }
    if (imageUrl && /^data:image\/(png|jpeg|webp);base64,/.test(imageUrl)) {
      const img = el('img', 'tool-shot');
      img.alt = 'Screenshot';
      img.src = imageUrl;
      box.appendChild(img);
    }
    card.appendChild(box);
  }

  // ---- history --------------------------------------------------------------------------------

  function renderHistory(messages) {
    state.assistant = null;
    state.thinking = null;
    state.pendingUser = null;
    ui.messages.textContent = '';
    for (const m of Array.isArray(messages) ? messages : []) {
      if (!m || typeof m !== 'object') continue;
      if (m.role === 'user') {
        ui.messages.appendChild(userBubble(asText(m.text), m.images));
      } else if (m.role === 'assistant') {
        for (const t of Array.isArray(m.thinking) ? m.thinking : [])
          if (t && typeof t.thinking === 'string' && t.thinking) ui.messages.appendChild(thinkingBlock(t.thinking, false).el);
        if (asText(m.text)) ui.messages.appendChild(assistantBubble(asText(m.text)));
        for (const call of Array.isArray(m.toolCalls) ? m.toolCalls : [])
          if (call && typeof call === 'object') ui.messages.appendChild(toolCard(call.id, asText(call.name), call.args, ''));
      } else if (m.role === 'tool') {
        for (const r of Array.isArray(m.results) ? m.results : []) {
          if (!r || typeof r !== 'object') continue;
          let card = findCard(r.id);
          if (!card) card = ui.messages.appendChild(toolCard(r.id, asText(r.name), null, ''));
          fillCard(card, r.content, pictureUrl(r.image), 'done');
        }
      }
    }
    // Calls that never got a result (the program ended during the step) are not running now.
    for (const card of ui.messages.querySelectorAll('.tool-card.running')) {
      card.classList.remove('running');
      card.querySelector('.state').textContent = 'No result';
    }
    showEmpty();
    scrollDown();
  }

  // ---- conversations --------------------------------------------------------------------------

  function chatTitle(entry) {
    const t = entry && typeof entry.title === 'string' ? entry.title.trim() : '';
    return t || 'New chat';
  }

  function renderChats() {
    const current = state.chats.find((e) => e && e.id === state.shown);
    ui.chatTitle.textContent = current ? chatTitle(current) : 'New chat';
    // Every saved message changes the list; drawing it again would take away a title being typed.
    if (state.editing) return;
    ui.chats.textContent = '';
    for (const entry of state.chats) {
      if (!entry || typeof entry !== 'object' || typeof entry.id !== 'string') continue;
      const li = el('li', 'chat');
      li.dataset.id = entry.id;
      if (entry.id === state.shown) li.classList.add('active');
      const open = button(chatTitle(entry), () => {
        post({ type: 'switch_chat', id: entry.id });
        showChatList(false);
      }, 'open');
      open.title = chatTitle(entry);
      li.appendChild(open);
      const rename = button('✎', () => startRename(li, entry), 'rename');
      rename.title = 'Rename';
      rename.setAttribute('aria-label', 'Rename ' + chatTitle(entry));
      li.appendChild(rename);
      const del = button('×', () => askDelete(li, entry), 'delete');
      del.title = 'Delete';
      del.setAttribute('aria-label', 'Delete ' + chatTitle(entry));
      li.appendChild(del);
      ui.chats.appendChild(li);
    }
    if (!ui.chats.firstChild) ui.chats.appendChild(el('li', 'dim', 'No conversations yet.'));
  }

  function doneEditing() {
    state.editing = null;
    renderChats();
  }

  function startRename(li, entry) {
    state.editing = entry.id;
    li.textContent = '';
    const input = el('input');
    input.value = chatTitle(entry);
    input.maxLength = 120;
    input.setAttribute('aria-label', 'New title');
    let settled = false;
    const finish = (save) => {
      if (settled) return;
      settled = true;
      const title = input.value.trim();
      if (save && title && title !== chatTitle(entry)) post({ type: 'rename_chat', id: entry.id, title: title });
      doneEditing();
    };
    input.addEventListener('keydown', (e) => {
      if (e.key === 'Enter') { e.preventDefault(); finish(true); }
      if (e.key === 'Escape') { e.preventDefault(); finish(false); }
    });
    input.addEventListener('blur', () => finish(true));
    li.appendChild(input);
    input.focus();
    input.select();
  }

  function askDelete(li, entry) {
    state.editing = entry.id;
    li.textContent = '';
    li.appendChild(el('span', 'ask', 'Delete “' + chatTitle(entry) + '”?'));
    li.appendChild(button('Delete', () => {
      post({ type: 'delete_chat', id: entry.id });
      doneEditing();
    }, 'confirm-delete'));
    li.appendChild(button('Cancel', doneEditing, 'cancel-delete'));
  }

  function showChatList(show) {
    if (!show && state.editing) doneEditing();
    ui.chats.hidden = !show;
    ui.chatToggle.setAttribute('aria-expanded', show ? 'true' : 'false');
  }

  function setShown(id) {
    if (typeof id !== 'string' || !id || id === state.shown) return;
    state.shown = id;
    state.budget = null;
    state.longtask = null;
    ui.longtask.hidden = true;
    ui.plan.hidden = true;
    renderChats();
    renderStatus();
  }

  // ---- busy state and status line -------------------------------------------------------------

  function renderStatus() {
    let text = 'Ready';
    if (!state.port || !state.greeted) text = 'connecting…';
    else if (state.busy) text = state.runConv && state.shown && state.runConv !== state.shown ? 'Working in another chat…' : 'Working…';
    const b = state.budget;
    if (b && typeof b.spentEuro === 'number' && b.spentEuro > 0) {
      text += ' · €' + b.spentEuro.toFixed(2);
      if (typeof b.budgetEuro === 'number' && b.budgetEuro > 0) text += ' of €' + b.budgetEuro.toFixed(2);
    }
    ui.status.textContent = text;
  }

  function setBusy(busy, conv) {
    state.busy = !!busy;
    state.runConv = state.busy && typeof conv === 'string' ? conv : null;
    ui.stop.hidden = !state.busy;
    document.body.classList.toggle('busy', state.busy);
    if (!state.busy) {
      finishStreaming();
      for (const c of ui.confirms.querySelectorAll('.confirm.resolved')) c.remove();
      // A message the brain dropped because it was busy with something else goes out now.
      if (state.pendingUser && state.awaiting) takeBackPending();
      state.awaiting = false;
    }
    renderStatus();
    renderComposer();
    if (!state.busy && state.queued) {
      state.queued = false;
      send();
    }
  }

  // ---- questions ------------------------------------------------------------------------------

  function findConfirm(id) {
    for (const c of ui.confirms.querySelectorAll('.confirm')) if (c.dataset.id === String(id)) return c;
    return null;
  }

  function confirmText(action, host) {
    const name = action && typeof action.name === 'string' ? toolLabel(action.name) : 'This action';
    const label = action && typeof action.label === 'string' ? action.label : '';
    let text = name;
    if (label) text += ' (' + label + ')';
    if (host === 'system') text += ' on this computer';
    else if (host) text += ' on ' + host;
    return text + '?';
  }

  // A request from outside this computer (the web account, a program on the bridge) says in its
  // own words what it asks; its answer counts for that one request, so it has no "Always".
  function onceText(action, host) {
    const label = action && typeof action.label === 'string' ? action.label : '';
    if (!label) return confirmText(action, host);
    // A label that is already the whole question (a folder share's) is shown as it is.
    if (label.endsWith('?')) return label;
    let text = label;
    if (host === 'system') text += ' on this computer';
    else if (host) text += ' on ' + host;
    return text + '?';
  }

  // The detail of a request from outside is text (it carries names the other side chose); only
  // the word **change** is made bold.
  function detailBox(detail) {
    const box = el('div', 'detail');
    const parts = detail.split('**change**');
    parts.forEach((part, i) => {
      if (i > 0) box.appendChild(el('strong', null, 'change'));
      if (part) box.appendChild(document.createTextNode(part));
    });
    return box;
  }

  function showConfirm(m) {
    if (typeof m.id !== 'string' || !m.id || findConfirm(m.id)) return;
    const once = m.once === true;
    const box = el('div', 'confirm');
    box.dataset.id = m.id;
    box.action = m.action;
    box.setAttribute('role', 'alertdialog');
    if (once) box.classList.add('once');
    box.appendChild(el('div', 'what', once ? onceText(m.action, m.host) : confirmText(m.action, m.host)));
    const detail = m.action && typeof m.action.detail === 'string' ? m.action.detail : '';
    if (once && detail) box.appendChild(detailBox(detail));
    const args = m.action && typeof m.action === 'object' ? m.action.args : null;
    const details = argsBox(args);
    if (details) {
      details.open = true;
      box.appendChild(details);
    }
    if (once) box.appendChild(el('div', 'dim', 'Asked from outside this computer, for this one request only.'));
    else if (m.conv && state.shown && m.conv !== state.shown) box.appendChild(el('div', 'dim', 'Asked by another chat.'));
    const row = el('div', 'actions');
    const answer = (approved, always) => () => {
      for (const b of row.querySelectorAll('button')) b.disabled = true;
      post({ type: 'confirm_response', id: m.id, approved: approved, always: always });
    };
    const allow = button('Allow', answer(true, false), 'primary');
    allow.dataset.answer = 'allow';
    // "Always" on an action on this computer lets every later one run without asking
    // (Settings → Behavior shows the switch); on a site it is that site's rule.
    const always = button(m.host === 'system' ? 'Always allow actions on this computer'
      : m.host ? 'Always allow on ' + m.host : 'Always allow', answer(true, true));
    always.dataset.answer = 'always';
    const deny = button('Deny', answer(false, false));
    deny.dataset.answer = 'deny';
    row.appendChild(allow);
    if (!once) row.appendChild(always);
    row.appendChild(deny);
    box.appendChild(row);
    // The question takes room from the list: the newest message stays in view above it.
    const follow = atBottom();
    ui.confirms.appendChild(box);
    if (follow) scrollDown();
    const card = askingCard(m.action);
    if (card) card.querySelector('.state').textContent = 'Waiting for you';
  }

  function showWaiting(text) {
    ui.waitingLine.textContent = text;
    ui.waitingLine.hidden = !text;
  }

  // The card of the call a question is about: the newest running call of that tool.
  function askingCard(action) {
    const name = action && typeof action.name === 'string' ? action.name : null;
    const running = [...ui.messages.querySelectorAll('.tool-card.running')].filter((c) => c.dataset.name === name);
    return running.length ? running[running.length - 1] : null;
  }

  function resolveConfirm(m) {
    const box = findConfirm(m.id);
    if (!box) return;
    const what = box.querySelector('.what').textContent.replace(/\?$/, '');
    const card = askingCard(box.action);
    if (card) card.querySelector('.state').textContent = m.approved ? 'Running…' : 'Denied';
    box.textContent = (m.approved ? 'Allowed: ' : 'Denied: ') + what;
    box.classList.add('resolved');
    box.removeAttribute('role');
  }

  // ---- long tasks, plan, agents, sharing ------------------------------------------------------

  // The offer stays until its task is under way: a Start the brain refuses (it is busy) leaves
  // it to be pressed again, and the brain sends a stored offer again when the panel connects.
  function offerCards(conv) {
    return Array.from(ui.messages.querySelectorAll('.msg.offer')).filter((c) => c.dataset.conv === asText(conv));
  }

  function showOffer(m) {
    for (const old of offerCards(m.conv)) old.remove();
    const card = el('div', 'msg offer');
    card.dataset.conv = asText(m.conv);
    card.appendChild(el('div', null, 'This looks like a long task. Run it in rounds until it is done?'));
    if (m.goal) card.appendChild(el('div', 'dim', m.goal));
    const row = el('div', 'actions');
    row.appendChild(button('Start', (e) => {
      post({ type: 'longtask_start', conv: m.conv, goal: asText(m.goal) });
      e.currentTarget.disabled = true;
      e.currentTarget.textContent = 'Starting…';
    }, 'primary start'));
    row.appendChild(button('Dismiss', () => {
      post({ type: 'longtask_dismiss', conv: m.conv });
      card.remove();
    }));
    card.appendChild(row);
    append(card);
  }

  // The long task of the shown conversation, as its events tell it: the stored state on
  // "init", then each round's subtask, its audit and the verified count as they come, and the
  // closing phase. The closing message itself arrives as an ordinary assistant message.
  // A Start the brain turned away (busy) can be pressed again.
  function reopenOffers() {
    for (const b of ui.messages.querySelectorAll('.msg.offer button.start')) {
      b.disabled = false;
      b.textContent = 'Start';
    }
  }

  function showLongTask(m) {
    // Any phase of a run means the Start was taken; the stored state alone (on "init") does not.
    if (m.phase !== 'state' || m.status === 'running') for (const card of offerCards(m.conv)) card.remove();
    const lt = state.longtask && state.longtask.conv === m.conv ? state.longtask : { conv: m.conv };
    state.longtask = lt;
    switch (m.phase) {
      case 'state':
        lt.status = asText(m.status);
        lt.reason = m.reason;
        lt.goal = asText(m.goal);
        lt.rounds = m.rounds;
        lt.verified = m.verifiedCount;
        break;
      case 'round_started':
        lt.status = 'running';
        lt.reason = null;
        lt.round = m.round;
        lt.maxRounds = m.maxRounds;
        lt.attempt = m.attempt;
        lt.subtask = m.subtask && typeof m.subtask === 'object' ? m.subtask : null;
        break;
      case 'audit_verdict':
        lt.verdict = { round: m.round, verdict: asText(m.verdict), report: asText(m.report) };
        break;
      case 'verified_progress':
        lt.verified = m.verifiedCount;
        lt.remaining = Array.isArray(m.remaining) ? m.remaining : [];
        break;
      case 'done':
      case 'failed':
      case 'paused':
        lt.status = m.phase;
        lt.reason = m.reason;
        lt.rounds = m.rounds;
        lt.verified = m.verifiedCount;
        break;
      default:
        return;
    }
    drawLongTask();
  }

  function drawLongTask() {
    const lt = state.longtask;
    const box = ui.longtask;
    box.textContent = '';
    if (!lt || !lt.status) { box.hidden = true; return; }
    box.dataset.status = lt.status;
    let head = 'Long task ' + lt.status;
    if (lt.reason) head += ' (' + asText(lt.reason).replace(/_/g, ' ') + ')';
    box.appendChild(el('div', 'lt-head', head));
    if (lt.goal) box.appendChild(el('div', 'lt-goal', lt.goal));
    if (lt.status === 'running' && lt.subtask) {
      let round = 'Round ' + lt.round + (lt.maxRounds ? '/' + lt.maxRounds : '');
      if (lt.attempt > 1) round += ' (attempt ' + lt.attempt + ')';
      box.appendChild(el('div', 'lt-round', round + ' — ' + asText(lt.subtask.title)));
      const criteria = Array.isArray(lt.subtask.acceptance) ? lt.subtask.acceptance : [];
      if (criteria.length) {
        const list = el('ul', 'lt-criteria');
        for (const c of criteria) list.appendChild(el('li', null, asText(c)));
        box.appendChild(list);
      }
    }
    if (lt.verdict) {
      // The last audit stays up while the next round works, named by its round.
      const v = lt.verdict;
      const label = (typeof v.round === 'number' ? 'Round ' + v.round + ' audit ' : 'Audit ') +
        (v.verdict === 'pass' ? 'passed' : 'failed');
      box.appendChild(el('div', 'lt-verdict ' + v.verdict, label + (v.report ? ': ' + v.report : '')));
    }
    const facts = [];
    if (typeof lt.rounds === 'number') facts.push(lt.rounds + ' round' + (lt.rounds === 1 ? '' : 's'));
    if (typeof lt.verified === 'number') facts.push(lt.verified + ' verified');
    const b = state.budget;
    if (b && typeof b.spentEuro === 'number') {
      let spent = '€' + b.spentEuro.toFixed(2) + ' spent';
      if (typeof b.budgetEuro === 'number' && b.budgetEuro > 0) spent += ' of €' + b.budgetEuro.toFixed(2);
      facts.push(spent);
    }
    if (facts.length) box.appendChild(el('div', 'lt-facts dim', facts.join(' · ')));
    if (lt.status === 'paused') {
      const row = el('div', 'actions');
      row.appendChild(button('Resume', () => post({ type: 'longtask_resume', conv: lt.conv }), 'primary'));
      row.appendChild(button('Dismiss', () => post({ type: 'longtask_dismiss', conv: lt.conv })));
      box.appendChild(row);
    }
    box.hidden = false;
  }

  function stepText(step) {
    if (typeof step === 'string') return step;
    if (!step || typeof step !== 'object') return asText(step);
    for (const key of ['text', 'title', 'step', 'description']) if (typeof step[key] === 'string') return step[key];
    return asText(step);
  }

  function showPlan(steps) {
    ui.plan.textContent = '';
    for (const step of Array.isArray(steps) ? steps : []) {
      const li = el('li', null, stepText(step));
      if (step && typeof step.status === 'string') li.className = step.status;
      ui.plan.appendChild(li);
    }
    ui.plan.hidden = !ui.plan.firstChild;
  }

  function showAgents(m) {
    const list = Array.isArray(m.list) ? m.list : [];
    ui.agent.textContent = '';
    for (const a of list) {
      if (!a || typeof a.name !== 'string') continue;
      const o = el('option', null, a.name);
      o.value = a.name;
      if (a.description) o.title = asText(a.description);
      ui.agent.appendChild(o);
    }
    if (typeof m.active === 'string') ui.agent.value = m.active;
    ui.agentPick.hidden = ui.agent.options.length < 2;
  }

  function showShare(session) {
    ui.shareBar.hidden = !session;
    if (session) ui.shareText.textContent = 'Your screen is being shared' + (session.viewer ? ' with ' + asText(session.viewer) : '') + '.';
  }

  // ---- the brain's events ---------------------------------------------------------------------

  // Events about a conversation that is not on screen are left out; before the first "chats" the
  // panel knows no conversation and takes them all.
  function elsewhere(m) {
    return typeof m.conv === 'string' && state.shown !== null && m.conv !== state.shown;
  }

  const handlers = {
    hello(m) {
      state.greeted = true;
      setBusy(m.running === true, null);
    },
    chats(m) {
      state.chats = Array.isArray(m.list) ? m.list : [];
      if (typeof m.activeId === 'string') setShown(m.activeId);
      renderChats();
    },
    title(m) {
      for (const entry of state.chats) if (entry && entry.id === m.id) entry.title = m.title;
      renderChats();
    },
    history(m) {
      renderHistory(m.messages);
      if (m.running === true) setBusy(true, state.shown);
    },
    running(m) {
      if (m.value === true && !elsewhere(m)) {
        state.awaiting = false;
        if (state.pendingUser) {
          state.pendingUser.classList.remove('pending');
          state.pendingUser = null;
        }
      }
      setBusy(m.value === true, m.conv);
    },
    budget(m) {
      if (elsewhere(m)) return;
      state.budget = m;
      renderStatus();
      if (state.longtask) drawLongTask();
    },
    thinking_delta(m) {
      if (elsewhere(m)) return;
      changed(() => {
        if (!state.thinking) {
          state.thinking = thinkingBlock('', true);
          if (state.assistant) ui.messages.insertBefore(state.thinking.el, state.assistant.el);
          else append(state.thinking.el);
        }
        state.thinking.text += asText(m.text);
        state.thinking.body.textContent = state.thinking.text;
      });
    },
    thinking_done(m) { if (!elsewhere(m)) finishThinking(); },
    assistant_delta(m) {
      if (elsewhere(m)) return;
      changed(() => {
        if (!state.assistant) {
          state.assistant = { el: append(assistantBubble('')), text: '' };
          state.assistant.el.classList.add('streaming');
        }
        state.assistant.text += asText(m.text);
        renderText(state.assistant.el, state.assistant.text);
      });
    },
    // The whole answer of the step: it replaces what the pieces put together.
    assistant_done(m) {
      if (elsewhere(m)) return;
      changed(() => {
        if (state.assistant) renderText(state.assistant.el, asText(m.text));
        else if (asText(m.text)) append(assistantBubble(asText(m.text)));
        finishAssistant();
      });
    },
    assistant(m) {
      if (elsewhere(m)) return;
      finishStreaming();
      if (asText(m.text)) append(assistantBubble(asText(m.text)));
    },
    // The streamed answer failed half-way; a second try sends the whole text as "assistant".
    // A stop keeps what was shown, marked stopped; the brain stores none of it, so it is gone
    // when the conversation is drawn again.
    assistant_delta_cancel(m) {
      if (elsewhere(m)) return;
      if (state.assistant && m.stopped === true) {
        state.assistant.el.classList.remove('streaming');
        state.assistant.el.classList.add('stopped');
        state.assistant.el.appendChild(el('span', 'stopped-mark', 'Stopped'));
      } else if (state.assistant) {
        state.assistant.el.remove();
      }
      state.assistant = null;
    },
    done(m) { if (!elsewhere(m)) finishStreaming(); },
    turn_done(m) { if (!elsewhere(m)) finishStreaming(); },
    tool(m) {
      if (elsewhere(m)) return;
      finishStreaming();
      if (!findCard(m.id)) append(toolCard(m.id, asText(m.name), m.args, asText(m.label)));
    },
    tool_result(m) {
      if (elsewhere(m)) return;
      changed(() => {
        let card = findCard(m.id);
        if (!card) card = append(toolCard(m.id, asText(m.name), null, asText(m.label)));
        fillCard(card, m.result, typeof m.imageDataUrl === 'string' ? m.imageDataUrl : null, cardEnd(m), asText(m.note));
      });
    },
    // Questions are shown whatever conversation asked: the brain waits for the answer.
    confirm(m) { showConfirm(m); },
    confirm_resolved(m) { resolveConfirm(m); },
    // Requests from outside beyond those on screen wait their turn: one line says how many.
    questions_waiting(m) { showWaiting(typeof m.count === 'number' && m.count > 0 ? asText(m.text) : ''); },
    info(m) {
      if (typeof m.text !== 'string' || !m.text) return;
      if (m.text === BUSY_TEXT) reopenOffers();
      if (m.text === BUSY_TEXT && takeBackPending()) return;
      noticeLine(m.text, typeof m.level === 'string' ? m.level : (m.text === BUSY_TEXT ? 'warn' : ''), m.action);
    },
    error(m) {
      state.awaiting = false;
      renderComposer();
      if (state.pendingUser) {
        state.pendingUser.classList.add('unsent');
        state.pendingUser.title = 'This message did not reach the model.';
        state.pendingUser = null;
      }
      const card = el('div', 'msg error');
      card.dataset.category = asText(m.category);
      card.appendChild(el('div', null, asText(m.error) || 'Something went wrong.'));
      const b = actionButton(m.action);
      if (b) {
        const row = el('div', 'actions');
        row.appendChild(b);
        card.appendChild(row);
      }
      append(card);
    },
    // The agent built or changed a workflow graph: say so, with the way to it.
    wf_built(m) {
      const name = asText(m.name) || 'Untitled workflow';
      const count = typeof m.nodeCount === 'number' ? ' (' + m.nodeCount + (m.nodeCount === 1 ? ' node)' : ' nodes)') : '';
      const line = el('div', 'msg notice-line', (m.updated === true ? 'Workflow changed: ' : 'Workflow built: ') + name + count);
      const wf = window.VelmoraWorkflows;
      if (wf && typeof wf.open === 'function' && m.graphId !== undefined) {
        const row = el('div', 'actions');
        row.appendChild(button('Open in Workflows', () => wf.open(m.graphId)));
        line.appendChild(row);
      }
      append(line);
    },
    longtask_offer(m) { if (!elsewhere(m)) showOffer(m); },
    longtask(m) { if (!elsewhere(m)) showLongTask(m); },
    plan(m) { if (!elsewhere(m)) showPlan(m.steps); },
    agents(m) { showAgents(m); },
    screen_share(m) { showShare(m.session); },
    call_ring(m) { noticeLine('Incoming call' + (m.from ? ' from ' + asText(m.from) : '') + '.', 'warn'); },
  };

  function onMessage(m) {
    if (!m || typeof m !== 'object' || typeof m.type !== 'string') return;
    const handle = Object.prototype.hasOwnProperty.call(handlers, m.type) ? handlers[m.type] : null;
    if (handle) handle(m);
  }

  // ---- the port -------------------------------------------------------------------------------

  function post(message) {
    if (state.port) state.port.postMessage(message);
  }

  // A panel that connects again asks for the whole state again.
  function connect() {
    const port = chrome.runtime.connect({ name: 'sidepanel' });
    port.onMessage.addListener(onMessage);
    port.onDisconnect.addListener(() => {
      if (state.port !== port) return;
      state.port = null;
      renderStatus();
      setTimeout(connect, 500);
    });
    state.port = port;
    state.greeted = false;
    // The brain says again on "init" what still waits.
    showWaiting('');
    window.VelmoraPanel.setPort(port);
    port.postMessage({ type: 'init' });
    renderStatus();
  }

  // ---- the composer ---------------------------------------------------------------------------

  function fitPrompt() {
    ui.prompt.style.height = 'auto';
    ui.prompt.style.height = Math.min(ui.prompt.scrollHeight + 2, 160) + 'px';
  }

  // A busy brain drops a chat without a word, so while a turn runs (or a message is on its way)
  // Send becomes "Queue": the text stays in the box and goes out when the turn ends.
  function composerBusy() { return state.busy || state.awaiting; }

  function renderComposer() {
    const busy = composerBusy();
    ui.send.textContent = busy ? (state.queued ? 'Queued' : 'Queue') : 'Send';
    ui.send.classList.toggle('queued', busy && state.queued);
    ui.send.title = busy ? 'Send when the current answer ends' : 'Send the message';
    ui.queueLine.hidden = !(busy && state.queued);
  }

  function send() {
    const text = ui.prompt.value;
    if (!text.trim() && !state.pictures.length) {
      state.queued = false;
      renderComposer();
      return;
    }
    if (composerBusy() || !state.port) {
      state.queued = true;
      renderComposer();
      return;
    }
    const images = state.pictures.slice();
    post(images.length ? { type: 'chat', text: text, images: images } : { type: 'chat', text: text });
    state.awaiting = true;
    state.queued = false;
    ui.prompt.value = '';
    clearPictures();
    fitPrompt();
    finishStreaming();
    state.pendingUser = append(userBubble(text, images));
    state.pendingUser.classList.add('pending');
    state.pendingUser.dataset.text = text;
    scrollDown();
    renderComposer();
  }

  // The brain turned the message away (it was busy): its bubble goes, its text comes back into
  // the box (unless something new was typed there) and waits for the turn to end.
  function takeBackPending() {
    const bubble = state.pendingUser;
    if (!bubble) return false;
    state.pendingUser = null;
    state.awaiting = false;
    bubble.remove();
    if (!ui.prompt.value.trim()) {
      ui.prompt.value = bubble.dataset.text || '';
      fitPrompt();
    }
    state.queued = true;
    showEmpty();
    renderComposer();
    return true;
  }

  // ---- pictures -------------------------------------------------------------------------------

  function clearPictures() {
    state.pictures = [];
    renderPictures();
  }

  function renderPictures() {
    ui.attachments.textContent = '';
    state.pictures.forEach((p, i) => {
      const item = el('div', 'attachment');
      const img = el('img');
      img.alt = 'Attached picture ' + (i + 1);
      img.src = 'data:' + p.mediaType + ';base64,' + p.data;
      item.appendChild(img);
      const remove = button('×', () => {
        state.pictures.splice(i, 1);
        renderPictures();
      }, 'remove');
      remove.title = 'Remove this picture';
      remove.setAttribute('aria-label', 'Remove picture ' + (i + 1));
      item.appendChild(remove);
      ui.attachments.appendChild(item);
    });
    ui.attachments.hidden = !state.pictures.length;
  }

  function addPicture(file) {
    if (!file) return;
    if (PICTURE_TYPES.indexOf(file.type) < 0) {
      noticeLine('Only PNG, JPEG and WebP pictures can be attached.', 'warn');
      return;
    }
    if (state.pictures.length >= MAX_PICTURES) {
      noticeLine('At most ' + MAX_PICTURES + ' pictures can go with one message.', 'warn');
      return;
    }
    if (file.size > MAX_PICTURE_BYTES) {
      noticeLine('That picture is larger than 8 MB, so it was not attached.', 'warn');
      return;
    }
    const reader = new FileReader();
    reader.onload = () => {
      const url = String(reader.result || '');
      const comma = url.indexOf(',');
      if (comma < 0) return;
      state.pictures.push({ mediaType: file.type, data: url.slice(comma + 1) });
      renderPictures();
    };
    reader.onerror = () => noticeLine('The picture could not be read.', 'warn');
    reader.readAsDataURL(file);
  }

  // ---- voice input ----------------------------------------------------------------------------
  // The microphone button records until it is pressed again, then sends the recording as 16-bit
  // mono PCM WAV to transcribe_audio; the transcript lands in the message box for the user to
  // read before sending.

  const VOICE_RATE = 16000;          // what speech needs; keeps a minute near 2 MB of Base64
  const VOICE_MAX_MS = 5 * 60 * 1000; // stops by itself well inside what one request may carry
  const VOICE_SILENT_MS = 5000;       // a microphone that gives nothing by then is not working
  const voice = { phase: 'idle', stream: null, context: null, node: null, chunks: [], rate: 0, timer: null };

  function setVoicePhase(phase) {
    voice.phase = phase;
    const b = ui.mic;
    b.classList.toggle('recording', phase === 'recording');
    b.classList.toggle('working', phase === 'working');
    b.disabled = phase === 'working';
    b.setAttribute('aria-pressed', phase === 'recording' ? 'true' : 'false');
    b.title = phase === 'recording' ? 'Stop recording and transcribe'
      : phase === 'working' ? 'Transcribing…' : 'Voice input: speak, then press again';
  }

  function releaseMicrophone() {
    if (voice.timer) clearTimeout(voice.timer);
    voice.timer = null;
    if (voice.node) { voice.node.onaudioprocess = null; voice.node.disconnect(); }
    if (voice.stream) voice.stream.getTracks().forEach((t) => t.stop());
    if (voice.context) voice.context.close().catch(() => {});
    voice.stream = voice.context = voice.node = null;
  }

  // The samples joined and brought to VOICE_RATE by linear interpolation.
  function resampled(chunks, rate) {
    let length = 0;
    chunks.forEach((c) => { length += c.length; });
    const joined = new Float32Array(length);
    let at = 0;
    chunks.forEach((c) => { joined.set(c, at); at += c.length; });
    if (rate === VOICE_RATE || !rate) return joined;
    const out = new Float32Array(Math.floor(length * VOICE_RATE / rate));
    const step = rate / VOICE_RATE;
    for (let i = 0; i < out.length; i++) {
      const x = i * step, k = Math.floor(x), f = x - k;
      const a = joined[k], b = k + 1 < length ? joined[k + 1] : a;
      out[i] = a + (b - a) * f;
    }
    return out;
  }

  function wavBytes(samples, rate) {
    const bytes = new Uint8Array(44 + samples.length * 2);
    const v = new DataView(bytes.buffer);
    const text = (at, s) => { for (let i = 0; i < s.length; i++) v.setUint8(at + i, s.charCodeAt(i)); };
    text(0, 'RIFF'); v.setUint32(4, 36 + samples.length * 2, true); text(8, 'WAVE');
    text(12, 'fmt '); v.setUint32(16, 16, true); v.setUint16(20, 1, true); v.setUint16(22, 1, true);
    v.setUint32(24, rate, true); v.setUint32(28, rate * 2, true); v.setUint16(32, 2, true); v.setUint16(34, 16, true);
    text(36, 'data'); v.setUint32(40, samples.length * 2, true);
    for (let i = 0; i < samples.length; i++) {
      const s = Math.max(-1, Math.min(1, samples[i]));
      v.setInt16(44 + i * 2, s < 0 ? s * 0x8000 : s * 0x7fff, true);
    }
    return bytes;
  }

  function putTranscript(text) {
    const t = String(text || '').trim();
    if (!t) {
      noticeLine('No speech was heard in the recording.', 'warn');
      return;
    }
    const before = ui.prompt.value;
    ui.prompt.value = before && !/\s$/.test(before) ? before + ' ' + t : before + t;
    ui.prompt.dispatchEvent(new Event('input', { bubbles: true }));
    ui.prompt.focus();
  }

  async function startRecording() {
    setVoicePhase('working');
    try {
      voice.stream = await navigator.mediaDevices.getUserMedia({ audio: true, video: false });
      voice.context = new AudioContext();
      voice.rate = voice.context.sampleRate;
      voice.chunks = [];
      const source = voice.context.createMediaStreamSource(voice.stream);
      voice.node = voice.context.createScriptProcessor(4096, 1, 1);
      // The button shows recording once sound arrives, so what the user says from then on is kept.
      voice.node.onaudioprocess = (e) => {
        voice.chunks.push(new Float32Array(e.inputBuffer.getChannelData(0)));
        if (voice.phase !== 'starting') return;
        setVoicePhase('recording');
        clearTimeout(voice.timer);
        voice.timer = setTimeout(() => { if (voice.phase === 'recording') stopRecording(); }, VOICE_MAX_MS);
      };
      source.connect(voice.node);
      // The node runs only while it leads somewhere; it writes nothing, so nothing is heard.
      voice.node.connect(voice.context.destination);
      if (voice.context.state === 'suspended') await voice.context.resume();
      voice.phase = 'starting';
      voice.timer = setTimeout(() => {
        if (voice.phase !== 'starting') return;
        releaseMicrophone();
        setVoicePhase('idle');
        noticeLine('The microphone gave no sound. Check that it is connected and not muted.', 'warn');
      }, VOICE_SILENT_MS);
    } catch (e) {
      releaseMicrophone();
      setVoicePhase('idle');
      noticeLine(microphoneProblem(e), 'warn');
    }
  }

  async function stopRecording() {
    const chunks = voice.chunks, rate = voice.rate;
    voice.chunks = [];
    releaseMicrophone();
    setVoicePhase('working');
    try {
      const audio = base64(wavBytes(resampled(chunks, rate), VOICE_RATE));
      putTranscript(await window.__VELMORA__.invoke('transcribe_audio', { audio: audio, mime: 'audio/wav' }));
    } catch (e) {
      noticeLine(e && e.message ? e.message : String(e), 'warn');
    } finally {
      setVoicePhase('idle');
    }
  }

  if (navigator.mediaDevices && navigator.mediaDevices.getUserMedia && window.AudioContext && window.__VELMORA__) {
    ui.mic.hidden = false;
    ui.mic.addEventListener('click', () => {
      if (voice.phase === 'idle') startRecording();
      else if (voice.phase === 'recording') stopRecording();
    });
  }

  ui.composer.addEventListener('submit', (e) => {
    e.preventDefault();
    send();
  });
  ui.prompt.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      send();
    }
  });
  ui.prompt.addEventListener('input', () => {
    fitPrompt();
    if (state.queued && !ui.prompt.value.trim() && !state.pictures.length) {
      state.queued = false;
      renderComposer();
    }
  });
  ui.prompt.addEventListener('paste', (e) => {
    const items = e.clipboardData ? Array.from(e.clipboardData.items || []) : [];
    const files = items.filter((i) => i.kind === 'file' && i.type.startsWith('image/')).map((i) => i.getAsFile());
    if (!files.length) return;
    e.preventDefault();
    files.forEach(addPicture);
  });
  ui.attach.addEventListener('click', () => ui.attachInput.click());
  ui.attachInput.addEventListener('change', () => {
    Array.from(ui.attachInput.files || []).forEach(addPicture);
    ui.attachInput.value = '';
  });
  ui.remember.addEventListener('click', () => post({ type: 'remember_page' }));
  ui.stop.addEventListener('click', () => post({ type: 'stop' }));
  ui.newChat.addEventListener('click', () => {
    post({ type: 'new_chat' });
    showChatList(false);
    ui.prompt.focus();
  });
  ui.chatToggle.addEventListener('click', () => showChatList(ui.chats.hidden));
  ui.settings.addEventListener('click', () => chrome.runtime.openOptionsPage());
  ui.agent.addEventListener('change', () => post({ type: 'set_agent', name: ui.agent.value }));
  ui.stopShare.addEventListener('click', () => post({ type: 'stop_screen_share' }));
  document.addEventListener('keydown', (e) => {
    if (e.key === 'Escape' && !ui.chats.hidden) showChatList(false);
  });

  // The brain writes these keys itself; following them keeps the list right between its events
  // (the first start makes the first conversation without sending "chats" again).
  if (chrome.storage && chrome.storage.onChanged) {
    chrome.storage.onChanged.addListener((changes, area) => {
      if (area !== 'local' || !changes) return;
      if (changes.conversations && Array.isArray(changes.conversations.newValue)) {
        state.chats = changes.conversations.newValue;
        renderChats();
      }
      if (changes.activeConversationId && typeof changes.activeConversationId.newValue === 'string')
        setShown(changes.activeConversationId.newValue);
    }, { keys: ['conversations', 'activeConversationId'] });
  }

  // A tab's context menu asks something ("ask:" and the message): it is sent as if typed here;
  // while a task runs, it waits in the message box.
  if (window.__VELMORA__) {
    window.__VELMORA__.listen('app-command', (e) => {
      const command = String(e.payload || '');
      if (!command.startsWith('ask:')) return;
      ui.prompt.value = command.slice(4);
      fitPrompt();
      ui.prompt.focus();
      send();
    });
  }

  window.addEventListener('pagehide', () => {
    releaseMicrophone();
    const port = state.port;
    state.port = null;
    if (port) port.disconnect();
  });

  renderChats();
  showEmpty();
  renderComposer();
  connect();
})();
