// The options page's Memory section: whether answers draw on the saved pages and notes, and the
// list of what is saved (from `memory_list`, one entry a save) with a Delete button each.
'use strict';
(function () {
  const $ = (id) => document.getElementById(id);
  const root = $('memory-form');
  const list = $('memory-list');
  const empty = $('memory-empty');
  const status = $('memory-status');
  if (!root || !list || !window.chrome || !chrome.storage || !window.VelmoraSettings) return;

  VelmoraSettings.form(root, 'memory', [
    {
      legend: 'Recall',
      fields: [
        { id: 'rag-enabled', path: 'ragEnabled', kind: 'bool', truthy: true, def: true, label: 'Use memory',
          hint: 'Answers may draw on the pages and notes you saved.' },
        { id: 'rag-auto', path: 'ragAutoRetrieve', kind: 'bool', truthy: true, def: true,
          label: 'Recall saved notes before each answer',
          hint: 'When off, the agent searches memory only when it decides to.' },
        { id: 'rag-top-k', path: 'ragTopK', kind: 'int', min: 1, max: 10, def: 4, label: 'Notes recalled at a time',
          hint: 'How many saved snippets one message may recall.' },
      ],
    },
  ]);

  const el = VelmoraSettings.el;
  const say = (text, kind) => VelmoraSettings.say(status, text, kind);

  function when(ms) {
    if (typeof ms !== 'number' || ms <= 0) return '';
    return new Date(ms).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });
  }

  function render(entries) {
    list.textContent = '';
    empty.hidden = entries.length > 0;
    for (const entry of entries) {
      const item = el('li', 'memory-entry');
      const head = el('div', 'memory-head');
      const title = el('span', 'memory-title', entry.title || (entry.url ? entry.url : 'Untitled note'));
      const del = el('button', 'memory-delete', 'Delete');
      del.type = 'button';
      del.setAttribute('aria-label', 'Delete ' + (entry.title || 'this note'));
      head.append(title, del);
      item.appendChild(head);
      const snippets = entry.snippets === 1 ? '1 snippet' : entry.snippets + ' snippets';
      const kind = entry.url ? 'Page' : 'Note';
      const saved = when(entry.savedAt);
      item.appendChild(el('div', 'memory-meta dim', [kind, snippets, saved ? 'saved ' + saved : ''].filter(Boolean).join(' · ')));
      if (entry.url) item.appendChild(el('div', 'memory-url dim', entry.url));
      if (entry.preview) item.appendChild(el('p', 'memory-preview', entry.preview));
      // A delete cannot be undone: the first click asks, the second deletes.
      del.addEventListener('click', () => {
        if (del.dataset.armed !== 'true') {
          del.dataset.armed = 'true';
          del.textContent = 'Delete for good';
          return;
        }
        remove(entry, del);
      });
      list.appendChild(item);
    }
  }

  let asked = 0;
  async function load() {
    const mine = ++asked;
    try {
      const entries = await window.__VELMORA__.invoke('memory_list');
      if (mine !== asked) return;
      render((Array.isArray(entries) ? entries : []).filter(VelmoraSettings.isObject));
    } catch (err) {
      if (mine === asked) say('The saved notes could not be read: ' + VelmoraSettings.sentence(err), 'error');
    }
  }

  async function remove(entry, button) {
    button.disabled = true;
    try {
      await window.__VELMORA__.invoke('memory_delete', { ids: entry.ids });
      say('Deleted "' + (entry.title || 'the note') + '".', 'ok');
    } catch (err) {
      say('That could not be deleted: ' + VelmoraSettings.sentence(err), 'error');
      button.disabled = false;
    }
    load();
  }

  // Saves made by the agent (or a delete) show up while the section is open.
  chrome.storage.onChanged.addListener((changes, area) => {
    if (area === 'local' && changes && changes.knowledge) load();
  }, { keys: ['knowledge'] });
  load();
})();
